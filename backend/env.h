// The platform under a backend connection: a byte Transport (connect, write,
// read callback, close), a Clock (now and one-shot timers) and a random
// source, gathered in Env. The real ones run on Asio (NewAsioEnv); tests
// substitute in-memory transports and a manual clock so every reconnect delay
// and deadline fires on demand.
//
// Threading: a transport, its callbacks and every timer belong to the loop
// of the connection that made them and are used only from it. After Close()
// (or a timer's Cancel()) no callback of that object runs any more.
#ifndef KOVA_BACKEND_ENV_H_
#define KOVA_BACKEND_ENV_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "backend/shared_bytes.h"

namespace kova::backend {

using TimePoint = std::chrono::steady_clock::time_point;

// Why a dial failed: the system's text, and whether the host name lookup
// itself failed (the connection logs those).
struct DialError {
  std::string text;  // "" on success
  bool lookup_failed = false;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Resolves `host` and connects to its addresses in turn. `done` runs once.
  virtual void Connect(const std::string& host, const std::string& port,
                       std::function<void(const DialError&)> done) = 0;
  // Queues `bytes` for writing; `done` runs once they are all written or the
  // transport failed ("" or the error text).
  virtual void Write(std::string bytes, std::function<void(const std::string& error)> done) = 0;
  // Starts reading: `on_data` for each chunk, `on_end` once at end of stream
  // or error (then nothing more is read).
  virtual void StartReading(std::function<void(const uint8_t* data, size_t len)> on_data,
                            std::function<void(const std::string& error)> on_end) = 0;
  // Only inside on_data: keeps the buffer that chunk lies in past the
  // callback (the transport reads on into another) and returns it with one
  // reference for the caller; nullptr when this transport cannot.
  virtual PinnedBlock* PinRead() { return nullptr; }
  // Closes the socket; no callback runs afterwards. Idempotent.
  virtual void Close() = 0;
  // "ip:port" of the connected peer ("" when unknown or not connected).
  virtual std::string RemoteAddress() const { return ""; }
};

class Timer {
 public:
  virtual ~Timer() = default;
  // Runs `fn` once at `when` (at once if it has passed), replacing any
  // earlier arming.
  virtual void Arm(TimePoint when, std::function<void()> fn) = 0;
  virtual void Cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual std::unique_ptr<Timer> NewTimer() = 0;
};

class Env {
 public:
  virtual ~Env() = default;
  virtual std::shared_ptr<Transport> NewTransport() = 0;
  virtual Clock& clock() = 0;
  // Uniform in [0, 1): the back-off jitter.
  virtual double Random() = 0;
  // Looks `host` up: `done` gets the addresses as "ip:port" texts (IPv6 in
  // brackets), or an error text. Runs `done` on the loop. The default knows
  // no resolver and answers nothing, which leaves connections as they are.
  virtual void Resolve(const std::string& host, const std::string& port,
                       std::function<void(std::vector<std::string> addresses, std::string error)> done) {
    done({}, "no resolver");
  }
};

// A TCP transport on `loop` (what the real environment hands out).
std::shared_ptr<Transport> NewTcpTransport(boost::asio::io_context& loop);

// The real environment on `loop`: TCP sockets, steady_clock, a seeded PRNG.
std::unique_ptr<Env> NewAsioEnv(boost::asio::io_context& loop);

}  // namespace kova::backend

#endif  // KOVA_BACKEND_ENV_H_
