// Target reading, the back-off schedule and the proxy choice.
#include "backend/dial.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace kova::backend {
namespace {

// Runs the pure parts of dialling through tables of inputs and exact results, without sockets or a
// clock. An endpoint becomes a dial address, an authority and a resolver choice; an attempt number
// becomes a delay; a target host and the proxy settings become a proxy or a direct dial. For a
// proxy, the handshake text is built and the answer is parsed from the bytes received so far.
// Randomness, settings and received bytes come in as arguments, which makes the outcomes
// repeatable.
TEST(ParseTarget, ResolverChoiceAddressAndAuthority) {
  struct Case {
    const char* endpoint;
    bool dns;
    const char* address;
    const char* authority;
  } cases[] = {
      {"localhost:50051", false, "localhost:50051", "localhost:50051"},
      {"10.1.2.3:7", false, "10.1.2.3:7", "10.1.2.3:7"},
      {"[::1]:50051", false, "[::1]:50051", "[::1]:50051"},
      {"dns:///node.example:50051", true, "node.example:50051", "node.example:50051"},
      {"dns:///node.example", true, "node.example:443", "node.example"},
      {"dns:///:50051", true, "localhost:50051", ":50051"},
      {"passthrough:///node:1", false, "node:1", "node:1"},
      {"unix:///tmp/sock:1", false, "unix:///tmp/sock:1", "unix:///tmp/sock:1"},  // unknown scheme
      {"localhost", false, "localhost", "localhost"},  // fails at dial time, not at open
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.endpoint);
    ASSERT_TRUE(t.ok()) << c.endpoint << ": " << t.status().ToString();
    EXPECT_EQ(t->dns, c.dns) << c.endpoint;
    EXPECT_EQ(t->address, c.address) << c.endpoint;
    EXPECT_EQ(t->authority, c.authority) << c.endpoint;
  }
}

// The dns form is checked when the target is read. No port at all gets the default, but a colon
// with nothing behind it, as in "host:", is an error, and so is a second colon, as in "a:1:2".
TEST(ParseTarget, DnsTargetThatIsNoHostAndPortFailsToOpen) {
  struct Case {
    const char* endpoint;
    const char* message;
  } cases[] = {
      {"dns:///a:1:2",
       "failed to build resolver: invalid target address a:1:2, error info: address a:1:2: too many colons in "
       "address"},
      {"dns:///host:",
       "failed to build resolver: invalid target address host:, error info: dns resolver: missing port after "
       "port-separator colon"},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.endpoint);
    ASSERT_FALSE(t.ok()) << c.endpoint;
    EXPECT_EQ(t.status().message(), c.message);
  }
}

// The base delay is 1.6 to the power n seconds, capped at 120, and the jitter then scales it by a
// factor from 0.8 to 1.2. Because the cap comes first, a jittered delay can exceed it: 120 times
// 1.2 is 144.
TEST(Backoff, ScheduleCeilingAndJitterBounds) {
  auto secs = [](std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; };
  const double kWant[] = {1, 1.6, 2.56, 4.096, 6.5536};
  for (int n = 0; n < 5; ++n) EXPECT_NEAR(secs(BackoffBase(n)), kWant[n], 1e-9) << n;
  EXPECT_LT(secs(BackoffBase(10)), 120);
  EXPECT_EQ(secs(BackoffBase(11)), 120);  // 1.6^11 is about 176
  // 1.6^400 is around 10^81, far more than a 64-bit count of nanoseconds holds, so the cap has to
  // apply before the value becomes a duration.
  EXPECT_EQ(secs(BackoffBase(400)), 120);

  // These replace the random draw, which runs from 0 to just under 1; 0.5 is the neutral one that
  // leaves the base as it is.
  auto low = [] { return 0.0; };
  auto mid = [] { return 0.5; };
  auto high = [] { return 0.99999999; };
  EXPECT_EQ(secs(BackoffDelay(0, low)), 1);  // the first attempt has no jitter
  EXPECT_EQ(secs(BackoffDelay(0, high)), 1);
  EXPECT_NEAR(secs(BackoffDelay(1, low)), 1.28, 1e-9);
  EXPECT_NEAR(secs(BackoffDelay(1, mid)), 1.6, 1e-9);
  EXPECT_NEAR(secs(BackoffDelay(20, low)), 96, 1e-6);
  EXPECT_NEAR(secs(BackoffDelay(20, high)), 144, 1e-5);

  // An attempt gets at least 20 seconds, or the whole back-off delay when that is longer.
  EXPECT_EQ(AttemptTimeout(std::chrono::seconds(1)), std::chrono::seconds(20));
  EXPECT_EQ(AttemptTimeout(std::chrono::seconds(144)), std::chrono::seconds(144));
}

