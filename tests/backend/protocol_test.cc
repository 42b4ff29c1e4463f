// The call's wire rules without a socket: request header block, timeout
// text, reply header blocks, resets and message framing.
#include "backend/protocol.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/base64.h"
#include "google/rpc/status.pb.h"
#include "tests/backend/support.h"

namespace kova::backend {
namespace {

using std::chrono::nanoseconds;

TEST(EncodeTimeout, SmallestUnitWithAtMostEightDigits) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {1500000000, "1500000u"},           // ten digits of ns, seven of us
      {180LL * 1000000000, "180000m"},    // 3 minutes
      {99000000, "99000000n"},            // eight digits stay in ns
      {100000000, "100000u"},             // nine digits move up
      {1, "1n"},
      {1001, "1001n"},
      {123456789, "123457u"},             // rounded up
      {0, "0n"},
      {-5, "0n"},
      {99999999LL * 1000000000 + 1, "1666667M"},
      {INT64_MAX, "2562048H"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeTimeout(nanoseconds(c.ns)), c.want) << c.ns;
}

// Metadata follows the call's own fields in the order it was added. Reserved names and entries
// that cannot be sent are dropped without failing the call, while repeated keys such as x-trace
// stay separate and are not joined.
TEST(RequestHeaders, OrderReservedKeysBinaryValuesAndUnsendableEntries) {
  Metadata md;
  md.Add("x-trace", "abc");
  md.Add("content-type", "text/plain");  // reserved: the call's own stays
  md.Add("grpc-timeout", "1S");
  md.Add("te", "gzip");
  md.Add("grpc-encoding", "gzip");
  md.Add(":path", "/evil");
  md.Add("token-bin", std::string("\x01\xff", 2));  // two bytes: three characters, no padding
  md.Add("Upper-Case", "kept");                     // lower-cased
  // An empty key, a space in a key and a CR LF in a value each cost the whole entry; nothing is
  // trimmed or escaped.
  md.Add("", "empty key");
  md.Add("bad key", "v");
  md.Add("ctl", "line\r\nbreak");
  md.Add("x-trace", "second");
  auto h = RequestHeaders("/protocol.Wallet/GetNowBlock", "localhost:50051", nanoseconds(1500000000), md);
  // The pseudo-headers must come first, as HTTP/2 requires, and grpc-timeout sits between the
  // fixed fields and the metadata.
  std::vector<HeaderField> want = {
      {":method", "POST"},
      {":scheme", "http"},
      {":path", "/protocol.Wallet/GetNowBlock"},
      {":authority", "localhost:50051"},
      {"content-type", "application/grpc"},
      {"user-agent", std::string("kova-http/") + KOVA_VERSION},
      {"te", "trailers"},
      {"grpc-timeout", "1500000u"},
      {"x-trace", "abc"},
      {"token-bin", "Af8"},
      {"upper-case", "kept"},
      {"x-trace", "second"},
  };
  // Comparing whole vectors checks the order and also that the dropped entries left nothing
  // behind.
  EXPECT_EQ(h, want);
  // Without a deadline there is no grpc-timeout at all.
  auto plain = RequestHeaders("/p", "a:1", std::nullopt, Metadata());
  // Seven is the fixed part of the list above, from :method to te.
  ASSERT_EQ(plain.size(), 7u);
  for (const auto& f : plain) EXPECT_NE(f.name, "grpc-timeout");
}

// Threads asking for the same methods at once get one shared copy each, the
// method's own fields; past the bound, nothing (the caller builds them).
TEST(MethodHeads, OneSharedCopyPerMethodFromAnyThreadUpToTheBound) {
  MethodHeads heads("node:50051");
  constexpr int kThreads = 4;
  const auto path = [](size_t i) { return "/protocol.Wallet/Method" + std::to_string(i); };
  // Sized before the threads start, and thread t appends to got[t] alone, so the outer vector does
  // not move and no lock is needed.
  std::vector<std::vector<const std::vector<HeaderField>*>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      // Each thread walks the methods from a different place.
      for (size_t k = 0; k < MethodHeads::kMaxMethods; ++k)
        got[t].push_back(heads.Find(path((k + t * 61) % MethodHeads::kMaxMethods)));
    });
  }
  // The join must come before got is read below; it also makes the threads' writes visible here.
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < MethodHeads::kMaxMethods; ++i) {
    // The table already holds this path, so this lookup must return the very pointer the threads
    // were given, not an equal copy.
    const std::vector<HeaderField>* first = heads.Find(path(i));
    ASSERT_NE(first, nullptr) << i;
    EXPECT_EQ(*first, MethodFields(path(i), "node:50051")) << i;
    // Undoes the shifted walk: thread t asked for method i at step (i - 61t) modulo kMaxMethods.
    // Thread 1, for instance, asked for method 61 at step 0. kMaxMethods is added before
    // subtracting because the arithmetic is unsigned and would otherwise wrap.
    for (int t = 0; t < kThreads; ++t)
      EXPECT_EQ(got[t][(i + MethodHeads::kMaxMethods - t * 61 % MethodHeads::kMaxMethods) %
                       MethodHeads::kMaxMethods],
                first)
          << i << " on thread " << t;
  }
  // The loops above filled the table to kMaxMethods, so a new path gets null and the caller has to
  // handle that.
  EXPECT_EQ(heads.Find("/one/more"), nullptr);
  EXPECT_NE(heads.Find(path(7)), nullptr);  // those kept stay
  // The two parts make the whole block.
  Metadata md;
  md.Add("X-A", "1");
  // Without a deadline nothing stands between the two parts. With one, grpc-timeout belongs after
  // the method's fields and before the metadata, so a caller joining the parts must add it in
  // between.
  std::vector<HeaderField> joined = MethodFields("/p", "a:1");
  AppendMetadataFields(md, &joined);
  EXPECT_EQ(joined, RequestHeaders("/p", "a:1", std::nullopt, md));
}

