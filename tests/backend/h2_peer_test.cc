// Our client against a scripted HTTP/2 server on loopback, for what a gRPC
// server would not send: odd header blocks, resets, compressed and
// oversized replies, dropped connections; plus the request as the backend
// sees it, and the CONNECT proxy.
#include <gtest/gtest.h>

#include "backend/connection.h"
#include "backend/protocol.h"
#include "base/text.h"
#include "tests/backend/support.h"

namespace kova::backend {
namespace {

using namespace std::chrono_literals;
using testing::CallAndWait;
using testing::GrpcOk;
using testing::H2Reply;
using testing::H2Request;
using testing::H2Server;
using testing::H2Settings;
using testing::LoopThread;
using testing::PendingCall;
using testing::TestEnv;
using testing::WaitFor;

// Plays scripted HTTP/2 answers to a Connection and checks the status, metadata and bytes that
// calls end with. A handler maps a request, often by its path, to an H2Reply, whose fields choose
// headers, body, trailers, a reset, a GOAWAY or no answer for now. The server's own counts of
// connections, requests and resets then tell a reused connection from a redial. Tests wait on
// those counts before they drop a link or cancel on a drained one, because the call must have
// reached the server by then. The last tests put a CONNECT proxy in between.
constexpr char kMethod[] = "/protocol.Wallet/GetNowBlock";

class H2PeerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Connection> Dial(const std::string& endpoint, Env* env = nullptr,
                                   ProxyEnvironment proxy = {}) {
    DialOptions opts;
    opts.env = env;
    opts.proxy = proxy;
    auto c = Connection::Open(loop_.loop(), endpoint, opts);
    EXPECT_TRUE(c.ok());
    return *c;
  }
  // Serves each case's reply at "/case/<name>" and makes the calls in
  // order, all on one connection; `connections` gets how many the backend saw.
  template <typename Case, size_t N>
  std::vector<CallResult> CallEach(const Case (&cases)[N], int* connections = nullptr) {
    // Declared before the server, whose handler refers to it. A path outside the table makes at()
    // throw, so a wrong path cannot pass for a default reply.
    std::map<std::string, H2Reply> by_path;
    for (const auto& c : cases) by_path["/case/" + std::string(c.name)] = c.reply;
    H2Server server([&](const H2Request& req) { return by_path.at(req.Header(":path")); });
    auto conn = Dial(server.endpoint());
    std::vector<CallResult> results;
    // One call at a time, so a case that broke the connection would show up as a further
    // connection in the count.
    for (const auto& c : cases) results.push_back(CallAndWait(*conn, "/case/" + std::string(c.name), ""));
    if (connections != nullptr) *connections = server.connections();
    conn->Close();
    return results;
  }
  LoopThread loop_;
};

const std::vector<HeaderField> kGrpcHeaders = {{":status", "200"}, {"content-type", "application/grpc"}};

// Puts the status fields in the one header block that also ends the stream, behind :status and
// content-type. The order matters to callers that edit the result by position.
H2Reply TrailersOnly(std::vector<HeaderField> fields) {
  H2Reply r;
  r.headers = kGrpcHeaders;
  for (auto& f : fields) r.headers.push_back(std::move(f));
  r.trailers_only = true;
  return r;
}

TEST_F(H2PeerTest, ReplyRulesOnTheWire) {
  struct Case {
    const char* name;
    H2Reply reply;
    Status want;
    // Zero for the failing cases: a call that ends in an error must not hand over bytes that had
    // already arrived.
    size_t reply_size = 0;
  };
  H2Reply not_found;
  // With no grpc-status the status comes from the HTTP code: 404 becomes UNIMPLEMENTED.
  not_found.headers = {{":status", "404"}};
  not_found.trailers_only = true;
  H2Reply html = GrpcOk("x");
  html.headers[1].value = "text/html";
  H2Reply proto_subtype = GrpcOk("x");
  proto_subtype.headers[1].value = "application/grpc+proto";
  H2Reply no_status = TrailersOnly({{"grpc-status", "0"}});
  // Taking off the first field removes :status and taking off the last removes grpc-status, which
  // leaves content-type alone.
  no_status.headers.erase(no_status.headers.begin());
  no_status.headers.pop_back();
  H2Reply compressed = GrpcOk("", {{"grpc-encoding", "gzip"}});
  // A message prefix is one flag byte and a four-byte big-endian length, here compressed and 3
  // bytes. The explicit size of 5 keeps the zero bytes in the string.
  compressed.body = std::string("\x01\0\0\0\x03", 5) + "abc";
  // The limit itself is allowed: 4194304 bytes pass and 4194305 do not.
  H2Reply exact = GrpcOk(std::string(4194304, 'b'));
  H2Reply over = GrpcOk(std::string(4194305, 'b'));
  H2Reply malformed = GrpcOk("x");
  malformed.trailers = {{"grpc-status", "OK"}};
  H2Reply encoded = GrpcOk("");
  // %20 decodes to a space, while the lone % at the end has no digits after it and stays.
  encoded.trailers = {{"grpc-status", "3"}, {"grpc-message", "bad%20input%"}};
  H2Reply no_trailers = GrpcOk("x");
  no_trailers.trailers.clear();
  H2Reply no_message = GrpcOk("");
  // An empty message still has its five-byte prefix, so clearing the body is what makes it no
  // message at all.
  no_message.body.clear();

  Case cases[] = {
      {"trailers-only status", TrailersOnly({{"grpc-status", "5"}, {"grpc-message", "gone"}}),
       Status(Code::kNotFound, "gone")},
      {"404 without grpc-status", not_found, UnimplementedError("Not Found")},
      {"wrong content-type", html, InternalError("transport: received the unexpected content-type \"text/html\"")},
      {"grpc+proto is gRPC", proto_subtype, Status(), 1},
      {"no :status, no grpc-status", no_status,
       InternalError("malformed header: doesn't contain status(gRPC or HTTP)")},
      {"compressed reply", compressed,
       UnimplementedError("grpc: Decompressor is not installed for grpc-encoding \"gzip\"")},
      {"exactly 4 MiB", exact, Status(), 4194304},
      {"4 MiB and one byte", over,
       ResourceExhaustedError("grpc: received message larger than max (4194305 vs. 4194304)")},
      {"malformed grpc-status", malformed,
       InternalError("transport: malformed grpc-status: strconv.ParseInt: parsing \"OK\": invalid syntax")},
      {"percent-encoded message", encoded, InvalidArgumentError("bad input%")},
      {"stream ends without trailers", no_trailers, InternalError("server closed the stream without sending trailers")},
      {"OK without a message", no_message,
       InternalError("cardinality violation: received no response message from non-server-streaming RPC")},
  };
  int connections = 0;
  std::vector<CallResult> results = CallEach(cases, &connections);
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].status, cases[i].want) << cases[i].name;
    EXPECT_EQ(results[i].reply.size(), cases[i].reply_size) << cases[i].name;
  }
  // One connection carried every case: none of these breaks it.
  EXPECT_EQ(connections, 1);
}

