// The cross-origin filter: one table drives the decision, the headers on the
// reply and whether the router is reached; the preflight's log line keeps
// control bytes out of the log.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kova_http/cors.h"
#include "log/leveled_log.h"
#include "tests/support/fake_http.h"
#include "tests/support/log_capture.h"

namespace kova {
namespace {

using gateway::testing::RecordingWriter;

// Runs one table of request values through the bare decision, then through the filter wrapped
// around a handler that counts its calls. Each row's two booleans say whether the reply gets a
// wildcard origin and whether the filter answers without the router. A last test sends a preflight
// whose path holds control bytes and reads the captured log line.
struct Case {
  std::string method;
  std::string origin;   // absent when empty
  std::string request_method;
  bool allow_origin;
  bool preflight;
};

// A preflight needs the exact method OPTIONS, an Origin and a requested method together; with one
// missing, the request goes to the router. The literal origin "null" counts as present.
const Case kCases[] = {
    {"GET", "", "", false, false},
    {"GET", "https://a.example", "", true, false},
    {"POST", "null", "", true, false},
    {"OPTIONS", "https://a.example", "POST", true, true},
    {"OPTIONS", "https://a.example", "", true, false},   // no preflight: router answers
    {"OPTIONS", "", "POST", false, false},               // no Origin: nothing added
    {"options", "https://a.example", "POST", true, false},  // method compared exactly
    {"Options", "https://a.example", "GET", true, false},
    {"POST", "https://a.example", "POST", true, false},
};

TEST(CorsTest, DecisionTable) {
  for (const Case& c : kCases) {
    EXPECT_EQ(DecideCors(c.method, c.origin, c.request_method),
              (CorsDecision{c.allow_origin, c.preflight}))
        << c.method << " [" << c.origin << "] [" << c.request_method << "]";
  }
}

TEST(CorsTest, FilterAddsHeadersAndAnswersPreflights) {
  testing::CaptureLeveledLog();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " [" + c.origin + "] [" + c.request_method + "]");
    auto req = std::make_shared<gateway::Request>();
    req->method = c.method;
    req->path = "/wallet/getnowblock";
    req->target = req->path;
    // An empty cell leaves the header out, so such rows test absence, not an empty value.
    if (!c.origin.empty()) req->headers.Add("Origin", c.origin);
    if (!c.request_method.empty()) req->headers.Add("Access-Control-Request-Method", c.request_method);
    auto w = std::make_shared<RecordingWriter>();
    // An earlier value is replaced, not repeated.
    w->header().Set("Access-Control-Allow-Origin", "stale");
    int routed = 0;
    gateway::Handler filter = allowCORS(
        [&](const gateway::ResponseWriterPtr& rw, const gateway::RequestPtr&) {
          ++routed;
          rw->WriteHeader(404);
          rw->Write("Not Found\n");
          rw->Finish();
        });
    filter(w, req);

    EXPECT_EQ(routed, c.preflight ? 0 : 1);
    // The stub handler finishes routed replies and the filter finishes preflights; a filter that
    // also finished after routing would give 2.
    EXPECT_EQ(w->finish_calls(), 1);
    std::vector<std::string_view> origin = w->header().Values("Access-Control-Allow-Origin");
    if (c.allow_origin) {
      EXPECT_EQ(origin, std::vector<std::string_view>{"*"});
    } else {
      EXPECT_EQ(origin, std::vector<std::string_view>{"stale"});
    }
    if (c.preflight) {
      EXPECT_FALSE(w->status_written());  // implicit 200
      EXPECT_EQ(w->body(), "");
      EXPECT_EQ(w->header().Get("Access-Control-Allow-Headers"), "Content-Type,Accept");
      EXPECT_EQ(w->header().Get("Access-Control-Allow-Methods"), "GET,HEAD,POST,PUT,DELETE");
    } else {
      EXPECT_FALSE(w->header().Has("Access-Control-Allow-Headers"));
      EXPECT_FALSE(w->header().Has("Access-Control-Allow-Methods"));
    }
    // Counts all header lines: origin, headers and methods for a preflight, otherwise the origin
    // line alone, whether stale or replaced.
    EXPECT_EQ(w->header().lines().size(), c.preflight ? 3u : 1u);
  }
}

TEST(CorsTest, PreflightLogLineEscapesControlBytes) {
  testing::LeveledLogCapture* env = testing::CaptureLeveledLog();
  env->err.clear();
  auto req = std::make_shared<gateway::Request>();
  req->method = "OPTIONS";
  // The explicit length keeps the bytes after the embedded zero. It must match the literal: 24
  // bytes, with each escape sequence counting as one.
  req->path = std::string("/a\nI0101 forged\r\0b\x7f%0A\xc3\xa9", 24);
  req->headers.Add("Origin", "o");
  req->headers.Add("Access-Control-Request-Method", "POST");
  auto w = std::make_shared<RecordingWriter>();
  allowCORS([](const gateway::ResponseWriterPtr&, const gateway::RequestPtr&) {})(w, req);
  // Control bytes, 0x7f included, become % and two hex digits. A literal %0A and the UTF-8 bytes
  // pass unchanged, so %0A here can mean either.
  const std::string tail = "] preflight request for /a%0AI0101 forged%0D%00b%7F%0A\xc3\xa9\n";
  ASSERT_GE(env->err.size(), tail.size());
  EXPECT_EQ(env->err.substr(env->err.size() - tail.size()), tail);
  EXPECT_EQ(env->err[0], 'I');
  EXPECT_NE(env->err.find(" cors.cc:"), std::string::npos) << env->err;
  EXPECT_EQ(std::count(env->err.begin(), env->err.end(), '\n'), 1);
}

}  // namespace
}  // namespace kova
