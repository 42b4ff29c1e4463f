// Client and backend helpers for the fault, load and soak tests: a keep-alive
// HTTP/1.1 client that reads pipelined replies, and the echo convention that
// lets a test check every reply against its own request (GET
// /wallet/getblockbynum?num=N is answered with a block whose number is N).
// Every wait is bounded.
#ifndef KOVA_TESTS_E2E_FAULT_CLIENT_H_
#define KOVA_TESTS_E2E_FAULT_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/e2e/support.h"

namespace kova::e2e {

// Parses the reply at the front of `in`; returns the bytes it took, or 0
// while it is incomplete. `eof` lets a reply without framing end at the close.
size_t ParseReplyAt(std::string_view in, bool eof, HttpReply* out);

// The echo convention. A number from kLargeReply up asks for a block that
// also carries (number - kLargeReply) signature bytes: a large reply.
inline constexpr int64_t kLargeReply = int64_t{1} << 40;
std::string BlockWire(int64_t number);                          // protocol.Block
std::string BlockJson(int64_t number);                          // what the gateway renders
int64_t RequestedNumber(std::string_view number_message_wire);  // -1 when it does not decode
std::string GetBlock(int64_t number, bool close = false);       // the HTTP request
// True when `r` is the 200 answer to GetBlock(number).
bool AnswersBlock(const HttpReply& r, int64_t number);

class Client {
 public:
  explicit Client(int port);  // connects to 127.0.0.1:port (blocking)
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(std::string_view raw);
  // Waits for one whole reply; false when none comes within `timeout` or
  // the connection ends first.
  bool Read(HttpReply* out, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closes within `timeout` (pending replies skipped).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes with a reset (SO_LINGER 0), as a client that vanishes does.
  void Reset();
  void Close();

  // Non-blocking use, for many connections on one thread: reads what is
  // there (false once the connection has ended) and takes a parsed reply.
  void SetNonBlocking();
  bool Pump();
  bool Take(HttpReply* out);
  const std::string& unread() const { return in_; }

 private:
  int fd_ = -1;
  std::string in_;
  bool eof_ = false;
};

}  // namespace kova::e2e

#endif  // KOVA_TESTS_E2E_FAULT_CLIENT_H_
