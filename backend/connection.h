// Connection: one plaintext gRPC-over-HTTP/2 connection to the backend, and
// the unary calls it carries.
//
// A connection belongs to one event loop (its owner): dialling, reconnecting
// with back-off, the HTTP/2 session and every stream live on that
// loop and are touched only there. StartUnary, Call::Cancel and Close may be
// called from any thread: calls reach the owner through a lock-free MPSC
// queue (an intrusive Treiber stack drained whole, one post wakes the owner
// only when the queue was empty; calls started on the owner's own thread
// skip it). Each call's completion runs exactly once on the executor the
// caller names, never inline: the owner gathers the completions of one round
// per destination loop and hands each loop its batch with one push and at
// most one wake-up (backend/handoff.h). Request headers are built on the
// caller's thread, and the reply's metadata is read there from the fields
// as received; the owner only frames and does the socket I/O.
//
// Connectivity: idle -> connecting right after Open; connecting -> ready when
// the client preface is written; a failed attempt -> transient failure, then
// the next attempt after the back-off delay; a lost ready connection -> a new
// attempt at once. Calls in transient failure fail fast; calls made while
// connecting wait (bounded by their deadline or Cancel). Close is final.
//
// The reply stays in wire bytes: CallResult::reply holds the one reply
// message exactly as the backend framed it (decoding is the caller's).
#ifndef KOVA_BACKEND_CONNECTION_H_
#define KOVA_BACKEND_CONNECTION_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "backend/dial.h"
#include "backend/env.h"
#include "backend/shared_bytes.h"
#include "base/metadata.h"
#include "base/status.h"

namespace kova::backend {

struct DialOptions {
  // The only transport the gateway has; Open refuses a dial without it.
  bool plaintext = true;
  // Platform seam for tests; nullptr means sockets and the steady clock.
  // Must outlive the connection.
  Env* env = nullptr;
  // Proxy settings; nullopt reads HTTPS_PROXY/NO_PROXY from the process.
  std::optional<ProxyEnvironment> proxy;
  // The first stream id of each HTTP/2 connection (odd). 1 in production;
  // tests start near the end of the id space to see a connection replaced
  // once its ids run out.
  uint32_t first_stream_id = 1;
};

struct CallOptions {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  Metadata metadata;
};

struct CallResult {
  Status status;
  // Wire bytes of the one reply message (when status is OK); a view into the
  // read it arrived in when it came in one DATA frame.
  SharedBytes reply;
  Metadata header;
  Metadata trailer;
};

enum class ConnectivityState { kIdle, kConnecting, kReady, kTransientFailure, kShutdown };
const char* ConnectivityStateName(ConnectivityState s);

class ConnectionImpl;
struct CallState;

// Handle of one call in progress.
class Call {
 public:
  explicit Call(std::shared_ptr<CallState> state) : state_(std::move(state)) {}
  // Ends the call with Canceled "context canceled" unless it already ended.
  // Any thread, any number of times.
  void Cancel();

 private:
  std::shared_ptr<CallState> state_;
};

class Connection {
 public:
  // Returns at once; connecting goes on in the background on `owner`.
  // Fails for a dial without plaintext, or a dns target that cannot be read
  // ("failed to build resolver: ...").
  // REQUIRES: `owner` outlives the connection (close it, and let the loop
  // run the shutdown, before the loop goes away).
  static StatusOr<std::shared_ptr<Connection>> Open(boost::asio::io_context& owner, std::string endpoint,
                                                    DialOptions opts = {});
  ~Connection();  // closes if still open
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts one unary call of `full_method` ("/protocol.Wallet/GetAccount")
  // with the request message's wire bytes. `done` runs once on `completion`
  // with the status, the reply's wire bytes and the server metadata.
  // REQUIRES: `completion` is its loop's own executor (not a strand), and
  // that loop (its io_context) outlives the connection's activity: the
  // hand-off may still touch it just after the completion has run there, so
  // close the connection and stop its loop before destroying the caller's.
  std::shared_ptr<Call> StartUnary(std::string_view full_method, std::string request_wire, CallOptions options,
                                   boost::asio::any_io_executor completion,
                                   std::function<void(CallResult)> done);

  // Enters shutdown: calls in flight and later calls end with Canceled
  // "grpc: the client connection is closing". A second Close returns that
  // same status as an error. Any thread.
  Status Close();

  // The state as last published by the owner loop (for tests and logs).
  ConnectivityState state() const;
  const std::string& authority() const;

 private:
  explicit Connection(std::shared_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<ConnectionImpl> impl_;
  std::atomic<bool> closed_{false};
};

}  // namespace kova::backend

#endif  // KOVA_BACKEND_CONNECTION_H_
