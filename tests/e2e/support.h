// End-to-end test support: start build/kova_http as a child process on a
// free loopback port, and speak raw HTTP/1.1 to it. Every wait is bounded.
#ifndef KOVA_TESTS_E2E_SUPPORT_H_
#define KOVA_TESTS_E2E_SUPPORT_H_

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kova::e2e {

// A port that was free a moment ago on 127.0.0.1.
int FreePort();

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

// build/kova_http in front of a backend port. Stops (SIGKILL) the process it
// started in its destructor. `cpus` > 0 keeps it to that many of the usable
// cores (it runs one loop per usable core), so a measurement does not depend
// on the size of the machine.
class GatewayProcess {
 public:
  GatewayProcess(int backend_port, std::vector<std::string> extra_args = {},
                 std::vector<std::string> env = {}, int cpus = 0);
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  int port() const { return port_; }
  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // What the process wrote to standard error so far.
  std::string Stderr() const;

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string dir_;  // temp dir: log files and captured stderr
};

}  // namespace kova::e2e

#endif  // KOVA_TESTS_E2E_SUPPORT_H_
