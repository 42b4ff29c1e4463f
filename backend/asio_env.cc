// The real Env: Asio TCP sockets and timers on the connection's loop.
#include <array>
#include <atomic>
#include <deque>
#include <random>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "backend/env.h"
#include "backend/handoff.h"
#include "base/strings.h"

namespace kova::backend {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A system error text as it reads inside a message ("connection refused").
std::string SystemText(const boost::system::error_code& ec) { return InSentence(ec.message()); }

std::string Format(const tcp::endpoint& ep) {
  std::string ip = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(ep.port());
}

// A port as a dial takes it: a number from 0 to 65535, or a service name.
bool IsPort(std::string_view port) {
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return !port.empty();
  uint32_t n = 0;
  for (char c : port) {
    n = n * 10 + static_cast<uint32_t>(c - '0');
    if (n > 65535) return false;
  }
  return true;
}

class ReadPool;

// One read's buffer. Replies may keep it (PinRead);
// the transport then reads on into another, and the block goes back to its
// pool when the last reply lets it go, on whatever thread that is.
class ReadBlock : public PinnedBlock {
 public:
  static constexpr size_t kSize = kReadBlockBytes;
  explicit ReadBlock(std::shared_ptr<ReadPool> pool) : pool_(std::move(pool)) {}
  ~ReadBlock() override = default;
  void Reuse() { refs_.store(1, std::memory_order_relaxed); }

  uint8_t bytes[kSize];
  ReadBlock* next = nullptr;  // while returned

 protected:
  void Unpinned() override;

 private:
  std::shared_ptr<ReadPool> pool_;
};

// The blocks of one transport: taken on its loop, returned from anywhere
// (a lock-free stack), a few kept for reuse so steady reading takes no fresh
// memory. Lives while the transport or any of its blocks does.
class ReadPool : public std::enable_shared_from_this<ReadPool> {
 public:
  // The transport's loop.
  ReadBlock* Take() {
    if (free_.empty()) {
      for (ReadBlock* b = returned_.TakeAll(); b != nullptr;) {
        ReadBlock* next = b->next;
        if (free_.size() < kKeep) {
          free_.push_back(b);
        } else {
          delete b;
        }
        b = next;
      }
    }
    if (free_.empty()) return new ReadBlock(shared_from_this());
    ReadBlock* b = free_.back();
    free_.pop_back();
    b->Reuse();
    return b;
  }
  // Any thread.
  void Return(ReadBlock* b) {
    auto keep = shared_from_this();  // deleting blocks may drop the last other reference
    returned_.Push(b);
    if (closed_.load()) DeleteReturned();
  }
  // The transport is gone: the kept blocks are deleted, and the others as
  // they come back (each holds the pool, which goes with the last).
  void Close() {
    std::vector<ReadBlock*> kept = std::move(free_);
    free_.clear();
    for (ReadBlock* b : kept) delete b;
    closed_.store(true);
    DeleteReturned();
  }

 private:
  static constexpr size_t kKeep = 4;
  void DeleteReturned() {
    for (ReadBlock* b = returned_.TakeAll(); b != nullptr;) {
      ReadBlock* next = b->next;
      delete b;
      b = next;
    }
  }
  MpscStack<ReadBlock, &ReadBlock::next> returned_;
  std::vector<ReadBlock*> free_;  // the transport's loop only
  std::atomic<bool> closed_{false};
};

void ReadBlock::Unpinned() { pool_->Return(this); }

class AsioTransport : public Transport, public std::enable_shared_from_this<AsioTransport> {
 public:
  explicit AsioTransport(asio::io_context& loop) : resolver_(loop), socket_(loop) {}
  ~AsioTransport() override {
    if (block_ != nullptr) block_->Unref();
    pool_->Close();
  }

  void Connect(const std::string& host, const std::string& port,
               std::function<void(const DialError&)> done) override {
    std::string address = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    if (!IsPort(port)) {
      // The resolver would take 70000 for 4464; no such port can be dialled.
      asio::post(socket_.get_executor(), [self = shared_from_this(), port, done = std::move(done)] {
        if (!self->closed_) done({"dial tcp: address " + port + ": invalid port", false});
      });
      return;
    }
    resolver_.async_resolve(
        host, port,
        [self = shared_from_this(), host, address, done = std::move(done)](
            const boost::system::error_code& ec, tcp::resolver::results_type results) mutable {
          if (self->closed_) return;
          if (ec) {
            done({"dial tcp: lookup " + host + ": " + SystemText(ec), true});
            return;
          }
          asio::async_connect(self->socket_, results,
                              [self, address, done = std::move(done)](const boost::system::error_code& ec,
                                                                      const tcp::endpoint&) {
                                if (self->closed_) return;
                                if (ec) {
                                  done({"dial tcp " + address + ": connect: " + SystemText(ec), false});
                                  return;
                                }
                                boost::system::error_code ignored;
                                self->socket_.set_option(tcp::no_delay(true), ignored);
                                done({});
                              });
        });
  }

  void Write(std::string bytes, std::function<void(const std::string&)> done) override {
    pending_.push_back({std::move(bytes), std::move(done)});
    if (!writing_) DoWrite();
  }

  void StartReading(std::function<void(const uint8_t*, size_t)> on_data,
                    std::function<void(const std::string&)> on_end) override {
    on_data_ = std::move(on_data);
    on_end_ = std::move(on_end);
    DoRead();
  }