TEST(FrameMessage, PrefixIsFlagAndBigEndianLength) {
  // The explicit length is needed because a plain literal would end at its first zero byte.
  EXPECT_EQ(FrameMessage(""), std::string("\0\0\0\0\0", 5));
  // 258 is 0x0102, so the last two length bytes are 01 and 02; swapped bytes would show here,
  // which they would not with a length such as 257.
  EXPECT_EQ(FrameMessage(std::string(258, 'x')).substr(0, 5), std::string("\0\0\0\x01\x02", 5));
  EXPECT_TRUE(CheckRequestSize(kMaxRequestBytes).ok());
  // Checks the number alone, so the limit is tested without building a 2 GiB message.
  EXPECT_EQ(CheckRequestSize(kMaxRequestBytes + 1),
            Status(Code::kResourceExhausted,
                   "trying to send message larger than max (2147483648 vs. 2147483647)"));
}

// Most listed errors map to kInternal; the exceptions are 0x3 and 0xb (resource exhausted), 0x7
// (unavailable), 0x8 (canceled) and 0xc (permission denied). A number past 0xd becomes kUnknown
// and is shown in hex, as 0x1f is here.
TEST(RstStreamStatus, CodeAndNamePerError) {
  struct Case {
    uint32_t code;
    Code want;
    const char* name;
  } cases[] = {
      {0x0, Code::kInternal, "NO_ERROR"},
      {0x1, Code::kInternal, "PROTOCOL_ERROR"},
      {0x2, Code::kInternal, "INTERNAL_ERROR"},
      {0x3, Code::kResourceExhausted, "FLOW_CONTROL_ERROR"},
      {0x4, Code::kInternal, "SETTINGS_TIMEOUT"},
      {0x5, Code::kInternal, "STREAM_CLOSED"},
      {0x6, Code::kInternal, "FRAME_SIZE_ERROR"},
      {0x7, Code::kUnavailable, "REFUSED_STREAM"},
      {0x8, Code::kCanceled, "CANCEL"},
      {0x9, Code::kInternal, "COMPRESSION_ERROR"},
      {0xa, Code::kInternal, "CONNECT_ERROR"},
      {0xb, Code::kResourceExhausted, "ENHANCE_YOUR_CALM"},
      {0xc, Code::kPermissionDenied, "INADEQUATE_SECURITY"},
      {0xd, Code::kInternal, "HTTP_1_1_REQUIRED"},
      {0x1f, Code::kUnknown, "unknown error code 0x1f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RstStreamStatus(c.code),
              Status(c.want, std::string("stream terminated by RST_STREAM with error code: ") + c.name));
  }
}

