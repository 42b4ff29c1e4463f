/*
 * Checks how the router picks a handler from method and path, which replies it writes itself, and
 * how header names are brought to canonical form. The fixture registers a small route table whose
 * handlers note their own route name and the request they were given. Requests go through the
 * router into a recording writer, so a test can tell a handled request from a 400, 404 or 405 that
 * the router produced. The method override gets tests of its own, because it changes the request a
 * handler sees. The header key cases at the end need no router.
 */
#include "gateway/router.h"

#include <gtest/gtest.h>

#include "tests/support/fake_http.h"

namespace kova::gateway {
namespace {

using testing::MakeRequest;
using testing::RecordingWriter;

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // createtransaction is registered for POST alone, which is what lets the cases tell a 405
    // (known path, other method) from a 404; the other two paths accept both methods.
    Add("POST", "wallet", "getnowblock");
    Add("GET", "wallet", "getnowblock");
    Add("POST", "wallet", "createtransaction");
    Add("POST", "wallet", "getblockbynum");
    Add("GET", "wallet", "getblockbynum");
    // A second handler for a method and path that are already registered. The first one has to
    // keep winning: the cases that expect "GET getblockbynum" would see "shadowed" if the later
    // registration took over.
    router_.AddRoute("GET", "/wallet/getblockbynum", [this](const ResponseWriterPtr& w, const RequestPtr&) {
      hit_ = "shadowed";
      w->Finish();
    });
  }

  void Add(std::string method, std::string a, std::string b) {
    std::string name = method + " " + b;
    // The name is captured by value because the handler runs long after this call has returned;
    // the fixture, captured by pointer, owns the router and so is still there.
    router_.AddRoute(method, "/" + a + "/" + b, [this, name](const ResponseWriterPtr& w, const RequestPtr& r) {
      hit_ = name;
      seen_ = r;
      w->Finish();
    });
  }

  std::shared_ptr<RecordingWriter> Serve(const RequestPtr& r) {
    // Both results are cleared first, so a request that reaches no handler leaves hit_ empty
    // instead of showing the previous case's route.
    hit_.clear();
    seen_.reset();
    auto w = std::make_shared<RecordingWriter>();
    router_.Serve(w, r);
    // Holds for handlers and for the router's own replies alike: each request is finished exactly
    // once.
    EXPECT_EQ(w->finish_calls(), 1);
    return w;
  }

  Router router_;
  std::string hit_;
  RequestPtr seen_;
};

