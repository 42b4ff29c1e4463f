/*
 * Turns unary gRPC calls into HTTP/2 header fields and framed messages, and turns the backend's
 * replies back into metadata, a status and a message. On the way out, MethodFields, the optional
 * grpc-timeout and AppendMetadataFields give the fields in that order, and MethodHeads keeps one
 * built list per path for all threads to share. On the way in, a header block is a range of
 * ReceivedFields that ReadBlock takes through GatherFields, CheckBlock and then one of the two
 * status readers. Body bytes go to a MessageReader: KeepInRead tells whether a read can be held in
 * place, FeedKept holds it, Feed copies it, and TakeMessage joins what was gathered.
 */
#include "backend/protocol.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "base/base64.h"
#include "base/reason_phrase.h"
#include "base/strings.h"
#include "base/text.h"
#include "google/rpc/status.pb.h"

namespace kova::backend {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "-bin" values may arrive padded or not; a length that is a multiple of
// four is read as padded.
bool DecodeBinValue(std::string_view in, std::string* out, std::string* error) {
  // One byte "a" may arrive as "YQ==" (4 characters, padded) or "YQ" (2, raw). Three bytes give 4
  // characters in both forms, so the padded decoder fits them too.
  size_t offset = 0;
  bool ok = in.size() % 4 == 0 ? Base64Decode(in, out, &offset) : Base64DecodeRaw(in, out, &offset);
  if (!ok && error != nullptr) *error = Base64ErrorText(offset);
  return ok;
}

// Response fields that never become metadata.
bool IsReservedReplyKey(std::string_view key) {
  static constexpr std::string_view kReserved[] = {
      "te", "grpc-status", "grpc-message", "grpc-message-type", "grpc-timeout", "grpc-encoding",
      "grpc-status-details-bin"};
  for (auto r : kReserved)
    if (key == r) return true;
  return false;
}

}  // namespace

// Picks the finest unit whose value fits in eight digits, the most grpc-timeout allows. 150 ms is
// 150000000n, nine digits, so it goes out as "150000u". A deadline already past gives "0n".
std::string EncodeTimeout(std::chrono::nanoseconds left) {
  int64_t ns = left.count();
  if (ns <= 0) return "0n";
  static constexpr struct {
    int64_t nanos;
    char unit;
  } kUnits[] = {{1, 'n'},
                {1000, 'u'},
                {1000000, 'm'},
                {1000000000, 'S'},
                {60LL * 1000000000, 'M'},
                {3600LL * 1000000000, 'H'}};
  constexpr int64_t kMaxValue = 99999999;
  for (const auto& u : kUnits) {
    // Rounds up, so the backend is never told a shorter time than is left: 100000001 ns becomes
    // 100001u, not 100000u.
    int64_t v = ns / u.nanos + (ns % u.nanos != 0 ? 1 : 0);
    if (v <= kMaxValue) return std::to_string(v) + u.unit;
  }
  return std::to_string(kMaxValue) + "H";
}

// Compares exactly, so the key must already be in lower case, as AppendMetadataFields makes it. An
// empty key is not reserved here; it is left to IsMetadataKey.
bool IsReservedRequestKey(std::string_view key) {
  static constexpr std::string_view kReserved[] = {
      "content-type", "te",           "grpc-message",  "grpc-message-type", "grpc-status",
      "grpc-status-details-bin",      "grpc-timeout",  "grpc-encoding"};
  if (!key.empty() && key[0] == ':') return true;
  for (auto r : kReserved)
    if (key == r) return true;
  return false;
}

// HTTP/2 wants the fields whose names start with ':' ahead of all others, so the order here
// matters. Nothing in the list depends on the single call, which is what lets MethodHeads share
// it.
std::vector<HeaderField> MethodFields(std::string_view path, std::string_view authority) {
  std::vector<HeaderField> h;
  h.reserve(kTimeoutField);
  h.push_back({":method", "POST"});
  h.push_back({":scheme", "http"});
  h.push_back({":path", std::string(path)});
  h.push_back({":authority", std::string(authority)});
  h.push_back({"content-type", "application/grpc"});
  h.push_back({"user-agent", kUserAgent});
  h.push_back({"te", "trailers"});
  return h;
}