// Builds a grpc-status-details-bin value: a serialized google.rpc.Status with one detail, in
// base64 without padding, the form binary headers take on the wire.
std::string DetailsBin(int code, const std::string& message) {
  google::rpc::Status s;
  s.set_code(code);
  s.set_message(message);
  auto* any = s.add_details();
  any->set_type_url("type.googleapis.com/protocol.Return");
  // These two bytes are protobuf for field 1, varint 1. They contain no zero byte, so passing a C
  // string loses nothing.
  any->set_value("\x08\x01");
  return Base64EncodeRaw(s.SerializeAsString());
}

// `fields` received as one block of their own, and read.
ReplyHeaders ReadAlone(const std::vector<HeaderField>& fields, bool first, bool ends_stream) {
  // Gone when this returns, while the tests go on reading the result, so the result must not point
  // into it.
  ReceivedFields received;
  for (const auto& f : fields) received.Add(f.name, f.value);
  return ReadHeaderBlock(received, 0, received.size(), first, ends_stream);
}

// Separates two outcomes: error means the block itself fails the call, while status is what a
// well-formed final block reports. A 200 that ends the stream without grpc-status is the second
// kind, kUnknown with no text; a 404 without grpc-status is the first kind.
TEST(ReadHeaderBlock, FirstAndFinalBlocks) {
  const std::vector<HeaderField> kGrpc200 = {{":status", "200"}, {"content-type", "application/grpc"}};
  // Both arguments are taken by value, so moving the extras out and growing base leaves kGrpc200
  // unchanged for later rows.
  auto with = [&](std::vector<HeaderField> extra, std::vector<HeaderField> base) {
    for (auto& e : extra) base.push_back(std::move(e));
    return base;
  };
  struct Case {
    const char* name;
    std::vector<HeaderField> fields;
    // first asks for the HTTP checks on :status and content-type, which is why the trailers row
    // passes with neither. ends says the block closes the stream, so a grpc-status is then looked
    // for.
    bool first, ends;
    Status error;   // expected failure of the call
    Status status;  // expected call status when the block ends the stream
  } cases[] = {
      {"normal headers", kGrpc200, true, false, {}, {}},
      {"subtype accepted", {{":status", "200"}, {"content-type", "application/grpc+proto"}}, true, false, {}, {}},
      {"parameters accepted", {{":status", "200"}, {"content-type", "application/grpc;charset=utf-8"}}, true,
       false, {}, {}},
      {"wrong content-type", {{":status", "200"}, {"content-type", "text/html"}}, true, false,
       InternalError("transport: received the unexpected content-type \"text/html\""), {}},
      {"bare plus", {{":status", "200"}, {"content-type", "application/grpc+"}}, true, false,
       InternalError("transport: received the unexpected content-type \"application/grpc+\""), {}},
      {"glued suffix", {{":status", "200"}, {"content-type", "application/grpcx"}}, true, false,
       InternalError("transport: received the unexpected content-type \"application/grpcx\""), {}},
      {"missing content-type", {{":status", "200"}}, true, false,
       InternalError("transport: received the unexpected content-type \"\""), {}},
      {"404 without grpc-status", {{":status", "404"}}, true, true, UnimplementedError("Not Found"), {}},
      {"503 with html", {{":status", "503"}, {"content-type", "text/html"}}, true, false,
       UnavailableError("Service Unavailable"), {}},
      {"400", {{":status", "400"}}, true, true, InternalError("Bad Request"), {}},
      {"401", {{":status", "401"}}, true, true, Status(Code::kUnauthenticated, "Unauthorized"), {}},
      {"403", {{":status", "403"}}, true, true, Status(Code::kPermissionDenied, "Forbidden"), {}},
      {"429", {{":status", "429"}}, true, true, UnavailableError("Too Many Requests"), {}},
      {"599 has no phrase", {{":status", "599"}}, true, true, UnknownError(""), {}},
      {"no status at all", {{"content-type", "application/grpc"}}, true, true,
       InternalError("malformed header: doesn't contain status(gRPC or HTTP)"), {}},
      {"trailers without grpc-status", {{"x-a", "1"}}, false, true,
       InternalError("malformed header: doesn't contain status(gRPC or HTTP)"), {}},
      {"200 ending the stream without grpc-status", kGrpc200, true, true, {}, UnknownError("")},
      {"trailers-only status", with({{"grpc-status", "5"}, {"grpc-message", "no%20such%20block"}}, kGrpc200), true,
       true, {}, Status(Code::kNotFound, "no such block")},
      {"trailers", {{"grpc-status", "0"}}, false, true, {}, {}},
      {"message keeps a lone percent", {{"grpc-status", "3"}, {"grpc-message", "50%"}}, false, true, {},
       InvalidArgumentError("50%")},
      {"malformed grpc-status", {{"grpc-status", "abc"}}, false, true,
       InternalError("transport: malformed grpc-status: strconv.ParseInt: parsing \"abc\": invalid syntax"), {}},
      {"out of range grpc-status", {{"grpc-status", "99999999999"}}, false, true,
       InternalError(
           "transport: malformed grpc-status: strconv.ParseInt: parsing \"99999999999\": value out of range"),
       {}},
      {"just out of range grpc-status", {{"grpc-status", "2147483648"}}, false, true,
       InternalError(
           "transport: malformed grpc-status: strconv.ParseInt: parsing \"2147483648\": value out of range"),
       {}},
      {"undeclared code kept", {{"grpc-status", "42"}}, false, true, {}, Status(static_cast<Code>(42), "")},
      {"details win over grpc-status",
       {{"grpc-status", "2"}, {"grpc-message", "ignored"}, {"grpc-status-details-bin", DetailsBin(9, "from details")}},
       false, true, {},
       Status(Code::kFailedPrecondition, "from details",
              {{"type.googleapis.com/protocol.Return", std::string("\x08\x01", 2)}})},
      {"details not base64", {{"grpc-status", "2"}, {"grpc-status-details-bin", "!!"}}, false, true,
       InternalError("transport: malformed grpc-status-details-bin: illegal base64 data at input byte 0"), {}},
      {"details not a status", {{"grpc-status", "2"}, {"grpc-status-details-bin", Base64EncodeRaw("\xff")}}, false,
       true,
       InternalError("transport: malformed grpc-status-details-bin: proto: cannot parse invalid wire-format data"),
       {}},
      {"long :status", {{":status", "2000000000000"}}, true, true, InternalError("transport: malformed http-status"),
       {}},
      {"undecodable trace-bin", with({{"grpc-trace-bin", "!!"}}, kGrpc200), true, false,
       InternalError("transport: malformed grpc-trace-bin: illegal base64 data at input byte 0"), {}},
  };
  for (const auto& c : cases) {
    ReplyHeaders r = ReadAlone(c.fields, c.first, c.ends);
    EXPECT_EQ(r.error, c.error) << c.name;
    // The status means something only for a final block that was read without error; the other
    // rows leave it empty in the table.
    if (c.error.ok() && c.ends) {
      EXPECT_EQ(r.status, c.status) << c.name;
    }
    // As the connection keeps them: after an earlier block, which must not
    // leak into this one.
    ReceivedFields received;
    received.Add("x-earlier", "1");
    // If this 7 leaked into the block under test, rows without a grpc-status of their own would
    // turn into permission denied. The two earlier fields take indexes 0 and 1, hence the start at
    // 2 below.
    received.Add("grpc-status", "7");
    for (const auto& f : c.fields) received.Add(f.name, f.value);
    ReplyHeaders kept = ReadHeaderBlock(received, 2, received.size(), c.first, c.ends);
    EXPECT_EQ(kept.error, r.error) << c.name;
    EXPECT_EQ(kept.status, r.status) << c.name;
    EXPECT_EQ(kept.metadata, r.metadata) << c.name;
    // CheckHeaderBlock is not told whether the stream ends, so it is compared just for blocks that
    // leave it open. It must find the same errors as the full read but collect no metadata.
    if (!c.ends) {
      ReplyHeaders checked = CheckHeaderBlock(received, 2, received.size(), c.first);
      EXPECT_EQ(checked.error, c.error) << c.name;
      EXPECT_TRUE(checked.metadata.empty()) << c.name;
    }
  }
}