TEST_F(H2PeerTest, TrailersOnlyMetadataGoesToTheTrailer) {
  H2Server server([](const H2Request&) {
    return TrailersOnly({{"grpc-status", "7"}, {"x-why", "policy"}});
  });
  auto conn = Dial(server.endpoint());
  CallResult r = CallAndWait(*conn, kMethod, "");
  EXPECT_EQ(r.status, Status(Code::kPermissionDenied, ""));
  // A header block that ends the stream counts as trailers, so even content-type is filed there
  // and the header stays empty; :status and grpc-status appear in neither.
  EXPECT_TRUE(r.header.empty());
  Metadata want;
  want.Add("content-type", "application/grpc");
  want.Add("x-why", "policy");
  EXPECT_EQ(r.trailer, want);
  conn->Close();
}

// The reply's metadata is read from the fields as they came, after the
// call ends: the headers' metadata stays whatever the trailers say, and a
// failing trailer block leaves no trailer metadata and no reply.
TEST_F(H2PeerTest, ReplyMetadataBesideWhatTheTrailersDecide) {
  struct Case {
    const char* name;
    H2Reply reply;
    Status want;
    Metadata header, trailer;
    std::string message;
  };
  auto md = [](std::vector<HeaderField> fields) {
    Metadata m;
    for (auto& f : fields) m.Add(f.name, f.value);
    return m;
  };
  const Metadata kHeader = md({{"content-type", "application/grpc"}, {"x-h", "1"}, {"x-h-bin", std::string("\0\xfe", 2)}});
  // The wire form of the x- fields in kHeader: AP4 is unpadded base64 for the two bytes 00 fe,
  // which the client must decode.
  const std::vector<HeaderField> kHeaderFields = {{"x-h", "1"}, {"x-h-bin", "AP4"}};
  H2Reply bad_status = GrpcOk("x", kHeaderFields, {{"x-t", "2"}});
  // GrpcOk puts grpc-status first among the trailers. With an unreadable value there the whole
  // block is dropped, x-t included, but the headers stay.
  bad_status.trailers[0].value = "OK";
  H2Reply no_message = GrpcOk("", kHeaderFields, {{"x-t", "2"}});
  no_message.body.clear();
  std::vector<HeaderField> many;
  // Twelve values of 100 bytes, with a different letter per field so that a mixed-up value shows.
  for (int i = 0; i < 12; ++i) many.push_back({"x-many-" + std::to_string(i), std::string(100, 'a' + i)});
  std::vector<HeaderField> many_header = {{"content-type", "application/grpc"}};
  many_header.insert(many_header.end(), many.begin(), many.end());
  Case cases[] = {
      {"ok", GrpcOk("x", kHeaderFields, {{"x-t", "2"}}), Status(), kHeader, md({{"x-t", "2"}}), "x"},
      {"malformed grpc-status", bad_status,
       InternalError("transport: malformed grpc-status: strconv.ParseInt: parsing \"OK\": invalid syntax"), kHeader,
       {}, ""},
      {"no message", no_message,
       InternalError("cardinality violation: received no response message from non-server-streaming RPC"), kHeader,
       md({{"x-t", "2"}}), ""},
      {"more fields than a call keeps in itself", GrpcOk("y", many, many), Status(), md(many_header), md(many), "y"},
  };
  std::vector<CallResult> results = CallEach(cases);
  for (size_t i = 0; i < results.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(results[i].status, c.want) << c.name;
    EXPECT_EQ(results[i].header, c.header) << c.name;
    EXPECT_EQ(results[i].trailer, c.trailer) << c.name;
    EXPECT_EQ(results[i].reply.view(), c.message) << c.name;
  }
}

