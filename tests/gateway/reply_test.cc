/*
 * Checks how a gRPC result becomes an HTTP response. A test builds a context with WithMetadata,
 * passes serialized message bytes and their descriptor to ForwardReply, or a Status to
 * WriteErrorReply, and reads status, headers, body and trailers back from a RecordingWriter. The
 * logging test runs the same two functions again but looks mainly at the RPC log. The last two
 * tests need no fixture: they pin the table from status code to HTTP status and the choice of
 * marshalers.
 */
#include "gateway/reply.h"

#include <gtest/gtest.h>

#include "api/api.pb.h"
#include "core/Kova.pb.h"
#include "registry/registry.h"
#include "tests/support/fake_http.h"
#include "tests/support/log_capture.h"

namespace kova::gateway {
namespace {

using testing::MakeRequest;
using testing::RecordingWriter;
using testing::RpcLogOf;

class ReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry::Init().ok());
    router_.marshaler_registry.emplace("*", std::make_shared<const Marshaler>());
  }
  const Marshaler& json() const { return *router_.marshaler_registry.at("*"); }

  Router router_;
  // Takes a single reply. Tests that loop over cases make a fresh writer for each, so that one
  // case's headers and body do not reach the next.
  std::shared_ptr<RecordingWriter> w_ = std::make_shared<RecordingWriter>();
  RequestPtr r_ = MakeRequest("GET", "/wallet/getnowblock");
};

// Takes lists of pairs rather than a map so that a key can repeat with its order kept, as x-a does
// below.
HandlerContext WithMetadata(std::vector<std::pair<std::string, std::string>> header,
                            std::vector<std::pair<std::string, std::string>> trailer) {
  HandlerContext ctx;
  Metadata h, t;
  for (auto& [k, v] : header) h.Add(k, v);
  for (auto& [k, v] : trailer) t.Add(k, v);
  // Metadata is attached even when both lists are empty. A default HandlerContext has none, and
  // the logging test depends on that difference.
  AttachServerMetadata(&ctx, h, t);
  return ctx;
}