  std::string RemoteAddress() const override {
    boost::system::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (ec) return "";
    return Format(ep);
  }

  PinnedBlock* PinRead() override {
    if (!in_on_data_) return nullptr;
    pinned_ = true;
    block_->Ref();
    return block_;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    resolver_.cancel();
    socket_.close(ignored);
    // A close from inside on_data must not destroy the callback that runs.
    if (!in_on_data_) on_data_ = nullptr;
    on_end_ = nullptr;
    pending_.clear();
  }

 private:
  struct PendingWrite {
    std::string bytes;
    std::function<void(const std::string&)> done;
  };

  void DoWrite() {
    writing_ = true;
    asio::async_write(socket_, asio::buffer(pending_.front().bytes),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                        self->OnWrite(ec);
                      });
  }
  void OnWrite(const boost::system::error_code& ec) {
    writing_ = false;
    if (closed_) return;
    auto done = std::move(pending_.front().done);
    pending_.pop_front();
    if (ec) {
      std::string why = "write: " + SystemText(ec);
      auto rest = std::move(pending_);
      pending_.clear();
      if (done) done(why);
      for (auto& p : rest)
        if (!closed_ && p.done) p.done(why);
      return;
    }
    // The next write starts before the callback, which may queue more.
    if (!pending_.empty()) DoWrite();
    if (done) done(std::string());
  }

  void DoRead() {
    if (block_ == nullptr) block_ = pool_->Take();
    socket_.async_read_some(asio::buffer(block_->bytes, ReadBlock::kSize),
                            [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                              self->OnRead(ec, n);
                            });
  }
  void OnRead(const boost::system::error_code& ec, size_t n) {
    if (closed_) return;
    if (n > 0 && on_data_) {
      in_on_data_ = true;
      on_data_(block_->bytes, n);
      in_on_data_ = false;
    }
    if (pinned_) {
      // Kept by a reply: the next read goes elsewhere.
      pinned_ = false;
      block_->Unref();
      block_ = nullptr;
    }
    if (closed_) {
      on_data_ = nullptr;
      return;
    }
    if (ec) {
      auto end = std::move(on_end_);
      on_data_ = nullptr;
      if (end) end(ec == asio::error::eof ? "EOF" : "read: " + SystemText(ec));
      return;
    }
    DoRead();
  }

  tcp::resolver resolver_;
  tcp::socket socket_;
  bool closed_ = false;
  bool writing_ = false;
  std::deque<PendingWrite> pending_;
  std::function<void(const uint8_t*, size_t)> on_data_;
  std::function<void(const std::string&)> on_end_;
  std::shared_ptr<ReadPool> pool_ = std::make_shared<ReadPool>();
  ReadBlock* block_ = nullptr;  // where the next read lands
  bool in_on_data_ = false;
  bool pinned_ = false;  // a reply keeps block_
};

class AsioTimer : public Timer {
 public:
  explicit AsioTimer(asio::io_context& loop) : timer_(loop), alive_(std::make_shared<uint64_t>(0)) {}
  ~AsioTimer() override { Cancel(); }

  void Arm(TimePoint when, std::function<void()> fn) override {
    uint64_t gen = ++*alive_;
    timer_.expires_at(when);
    timer_.async_wait([alive = std::weak_ptr<uint64_t>(alive_), gen, fn = std::move(fn)](
                          const boost::system::error_code& ec) {
      auto a = alive.lock();
      if (ec || !a || *a != gen) return;
      fn();
    });
  }
  void Cancel() override {
    ++*alive_;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<uint64_t> alive_;  // generation; stale waits see a newer one
};

class AsioClock : public Clock {
 public:
  explicit AsioClock(asio::io_context& loop) : loop_(loop) {}
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Timer> NewTimer() override { return std::make_unique<AsioTimer>(loop_); }

 private:
  asio::io_context& loop_;
};

class AsioEnv : public Env {
 public:
  explicit AsioEnv(asio::io_context& loop) : loop_(loop), clock_(loop), rng_(std::random_device{}()) {}
  std::shared_ptr<Transport> NewTransport() override { return std::make_shared<AsioTransport>(loop_); }
  Clock& clock() override { return clock_; }
  double Random() override { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  void Resolve(const std::string& host, const std::string& port,
               std::function<void(std::vector<std::string>, std::string)> done) override {
    auto resolver = std::make_shared<tcp::resolver>(loop_);
    resolver->async_resolve(host, port,
                            [resolver, done = std::move(done)](const boost::system::error_code& ec,
                                                               tcp::resolver::results_type results) {
                              std::vector<std::string> out;
                              if (!ec)
                                for (const auto& r : results) out.push_back(Format(r.endpoint()));
                              done(std::move(out), ec ? SystemText(ec) : std::string());
                            });
  }

 private:
  asio::io_context& loop_;
  AsioClock clock_;
  std::mt19937_64 rng_;
};

}  // namespace

std::shared_ptr<Transport> NewTcpTransport(asio::io_context& loop) {
  return std::make_shared<AsioTransport>(loop);
}

std::unique_ptr<Env> NewAsioEnv(asio::io_context& loop) { return std::make_unique<AsioEnv>(loop); }

}  // namespace kova::backend
