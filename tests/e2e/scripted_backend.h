// A gRPC backend for end-to-end tests, on Debian's grpc++ server: it accepts
// every method of every service, records each call (method, request bytes,
// client metadata, deadline) and answers from a script. Runs on loopback on a
// port the system picks; thread-safe.
#ifndef KOVA_TESTS_E2E_SCRIPTED_BACKEND_H_
#define KOVA_TESTS_E2E_SCRIPTED_BACKEND_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

namespace kova::e2e {

struct RecordedCall {
  std::string method;   // "/protocol.Wallet/GetNowBlock"
  std::string request;  // wire bytes
  std::vector<std::pair<std::string, std::string>> metadata;  // as received, sorted by key
  bool has_deadline = false;
  std::chrono::system_clock::time_point deadline;
  bool cancelled = false;  // the client cancelled before the reply went out

  // Values of `key` in metadata.
  std::vector<std::string> Values(const std::string& key) const;
};

struct ScriptedReply {
  grpc::Status status = grpc::Status::OK;
  std::string reply;  // wire bytes, sent when status is OK
  std::vector<std::pair<std::string, std::string>> initial_metadata;
  std::vector<std::pair<std::string, std::string>> trailing_metadata;
  // Hold the reply this long (the call may be cancelled meanwhile).
  std::chrono::milliseconds delay{0};
  // When valid, the reply also waits until this is ready (60 s at most).
  std::shared_future<void> release;
};

class ScriptedBackend {
 public:
  using Script = std::function<ScriptedReply(const RecordedCall&)>;

  // Starts serving on 127.0.0.1 (port 0 picks a free one).
  explicit ScriptedBackend(Script script, int port = 0);
  ~ScriptedBackend();

  int port() const { return port_; }
  void set_script(Script script);

  std::vector<RecordedCall> calls() const;
  void clear_calls();
  // Waits until at least `n` calls were recorded (and, with `finished`, have
  // ended); false after `timeout`.
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout, bool finished = false) const;

  void Shutdown();

 private:
  class Service;
  friend class Service;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Script script_;
  std::vector<RecordedCall> calls_;
  size_t finished_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace kova::e2e

#endif  // KOVA_TESTS_E2E_SCRIPTED_BACKEND_H_
