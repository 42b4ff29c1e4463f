/*
 * Runs the client side of one HTTP/2 connection purely in memory: Recv takes the peer's bytes, and
 * whatever must be written gathers in out_ until TakeOutput hands it over. Submit opens a stream
 * at once or links it into a waiting list, and SendBody then appends as much of the body as the
 * windows allow; blocked and waiting streams move on when SETTINGS, WINDOW_UPDATE or a closing
 * stream makes room. Handler callbacks may end streams in the middle of a frame, so Close clears
 * the session's pointers to a stream and the callers check those pointers afterwards. HPACK state
 * is shared by the whole connection, so blocks are encoded in the order they are written, and
 * received ones are accounted for even when their stream is gone. After Fail the session takes no
 * more input.
 */
#include "backend/h2_session.h"

#include <algorithm>
#include <cstring>

#include <nghttp2/nghttp2.h>

#include "base/block_cache.h"

namespace kova::backend {
namespace {

using namespace h2frame;

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// We announce no SETTINGS_MAX_FRAME_SIZE of our own.
constexpr size_t kMaxRecvFrame = 16384;
constexpr int64_t kMaxWindow = 0x7fffffff;
// The largest dynamic table our encoder uses (the protocol's default).
constexpr size_t kEncoderTable = 4096;
// Header blocks longer than this many CONTINUATION frames end the
// connection (a backend could otherwise make us decode forever).
constexpr int kMaxContinuations = 8;
// Acks written while the backend reads none of them.
constexpr size_t kMaxQueuedControl = 1000;

// Network byte order. Each byte is widened first, because shifting a promised int left by 24 could
// reach its sign bit.
uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void Put32(std::string& out, uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

// An HPACK integer with an `n`-bit prefix, `high` holding the bits above it.
// At most 6 bytes for what a block holds.
void PutInt(char*& w, uint8_t high, int n, uint64_t v) {
  // With a 7-bit prefix, 300 does not fit: the prefix is filled with 127, the remaining 173 gives
  // 0xad (45 with the continuation bit), then 0x01. A value equal to max takes this path too, so
  // 127 becomes 0x7f 0x00.
  const uint64_t max = (1u << n) - 1;
  if (v < max) {
    *w++ = char(high | v);
    return;
  }
  *w++ = char(high | max);
  v -= max;
  while (v >= 128) {
    *w++ = char(0x80 | (v & 0x7f));
    v >>= 7;
  }
  *w++ = char(v);
}

// Literals go out without Huffman coding: repeated fields are indexed, and
// the rest is not worth the instructions.
void PutString(char*& w, std::string_view s) {
  // The zero high bit before the 7-bit length marks the string as not Huffman coded.
  PutInt(w, 0x00, 7, s.size());
  std::memcpy(w, s.data(), s.size());
  w += s.size();
}

// The most a field takes encoded (two 6-byte lengths, the index byte).
constexpr size_t kFieldOverhead = 13;

// The static table's entry for the whole field, or 0.
int StaticField(std::string_view name, std::string_view value) {
  // Another value under these names gives 0, and PutField falls back to the name's index from
  // StaticName.
  if (name == ":method") return value == "POST" ? 3 : value == "GET" ? 2 : 0;
  if (name == ":scheme") return value == "http" ? 6 : value == "https" ? 7 : 0;
  return 0;
}

// The static table's entry for the name, or 0 (the names a call sends).
int StaticName(std::string_view name) {
  if (name.empty()) return 0;
  if (name[0] == ':') {
    if (name == ":authority") return 1;
    if (name == ":method") return 2;
    if (name == ":path") return 4;
    if (name == ":scheme") return 6;
    return 0;
  }
  if (name == "content-type") return 31;
  if (name == "user-agent") return 58;
  if (name == "accept") return 19;
  if (name == "accept-encoding") return 16;
  if (name == "accept-language") return 17;
  if (name == "authorization") return 23;
  if (name == "cookie") return 32;
  if (name == "referer") return 51;
  return 0;
}

// Cheap, and only a hint: a match is checked against the stored bytes.
uint64_t Edges(std::string_view s) {
  // From 8 to 15 bytes the two words overlap, and past 16 the middle is not looked at, so strings
  // that differ only there collide. Shorter strings are packed whole: "ab" gives 0x6162. The
  // result depends on the host's byte order, which is fine for a value that never goes on the
  // wire.
  uint64_t a, b;
  if (s.size() >= 8) {
    std::memcpy(&a, s.data(), 8);
    std::memcpy(&b, s.data() + s.size() - 8, 8);
    return a * 0x9e3779b97f4a7c15ull ^ b;
  }
  a = 0;
  for (char c : s) a = (a << 8) | uint8_t(c);
  return a;
}

uint64_t Hash(std::string_view name, std::string_view value) {
  // Different multipliers keep a name and a value from cancelling out when they are equal, and the
  // lengths tell apart strings with the same edges. The final shift brings high bits down, as
  // slots are picked by the hash modulo kSlots.
  uint64_t h = (Edges(name) * 0xff51afd7ed558ccdull) ^ (Edges(value) * 0xc4ceb9fe1a85ec53ull) ^
               ((uint64_t(name.size()) << 32) | value.size());
  return h ^ (h >> 29);
}

// The inflater keeps a pointer to its allocator.
nghttp2_mem* InflaterMemory() {
  static nghttp2_mem mem{nullptr, &BlockMalloc, &BlockFree, &BlockCalloc, &BlockRealloc};
  return &mem;
}

}  // namespace

H2Session::H2Session(Handler* handler, uint32_t first_stream_id, uint32_t connection_window)
    : handler_(handler), next_id_(first_stream_id | 1), connection_window_(connection_window) {
  std::fill(std::begin(slots_), std::end(slots_), -1);
  nghttp2_hd_inflate_new2(&inflater_, InflaterMemory());
  // The preface must be the first bytes sent, with a SETTINGS frame (empty here) right behind it.
  // sizeof counts the terminating NUL, hence the - 1.
  out_.append(kPreface, sizeof kPreface - 1);
  Frame(0, kSettings, 0, 0);
  if (connection_window_ > 65535) {
    // The connection window starts at 65535 by protocol and only WINDOW_UPDATE can raise it:
    // asking for 1048576 sends an increment of 983041. A smaller wish cannot be expressed, so the
    // accounting uses 65535 then.
    WriteWindowUpdate(0, connection_window_ - 65535);
  } else {
    connection_window_ = 65535;
  }
}

H2Session::~H2Session() {
  if (inflater_ != nullptr) nghttp2_hd_inflate_del(inflater_);
}

std::string H2Session::TakeOutput() {
  // Taking the output starts the ack count over, so kMaxQueuedControl limits the acks gathered
  // between two calls.
  queued_control_ = 0;
  std::string taken = std::move(out_);
  // A moved-from string has unspecified contents, and Frame relies on empty() to spot the start of
  // a round.
  out_ = std::string();
  // A round writes about what the last one did (capped, so that one large
  // write does not make every later one take a large block).
  reserve_ = std::clamp<size_t>(taken.size() + taken.size() / 4, 256, 64 << 10);
  return taken;
}

// Writes the 9-byte header only; the caller must append exactly `len` bytes of payload next, or
// the peer loses the frame boundaries. The length is 24 bits, high byte first: 16384 goes out as
// 00 40 00.
void H2Session::Frame(size_t len, uint8_t type, uint8_t flags, int32_t id) {
  if (out_.empty() && out_.capacity() < reserve_) out_.reserve(reserve_);
  char h[9] = {char(len >> 16), char(len >> 8), char(len), char(type), char(flags),
               char((uint32_t(id) >> 24) & 0x7f), char(uint32_t(id) >> 16), char(uint32_t(id) >> 8),
               char(uint32_t(id))};
  out_.append(h, 9);
}

void H2Session::WriteRstStream(int32_t id, uint32_t code) {
  Frame(4, kRstStream, 0, id);
  Put32(out_, code);
}

void H2Session::WriteWindowUpdate(int32_t id, uint32_t increment) {
  Frame(4, kWindowUpdate, 0, id);
  Put32(out_, increment);
}

// Call after appending an ack. The peer decides how many of these we write, so the count is what
// bounds out_ against a stream of PING or SETTINGS.
void H2Session::ControlFrame() {
  if (++queued_control_ > kMaxQueuedControl) Fail(kH2EnhanceYourCalm, "too many control frames unread");
}

// Returns false so that callers can write `return Fail(...)`. The first error wins: later calls
// change neither error_ nor the output. Streams still open are not closed here, and the handler is
// not told of them.
bool H2Session::Fail(uint32_t code, std::string why) {
  if (failed_) return false;
  failed_ = true;
  error_ = Http2ErrorName(code) + ": " + why;
  // Told before the connection closes, should the write still go out.
  Frame(8, kGoaway, 0, 0);
  // GOAWAY names the last stream the peer started, so this is the highest pushed id and not one of
  // ours.
  Put32(out_, uint32_t(max_promised_));
  Put32(out_, code);
  return false;
}

// --- Streams ----------------------------------------------------------------

H2Stream* H2Session::Find(int32_t id) const {
  // Ids 1, 3 and 5 fall on slots 0, 1 and 2; the mask needs kRing to be a power of two. Ids 2 *
  // kRing apart share a slot, and so do 2 and 3, so the id itself must be compared.
  H2Stream* s = ring_[(uint32_t(id) >> 1) & (kRing - 1)];
  if (s != nullptr && s->id == id) return s;
  if (!overflow_.empty()) {
    auto it = overflow_.find(id);
    if (it != overflow_.end()) return it->second;
  }
  return nullptr;
}

void H2Session::Insert(H2Stream* s) {
  H2Stream*& slot = ring_[(uint32_t(s->id) >> 1) & (kRing - 1)];
  if (slot == nullptr) {
    slot = s;
  } else {
    overflow_[s->id] = s;  // a long-lived stream holds the slot
  }
}

void H2Session::Erase(H2Stream* s) {
  // A stream put in overflow_ stays there even after its slot frees up, and a newer stream may
  // hold the slot by now. Comparing pointers tells which of the two places to clear.
  H2Stream*& slot = ring_[(uint32_t(s->id) >> 1) & (kRing - 1)];
  if (slot == s) {
    slot = nullptr;
  } else {
    overflow_.erase(s->id);
  }
}

template <typename Fn>
void ForEachActive(H2Stream* const* ring, size_t n, const std::unordered_map<int32_t, H2Stream*>& overflow,
                   Fn fn) {
  // The ids are copied out first, so `fn` may change the ring or the map without upsetting the
  // walk. Sorting gives rising id order, oldest stream first.
  std::vector<int32_t> ids;
  for (size_t i = 0; i < n; ++i)
    if (ring[i] != nullptr) ids.push_back(ring[i]->id);
  for (const auto& [id, s] : overflow) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (int32_t id : ids) fn(id);
}

bool H2Session::KnownId(int32_t id) const {
  // Ids on each side only rise, so the highest one is enough to tell. True does not mean open:
  // callers take a known id that Find misses for a stream already closed and drop the frame. Zero
  // counts as even, so stream 0 has to be handled before asking.
  return (id & 1) != 0 ? id <= last_opened_ : id <= max_promised_;
}

H2Session::SubmitResult H2Session::Submit(H2Stream* s) {
  // On these two results `s` is left untouched and no OnClose follows. After kOk the stream may
  // still be waiting, and `s` with its fields and message must stay alive until OnClose, since the
  // session keeps the pointer and reads them later.
  if (goaway_ || failed_) return SubmitResult::kGoingAway;
  if (exhausted()) return SubmitResult::kNoStreamIds;
  s->id = -1;
  s->headers_sent = s->local_closed = s->remote_closed = false;
  s->sent = 0;
  s->unacked = 0;
  s->queue_next = nullptr;
  s->queued = s->waiting = false;
  s->open = true;
  ++open_count_;
  // A free slot alone is not enough: while others wait, a new stream goes behind them, so streams
  // open in the order they were submitted.
  if (waiting_head_ == nullptr && active_ < max_concurrent_) {
    OpenStream(s);
  } else {
    s->waiting = true;
    if (waiting_tail_ != nullptr) {
      waiting_tail_->queue_next = s;
    } else {
      waiting_head_ = s;
    }
    waiting_tail_ = s;
  }
  return SubmitResult::kOk;
}

void H2Session::OpenWaiting() {
  while (waiting_head_ != nullptr && active_ < max_concurrent_ && !goaway_ && !failed_) {
    // The conditions are tested again on each turn, because Close runs the handler, which may
    // submit or reset streams.
    H2Stream* s = waiting_head_;
    waiting_head_ = s->queue_next;
    if (waiting_head_ == nullptr) waiting_tail_ = nullptr;
    s->queue_next = nullptr;
    // Cleared before Close can run: Close would otherwise search the list for a stream that has
    // just been unlinked and run off its end.
    s->waiting = false;
    if (exhausted()) {
      Close(s, kH2RefusedStream);  // never sent: the link sends it again elsewhere
    } else {
      OpenStream(s);
    }
  }
  // Ids used up: what still waits can go elsewhere now, not after a slot frees.
  while (exhausted() && waiting_head_ != nullptr && !failed_) Close(waiting_head_, kH2RefusedStream);
}

void H2Session::OpenStream(H2Stream* s) {
  // The id is given out here and not in Submit, so ids rise in the order HEADERS are written, and
  // a stream cancelled while waiting uses none.
  s->id = int32_t(next_id_);
  next_id_ += 2;
  last_opened_ = s->id;
  s->headers_sent = true;
  s->send_window = initial_window_;
  ++active_;
  Insert(s);
  // A gRPC body always has its prefix: END_STREAM goes with the last DATA.
  const size_t at = out_.size();
  Frame(0, kHeaders, 0, s->id);
  EncodeBlock(*s);
  // The length is known only after encoding, so the header went out with 0 and is patched in
  // place. A block of 300 bytes sets the three length bytes to 0, 1 and 44; the flags sit at
  // offset 4.
  const size_t len = out_.size() - at - 9;
  if (len <= max_frame_) {
    out_[at] = char(len >> 16);
    out_[at + 1] = char(len >> 8);
    out_[at + 2] = char(len);
    out_[at + 4] = char(kEndHeaders);
  } else {
    // Rare: metadata past one frame goes on in CONTINUATION frames.
    std::string block = out_.substr(at + 9);
    // The block is cut up and not encoded again, as encoding has already changed the table. With
    // 40000 bytes and frames of 16384, this gives HEADERS of 16384, CONTINUATION of 16384 and a
    // last one of 7232 with END_HEADERS. No other frame may come in between.
    out_.resize(at);
    size_t off = 0;
    while (off < block.size()) {
      size_t n = std::min<size_t>(max_frame_, block.size() - off);
      bool last = off + n == block.size();
      if (off == 0) {
        Frame(n, kHeaders, last ? kEndHeaders : 0, s->id);
      } else {
        Frame(n, kContinuation, last ? kEndHeaders : 0, s->id);
      }
      out_.append(block, off, n);
      off += n;
    }
  }
  SendBody(s);
}

void H2Session::SendBody(H2Stream* s) {
  // Prefix and message are sent as one run of bytes, with s->sent counting over both, so a call
  // can resume at any point. The prefix keeps the total above zero, so even an empty message gets
  // a DATA frame to carry END_STREAM.
  const size_t first = sizeof s->prefix;
  const size_t total = first + s->message->size();
  while (s->sent < total) {
    int64_t allow = std::min(s->send_window, send_window_);
    // A stream's window can be negative after the peer lowers its initial window. The queued flag
    // keeps a stream from entering blocked_ twice.
    if (allow <= 0) {
      if (!s->queued) {
        s->queued = true;
        blocked_.push_back(s);
      }
      return;
    }
    // With 100000 bytes to go, a window of 70000 and frames of 16384, four full frames and one of
    // 4464 go out, and the stream is then blocked.
    size_t n = std::min<size_t>({size_t(allow), max_frame_, total - s->sent});
    bool last = s->sent + n == total;
    Frame(n, kData, last ? kEndStream : 0, s->id);
    size_t at = s->sent, left = n;
    // A small window can end a frame inside the prefix, so the rest of the prefix may open the
    // next one.
    if (at < first) {
      size_t k = std::min(left, first - at);
      out_.append(s->prefix + at, k);
      at += k;
      left -= k;
    }
    if (left > 0) out_.append(s->message->data() + (at - first), left);
    s->sent += uint32_t(n);
    s->send_window -= int64_t(n);
    send_window_ -= int64_t(n);
  }
  s->local_closed = true;
}

void H2Session::SendBlocked() {
  if (blocked_.empty() || send_window_ <= 0) return;
  std::vector<H2Stream*> blocked;
  // Swapped out because SendBody puts a stream back in blocked_ when its own window is still shut.
  // It calls no handler, so the pointers in the local list stay valid throughout the loop.
  blocked.swap(blocked_);
  for (size_t i = 0; i < blocked.size(); ++i) {
    H2Stream* s = blocked[i];
    s->queued = false;
    SendBody(s);
    // If this stream is unfinished, SendBody has already queued it again, so the copy starts at i
    // + 1. The copied ones still have `queued` set, as Close needs to find them.
    if (send_window_ <= 0) {
      // The rest keep their turn.
      for (size_t j = i + 1; j < blocked.size(); ++j) blocked_.push_back(blocked[j]);
      break;
    }
  }
}

void H2Session::Reset(H2Stream* s, uint32_t code) {
  if (!s->open) return;
  // A stream still waiting has no id the peer knows, so it ends without a frame.
  if (s->headers_sent) WriteRstStream(s->id, code);
  Close(s, code);
}

void H2Session::StreamError(H2Stream* s, uint32_t code) { Reset(s, code); }

void H2Session::MaybeClose(H2Stream* s) {
  // The peer's end decides: once it has sent END_STREAM the call is over, whether or not our body
  // is out.
  if (!s->open || !s->remote_closed) return;
  if (!s->local_closed) {
    // The backend answered before taking the whole request: stop sending.
    WriteRstStream(s->id, kH2NoError);
  }
  Close(s, kH2NoError);
}

void H2Session::Close(H2Stream* s, uint32_t code) {
  if (!s->open) return;
  // Cleared first, so a nested Reset or Close of the same stream returns at once and OnClose is
  // called once.
  s->open = false;
  --open_count_;
  // Copied to a local because `s` may not be read after OnClose.
  const bool was_active = s->headers_sent;
  if (was_active) {
    Erase(s);
    --active_;
  }
  if (s->queued) {
    s->queued = false;
    blocked_.erase(std::find(blocked_.begin(), blocked_.end(), s));
  }
  if (s->waiting) {
    s->waiting = false;
    // `link` points at whichever pointer leads to the current stream, so removing the head and
    // removing from the middle are the same step. `prev` is kept only to repair the tail.
    H2Stream** link = &waiting_head_;
    H2Stream* prev = nullptr;
    while (*link != s) {
      prev = *link;
      link = &(*link)->queue_next;
    }
    *link = s->queue_next;
    if (waiting_tail_ == s) waiting_tail_ = prev;
    s->queue_next = nullptr;
  }
  // This is how callers further up the stack learn that the stream ended: Recv skips the rest of
  // its DATA, header decoding goes on without the handler, and the current_ checks fail without
  // touching `s`.
  if (block_stream_ == s) block_stream_ = nullptr;
  if (data_stream_ == s) data_stream_ = nullptr;
  if (current_ == s) current_ = nullptr;
  handler_->OnClose(s, code);  // `s` may be gone now
  // Only a stream that counted in active_ frees a slot for a waiting one.
  if (was_active) OpenWaiting();
}

// --- Receiving --------------------------------------------------------------

bool H2Session::Recv(const uint8_t* p, size_t n) {
  // Input may be cut at any byte: head_, left_, payload_ and the flags carry a partial frame over
  // to the next call. A false return is final.
  if (failed_) return false;
  while (n > 0 || (in_payload_ && left_ == 0)) {
    if (!in_payload_) {
      if (head_have_ == 0 && n >= 9) {
        std::memcpy(head_, p, 9);
        p += 9;
        n -= 9;
      } else {
        // If 4 bytes came earlier and 20 come now, 5 complete the header and 15 are left for the
        // payload.
        size_t take = std::min(9 - head_have_, n);
        std::memcpy(head_ + head_have_, p, take);
        head_have_ += take;
        p += take;
        n -= take;
        if (head_have_ < 9) break;
        head_have_ = 0;
      }
      left_ = (size_t(head_[0]) << 16) | (size_t(head_[1]) << 8) | head_[2];
      type_ = head_[3];
      flags_ = head_[4];
      stream_id_ = int32_t(Get32(head_ + 5) & 0x7fffffff);
      // Checked before any payload is stored, so payload_ cannot grow past one frame.
      if (left_ > kMaxRecvFrame) return Fail(kH2FrameSizeError, "frame of " + std::to_string(left_) + " bytes");
      // From HEADERS to END_HEADERS nothing else may arrive, not even frames of other streams.
      if (in_block_ && type_ != kContinuation) return Fail(kH2ProtocolError, "expected CONTINUATION");
      in_payload_ = true;
      payload_.clear();
      if (type_ == kData && !OnDataFrameStart(flags_, stream_id_, left_)) return false;
    }
    if (type_ == kData) {
      // The pad length can arrive in a later call than the header. A frame of 10 bytes with
      // padding 3 leaves 9 after this byte: 6 of data, then 3 skipped.
      if (need_pad_length_ && n > 0) {
        need_pad_length_ = false;
        pad_left_ = *p++;
        --n;
        --left_;
        if (pad_left_ > left_) return Fail(kH2ProtocolError, "padding longer than DATA");
      }
      size_t take = std::min(n, left_ - pad_left_);
      if (take > 0) {
        // Null when the stream was refused, already closed, or closed by the handler partway. The
        // bytes are still consumed, to reach the next frame.
        if (data_stream_ != nullptr) handler_->OnData(data_stream_, p, take);
        p += take;
        n -= take;
        left_ -= take;
      }
      if (left_ == pad_left_) {
        size_t skip = std::min(n, pad_left_);
        p += skip;
        n -= skip;
        left_ -= skip;
        pad_left_ -= skip;
      }
      if (left_ > 0 || need_pad_length_) continue;
      in_payload_ = false;
      H2Stream* s = data_stream_;
      data_stream_ = nullptr;
      if (s != nullptr && (flags_ & kEndStream) != 0) {
        s->remote_closed = true;
        MaybeClose(s);
      }
    } else if (payload_.empty() && n >= left_) {
      // The whole payload is at hand, so it is used in place without a copy. The parser's state is
      // moved past the frame before OnFrame runs.
      const uint8_t* q = p;
      size_t len = left_;
      p += len;
      n -= len;
      left_ = 0;
      in_payload_ = false;
      if (!OnFrame(type_, flags_, stream_id_, q, len)) return false;
    } else {
      size_t take = std::min(n, left_);
      payload_.append(reinterpret_cast<const char*>(p), take);
      p += take;
      n -= take;
      left_ -= take;
      if (left_ > 0) continue;
      in_payload_ = false;
      std::string frame = std::move(payload_);
      payload_.clear();
      if (!OnFrame(type_, flags_, stream_id_, reinterpret_cast<const uint8_t*>(frame.data()), frame.size()))
        return false;
    }
    if (failed_) return false;
  }
  return !failed_;
}

bool H2Session::OnDataFrameStart(uint8_t flags, int32_t id, size_t len) {
  if (id == 0) return Fail(kH2ProtocolError, "DATA on stream 0");
  // Flow control counts the whole payload, padding included. This is charged before the stream is
  // looked up, since DATA for a closed stream uses up the connection window too.
  if (conn_unacked_ + len > connection_window_) return Fail(kH2FlowControlError, "DATA past the connection window");
  need_pad_length_ = (flags & kPadded) != 0;
  pad_left_ = 0;
  if (need_pad_length_ && len == 0) return Fail(kH2FrameSizeError, "padded DATA without its pad length");
  // What arrives is taken at once: the window opens again as it is used.
  conn_unacked_ += len;
  // With a window of 65535 the threshold is 32767, so after two frames of 16384 one update of
  // 32768 goes out.
  if (conn_unacked_ >= connection_window_ / 2) {
    WriteWindowUpdate(0, uint32_t(conn_unacked_));
    conn_unacked_ = 0;
  }
  data_stream_ = nullptr;
  if (!KnownId(id)) return Fail(kH2ProtocolError, "DATA on stream " + std::to_string(id) + ", never opened");
  H2Stream* s = Find(id);
  if (s == nullptr) return true;  // closed on our side: dropped
  // The errors below end the stream and not the connection. data_stream_ stays null, so Recv skips
  // the payload.
  if (s->remote_closed) {
    StreamError(s, kH2StreamClosed);
    return !failed_;
  }
  if (s->unacked + len > kStreamWindow) {
    StreamError(s, kH2FlowControlError);
    return !failed_;
  }
  s->unacked += uint32_t(len);
  // After END_STREAM nothing more will come, so the stream's window is not reopened.
  if ((flags & kEndStream) == 0 && s->unacked >= kStreamWindow / 2) {
    WriteWindowUpdate(id, s->unacked);
    s->unacked = 0;
  }
  data_stream_ = s;
  return true;
}

// Gets complete payloads; `p` points into the caller's buffer and is valid only during the call.
// DATA does not come here, as Recv streams it.
bool H2Session::OnFrame(uint8_t type, uint8_t flags, int32_t id, const uint8_t* p, size_t len) {
  switch (type) {
    case kHeaders:
    case kPushPromise:
      return OnHeadersFrame(type, flags, id, p, len);
    case kContinuation:
      if (!in_block_ || id != block_id_) return Fail(kH2ProtocolError, "CONTINUATION out of place");
      if (++continuations_ > kMaxContinuations) return Fail(kH2EnhanceYourCalm, "too many CONTINUATION frames");
      return OnBlockFragment(p, len, (flags & kEndHeaders) != 0);
    case kPriority:
      if (id == 0) return Fail(kH2ProtocolError, "PRIORITY on stream 0");
      if (len != 5) {
        if (H2Stream* s = Find(id)) StreamError(s, kH2FrameSizeError);
      }
      return !failed_;
    case kRstStream: {
      if (id == 0) return Fail(kH2ProtocolError, "RST_STREAM on stream 0");
      if (len != 4) return Fail(kH2FrameSizeError, "RST_STREAM of " + std::to_string(len) + " bytes");
      if (!KnownId(id)) return Fail(kH2ProtocolError, "RST_STREAM on stream " + std::to_string(id) + ", never opened");
      if (H2Stream* s = Find(id)) {
        uint32_t code = Get32(p);
        // OnReset may itself end the stream, and `s` may then be gone. Close would have cleared
        // current_, so comparing pointers settles it without reading `s`.
        current_ = s;
        handler_->OnReset(s, code);
        if (current_ == s) Close(s, code);
        current_ = nullptr;
      }
      return !failed_;
    }
    case kSettings:
      if (id != 0) return Fail(kH2ProtocolError, "SETTINGS on stream " + std::to_string(id));
      return OnSettingsFrame(flags, p, len);
    case kPing:
      if (id != 0) return Fail(kH2ProtocolError, "PING on stream " + std::to_string(id));
      if (len != 8) return Fail(kH2FrameSizeError, "PING of " + std::to_string(len) + " bytes");
      if ((flags & kAck) == 0) {
        Frame(8, kPing, kAck, 0);
        out_.append(reinterpret_cast<const char*>(p), 8);
        ControlFrame();
      }
      return !failed_;
    case kGoaway:
      if (id != 0) return Fail(kH2ProtocolError, "GOAWAY on stream " + std::to_string(id));
      if (len < 8) return Fail(kH2FrameSizeError, "GOAWAY of " + std::to_string(len) + " bytes");
      return OnGoawayFrame(p, len);
    case kWindowUpdate:
      if (len != 4) return Fail(kH2FrameSizeError, "WINDOW_UPDATE of " + std::to_string(len) + " bytes");
      return OnWindowUpdate(id, p, len);
    default:
      return true;  // unknown types are ignored
  }
}

bool H2Session::OnHeadersFrame(uint8_t type, uint8_t flags, int32_t id, const uint8_t* p, size_t len) {
  const char* what = type == kHeaders ? "HEADERS" : "PUSH_PROMISE";
  if (id == 0) return Fail(kH2ProtocolError, std::string(what) + " on stream 0");
  // A padded HEADERS of 30 bytes with padding 4 and a priority loses 1, 5 and 4 bytes, which
  // leaves a block of 20. The padding is compared with what remains after the fixed parts.
  size_t pad = 0;
  if ((flags & kPadded) != 0) {
    if (len < 1) return Fail(kH2FrameSizeError, std::string(what) + " without its pad length");
    pad = *p++;
    --len;
  }
  int32_t promised = 0;
  if (type == kHeaders && (flags & kPriorityFlag) != 0) {
    if (len < 5) return Fail(kH2FrameSizeError, "HEADERS too short for its priority");
    p += 5;
    len -= 5;
  } else if (type == kPushPromise) {
    if (len < 4) return Fail(kH2FrameSizeError, "PUSH_PROMISE too short");
    promised = int32_t(Get32(p) & 0x7fffffff);
    p += 4;
    len -= 4;
  }
  if (pad > len) return Fail(kH2ProtocolError, std::string(what) + " padding longer than the frame");
  len -= pad;

  // Null means the block is decoded but reported to nobody. Even an unwanted block must go
  // through, or later blocks would refer to table entries we lack.
  block_stream_ = nullptr;
  if (type == kPushPromise) {
    if ((id & 1) == 0 || id > last_opened_) return Fail(kH2ProtocolError, "PUSH_PROMISE on a stream we did not open");
    if (promised == 0 || (promised & 1) != 0 || promised <= max_promised_)
      return Fail(kH2ProtocolError, "PUSH_PROMISE of stream " + std::to_string(promised));
    // Nothing of ours asks for pushed streams: refused, its block decoded
    // only to keep the table in step.
    max_promised_ = promised;
    WriteRstStream(promised, kH2Cancel);
  } else if ((id & 1) == 0) {
    if (id > max_promised_)
      return Fail(kH2ProtocolError, "HEADERS on stream " + std::to_string(id) + ", never promised");
  } else if (id > last_opened_) {
    return Fail(kH2ProtocolError, "HEADERS on stream " + std::to_string(id) + ", never opened");
  } else if (H2Stream* s = Find(id)) {
    if (s->remote_closed) {
      StreamError(s, kH2StreamClosed);
    } else {
      block_stream_ = s;
      handler_->OnBeginHeaders(s);
    }
  }
  in_block_ = true;
  block_id_ = id;
  continuations_ = 0;
  // END_STREAM is on the HEADERS frame even when CONTINUATION frames follow, so it is kept until
  // the block ends.
  block_end_stream_ = type == kHeaders && (flags & kEndStream) != 0;
  capture_ = nullptr;
  if (type == kHeaders && (flags & kEndHeaders) != 0 && OnlyIndexed(p, len)) {
    if (const DecodedBlock* d = FindDecoded(p, len)) {
      for (const HeaderField& f : d->fields) {
        // OnHeader may have ended the stream.
        if (block_stream_ == nullptr) break;
        handler_->OnHeader(block_stream_, f.name, f.value);
      }
      in_block_ = false;
      EndBlock();
      return !failed_;
    }
    capture_ = &decoded_[next_decoded_++ % kDecodedBlocks];
    capture_->bytes.assign(reinterpret_cast<const char*>(p), len);
    capture_->fields.clear();
    // No generation matches this value, so the entry cannot be found until OnBlockFragment has
    // decoded the whole block and stamps it.
    capture_->generation = ~uint64_t{0};
  } else {
    ++decoder_generation_;  // the block may change the decoder's table
  }
  return OnBlockFragment(p, len, (flags & kEndHeaders) != 0);
}

// A block of one-byte indexed fields only (RFC 7541, 6.1) adds nothing to
// the decoder's table: while the table stays as it was, the same bytes
// decode to the same fields. A backend sends its usual header and trailer
// blocks so once its table holds their fields.
bool H2Session::OnlyIndexed(const uint8_t* p, size_t len) {
  if (len == 0 || len > kDecodedBytes) return false;
  // Bytes 0x81 to 0xfe are the indexes 1 to 126. 0x80 is index 0, which is invalid; 0xff starts a
  // longer index; anything lower is a literal or a table size update.
  for (size_t i = 0; i < len; ++i)
    if (p[i] <= 0x80 || p[i] == 0xff) return false;
  return true;
}

const H2Session::DecodedBlock* H2Session::FindDecoded(const uint8_t* p, size_t len) const {
  for (const DecodedBlock& d : decoded_) {
    if (d.generation == decoder_generation_ && d.bytes.size() == len && std::memcmp(d.bytes.data(), p, len) == 0)
      return &d;
  }
  return nullptr;
}

bool H2Session::OnBlockFragment(const uint8_t* p, size_t len, bool last) {
  for (;;) {
    nghttp2_nv nv;
    int out_flags = 0;
    // Each call gives at most one field, so the loop runs until the fragment is used up. Running
    // out is normal before END_HEADERS and an error after it.
    ssize_t k = nghttp2_hd_inflate_hd2(inflater_, &nv, &out_flags, p, len, last ? 1 : 0);
    if (k < 0) return Fail(kH2CompressionError, "header block does not decode");
    p += k;
    len -= size_t(k);
    if ((out_flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
      std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      if (capture_ != nullptr) capture_->fields.push_back({std::string(name), std::string(value)});
      if (block_stream_ != nullptr) handler_->OnHeader(block_stream_, name, value);
    }
    if ((out_flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      // Required before the inflater can take the next block.
      nghttp2_hd_inflate_end_headers(inflater_);
      if (capture_ != nullptr) capture_->generation = decoder_generation_;
      capture_ = nullptr;
      break;
    }
    if ((out_flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && (len == 0 || k == 0)) {
      if (last) return Fail(kH2CompressionError, "header block cut short");
      break;
    }
  }
  if (last) {
    in_block_ = false;
    EndBlock();
  }
  return !failed_;
}

void H2Session::EndBlock() {
  H2Stream* s = block_stream_;
  block_stream_ = nullptr;
  if (s == nullptr) return;
  // block_end_stream_ is read and remote_closed set before the handler runs. current_ then takes
  // over from block_stream_ as the sign that `s` is still open.
  const bool end = block_end_stream_;
  if (end) s->remote_closed = true;
  current_ = s;
  handler_->OnHeaders(s, end);
  if (current_ == s && end) MaybeClose(s);
  current_ = nullptr;
}

bool H2Session::OnSettingsFrame(uint8_t flags, const uint8_t* p, size_t len) {
  if ((flags & kAck) != 0) {
    if (len != 0) return Fail(kH2FrameSizeError, "SETTINGS ack with a payload");
    return true;
  }
  if (len % 6 != 0) return Fail(kH2FrameSizeError, "SETTINGS of " + std::to_string(len) + " bytes");
  for (size_t i = 0; i < len; i += 6) {
    const uint16_t key = uint16_t((p[i] << 8) | p[i + 1]);
    const uint32_t value = Get32(p + i + 2);
    switch (key) {
      case kHeaderTableSize: {
        // The peer may allow more, but we use at most 4096: a value of 65536 leaves a table of
        // 4096 as it is.
        size_t max = std::min<size_t>(value, kEncoderTable);
        if (max != table_max_) {
          ++encoder_generation_;
          // The lowest size since the last block must be announced as well as the final one. If
          // the peer goes to 0 and back to 4096 before we send again, its table was emptied, and
          // the next block starts with both sizes.
          pending_min_size_ = std::min(pending_min_size_, max);
          table_max_ = max;
          size_update_ = true;
          Evict(max);
        }
        break;
      }
      case kEnablePush:
        if (value > 1) return Fail(kH2ProtocolError, "SETTINGS_ENABLE_PUSH of " + std::to_string(value));
        break;
      case kMaxConcurrentStreams:
        // Lowering this ends no stream; new ones wait until active_ falls below it.
        max_concurrent_ = value;
        break;
      case kInitialWindowSize: {
        if (value > uint32_t(kMaxWindow)) return Fail(kH2FlowControlError, "SETTINGS_INITIAL_WINDOW_SIZE too large");
        // Open streams move by the difference: one with 5535 left of 65535 goes to -43616 when the
        // new value is 16384, and sends again once updates bring it above zero. The connection
        // window is not touched.
        const int64_t delta = int64_t(value) - initial_window_;
        initial_window_ = value;
        if (delta == 0) break;
        bool overflow = false;
        ForEachActive(ring_, kRing, overflow_, [&](int32_t sid) {
          H2Stream* s = Find(sid);
          s->send_window += delta;
          if (s->send_window > kMaxWindow) overflow = true;
        });
        if (overflow) return Fail(kH2FlowControlError, "a stream's window past 2^31-1");
        break;
      }
      case kMaxFrameSize:
        if (value < 16384 || value > 16777215)
          return Fail(kH2ProtocolError, "SETTINGS_MAX_FRAME_SIZE of " + std::to_string(value));
        max_frame_ = value;
        break;
      default:
        break;  // MAX_HEADER_LIST_SIZE is advisory; unknown ones are ignored
    }
  }
  // The ack follows the values being applied and precedes any frame that relies on them, such as
  // the DATA and HEADERS written below.
  Frame(0, kSettings, kAck, 0);
  ControlFrame();
  if (failed_) return false;
  if (!settings_seen_) {
    settings_seen_ = true;
    handler_->OnSettings();
  }
  SendBlocked();
  OpenWaiting();
  return !failed_;
}

bool H2Session::OnWindowUpdate(int32_t id, const uint8_t* p, size_t) {
  const int64_t inc = Get32(p) & 0x7fffffff;
  if (id == 0) {
    if (inc == 0) return Fail(kH2ProtocolError, "WINDOW_UPDATE of 0 on the connection");
    // `inc` is 64 bits wide, so a sum past the limit shows up here and does not wrap.
    if (send_window_ + inc > kMaxWindow) return Fail(kH2FlowControlError, "the connection's window past 2^31-1");
    send_window_ += inc;
    SendBlocked();
    return !failed_;
  }
  if (!KnownId(id)) return Fail(kH2ProtocolError, "WINDOW_UPDATE on stream " + std::to_string(id) + ", never opened");
  H2Stream* s = Find(id);
  if (s == nullptr) return true;
  if (inc == 0) {
    StreamError(s, kH2ProtocolError);
  } else if (s->send_window + inc > kMaxWindow) {
    StreamError(s, kH2FlowControlError);
  } else {
    s->send_window += inc;
    // A stream that is not queued has no body held back, so the larger window needs no action.
    if (s->queued) SendBlocked();
  }
  return !failed_;
}

bool H2Session::OnGoawayFrame(const uint8_t* p, size_t) {
  const int32_t last = int32_t(Get32(p) & 0x7fffffff);
  const bool first = !goaway_;
  // Set before any Close, so a Submit from the handler is turned away and OpenWaiting starts
  // nothing.
  goaway_ = true;
  if (first) handler_->OnGoaway(last);
  // What the backend never saw (or never got) can go elsewhere.
  while (waiting_head_ != nullptr) Close(waiting_head_, kH2RefusedStream);
  // Closing waits until the walk is done. With 3, 5, 7 and 9 open and a last id of 5, streams 7
  // and 9 are refused. OnClose may end others in the list, so each is looked up again.
  std::vector<int32_t> refused;
  ForEachActive(ring_, kRing, overflow_, [&](int32_t sid) {
    if (sid > last) refused.push_back(sid);
  });
  for (int32_t sid : refused) {
    if (H2Stream* s = Find(sid)) Close(s, kH2RefusedStream);
  }
  return !failed_;
}

// --- The request encoder ------------------------------------------------------

int32_t H2Session::FindEntry(uint64_t hash, std::string_view name, std::string_view value) const {
  // Linear probing: an empty slot ends the search, while a slot of an evicted entry is stepped
  // over, since a live one may lie behind it. `k` stops the loop when no slot is empty.
  for (size_t i = hash % kSlots, k = 0; k < kSlots; i = (i + 1) % kSlots, ++k) {
    int32_t e = slots_[i];
    if (e < 0) return -1;
    if (size_t(e) < table_start_) continue;  // evicted
    const Entry& x = table_[size_t(e)];
    if (x.hash == hash && x.name == name && x.value == value) return e;
  }
  return -1;
}

void H2Session::Rehash() {
  // Drops the evicted entries and the slots that pointed at them.
  table_.erase(table_.begin(), table_.begin() + ptrdiff_t(table_start_));
  // Positions in table_ shift down, so the slots are rebuilt. Entry numbers stay the same, and
  // with them the indexes sent to the peer.
  table_start_ = 0;
  std::fill(std::begin(slots_), std::end(slots_), -1);
  for (size_t e = 0; e < table_.size(); ++e) {
    size_t i = table_[e].hash % kSlots;
    while (slots_[i] >= 0) i = (i + 1) % kSlots;
    slots_[i] = int32_t(e);
  }
}

void H2Session::Evict(size_t max) {
  // Oldest first, as the peer's decoder does; both sides must agree on what is left. Only
  // table_start_ moves here.
  while (table_size_ > max && table_start_ < table_.size()) {
    table_size_ -= table_[table_start_].size;
    ++table_start_;
  }
  // The live entries number at most 4096 / 32; evicted ones are cleared out
  // before they crowd the slots.
  if (table_start_ >= 64) Rehash();
}

void H2Session::AddEntry(uint64_t hash, std::string_view name, std::string_view value) {
  // HPACK counts 32 bytes on top of the text: content-type with application/grpc takes 60.
  // PutField admits nothing above three quarters of table_max_, so the subtraction below cannot
  // wrap.
  const size_t size = name.size() + value.size() + 32;
  ++encoder_generation_;
  Evict(table_max_ - size);
  table_.push_back(Entry{std::string(name), std::string(value), hash, inserted_++, size});
  table_size_ += size;
  // Looked up after Evict, which may rebuild the slots. The slot of an evicted entry can be taken
  // over.
  size_t i = hash % kSlots;
  while (slots_[i] >= 0 && size_t(slots_[i]) >= table_start_) i = (i + 1) % kSlots;
  slots_[i] = int32_t(table_.size() - 1);
}

void H2Session::PutField(char*& w, std::string_view name, std::string_view value, bool never_index) {
  if (never_index) {
    // 0x10 marks a literal that must never be indexed. It leaves the table alone, so a value that
    // changes with each call does not disturb saved blocks.
    int n = StaticName(name);
    PutInt(w, 0x10, 4, uint64_t(n));
    if (n == 0) PutString(w, name);
    PutString(w, value);
    return;
  }
  if (int i = StaticField(name, value)) {
    PutInt(w, 0x80, 7, uint64_t(i));
    return;
  }
  const size_t size = name.size() + value.size() + 32;
  // A field that would take most of the table would only push out the
  // fields every call repeats.
  const bool index = size <= table_max_ * 3 / 4;
  uint64_t hash = 0;
  if (index) {
    hash = Hash(name, value);
    int32_t e = FindEntry(hash, name, value);
    if (e >= 0) {
      // The static table ends at 61, so 62 is the newest entry. With inserted_ at 10, entry number
      // 7 gets index 64.
      PutInt(w, 0x80, 7, 62 + (inserted_ - 1 - table_[size_t(e)].number));
      return;
    }
  }
  const int n = StaticName(name);
  // 0x40 tells the peer to add the field to its table, 0x00 not to. Name 31 goes out as 0x5f in
  // the first form and as 0x0f 0x10 in the second. AddEntry below must follow the first form
  // exactly.
  PutInt(w, index ? 0x40 : 0x00, index ? 6 : 4, uint64_t(n));
  if (n == 0) PutString(w, name);
  PutString(w, value);
  if (index) AddEntry(hash, name, value);
}

bool H2Session::EncodedBlock::Matches(const H2Stream& s) const {
  const std::vector<HeaderField>& f = *s.fields;
  const size_t n = f.size(), more = s.extra != nullptr ? s.extra->size() : 0;
  if (n + more != fields.size()) return false;
  // When the same kept vector was encoded, its fields are not compared at all, so a vector sent
  // with fields_kept must not change. The extra fields are compared in any case.
  if (!s.fields_kept || kept != s.fields) {
    // The method's path tells most blocks apart.
    if (n > 2 && f[2].value != fields[2].value) return false;
    for (size_t i = 0; i < n; ++i)
      if (f[i].name != fields[i].name || f[i].value != fields[i].value) return false;
  }
  for (size_t i = 0; i < more; ++i) {
    const HeaderField& x = (*s.extra)[i];
    if (x.name != fields[n + i].name || x.value != fields[n + i].value) return false;
  }
  return true;
}

void H2Session::EncodeBlock(const H2Stream& s) {
  const std::vector<HeaderField>& fields = *s.fields;
  static const std::vector<HeaderField> kNone;
  const std::vector<HeaderField>& extra = s.extra != nullptr ? *s.extra : kNone;
  const std::string_view timeout(s.timeout, s.timeout_len);
  // A block of the same fields as one encoded while the table has not
  // changed since encodes to the same bytes (grpc-timeout aside).
  if (!size_update_) {
    // Skipped while a size update is pending, as that has to open the next block.
    for (const EncodedBlock& e : encoded_) {
      if (e.generation != encoder_generation_ || !e.Matches(s)) continue;
      out_.append(e.head);
      if (!timeout.empty()) {
        // The index byte, two length bytes and the 12 letters of the name make 15, so 16 plus the
        // value is enough while the value is under 127 bytes.
        char buf[16 + sizeof s.timeout];
        char* w = buf;
        PutField(w, "grpc-timeout", timeout, true);
        out_.append(buf, size_t(w - buf));
      }
      out_.append(e.tail);
      return;
    }
  }
  size_t bound = 2 * 6 + timeout.size() + 12 + kFieldOverhead;
  for (const auto* part : {&fields, &extra})
    for (const HeaderField& f : *part) bound += f.name.size() + f.value.size() + kFieldOverhead;
  const size_t at = out_.size();
  // Grown to the upper bound first and cut back at the end: `w` and the marks below point into
  // out_, which must not reallocate while fields are written.
  out_.resize(at + bound);
  char* const begin = out_.data() + at;
  char* w = begin;
  if (size_update_) {
    // The smaller size goes first. 0 is written as 0x20, and 4096 as 0x3f 0xe1 0x1f.
    if (pending_min_size_ < table_max_) PutInt(w, 0x20, 5, pending_min_size_);
    PutInt(w, 0x20, 5, table_max_);
    size_update_ = false;
    pending_min_size_ = SIZE_MAX;
  }
  // Taken after the size updates, so that these do not end up in a saved block.
  const char* fields_begin = w;
  const uint64_t generation_before = encoder_generation_;
  const char* head_end = nullptr;
  const char* tail_begin = nullptr;
  const size_t n = fields.size();
  for (size_t i = 0; i < n + extra.size(); ++i) {
    // The timeout goes in front of this field and splits the block into head and tail, so a saved
    // block can be sent with another timeout. With too few fields it goes last, below.
    if (i == kTimeoutField) {
      head_end = w;
      if (!timeout.empty()) PutField(w, "grpc-timeout", timeout, true);
      tail_begin = w;
    }
    const HeaderField& f = i < n ? fields[i] : extra[i - n];
    PutField(w, f.name, f.value, false);
  }
  if (head_end == nullptr) {
    head_end = w;
    if (!timeout.empty()) PutField(w, "grpc-timeout", timeout, true);
    tail_begin = w;
  }
  const char* end = w;
  // A block that added entries would come out differently next time, as indexes in place of
  // literals. So a new set of fields is usually saved on its second sending, once the table holds
  // them.
  if (encoder_generation_ == generation_before) {
    // Nothing was added to the table: these bytes hold while it stays so.
    EncodedBlock& e = encoded_[next_encoded_++ % kEncodedBlocks];
    e.fields = fields;
    e.fields.insert(e.fields.end(), extra.begin(), extra.end());
    e.kept = s.fields_kept ? s.fields : nullptr;
    e.head.assign(fields_begin, head_end);
    e.tail.assign(tail_begin, end);
    e.generation = encoder_generation_;
  }
  out_.resize(at + size_t(end - begin));
}

}  // namespace kova::backend
