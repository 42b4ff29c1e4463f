// The even-rate HTTP side of bench/run-e2e.sh's latency point: GET requests
// started at a fixed rate over keep-alive connections, the same arrival
// pattern the direct gRPC client uses, so the two latencies compare.
//
// wrk's paced script is a closed loop: each connection sends again a fixed
// pause after its own reply, so what it offers follows the replies and its
// requests can bunch. h2load --rps starts every client's timer together, so
// its requests arrive in bursts of one per connection (77 connections at
// 2,000 req/s against one core waited 2 ms). Neither is the load the direct
// calls get.
//
// Each thread owns CONNS/THREADS connections, used in turn, and RATE/THREADS
// of the rate. A request due while all of a thread's connections are busy is
// dropped, not bunched, as in the direct client; latency runs from writing
// the request to the last byte of the reply.
//
//   kova_e2e_http_client HOST PORT PATH CONNS THREADS RATE SECONDS

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "bench/cpu_seconds.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Reply bodies are counted, not kept: only the head has to fit.
constexpr size_t kBufferBytes = 256 * 1024;

class Worker {
 public:
  Worker(const tcp::endpoint& at, std::string request, int conns, double rate)
      : timer_(loop_), request_(std::move(request)), rate_(rate) {
    for (int i = 0; i < conns; ++i) {
      auto c = std::make_unique<Conn>(loop_);
      c->sock.connect(at);
      c->sock.set_option(tcp::no_delay(true));
      idle_.push_back(c.get());
      conns_.push_back(std::move(c));
    }
  }

  void Run(Clock::time_point start, Clock::time_point measure_from, Clock::time_point end) {
    start_ = start;
    measure_from_ = measure_from;
    end_ = end;
    Tick();
    loop_.run();
  }

  std::vector<uint32_t> latency_us;
  long failed = 0;

 private:
  struct Conn {
    explicit Conn(asio::io_context& loop) : sock(loop), buf(kBufferBytes) {}
    tcp::socket sock;
    std::vector<char> buf;
    size_t have = 0;       // bytes of the head read so far
    size_t body_left = 0;  // once the head is parsed
    bool in_body = false;
    bool ok = false;
    Clock::time_point t0;
  };

  void Tick() {
    auto now = Clock::now();
    if (now >= end_ && idle_.size() == conns_.size()) {
      loop_.stop();
      return;
    }
    if (now < end_) {
      long due = static_cast<long>(rate_ * std::chrono::duration<double>(now - start_).count());
      while (started_ < due && !idle_.empty()) {
        Conn* c = idle_.front();  // the longest idle: every connection takes its turn
        idle_.pop_front();
        Start(c);
      }
      started_ = std::max(started_, due);
    }
    timer_.expires_after(std::chrono::microseconds(100));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) Tick();
    });
  }

  void Start(Conn* c) {
    ++started_;
    c->t0 = Clock::now();
    c->have = 0;
    c->in_body = false;
    boost::system::error_code ec;
    asio::write(c->sock, asio::buffer(request_), ec);  // a few dozen bytes into an empty send buffer
    if (ec) {
      Fail();
      return;
    }
    Read(c);
  }

  void Read(Conn* c) {
    char* at = c->in_body ? c->buf.data() : c->buf.data() + c->have;
    size_t room = c->in_body ? c->buf.size() : c->buf.size() - c->have;
    c->sock.async_read_some(asio::buffer(at, room), [this, c](boost::system::error_code ec, size_t n) {
      if (ec) return Fail();
      if (c->in_body) {
        c->body_left -= std::min(n, c->body_left);
      } else {
        c->have += n;
        if (!ParseHead(c)) {
          if (c->have == c->buf.size()) return Fail();
          return Read(c);
        }
      }
      if (c->body_left > 0) return Read(c);
      if (!c->ok) ++failed;
      if (c->t0 >= measure_from_)
        latency_us.push_back(
            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c->t0).count()));
      idle_.push_back(c);
    });
  }

  // True once the head is complete; sets ok, body_left and in_body.
  static bool ParseHead(Conn* c) {
    std::string_view data(c->buf.data(), c->have);
    size_t end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    std::string_view head = data.substr(0, end + 2);
    c->ok = head.substr(0, 12) == "HTTP/1.1 200";
    size_t length = 0;
    bool sized = false;
    for (size_t pos = head.find("\r\n"); pos != std::string_view::npos && pos + 2 < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string_view line = head.substr(pos + 2, next - pos - 2);
      if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
        length = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
        sized = true;
      }
      pos = next;
    }
    // Without a length the reply's end is unknown: the next reply would be
    // read as this one's body.
    if (!sized) {
      std::fprintf(stderr, "kova_e2e_http_client: a reply without Content-Length\n");
      std::exit(1);
    }
    size_t body_read = c->have - (end + 4);
    c->body_left = length - std::min(length, body_read);
    c->in_body = true;
    return true;
  }

  void Fail() {
    std::fprintf(stderr, "kova_e2e_http_client: a connection failed\n");
    std::exit(1);
  }

  asio::io_context loop_;
  asio::steady_timer timer_;
  std::string request_;
  double rate_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::deque<Conn*> idle_;
  Clock::time_point start_, measure_from_, end_;
  long started_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s HOST PORT PATH CONNS THREADS RATE SECONDS\n", argv[0]);
    return 2;
  }
  tcp::endpoint at(asio::ip::make_address(argv[1]), static_cast<unsigned short>(std::atoi(argv[2])));
  std::string request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: " + argv[1] + "\r\n\r\n";
  int conns = std::max(1, std::atoi(argv[4]));
  int threads = std::clamp(std::atoi(argv[5]), 1, conns);
  double rate = std::atof(argv[6]);
  double seconds = std::atof(argv[7]);

  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < threads; ++i)
    workers.push_back(std::make_unique<Worker>(at, request, conns / threads + (i < conns % threads), rate / threads));
  auto warm = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(1.0, seconds / 4)));
  auto t0 = Clock::now();
  double c0 = kova::bench::CpuSeconds();
  std::vector<std::thread> running;
  for (auto& w : workers)
    running.emplace_back([&, w = w.get()] {
      w->Run(t0, t0 + warm, t0 + warm + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    });
  for (auto& t : running) t.join();
  double wall = std::chrono::duration<double>(Clock::now() - t0 - warm).count();
  double cpu = kova::bench::CpuSeconds() - c0;

  std::vector<uint32_t> l;
  long failed = 0;
  for (auto& w : workers) {
    l.insert(l.end(), w->latency_us.begin(), w->latency_us.end());
    failed += w->failed;
  }
  std::sort(l.begin(), l.end());
  auto pct = [&](double p) { return l.empty() ? 0u : l[std::min(l.size() - 1, static_cast<size_t>(p * l.size()))]; };
  std::printf("requests %zu failed %ld requests_per_s %.0f p50_us %u p99_us %u cpu_s %.3f\n", l.size(), failed,
              l.size() / wall, pct(0.50), pct(0.99), cpu);
  return failed == 0 ? 0 : 1;
}
