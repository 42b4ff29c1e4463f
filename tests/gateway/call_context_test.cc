/*
 * Checks how the headers, host and client address of an HTTP request become the metadata and
 * deadline of a call. The first tests take the two building blocks alone: DecodeTimeout for
 * timeout text and MatchIncomingHeader for header names. The rest run AnnotateCall on hand-made
 * requests, where those results show up together as metadata keys, a deadline or an error. The
 * current time is an argument of AnnotateCall, so a test can compare deadlines exactly or place
 * the clock next to its limits.
 */
#include "gateway/call_context.h"

#include <cctype>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace kova::gateway {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// The last letter is the unit and everything before it a signed integer, so "500m" gives 500 times
// 1,000,000 ns. Letter case matters: "1M" is a minute and "500m" is milliseconds.
TEST(DecodeTimeoutTest, UnitsAndFailures) {
  struct Case {
    const char* text;
    bool ok;
    int64_t ns;
  } cases[] = {
      {"500m", true, 500'000'000},
      {"2S", true, 2'000'000'000},
      {"0S", true, 0},
      {"-1S", true, -1'000'000'000},
      {"+3u", true, 3'000},
      {"7n", true, 7},
      {"1M", true, 60'000'000'000},
      {"1H", true, 3'600'000'000'000},
      {"5", false, 0},      // too short
      {"5s", false, 0},     // lower-case s is no unit
      {"1.5S", false, 0},   // not an integer
      {"S", false, 0},
      {"-S", false, 0},
      {"x5S", false, 0},
      {"99999999999999999999S", false, 0},  // does not fit 64 bits
      // Fits 64 bits as a count but not as nanoseconds: saturates.
      {"9223372036854775807H", true, INT64_MAX},
      {"-9223372036854775808H", true, INT64_MIN},
  };
  for (const Case& c : cases) {
    auto d = DecodeTimeout(c.text);
    EXPECT_EQ(d.ok(), c.ok) << c.text;
    // Both flags are tested so that a wrong result is reported by the line above and a failed
    // StatusOr is not dereferenced.
    if (c.ok && d.ok()) {
      EXPECT_EQ(*d, c.ns) << c.text;
    }
  }
}

// A permanent header comes back as "tavren-" plus its canonical spelling, a Grpc-Metadata- header
// as what follows the prefix, and a refused one with an empty key. Matching ignores letter case
// and the key is put in canonical case: "grpc-metadata-x" gives "X".
TEST(MatchIncomingHeaderTest, PermanentPrefixedAndRefused) {
  struct Case {
    const char* name;
    bool ok;
    const char* key;
  } cases[] = {
      {"user-agent", true, "tavren-User-Agent"},
      {"Content-Type", true, "tavren-Content-Type"},
      {"authorization", true, "tavren-Authorization"},
      {"Grpc-Metadata-Client-Id", true, "Client-Id"},
      {"grpc-metadata-x", true, "X"},
      {"X-Request-Id", false, ""},
      {"Grpc-Timeout", false, ""},
      {"X-Forwarded-For", false, ""},
  };
  for (const Case& c : cases) {
    auto [key, ok] = MatchIncomingHeader(c.name);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(key, c.key) << c.name;
  }
}

// The whole permanent list, in any letter case, and common headers that are
// not on it.
TEST(MatchIncomingHeaderTest, ExactlyThePermanentList) {
  const char* permanent[] = {
      "Accept",        "Accept-Charset",    "Accept-Language", "Accept-Ranges", "Authorization",
      "Cache-Control", "Content-Type",      "Cookie",          "Date",          "Expect",
      "From",          "Host",              "If-Match",        "If-Modified-Since",
      "If-None-Match", "If-Schedule-Tag-Match", "If-Unmodified-Since", "Max-Forwards", "Origin",
      "Pragma",        "Referer",           "User-Agent",      "Via",           "Warning",
  };
  // Guards the table itself: an entry lost while editing would otherwise just go unchecked.
  ASSERT_EQ(std::size(permanent), 24u);
  for (std::string name : permanent) {
    std::string lower = name, upper = name;
    // tolower and toupper are defined only for values of unsigned char and EOF, hence the cast
    // from a char that may be signed.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& spelled : {name, lower, upper}) {
      auto [key, ok] = MatchIncomingHeader(spelled);
      EXPECT_TRUE(ok) << spelled;
      EXPECT_EQ(key, "tavren-" + name) << spelled;
    }
  }
  // Some of these are near misses: "Referrer" has one r more than the listed name, and
  // "Grpc-Metadata" lacks the dash that completes the prefix.
  for (const char* name : {"Accept-Encoding", "Content-Length", "Content-Encoding", "Connection", "Te", "Trailer",
                           "Upgrade", "Keep-Alive", "Proxy-Authorization", "Transfer-Encoding", "Range",
                           "Referrer", "X-Forwarded-Host", "Forwarded", "Grpc-Metadata", "Grpc-Trailer-X"}) {
    auto [key, ok] = MatchIncomingHeader(name);
    EXPECT_FALSE(ok) << name << " -> " << key;
  }
}

// The host and client address are the same for each request made here; a test that needs others
// overwrites the field afterwards.
Request MakeRequest(std::initializer_list<std::pair<const char*, const char*>> headers) {
  Request r;
  for (auto [n, v] : headers) r.headers.Add(n, v);
  r.host = "gw.example:18890";
  r.remote_addr = "10.0.0.7:51234";
  return r;
}

TEST(AnnotateCallTest, MetadataFromHeadersHostAndClient) {
  Request r = MakeRequest({{"Authorization", "Bearer t"},
                           {"User-Agent", "curl/8"},
                           {"Grpc-Metadata-Client-Id", "42"},
                           {"X-Request-Id", "ignored"},
                           {"Accept", "a"},
                           {"Accept", "b"}});
  auto ctx = AnnotateCall(r, steady_clock::now());
  ASSERT_TRUE(ctx.ok());
  EXPECT_FALSE(ctx->deadline.has_value());
  // Authorization is expected twice, bare and prefixed, and a repeated header keeps both values.
  // The forwarded host keeps its port, while the client address loses its own.
  Metadata want;
  want.Add("authorization", "Bearer t");
  want.Add("tavren-authorization", "Bearer t");
  want.Add("tavren-user-agent", "curl/8");
  want.Add("client-id", "42");
  want.Add("tavren-accept", "a");
  want.Add("tavren-accept", "b");
  want.Add("x-forwarded-host", "gw.example:18890");
  want.Add("x-forwarded-for", "10.0.0.7");
  EXPECT_EQ(ctx->metadata, want);
}

TEST(AnnotateCallTest, ForwardedHeadersWinAndChain) {
  Request r = MakeRequest({{"X-Forwarded-Host", "front"}, {"X-Forwarded-For", "1.2.3.4"},
                           {"X-Forwarded-For", "5.6.7.8"}});
  r.remote_addr = "[::1]:9";
  auto ctx = AnnotateCall(r, steady_clock::now());
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->metadata.Get("x-forwarded-host"), std::vector<std::string>{"front"});
  EXPECT_EQ(ctx->metadata.Get("x-forwarded-for"), std::vector<std::string>{"1.2.3.4, ::1"});
}

TEST(AnnotateCallTest, BadRemoteAddressAddsNothing) {
  Request r;
  r.remote_addr = "not-an-address";
  // A placeholder error: the result is assigned inside the lambda, so the variable has to exist
  // before it. If the lambda did not run, the ok() check would fail.
  StatusOr<CallContext> ctx = InvalidArgumentError("not run");
  std::string log = testing::RpcLogOf([&] { ctx = AnnotateCall(r, steady_clock::now()); });
  ASSERT_TRUE(ctx.ok());
  EXPECT_TRUE(ctx->metadata.empty());
  EXPECT_EQ(log.rfind("INFO: ", 0), 0u) << log;
  EXPECT_NE(log.find(" invalid remote addr: not-an-address\n"), std::string::npos) << log;
}

TEST(AnnotateCallTest, MetadataHttp2CannotCarryIsLeftOut) {
  // A \x escape takes in every hex digit that follows, and the v of "value" ends it. A word
  // starting with a to f there would change the byte.
  Request r = MakeRequest({{"Grpc-Metadata-", "empty key"},
                           {"Grpc-Metadata-A b", "space in key"},
                           {"Grpc-Metadata-Ok", "bad\x01value"},
                           {"Grpc-Metadata-Fine", "v"}});
  auto ctx = AnnotateCall(r, steady_clock::now());
  ASSERT_TRUE(ctx.ok());
  EXPECT_TRUE(ctx->metadata.Get("").empty());
  EXPECT_TRUE(ctx->metadata.Get("ok").empty());
  EXPECT_EQ(ctx->metadata.Get("fine"), std::vector<std::string>{"v"});
}

// "0S" means no deadline at all, whereas "-1S" is a real deadline that has already passed.
TEST(AnnotateCallTest, Deadlines) {
  auto now = steady_clock::now();
  struct Case {
    const char* header;
    bool ok;
    bool has_deadline;
    nanoseconds left;
  } cases[] = {
      {"500m", true, true, nanoseconds(500'000'000)},
      {"2S", true, true, nanoseconds(2'000'000'000)},
      {"0S", true, false, nanoseconds(0)},
      {"-1S", true, true, nanoseconds(-1'000'000'000)},
      {"5", false, false, nanoseconds(0)},
      {"5s", false, false, nanoseconds(0)},
      {"1.5S", false, false, nanoseconds(0)},
  };
  for (const Case& c : cases) {
    Request r;
    r.headers.Add("Grpc-Timeout", c.header);
    auto ctx = AnnotateCall(r, now);
    ASSERT_EQ(ctx.ok(), c.ok) << c.header;
    if (!c.ok) {
      // The error repeats the header's text unchanged, so the client can see what was refused.
      EXPECT_EQ(ctx.status(), InvalidArgumentError(std::string("invalid grpc-timeout: ") + c.header));
      continue;
    }
    ASSERT_EQ(ctx->deadline.has_value(), c.has_deadline) << c.header;
    if (c.has_deadline) {
      EXPECT_EQ(*ctx->deadline - now, c.left) << c.header;
    }
    EXPECT_TRUE(ctx->metadata.Get("grpc-timeout").empty());
  }
}

TEST(AnnotateCallTest, HugeTimeoutNeverLandsInThePast) {
  Request r;
  r.headers.Add("Grpc-Timeout", "9223372036854775807H");
  auto now = steady_clock::now();
  auto ctx = AnnotateCall(r, now);
  ASSERT_TRUE(ctx.ok());
  ASSERT_TRUE(ctx->deadline.has_value());
  // The timeout saturates at INT64_MAX ns, about 292 years. A sum that wrapped round would land
  // before `now`, so a bound of 100 years tells the two apart.
  EXPECT_GT(*ctx->deadline, now + std::chrono::hours(24 * 365 * 100));
}

// Deadlines near either end of the clock stop at that end; in between they
// are exact. (Arithmetic that overflows here is undefined, and unoptimised
// builds then put every deadline in the past.)
TEST(AnnotateCallTest, DeadlinesSaturateAtTheClocksEnds) {
  using TP = steady_clock::time_point;
  const TP normal = steady_clock::now();
  // One second of room is left at each end. From near_max, "999m" still fits with 1 ms to spare,
  // while "2S" would pass the end by a second and so stops at TP::max(). Moving away from the end,
  // as "-2S" does, stays exact.
  const TP near_max = TP::max() - std::chrono::seconds(1);
  const TP near_min = TP::min() + std::chrono::seconds(1);
  struct Case {
    TP now;
    const char* header;
    TP want;
  } cases[] = {
      {normal, "500m", normal + std::chrono::milliseconds(500)},
      {normal, "-1S", normal - std::chrono::seconds(1)},
      {normal, "-9223372036854775808n", normal + nanoseconds(INT64_MIN)},
      {near_min, "-9223372036854775807H", TP::min()},
      {near_max, "999m", near_max + std::chrono::milliseconds(999)},
      {near_max, "2S", TP::max()},
      {near_max, "-2S", near_max - std::chrono::seconds(2)},
      {near_min, "-2S", TP::min()},
      {near_min, "2S", near_min + std::chrono::seconds(2)},
  };
  for (const Case& c : cases) {
    Request r;
    r.headers.Add("Grpc-Timeout", c.header);
    auto ctx = AnnotateCall(r, c.now);
    ASSERT_TRUE(ctx.ok()) << c.header;
    ASSERT_TRUE(ctx->deadline.has_value()) << c.header;
    // Compared as tick counts, so a mismatch of a few nanoseconds shows up as two readable
    // numbers.
    EXPECT_EQ(ctx->deadline->time_since_epoch().count(), c.want.time_since_epoch().count()) << c.header;
  }
}

}  // namespace
}  // namespace kova::gateway
