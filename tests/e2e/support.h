// End-to-end test support: speak raw HTTP/1.1 to build/kova_http, started
// as a child process by tests/support/process.h. Every wait is bounded.
#ifndef KOVA_TESTS_E2E_SUPPORT_H_
#define KOVA_TESTS_E2E_SUPPORT_H_

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"

namespace kova::e2e {

using testing::FreePort;
using testing::GatewayProcess;

// A parsed HTTP/1.1 reply.
struct HttpReply {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;   // in wire order
  std::string body;                                           // de-chunked
  std::vector<std::pair<std::string, std::string>> trailers;  // chunked replies only
  bool chunked = false;

  std::string Header(const std::string& name) const;  // first value, "" if absent
  std::vector<std::string> Headers(const std::string& name) const;
  std::string Trailer(const std::string& name) const;
};

// Connects to 127.0.0.1:port, sends `raw` and reads one reply. Fails the
// current test (and returns status 0) when none arrives within `timeout`.
HttpReply Exchange(int port, const std::string& raw,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Connects and sends `raw` without reading; returns the socket (or -1).
int ConnectAndSend(int port, const std::string& raw);

// "GET <target> HTTP/1.1" with Host and the given extra header lines.
std::string Get(const std::string& target, const std::vector<std::string>& headers = {});
// "POST <target>" with a Content-Length body.
std::string Post(const std::string& target, const std::string& body,
                 const std::vector<std::string>& headers = {});

}  // namespace kova::e2e

#endif  // KOVA_TESTS_E2E_SUPPORT_H_