TEST_F(RouterTest, Dispatch) {
  const std::pair<std::string, std::string> kForm = {"Content-Type", "application/x-www-form-urlencoded"};
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;  // route name, or "status body"
  };
  // The override cases show that it takes a POST, a non-empty override value in either letter
  // case, and a form content type without parameters. Otherwise the request keeps its method. Once
  // applied, the new method alone decides: createtransaction overridden to GET gives 405 although
  // its POST route exists.
  const Case cases[] = {
      {"GET", "/wallet/getnowblock", {}, "GET getnowblock"},
      {"GET", "/wallet/getnowblock?x=1", {}, "GET getnowblock"},
      {"POST", "/wallet/getnowblock", {}, "POST getnowblock"},
      {"GET", "/wallet/getnowblock/", {}, "404 Not Found\n"},
      {"GET", "//wallet/getnowblock", {}, "404 Not Found\n"},
      {"GET", "/Wallet/GetNowBlock", {}, "404 Not Found\n"},
      {"GET", "/wallet", {}, "404 Not Found\n"},
      {"GET", "/", {}, "404 Not Found\n"},
      {"GET", "/wallet/getnowblock:now", {}, "404 Not Found\n"},
      {"GET", "/wallet/:getnowblock", {}, "404 Not Found\n"},
      {"GET", "/wallet/getnowblock:", {}, "GET getnowblock"},  // an empty verb
      {"GET", "/wallet:x/getnowblock", {}, "404 Not Found\n"},
      {"GET", "/wallet/createtransaction:now", {}, "404 Not Found\n"},  // not 405: a verb reaches no route
      {"GET", "/wallet/createtransaction", {}, "405 Method Not Allowed\n"},
      {"PUT", "/wallet/getnowblock", {}, "405 Method Not Allowed\n"},
      {"DELETE", "/wallet/getnowblock", {}, "405 Method Not Allowed\n"},
      {"HEAD", "/wallet/getnowblock", {}, "405 Method Not Allowed\n"},
      {"OPTIONS", "/wallet/getnowblock", {}, "405 Method Not Allowed\n"},
      {"get", "/wallet/getnowblock", {}, "405 Method Not Allowed\n"},
      {"*", "*", {}, "400 Bad Request\n"},
      {"GET", "", {}, "400 Bad Request\n"},
      // Method override.
      {"POST", "/wallet/getblockbynum", {{"X-HTTP-Method-Override", "get"}, kForm}, "GET getblockbynum"},
      {"POST", "/wallet/getblockbynum",
       {{"X-HTTP-Method-Override", "get"}, {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
       "POST getblockbynum"},
      {"POST", "/wallet/getblockbynum", {{"X-HTTP-Method-Override", "GET"}}, "POST getblockbynum"},
      {"POST", "/wallet/getblockbynum", {{"X-HTTP-Method-Override", ""}, kForm}, "POST getblockbynum"},
      {"POST", "/wallet/createtransaction", {{"X-HTTP-Method-Override", "GET"}, kForm},
       "405 Method Not Allowed\n"},
      {"GET", "/wallet/createtransaction", {{"X-HTTP-Method-Override", "POST"}, kForm},
       "405 Method Not Allowed\n"},
      {"POST", "/wallet/getblockbynum?num=%zz", {{"X-HTTP-Method-Override", "get"}, kForm},
       "400 invalid URL escape \"%zz\"\n"},
  };
  for (const Case& c : cases) {
    auto w = Serve(MakeRequest(c.method, c.target, c.headers));
    // An empty hit_ means the router answered itself, so status and body are joined: 404 with body
    // "Not Found\n" becomes "404 Not Found\n".
    std::string got = hit_.empty() ? std::to_string(w->status()) + " " + w->body() : hit_;
    EXPECT_EQ(got, c.want) << c.method << " " << c.target;
    if (hit_.empty()) {
      EXPECT_EQ(w->header().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w->header().Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(RouterTest, OverrideParsesTheFormAndConsumesTheBody) {
  auto r = MakeRequest("POST", "/wallet/getblockbynum?num=7&x=a+b",
                       {{"X-HTTP-Method-Override", "get"}, {"Content-Type", "application/x-www-form-urlencoded"}},
                       "k=%41;e&num=8");
  Serve(r);
  ASSERT_EQ(hit_, "GET getblockbynum");
  ASSERT_TRUE(seen_);
  EXPECT_EQ(seen_->method, "GET");
  // Body pairs come before query pairs and duplicates are kept, so num is 8 first, then 7. The
  // semicolon separates pairs just as the ampersand does, a key without "=" gets an empty value,
  // %41 decodes to A and "+" to a space.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"k", "A"}, {"e", ""}, {"num", "8"}, {"num", "7"}, {"x", "a b"}};
  EXPECT_EQ(seen_->form, want);
  EXPECT_TRUE(seen_->body.empty());
  EXPECT_EQ(seen_->headers.Get("X-HTTP-Method-Override"), "get");
  EXPECT_EQ(r->method, "POST") << "the server's request is left alone";
}

TEST_F(RouterTest, OverrideRefusesFormsOverTenMebibytes) {
  const std::vector<std::pair<std::string, std::string>> h = {
      {"X-HTTP-Method-Override", "get"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  // The limit is 10 * 1024 * 1024 = 10485760 bytes and is inclusive: one byte more is refused,
  // while exactly that many still reach the handler below.
  auto w = Serve(MakeRequest("POST", "/wallet/getblockbynum", h, std::string(10485761, 'a')));
  EXPECT_EQ(w->status(), 400);
  EXPECT_EQ(w->body(), "http: POST too large\n");
  Serve(MakeRequest("POST", "/wallet/getblockbynum", h, std::string(10485760, 'a')));
  EXPECT_EQ(hit_, "GET getblockbynum");
}

TEST_F(RouterTest, RouterRepliesKeepHeadersSetBefore) {
  // Built by hand because the fixture's Serve makes its own writer, which leaves no chance to set
  // a header before routing.
  auto w = std::make_shared<RecordingWriter>();
  w->header().Set("Access-Control-Allow-Origin", "*");
  router_.Serve(w, MakeRequest("GET", "/nowhere"));
  EXPECT_EQ(w->status(), 404);
  EXPECT_EQ(w->header().Get("Access-Control-Allow-Origin"), "*");
}

TEST(CanonicalHeaderKeyTest, Forms) {
  // A letter is raised at the start and after a hyphen, and lowered elsewhere. Underscore, dot and
  // tilde are allowed but start no new word, so "x_1.a~B" becomes "X_1.a~b".
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"}, {"X-HTTP-METHOD-OVERRIDE", "X-Http-Method-Override"},
      {"grpc-metadata-a-b", "Grpc-Metadata-A-B"}, {"-x-", "-X-"}, {"bad name", "bad name"},
      {"", ""}, {"x_1.a~B", "X_1.a~b"}, {"9-lives", "9-Lives"},
      // Canonical already, and canonical up to a late byte.
      {"Content-Type", "Content-Type"}, {"Content-TypE", "Content-Type"}, {"Content-Type\x7f", "Content-Type\x7f"},
      // A byte that is not a token character anywhere leaves every byte as it was.
      {"content-type\x01", "content-type\x01"}, {"x-\xc3\xa9-y", "x-\xc3\xa9-y"},
  };
  for (auto [in, want] : cases) {
    EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
    std::string in_place = in;
    // The in-place variant must agree with the copying one on every case, including names left
    // unchanged.
    CanonicalizeHeaderKey(in_place);
    EXPECT_EQ(in_place, want) << in;
  }
  // A NUL ahead of the first byte out of form, which only a length can carry.
  const std::string nul("Con\0tent-type", 13);
  // Without the NUL, the "t" after the hyphen would be raised; with it, all 13 bytes must come
  // back as they were.
  EXPECT_EQ(CanonicalHeaderKey(nul), nul);
  // Names longer than any usual one.
  const std::string long_name = "x-" + std::string(70, 'a');
  EXPECT_EQ(CanonicalHeaderKey(long_name), "X-A" + std::string(69, 'a'));
  // The space is the last of 73 bytes, so the whole name has to be checked before any byte is
  // changed.
  EXPECT_EQ(CanonicalHeaderKey(long_name + " "), long_name + " ");
}

}  // namespace
}  // namespace kova::gateway