// Entries that may not be sent are dropped without an error: reserved keys, bad keys, and plain
// values that IsMetadataValue refuses. The rest keep their order after what `out` already holds.
void AppendMetadataFields(Metadata metadata, std::vector<HeaderField>* out) {
  std::vector<Metadata::Entry> entries = std::move(metadata).Release();
  out->reserve(out->size() + entries.size());
  for (auto& [key, value] : entries) {
    // Must come before the checks below: "TE" would otherwise pass the reserved list, and HTTP/2
    // field names have to be lower case.
    AsciiLowerInPlace(key);
    if (IsReservedRequestKey(key) || !IsMetadataKey(key)) continue;
    if (EndsWith(key, "-bin")) {
      // Base64 makes arbitrary bytes fit for a header, so a "-bin" value skips the IsMetadataValue
      // check that plain ones go through.
      out->push_back({std::move(key), Base64EncodeRaw(value)});
    } else {
      if (!IsMetadataValue(value)) continue;
      out->push_back({std::move(key), std::move(value)});
    }
  }
}

std::vector<HeaderField> RequestHeaders(std::string_view path, std::string_view authority,
                                        std::optional<std::chrono::nanoseconds> timeout, Metadata metadata) {
  std::vector<HeaderField> h = MethodFields(path, authority);
  if (timeout) h.push_back({"grpc-timeout", EncodeTimeout(*timeout)});
  AppendMetadataFields(std::move(metadata), &h);
  return h;
}

// Relaxed loads are enough, as no other thread may still be using the object when it is destroyed.
// Empty slots hold null, which delete ignores.
MethodHeads::~MethodHeads() {
  for (auto& slot : slots_) delete slot.load(std::memory_order_relaxed);
}

// Looks the path up without a lock, probing from its hash slot onwards and wrapping at kSlots. The
// result stays valid as long as this MethodHeads, since entries are freed only by the destructor.
// Null means that the table is full and the caller must build the fields itself.
const std::vector<HeaderField>* MethodHeads::Find(std::string_view path) {
  const size_t hash = std::hash<std::string_view>{}(path);
  for (size_t i = 0; i < kSlots; ++i) {
    // Acquire pairs with the release store in Add, so a thread that sees the pointer also sees the
    // finished path and fields.
    const Head* h = slots_[(hash + i) % kSlots].load(std::memory_order_acquire);
    // Slots are filled but not emptied, so the first empty one on the probe path proves that the
    // entry was not there.
    if (h == nullptr) break;
    if (h->path == path) return &h->fields;
  }
  // Only a shortcut past the mutex. A thread that still reads false goes on to Add, which checks
  // count_ under the lock.
  if (full_.load(std::memory_order_relaxed)) return nullptr;
  return Add(path, hash);
}

const std::vector<HeaderField>* MethodHeads::Add(std::string_view path, size_t hash) {
  std::lock_guard<std::mutex> lock(add_mu_);
  // Looked up again: another thread may have added it meanwhile.
  for (size_t i = 0; i < kSlots; ++i) {
    std::atomic<const Head*>& slot = slots_[(hash + i) % kSlots];
    // Relaxed will do here: slots are written only under add_mu_, which this thread holds.
    const Head* h = slot.load(std::memory_order_relaxed);
    if (h != nullptr) {
      if (h->path == path) return &h->fields;
      continue;
    }
    // Tested only at an empty slot, so a path already in the table is still found when it is full.
    if (count_ == kMaxMethods) {
      full_.store(true, std::memory_order_relaxed);
      return nullptr;
    }
    ++count_;
    h = new Head{std::string(path), MethodFields(path, authority_)};
    // Publishes the entry last, once it is completely built, because Find may read the slot at
    // this very moment.
    slot.store(h, std::memory_order_release);
    return &h->fields;
  }
  return nullptr;  // not reached: at most half the slots are used
}