TEST(ReceivedFields, KeepsBlocksPastItsOwnRoomAndDropsSkippedOnes) {
  ReceivedFields f;
  std::vector<HeaderField> want;
  for (int i = 0; i < 20; ++i) {
    // Value lengths run from 0 to 190 bytes, 1900 in total, and each value has its own letter, so
    // text taken from a neighbouring field is noticed.
    HeaderField h{"x-field-" + std::to_string(i), std::string(i * 10, static_cast<char>('a' + i))};
    f.Add(h.name, h.value);
    want.push_back(h);
  }
  // A field with neither name nor value adds no text but must still count as an entry.
  f.Add("", "");
  want.push_back({"", ""});
  ASSERT_EQ(f.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(f[i].name, want[i].name);
    EXPECT_EQ(f[i].value, want[i].value);
  }
  // A skipped block goes, and the next one takes its place.
  f.Truncate(3);
  // Lands at index 3, after the three fields kept, and the next Truncate removes it again. Its
  // text must not show up in x-next, which then takes the same index.
  f.Add(":status", "100");
  f.Truncate(3);
  f.Add("x-next", "v");
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[2].name, "x-field-2");
  // Field 2 was given 2 * 10 bytes of the third letter; dropping later fields must not disturb it.
  EXPECT_EQ(f[2].value, std::string(20, 'c'));
  EXPECT_EQ(f[3].name, "x-next");
  EXPECT_EQ(f[3].value, "v");
  f.clear();
  EXPECT_EQ(f.size(), 0u);
}

