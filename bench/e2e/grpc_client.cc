// The direct gRPC side of bench/run-e2e.sh: unary calls of one method
// through the gateway's own backend client, on one thread, for a while, and
// prints calls/s, p50 and p99 latency and CPU seconds of this process.
//
// RATE 0 runs a closed loop (CONCURRENCY calls always in flight); RATE > 0
// starts calls at that many per second (at most CONCURRENCY in flight), the
// load at which latency is compared with the gateway's.
//
//   kova_e2e_grpc_client ENDPOINT METHOD REQUEST_HEX CONCURRENCY RATE SECONDS

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "backend/connection.h"
#include "bench/cpu_seconds.h"

namespace {

using Clock = std::chrono::steady_clock;

using kova::bench::CpuSeconds;

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class Driver {
 public:
  Driver(boost::asio::io_context& loop, std::shared_ptr<kova::backend::Connection> conn, std::string method,
         std::string request, int concurrency, double rate)
      : loop_(loop), timer_(loop), conn_(std::move(conn)), method_(std::move(method)), request_(std::move(request)),
        concurrency_(concurrency), rate_(rate) {}

  // Runs until `end`; keeps latencies of calls started after `measure_from`.
  void Run(Clock::time_point measure_from, Clock::time_point end) {
    measure_from_ = measure_from;
    end_ = end;
    start_ = Clock::now();
    if (rate_ <= 0)
      for (int i = 0; i < concurrency_; ++i) StartOne();
    Tick();
    loop_.run();  // the connection's own tasks keep it busy: Tick stops it
  }

  std::vector<uint32_t> latency_us;
  long failed = 0;

 private:
  void Tick() {
    auto now = Clock::now();
    if (now >= end_ && in_flight_ == 0) {
      loop_.stop();
      return;
    }
    if (rate_ > 0 && now < end_) {
      long due = static_cast<long>(rate_ * std::chrono::duration<double>(now - start_).count());
      while (started_ < due && in_flight_ < concurrency_) StartOne();
      started_ = std::max(started_, due);  // calls that found no slot are dropped, not bunched
    }
    timer_.expires_after(std::chrono::microseconds(100));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) Tick();
    });
  }

  void StartOne() {
    auto t0 = Clock::now();
    if (t0 >= end_) return;
    ++started_;
    ++in_flight_;
    conn_->StartUnary(method_, request_, {}, loop_.get_executor(), [this, t0](kova::backend::CallResult r) {
      --in_flight_;
      if (!r.status.ok() || r.reply.empty()) ++failed;
      if (t0 >= measure_from_)
        latency_us.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
      if (rate_ <= 0) StartOne();
    });
  }

  boost::asio::io_context& loop_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<kova::backend::Connection> conn_;
  std::string method_, request_;
  int concurrency_;
  double rate_;
  Clock::time_point start_, measure_from_, end_;
  long started_ = 0;
  int in_flight_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s ENDPOINT METHOD REQUEST_HEX CONCURRENCY RATE SECONDS\n", argv[0]);
    return 2;
  }
  int concurrency = std::max(1, std::atoi(argv[4]));
  double rate = std::atof(argv[5]);
  double seconds = std::atof(argv[6]);
  boost::asio::io_context loop;
  auto conn = kova::backend::Connection::Open(loop, argv[1]);
  if (!conn.ok()) return 1;
  Driver driver(loop, *conn, argv[2], FromHex(argv[3]), concurrency, rate);
  auto warm = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(1.0, seconds / 4)));
  auto t0 = Clock::now();
  double c0 = CpuSeconds();
  driver.Run(t0 + warm, t0 + warm + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  double wall = std::chrono::duration<double>(Clock::now() - t0 - warm).count();
  double cpu = CpuSeconds() - c0;
  auto& l = driver.latency_us;
  std::sort(l.begin(), l.end());
  auto pct = [&](double p) { return l.empty() ? 0u : l[std::min(l.size() - 1, static_cast<size_t>(p * l.size()))]; };
  std::printf("calls %zu failed %ld calls_per_s %.0f p50_us %u p99_us %u cpu_s %.3f\n", l.size(), driver.failed,
              l.size() / wall, pct(0.50), pct(0.99), cpu);
  (*conn)->Close();
  return driver.failed == 0 ? 0 : 1;
}
