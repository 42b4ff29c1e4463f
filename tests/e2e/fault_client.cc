/*
 * Plays a raw-socket HTTP client against a local port and supplies the block messages that both
 * ends of a test agree on. Client gathers received bytes in in_: Pump moves them off the socket,
 * Take cuts one whole reply off the front through ParseReplyAt, and Read repeats the two until a
 * reply or a deadline. A block's number also fixes its size, so BlockWire, BlockJson and
 * AnswersBlock derive message, expected text and verdict from that number.
 */
#include "tests/e2e/fault_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "api/api.pb.h"
#include "base/base64.h"
#include "base/strings.h"
#include "core/Kova.pb.h"

namespace kova::e2e {

// Returns the bytes used by the first reply in `in`, or 0 while it is incomplete; `out` is written
// only on success, so callers can retry with more input.
size_t ParseReplyAt(std::string_view in, bool eof, HttpReply* out) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  HttpReply r;
  size_t pos = 0;
  bool first = true;
  while (pos < end) {
    size_t nl = in.find("\r\n", pos);
    std::string_view line = in.substr(pos, nl - pos);
    pos = nl + 2;
    if (first) {
      r.status_line = std::string(line);
      if (line.size() >= 12) r.status = std::atoi(std::string(line.substr(9, 3)).c_str());
      first = false;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
  }
  pos = end + 4;
  const bool no_body = r.status == 100 || r.status == 204 || r.status == 304;
  if (EqualFold(r.Header("Transfer-Encoding"), "chunked")) {
    r.chunked = true;
    for (;;) {
      size_t nl = in.find("\r\n", pos);
      if (nl == std::string_view::npos) return 0;
      size_t n = std::strtoul(std::string(in.substr(pos, nl - pos)).c_str(), nullptr, 16);
      pos = nl + 2;
      if (n == 0) break;
      // The 2 covers the CRLF after the data: a chunk of 5 bytes advances pos by 7 from the end of
      // its size line.
      if (in.size() < pos + n + 2) return 0;
      r.body.append(in.substr(pos, n));
      pos += n + 2;
    }
    for (;;) {
      size_t nl = in.find("\r\n", pos);
      if (nl == std::string_view::npos) return 0;
      if (nl == pos) {
        pos += 2;
        break;
      }
      std::string_view t = in.substr(pos, nl - pos);
      size_t colon = t.find(':');
      std::string_view v = colon == std::string_view::npos ? "" : t.substr(colon + 1);
      while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
      r.trailers.emplace_back(std::string(t.substr(0, colon)), std::string(v));
      pos = nl + 2;
    }
  } else if (std::string cl = r.Header("Content-Length"); !cl.empty() || no_body) {
    // A 304 may carry the Content-Length of a body it does not send, so the header is ignored for
    // bodiless statuses.
    size_t n = no_body ? 0 : std::strtoul(cl.c_str(), nullptr, 10);
    if (in.size() < pos + n) return 0;
    r.body = std::string(in.substr(pos, n));
    pos += n;
  } else {
    // With neither framing, the body ends only where the connection does.
    if (!eof) return 0;
    r.body = std::string(in.substr(pos));
    pos = in.size();
  }
  *out = std::move(r);
  return pos;
}

std::string BlockWire(int64_t number) {
  protocol::Block b;
  b.mutable_block_header()->mutable_raw_data()->set_number(number);
  // A number of kLargeReply + 100 gives a 100-byte signature; at kLargeReply itself it is empty,
  // and BlockJson leaves it out.
  if (number >= kLargeReply)
    b.mutable_block_header()->set_witness_signature(std::string(static_cast<size_t>(number - kLargeReply), 'k'));
  return b.SerializeAsString();
}

std::string BlockJson(int64_t number) {
  std::string s = "{\"block_header\":{\"raw_data\":{\"number\":\"" + std::to_string(number) + "\"}";
  if (number > kLargeReply)
    s += ",\"witness_signature\":\"" + Base64Encode(std::string(static_cast<size_t>(number - kLargeReply), 'k')) + "\"";
  return s + "}}";
}

int64_t RequestedNumber(std::string_view wire) {
  protocol::NumberMessage m;
  if (!m.ParseFromArray(wire.data(), static_cast<int>(wire.size()))) return -1;
  return m.num();
}

std::string GetBlock(int64_t number, bool close) {
  std::string s = "GET /wallet/getblockbynum?num=" + std::to_string(number) + " HTTP/1.1\r\nHost: localhost\r\n";
  if (close) s += "Connection: close\r\n";
  return s + "\r\n";
}

bool AnswersBlock(const HttpReply& r, int64_t number) {
  return r.status == 200 && r.body == BlockJson(number);
}

Client::Client(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
}

Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Marking it closed keeps the destructor from closing a reused descriptor number after Reset or
  // Close.
  fd_ = -1;
}

void Client::Reset() {
  if (fd_ < 0) return;
  // Zero linger makes the close drop unsent data and send RST instead of FIN, so it must be set
  // first.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

bool Client::Send(std::string_view raw) {
  size_t sent = 0;
  for (int spins = 0; sent < raw.size() && spins < 100000; ++spins) {
    // MSG_NOSIGNAL turns a write to a broken connection into an error return rather than SIGPIPE.
    ssize_t n = send(fd_, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 100);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return sent == raw.size();
}

void Client::SetNonBlocking() { fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK); }

// Takes what has arrived without blocking, at most 64 reads of 64 KiB (4 MiB) per call. False
// means closed; errors such as a reset count as end of input too.
bool Client::Pump() {
  if (fd_ < 0 || eof_) return false;
  char buf[65536];
  for (int i = 0; i < 64; ++i) {
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    eof_ = true;
    return false;
  }
  return true;
}

bool Client::Take(HttpReply* out) {
  size_t n = ParseReplyAt(in_, eof_, out);
  if (n == 0) return false;
  in_.erase(0, n);
  return true;
}

bool Client::Read(HttpReply* out, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // Take runs again after Pump sees the end, so a body delimited by the close is still returned.
  while (!Take(out)) {
    if (eof_ || fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) > 0) Pump();
  }
  return true;
}

bool Client::WaitClosed(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!eof_ && fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) > 0) Pump();
    // Input is thrown away, so replies still buffered are lost to a later Read.
    in_.clear();
  }
  return true;
}

}  // namespace kova::e2e