TEST_F(H2PeerTest, EveryResetCode) {
  H2Server server([](const H2Request& req) {
    H2Reply r;
    // The path carries the code in hex behind the slash: /2a asks for reset code 42.
    r.rst = std::stoul(req.Header(":path").substr(1), nullptr, 16);
    return r;
  });
  auto conn = Dial(server.endpoint());
  // 0x2a lies outside the codes HTTP/2 defines, which covers the answer to an unknown one.
  for (uint32_t code : {0x0u, 0x1u, 0x2u, 0x3u, 0x5u, 0x7u, 0x8u, 0xbu, 0xcu, 0xdu, 0x2au}) {
    char path[16];
    snprintf(path, sizeof path, "/%x", code);
    CallResult r = CallAndWait(*conn, path, "");
    // The expectation comes from RstStreamStatus itself, so this checks that the code arrives and
    // is mapped that way, not what the mapping says.
    EXPECT_EQ(r.status, RstStreamStatus(code)) << code;
  }
  conn->Close();
}

TEST_F(H2PeerTest, TheRequestAsTheBackendSeesIt) {
  H2Server server([](const H2Request&) { return GrpcOk("r"); });
  auto conn = Dial(server.endpoint());
  CallOptions opts;
  opts.deadline = std::chrono::steady_clock::now() + 1h;
  opts.metadata.Add("tavren-user-agent", "curl/8");
  // The client sends its own value for this name. This entry, the bad name and the value with a
  // control byte must all be missing, so ten fields remain: eight fixed ones, tavren-user-agent
  // and key-bin.
  opts.metadata.Add("content-type", "application/json");
  opts.metadata.Add("key-bin", "ab");
  opts.metadata.Add("bad\nkey", "dropped");
  opts.metadata.Add("x-ctl", "a\x01");
  ASSERT_TRUE(CallAndWait(*conn, kMethod, "\x08\x01", opts).status.ok());
  ASSERT_TRUE(CallAndWait(*conn, kMethod, "").status.ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& h = reqs[0].headers;
  ASSERT_GE(h.size(), 10u);
  std::vector<std::string> names;
  for (size_t i = 0; i < 8; ++i) names.push_back(h[i].name);
  EXPECT_EQ(names, (std::vector<std::string>{":method", ":scheme", ":path", ":authority", "content-type",
                                             "user-agent", "te", "grpc-timeout"}));
  EXPECT_EQ(reqs[0].Header(":method"), "POST");
  EXPECT_EQ(reqs[0].Header(":scheme"), "http");
  EXPECT_EQ(reqs[0].Header(":path"), kMethod);
  EXPECT_EQ(reqs[0].Header(":authority"), server.endpoint());
  EXPECT_EQ(reqs[0].Header("content-type"), "application/grpc");
  EXPECT_EQ(reqs[0].Header("user-agent"), std::string("kova-http/") + KOVA_VERSION);
  EXPECT_EQ(reqs[0].Header("te"), "trailers");
  EXPECT_EQ(reqs[0].Header("grpc-timeout").back(), 'm');  // an hour is 3600000m at most
  EXPECT_EQ(reqs[0].Header("tavren-user-agent"), "curl/8");
  // Values under a -bin name travel as base64 without padding: ab is two bytes, so YWI is sent and
  // not YWI=.
  EXPECT_EQ(reqs[0].Header("key-bin"), "YWI");
  EXPECT_EQ(h.size(), 10u);  // nothing else: no encoding offers, no dropped entries
  // The prefix says uncompressed and two bytes long; the explicit 7 keeps its zeros.
  EXPECT_EQ(reqs[0].body, std::string("\0\0\0\0\x02\x08\x01", 7));
  // The time left differs per call: kept out of the header table, which the
  // fields every call repeats stay in.
  EXPECT_EQ(reqs[0].never_indexed, std::vector<std::string>{"grpc-timeout"});
  EXPECT_EQ(reqs[1].Header("grpc-timeout"), "");
  // An empty request is still a message, sent as a prefix with length 0.
  EXPECT_EQ(reqs[1].body, std::string("\0\0\0\0\0", 5));
  conn->Close();
}

// A reply that comes in one DATA frame is handed over as a view of the read
// it arrived in, and outlives the connection; one split over frames is
// gathered into a string of its own. Either way the bytes are the message.
TEST_F(H2PeerTest, AReplyInOneFrameIsAViewOfItsReadOneInSeveralIsGathered) {
  const std::string big(40000, 'x');  // over the 16 KiB frame size
  H2Server server([&](const H2Request& req) { return GrpcOk(req.Header("x-big") == "1" ? big : "small"); });
  auto conn = Dial(server.endpoint());
  CallResult small = CallAndWait(*conn, kMethod, "");
  CallOptions opts;
  opts.metadata.Add("x-big", "1");
  CallResult large = CallAndWait(*conn, kMethod, "", opts);
  ASSERT_TRUE(small.status.ok()) << small.status.ToString();
  ASSERT_TRUE(large.status.ok()) << large.status.ToString();
  EXPECT_TRUE(small.reply.shared());
  EXPECT_FALSE(large.reply.shared());
  // The connection is closed, its queued work run and the test's reference dropped before the
  // replies are compared, so the view has to keep its buffer alive by itself.
  conn->Close();
  loop_.Run([] {});
  conn.reset();
  EXPECT_EQ(small.reply, "small");
  EXPECT_EQ(large.reply, big);
}

// --- What the server's settings, frame cuts and padding ask of the client ---

// Bytes that differ by position, so a chunk lost, repeated or swapped shows.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The same, as characters a header value may carry.
std::string TextPattern(size_t n, uint32_t seed) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  std::string s = Pattern(n, seed);
  for (char& c : s) c = kChars[static_cast<unsigned char>(c) % 64];
  return s;
}