// A loopback host goes direct even with an empty no_proxy list, in any letter case and also for
// 127.9.9.9. For other hosts a no_proxy name has to match on a label boundary: "example" covers
// node.example, "ode.example" does not, and a leading dot leaves out the name itself.
TEST(ProxyFor, LoopbackAndNoProxyListBypassTheProxy) {
  struct Case {
    // The scheme may be missing. It sets the port when none is written, 80 for http and 443 for
    // https.
    const char* proxy;
    const char* no_proxy;
    const char* host;
    // Takes part in the match: an entry with a port, such as node.example:9, applies to that port
    // alone.
    const char* port;
    const char* want;  // "host:port" of the proxy, or "" for a direct dial
  } cases[] = {
      {"", "", "node.example", "50051", ""},
      {"http://proxy.corp:3128", "", "node.example", "50051", "proxy.corp:3128"},
      {"proxy.corp:3128", "", "node.example", "50051", "proxy.corp:3128"},
      {"http://proxy.corp", "", "node.example", "50051", "proxy.corp:80"},
      {"https://user:pw@proxy.corp/", "", "node.example", "50051", "proxy.corp:443"},
      {"http://proxy.corp:3128", "", "localhost", "50051", ""},
      {"http://proxy.corp:3128", "", "LocalHost", "50051", ""},
      {"http://proxy.corp:3128", "", "127.0.0.1", "50051", ""},
      {"http://proxy.corp:3128", "", "127.9.9.9", "50051", ""},
      {"http://proxy.corp:3128", "", "::1", "50051", ""},
      {"http://proxy.corp:3128", "*", "node.example", "50051", ""},
      {"http://proxy.corp:3128", "other.example, node.example", "node.example", "50051", ""},
      {"http://proxy.corp:3128", "example", "node.example", "50051", ""},  // domain and its subdomains
      {"http://proxy.corp:3128", ".example", "node.example", "50051", ""},
      {"http://proxy.corp:3128", ".node.example", "node.example", "50051", "proxy.corp:3128"},
      {"http://proxy.corp:3128", "node.example:9", "node.example", "50051", "proxy.corp:3128"},
      {"http://proxy.corp:3128", "node.example:50051", "node.example", "50051", ""},
      {"http://proxy.corp:3128", "10.0.0.0/8", "10.1.2.3", "50051", ""},
      {"http://proxy.corp:3128", "10.0.0.0/8", "11.1.2.3", "50051", "proxy.corp:3128"},
      {"http://proxy.corp:3128", "10.1.2.3", "10.1.2.3", "50051", ""},
      {"http://proxy.corp:3128", "ode.example", "node.example", "50051", "proxy.corp:3128"},
  };
  for (const auto& c : cases) {
    auto p = ProxyFor({c.proxy, c.no_proxy}, c.host, c.port);
    std::string got = p ? p->host + ":" + p->port : "";
    EXPECT_EQ(got, c.want) << c.proxy << " / " << c.no_proxy << " / " << c.host;
  }
  auto p = ProxyFor({"http://user:pw@proxy:1", ""}, "node", "2");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->userinfo, "user:pw");
}

