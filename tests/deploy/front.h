// The files under deploy/ as the tests run them: gateway instances started
// with the systemd template's command line, and nginx on the shipped front
// (and pool) configuration. Only addresses, ports and file paths are
// rewritten, to loopback and a temporary directory; every rewrite must match
// exactly once, so a test fails when a shipped file and its test drift apart.
#ifndef KOVA_TESTS_DEPLOY_FRONT_H_
#define KOVA_TESTS_DEPLOY_FRONT_H_

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kova::testing {

// Replaces exactly one occurrence of `from`, failing the test otherwise.
void ReplaceOnce(std::string* text, const std::string& from, const std::string& to, const std::string& file);

// The contents of a file under the source tree.
std::string SourceFile(const std::string& relative);

// The top-level "server { ... }" blocks of an nginx configuration.
std::vector<std::string> ServerBlocks(const std::string& conf);

// A free loopback port that is none of `taken` (free ports found one after
// the other may be the same, since none is bound in between).
int FreePortBut(const std::vector<int>& taken);

// Runs `command` with /bin/sh; its exit status, output and error in `*out`.
int Shell(const std::string& command, std::string* out);

// A temporary directory with gateway instances and one nginx in it.
class Rig {
 public:
  explicit Rig(const TempDir& dir) : dir_(dir.path()) {}

  // Starts a gateway from kova_http@.service's ExecStart in front of the
  // node at 127.0.0.1:<node_port>, on a free port; returns the port (0 and a
  // test failure when it does not start).
  int StartInstance(Child* child, int node_port);

  // deploy/nginx/kova_http.conf as the TLS front, on 127.0.0.1:<https>, its
  // redirect on 127.0.0.1:<redirect>, with a fresh self-signed certificate.
  // Empty (and a test failure) when openssl fails.
  std::string TlsFront(const std::vector<int>& instances, int https, int redirect);
  // The plain-HTTP front, made by the command the file documents, on
  // 127.0.0.1:<listen>.
  std::string PlainFront(const std::vector<int>& instances, int listen);
  // deploy/nginx/kova_http_pool.conf with the nodes, on 127.0.0.1:<listen>.
  std::string Pool(const std::vector<int>& nodes, int listen);

  // Starts nginx on the http-level files `includes` and waits until it
  // accepts on `port`. False (and a test failure) otherwise.
  bool StartNginx(const std::vector<std::string>& includes, int port);
  Child& nginx() { return nginx_; }

  std::string access_log() const { return dir_ + "/access.log"; }
  std::string pool_log() const { return dir_ + "/pool.log"; }
  const std::string& dir() const { return dir_; }
  // The front's stub_status port (after TlsFront or PlainFront).
  int status_port() const { return status_port_; }

 private:
  // The front's shared rewrites: instances, logs, the status port (apart
  // from the front's `listens`).
  void RewriteFront(std::string* conf, const std::vector<int>& instances, const std::vector<int>& listens,
                    const std::string& file);

  std::string dir_;
  Child nginx_;
  int status_port_ = 0;
};

}  // namespace kova::testing

#endif  // KOVA_TESTS_DEPLOY_FRONT_H_
