// 10,000 keep-alive connections held open on build/kova_http while requests
// flow on all of them, in front of a grpc++ backend that echoes the block
// number asked for: every connection gets the answer to its own request,
// round after round, and none is dropped.
#include <dirent.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/fault_client.h"
#include "tests/e2e/scripted_backend.h"
#include "tests/e2e/support.h"

namespace kova::e2e {
namespace {

// Drives its client sockets from one thread through a single epoll set. After connecting, a round
// sends one numbered request per connection, then pumps the readable sockets and matches replies
// to numbers until none is left or two minutes pass. The counters left, wrong and closed decide
// the round, and a failure stops the later rounds.
constexpr int kConnections = 10000;
constexpr int kRounds = 3;

// Counts the entries of /proc/<pid>/fd, or gives -1 when the directory cannot be opened. The
// listing includes "." and "..", hence the 2 taken off.
int OpenDescriptors(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n - 2;
}

TEST(Load, TenThousandKeepAliveConnections) {
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The 512 spare descriptors leave room for what this process opens besides the clients, such as
  // the epoll set.
  const rlim_t need = kConnections + 512;
  if (lim.rlim_cur < need) {
    // The hard limit caps the raise: with a need of 10512 and a hard limit of 4096 the result is
    // 4096. The limit is read again below, and that value decides whether to skip.
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, std::max<rlim_t>(need, lim.rlim_cur));
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < need) GTEST_SKIP() << "open-file limit " << lim.rlim_cur << " is below " << need;

  ScriptedBackend backend([](const RecordedCall& call) {
    ScriptedReply r;
    r.reply = BlockWire(RequestedNumber(call.request));
    return r;
  });
  GatewayProcess gw(backend.port());  // inherits the raised limit, then raises its own
  ASSERT_TRUE(gw.running());

  std::vector<std::unique_ptr<Client>> clients;
  clients.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>(gw.port()));
    ASSERT_TRUE(clients.back()->connected()) << "connection " << i;
    clients.back()->SetNonBlocking();
  }
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(epoll, 0);
  std::unordered_map<int, int> index;  // fd -> client
  for (int i = 0; i < kConnections; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = clients[i]->fd();
    ASSERT_EQ(epoll_ctl(epoll, EPOLL_CTL_ADD, ev.data.fd, &ev), 0);
    index[ev.data.fd] = i;
  }

  for (int round = 1; round <= kRounds; ++round) {
    // Connection 0 asks for 2000001 in round 2. Offsets stay below 1000000, so a late reply from
    // an earlier round cannot pass for this one.
    auto number = [round](int i) { return int64_t{round} * 1000000 + i + 1; };
    for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(clients[i]->Send(GetBlock(number(i)))) << i;
    std::vector<bool> answered(kConnections, false);
    int left = kConnections, wrong = 0, closed = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::vector<epoll_event> events(1024);
    while (left > 0 && std::chrono::steady_clock::now() < until) {
      int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 1000);
      for (int k = 0; k < n; ++k) {
        int i = index[events[k].data.fd];
        // A closed connection with unread bytes still goes on to the parsing below, so a reply
        // that arrived just before the close counts.
        if (!clients[i]->Pump() && clients[i]->unread().empty()) {
          if (!answered[i]) ++closed, --left, answered[i] = true;
          epoll_ctl(epoll, EPOLL_CTL_DEL, events[k].data.fd, nullptr);
          continue;
        }
        HttpReply r;
        while (clients[i]->Take(&r)) {
          // A second reply on an answered connection is wrong too. A wrong reply leaves left
          // unchanged, so the round keeps waiting for the right one.
          if (answered[i] || !AnswersBlock(r, number(i))) {
            if (++wrong <= 5) ADD_FAILURE() << "connection " << i << " round " << round << ": " << r.status_line << " " << r.body;
            continue;
          }
          answered[i] = true;
          --left;
        }
      }
    }
    if (round == 1) {
      int fds = OpenDescriptors(gw.pid());
      std::printf("gateway holds %d connections with %d open descriptors\n", kConnections, fds);
      EXPECT_GE(fds, kConnections);
    }
    EXPECT_EQ(left, 0) << "round " << round << ": replies missing";
    EXPECT_EQ(wrong, 0) << "round " << round;
    EXPECT_EQ(closed, 0) << "round " << round << ": connections closed by the gateway";
    if (HasFailure()) break;
  }
  close(epoll);
  // The gateway is still there for a newcomer.
  HttpReply r = Exchange(gw.port(), GetBlock(5, true));
  EXPECT_TRUE(AnswersBlock(r, 5)) << r.body;
}

}  // namespace
}  // namespace kova::e2e