// The server's window bounds what the client may send on a stream before
// credit comes back; its frame size, how large each frame may be. Three
// calls at once share the connection's window both ways.
TEST_F(H2PeerTest, LargeMessagesBothWaysUnderTheServersWindowAndFrameSize) {
  constexpr size_t kRequest = 200000, kReply = 1 << 20;
  constexpr int kCalls = 3;
  struct Case {
    const char* name;
    H2Settings settings;
  } cases[] = {
      {"window 65535, frame 16384", {.initial_window_size = 65535, .max_frame_size = 16384}},
      {"window 65535, frame 1 MiB", {.initial_window_size = 65535, .max_frame_size = 1 << 20}},
      {"window 1000, frame 16384", {.initial_window_size = 1000, .max_frame_size = 16384}},
      {"window 1000, frame 1 MiB", {.initial_window_size = 1000, .max_frame_size = 1 << 20}},
  };
  for (const Case& c : cases) {
    H2Server server([&](const H2Request& req) { return GrpcOk(Pattern(kReply, std::stoi(req.Header("x-n")))); },
                    c.settings);
    auto conn = Dial(server.endpoint());
    // Only once the server's SETTINGS are in: until then the client may
    // assume the default window, yet nghttp2's server enforces its smaller
    // one from the moment it sent it.
    CallOptions first;
    first.metadata.Add("x-n", "9");
    ASSERT_TRUE(CallAndWait(*conn, kMethod, "", first).status.ok()) << c.name;
    std::vector<std::unique_ptr<PendingCall>> calls;
    for (int i = 0; i < kCalls; ++i) {
      CallOptions opts;
      opts.metadata.Add("x-n", std::to_string(i));
      calls.push_back(std::make_unique<PendingCall>(*conn, kMethod, Pattern(kRequest, 100 + i), opts));
    }
    for (int i = 0; i < kCalls; ++i) {
      CallResult r = calls[i]->Wait();
      ASSERT_TRUE(r.status.ok()) << c.name << " #" << i << ": " << r.status.ToString();
      EXPECT_EQ(r.reply.size(), kReply) << c.name;
      EXPECT_TRUE(r.reply.view() == Pattern(kReply, i)) << c.name << " #" << i;
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), kCalls + 1u) << c.name;
    reqs.erase(reqs.begin());
    for (const auto& req : reqs) {
      int n = std::stoi(req.Header("x-n"));
      EXPECT_EQ(req.body.size(), kRequest + 5) << c.name;
      EXPECT_TRUE(req.body == FrameMessage(Pattern(kRequest, 100 + n))) << c.name << " #" << n;
    }
    EXPECT_EQ(server.connections(), 1) << c.name;
    conn->Close();
  }
}