TEST(Connect, RequestAndAnswers) {
  EXPECT_EQ(ConnectRequest("node.example:50051", Proxy{"p", "1", ""}),
            std::string("CONNECT node.example:50051 HTTP/1.1\r\nHost: node.example:50051\r\nUser-Agent: kova-http/") +
                KOVA_VERSION + "\r\n\r\n");
  // u:p is three bytes, which base64 turns into the four characters dTpw without padding.
  EXPECT_NE(ConnectRequest("n:1", Proxy{"p", "1", "u:p"}).find("\r\nProxy-Authorization: Basic dTpw\r\n"),
            std::string::npos);

  // Receives how many bytes the response took up; whatever follows them belongs to the tunnelled
  // connection.
  size_t used = 0;
  EXPECT_FALSE(ReadConnectResponse("HTTP/1.1 200 OK\r\n", &used));
  auto ok = ReadConnectResponse("HTTP/1.1 200 Connection established\r\n\r\nPRI", &used);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok());
  // 35 characters of status line plus two line ends make 39, and PRI is left over.
  EXPECT_EQ(used, 39u);
  auto refused = ReadConnectResponse("HTTP/1.1 403 Forbidden\r\nX: y\r\n\r\n", &used);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message(),
            "failed to do connect handshake, response: \"HTTP/1.1 403 Forbidden\\r\\nX: y\\r\\n\\r\\n\"");
}

// A refusal is held back until its declared body is in, so that the error can quote it. When the
// body is cut off, malformed or too large, the error falls back to the status line alone.
TEST(Connect, RefusalQuotesTheWholeResponseBodyIncluded) {
  const std::string k407 = "HTTP/1.1 407 Proxy Authentication Required\r\n";
  const std::string kUncopyable = "failed to do connect handshake, status code: 407 Proxy Authentication Required";
  struct Case {
    const char* name;
    std::string data;
    // Tells the parser that no more bytes will come, which turns an incomplete body from a reason
    // to wait into the short error. An incomplete head still gives no result.
    bool ended;
    std::optional<std::string> want;  // nullopt: more is needed
  } cases[] = {
      {"declared body not yet in", k407 + "Content-Length: 5\r\n\r\nden", false, std::nullopt},
      {"declared body in", k407 + "Content-Length: 5\r\n\r\ndenied",
       false, "failed to do connect handshake, response: " + QuoteText(k407 + "Content-Length: 5\r\n\r\ndenie")},
      {"header name in any case", k407 + "content-LENGTH:2\r\n\r\nno",
       false, "failed to do connect handshake, response: " + QuoteText(k407 + "content-LENGTH:2\r\n\r\nno")},
      {"empty declared body", k407 + "Content-Length: 0\r\n\r\n",
       false, "failed to do connect handshake, response: " + QuoteText(k407 + "Content-Length: 0\r\n\r\n")},
      {"closed before the declared body", k407 + "Content-Length: 5\r\n\r\nden", true, kUncopyable},
      {"unreadable length", k407 + "Content-Length: x\r\n\r\n", false, kUncopyable},
      {"declared body too large to hold", k407 + "Content-Length: 1000000\r\n\r\n", false, kUncopyable},
      {"chunked, incomplete", k407 + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false, std::nullopt},
      {"chunked, whole", k407 + "Transfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n0\r\n\r\nPRI",
       false,
       "failed to do connect handshake, response: " +
           QuoteText(k407 + "Transfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n0\r\n\r\n")},
      {"chunked with trailer fields", k407 + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: y\r\n\r\n", false,
       "failed to do connect handshake, response: " +
           QuoteText(k407 + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: y\r\n\r\n")},
      {"chunk without its line end", k407 + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n", false,
       kUncopyable},
      {"chunked, closed early", k407 + "Transfer-Encoding: chunked\r\n\r\n3\r\nab", true, kUncopyable},
      {"undeclared length is not waited for", k407 + "\r\nbody", false,
       "failed to do connect handshake, response: " + QuoteText(k407 + "\r\n")},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false,
       "failed to do connect handshake, response: " +
           QuoteText("HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n")},
      {"not HTTP", "SSH-2.0\r\n\r\n", false, "failed to do connect handshake, response: \"SSH-2.0\\r\\n\\r\\n\""},
      {"head cut short by the close", "HTTP/1.1 407 Pro", true, std::nullopt},
  };
  for (const auto& c : cases) {
    size_t used = 0;
    auto got = ReadConnectResponse(c.data, &used, c.ended);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->code(), Code::kUnavailable) << c.name;
    EXPECT_EQ(got->message(), *c.want) << c.name;
  }
}

}  // namespace
}  // namespace kova::backend