// A request of exactly kMaxRequestBytes passes; one byte more fails.
Status CheckRequestSize(uint64_t size) {
  if (size <= kMaxRequestBytes) return Status();
  return ResourceExhaustedError("trying to send message larger than max (" + std::to_string(size) +
                                " vs. " + std::to_string(kMaxRequestBytes) + ")");
}

// The gRPC message header: a zero flag byte for "not compressed", then the length in big-endian
// order. 300 is 0x12C and gives 0, 0, 0, 1, 0x2C. Only the low 32 bits are written, so `length`
// must fit in them.
void MessagePrefix(uint64_t length, char out[5]) {
  uint32_t n = static_cast<uint32_t>(length);
  out[0] = 0;
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
}

// An empty message still yields the five prefix bytes; memcpy is skipped then because the view's
// data may be null.
std::string FrameMessage(std::string_view message) {
  std::string out;
  out.resize(5 + message.size());
  MessagePrefix(message.size(), out.data());
  if (!message.empty()) std::memcpy(out.data() + 5, message.data(), message.size());
  return out;
}

// CheckBlock asks this only for a non-200 reply that carries no gRPC status.
Code HttpStatusToCode(int status) {
  switch (status) {
    case 400: return Code::kInternal;
    case 401: return Code::kUnauthenticated;
    case 403: return Code::kPermissionDenied;
    case 404: return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return Code::kUnavailable;
    default: return Code::kUnknown;
  }
}

