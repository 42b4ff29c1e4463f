// H2Session against a scripted backend that speaks raw frames. What the
// session writes is parsed back into frames; its header blocks are decoded by
// nghttp2's inflater, kept across blocks as a real backend keeps it, and the
// backend's blocks are built with nghttp2's deflater.
#include "backend/h2_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kova::backend {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using namespace h2frame;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint32_t kConnectionWindow = 1 << 20;

// ---- frames the backend sends ----

std::string U32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
uint32_t ReadU32(std::string_view p, size_t at) {
  auto b = [&](size_t i) { return uint32_t(uint8_t(p[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::string Frame(uint8_t type, uint8_t flags, uint32_t id, std::string_view payload) {
  std::string f = U32(uint32_t(payload.size())).substr(1);
  f += char(type);
  f += char(flags);
  f += U32(id);
  f += payload;
  return f;
}
std::string Settings(const std::vector<std::pair<uint16_t, uint32_t>>& s) {
  std::string p;
  for (auto [id, v] : s) p += std::string{char(id >> 8), char(id)} + U32(v);
  return Frame(kSettings, 0, 0, p);
}
std::string WindowUpdate(uint32_t id, uint32_t increment) { return Frame(kWindowUpdate, 0, id, U32(increment)); }
std::string RstStream(uint32_t id, uint32_t code) { return Frame(kRstStream, 0, id, U32(code)); }
std::string Goaway(uint32_t last, uint32_t code) { return Frame(kGoaway, 0, 0, U32(last) + U32(code)); }
std::string Data(uint32_t id, std::string_view body, uint8_t flags = 0) { return Frame(kData, flags, id, body); }
std::string Headers(uint32_t id, std::string_view block, uint8_t flags = kEndHeaders) {
  return Frame(kHeaders, flags, id, block);
}
// DATA or HEADERS with a Pad Length field and `pad` zero bytes after `body`.
std::string Padded(uint8_t type, uint8_t flags, uint32_t id, std::string_view body, size_t pad) {
  return Frame(type, flags | kPadded, id, char(pad) + std::string(body) + std::string(pad, '\0'));
}
// Stream dependency 0 (not exclusive), weight 16.
const std::string kPriorityFields = U32(0) + char(15);

// `block` as HEADERS plus `continuations` CONTINUATION frames.
std::string SplitBlock(uint32_t id, std::string_view block, uint8_t flags, size_t continuations) {
  size_t pieces = continuations + 1, at = 0;
  std::string out;
  for (size_t i = 0; i < pieces; ++i) {
    size_t n = i + 1 == pieces ? block.size() - at : std::min(block.size() - at, block.size() / pieces);
    bool last = i + 1 == pieces;
    out += Frame(i == 0 ? kHeaders : kContinuation, uint8_t((i == 0 ? flags : 0) | (last ? kEndHeaders : 0)), id,
                 block.substr(at, n));
    at += n;
  }
  return out;
}

// The backend's HPACK encoder.
class Deflater {
 public:
  Deflater() { nghttp2_hd_deflate_new(&d_, 4096); }
  ~Deflater() { nghttp2_hd_deflate_del(d_); }
  std::string operator()(const std::vector<HeaderField>& fields) {
    std::vector<nghttp2_nv> nv;
    for (const auto& f : fields)
      nv.push_back({(uint8_t*)f.name.data(), (uint8_t*)f.value.data(), f.name.size(), f.value.size(),
                    NGHTTP2_NV_FLAG_NONE});
    std::string out(nghttp2_hd_deflate_bound(d_, nv.data(), nv.size()), '\0');
    ssize_t n = nghttp2_hd_deflate_hd(d_, (uint8_t*)out.data(), out.size(), nv.data(), nv.size());
    EXPECT_GE(n, 0);
    out.resize(std::max<ssize_t>(n, 0));
    return out;
  }

 private:
  nghttp2_hd_deflater* d_ = nullptr;
};

// The backend's HPACK decoder, one per connection.
class Inflater {
 public:
  Inflater() { nghttp2_hd_inflate_new(&i_); }
  ~Inflater() { nghttp2_hd_inflate_del(i_); }
  // Mirrors a SETTINGS_HEADER_TABLE_SIZE we sent: from now on the encoder
  // owes a size update at the start of its next block if this shrinks.
  void SetTableSize(size_t n) { ASSERT_EQ(nghttp2_hd_inflate_change_table_size(i_, n), 0); }
  // The fields as "name: value", never-indexed ones marked " (never)".
  ::testing::AssertionResult Decode(std::string_view block, std::vector<std::string>* out) {
    auto in = reinterpret_cast<const uint8_t*>(block.data());
    size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t n = nghttp2_hd_inflate_hd2(i_, &nv, &flags, in, left, 1);
      if (n < 0) return ::testing::AssertionFailure() << "inflate: " << nghttp2_strerror(int(n));
      in += n;
      left -= size_t(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string f(reinterpret_cast<char*>(nv.name), nv.namelen);
        f += ": ";
        f.append(reinterpret_cast<char*>(nv.value), nv.valuelen);
        if (nv.flags & NGHTTP2_NV_FLAG_NO_INDEX) f += " (never)";
        out->push_back(std::move(f));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(i_);
        return ::testing::AssertionSuccess();
      }
      if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0)
        return ::testing::AssertionFailure() << "block ended inside a field";
    }
  }

 private:
  nghttp2_hd_inflater* i_ = nullptr;
};

// ---- frames the session writes ----

struct Written {
  uint8_t type, flags;
  uint32_t id;
  std::string payload;
};

size_t DataBytes(const std::vector<Written>& frames, uint32_t id) {
  size_t n = 0;
  for (const auto& f : frames)
    if (f.type == kData && f.id == id) n += f.payload.size();
  return n;
}
bool EndsStream(const std::vector<Written>& frames, uint32_t id) {
  for (const auto& f : frames)
    if ((f.type == kData || f.type == kHeaders) && f.id == id && (f.flags & kEndStream)) return true;
  return false;
}
std::vector<uint32_t> Opened(const std::vector<Written>& frames) {
  std::vector<uint32_t> ids;
  for (const auto& f : frames)
    if (f.type == kHeaders) ids.push_back(f.id);
  return ids;
}
// The first header block on stream `id` (HEADERS then CONTINUATION), without
// padding or priority fields.
std::string BlockOf(const std::vector<Written>& frames, uint32_t id) {
  std::string block;
  bool in = false;
  for (const auto& f : frames) {
    if (!in && f.type == kHeaders && f.id == id) {
      std::string_view p = f.payload;
      size_t pad = 0;
      if (f.flags & kPadded) pad = uint8_t(p[0]), p.remove_prefix(1);
      if (f.flags & kPriorityFlag) p.remove_prefix(5);
      block += p.substr(0, p.size() - pad);
      in = true;
    } else if (in) {
      EXPECT_EQ(f.type, kContinuation);
      EXPECT_EQ(f.id, id);
      block += f.payload;
    } else {
      continue;
    }
    if (f.flags & kEndHeaders) return block;
  }
  ADD_FAILURE() << "no complete header block on stream " << id;
  return block;
}

// ---- the handler ----

class Recorder : public H2Session::Handler {
 public:
  std::vector<std::string> events;
  std::string data;  // all DATA, in order

  void OnSettings() override { Add("settings"); }
  void OnGoaway(int32_t last) override { Add("goaway " + std::to_string(last)); }
  void OnBeginHeaders(H2Stream* s) override { Add(s, "begin"); }
  void OnHeader(H2Stream* s, std::string_view name, std::string_view value) override {
    Add(s, "header " + std::string(name) + ": " + std::string(value));
  }
  void OnHeaders(H2Stream* s, bool end_stream) override { Add(s, end_stream ? "headers end" : "headers"); }
  // Consecutive pieces of one stream's DATA make one event, so delivery in
  // any cut gives the same list.
  void OnData(H2Stream* s, const uint8_t* p, size_t len) override {
    std::string piece(reinterpret_cast<const char*>(p), len);
    data += piece;
    std::string prefix = std::to_string(s->id) + " data ";
    if (data_open_ && !events.empty() && events.back().starts_with(prefix)) {
      if (events.back().size() < 200) events.back() += piece.substr(0, 200);
    } else {
      Add(s, "data " + piece.substr(0, 200));
    }
    data_open_ = true;
  }
  void OnReset(H2Stream* s, uint32_t code) override { Add(s, "reset " + std::to_string(code)); }
  void OnClose(H2Stream* s, uint32_t code) override {
    Add(s, "close " + std::to_string(code));
    EXPECT_FALSE(s->open) << "still open at OnClose";
  }

 private:
  void Add(std::string e) {
    events.push_back(std::move(e));
    data_open_ = false;
  }
  void Add(H2Stream* s, std::string e) { Add(std::to_string(s->id) + " " + e); }
  bool data_open_ = false;
};

// The protocol's fixed fields (kTimeoutField of them) and two of metadata.
const std::vector<HeaderField> kRequest = {
    {":method", "POST"},
    {":scheme", "http"},
    {":path", "/pkg.Wallet/GetNowBlock"},
    {":authority", "backend.internal:50051"},
    {"content-type", "application/grpc"},
    {"user-agent", "kova-http/test"},
    {"te", "trailers"},
    {"x-tenant", "acme"},
    {"x-trace", "00-abc-01"},
};
const std::vector<HeaderField> kFixedOnly(kRequest.begin(), kRequest.begin() + kTimeoutField);
const std::vector<HeaderField> kHead = {{":status", "200"}, {"content-type", "application/grpc"}};
const std::vector<HeaderField> kTrailers = {{"grpc-status", "0"}};

std::vector<std::string> Texts(const std::vector<HeaderField>& fields) {
  std::vector<std::string> t;
  for (const auto& f : fields) t.push_back(f.name + ": " + f.value);
  return t;
}

class H2SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  // A fresh connection whose backend has sent its (empty) SETTINGS.
  void Reopen(uint32_t first_id = 1) {
    session_.reset();
    streams_.clear();
    rec_ = Recorder();
    server_ = std::make_unique<Deflater>();
    backend_ = std::make_unique<Inflater>();
    max_frame_ = 16384;
    peer_windows_ = {{0, kConnectionWindow}};
    pending_.clear();
    session_ = std::make_unique<H2Session>(&rec_, first_id, kConnectionWindow);
    std::string start = session_->TakeOutput();
    ASSERT_TRUE(start.starts_with(kPreface));
    pending_ = start.substr(kPreface.size());
    Take();
    ASSERT_TRUE(Feed(Settings({})));
    auto frames = Take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, kSettings);
    EXPECT_EQ(frames[0].flags, kAck);
    EXPECT_THAT(rec_.events, ElementsAre("settings"));
    rec_.events.clear();
  }

  bool Feed(std::string_view bytes) {
    return session_->Recv(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  bool FeedByteByByte(std::string_view bytes) {
    for (char c : bytes) {
      auto b = uint8_t(c);
      if (!session_->Recv(&b, 1)) return false;
    }
    return true;
  }
  // SETTINGS from the backend, with its ACK taken.
  void ServerSettings(const std::vector<std::pair<uint16_t, uint32_t>>& s) {
    ASSERT_TRUE(Feed(Settings(s))) << session_->error();
    for (auto [id, v] : s)
      if (id == kMaxFrameSize) max_frame_ = v;
    auto frames = Take();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].type, kSettings);
    EXPECT_EQ(frames[0].flags, kAck);
  }

  // What the session wrote since the last call, as frames; none may exceed
  // the backend's SETTINGS_MAX_FRAME_SIZE.
  std::vector<Written> Take() {
    pending_ += session_->TakeOutput();
    std::vector<Written> frames;
    size_t at = 0;
    while (pending_.size() - at >= 9) {
      size_t len = ReadU32(pending_, at) >> 8;
      if (pending_.size() - at < 9 + len) break;
      EXPECT_LE(len, max_frame_) << "frame type " << int(uint8_t(pending_[at + 3]));
      frames.push_back({uint8_t(pending_[at + 3]), uint8_t(pending_[at + 4]), ReadU32(pending_, at + 5) & 0x7fffffff,
                        pending_.substr(at + 9, len)});
      at += 9 + len;
    }
    pending_.erase(0, at);
    EXPECT_TRUE(pending_.empty()) << "output ends inside a frame";
    return frames;
  }

  // A call whose body (prefix and message) is `body_size` bytes.
  H2Stream* Call(size_t body_size = 8, const std::vector<HeaderField>* fields = &kRequest) {
    std::string& m = messages_.emplace_back();
    for (size_t i = 0; m.size() < body_size - 5; ++i) m += char('a' + i % 26);
    H2Stream& s = streams_.emplace_back();
    s.fields = fields;
    s.message = &m;
    MessagePrefix(m.size(), s.prefix);
    return &s;
  }
  H2Stream* Submit(size_t body_size = 8, const std::vector<HeaderField>* fields = &kRequest) {
    H2Stream* s = Call(body_size, fields);
    EXPECT_EQ(session_->Submit(s), H2Session::SubmitResult::kOk);
    return s;
  }

  // The backend sends `n` bytes of DATA on `id`, as far as the windows we
  // give it allow; false (with a failure) if they stop short.
  bool SendWithinWindows(uint32_t id, size_t n) {
    if (!peer_windows_.count(id)) peer_windows_[id] = 65535;
    for (size_t sent = 0; sent < n;) {
      size_t k = std::min<int64_t>({16384, int64_t(n - sent), peer_windows_[id], peer_windows_[0]});
      if (k == 0) {
        ADD_FAILURE() << "stalled on stream " << id << " after " << sent << " bytes";
        return false;
      }
      if (!Feed(Data(id, std::string(k, char('a' + sent % 26))))) {
        ADD_FAILURE() << session_->error();
        return false;
      }
      sent += k;
      peer_windows_[id] -= k;
      peer_windows_[0] -= k;
      for (const auto& f : Take())
        if (f.type == kWindowUpdate && peer_windows_.count(f.id)) peer_windows_[f.id] += ReadU32(f.payload, 0);
      for (auto [sid, w] : peer_windows_) EXPECT_LE(w, 0x7fffffff) << "stream " << sid;
    }
    return true;
  }

  Recorder rec_;
  std::map<uint32_t, int64_t> peer_windows_ = {{0, kConnectionWindow}};  // as the backend sees them
  std::unique_ptr<Deflater> server_;  // encodes the backend's blocks
  std::unique_ptr<Inflater> backend_;  // decodes ours
  std::deque<std::string> messages_;
  std::deque<H2Stream> streams_;
  std::unique_ptr<H2Session> session_;
  size_t max_frame_ = 16384;
  std::string pending_;
};

// ---- connection setup and control frames ----

TEST(H2SessionStartTest, WritesPrefaceSettingsAndConnectionWindow) {
  Recorder rec;
  H2Session session(&rec, 1, kConnectionWindow);
  std::string out = session.TakeOutput();
  ASSERT_TRUE(out.starts_with(kPreface));
  std::string_view rest = std::string_view(out).substr(kPreface.size());
  // An empty SETTINGS, then WINDOW_UPDATE(0) up to the connection window.
  ASSERT_EQ(rest.size(), 9u + 9u + 4u);
  EXPECT_EQ(rest.substr(0, 9), Frame(kSettings, 0, 0, ""));
  EXPECT_EQ(rest.substr(9), WindowUpdate(0, kConnectionWindow - 65535));
  EXPECT_FALSE(session.has_output());
  EXPECT_THAT(rec.events, IsEmpty());
}

TEST_F(H2SessionTest, AnswersSettingsAndPing) {
  // SetUp saw the first SETTINGS acked and reported; a later one is acked
  // without a second OnSettings, and the backend's ack of ours needs nothing.
  ServerSettings({{kMaxConcurrentStreams, 100}});
  ASSERT_TRUE(Feed(Frame(kSettings, kAck, 0, "")));
  EXPECT_THAT(Take(), IsEmpty());

  ASSERT_TRUE(Feed(Frame(kPing, 0, 0, "8 bytes!")));
  auto frames = Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, kPing);
  EXPECT_EQ(frames[0].flags, kAck);
  EXPECT_EQ(frames[0].id, 0u);
  EXPECT_EQ(frames[0].payload, "8 bytes!");

  // A PING ack is not answered.
  ASSERT_TRUE(Feed(Frame(kPing, kAck, 0, "8 bytes!")));
  EXPECT_THAT(Take(), IsEmpty());
  EXPECT_THAT(rec_.events, IsEmpty());
}