// A block larger than the 16 KiB frame size comes as HEADERS and then
// CONTINUATION frames; the fields are whole once the last one is in.
TEST_F(H2PeerTest, HeaderBlocksOverSeveralContinuationFramesKeepEveryField) {
  struct Case {
    const char* name;
    H2Reply reply;
    std::vector<HeaderField> header, trailer;  // the metadata besides content-type
  };
  const std::vector<HeaderField> one_big = {{"x-big", TextPattern(40000, 1)}};
  std::vector<HeaderField> six;  // about 96 KB: several CONTINUATION frames, fewer than 8
  for (int i = 0; i < 6; ++i) six.push_back({"x-big-" + std::to_string(i), TextPattern(16000, 10 + i)});
  Case cases[] = {
      {"40 KB field in the headers", GrpcOk("m", one_big), one_big, {}},
      {"40 KB field in the trailers", GrpcOk("m", {}, one_big), {}, one_big},
      {"six 16 KB fields in the headers", GrpcOk("m", six), six, {}},
  };
  std::vector<CallResult> results = CallEach(cases);
  for (size_t i = 0; i < results.size(); ++i) {
    const Case& c = cases[i];
    Metadata header, trailer;
    header.Add("content-type", "application/grpc");
    for (const auto& f : c.header) header.Add(f.name, f.value);
    for (const auto& f : c.trailer) trailer.Add(f.name, f.value);
    ASSERT_TRUE(results[i].status.ok()) << c.name << ": " << results[i].status.ToString();
    EXPECT_EQ(results[i].reply, "m") << c.name;
    // Not EXPECT_EQ: a failure would print the 40 KB values.
    EXPECT_TRUE(results[i].header == header) << c.name << ": " << results[i].header.size() << " fields";
    EXPECT_TRUE(results[i].trailer == trailer) << c.name << ": " << results[i].trailer.size() << " fields";
  }
}

// Calls beyond the server's limit wait for a stream to close, in bursts on
// a connection that knows the limit.
TEST_F(H2PeerTest, AConcurrencyLimitOfOneMakesCallsWaitNotFail) {
  constexpr int kCalls = 20;
  // Replies of several frames, so each stream stays open a while.
  H2Server server([](const H2Request& req) { return GrpcOk(req.Header("x-n") + std::string(40000, 'r')); },
                  H2Settings{.max_concurrent_streams = 1});
  auto conn = Dial(server.endpoint());
  // Calls queued before the server's SETTINGS arrive are not held to a limit
  // the client does not know yet: the server may refuse them.
  ASSERT_TRUE(CallAndWait(*conn, kMethod, "", {}).status.ok());
  for (int burst = 0; burst < 2; ++burst) {
    std::vector<std::unique_ptr<PendingCall>> calls;
    for (int i = 0; i < kCalls; ++i) {
      CallOptions opts;
      opts.metadata.Add("x-n", std::to_string(i));
      calls.push_back(std::make_unique<PendingCall>(*conn, kMethod, "", opts));
    }
    for (int i = 0; i < kCalls; ++i) {
      CallResult r = calls[i]->Wait();
      EXPECT_TRUE(r.status.ok()) << "burst " << burst << " #" << i << ": " << r.status.ToString();
      EXPECT_TRUE(r.reply.view() == std::to_string(i) + std::string(40000, 'r')) << "burst " << burst << " #" << i;
    }
  }
  EXPECT_EQ(server.requests().size(), 1u + 2u * kCalls);
  EXPECT_EQ(server.connections(), 1);
  conn->Close();
}

// The server's HPACK decoder holds the client's encoder to the table size it
// announces (none at all, smaller than one entry, about one entry, larger
// than the default): a wrong index or a missing size update would garble or
// refuse a request.
TEST_F(H2PeerTest, RequestHeadersSurviveEveryServerHeaderTableSize) {
  constexpr int kCalls = 30;
  const std::string paths[] = {kMethod, "/protocol.Wallet/GetAccount", "/protocol.Wallet/BroadcastTransaction"};
  for (uint32_t size : {0u, 1u, 80u, 65536u}) {
    H2Server server([](const H2Request& req) { return GrpcOk(req.Header(":path") + req.Header("x-n")); },
                    H2Settings{.header_table_size = size});
    auto conn = Dial(server.endpoint());
    for (int i = 0; i < kCalls; ++i) {
      // The same method several times in a row, then the next; the metadata
      // value changes every call, its name never.
      const std::string& path = paths[i / 4 % 3];
      CallOptions opts;
      opts.metadata.Add("x-n", std::to_string(i));
      opts.metadata.Add("x-fixed", "same-every-time");
      CallResult r = CallAndWait(*conn, path, "", opts);
      ASSERT_TRUE(r.status.ok()) << "table " << size << " #" << i << ": " << r.status.ToString();
      EXPECT_EQ(r.reply, path + std::to_string(i)) << "table " << size;
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), static_cast<size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_EQ(reqs[i].Header(":path"), paths[i / 4 % 3]) << "table " << size << " #" << i;
      EXPECT_EQ(reqs[i].Header(":authority"), server.endpoint()) << "table " << size << " #" << i;
      EXPECT_EQ(reqs[i].Header("x-fixed"), "same-every-time") << "table " << size << " #" << i;
      EXPECT_EQ(reqs[i].headers.size(), reqs[0].headers.size()) << "table " << size << " #" << i;
    }
    EXPECT_EQ(server.connections(), 1) << "table " << size;
    conn->Close();
  }
}