std::string Http2ErrorName(uint32_t error_code) {
  static const char* const kNames[] = {
      "NO_ERROR",       "PROTOCOL_ERROR", "INTERNAL_ERROR",    "FLOW_CONTROL_ERROR",
      "SETTINGS_TIMEOUT", "STREAM_CLOSED", "FRAME_SIZE_ERROR", "REFUSED_STREAM",
      "CANCEL",         "COMPRESSION_ERROR", "CONNECT_ERROR",  "ENHANCE_YOUR_CALM",
      "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
  // The names are indexed by code, 0x0 to 0xd, so their order is fixed. 0xe gives "unknown error
  // code 0xe".
  if (error_code < sizeof(kNames) / sizeof(kNames[0])) return kNames[error_code];
  char buf[40];
  std::snprintf(buf, sizeof buf, "unknown error code 0x%x", error_code);
  return buf;
}

Status RstStreamStatus(uint32_t error_code) {
  Code code;
  switch (error_code) {
    case 0x7: code = Code::kUnavailable; break;         // REFUSED_STREAM
    case 0x8: code = Code::kCanceled; break;            // CANCEL
    case 0x3:                                           // FLOW_CONTROL_ERROR
    case 0xb: code = Code::kResourceExhausted; break;   // ENHANCE_YOUR_CALM
    case 0xc: code = Code::kPermissionDenied; break;    // INADEQUATE_SECURITY
    // The other codes HTTP/2 defines, NO_ERROR included, count as internal errors; those above 0xd
    // are unknown.
    default: code = error_code <= 0xd ? Code::kInternal : Code::kUnknown;
  }
  return Status(code, "stream terminated by RST_STREAM with error code: " + Http2ErrorName(error_code));
}

// Accepts "application/grpc", "application/grpc+proto" and "application/grpc;x=y", but not
// "application/grpc+" or "application/grpcx". The comparison is case-sensitive.
bool IsGrpcContentType(std::string_view ct) {
  constexpr std::string_view kBase = "application/grpc";
  if (ct.substr(0, kBase.size()) != kBase) return false;
  if (ct.size() == kBase.size()) return true;
  // A subtype or parameters must actually follow the separator.
  return (ct[kBase.size()] == '+' || ct[kBase.size()] == ';') && ct.size() > kBase.size() + 1;
}

namespace {

// The fields of one reply block that decide its meaning; the rest became
// metadata while they were gathered.
struct BlockFields {
  std::optional<int> http_status;
  bool http_status_malformed = false;
  // These are views of the received bytes, so they must be used before another field is added,
  // which may move the storage. If a field is repeated, the last one counts.
  std::optional<std::string_view> content_type, grpc_status, grpc_message, details;
};

// ":status" must be three digits.
void ReadHttpStatus(std::string_view value, BlockFields* b) {
  // "200" builds up as 2, 20, 200; "20" and "2x0" are malformed. If :status is repeated and one is
  // malformed, CheckBlock fails the block, as it tests that flag first.
  int v = 0;
  bool ok = value.size() == 3;
  for (size_t i = 0; ok && i < value.size(); ++i) {
    ok = value[i] >= '0' && value[i] <= '9';
    v = v * 10 + (value[i] - '0');
  }
  if (ok) {
    b->http_status = v;
  } else {
    b->http_status_malformed = true;
  }
}

// Fields [begin, end) of received fields, read as a block.
struct FieldRange {
  const ReceivedFields& fields;
  size_t begin, end;
  size_t size() const { return end - begin; }
  ReceivedFields::Field operator[](size_t i) const { return fields[begin + i]; }
};

// Sorts the block's fields into the ones that decide its meaning, the
// grpc-encoding and (with `metadata`) the metadata. Fails only for an
// undecodable grpc-tags-bin or grpc-trace-bin.
Status GatherFields(const FieldRange& fields, BlockFields* b, ReplyHeaders* r, bool metadata) {
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string_view k = fields[i].name;
    std::string_view v = fields[i].value;
    if (k == ":status") {
      ReadHttpStatus(v, b);
    } else if (k == "content-type") {
      b->content_type = v;
      // A content-type that is not gRPC's stays out of the metadata but is still kept in `b`, for
      // CheckBlock to quote.
      if (metadata && IsGrpcContentType(v)) r->metadata.Add(std::string(k), std::string(v));
    } else if (k == "grpc-status") {
      b->grpc_status = v;
    } else if (k == "grpc-message") {
      b->grpc_message = v;
    } else if (k == "grpc-status-details-bin") {
      b->details = v;
    } else if (k == "grpc-encoding") {
      r->encoding = v;
    } else if ((!k.empty() && k[0] == ':' && k != ":authority") || IsReservedReplyKey(k)) {
      // Neither meaning nor metadata.
    } else if (EndsWith(k, "-bin")) {
      // These two are decoded even without `metadata`, so that CheckHeaderBlock refuses the same
      // blocks as ReadHeaderBlock. Any other "-bin" value that does not decode is just left out.
      bool fails = k == "grpc-tags-bin" || k == "grpc-trace-bin";
      if (!metadata && !fails) continue;
      std::string decoded, error;
      if (DecodeBinValue(v, &decoded, &error)) {
        if (metadata) r->metadata.Add(std::string(k), std::move(decoded));
      } else if (fails) {
        return InternalError("transport: malformed " + std::string(k) + ": " + error);
      }
    } else if (metadata) {
      r->metadata.Add(std::string(k), std::string(v));
    }
  }
  return Status();
}

// What fails the reply before its status is read: a malformed :status, a
// block without any status, a non-200 HTTP status without a gRPC one, and a
// first block whose content-type is not gRPC's.
Status CheckBlock(const BlockFields& b, bool first, bool ends_stream) {
  if (b.http_status_malformed) return InternalError("transport: malformed http-status");
  // A gRPC status outranks the HTTP one: a 503 with grpc-status is judged by grpc-status. A later
  // block that leaves the stream open needs neither.
  bool has_grpc_status = b.grpc_status.has_value() || b.details.has_value();
  if (!has_grpc_status && (first || ends_stream)) {
    if (!b.http_status) return InternalError("malformed header: doesn't contain status(gRPC or HTTP)");
    if (*b.http_status != 200) return Status(HttpStatusToCode(*b.http_status), std::string(HttpReasonPhrase(*b.http_status)));
  }
  // A missing content-type is read as empty and fails here as well.
  if (first && !IsGrpcContentType(b.content_type.value_or(""))) {
    return InternalError("transport: received the unexpected content-type " + QuoteText(b.content_type.value_or("")));
  }
  return Status();
}

// The status carried whole in grpc-status-details-bin (a google.rpc.Status).
Status StatusFromDetails(std::string_view details, Status* error) {
  // On failure it sets *error and returns a default Status, so the caller must look at the error
  // before the status.
  std::string raw, text;
  google::rpc::Status proto;
  if (!DecodeBinValue(details, &raw, &text)) {
    *error = InternalError("transport: malformed grpc-status-details-bin: " + text);
    return Status();
  }
  if (!proto.ParseFromString(raw)) {
    *error = InternalError(
        "transport: malformed grpc-status-details-bin: proto: cannot parse invalid wire-format data");
    return Status();
  }
  std::vector<StatusDetail> d;
  d.reserve(proto.details_size());
  for (const auto& any : proto.details()) d.push_back({any.type_url(), any.value()});
  return Status(static_cast<Code>(proto.code()), proto.message(), std::move(d));
}

// The status of grpc-status (a decimal code) and grpc-message (percent-encoded).
Status StatusFromCode(std::string_view code, std::string_view message, Status* error) {
  // An empty code is invalid syntax, and so is a sign: only digits pass. "007" reads as 7.
  bool ok = !code.empty();
  int64_t n = 0;
  for (size_t i = 0; ok && i < code.size(); ++i) {
    ok = code[i] >= '0' && code[i] <= '9';
    // Saturates: any longer run of digits is merely out of range.
    n = std::min<int64_t>(n * 10 + (code[i] - '0'), int64_t{INT32_MAX} + 1);
  }
  // "99999999999" is held at 2147483648 by the cap, so it ends up here as out of range without
  // overflowing int64_t. A non-digit after it still makes it invalid syntax.
  if (!ok || n > INT32_MAX) {
    *error = InternalError("transport: malformed grpc-status: strconv.ParseInt: parsing " + QuoteText(code) +
                           (ok ? ": value out of range" : ": invalid syntax"));
    return Status();
  }
  return Status(static_cast<Code>(n), PercentDecodeLenient(message));
}

// `error` has to be checked first; `status` is read only for a block that ends the stream and
// passed the checks.
ReplyHeaders ReadBlock(const FieldRange& fields, bool first, bool ends_stream, bool metadata) {
  ReplyHeaders r;
  BlockFields b;
  r.error = GatherFields(fields, &b, &r, metadata);
  if (!r.error.ok()) return r;
  // Must come before CheckBlock, which would fail a 1xx block for its non-200 status. One that
  // ends the stream is no interim reply and is checked like any other.
  if (first && !ends_stream && b.http_status && *b.http_status >= 100 && *b.http_status < 200) {
    r.informational = true;
    return r;
  }
  r.error = CheckBlock(b, first, ends_stream);
  if (!r.error.ok() || !ends_stream) return r;
  // The details hold code, message and details together, so when present they win and grpc-status
  // is not even parsed.
  if (b.details) {
    r.status = StatusFromDetails(*b.details, &r.error);
  } else if (b.grpc_status) {
    r.status = StatusFromCode(*b.grpc_status, b.grpc_message.value_or(""), &r.error);
  } else {
    // A 200 that ends the stream without any gRPC status.
    r.status = UnknownError("");
  }
  return r;
}

}  // namespace