// ---- request header blocks ----

TEST_F(H2SessionTest, RequestBlockHasFieldsInOrderWithTimeoutNeverIndexed) {
  struct Case {
    const char* name;
    const std::vector<HeaderField>* fields;
    std::string timeout;
  };
  // Twice each, so the second block goes through the dynamic table.
  const Case cases[] = {{"before metadata", &kRequest, "1999m"},  {"at the end", &kFixedOnly, "20S"},
                        {"no timeout", &kRequest, ""},            {"before metadata", &kRequest, "1999m"},
                        {"at the end", &kFixedOnly, "20S"},        {"no timeout", &kRequest, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Stream* s = Call(12, c.fields);
    s->set_timeout(c.timeout);
    ASSERT_EQ(session_->Submit(s), H2Session::SubmitResult::kOk);
    auto frames = Take();

    std::vector<std::string> want = Texts(*c.fields);
    if (!c.timeout.empty()) want.insert(want.begin() + kTimeoutField, "grpc-timeout: " + c.timeout + " (never)");
    std::vector<std::string> got;
    ASSERT_TRUE(backend_->Decode(BlockOf(frames, s->id), &got));
    EXPECT_EQ(got, want);

    // The body follows in DATA, prefix then message, ending the stream.
    std::string body;
    for (const auto& f : frames)
      if (f.type == kData && f.id == uint32_t(s->id)) body += f.payload;
    EXPECT_EQ(body, std::string(s->prefix, 5) + *s->message);
    EXPECT_TRUE(EndsStream(frames, s->id));
    EXPECT_TRUE(s->headers_sent && s->local_closed);
  }
}

TEST_F(H2SessionTest, RepeatedRequestCostsAByteOrTwoPerField) {
  Submit();
  Submit();
  auto frames = Take();
  std::string first = BlockOf(frames, 1), second = BlockOf(frames, 3);
  std::vector<std::string> a, b;
  ASSERT_TRUE(backend_->Decode(first, &a));
  ASSERT_TRUE(backend_->Decode(second, &b));
  EXPECT_EQ(a, Texts(kRequest));
  EXPECT_EQ(b, Texts(kRequest));
  EXPECT_LE(second.size(), 2 * kRequest.size()) << "first block " << first.size() << " bytes";
}

TEST_F(H2SessionTest, FollowsBackendHeaderTableSize) {
  auto round = [&](const char* what) {
    SCOPED_TRACE(what);
    H2Stream* s = Submit();
    std::vector<std::string> got;
    std::string block = BlockOf(Take(), s->id);
    EXPECT_TRUE(backend_->Decode(block, &got));
    EXPECT_EQ(got, Texts(kRequest));
    return block.size();
  };
  round("fills the table");
  // Each change is mirrored on the backend's decoder before its next block,
  // which then requires the matching size update.
  const std::vector<std::pair<const char*, std::vector<uint32_t>>> steps = {
      {"0", {0}}, {"100", {100}}, {"4096", {4096}}, {"0 then 4096", {0, 4096}}, {"64 then 200", {64, 200}}};
  for (const auto& [name, sizes] : steps) {
    SCOPED_TRACE(name);
    for (uint32_t n : sizes) {
      ServerSettings({{kHeaderTableSize, n}});
      backend_->SetTableSize(n);
    }
    round("first after");
    round("second after");
  }
  // Back at full size, repeats are cheap again.
  ServerSettings({{kHeaderTableSize, 4096}});
  backend_->SetTableSize(4096);
  round("refill");
  EXPECT_LE(round("reuse"), 2 * kRequest.size());
}

TEST_F(H2SessionTest, EncoderTableSurvivesEvictionAndHugeFields) {
  // Values of sizes that evict some entries, all entries (one larger than the
  // table), and one that needs CONTINUATION frames.
  const size_t sizes[] = {10, 1000, 3000, 10, 4100, 10, 2000, 2000, 2000, 30000, 10, 1000};
  std::deque<std::vector<HeaderField>> fields;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(sizes); ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + " field " + std::to_string(i));
      auto& f = fields.emplace_back(kRequest);
      std::string v;
      for (size_t k = 0; v.size() < sizes[i]; ++k) v += std::to_string(k * 7919 + i + round);
      v.resize(sizes[i]);
      f.push_back({"x-meta-" + std::to_string(i % 4), v});
      f.push_back({"x-request-id", std::to_string(i)});
      H2Stream* s = Submit(8, &f);
      std::vector<std::string> got;
      ASSERT_TRUE(backend_->Decode(BlockOf(Take(), s->id), &got));
      ASSERT_EQ(got, Texts(f));
    }
  }
  // Many small new entries, each pushing out an old one.
  for (int i = 0; i < 500; ++i) {
    SCOPED_TRACE("small " + std::to_string(i));
    auto& f = fields.emplace_back(kRequest);
    f.push_back({"x-request-id", "req-" + std::to_string(i)});
    f.push_back({"x-shard", std::to_string(i % 50)});
    H2Stream* s = Submit(8, &f);
    std::vector<std::string> got;
    ASSERT_TRUE(backend_->Decode(BlockOf(Take(), s->id), &got));
    ASSERT_EQ(got, Texts(f));
  }
}

