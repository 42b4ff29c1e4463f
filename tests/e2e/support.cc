#include "tests/e2e/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace kova::e2e {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Parses one complete reply from `in`; false while more bytes are needed.
bool ParseReply(const std::string& in, bool eof, HttpReply* out) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  HttpReply r;
  std::istringstream head(in.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  r.status_line = line;
  if (line.size() >= 12) r.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    if (!v.empty() && v[0] == ' ') v.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), v);
  }
  size_t pos = end + 4;
  if (Lower(r.Header("Transfer-Encoding")) == "chunked") {
    r.chunked = true;
    for (;;) {
      size_t nl = in.find("\r\n", pos);
      if (nl == std::string::npos) return false;
      size_t n = std::strtoul(in.substr(pos, nl - pos).c_str(), nullptr, 16);
      pos = nl + 2;
      if (n == 0) break;
      if (in.size() < pos + n + 2) return false;
      r.body.append(in, pos, n);
      pos += n + 2;
    }
    for (;;) {
      size_t nl = in.find("\r\n", pos);
      if (nl == std::string::npos) return false;
      if (nl == pos) break;
      std::string t = in.substr(pos, nl - pos);
      size_t colon = t.find(':');
      std::string v = colon == std::string::npos ? "" : t.substr(colon + 1);
      if (!v.empty() && v[0] == ' ') v.erase(0, 1);
      r.trailers.emplace_back(t.substr(0, colon), v);
      pos = nl + 2;
    }
  } else if (std::string cl = r.Header("Content-Length"); !cl.empty()) {
    size_t n = std::strtoul(cl.c_str(), nullptr, 10);
    if (in.size() < pos + n) return false;
    r.body = in.substr(pos, n);
  } else {
    if (!eof) return false;
    r.body = in.substr(pos);
  }
  *out = std::move(r);
  return true;
}

}  // namespace

std::string HttpReply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (Lower(k) == Lower(name)) return v;
  return "";
}

std::vector<std::string> HttpReply::Headers(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (Lower(k) == Lower(name)) out.push_back(v);
  return out;
}

std::string HttpReply::Trailer(const std::string& name) const {
  for (const auto& [k, v] : trailers)
    if (Lower(k) == Lower(name)) return v;
  return "";
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

int ConnectAndSend(int port, const std::string& raw) {
  int fd = Connect(port);
  if (fd < 0) return -1;
  size_t sent = 0;
  while (sent < raw.size()) {
    ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return fd;
}

HttpReply Exchange(int port, const std::string& raw, std::chrono::milliseconds timeout) {
  HttpReply reply;
  int fd = ConnectAndSend(port, raw);
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect to port " << port;
    return reply;
  }
  std::string in;
  auto until = std::chrono::steady_clock::now() + timeout;
  bool eof = false;
  while (!ParseReply(in, eof, &reply)) {
    if (eof) {
      ADD_FAILURE() << "connection closed before a whole reply: " << in;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "no reply within the time limit; got: " << in;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      eof = true;
      continue;
    }
    in.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

std::string Get(const std::string& target, const std::vector<std::string>& headers) {
  std::string s = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& h : headers) s += h + "\r\n";
  return s + "Connection: close\r\n\r\n";
}

std::string Post(const std::string& target, const std::string& body, const std::vector<std::string>& headers) {
  std::string s = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& h : headers) s += h + "\r\n";
  s += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return s + body;
}

GatewayProcess::GatewayProcess(int backend_port, std::vector<std::string> extra_args,
                               std::vector<std::string> env, int cpus) {
  const char* build = std::getenv("KOVA_BUILD_DIR");
  std::string binary = std::string(build ? build : "build") + "/kova_http";
  char tmpl[] = "/tmp/kova_e2e.XXXXXX";
  dir_ = mkdtemp(tmpl);
  // Retry on the rare clash with a port another test took meanwhile.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = FreePort();
    std::vector<std::string> args = {binary, "-host", "127.0.0.1", "-port", std::to_string(backend_port),
                                     "-listen", std::to_string(port_), "-log_dir", dir_};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    pid_t pid = fork();
    if (pid == 0) {
      int err = open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      int out = open("/dev/null", O_WRONLY);
      dup2(err, 2);
      dup2(out, 1);
      // Nothing else of the test process may live on in the gateway: an
      // inherited listening socket of a test backend would keep its port
      // bound (and accepting) after the backend is gone.
      close_range(3, ~0U, 0);
      setenv("TMPDIR", dir_.c_str(), 1);
      for (const auto& e : env) putenv(strdup(e.c_str()));
      cpu_set_t usable;
      if (cpus > 0 && sched_getaffinity(0, sizeof usable, &usable) == 0) {
        cpu_set_t kept;
        CPU_ZERO(&kept);
        for (int c = 0, n = 0; c < CPU_SETSIZE && n < cpus; ++c)
          if (CPU_ISSET(c, &usable)) CPU_SET(c, &kept), ++n;
        sched_setaffinity(0, sizeof kept, &kept);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // Wait (bounded) until it accepts connections, or gives up.
    for (int i = 0; i < 200; ++i) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      int fd = Connect(port_);
      if (fd >= 0) {
        close(fd);
        pid_ = pid;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (pid_ < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) ADD_FAILURE() << "kova_http did not start: " << Stderr();
}

GatewayProcess::~GatewayProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // A sanitizer build of the gateway stops at its first report, on stderr;
  // one that comes after the last reply a test checks would go unseen.
  std::string err = Stderr();
  for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "runtime error:"}) {
    if (err.find(mark) != std::string::npos) {
      ADD_FAILURE() << "kova_http reported:\n" << err;
      break;
    }
  }
  std::string cmd = "rm -rf '" + dir_ + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

std::string GatewayProcess::Stderr() const {
  std::ifstream f(dir_ + "/stderr");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace kova::e2e