// Methods beyond those the connection keeps shared fields for go out as
// whole as the rest, interleaved with kept ones, each with its own metadata.
TEST_F(H2PeerTest, MoreMethodsThanTheConnectionKeepsStillGoOutWhole) {
  H2Server server([](const H2Request& req) { return GrpcOk(req.Header(":path") + req.Header("x-n")); });
  auto conn = Dial(server.endpoint());
  const size_t kMethods = MethodHeads::kMaxMethods + 20;
  std::vector<std::string> sent;
  for (size_t i = 0; i < kMethods; ++i) {
    for (const std::string& path : {"/svc/M" + std::to_string(i), std::string(kMethod)}) {
      CallOptions opts;
      opts.metadata.Add("x-n", std::to_string(sent.size()));
      CallResult r = CallAndWait(*conn, path, "", opts);
      ASSERT_TRUE(r.status.ok()) << path << ": " << r.status.ToString();
      EXPECT_EQ(r.reply, path + std::to_string(sent.size()));
      sent.push_back(path);
    }
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(reqs[i].Header(":path"), sent[i]) << i;
    EXPECT_EQ(reqs[i].Header(":authority"), server.endpoint()) << i;
    EXPECT_EQ(reqs[i].Header("x-n"), std::to_string(i)) << i;
    EXPECT_EQ(reqs[i].headers.size(), 8u) << i;
  }
  conn->Close();
}

// Padding is skipped, yet counts against the flow-control windows: a reply
// whose padding alone outgrows the stream's window stalls unless the client
// gives that credit back too.
TEST_F(H2PeerTest, PaddedFramesDecodeAsIfUnpadded) {
  struct Case {
    const char* name;
    H2Reply reply;
    Status want;
    std::string message;
  };
  auto padded = [](H2Reply r, size_t pad, size_t data_frame = 0) {
    r.pad = pad;
    r.data_frame = data_frame;
    return r;
  };
  const std::string big(65536, 'p');
  Case cases[] = {
      {"PADDED flag, no padding", padded(GrpcOk("abc", {{"x-h", "1"}}, {{"x-t", "2"}}), 0), Status(), "abc"},
      {"255 bytes each frame", padded(GrpcOk("abc", {{"x-h", "1"}}, {{"x-t", "2"}}), 255), Status(), "abc"},
      // ~660 DATA frames carry 168 KB of padding for 64 KB of message.
      {"100-byte frames, 255 bytes of padding each", padded(GrpcOk(big, {{"x-h", "1"}}, {{"x-t", "2"}}), 255, 100),
       Status(), big},
      {"3-byte frames: the message prefix split", padded(GrpcOk("0123456789", {{"x-h", "1"}}, {{"x-t", "2"}}), 7, 3),
       Status(), "0123456789"},
      {"padded HEADERS then CONTINUATION", padded(GrpcOk("abc", {{"x-h", "1"}, {"x-big", TextPattern(40000, 3)}},
                                                         {{"x-t", "2"}}), 200),
       Status(), "abc"},
      {"padded trailers-only", padded(TrailersOnly({{"grpc-status", "5"}, {"grpc-message", "gone"}}), 255),
       Status(Code::kNotFound, "gone"), ""},
  };
  std::vector<CallResult> results = CallEach(cases);
  for (size_t i = 0; i < results.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(results[i].status, c.want) << c.name;
    EXPECT_TRUE(results[i].reply.view() == c.message) << c.name << ": " << results[i].reply.size() << " bytes";
    if (!c.want.ok()) continue;
    EXPECT_EQ(results[i].header.Get("x-h"), std::vector<std::string>{"1"}) << c.name;
    EXPECT_EQ(results[i].trailer.Get("x-t"), std::vector<std::string>{"2"}) << c.name;
  }
  auto with_big = results[4].header.Get("x-big");
  ASSERT_EQ(with_big.size(), 1u);
  EXPECT_TRUE(with_big[0] == TextPattern(40000, 3));
}

// The resolver would read 70000 as 4464 (modulo 65536) and dial whatever
// listens there: a port out of range fails the attempt instead.
TEST_F(H2PeerTest, APortOutOfRangeFailsTheAttemptInsteadOfWrapping) {
  auto conn = Dial("127.0.0.1:70000");
  // There is no wait for the failure first: whether the call is queued until the attempt fails or
  // comes after it, the status must be the same.
  CallResult r = CallAndWait(*conn, kMethod, "");
  EXPECT_EQ(r.status, UnavailableError("all SubConns are in TransientFailure, latest connection error: connection "
                                       "error: desc = \"transport: Error while dialing dial tcp: address 70000: "
                                       "invalid port\""));
  conn->Close();
}

TEST_F(H2PeerTest, BackendRestartMidCallFailsItAndRedialsAtOnce) {
  TestEnv env(loop_.loop());  // the clock never moves: no back-off wait happens
  H2Server server([](const H2Request& req) {
    H2Reply r = GrpcOk("fine");
    r.hold = req.Header(":path") == "/hold";
    return r;
  });
  auto conn = Dial(server.endpoint(), &env);
  PendingCall held(*conn, "/hold", "");
  // Until the request has arrived the call is not on the link, and dropping the link would test a
  // waiting call instead.
  ASSERT_TRUE(WaitFor([&] { return server.requests().size() == 1; }));
  server.DropConnections();
  EXPECT_EQ(held.Wait().status, UnavailableError("transport is closing"));
  // With the clock standing still, a second connection can come only from a redial that skips the
  // back-off.
  ASSERT_TRUE(WaitFor([&] { return server.connections() == 2; }));
  CallResult after = CallAndWait(*conn, kMethod, "");
  EXPECT_TRUE(after.status.ok()) << after.status.ToString();
  conn->Close();
  loop_.Run([] {});
}