// A repeated block is written from what the last one encoded to, which
// holds only while the table is unchanged: the table emptied and refilled
// to the same size, by a block that adds nothing, must not revive it.
TEST_F(H2SessionTest, RepeatedBlocksFollowTableChanges) {
  const std::vector<HeaderField> statics = {{":method", "POST"}, {":scheme", "http"}};
  auto round = [&](const std::vector<HeaderField>* f) {
    H2Stream* s = Submit(8, f);
    std::vector<std::string> got;
    EXPECT_TRUE(backend_->Decode(BlockOf(Take(), s->id), &got));
    EXPECT_EQ(got, Texts(*f));
  };
  round(&kRequest);
  round(&kRequest);
  ServerSettings({{kHeaderTableSize, 0}, {kHeaderTableSize, 4096}});
  backend_->SetTableSize(0);
  backend_->SetTableSize(4096);
  round(&statics);
  round(&kRequest);
  round(&kRequest);
  // With grpc-timeout between the fixed fields and the metadata.
  H2Stream* s = Call(8, &kRequest);
  s->set_timeout("99m");
  ASSERT_EQ(session_->Submit(s), H2Session::SubmitResult::kOk);
  std::vector<std::string> got;
  ASSERT_TRUE(backend_->Decode(BlockOf(Take(), s->id), &got));
  std::vector<std::string> want = Texts(kRequest);
  want.insert(want.begin() + kTimeoutField, "grpc-timeout: 99m (never)");
  EXPECT_EQ(got, want);
}