TEST(ReadHeaderBlock, WhichFieldsBecomeMetadata) {
  // The grpc- fields, te and :status are taken out, while :authority and content-type stay visible
  // to the caller. A -bin value that does not decode is dropped quietly, unlike grpc-trace-bin,
  // which fails the call in the table above.
  std::vector<HeaderField> block = {
      {":status", "200"},
      {"content-type", "application/grpc"},
      {":authority", "node"},
      {"x-one", "1"},
      {"x-one", "2"},
      {"grpc-status", "0"},
      {"grpc-message", "m"},
      {"grpc-message-type", "t"},
      {"grpc-timeout", "1S"},
      {"grpc-encoding", "identity"},
      {"te", "trailers"},
      {"padded-bin", "AAE="},
      {"raw-bin", "AAE"},
      {"broken-bin", "A"},  // dropped
  };
  ReplyHeaders r = ReadAlone(block, true, true);
  ASSERT_TRUE(r.error.ok()) << r.error.ToString();
  Metadata want;
  want.Add("content-type", "application/grpc");
  want.Add(":authority", "node");
  want.Add("x-one", "1");
  want.Add("x-one", "2");
  // AAE= and AAE both decode to the bytes 00 01, so padding is optional on receipt. The length is
  // given because the first byte is zero.
  want.Add("padded-bin", std::string("\0\x01", 2));
  want.Add("raw-bin", std::string("\0\x01", 2));
  EXPECT_EQ(r.metadata, want);
  EXPECT_EQ(r.encoding, "identity");
  EXPECT_TRUE(r.status.ok());
  // An interim response has no content-type, and that must not count as an error; the real headers
  // are still to come.
  const std::vector<HeaderField> informational = {{":status", "100"}};
  EXPECT_TRUE(ReadAlone(informational, true, false).informational);
  ReceivedFields received;
  for (const auto& f : block) received.Add(f.name, f.value);
  // The check that skips metadata must still report the encoding, which is needed to judge a
  // compressed message.
  ReplyHeaders checked = CheckHeaderBlock(received, 0, received.size(), true);
  EXPECT_EQ(checked.encoding, "identity");
  EXPECT_TRUE(checked.metadata.empty());
  received.clear();
  received.Add(":status", "100");
  EXPECT_TRUE(CheckHeaderBlock(received, 0, 1, true).informational);
}