TEST_F(ReplyTest, ForwardReplyWritesMetadataBodyAndTrailers) {
  protocol::Return ret;
  ret.set_result(true);
  // The backend's content-type is included because it could clash with the response's own: it must
  // end up under the prefix and leave application/json in place.
  HandlerContext ctx = WithMetadata({{"content-type", "application/grpc"}, {"x-a", "1"}, {"x-a", "2"}},
                                    {{"x", "1"}, {"y-z", "2"}});
  ForwardReply(ctx, router_, json(), w_, *r_, protocol::Return::descriptor(), ret.SerializeAsString());
  EXPECT_TRUE(w_->finished());
  EXPECT_FALSE(w_->status_written());  // implicit 200
  EXPECT_EQ(w_->body(), R"({"result":true})");
  const Headers& h = w_->header();
  EXPECT_EQ(h.Get("Content-Type"), "application/json");
  EXPECT_EQ(h.Get("Grpc-Metadata-Content-Type"), "application/grpc");
  EXPECT_EQ(h.Values("Grpc-Metadata-X-A"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(h.Values("Trailer"), (std::vector<std::string_view>{"Grpc-Trailer-X", "Grpc-Trailer-Y-Z"}));
  EXPECT_EQ(w_->trailers().Get("Grpc-Trailer-X"), "1");
  EXPECT_EQ(w_->trailers().Get("Grpc-Trailer-Y-Z"), "2");
}

// Filtering is per value, not per key: x-a keeps "ok" and loses only the value with the line
// break. Trailers are filtered in the same way.
TEST_F(ReplyTest, MetadataValuesThatCouldSplitTheReplyAreDropped) {
  // The explicit length 5 keeps the NUL and the x after it; built from the literal alone, the
  // string would end at "nul".
  HandlerContext ctx = WithMetadata({{"x-a", "ok"}, {"x-a", "bad\r\nInjected: 1"}, {"x-b", std::string("nul\0x", 5)}},
                                    {{"t", "line\nbreak"}});
  ForwardReply(ctx, router_, json(), w_, *r_, protocol::Return::descriptor(), "");
  EXPECT_EQ(w_->header().Values("Grpc-Metadata-X-A"), std::vector<std::string_view>{"ok"});
  EXPECT_FALSE(w_->header().Has("Injected"));
  EXPECT_FALSE(w_->header().Has("Grpc-Metadata-X-B"));
  EXPECT_TRUE(w_->trailers().empty());
}

TEST_F(ReplyTest, ReplyThatCannotBeRenderedIsUnknownWithMetadataOnce) {
  protocol::Transaction tx;
  auto* c = tx.mutable_raw_data()->add_contract();
  // The transaction bytes decode well. Only the Any inside names an unregistered type, so the
  // failure comes at rendering and gives code 2, not the 13 of the next test.
  c->mutable_parameter()->set_type_url("type.googleapis.com/protocol.Nope");
  HandlerContext ctx = WithMetadata({{"x-a", "1"}}, {{"x", "1"}});
  ForwardReply(ctx, router_, json(), w_, *r_, protocol::Transaction::descriptor(), tx.SerializeAsString());
  EXPECT_EQ(w_->status(), 500);
  EXPECT_EQ(w_->body(), R"({"error":"unknown message type \"protocol.Nope\"","code":2})");
  // One value each shows that going from the normal reply to the error reply does not add the
  // metadata a second time.
  EXPECT_EQ(w_->header().Values("Grpc-Metadata-X-A").size(), 1u);
  EXPECT_EQ(w_->header().Values("Trailer").size(), 1u);
}

TEST_F(ReplyTest, ReplyThatIsNotTheReplyTypeIsInternal) {
  HandlerContext ctx = WithMetadata({}, {});
  // 0x0a opens field 1 as length-delimited and 0x05 promises five bytes, but only one follows, so
  // decoding as a Block fails.
  ForwardReply(ctx, router_, json(), w_, *r_, protocol::Block::descriptor(), "\x0a\x05\x01");
  EXPECT_EQ(w_->status(), 500);
  EXPECT_EQ(w_->body().rfind(R"({"error":"grpc: failed to unmarshal the received message )", 0), 0u) << w_->body();
  EXPECT_NE(w_->body().find(R"("code":13})"), std::string::npos);
}

// The code in the body is the number as given, while the HTTP status comes from a table: 17 lies
// outside it and gets 500, but is still printed. An empty message drops the error member.
TEST_F(ReplyTest, ErrorReplyBodiesAndStatuses) {
  struct Case {
    Status status;
    int http;
    const char* body;
  } cases[] = {
      {Status(Code::kNotFound, "x"), 404, R"({"error":"x","code":5})"},
      {Status(Code::kUnknown, ""), 500, R"({"code":2})"},
      {Status(Code::kInvalidArgument, "a<b"), 400, R"({"error":"a\u003cb","code":3})"},
      {Status(static_cast<Code>(17), "m"), 500, R"({"error":"m","code":17})"},
      {Status(Code::kCanceled, "context canceled"), 408, R"({"error":"context canceled","code":1})"},
  };
  for (const Case& c : cases) {
    auto w = std::make_shared<RecordingWriter>();
    // Both headers are set before the call: the old Trailer announcement must be removed, the
    // unrelated header must survive.
    w->header().Add("Trailer", "Grpc-Trailer-Old");
    w->header().Set("Access-Control-Allow-Origin", "*");
    WriteErrorReply(HandlerContext{}, router_, json(), w, *r_, c.status);
    EXPECT_EQ(w->status(), c.http) << c.body;
    EXPECT_EQ(w->body(), c.body);
    EXPECT_EQ(w->header().Get("Content-Type"), "application/json");
    EXPECT_FALSE(w->header().Has("Trailer"));
    EXPECT_EQ(w->header().Get("Access-Control-Allow-Origin"), "*");
    EXPECT_TRUE(w->finished());
  }
}

TEST_F(ReplyTest, ErrorBodyThatCannotBeRenderedGivesTheFallback) {
  // A google.protobuf.Value holding no kind cannot be rendered.
  Status st(Code::kInternal, "x", {StatusDetail{"type.googleapis.com/google.protobuf.Value", ""}});
  HandlerContext ctx = WithMetadata({{"x-a", "1"}}, {{"x", "1"}});
  WriteErrorReply(ctx, router_, json(), w_, *r_, st);
  EXPECT_EQ(w_->status(), 500);
  EXPECT_EQ(w_->body(), kFallbackErrorBody);
  // Comparing with the constant alone would not notice an edit to the constant; the fixed length
  // catches one that changes its size.
  EXPECT_EQ(w_->body().size(), 44u);
  EXPECT_FALSE(w_->header().Has("Grpc-Metadata-X-A"));
  EXPECT_TRUE(w_->trailers().empty());
}

// Each trouble leaves its own INFO line in the RPC log; none changes the reply
// beyond what the cases above check.
TEST_F(ReplyTest, TroubleIsLoggedAtInfo) {
  protocol::Transaction bad_any;
  bad_any.mutable_raw_data()->add_contract()->mutable_parameter()->set_type_url("x/protocol.Nope");
  // "none" has no metadata attached and causes the first log line. "empty" has metadata with
  // nothing in it, so the other cases log only their own trouble.
  const HandlerContext none;
  const HandlerContext empty = WithMetadata({}, {});
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<RecordingWriter>&)> run;
    std::vector<std::string> lines;  // each the end of one line, in order
  } cases[] = {
      {"no server metadata",
       [&](auto w) { ForwardReply(none, router_, json(), w, *r_, protocol::Return::descriptor(), ""); },
       {"Failed to extract ServerMetadata from context"}},
      {"reply that cannot be rendered",
       [&](auto w) {
         ForwardReply(empty, router_, json(), w, *r_, protocol::Transaction::descriptor(), bad_any.SerializeAsString());
       },
       {"Marshal error: unknown message type \"protocol.Nope\""}},
      {"error body that cannot be rendered",
       [&](auto w) {
         Status st(Code::kInternal, "x", {StatusDetail{"type.googleapis.com/google.protobuf.Value", ""}});
         WriteErrorReply(empty, router_, json(), w, *r_, st);
       },
       {"Failed to marshal error message \"error:\\\"x\\\" code:13\": nil Value"}},
      {"code outside the table",
       [&](auto w) { WriteErrorReply(empty, router_, json(), w, *r_, Status(static_cast<Code>(17), "m")); },
       {"Unknown gRPC error code: Code(17)"}},
      {"client gone",
       [&](auto w) {
         // The client leaves before the reply, so the write itself fails; the reply must still be
         // finished, as the end of the loop checks.
         w->GoAway();
         ForwardReply(empty, router_, json(), w, *r_, protocol::Return::descriptor(), "");
       },
       {"Failed to write response: client gone"}},
      {"nothing amiss",
       [&](auto w) { ForwardReply(empty, router_, json(), w, *r_, protocol::Return::descriptor(), ""); },
       {}},
  };
  for (const Case& c : cases) {
    auto w = std::make_shared<RecordingWriter>();
    std::string log = RpcLogOf([&] { c.run(w); });
    std::vector<std::string> got;
    for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string line = log.substr(at, nl - at);
      EXPECT_EQ(line.rfind("INFO: ", 0), 0u) << c.name << ": " << line;
      got.push_back(line);
    }
    ASSERT_EQ(got.size(), c.lines.size()) << c.name << ":\n" << log;
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string& want = c.lines[i];
      // The size test comes first because the subtraction would wrap around for a line shorter
      // than the wanted end.
      EXPECT_TRUE(got[i].size() >= want.size() && got[i].compare(got[i].size() - want.size(), want.size(), want) == 0)
          << c.name << ": " << got[i] << "\nwanted the end: " << want;
    }
    EXPECT_TRUE(w->finished()) << c.name;
  }
}

TEST(HttpStatusForCodeTest, Table) {
  // The position is the numeric gRPC code: want[5] is 404 and want[16] is 401. The loop bound must
  // match the seventeen entries.
  const int want[] = {200, 408, 500, 400, 504, 404, 409, 403, 429, 400, 409, 400, 501, 500, 503, 500, 401};
  for (int c = 0; c <= 16; ++c) EXPECT_EQ(HttpStatusForCode(static_cast<Code>(c)), want[c]) << c;
  EXPECT_EQ(HttpStatusForCode(static_cast<Code>(99)), 500);
}

TEST(ChooseMarshalersTest, WildcardServesEveryContentType) {
  Router router;
  auto json = std::make_shared<const Marshaler>();
  router.marshaler_registry.emplace("*", json);
  auto r = MakeRequest("POST", "/x", {{"Accept", "application/xml"}, {"Content-Type", "text/plain"}});
  // Neither media type in the request has an entry of its own, so both directions fall back to the
  // wildcard.
  auto [in, out] = ChooseMarshalers(router, *r);
  EXPECT_EQ(in, json.get());
  EXPECT_EQ(out, json.get());
}

}  // namespace
}  // namespace kova::gateway