// ---- the backend's replies ----

// A reply on stream 1 in the backend's bytes, built with its encoder.
using Script = std::function<std::string(Deflater&)>;

const std::vector<std::string> kFullReply = {
    "1 begin", "1 header :status: 200", "1 header content-type: application/grpc", "1 headers", "1 data hello",
    "1 begin", "1 header grpc-status: 0", "1 headers end", "1 close 0"};

// Blocks of indexed fields only are decoded once and then repeated while
// the decoder's table stays as it was; a block that adds to the table moves
// every dynamic index, and the same bytes then mean other fields.
TEST_F(H2SessionTest, RepeatedReplyBlocksFollowTheDecoderTable) {
  const std::string indexed = "\x88\xbe";  // :status 200, the newest entry
  struct Step {
    std::string block;
    std::vector<std::string> fields;
  };
  const std::vector<Step> steps = {
      {"\x5f\x10" "application/grpc", {"content-type: application/grpc"}},  // adds entry 62
      {indexed, {":status: 200", "content-type: application/grpc"}},
      {indexed, {":status: 200", "content-type: application/grpc"}},
      {"\x40\x03x-a\x01" "1", {"x-a: 1"}},  // now entry 62
      {indexed, {":status: 200", "x-a: 1"}},
      {indexed, {":status: 200", "x-a: 1"}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    H2Stream* s = Submit();
    Take();
    rec_.events.clear();
    ASSERT_TRUE(Feed(Headers(s->id, steps[i].block, kEndHeaders | kEndStream))) << session_->error();
    std::vector<std::string> got;
    for (const auto& e : rec_.events)
      if (e.find(" header ") != std::string::npos) got.push_back(e.substr(e.find(" header ") + 8));
    EXPECT_EQ(got, steps[i].fields);
  }
}

TEST_F(H2SessionTest, ReplyFramingVariantsGiveTheSameEvents) {
  struct Case {
    const char* name;
    Script bytes;
    std::vector<std::string> events = kFullReply;
  };
  const std::vector<Case> cases = {
      {"plain",
       [](Deflater& d) {
         return Headers(1, d(kHead)) + Data(1, "hello") + Headers(1, d(kTrailers), kEndHeaders | kEndStream);
       }},
      {"padded headers",
       [](Deflater& d) {
         return Padded(kHeaders, kEndHeaders, 1, d(kHead), 10) + Data(1, "hello") +
                Padded(kHeaders, kEndHeaders | kEndStream, 1, d(kTrailers), 3);
       }},
      {"padded data",
       [](Deflater& d) {
         return Headers(1, d(kHead)) + Padded(kData, 0, 1, "hel", 7) + Padded(kData, 0, 1, "lo", 0) +
                Padded(kData, 0, 1, "", 5) + Headers(1, d(kTrailers), kEndHeaders | kEndStream);
       }},
      {"priority fields",
       [](Deflater& d) {
         std::string trailers = d(kTrailers);
         return Frame(kHeaders, kEndHeaders | kPriorityFlag, 1, kPriorityFields + d(kHead)) + Data(1, "hello") +
                Frame(kHeaders, kEndHeaders | kEndStream | kPriorityFlag | kPadded, 1,
                      char(4) + kPriorityFields + trailers + std::string(4, '\0'));
       }},
      {"continuation",
       [](Deflater& d) {
         return SplitBlock(1, d(kHead), 0, 2) + Data(1, "hello") + SplitBlock(1, d(kTrailers), kEndStream, 1);
       }},
      {"eight continuations",
       [](Deflater& d) {
         return SplitBlock(1, d(kHead), 0, 8) + Data(1, "hello") + Headers(1, d(kTrailers), kEndHeaders | kEndStream);
       }},
      {"other frames between",
       [](Deflater& d) {
         return Frame(0x42, 0xff, 1, "unknown") + Frame(kPriority, 0, 1, kPriorityFields) + Headers(1, d(kHead)) +
                Frame(0xfa, 0, 0, std::string(300, 'x')) + Data(1, "") + WindowUpdate(1, 100) + Data(1, "hello") +
                Frame(0x42, 0, 1, "") + Headers(1, d(kTrailers), kEndHeaders | kEndStream);
       }},
      {"ended by DATA",
       [](Deflater& d) { return Headers(1, d(kHead)) + Data(1, "hel") + Data(1, "lo", kEndStream); },
       {"1 begin", "1 header :status: 200", "1 header content-type: application/grpc", "1 headers",
        "1 data hello", "1 close 0"}},
      {"trailers only",
       [](Deflater& d) {
         return Headers(1, d({{":status", "200"}, {"grpc-status", "5"}}), kEndHeaders | kEndStream);
       },
       {"1 begin", "1 header :status: 200", "1 header grpc-status: 5", "1 headers end", "1 close 0"}},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? ", one byte at a time" : ", whole"));
      Reopen();
      Submit();
      Take();
      std::string bytes = c.bytes(*server_);
      ASSERT_TRUE(bytewise ? FeedByteByByte(bytes) : Feed(bytes)) << session_->error();
      EXPECT_EQ(rec_.events, c.events);
      EXPECT_EQ(session_->open_streams(), 0u);
    }
  }
}

