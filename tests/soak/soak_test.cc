// The soak: build/kova_http, kept to four cores, under steady load for
// KOVA_SOAK_SECONDS (make soak: 600, CI: 60) in front of a grpc++ backend
// that echoes the block number asked for. Workers keep a fixed number of keep-alive connections
// busy with a mix of requests (query and body forms, large replies, backend
// errors, malformed requests, clients that vanish mid-request) and reconnect
// now and then. Every reply must answer its own request. After warm-up (the
// first fifth of the run) the gateway's resident memory and its open
// descriptors must stay flat: the peak resident size of the last third of
// the samples at most 5% above that of the first third (the allocator hands
// pages back and takes them again, so single samples swing by a few per
// cent without any growth), and the last descriptor counts at most 5% above
// the first (plus 2 for connections being replaced at that instant).
// One line per sample goes to standard output and to
// $KOVA_BUILD_DIR/soak.csv.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/fault_client.h"
#include "tests/e2e/scripted_backend.h"
#include "tests/e2e/support.h"

namespace kova::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kWorkers = 16;
constexpr int kRequestsPerConnection = 500;

long RssKib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int OpenDescriptors(int pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n - 2;
}

// Numbers that the backend refuses with NOT_FOUND.
bool Refused(int64_t n) { return n % 101 == 0; }

std::string RefusalBody(int64_t n) {
  return "{\"error\":\"no block " + std::to_string(n) + "\",\"code\":5}";
}

struct Sample {
  double t;
  long rss_kib;
  int fds;
  uint64_t requests;
};

long Median3(long a, long b, long c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

TEST(Soak, SteadyLoadKeepsMemoryAndDescriptorsFlat) {
  const char* env = std::getenv("KOVA_SOAK_SECONDS");
  if (env == nullptr || std::atoi(env) <= 0) GTEST_SKIP() << "set KOVA_SOAK_SECONDS (make soak)";
  const int duration = std::max(30, std::atoi(env));
  const double interval = std::clamp(duration / 60.0, 1.0, 10.0);

  ScriptedBackend backend([](const RecordedCall& call) {
    ScriptedReply r;
    int64_t n = RequestedNumber(call.request);
    if (Refused(n)) {
      r.status = grpc::Status(grpc::StatusCode::NOT_FOUND, "no block " + std::to_string(n));
    } else {
      r.reply = BlockWire(n);
    }
    return r;
  });
  // Four loops whatever the machine: the loop that holds the backend
  // connection apart from the client loops, as on any larger host, and a
  // memory baseline that CI machines of every size share.
  GatewayProcess gw(backend.port(), {}, {}, 4);
  ASSERT_TRUE(gw.running());

  std::atomic<bool> stop{false};
  std::atomic<int64_t> next{1};
  std::atomic<uint64_t> done{0}, mismatched{0}, broken{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      // Bounded by `stop`, which the main thread sets after `duration`.
      while (!stop) {
        Client c(gw.port());
        if (!c.connected()) {
          ++broken;
          std::this_thread::sleep_for(milliseconds(10));
          continue;
        }
        for (int i = 0; i < kRequestsPerConnection && !stop; ++i) {
          const int64_t n = next++;
          const int kind = static_cast<int>(n % 53);
          if (kind == 7) {  // a client that vanishes mid-request
            Client gone(gw.port());
            gone.Send("POST /wallet/getblockbynum HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n{\"num\":");
            gone.Reset();
          }
          std::string raw;
          std::string want;
          int want_status = 200;
          int64_t asked = n;
          if (kind == 3) {  // a large reply
            asked = kLargeReply + 200000 + n % 1000;
            raw = GetBlock(asked);
          } else if (kind == 5) {  // a malformed query: refused before the backend
            raw = "GET /wallet/getblockbynum?num=x" + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\n\r\n";
            want_status = 400;
            want = "{\"error\":\"ParseInt: parsing \\\"x" + std::to_string(n) + "\\\": invalid syntax\",\"code\":3}";
          } else if (kind % 2 == 0) {  // the body form
            std::string body = "{\"num\":\"" + std::to_string(n) + "\"}";
            raw = "POST /wallet/getblockbynum HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body;
          } else {
            raw = GetBlock(n);
          }
          if (want_status == 200 && Refused(asked)) {
            want_status = 404;
            want = RefusalBody(asked);
          } else if (want_status == 200) {
            want = BlockJson(asked);
          }
          HttpReply r;
          if (!c.Send(raw) || !c.Read(&r, seconds(30))) {
            ++broken;
            break;
          }
          ++done;
          if (r.status != want_status || r.body != want) {
            if (++mismatched <= 5)
              ADD_FAILURE() << "worker " << w << " request " << n << ": " << r.status_line << " "
                            << r.body.substr(0, 200) << "\nwanted " << want_status << " " << want.substr(0, 200);
          }
        }
      }
    });
  }

  const char* build = std::getenv("KOVA_BUILD_DIR");
  std::ofstream csv(std::string(build ? build : ".") + "/soak.csv");
  csv << "seconds,rss_kib,open_fds,requests\n";
  std::vector<Sample> samples;
  const auto start = std::chrono::steady_clock::now();
  for (int k = 1; k <= static_cast<int>(duration / interval) + 1; ++k) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(k * interval));
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Sample s{t, RssKib(gw.pid()), OpenDescriptors(gw.pid()), done.load()};
    samples.push_back(s);
    backend.clear_calls();
    std::printf("soak t=%6.1fs rss=%6ld KiB fds=%4d requests=%llu\n", s.t, s.rss_kib, s.fds,
                static_cast<unsigned long long>(s.requests));
    std::fflush(stdout);
    csv << s.t << "," << s.rss_kib << "," << s.fds << "," << s.requests << "\n";
    if (t >= duration) break;
  }
  stop = true;
  for (auto& t : workers) t.join();

  EXPECT_EQ(mismatched.load(), 0u);
  EXPECT_EQ(broken.load(), 0u) << "connections that failed or replies that never came";
  std::vector<Sample> after;
  for (const auto& s : samples)
    if (s.t >= duration / 5.0) after.push_back(s);
  ASSERT_GE(after.size(), 6u);
  const size_t m = after.size();
  auto peak = [&](size_t from, size_t to) {
    long most = 0;
    for (size_t i = from; i < to; ++i) most = std::max(most, after[i].rss_kib);
    return most;
  };
  long rss0 = peak(0, m / 3);
  long rss1 = peak(m - m / 3, m);
  long fd0 = Median3(after[0].fds, after[1].fds, after[2].fds);
  long fd1 = Median3(after[m - 3].fds, after[m - 2].fds, after[m - 1].fds);
  std::printf("soak: %llu requests in %ds; after warm-up peak rss %ld -> %ld KiB (%+.1f%%), fds %ld -> %ld\n",
              static_cast<unsigned long long>(done.load()), duration, rss0, rss1, 100.0 * (rss1 - rss0) / rss0, fd0,
              fd1);
  EXPECT_LE(rss1, rss0 + rss0 / 20) << "resident memory grew after warm-up";
  EXPECT_LE(fd1, fd0 + fd0 / 20 + 2) << "open descriptors grew after warm-up";
}

}  // namespace
}  // namespace kova::e2e