ReplyHeaders ReadHeaderBlock(const ReceivedFields& fields, size_t begin, size_t end, bool first, bool ends_stream) {
  return ReadBlock(FieldRange{fields, begin, end}, first, ends_stream, true);
}

// Judges a block that leaves the stream open without copying its metadata. A block that ends the
// stream needs ReadHeaderBlock, as no status is read here.
ReplyHeaders CheckHeaderBlock(const ReceivedFields& fields, size_t begin, size_t end, bool first) {
  return ReadBlock(FieldRange{fields, begin, end}, first, false, false);
}

// Names and values lie back to back in one byte buffer, and a Ref holds the offset and the two
// lengths. Growing either array moves it, which invalidates views taken earlier.
void ReceivedFields::Add(std::string_view name, std::string_view value) {
  uint64_t need = uint64_t{used_} + name.size() + value.size();
  // Offsets and lengths are 32-bit: a field that would pass that range is not stored. The bound on
  // count_ also keeps the doubling of ref_cap_ below from overflowing.
  if (need > UINT32_MAX || count_ == UINT32_MAX / 2) return;
  if (count_ == ref_cap_) {
    uint32_t cap = ref_cap_ * 2;
    auto more = std::make_unique<Ref[]>(cap);
    // Copied before more_refs_ is replaced, since refs_ may point into the array that the
    // assignment frees. The bytes below follow the same order.
    std::copy(refs_, refs_ + count_, more.get());
    more_refs_ = std::move(more);
    refs_ = more_refs_.get();
    ref_cap_ = cap;
  }
  if (need > byte_cap_) {
    // Doubles, or takes the exact need if that is larger: from 1000 bytes, a need of 1200 gives
    // 2000 and a need of 2500 gives 2500.
    uint32_t cap = static_cast<uint32_t>(std::min<uint64_t>(UINT32_MAX, std::max<uint64_t>(need, uint64_t{byte_cap_} * 2)));
    auto more = std::make_unique<char[]>(cap);
    std::memcpy(more.get(), bytes_, used_);
    more_bytes_ = std::move(more);
    bytes_ = more_bytes_.get();
    byte_cap_ = cap;
  }
  refs_[count_++] = Ref{used_, static_cast<uint32_t>(name.size()), static_cast<uint32_t>(value.size())};
  if (!name.empty()) std::memcpy(bytes_ + used_, name.data(), name.size());
  if (!value.empty()) std::memcpy(bytes_ + used_ + name.size(), value.data(), value.size());
  used_ = static_cast<uint32_t>(need);
}