// ---- flow control, our sending side ----

TEST_F(H2SessionTest, BodyWaitsForStreamAndConnectionWindow) {
  H2Stream* s = Submit(100000);
  auto frames = Take();
  EXPECT_EQ(DataBytes(frames, 1), 65535u);
  EXPECT_FALSE(EndsStream(frames, 1));

  // Stream credit alone does not help while the connection's window is spent;
  // then each window in turn is the limit.
  ASSERT_TRUE(Feed(WindowUpdate(1, 20000)));
  EXPECT_EQ(DataBytes(Take(), 1), 0u);
  ASSERT_TRUE(Feed(WindowUpdate(0, 10000)));
  EXPECT_EQ(DataBytes(Take(), 1), 10000u);
  ASSERT_TRUE(Feed(WindowUpdate(0, 100000)));
  frames = Take();
  EXPECT_EQ(DataBytes(frames, 1), 10000u);
  EXPECT_FALSE(EndsStream(frames, 1));
  ASSERT_TRUE(Feed(WindowUpdate(1, 100000)));
  frames = Take();
  EXPECT_EQ(DataBytes(frames, 1), 100000u - 85535u);
  EXPECT_TRUE(EndsStream(frames, 1));
  EXPECT_EQ(s->sent, 100000u);
}

TEST_F(H2SessionTest, InitialWindowSizeChangeMovesOpenStream) {
  ASSERT_TRUE(Feed(WindowUpdate(0, 1 << 20)));
  Submit(70000);
  EXPECT_EQ(DataBytes(Take(), 1), 65535u);

  // Down by 1000: the stream's window is -1000 and must be repaid first.
  ASSERT_TRUE(Feed(Settings({{kInitialWindowSize, 64535}})));
  EXPECT_EQ(DataBytes(Take(), 1), 0u);
  ASSERT_TRUE(Feed(WindowUpdate(1, 1500)));
  EXPECT_EQ(DataBytes(Take(), 1), 500u);
  // Up by 5465: enough for the rest.
  ASSERT_TRUE(Feed(Settings({{kInitialWindowSize, 70000}})));
  auto frames = Take();
  EXPECT_EQ(DataBytes(frames, 1), 70000u - 66035u);
  EXPECT_TRUE(EndsStream(frames, 1));
}