TEST_F(H2PeerTest, TheTwoConnectionsAreIndependent) {
  H2Server server([](const H2Request& req) {
    H2Reply r = GrpcOk("ok");
    r.hold = req.Header(":path") == "/hold";
    return r;
  });
  auto wallet = Dial(server.endpoint());
  // Finishing a call here makes this the server's first connection, so index 0 below is this one.
  ASSERT_TRUE(CallAndWait(*wallet, kMethod, "").status.ok());
  auto solidity = Dial(server.endpoint());
  ASSERT_TRUE(CallAndWait(*solidity, kMethod, "").status.ok());
  EXPECT_EQ(server.connections(), 2);  // two TCP connections to one endpoint

  PendingCall held(*wallet, "/hold", "");
  // Two finished calls plus the held one.
  ASSERT_TRUE(WaitFor([&] { return server.requests().size() == 3; }));
  server.DropConnection(0);
  EXPECT_EQ(held.Wait().status, UnavailableError("transport is closing"));
  EXPECT_TRUE(CallAndWait(*solidity, kMethod, "").status.ok());
  EXPECT_EQ(solidity->state(), ConnectivityState::kReady);
  wallet->Close();
  solidity->Close();
}

TEST_F(H2PeerTest, GoawayDrainsTheOldConnectionAndRetriesRefusedStreams) {
  std::atomic<int> refused{0};
  H2Server server([&](const H2Request& req) {
    H2Reply r = GrpcOk("ok");
    // Client streams have odd ids from 1, so 1 as the last id covers this very call and it may
    // finish.
    if (req.Header(":path") == "/last-on-old") r.goaway = 1;  // answered, then GOAWAY
    if (req.Header(":path") == "/refuse-once" && refused.fetch_add(1) == 0) {
      r.goaway = 0;  // never saw this stream: the client may send it again
      r.hold = true;
    }
    return r;
  });
  auto conn = Dial(server.endpoint());
  EXPECT_TRUE(CallAndWait(*conn, "/last-on-old", "").status.ok());
  // The redial follows the GOAWAY itself, with no call asking for it.
  ASSERT_TRUE(WaitFor([&] { return server.connections() == 2; }));
  EXPECT_TRUE(CallAndWait(*conn, kMethod, "").status.ok());
  CallResult retried = CallAndWait(*conn, "/refuse-once", "");
  EXPECT_TRUE(retried.status.ok()) << retried.status.ToString();
  // The first send was refused and the second answered, while the caller saw one call succeed.
  EXPECT_EQ(refused.load(), 2);
  // The original, the one after the first GOAWAY and the one after the second.
  EXPECT_EQ(server.connections(), 3);
  conn->Close();
}

// A connection replaced after a GOAWAY still writes for the calls it
// carries: a call held there and then cancelled is reset on it.
TEST_F(H2PeerTest, ACallCancelledOnADrainingConnectionIsResetThere) {
  H2Server server([](const H2Request& req) {
    H2Reply r = GrpcOk("ok");
    if (req.Header(":path") == "/held") {
      r.goaway = 1;  // the held stream is one the backend still means to answer
      r.hold = true;
    }
    return r;
  });
  auto conn = Dial(server.endpoint());
  PendingCall held(*conn, "/held", "");
  // A second connection shows that the client has acted on the GOAWAY, so the cancel below
  // concerns a stream on a connection already being replaced.
  ASSERT_TRUE(WaitFor([&] { return server.connections() == 2; }));
  EXPECT_TRUE(CallAndWait(*conn, kMethod, "").status.ok());
  held.handle->Cancel();
  EXPECT_EQ(held.Wait().status, CanceledError("context canceled"));
  // The held stream exists on the old connection alone, so one reset means that link still carried
  // the write.
  EXPECT_TRUE(WaitFor([&] { return server.resets() == 1; }));
  conn->Close();
}

TEST_F(H2PeerTest, AConnectionWhoseStreamIdsRunOutIsReplacedWithoutFailingCalls) {
  H2Server server([](const H2Request&) { return GrpcOk("ok"); });
  DialOptions opts;
  // This test needs first_stream_id and does not go through Dial, so it sets the empty proxy
  // settings itself.
  opts.proxy = ProxyEnvironment{};
  // Stream ids go up by two and end at 0x7fffffff, so those ending in f9, fb, fd and ff are left.
  // A replacement starts at the same id, which is why ten calls take three connections.
  opts.first_stream_id = 0x7fffffffu - 2 * 3;  // four ids left
  auto conn = *Connection::Open(loop_.loop(), server.endpoint(), opts);
  for (int i = 0; i < 10; ++i) {
    CallResult r = CallAndWait(*conn, kMethod, "");
    ASSERT_TRUE(r.status.ok()) << i << ": " << r.status.ToString();
  }
  EXPECT_EQ(server.connections(), 3);  // 4 + 4 + 2 calls
  conn->Close();
}

