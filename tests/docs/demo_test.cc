// docs/demo/index.html in headless Chromium: the page is served from one
// loopback port and calls a gateway on another, in front of a development
// node. It has to show the head block and an account, and a transfer it
// creates and broadcasts has to reach the chain. The JSON POSTs are
// cross-origin non-simple requests, so the browser must have sent preflights.
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/support.h"
#include "tests/support/process.h"

namespace kova::testing {
namespace {

constexpr char kAlice[] = "QRERERERERERERERERERERERERER";
// 0x41 then 0x77 twenty times: no genesis account, so the transfer creates it.
constexpr char kNewAccount[] = "QXd3d3d3d3d3d3d3d3d3d3d3d3d3";
constexpr char kAmount[] = "1234567";

// The text of the element with this id in a DOM dump, "" when absent.
std::string ElementText(const std::string& dom, const std::string& id) {
  std::regex re("id=\"" + id + "\"[^>]*>([^<]*)<");
  std::smatch m;
  return std::regex_search(dom, m, re) ? std::string(m[1]) : "";
}

std::string Chromium() {
  for (const char* name : {"chromium", "chromium-browser"}) {
    std::string p = FindProgram(name);
    if (!p.empty()) return p;
  }
  return "";
}

// A development node, a gateway in front of it, and the page served from a
// second origin: same host, another port.
class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = Chromium();
    if (chromium_.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    const std::string python = FindProgram("python3");
    ASSERT_FALSE(python.empty()) << "python3 is needed to serve the page";
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(node_.Start(dir_.path())) << node_.Output();
    ASSERT_TRUE(gateway_.Start(dir_.path(), node_.port(), {"-logtostderr"})) << gateway_.Stderr();
    // The page shows the head block's witness: wait for the first block past
    // genesis, which has none.
    ASSERT_TRUE(WaitUntil(
        [&] {
          return e2e::Exchange(gateway_.port(), e2e::Get("/wallet/getnowblock")).body.find("witness_address") !=
                 std::string::npos;
        },
        std::chrono::seconds(20)));
    for (int attempt = 0; attempt < 5 && page_port_ == 0; ++attempt) {
      int port = FreePort();
      ASSERT_TRUE(server_.Start({python, "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                 SourceDir() + "/docs/demo", std::to_string(port)},
                                dir_.path() + "/http.out", dir_.path() + "/http.err"));
      if (WaitAccepting(server_, port)) {
        page_port_ = port;
      } else {
        server_.Stop(SIGKILL);
      }
    }
    ASSERT_NE(page_port_, 0) << ReadFile(dir_.path() + "/http.err");
  }

  // Opens the page with `query` (after the gateway's URL) and run=1, and
  // returns the DOM once its scripts are done.
  std::string Run(const std::string& query) {
    const std::string url = "http://127.0.0.1:" + std::to_string(page_port_) +
                            "/index.html?gateway=http://127.0.0.1:" + std::to_string(gateway_.port()) + query +
                            "&run=1";
    std::vector<std::string> argv = {chromium_,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + dir_.path() + "/chromium",
                                     "--virtual-time-budget=30000",
                                     "--dump-dom",
                                     url};
    if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
    Child browser;
    const std::string dom_file = dir_.path() + "/dom.html";
    const std::string err_file = dir_.path() + "/chromium.err";
    unlink(dom_file.c_str());
    if (!browser.Start(argv, dom_file, err_file, {"HOME=" + dir_.path()})) {
      ADD_FAILURE() << "cannot start chromium";
      return "";
    }
    if (browser.Wait(std::chrono::seconds(120)) < 0) {
      ADD_FAILURE() << "chromium did not finish within two minutes";
      return "";
    }
    std::string dom = ReadFile(dom_file);
    if (dom.find("data-done=\"1\"") == std::string::npos) {
      ADD_FAILURE() << "the page did not finish its run; chromium said:\n" << ReadFile(err_file) << dom;
    }
    return dom;
  }

  std::string chromium_;
  TempDir dir_;
  Devnode node_;
  Gateway gateway_;
  Child server_;
  int page_port_ = 0;
};

TEST_F(DemoTest, ShowsTheChainAndTransfersCrossOrigin) {
  std::string dom = Run(std::string("&address=") + kAlice + "&from=" + kAlice + "&to=" + kNewAccount +
                        "&amount=" + kAmount);

  // Head block: a number, the witness that produced it, a transaction count.
  EXPECT_TRUE(std::regex_match(ElementText(dom, "block-number"), std::regex("[0-9]+"))) << dom;
  EXPECT_TRUE(std::regex_match(ElementText(dom, "block-witness"),
                               std::regex("Q[A-Za-z0-9+/]{27}  \\(41[0-9a-f]{40}\\)")))
      << ElementText(dom, "block-witness");
  EXPECT_TRUE(std::regex_match(ElementText(dom, "block-tx-count"), std::regex("[0-9]+")));
  EXPECT_EQ(ElementText(dom, "block-status"), "");

  // Account look-up, before the transfer: alice's genesis state.
  EXPECT_EQ(ElementText(dom, "account-name"), "alice");
  EXPECT_EQ(ElementText(dom, "account-hex"), "41" + std::string(40, '1'));
  EXPECT_EQ(ElementText(dom, "account-balance"), "100000000000 (100,000 coins)");
  EXPECT_EQ(ElementText(dom, "account-status"), "found");

  // Transfer: created, then broadcast and accepted.
  EXPECT_EQ(ElementText(dom, "transfer-created").rfind(std::string("TransferContract, ") + kAmount + " from 41", 0),
            0u)
      << ElementText(dom, "transfer-created");
  EXPECT_EQ(ElementText(dom, "transfer-result"), "result true, SUCCESS");

  // The broadcast reached the chain: the new account appears with the amount
  // once the next block is sealed.
  std::string account;
  bool sealed = WaitUntil(
      [&] {
        e2e::HttpReply r =
            e2e::Exchange(gateway_.port(), e2e::Get(std::string("/wallet/getaccount?address=") + kNewAccount));
        account = r.body;
        return r.status == 200 && account.find(std::string("\"balance\":\"") + kAmount + "\"") != std::string::npos;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(sealed) << account;

  // The browser sent its preflights (the gateway answers and logs them)
  // before the JSON POSTs; a plain GET needs none.
  std::string log = gateway_.Stderr();
  EXPECT_NE(log.find("preflight request for /wallet/createtransaction"), std::string::npos) << log;
  EXPECT_NE(log.find("preflight request for /wallet/broadcasttransaction"), std::string::npos) << log;
  EXPECT_EQ(log.find("preflight request for /wallet/getnowblock"), std::string::npos) << log;
}

// Error replies carry the allow-origin header too, so the page can read and
// show the gateway's JSON error body rather than a bare network failure.
TEST_F(DemoTest, ShowsTheGatewaysErrors) {
  std::string dom = Run(std::string("&address=") + kNewAccount + "&from=" + kNewAccount + "&to=" + kAlice +
                        "&amount=5");
  std::string lookup = ElementText(dom, "account-status");
  EXPECT_EQ(lookup.rfind("HTTP 404: ", 0), 0u) << lookup;
  EXPECT_NE(lookup.find("(code 5)"), std::string::npos) << lookup;
  EXPECT_EQ(ElementText(dom, "account-balance"), "–");

  // The node refuses a transfer from an account that does not exist.
  std::string transfer = ElementText(dom, "transfer-status");
  EXPECT_EQ(transfer.rfind("HTTP 400: ", 0), 0u) << transfer;
  EXPECT_EQ(ElementText(dom, "transfer-created"), "–");
  EXPECT_EQ(ElementText(dom, "transfer-result"), "–");
}

}  // namespace
}  // namespace kova::testing