TEST_F(H2SessionTest, InitialWindowSizeLeavesConnectionWindowAlone) {
  Submit(70000);
  EXPECT_EQ(DataBytes(Take(), 1), 65535u);
  ASSERT_TRUE(Feed(Settings({{kInitialWindowSize, 1 << 20}})));
  EXPECT_EQ(DataBytes(Take(), 1), 0u);
  ASSERT_TRUE(Feed(WindowUpdate(0, 4465)));
  auto frames = Take();
  EXPECT_EQ(DataBytes(frames, 1), 4465u);
  EXPECT_TRUE(EndsStream(frames, 1));
}

TEST_F(H2SessionTest, DataFramesFitMaxFrameSize) {
  for (uint32_t max : {16384u, 16385u, 40000u}) {
    SCOPED_TRACE("max frame " + std::to_string(max));
    Reopen();
    // Take() checks every frame against max_frame_.
    ServerSettings({{kInitialWindowSize, 1 << 20}, {kMaxFrameSize, max}});
    ASSERT_TRUE(Feed(WindowUpdate(0, 1 << 20)));
    Submit(133333);
    auto frames = Take();
    EXPECT_EQ(DataBytes(frames, 1), 133333u);
    size_t data_frames = 0, ends = 0;
    for (const auto& f : frames) {
      if (f.type != kData) continue;
      ++data_frames;
      ends += f.flags & kEndStream;
      if (f.flags & kEndStream) {
        EXPECT_EQ(&f, &frames.back()) << "END_STREAM before the last DATA";
      }
    }
    EXPECT_EQ(ends, 1u);
    EXPECT_GE(data_frames, (133333u + max - 1) / max);
  }
}

// ---- flow control, our receiving side ----

TEST_F(H2SessionTest, GivesBackReceiveWindowAsDataArrives) {
  Submit();
  Take();
  ASSERT_TRUE(Feed(Headers(1, (*server_)(kHead))));
  // 48 KiB in, the stream has had some window back.
  ASSERT_TRUE(SendWithinWindows(1, 3 * 16384));
  EXPECT_GT(peer_windows_[1], 65535 - 3 * 16384);
  // Three connection windows' worth flows without a stall.
  ASSERT_TRUE(SendWithinWindows(1, 3 * kConnectionWindow));
  EXPECT_EQ(rec_.data.size(), 3 * 16384 + 3 * kConnectionWindow);
  ASSERT_TRUE(Feed(Headers(1, (*server_)(kTrailers), kEndHeaders | kEndStream)));
  EXPECT_EQ(rec_.events.back(), "1 close 0");
}

TEST_F(H2SessionTest, DataOnResetStreamsStillReturnsConnectionWindow) {
  // Each reset stream had a full stream window in flight; if the session
  // dropped it uncounted the connection window would leak away.
  for (int i = 0; i < 40; ++i) {
    H2Stream* s = Submit();
    ASSERT_TRUE(Feed(Headers(uint32_t(s->id), (*server_)(kHead))));
    session_->Reset(s, kH2Cancel);
    ASSERT_TRUE(SendWithinWindows(uint32_t(s->id), 65535)) << "stream " << s->id;
  }
  EXPECT_TRUE(rec_.data.empty());
  H2Stream* last = Submit();
  ASSERT_TRUE(Feed(Headers(uint32_t(last->id), (*server_)(kHead))));
  EXPECT_TRUE(SendWithinWindows(uint32_t(last->id), 200000));
  EXPECT_EQ(rec_.data.size(), 200000u);
}

TEST_F(H2SessionTest, PushPromiseIsRefusedAndItsBlockDecoded) {
  Submit();
  Take();
  // The promise's block and the pushed reply's go through the shared
  // decoder; the reply on stream 1 after them refers to their entries.
  std::string promise = (*server_)({{":method", "GET"}, {":path", "/pushed"}, {"x-pushed", "yes"}});
  std::string pushed = (*server_)({{":status", "200"}, {"x-pushed", "yes"}});
  ASSERT_TRUE(Feed(Padded(kPushPromise, kEndHeaders, 1, U32(2) + promise, 6))) << session_->error();
  auto frames = Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, kRstStream);
  EXPECT_EQ(frames[0].id, 2u);
  ASSERT_TRUE(Feed(Headers(2, pushed) + Data(2, "pushed body", kEndStream))) << session_->error();
  ASSERT_TRUE(Feed(Headers(1, (*server_)({{":status", "200"}, {"x-pushed", "yes"}, {"grpc-status", "0"}}),
                           kEndHeaders | kEndStream)))
      << session_->error();
  EXPECT_THAT(rec_.events, ElementsAre("1 begin", "1 header :status: 200", "1 header x-pushed: yes",
                                       "1 header grpc-status: 0", "1 headers end", "1 close 0"));
}

// ---- stream lifecycle ----

TEST_F(H2SessionTest, MaxConcurrentStreamsHoldsBackNewStreams) {
  ServerSettings({{kMaxConcurrentStreams, 1}});
  H2Stream* a = Submit();
  H2Stream* dropped = Submit();
  H2Stream* b = Submit();
  EXPECT_THAT(Opened(Take()), ElementsAre(1u));
  EXPECT_FALSE(b->headers_sent);
  EXPECT_EQ(session_->open_streams(), 3u);
  // A stream still waiting just goes: nothing on the wire, no id used.
  session_->Reset(dropped, kH2Cancel);
  EXPECT_THAT(rec_.events, ElementsAre("-1 close 8"));
  EXPECT_THAT(Take(), IsEmpty());
  EXPECT_EQ(session_->open_streams(), 2u);

  ASSERT_TRUE(Feed(Headers(1, (*server_)({{":status", "200"}, {"grpc-status", "0"}}), kEndHeaders | kEndStream)));
  EXPECT_EQ(rec_.events.back(), "1 close 0");
  EXPECT_FALSE(a->open);
  auto frames = Take();
  EXPECT_THAT(Opened(frames), ElementsAre(3u));
  EXPECT_EQ(b->id, 3);
  EXPECT_EQ(dropped->id, -1);
  EXPECT_TRUE(EndsStream(frames, 3));
  EXPECT_EQ(session_->open_streams(), 1u);
}