// Copies the bytes into the message. A read may end anywhere, even inside the prefix: 3 bytes now
// and 2 later leave have_ at 3 and then 5. A non-OK status means the reply breaks the protocol or
// a limit.
Status MessageReader::Feed(const uint8_t* data, size_t len) {
  while (len > 0) {
    // Tested only while bytes remain, so a read that ends exactly with the message is fine and one
    // byte more is an error.
    if (count_ > 0) {
      return InternalError(
          "cardinality violation: expected <EOF> for non server-streaming RPCs, but received another "
          "message");
    }
    if (have_ < 5) {
      size_t take = std::min(len, 5 - have_);
      std::memcpy(prefix_ + have_, data, take);
      have_ += take;
      data += take;
      len -= take;
      if (have_ < 5) return Status();
      if (Status s = ReadPrefix(); !s.ok()) return s;
    }
    // May be 0 when the read ended with the prefix. The loop still goes on to Took, which is how a
    // message of length 0 gets completed.
    size_t take = static_cast<size_t>(std::min<uint64_t>(length_ - body_, len));
    // Reserve only what a chunk is likely to bring: a declared length costs
    // nothing to claim, so memory follows the bytes that really arrive.
    if (message_.empty() && take > 0) message_.reserve(std::min<uint64_t>(length_ - body_, 64 * 1024));
    message_.append(reinterpret_cast<const char*>(data), take);
    data += take;
    len -= take;
    Took(take);
  }
  return Status();
}

// Counts n body bytes, copied or kept. At the end it resets have_ but leaves length_, which
// TakeMessage uses for its reserve.
void MessageReader::Took(size_t n) {
  body_ += n;
  if (body_ == length_) {
    ++count_;
    have_ = 0;
  }
}

Status MessageReader::ReadPrefix() {
  body_ = 0;
  return CheckPrefix(prefix_, &length_);
}

// Changes no member, so KeepInRead can try a prefix that has not been consumed yet.
Status MessageReader::CheckPrefix(const uint8_t prefix[5], uint64_t* length) const {
  *length = (uint64_t{prefix[1]} << 24) | (uint64_t{prefix[2]} << 16) | (uint64_t{prefix[3]} << 8) |
            uint64_t{prefix[4]};
  // No compressed message is accepted; the encoding only decides which error is reported.
  if (prefix[0] == 1) {
    if (encoding_.empty() || encoding_ == "identity")
      return InternalError("grpc: compressed flag set with identity or empty encoding");
    return UnimplementedError("grpc: Decompressor is not installed for grpc-encoding " + QuoteText(encoding_));
  }
  if (prefix[0] != 0) return InternalError("grpc: received unexpected payload format " + std::to_string(prefix[0]));
  if (*length > kMaxReplyBytes) {
    return ResourceExhaustedError("grpc: received message larger than max (" + std::to_string(*length) + " vs. " +
                                  std::to_string(kMaxReplyBytes) + ")");
  }
  return Status();
}

