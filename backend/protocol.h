// The gRPC-over-HTTP/2 rules of one unary call, as pure functions: the
// request's header fields, the grpc-timeout text, the framing of messages,
// and the reading of the backend's header blocks, status and resets.
//
// Nothing here touches a socket or a clock; the connection (connection.cc)
// feeds these with what the HTTP/2 session hands it. Every function is
// callable from any thread. Failures come back as kova::Status with the
// exact texts callers see.
#ifndef KOVA_BACKEND_PROTOCOL_H_
#define KOVA_BACKEND_PROTOCOL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/metadata.h"
#include "backend/shared_bytes.h"
#include "base/status.h"

namespace kova::backend {

// Largest reply message accepted and largest request message sent.
inline constexpr uint64_t kMaxReplyBytes = 4194304;
inline constexpr uint64_t kMaxRequestBytes = 2147483647;

// The product token and version sent as user-agent (calls and CONNECT).
inline constexpr const char* kUserAgent = "kova-http/" KOVA_VERSION;

struct HeaderField {
  std::string name;
  std::string value;
  bool operator==(const HeaderField&) const = default;
};

// The time left rounded up, in the smallest of n u m S M H whose number has
// at most eight digits; "0n" when nothing is left.
std::string EncodeTimeout(std::chrono::nanoseconds left);

// Keys that never travel as call metadata (they belong to the protocol).
bool IsReservedRequestKey(std::string_view key);

// The request header block in wire order: pseudo fields, content-type,
// user-agent, te, grpc-timeout (when `timeout` is set; at kTimeoutField),
// then the sendable, non-reserved metadata with keys lower-cased and "-bin"
// values in unpadded base64. The metadata's strings move into the block.
inline constexpr size_t kTimeoutField = 7;
std::vector<HeaderField> RequestHeaders(std::string_view path, std::string_view authority,
                                        std::optional<std::chrono::nanoseconds> timeout, Metadata metadata);
// The same block in two parts: the kTimeoutField fields a method's calls
// share, and the metadata's fields appended to `out`.
std::vector<HeaderField> MethodFields(std::string_view path, std::string_view authority);
void AppendMetadataFields(Metadata metadata, std::vector<HeaderField>* out);

// The fields a method's calls share (MethodFields), made once per method and
// kept while this lives. The connection's loop then reads the same few
// bytes, warm in its cache, for every call to a method, instead of a copy
// just written on the caller's loop; and the caller builds none.
class MethodHeads {
 public:
  explicit MethodHeads(std::string authority) : authority_(std::move(authority)) {}
  ~MethodHeads();
  MethodHeads(const MethodHeads&) = delete;
  MethodHeads& operator=(const MethodHeads&) = delete;

  // Any thread, without a lock once the method is known. nullptr when
  // kMaxMethods others are kept: the caller builds the fields itself.
  const std::vector<HeaderField>* Find(std::string_view path);

  // Far more than both services have.
  static constexpr size_t kMaxMethods = 256;

 private:
  struct Head {
    std::string path;
    std::vector<HeaderField> fields;
  };
  // Open addressing, at most half full; a slot once set never changes.
  static constexpr size_t kSlots = 2 * kMaxMethods;
  const std::vector<HeaderField>* Add(std::string_view path, size_t hash);

  const std::string authority_;
  std::atomic<const Head*> slots_[kSlots] = {};
  std::atomic<bool> full_{false};
  std::mutex add_mu_;
  size_t count_ = 0;  // under add_mu_
};

// The 5-byte prefix of an uncompressed message: flag 0, big-endian length.
// REQUIRES: length <= kMaxRequestBytes (see CheckRequestSize).
void MessagePrefix(uint64_t length, char out[5]);
// The prefix followed by the message.
std::string FrameMessage(std::string_view message);
Status CheckRequestSize(uint64_t size);

// The status code a non-200 HTTP status without grpc-status maps to (its
// message is the status's reason phrase, base/reason_phrase.h).
Code HttpStatusToCode(int status);

// "CANCEL", "REFUSED_STREAM", ... or "unknown error code 0x1f".
std::string Http2ErrorName(uint32_t error_code);
// The status of a call whose stream the backend reset.
Status RstStreamStatus(uint32_t error_code);

// "application/grpc" alone or followed by "+subtype" or ";parameters".
bool IsGrpcContentType(std::string_view content_type);

// The header fields of a reply as they arrived, name and value bytes in
// order, in memory the call owns: the connection's loop only appends here,
// and the caller's loop reads the blocks once the call has ended, so the
// metadata a reply carries is made, and freed, on one thread. The first
// fields live inside the object itself; only an unusually large reply's
// take memory of their own.
class ReceivedFields {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  ReceivedFields() = default;
  ReceivedFields(const ReceivedFields&) = delete;
  ReceivedFields& operator=(const ReceivedFields&) = delete;

