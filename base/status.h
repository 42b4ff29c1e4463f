// Status: the one error value of kova_http. A status code from the gRPC set
// (0..16; other numbers may arrive from a backend and are kept as they are),
// a message, and details packed as google.protobuf.Any wire bytes.
//
// Success costs nothing but an int. Statuses are plain values: copy, move and
// compare them freely from any thread; nothing in them points elsewhere.
#ifndef KOVA_BASE_STATUS_H_
#define KOVA_BASE_STATUS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kova {

enum class Code : int32_t {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// One status detail as it travels: the Any's type URL and its value bytes.
struct StatusDetail {
  std::string type_url;
  std::string value;
  bool operator==(const StatusDetail&) const = default;
};

class Status {
 public:
  Status() = default;  // OK
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Status(Code code, std::string message, std::vector<StatusDetail> details)
      : code_(code), message_(std::move(message)), details_(std::move(details)) {}

  static Status Ok() { return Status(); }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  int32_t code_number() const { return static_cast<int32_t>(code_); }
  const std::string& message() const { return message_; }
  const std::vector<StatusDetail>& details() const { return details_; }
  std::vector<StatusDetail>& mutable_details() { return details_; }

  // "Code(message)" style text for logs and tests, e.g. "Unavailable: transport is closing".
  std::string ToString() const;

  bool operator==(const Status&) const = default;

 private:
  Code code_ = Code::kOk;
  std::string message_;
  std::vector<StatusDetail> details_;
};

// The standard gRPC name of a code ("OK", "Canceled", ... "Unauthenticated"),
// or "Code(N)" for a number outside 0..16.
std::string CodeName(Code code);

inline Status CanceledError(std::string m) { return Status(Code::kCanceled, std::move(m)); }
inline Status UnknownError(std::string m) { return Status(Code::kUnknown, std::move(m)); }
inline Status InvalidArgumentError(std::string m) { return Status(Code::kInvalidArgument, std::move(m)); }
inline Status DeadlineExceededError(std::string m) { return Status(Code::kDeadlineExceeded, std::move(m)); }
inline Status ResourceExhaustedError(std::string m) { return Status(Code::kResourceExhausted, std::move(m)); }
inline Status UnimplementedError(std::string m) { return Status(Code::kUnimplemented, std::move(m)); }
inline Status InternalError(std::string m) { return Status(Code::kInternal, std::move(m)); }
inline Status UnavailableError(std::string m) { return Status(Code::kUnavailable, std::move(m)); }

// A value or a non-OK status, never an OK status without a value.
template <typename T>
class StatusOr {
 public:
  StatusOr(T value) : v_(std::move(value)) {}                // NOLINT: implicit by design
  StatusOr(Status status) : v_(std::move(status)) {}         // REQUIRES: !status.ok()
  bool ok() const { return std::holds_alternative<T>(v_); }
  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<Status>(v_);
  }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace kova

#endif  // KOVA_BASE_STATUS_H_
