/*
 * Speaks HTTP/1.1 over a plain loopback socket and turns the bytes that come back into an
 * HttpReply. Get and Post build request text, ConnectAndSend writes it, and Exchange gathers input
 * and hands all of it to ParseReply after each read until a reply is complete. ParseReply keeps no
 * state between calls, so partial input is parsed again from the start. Both builders ask for
 * Connection: close, and Exchange takes one reply per connection.
 */
#include "tests/e2e/support.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace kova::e2e {
namespace {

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
  // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11. A shorter status line leaves status at
  // 0.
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
  if (EqualFold(r.Header("Transfer-Encoding"), "chunked")) {
    r.chunked = true;
    for (;;) {
      size_t nl = in.find("\r\n", pos);
      if (nl == std::string::npos) return false;
      size_t n = std::strtoul(in.substr(pos, nl - pos).c_str(), nullptr, 16);
      pos = nl + 2;
      if (n == 0) break;
      // The chunk's bytes and the CRLF after them must both have arrived: a chunk of 3 needs 5
      // bytes from pos on.
      if (in.size() < pos + n + 2) return false;
      r.body.append(in, pos, n);
      pos += n + 2;
    }
    for (;;) {
      size_t nl = in.find("\r\n", pos);
      if (nl == std::string::npos) return false;
      // An empty line ends the trailers. When there are none it follows the zero-size chunk
      // directly, so the loop stops on its first pass.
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
    // With neither chunking nor a length, the body ends only where the connection does, so nothing
    // is complete before eof.
    if (!eof) return false;
    r.body = in.substr(pos);
  }
  *out = std::move(r);
  return true;
}

}  // namespace

std::string HttpReply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return "";
}

std::vector<std::string> HttpReply::Headers(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

std::string HttpReply::Trailer(const std::string& name) const {
  for (const auto& [k, v] : trailers)
    if (EqualFold(k, name)) return v;
  return "";
}

int ConnectAndSend(int port, const std::string& raw) {
  int fd = testing::ConnectLoopback(port);
  if (fd < 0) return -1;
  size_t sent = 0;
  while (sent < raw.size()) {
    ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    // A failed send still returns the socket, so a reply the server sent before it stopped reading
    // can be fetched.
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
  // Parsing comes before the eof check, so the pass after a close can still complete a body that
  // the close delimits. ParseReply assigns `reply` only on success, which leaves status at 0 on
  // both failure paths.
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
    // A poll that times out or is interrupted goes round again, and the time left decides there.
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

}  // namespace kova::e2e