TEST_F(H2SessionTest, ManyStreamsPastLongLivedOnes) {
  // Streams 1 and 3 stay open while thousands of others come and go, so
  // later ids land where the long-lived ones are kept.
  H2Stream* first = Submit();
  H2Stream* second = Submit();
  const std::string done = (*server_)({{":status", "200"}, {"grpc-status", "0"}});
  for (uint32_t id = 5; id < 5 + 2 * 3000; id += 2) {
    H2Stream* s = Submit();
    ASSERT_EQ(uint32_t(s->id), id);
    rec_.events.clear();
    ASSERT_TRUE(Feed(Headers(id, done, kEndHeaders | kEndStream)));
    std::string n = std::to_string(id);
    ASSERT_THAT(rec_.events, ElementsAre(n + " begin", n + " header :status: 200", n + " header grpc-status: 0",
                                         n + " headers end", n + " close 0"));
  }
  Take();
  rec_.events.clear();
  ASSERT_TRUE(Feed(Headers(3, done, kEndHeaders | kEndStream) + Headers(1, done, kEndHeaders | kEndStream)));
  EXPECT_THAT(rec_.events, ElementsAre("3 begin", "3 header :status: 200", "3 header grpc-status: 0", "3 headers end",
                                       "3 close 0", "1 begin", "1 header :status: 200", "1 header grpc-status: 0",
                                       "1 headers end", "1 close 0"));
  EXPECT_FALSE(first->open || second->open);
  EXPECT_EQ(session_->open_streams(), 0u);
}

TEST_F(H2SessionTest, ResetsEitherWay) {
  // Both streams have body left when they are reset; no DATA may follow.
  H2Stream* a = Submit(70000);
  H2Stream* b = Submit(70000);
  Take();

  ASSERT_TRUE(Feed(RstStream(1, kH2InternalError)));
  EXPECT_THAT(rec_.events, ElementsAre("1 reset 2", "1 close 2"));
  EXPECT_FALSE(a->open);
  rec_.events.clear();

  session_->Reset(b, kH2Cancel);
  EXPECT_THAT(rec_.events, ElementsAre("3 close 8"));
  EXPECT_FALSE(b->open);
  auto frames = Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, kRstStream);
  EXPECT_EQ(frames[0].id, 3u);
  EXPECT_EQ(ReadU32(frames[0].payload, 0), uint32_t(kH2Cancel));
  EXPECT_EQ(session_->open_streams(), 0u);
  rec_.events.clear();

  // What the backend sent before it saw our reset, and window for the bodies
  // we abandoned, change nothing.
  ASSERT_TRUE(Feed(Headers(3, (*server_)(kHead)) + Data(3, "late") + RstStream(1, kH2Cancel) +
                   WindowUpdate(0, 1 << 20) + WindowUpdate(1, 1 << 20) + WindowUpdate(3, 1 << 20)))
      << session_->error();
  EXPECT_THAT(rec_.events, IsEmpty());
  for (const auto& f : Take()) EXPECT_NE(f.type, kData) << "stream " << f.id;

  // The connection still works, and its decoder took in the ignored block.
  H2Stream* c = Submit();
  EXPECT_EQ(c->id, 5);
  EXPECT_TRUE(EndsStream(Take(), 5));
  ASSERT_TRUE(Feed(Headers(5, (*server_)(kHead))));
  EXPECT_THAT(rec_.events, ElementsAre("5 begin", "5 header :status: 200", "5 header content-type: application/grpc",
                                       "5 headers"));
}

TEST_F(H2SessionTest, GoawayRefusesStreamsAboveLastId) {
  ServerSettings({{kMaxConcurrentStreams, 3}});
  H2Stream* s1 = Submit();
  H2Stream* s3 = Submit();
  H2Stream* s5 = Submit();
  H2Stream* waiting = Submit();
  EXPECT_THAT(Opened(Take()), ElementsAre(1u, 3u, 5u));

  ASSERT_TRUE(Feed(Goaway(3, kH2NoError)));
  // OnGoaway, then the refused streams close; one that never left says so.
  ASSERT_EQ(rec_.events.size(), 3u);
  EXPECT_EQ(rec_.events.front(), "goaway 3");
  EXPECT_THAT(std::vector<std::string>(rec_.events.begin() + 1, rec_.events.end()),
              UnorderedElementsAre("5 close 7", "-1 close 7"));
  EXPECT_TRUE(s5->headers_sent);
  EXPECT_FALSE(waiting->headers_sent);
  EXPECT_TRUE(session_->goaway_received());
  EXPECT_EQ(session_->Submit(Call()), H2Session::SubmitResult::kGoingAway);
  EXPECT_THAT(Opened(Take()), IsEmpty());
  rec_.events.clear();

  // Streams 1 and 3 go on; a later, lower GOAWAY refuses 3 without a second
  // OnGoaway.
  ASSERT_TRUE(Feed(Headers(1, (*server_)(kHead)) + Data(1, "x") + Goaway(1, kH2NoError) +
                   Headers(1, (*server_)(kTrailers), kEndHeaders | kEndStream)))
      << session_->error();
  EXPECT_THAT(rec_.events, ElementsAre("1 begin", "1 header :status: 200", "1 header content-type: application/grpc",
                                       "1 headers", "1 data x", "3 close 7", "1 begin", "1 header grpc-status: 0",
                                       "1 headers end", "1 close 0"));
  EXPECT_FALSE(s1->open || s3->open);
  EXPECT_EQ(session_->open_streams(), 0u);
}

TEST_F(H2SessionTest, StreamIdsRunOut) {
  Reopen(0x7fffffff - 2);
  H2Stream* a = Submit();
  H2Stream* b = Submit();
  EXPECT_EQ(a->id, 0x7ffffffd);
  EXPECT_EQ(b->id, 0x7fffffff);
  EXPECT_THAT(Opened(Take()), ElementsAre(0x7ffffffdu, 0x7fffffffu));
  EXPECT_EQ(session_->Submit(Call()), H2Session::SubmitResult::kNoStreamIds);
  EXPECT_TRUE(session_->exhausted());
  EXPECT_THAT(Opened(Take()), IsEmpty());
}

