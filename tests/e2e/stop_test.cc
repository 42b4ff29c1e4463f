// build/kova_http stopped by a signal while a call is in flight. SIGTERM
// stops taking connections, closes idle ones, answers the call in flight and
// then ends the process as SIGTERM does; a second stop signal ends it at
// once, and SIGINT never waits. The call is held at the scripted backend
// until the test releases it, so what happens first is never a matter of
// timing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/fault_client.h"
#include "tests/e2e/scripted_backend.h"
#include "tests/e2e/support.h"

namespace kova::e2e {
namespace {

using std::chrono::seconds;

// Calls for block numbers from here up wait for the test's release.
constexpr int64_t kHeld = 1000;

class StopTest : public ::testing::Test {
 protected:
  StopTest()
      : release_(gate_.get_future().share()), backend_([release = release_](const RecordedCall& call) {
          ScriptedReply r;
          const int64_t n = RequestedNumber(call.request);
          r.reply = BlockWire(n);
          if (n >= kHeld) r.release = release;
          return r;
        }) {}
  ~StopTest() override {
    if (!released_) gate_.set_value();
  }

  // A gateway of its own: each case ends one.
  testing::Gateway& StartGateway() {
    gateways_.emplace_back(std::make_unique<testing::TempDir>(), std::make_unique<testing::Gateway>());
    auto& [dir, gw] = gateways_.back();
    EXPECT_TRUE(gw->Start(dir->path(), backend_.port())) << gw->Stderr();
    return *gw;
  }

  void Release() {
    released_ = true;
    gate_.set_value();
  }

  static bool Refused(int port) {
    int fd = testing::ConnectLoopback(port);
    if (fd >= 0) close(fd);
    return fd < 0;
  }

  std::promise<void> gate_;
  std::shared_future<void> release_;
  bool released_ = false;
  ScriptedBackend backend_;
  std::vector<std::pair<std::unique_ptr<testing::TempDir>, std::unique_ptr<testing::Gateway>>> gateways_;
};

TEST_F(StopTest, SigtermAnswersTheCallInFlightThenEnds) {
  testing::Gateway& gw = StartGateway();
  Client idle(gw.port());  // keep-alive, between requests
  ASSERT_TRUE(idle.Send(GetBlock(1)));
  HttpReply r;
  ASSERT_TRUE(idle.Read(&r));
  ASSERT_TRUE(AnswersBlock(r, 1));
  Client slow(gw.port());
  ASSERT_TRUE(slow.Send(GetBlock(kHeld)));
  ASSERT_TRUE(backend_.WaitForCalls(2, seconds(10)));

  ASSERT_EQ(kill(gw.child().pid(), SIGTERM), 0);
  EXPECT_TRUE(idle.WaitClosed()) << "idle connections are closed, not waited for";
  EXPECT_TRUE(testing::WaitUntil([&] { return Refused(gw.port()); }, seconds(10))) << "new connections are refused";
  EXPECT_TRUE(gw.child().Running()) << "the call in flight holds the process";

  Release();
  ASSERT_TRUE(slow.Read(&r, seconds(10)));
  EXPECT_TRUE(AnswersBlock(r, kHeld)) << r.status_line << "\n" << r.body;
  EXPECT_EQ(r.Header("Connection"), "close");
  const int status = gw.child().Wait(seconds(15));
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST_F(StopTest, AnotherStopSignalEndsItAtOnce) {
  struct Case {
    const char* name;
    std::vector<int> signals;
    int dies_of;
  } cases[] = {
      {"second SIGTERM", {SIGTERM, SIGTERM}, SIGTERM},
      {"SIGINT after SIGTERM", {SIGTERM, SIGINT}, SIGINT},
      {"SIGINT alone", {SIGINT}, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.clear_calls();
    testing::Gateway& gw = StartGateway();
    Client slow(gw.port());
    ASSERT_TRUE(slow.Send(GetBlock(kHeld)));
    ASSERT_TRUE(backend_.WaitForCalls(1, seconds(10)));
    for (size_t i = 0; i < c.signals.size(); ++i) {
      ASSERT_EQ(kill(gw.child().pid(), c.signals[i]), 0);
      // The drain has begun (it refuses connections) before the next signal.
      if (i + 1 < c.signals.size()) {
        ASSERT_TRUE(testing::WaitUntil([&] { return Refused(gw.port()); }, seconds(10)));
      }
    }
    const int status = gw.child().Wait(seconds(15));
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.dies_of);
    HttpReply r;
    EXPECT_FALSE(slow.Read(&r, seconds(1))) << "the call was still held: no reply";
  }
}

}  // namespace
}  // namespace kova::e2e