TEST_F(H2PeerTest, CallsFromManyThreadsWithCancellations) {
  H2Server server([](const H2Request& req) {
    H2Reply r = GrpcOk(req.Header("x-n"));
    r.hold = req.Header("x-hold") == "1";
    return r;
  });
  auto conn = Dial(server.endpoint());
  constexpr int kThreads = 4, kCalls = 100;
  std::atomic<int> ok{0}, cancelled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<PendingCall>> calls;
      for (int i = 0; i < kCalls; ++i) {
        CallOptions opts;
        // Echoed as the reply, so each answer can be matched to its own call.
        opts.metadata.Add("x-n", std::to_string(t * kCalls + i));
        // Every tenth call is held by the server, so it cannot finish before its cancel takes
        // effect.
        opts.metadata.Add("x-hold", i % 10 == 0 ? "1" : "0");
        calls.push_back(std::make_unique<PendingCall>(*conn, kMethod, "", opts));
        if (i % 10 == 0) calls.back()->handle->Cancel();
      }
      for (int i = 0; i < kCalls; ++i) {
        CallResult r = calls[i]->Wait();
        if (i % 10 == 0) {
          // The cancel may come before the request is sent or after it; the status must be the
          // same.
          cancelled.fetch_add(r.status == CanceledError("context canceled") ? 1 : 0);
        } else if (r.status.ok() && r.reply == std::to_string(t * kCalls + i)) {
          ok.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // 400 calls in all, 360 answered and 40 cancelled, so none may be lost or end the other way.
  EXPECT_EQ(ok.load(), kThreads * kCalls * 9 / 10);
  EXPECT_EQ(cancelled.load(), kThreads * kCalls / 10);
  conn->Close();
}

TEST_F(H2PeerTest, HttpsProxyCarriesTheConnectionUnlessTheHostIsLoopback) {
  H2Server server([](const H2Request&) { return GrpcOk("via"); });
  testing::ConnectProxy proxy(server.port());
  ProxyEnvironment env{"http://127.0.0.1:" + std::to_string(proxy.port()), ""};

  // The name goes to the proxy unresolved, and the proxy connects to the server's port. The client
  // has no need to resolve backend.test itself.
  std::string endpoint = "backend.test:" + std::to_string(server.port());
  auto via = Dial(endpoint, nullptr, env);
  CallResult r = CallAndWait(*via, kMethod, "");
  ASSERT_TRUE(r.status.ok()) << r.status.ToString();
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_EQ(proxy.heads()[0], "CONNECT " + endpoint + " HTTP/1.1\r\nHost: " + endpoint +
                                  "\r\nUser-Agent: kova-http/" KOVA_VERSION "\r\n\r\n");
  // The authority names the target, not the proxy.
  EXPECT_EQ(server.requests().back().Header(":authority"), endpoint);
  via->Close();

  // Loopback is dialled directly although the proxy is set.
  auto direct = Dial(server.endpoint(), nullptr, env);
  EXPECT_TRUE(CallAndWait(*direct, kMethod, "").status.ok());
  // Still the one handshake from before: this dial did not reach the proxy.
  EXPECT_EQ(proxy.heads().size(), 1u);
  direct->Close();
}

TEST_F(H2PeerTest, ProxyThatRefusesFailsTheAttempt) {
  // The first row declares no body and quotes the head alone, the second has its 6 bytes in full,
  // and the third declares 60 but gets 6 before the close, which leaves only the status line to
  // report.
  struct Case {
    std::string answer;  // the proxy closes the connection after it
    std::string error;   // the handshake's error
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "failed to do connect handshake, response: \"HTTP/1.1 407 Proxy Authentication Required\\r\\n\\r\\n\""},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\nno way",
       "failed to do connect handshake, response: \"HTTP/1.1 403 Forbidden\\r\\nContent-Length: "
       "6\\r\\n\\r\\nno way\""},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 60\r\n\r\nno way",
       "failed to do connect handshake, status code: 403 Forbidden"},
  };
  for (const auto& c : cases) {
    testing::ConnectProxy proxy(1, c.answer);
    ProxyEnvironment env{"127.0.0.1:" + std::to_string(proxy.port()), ""};
    auto conn = Dial("backend.test:1", nullptr, env);
    ASSERT_TRUE(WaitFor([&] { return conn->state() == ConnectivityState::kTransientFailure; }));
    CallResult r = CallAndWait(*conn, kMethod, "");
    // The handshake error can already contain a quoted response. Quoting the whole description
    // escapes those quotes and backslashes a second time, so the expectation is built with
    // QuoteText and not by hand.
    EXPECT_EQ(r.status,
              UnavailableError("all SubConns are in TransientFailure, latest connection error: connection error: "
                               "desc = " +
                               QuoteText("transport: Error while dialing " + c.error)))
        << c.answer;
    conn->Close();
  }
}

}  // namespace
}  // namespace kova::backend