TEST_F(H2SessionTest, WaitingStreamsAreRefusedWhenIdsRunOut) {
  Reopen(0x7fffffff - 2);
  ServerSettings({{kMaxConcurrentStreams, 1}});
  Submit();
  H2Stream* next = Submit();
  H2Stream* late = Submit();  // accepted while an id is left, but not for it
  EXPECT_THAT(Opened(Take()), ElementsAre(0x7ffffffdu));
  ASSERT_TRUE(Feed(Headers(0x7ffffffd, (*server_)({{":status", "200"}, {"grpc-status", "0"}}),
                           kEndHeaders | kEndStream)));
  EXPECT_THAT(Opened(Take()), ElementsAre(0x7fffffffu));
  EXPECT_EQ(next->id, 0x7fffffff);
  // Refused, never sent, as soon as the last id went out: it need not wait
  // for the slot that stream holds.
  EXPECT_FALSE(late->headers_sent);
  EXPECT_FALSE(late->open);
  EXPECT_EQ(rec_.events.back(), "-1 close 7");
  EXPECT_EQ(session_->open_streams(), 1u);
  ASSERT_TRUE(Feed(Headers(0x7fffffff, (*server_)({{":status", "200"}, {"grpc-status", "0"}}),
                           kEndHeaders | kEndStream)));
  EXPECT_THAT(Opened(Take()), IsEmpty());
  EXPECT_EQ(session_->open_streams(), 0u);
}

// ---- connection errors ----

TEST_F(H2SessionTest, ConnectionErrors) {
  const std::vector<HeaderField> block10 = {{":status", "200"}, {"x-padding-field", "0123456789abcdef"}};
  constexpr int64_t kAnyCode = -1;
  struct Case {
    const char* name;
    Script bytes;
    int64_t code;  // in our GOAWAY
  };
  const std::vector<Case> cases = {
      {"DATA on stream 0", [](Deflater&) { return Data(0, "x"); }, kH2ProtocolError},
      {"DATA on an idle stream", [](Deflater&) { return Data(7, "x"); }, kH2ProtocolError},
      {"SETTINGS of 5 bytes", [](Deflater&) { return Frame(kSettings, 0, 0, std::string(5, '\0')); },
       kH2FrameSizeError},
      {"SETTINGS ACK with payload", [](Deflater&) { return Frame(kSettings, kAck, 0, std::string(6, '\0')); },
       kH2FrameSizeError},
      {"SETTINGS on a stream", [](Deflater&) { return Frame(kSettings, 0, 1, ""); }, kH2ProtocolError},
      {"PING of 7 bytes", [](Deflater&) { return Frame(kPing, 0, 0, "7 bytes"); }, kH2FrameSizeError},
      {"WINDOW_UPDATE of 0 on stream 0", [](Deflater&) { return WindowUpdate(0, 0); }, kH2ProtocolError},
      {"connection window past 2^31-1",
       [](Deflater&) { return WindowUpdate(0, 0x7fffffff) + WindowUpdate(0, 1); },
       kH2FlowControlError},
      {"CONTINUATION without HEADERS", [](Deflater& d) { return Frame(kContinuation, kEndHeaders, 1, d(kHead)); },
       kH2ProtocolError},
      {"frame inside a header block",
       [&](Deflater& d) {
         std::string b = d(block10);
         return Headers(1, b.substr(0, 3), 0) + Frame(kPing, 0, 0, "8 bytes!") +
                Frame(kContinuation, kEndHeaders, 1, b.substr(3));
       },
       kH2ProtocolError},
      {"CONTINUATION on another stream",
       [&](Deflater& d) {
         std::string b = d(block10);
         return Headers(1, b.substr(0, 3), 0) + Frame(kContinuation, kEndHeaders, 3, b.substr(3));
       },
       kH2ProtocolError},
      {"HEADERS on an unpromised even stream",
       [](Deflater& d) { return Headers(2, d(kHead), kEndHeaders | kEndStream); }, kH2ProtocolError},
      {"HEADERS on an idle odd stream", [](Deflater& d) { return Headers(7, d(kHead)); }, kH2ProtocolError},
      {"HEADERS of 16385 bytes",
       [](Deflater&) { return Headers(1, std::string(16385, '\x88')); },  // valid HPACK, too long
       kH2FrameSizeError},
      {"padding as long as the frame",
       [](Deflater&) { return Frame(kData, kPadded, 1, std::string{char(4), 'a', 'b', 'c'}); }, kH2ProtocolError},
      {"HPACK index 0", [](Deflater&) { return Headers(1, "\x80"); }, kH2CompressionError},
      {"HPACK literal cut short", [](Deflater&) { return Headers(1, std::string("\x40\x05" "ab", 4)); },
       kH2CompressionError},
      {"INITIAL_WINDOW_SIZE 2^31", [](Deflater&) { return Settings({{kInitialWindowSize, 0x80000000u}}); },
       kH2FlowControlError},
      {"MAX_FRAME_SIZE 16383", [](Deflater&) { return Settings({{kMaxFrameSize, 16383}}); }, kH2ProtocolError},
      {"nine CONTINUATION frames", [&](Deflater& d) { return SplitBlock(1, d(block10), 0, 9); }, kAnyCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reopen();
    Submit(70000);  // stream 1, with body left to send
    Take();
    EXPECT_FALSE(Feed(c.bytes(*server_)));
    EXPECT_FALSE(session_->error().empty());
    // Nothing more is taken, not even window.
    EXPECT_FALSE(Feed(WindowUpdate(0, 1000) + WindowUpdate(1, 1000) + Frame(kPing, 0, 0, "8 bytes!")));
    auto frames = Take();
    EXPECT_EQ(DataBytes(frames, 1), 0u);
    if (c.code == kAnyCode) continue;
    auto goaway = std::find_if(frames.begin(), frames.end(), [](const Written& f) { return f.type == kGoaway; });
    ASSERT_NE(goaway, frames.end()) << "no GOAWAY";
    EXPECT_EQ(ReadU32(goaway->payload, 4), uint32_t(c.code)) << session_->error();
  }
}

}  // namespace
}  // namespace kova::backend