// Tells, without changing anything, whether FeedKept should take this read. With `pieces` false
// only a message whose whole body lies in the read qualifies.
bool MessageReader::KeepInRead(const uint8_t* data, size_t len, bool pieces) const {
  if (count_ != 0) return false;
  size_t head = have_ < 5 ? 5 - have_ : 0;
  // The read must reach past the prefix, or there are no body bytes to hold.
  if (len <= head) return false;
  uint64_t length = length_, body = body_;
  if (head > 0) {
    uint8_t p[5];
    std::memcpy(p, prefix_, have_);
    std::memcpy(p + have_, data, head);
    // A prefix Feed refuses is left to Feed, to report.
    if (!CheckPrefix(p, &length).ok()) return false;
    body = 0;
  }
  uint64_t here = std::min<uint64_t>(length - body, len - head);
  if (here == 0) return false;
  // Equal only if no body byte came earlier, so the whole message is in this read and one block is
  // held, however small the message.
  if (here == length) return true;
  if (!pieces) return false;
  // Each kept piece may hold a whole read: those reads stay within four
  // times the bytes they keep of this message, plus one.
  return (kept_reads_ + 1) * kReadBlockBytes <= 4 * (kept_bytes_ + here) + kReadBlockBytes;
}

// Holds the body bytes in the read's block instead of copying them. REQUIRES: KeepInRead returned
// true for the same bytes, since the rest of the prefix is taken without checking len. It takes
// over the caller's reference on `pin`.
Status MessageReader::FeedKept(const uint8_t* data, size_t len, PinnedBlock* pin) {
  if (have_ < 5) {
    size_t take = 5 - have_;
    std::memcpy(prefix_ + have_, data, take);
    have_ = 5;
    data += take;
    len -= take;
    if (Status s = ReadPrefix(); !s.ok()) {
      // Nothing has taken the reference yet, so it is dropped here.
      pin->Unref();
      return s;
    }
  }
  size_t here = static_cast<size_t>(std::min<uint64_t>(length_ - body_, len));
  std::string_view piece(reinterpret_cast<const char*>(data), here);
  if (body_ == 0) {
    first_pin_ = PinRef(pin);
    first_ = piece;
  } else {
    // Bytes that Feed copied earlier come before this piece, so they are moved into pieces_ first.
    // That way message_ only ever holds what follows the last piece.
    if (!message_.empty()) pieces_.emplace_back(std::exchange(message_, std::string()));
    pieces_.emplace_back(pin, piece);
  }
  ++kept_reads_;
  kept_bytes_ += here;
  Took(here);
  // Anything after it is a second message, which Feed refuses.
  return Feed(data + here, len - here);
}

// Hands the message over, copying only if it lies in several places. With nothing kept, the string
// Feed filled is moved out.
SharedBytes MessageReader::TakeMessage() {
  if (!first_pin_ && pieces_.empty()) return SharedBytes(std::move(message_));
  // The whole message sits in one block, so the result is a view of it and takes over the
  // reference.
  if (pieces_.empty() && message_.empty()) return SharedBytes(first_pin_.release(), first_);
  std::string all;
  all.reserve(static_cast<size_t>(length_));
  // The order of arrival is first_, pieces_, message_. If Feed copied the start, first_ is empty
  // and those bytes lead pieces_.
  all.append(first_);
  for (const SharedBytes& p : pieces_) all.append(p.view());
  all.append(message_);
  // The blocks may be let go only now that their bytes are copied; first_ would dangle, so it is
  // cleared too.
  first_pin_ = PinRef();
  first_ = {};
  pieces_.clear();
  message_.clear();
  return SharedBytes(std::move(all));
}

}  // namespace kova::backend