  // Fields past 4 GiB of one reply's bytes are not kept.
  void Add(std::string_view name, std::string_view value);
  size_t size() const { return count_; }
  Field operator[](size_t i) const {
    const Ref& r = refs_[i];
    return {std::string_view(bytes_ + r.at, r.name_len), std::string_view(bytes_ + r.at + r.name_len, r.value_len)};
  }
  // Forgets the fields from `n` on (a block that is skipped).
  void Truncate(size_t n) {
    if (n >= count_) return;
    used_ = refs_[n].at;
    count_ = static_cast<uint32_t>(n);
  }
  void clear() { Truncate(0); }

 private:
  struct Ref {
    uint32_t at;  // the name's first byte; the value follows it
    uint32_t name_len, value_len;
  };
  // Room for a usual reply's fields (a gRPC server's headers and trailers
  // take 50 to 100 bytes), kept small so that the call stays one small
  // allocation.
  static constexpr uint32_t kInlineBytes = 96;
  static constexpr uint32_t kInlineRefs = 8;
  char inline_bytes_[kInlineBytes];
  Ref inline_refs_[kInlineRefs];
  char* bytes_ = inline_bytes_;
  Ref* refs_ = inline_refs_;
  uint32_t used_ = 0, byte_cap_ = kInlineBytes;
  uint32_t count_ = 0, ref_cap_ = kInlineRefs;
  std::unique_ptr<char[]> more_bytes_;
  std::unique_ptr<Ref[]> more_refs_;
};

// What one header block of the reply means.
struct ReplyHeaders {
  // Non-OK when the block fails the call (bad content-type, bad status...).
  Status error;
  // The block's fields that become metadata.
  Metadata metadata;
  // For a block that ends the stream: the call's status.
  Status status;
  // The grpc-encoding the block named ("" when none).
  std::string encoding;
  // A 1xx block: skip it entirely.
  bool informational = false;
};

// Reads the header block of fields [begin, end) of `fields`. `first` is true
// for the block that starts the reply, `ends_stream` for a block carrying
// END_STREAM (trailers, or a trailers-only reply when also `first`).
ReplyHeaders ReadHeaderBlock(const ReceivedFields& fields, size_t begin, size_t end, bool first, bool ends_stream);
// What the connection must know at once of a block that does not end the
// stream: whether it fails the call or is informational, and the
// grpc-encoding it names; no metadata is made. The same error and encoding
// as ReadHeaderBlock.
ReplyHeaders CheckHeaderBlock(const ReceivedFields& fields, size_t begin, size_t end, bool first);

// Collects the one reply message from DATA chunks, checking the prefix as
// soon as it is complete (so an oversized reply fails before its body
// arrives).
class MessageReader {
 public:
  // `encoding`: the grpc-encoding of the reply's header block.
  explicit MessageReader(std::string encoding = {}) : encoding_(std::move(encoding)) {}
  void set_encoding(std::string encoding) { encoding_ = std::move(encoding); }

  // Non-OK ends the call; nothing more should be fed.
  Status Feed(const uint8_t* data, size_t len);

  // True when the body bytes in `data`, the chunk to be fed next, are worth
  // keeping in the read they lie in instead of copying them (FeedKept): the
  // whole message is in it, or (with `pieces`) enough of the message that
  // the reads it keeps stay small against it. A read holds kReadBlockBytes,
  // so a message held in pieces keeps at most four times its size plus one
  // read.
  bool KeepInRead(const uint8_t* data, size_t len, bool pieces) const;
  // Feed, keeping this chunk's body bytes as a view into `pin` (the read
  // `data` lies in). Adopts one reference to `pin`.
  // REQUIRES: KeepInRead(data, len, ...).
  Status FeedKept(const uint8_t* data, size_t len, PinnedBlock* pin);

  // True when one whole message has arrived.
  bool complete() const { return count_ > 0; }
  // True while a message is cut short (prefix or body incomplete).
  bool partial() const { return have_ > 0; }
  // The message (once complete()): a view of its read when it was kept there
  // in one piece, else gathered into a string of its own. Gathering is left
  // to this call, made on the caller's loop, so that the connection's loop
  // never copies a message that reads kept.
  SharedBytes TakeMessage();

 private:
  // Checks the prefix once its five bytes are in; sets length_.
  Status ReadPrefix();
  // Whether Feed accepts a message with this prefix; sets `length` to the
  // body length it declares.
  Status CheckPrefix(const uint8_t prefix[5], uint64_t* length) const;
  // Counts `n` more body bytes; the message is whole when they are all in.
  void Took(size_t n);

  std::string encoding_;
  uint8_t prefix_[5];
  size_t have_ = 0;      // prefix bytes of the current message seen
  uint64_t length_ = 0;  // body length of the current message
  uint64_t body_ = 0;    // body bytes of the current message seen
  int count_ = 0;        // whole messages received
  std::string message_;  // body bytes copied since the last kept piece
  // The body before message_, in order: first_ when the body began with a
  // kept piece (most replies come whole in one read, which then needs no
  // list), then pieces_.
  PinRef first_pin_;
  std::string_view first_;
  std::vector<SharedBytes> pieces_;
  size_t kept_reads_ = 0;            // pieces that are views of reads (first_ among them)
  uint64_t kept_bytes_ = 0;          // body bytes in them
};

}  // namespace kova::backend

#endif  // KOVA_BACKEND_PROTOCOL_H_