// Unlike FrameMessage, this allows flags and lengths that do not match the bytes that follow. The
// casts keep the low eight bits: 4194305 is 0x00400001 and gives 00 40 00 01.
std::string Prefix(uint8_t flag, uint32_t len) {
  std::string p(5, '\0');
  p[0] = static_cast<char>(flag);
  p[1] = static_cast<char>(len >> 24);
  p[2] = static_cast<char>(len >> 16);
  p[3] = static_cast<char>(len >> 8);
  p[4] = static_cast<char>(len);
  return p;
}

// The prefix is judged as soon as its five bytes are in. The first row therefore succeeds without
// a body, and an oversized length is refused before any body byte arrives.
TEST(MessageReader, PrefixChecks) {
  struct Case {
    const char* name;
    std::string encoding;
    std::string data;
    Status want;
  } cases[] = {
      {"exactly the limit passes the prefix", "", Prefix(0, 4194304), {}},
      {"one byte more", "", Prefix(0, 4194305),
       ResourceExhaustedError("grpc: received message larger than max (4194305 vs. 4194304)")},
      {"compressed, gzip named", "gzip", Prefix(1, 3) + "abc",
       UnimplementedError("grpc: Decompressor is not installed for grpc-encoding \"gzip\"")},
      {"compressed, no encoding", "", Prefix(1, 3) + "abc",
       InternalError("grpc: compressed flag set with identity or empty encoding")},
      {"compressed, identity", "identity", Prefix(1, 3) + "abc",
       InternalError("grpc: compressed flag set with identity or empty encoding")},
      {"flag 2", "", Prefix(2, 0), InternalError("grpc: received unexpected payload format 2")},
      {"a second message", "", Prefix(0, 1) + "a" + Prefix(0, 1) + "b",
       InternalError("cardinality violation: expected <EOF> for non server-streaming RPCs, but received another "
                     "message")},
  };
  for (const auto& c : cases) {
    // The encoding comes from the reply headers and decides which error a set compressed flag
    // gives: unimplemented for a named one, internal for none or identity.
    MessageReader r(c.encoding);
    EXPECT_EQ(r.Feed(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()), c.want) << c.name;
  }
}

// Chunks of 1 and 3 bytes split the prefix, 5 ends exactly after it, 16384 leaves a short last
// chunk of 4469 bytes, and 70005 is the prefix and body at once.
TEST(MessageReader, AssemblesAcrossChunksOfAnySize) {
  std::string message(70000, 'q');
  // Marking both ends makes a lost or shifted byte visible in a text that is otherwise uniform.
  message[0] = 'a';
  message.back() = 'z';
  std::string framed = FrameMessage(message);
  for (size_t chunk : {1, 3, 5, 16384, 70005}) {
    MessageReader r;
    for (size_t i = 0; i < framed.size(); i += chunk) {
      size_t n = std::min(chunk, framed.size() - i);
      ASSERT_TRUE(r.Feed(reinterpret_cast<const uint8_t*>(framed.data() + i), n).ok());
      // Must turn true with the last byte and not earlier, or a caller would take a truncated
      // message.
      EXPECT_EQ(r.complete(), i + n == framed.size());
    }
    EXPECT_EQ(r.TakeMessage(), message) << chunk;
  }
  MessageReader empty;
  // An empty message is the five prefix bytes alone, so the reader has to complete without seeing
  // a body byte.
  std::string zero = FrameMessage("");
  ASSERT_TRUE(empty.Feed(reinterpret_cast<const uint8_t*>(zero.data()), zero.size()).ok());
  EXPECT_TRUE(empty.complete());
  EXPECT_EQ(empty.TakeMessage(), "");
}

