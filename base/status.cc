/*
 * Renders status codes and whole statuses as text, with the details left out.
 */
#include "base/status.h"

namespace kova {

std::string CodeName(Code code) {
  static const char* const kNames[] = {
      "OK",       "Canceled",         "Unknown",           "InvalidArgument", "DeadlineExceeded",
      "NotFound", "AlreadyExists",    "PermissionDenied",  "ResourceExhausted",
      "FailedPrecondition", "Aborted", "OutOfRange",       "Unimplemented",   "Internal",
      "Unavailable", "DataLoss",      "Unauthenticated",
  };
  int32_t n = static_cast<int32_t>(code);
  // The table is indexed by code number, so its order must follow the enum and this bound its
  // length. Other numbers, negatives included, are printed.
  if (n >= 0 && n <= 16) return kNames[n];
  return "Code(" + std::to_string(n) + ")";
}

std::string Status::ToString() const {
  if (ok()) return "OK";
  return CodeName(code_) + ": " + message_;
}

}  // namespace kova
