// A hostile backend: after its SETTINGS frame, the input is every byte the
// backend sends back on the connection while one unary call is in flight
// (frames, header blocks, DATA, resets, GOAWAY, garbage), delivered in chunks
// whose size the first byte sets. The connection runs on the test seam of
// backend/env.h: an in-memory transport and a clock that never fires.
//
// Whatever arrives, the call must complete exactly once (at the latest when
// the connection ends), and an OK reply must respect the 4 MiB limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "backend/connection.h"
#include "backend/env.h"
#include "backend/protocol.h"

namespace {

using namespace kova::backend;

class StillTimer : public Timer {
 public:
  void Arm(TimePoint, std::function<void()>) override {}
  void Cancel() override {}
};

class StillClock : public Clock {
 public:
  TimePoint Now() override { return TimePoint(std::chrono::hours(1)); }
  std::unique_ptr<Timer> NewTimer() override { return std::make_unique<StillTimer>(); }
};

// One delivered chunk on the heap, as a socket read would be: a reply that
// came whole in it keeps it (PinRead), and it goes when the last view does.
class Chunk : public PinnedBlock {
 public:
  Chunk(const uint8_t* p, size_t n) : bytes(p, p + n) {}
  std::vector<uint8_t> bytes;

 protected:
  void Unpinned() override { delete this; }
};

class MemoryTransport : public Transport {
 public:
  MemoryTransport(boost::asio::io_context& loop, bool refuse) : loop_(loop), refuse_(refuse) {}
  void Connect(const std::string&, const std::string&, std::function<void(const DialError&)> done) override {
    boost::asio::post(loop_, [this, done = std::move(done)] {
      if (closed_) return;
      DialError e;
      if (refuse_) e.text = "connection refused";
      done(e);
    });
  }
  void Write(std::string bytes, std::function<void(const std::string&)> done) override {
    written_ += bytes.size();
    boost::asio::post(loop_, [this, done = std::move(done)] {
      if (!closed_) done("");
    });
  }
  void StartReading(std::function<void(const uint8_t*, size_t)> on_data,
                    std::function<void(const std::string&)> on_end) override {
    on_data_ = std::move(on_data);
    on_end_ = std::move(on_end);
  }
  void Close() override { closed_ = true; }

  void Deliver(const uint8_t* p, size_t n) {
    if (closed_ || !on_data_) return;
    reading_ = new Chunk(p, n);
    on_data_(reading_->bytes.data(), n);
    std::exchange(reading_, nullptr)->Unref();
  }
  PinnedBlock* PinRead() override {
    if (reading_ == nullptr) return nullptr;
    reading_->Ref();
    return reading_;
  }
  void End() {
    if (!closed_ && on_end_) on_end_("EOF");
  }

  size_t written_ = 0;

 private:
  boost::asio::io_context& loop_;
  bool refuse_;
  bool closed_ = false;
  Chunk* reading_ = nullptr;
  std::function<void(const uint8_t*, size_t)> on_data_;
  std::function<void(const std::string&)> on_end_;
};

// The first transport connects; later attempts (after the fuzzed backend
// broke the connection) are refused, so the run ends.
class MemoryEnv : public Env {
 public:
  explicit MemoryEnv(boost::asio::io_context& loop) : loop_(loop) {}
  std::shared_ptr<Transport> NewTransport() override {
    auto t = std::make_shared<MemoryTransport>(loop_, first_ != nullptr);
    if (first_ == nullptr) first_ = t;
    return t;
  }
  Clock& clock() override { return clock_; }
  double Random() override { return 0.5; }
  std::shared_ptr<MemoryTransport> first_;

 private:
  boost::asio::io_context& loop_;
  StillClock clock_;
};

void Poll(boost::asio::io_context& loop) {
  loop.restart();
  for (int i = 0; i < 10000 && loop.poll() > 0; ++i) {
  }
}

// An empty SETTINGS frame and the ACK of the client's.
constexpr uint8_t kServerPreface[] = {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] * 37;
  ++data;
  --size;

  boost::asio::io_context loop;
  MemoryEnv env(loop);
  DialOptions opts;
  opts.env = &env;
  opts.proxy = ProxyEnvironment{};
  auto conn = Connection::Open(loop, "backend.test:50051", opts);
  if (!conn.ok()) std::abort();
  Poll(loop);
  if (env.first_ == nullptr) std::abort();

  int completions = 0;
  std::optional<CallResult> result;
  (*conn)->StartUnary("/protocol.Wallet/GetNowBlock", "", {}, loop.get_executor(), [&](CallResult r) {
    ++completions;
    result = std::move(r);
  });
  Poll(loop);

  std::shared_ptr<MemoryTransport> t = env.first_;
  t->Deliver(kServerPreface, sizeof kServerPreface);
  Poll(loop);
  for (size_t at = 0; at < size && completions == 0; at += chunk) {
    t->Deliver(data + at, std::min(chunk, size - at));
    Poll(loop);
  }
  if (completions == 0) {
    t->End();  // the backend goes away: the call must end now
    Poll(loop);
  }
  if (completions != 1) {
    std::fprintf(stderr, "call completed %d times\n", completions);
    std::abort();
  }
  if (result->status.ok() && result->reply.size() > kMaxReplyBytes) std::abort();
  (*conn)->Close();
  Poll(loop);
  if (completions != 1) std::abort();
  // The reply, a view of a read or a copy, stays readable after the
  // connection is gone.
  env.first_.reset();
  t.reset();
  conn->reset();
  Poll(loop);
  unsigned sum = 0;
  for (char ch : result->reply.view()) sum += static_cast<unsigned char>(ch);
  if (sum == 1u << 31) std::abort();  // keeps the reads
  return 0;
}