// A block that counts how often it is let go.
class CountedBlock : public PinnedBlock {
 public:
  int unpinned = 0;
  void Unpinned() override { ++unpinned; }
};

TEST(MessageReader, AWholeMessageIsKeptInItsReadAndTheReadLetGoOnce) {
  std::string framed = FrameMessage("whole");
  const auto* data = reinterpret_cast<const uint8_t*>(framed.data());
  // Declared outside the scope below so that it outlives the reader and the views, and its count
  // can be read after they are gone.
  CountedBlock block;
  {
    MessageReader r;
    // KeepInRead must be asked first, and FeedKept used only if it agrees. A whole message
    // qualifies even with false, which means that pieces are not wanted.
    ASSERT_TRUE(r.KeepInRead(data, framed.size(), false));
    ASSERT_TRUE(r.FeedKept(data, framed.size(), &block).ok());
    EXPECT_TRUE(r.complete());
    SharedBytes m = r.TakeMessage();
    EXPECT_TRUE(m.shared());
    // The view starts just past the five prefix bytes of the original buffer.
    EXPECT_EQ(m.data(), framed.data() + 5);  // no copy
    EXPECT_EQ(m, "whole");
    SharedBytes copy = m;
    // The message and its copy both still refer to the read; the last holder to go releases it, so
    // two holders give one call.
    EXPECT_EQ(block.unpinned, 0);
  }
  EXPECT_EQ(block.unpinned, 1);
  // Part of a message is kept only when pieces are asked for.
  std::string big = FrameMessage(std::string(40000, 'b'));
  const auto* big_data = reinterpret_cast<const uint8_t*>(big.data());
  // 20000 bytes hold the prefix and 19995 of the 40000 body bytes, so this is a piece and the last
  // argument decides.
  EXPECT_FALSE(MessageReader().KeepInRead(big_data, 20000, false));
  EXPECT_TRUE(MessageReader().KeepInRead(big_data, 20000, true));
  // Nothing of the body in the chunk, or a prefix Feed must refuse: copied.
  MessageReader r;
  EXPECT_FALSE(r.KeepInRead(data, 4, true));
  EXPECT_FALSE(r.KeepInRead(data, 5, true));
  std::string bad = Prefix(2, 1) + "a";
  EXPECT_FALSE(r.KeepInRead(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), true));
  std::string huge = Prefix(0, kMaxReplyBytes + 1) + "a";
  EXPECT_FALSE(r.KeepInRead(reinterpret_cast<const uint8_t*>(huge.data()), huge.size(), true));
}

// A message in several chunks, fed in every mix of kept and copied pieces,
// is the same bytes; gathering it lets each read it kept go, once.
TEST(MessageReader, PiecesKeptInReadsAndCopiedOnesGatherInOrder) {
  std::string message(3 * kReadBlockBytes / 2, 'q');
  // A repeating alphabet shows pieces joined in the wrong order, which a single letter would hide.
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 26);
  std::string framed = FrameMessage(message);
  // Chunk boundaries: inside the prefix, just after it, and across the body.
  const std::vector<size_t> cuts = {3, 5, 40000, 70000, framed.size()};
  // Bit i of mask asks for chunk i to be kept. Five chunks give 32 runs; mask 12, for example,
  // asks for chunks 2 and 3 and copies the rest.
  for (unsigned mask = 0; mask < (1u << cuts.size()); ++mask) {
    // Declared before the reader, hence destroyed after it, so that a release from the reader's
    // destructor would still find its block.
    std::vector<CountedBlock> blocks(cuts.size());
    // Asking is not enough: KeepInRead can refuse, as for a chunk with prefix bytes alone, so what
    // really happened is recorded.
    std::vector<int> kept(cuts.size());
    MessageReader r;
    size_t at = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
      const auto* chunk = reinterpret_cast<const uint8_t*>(framed.data() + at);
      // Unsigned, so the cuts must ascend and the framed message must be longer than 70000 bytes.
      size_t n = cuts[i] - at;
      if ((mask >> i & 1) && r.KeepInRead(chunk, n, true)) {
        ASSERT_TRUE(r.FeedKept(chunk, n, &blocks[i]).ok());
        kept[i] = 1;
      } else {
        ASSERT_TRUE(r.Feed(chunk, n).ok());
      }
      at = cuts[i];
    }
    ASSERT_TRUE(r.complete()) << mask;
    for (const CountedBlock& b : blocks) EXPECT_EQ(b.unpinned, 0) << mask;
    SharedBytes m = r.TakeMessage();
    // Taking the message joins the pieces in new memory, so the result no longer depends on the
    // reads.
    EXPECT_FALSE(m.shared()) << mask;  // never in one piece here
    EXPECT_TRUE(m == message) << mask;
    // Checked while the reader and message are still alive: joining alone must release the kept
    // reads, and copied chunks must not touch their block.
    for (size_t i = 0; i < cuts.size(); ++i) EXPECT_EQ(blocks[i].unpinned, kept[i]) << mask << " " << i;
  }
}

