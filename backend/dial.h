// What a connection dials: the target string read into a resolver choice and
// an address, the reconnect back-off schedule, and the HTTPS proxy chosen from
// the environment (with the CONNECT request and the reading of its answer).
//
// Pure functions and plain values; callable from any thread.
#ifndef KOVA_BACKEND_DIAL_H_
#define KOVA_BACKEND_DIAL_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kova::backend {

// --- Target ---------------------------------------------------------------

struct Target {
  // True for "dns:///host:port": resolved by the connection, re-resolved
  // after each failure. False for pass-through: the address is dialled as it
  // is and the system resolves the host at each TCP connect.
  bool dns = false;
  // host:port to dial (for dns: with the default port 443 filled in).
  std::string address;
  // The :authority of every call.
  std::string authority;
};

// Reads an endpoint. Fails only for a dns target whose address cannot be
// read as host and port: "failed to build resolver: invalid target address
// %v, error info: %v".
StatusOr<Target> ParseTarget(std::string_view endpoint);

// --- Back-off -------------------------------------------------------------

// Delay before retry n (n = 0 is the first attempt's own delay): 1 s for
// n = 0; else 1 s x 1.6^n capped at 120 s, times a factor uniform in
// [0.8, 1.2] drawn from `uniform01` (a source of values in [0, 1)).
std::chrono::nanoseconds BackoffDelay(int retries, const std::function<double()>& uniform01);
// The same without jitter.
std::chrono::nanoseconds BackoffBase(int retries);
// An attempt's deadline after its start: the larger of 20 s and its delay.
std::chrono::nanoseconds AttemptTimeout(std::chrono::nanoseconds delay);

// --- Proxy ----------------------------------------------------------------

struct ProxyEnvironment {
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy
  static ProxyEnvironment FromProcess();
};

struct Proxy {
  std::string host;
  std::string port;
  std::string userinfo;  // "user:password" for Proxy-Authorization, may be empty
};

// The proxy for dialling host:port, or none: localhost, loopback addresses
// and hosts matched by the no-proxy list are dialled directly.
std::optional<Proxy> ProxyFor(const ProxyEnvironment& env, std::string_view host, std::string_view port);

// The CONNECT request for `address` (host:port).
std::string ConnectRequest(std::string_view address, const Proxy& proxy);

// Reads the proxy's answer so far; `ended` says the proxy has closed the
// connection. Returns nullopt while more is needed. A 200 gives OK once its
// head is in, with *consumed set to the head's size (what follows belongs
// to the tunnel). Any other answer gives the attempt's error quoting the
// whole response: the head and a body whose length the head declares
// (Content-Length or chunked), waited for; a body of undeclared length is
// not waited for. A declared body that ends early, cannot be framed or
// outgrows 64 KiB leaves only the status line's code and reason.
std::optional<Status> ReadConnectResponse(std::string_view data, size_t* consumed, bool ended = false);

}  // namespace kova::backend

#endif  // KOVA_BACKEND_DIAL_H_