// Small pieces are copied rather than each keeping a whole read: the reads
// a message keeps stay within four times its bytes plus one read.
TEST(MessageReader, KeptReadsStayBoundedBySmallPieces) {
  std::string message(200000, 'x');
  std::string framed = FrameMessage(message);
  for (size_t piece : {1000, 10000, 16384, 40000}) {
    MessageReader r;
    // Rounds the number of pieces up: 200005 bytes in pieces of 1000 need 201 blocks.
    std::vector<CountedBlock> blocks(framed.size() / piece + 1);
    size_t kept = 0, kept_bytes = 0;
    for (size_t at = 0, i = 0; at < framed.size(); at += piece, ++i) {
      size_t n = std::min(piece, framed.size() - at);
      const auto* chunk = reinterpret_cast<const uint8_t*>(framed.data() + at);
      if (r.KeepInRead(chunk, n, true)) {
        ASSERT_TRUE(r.FeedKept(chunk, n, &blocks[i]).ok());
        ++kept;
        // The first piece starts with the five prefix bytes, which are not part of the message and
        // must not loosen the bound.
        kept_bytes += at == 0 ? n - 5 : n;
      } else {
        ASSERT_TRUE(r.Feed(chunk, n).ok());
      }
    }
    // A kept piece holds its entire read block, however little of it is used. With blocks of 65536
    // bytes and pieces of 16384, 13 reads hold 851968 bytes, under the limit of 4 * 200000 + 65536
    // = 865536.
    EXPECT_LE(kept * kReadBlockBytes, 4 * kept_bytes + kReadBlockBytes) << piece;
    // Pieces of a quarter read or more (whole 16 KiB frames) are all kept.
    if (piece >= kReadBlockBytes / 4) {
      // Rounded-up division gives the number of pieces, including the short last one: 13 for 16384
      // and 6 for 40000.
      EXPECT_EQ(kept, (framed.size() + piece - 1) / piece) << piece;
    }
    EXPECT_TRUE(r.TakeMessage() == message) << piece;
  }
}

TEST(MessageReader, AKeptReadIsLetGoOnceWhenASecondMessageFollows) {
  std::string data = Prefix(0, 1) + "a" + Prefix(0, 1) + "b";
  CountedBlock block;
  {
    MessageReader r;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    // The first message is whole, so the read qualifies; the extra bytes are reported by FeedKept.
    ASSERT_TRUE(r.KeepInRead(bytes, data.size(), false));
    EXPECT_EQ(r.FeedKept(bytes, data.size(), &block),
              InternalError("cardinality violation: expected <EOF> for non server-streaming RPCs, but received "
                            "another message"));
  }
  // The failed feed must neither hold on to the read nor release it a second time when the reader
  // goes.
  EXPECT_EQ(block.unpinned, 1);
}

}  // namespace
}  // namespace kova::backend
