// H2Session: the client side of one HTTP/2 connection, as bytes in and bytes
// out. It writes the preface and our SETTINGS, opens one stream per call with
// its header block and body, parses what the backend sends (every frame type,
// padding, CONTINUATION, flow control both ways, SETTINGS, PING, GOAWAY,
// RST_STREAM) and hands each stream's header fields and DATA to a Handler.
//
// It touches no socket, clock or thread: the link (link.cc) feeds Recv with
// what it reads and writes what TakeOutput gives. Header blocks are decoded
// by nghttp2's HPACK inflater; request blocks are encoded here against a
// mirror of the backend's dynamic table, so that the fields every call
// repeats (the method's path among them) cost a byte or two each.
#ifndef KOVA_BACKEND_H2_SESSION_H_
#define KOVA_BACKEND_H2_SESSION_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/protocol.h"

struct nghttp2_hd_inflater;

namespace kova::backend {

// HTTP/2 error codes used here (RFC 9113, section 7).
enum H2Error : uint32_t {
  kH2NoError = 0x0,
  kH2ProtocolError = 0x1,
  kH2InternalError = 0x2,
  kH2FlowControlError = 0x3,
  kH2StreamClosed = 0x5,
  kH2FrameSizeError = 0x6,
  kH2RefusedStream = 0x7,
  kH2Cancel = 0x8,
  kH2CompressionError = 0x9,
  kH2EnhanceYourCalm = 0xb,
};

// Frame types, flags and settings (RFC 9113, section 6).
namespace h2frame {
enum Type : uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};
enum Flag : uint8_t {
  kEndStream = 0x1,
  kAck = 0x1,
  kEndHeaders = 0x4,
  kPadded = 0x8,
  kPriorityFlag = 0x20,
};
// SETTINGS identifiers (section 6.5.2).
enum Setting : uint16_t {
  kHeaderTableSize = 0x1,
  kEnablePush = 0x2,
  kMaxConcurrentStreams = 0x3,
  kInitialWindowSize = 0x4,
  kMaxFrameSize = 0x5,
};
}  // namespace h2frame

// One stream, kept inside its call; the session reads the request from it
// and links it while it is open. It must stay put until OnClose.
struct H2Stream {
  // The request, read as the stream's frames are written: the header fields
  // in order (*fields, then *extra when set), with grpc-timeout (when
  // `timeout_len` > 0) never-indexed before field kTimeoutField; then the
  // body, `prefix` and *message.
  const std::vector<HeaderField>* fields = nullptr;
  const std::vector<HeaderField>* extra = nullptr;
  const std::string* message = nullptr;
  void* user = nullptr;  // the handler's

  // What the session keeps; read-only for others.
  H2Stream* queue_next = nullptr;  // waiting for a stream slot
  int64_t send_window = 0;
  int32_t id = -1;         // assigned when its HEADERS go out
  uint32_t sent = 0;       // body bytes written
  uint32_t unacked = 0;    // DATA bytes received, not yet given back

  // The request's too, set with its fields: the body's prefix, the time
  // left, and whether *fields stays as it is, where it is, while the session
  // lives (a block encoded from the same address needs no second look at
  // them then).
  char prefix[5];
  char timeout[11];
  uint8_t timeout_len = 0;
  bool fields_kept = false;

  // The session's again.
  bool headers_sent = false;
  bool local_closed = false;   // END_STREAM sent
  bool remote_closed = false;  // END_STREAM received
  bool open = false;           // between Submit and OnClose
  bool waiting = false;        // on the list of streams waiting for a slot
  bool queued = false;         // its body waits for window

  void set_timeout(std::string_view t) {
    timeout_len = static_cast<uint8_t>(std::min(t.size(), sizeof timeout));
    std::memcpy(timeout, t.data(), timeout_len);
  }
};

class H2Session {
 public:
  // Told what arrives, as it arrives. A stream's calls end with OnClose;
  // after that the session never names it again.
  class Handler {
   public:
    // The backend's first SETTINGS frame.
    virtual void OnSettings() = 0;
    // The first GOAWAY. The streams it names as unprocessed, and those not
    // yet sent, are closed next (OnClose with kH2RefusedStream).
    virtual void OnGoaway(int32_t last_stream_id) = 0;
    virtual void OnBeginHeaders(H2Stream* s) = 0;
    virtual void OnHeader(H2Stream* s, std::string_view name, std::string_view value) = 0;
    // The block is complete; `end_stream` when it ended the backend's side.
    virtual void OnHeaders(H2Stream* s, bool end_stream) = 0;
    virtual void OnData(H2Stream* s, const uint8_t* data, size_t len) = 0;
    // The backend reset the stream with `code`; OnClose follows.
    virtual void OnReset(H2Stream* s, uint32_t code) = 0;
    // The stream is over: both sides ended (kH2NoError), either side reset
    // it, or it was refused before or after it was sent (kH2RefusedStream;
    // !s->headers_sent when it never left).
    virtual void OnClose(H2Stream* s, uint32_t code) = 0;

   protected:
    ~Handler() = default;
  };

  // Writes the preface, an empty SETTINGS frame and a WINDOW_UPDATE that
  // widens the connection's receive window to `connection_window`.
  H2Session(Handler* handler, uint32_t first_stream_id, uint32_t connection_window);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  enum class SubmitResult { kOk, kNoStreamIds, kGoingAway };
  // Opens a stream for `s` (at once, or when the backend's concurrency limit
  // allows), and writes its body as flow control allows.
  SubmitResult Submit(H2Stream* s);
  // Resets an open stream with `code` (a stream not yet sent is just
  // dropped); OnClose follows at once.
  void Reset(H2Stream* s, uint32_t code);

  // Parses `len` bytes. False on a connection error: error() says why, and
  // the session takes nothing more.
  bool Recv(const uint8_t* data, size_t len);
  const std::string& error() const { return error_; }

  // The bytes to write, moved out.
  bool has_output() const { return !out_.empty(); }
  std::string TakeOutput();

  // The stream ids are used up: no stream can be opened any more.
  bool exhausted() const { return next_id_ > 0x7fffffffu; }
  bool goaway_received() const { return goaway_; }
  // Streams submitted and not yet closed.
  size_t open_streams() const { return open_count_; }

 private:
  bool Fail(uint32_t code, std::string why);
  // One whole frame with its payload.
  bool OnFrame(uint8_t type, uint8_t flags, int32_t id, const uint8_t* p, size_t len);
  bool OnDataFrameStart(uint8_t flags, int32_t id, size_t len);
  bool OnHeadersFrame(uint8_t type, uint8_t flags, int32_t id, const uint8_t* p, size_t len);
  bool OnBlockFragment(const uint8_t* p, size_t len, bool last);
  bool OnSettingsFrame(uint8_t flags, const uint8_t* p, size_t len);
  bool OnWindowUpdate(int32_t id, const uint8_t* p, size_t len);
  bool OnGoawayFrame(const uint8_t* p, size_t len);
  void EndBlock();
  // A stream error: RST_STREAM to the backend, OnClose with `code`.
  void StreamError(H2Stream* s, uint32_t code);
  // Closes `s` once the backend has ended its side; the rest of a request
  // not yet sent is then reset (NO_ERROR) rather than sent.
  void MaybeClose(H2Stream* s);
  void Close(H2Stream* s, uint32_t code);
  // Whether an id the backend names is one we opened (or it promised).
  bool KnownId(int32_t id) const;

  void OpenStream(H2Stream* s);
  void OpenWaiting();
  // Writes DATA for `s` as far as the windows allow; queues it for more.
  void SendBody(H2Stream* s);
  void SendBlocked();
  void EncodeBlock(const H2Stream& s);
  void Frame(size_t len, uint8_t type, uint8_t flags, int32_t id);
  void WriteRstStream(int32_t id, uint32_t code);
  void WriteWindowUpdate(int32_t id, uint32_t increment);
  void ControlFrame();

  H2Stream* Find(int32_t id) const;
  void Insert(H2Stream* s);
  void Erase(H2Stream* s);

  Handler* handler_;
  std::string out_;
  size_t reserve_ = 256;  // room to take at the first frame of a round
  std::string error_;
  bool failed_ = false;

  // Streams by id: a ring indexed by id, with the rare stream whose slot is
  // taken by a long-lived one in `overflow_`.
  static constexpr size_t kRing = 1024;
  H2Stream* ring_[kRing] = {};
  std::unordered_map<int32_t, H2Stream*> overflow_;
  uint32_t next_id_;
  int32_t last_opened_ = 0;
  int32_t max_promised_ = 0;
  size_t open_count_ = 0;    // submitted, not yet closed
  size_t active_ = 0;        // HEADERS sent, not yet closed
  H2Stream* waiting_head_ = nullptr;  // submitted, waiting for a free stream slot
  H2Stream* waiting_tail_ = nullptr;
  std::vector<H2Stream*> blocked_;    // open, body waiting for window

  // The backend's settings.
  uint32_t max_concurrent_ = 0xffffffffu;
  int64_t initial_window_ = 65535;
  uint32_t max_frame_ = 16384;
  int64_t send_window_ = 65535;  // connection level
  bool settings_seen_ = false;
  bool goaway_ = false;

  // Our receive windows.
  uint32_t connection_window_;
  uint64_t conn_unacked_ = 0;
  static constexpr uint32_t kStreamWindow = 65535;

  // Incoming frame being parsed.
  uint8_t head_[9];
  size_t head_have_ = 0;
  bool in_payload_ = false;
  uint8_t type_ = 0, flags_ = 0;
  int32_t stream_id_ = 0;
  size_t left_ = 0;          // payload bytes still to come
  std::string payload_;      // a non-DATA frame cut across reads
  // DATA in progress.
  size_t pad_left_ = 0;      // padding at the end still to skip
  bool need_pad_length_ = false;
  H2Stream* data_stream_ = nullptr;
  // A header block in progress (HEADERS or PUSH_PROMISE, then CONTINUATION).
  bool in_block_ = false;
  int32_t block_id_ = 0;
  H2Stream* block_stream_ = nullptr;
  // The stream a handler call is about (cleared should the handler close it).
  H2Stream* current_ = nullptr;
  bool block_end_stream_ = false;
  int continuations_ = 0;
  // Control frames written and not yet taken (PING and SETTINGS acks).
  size_t queued_control_ = 0;

  nghttp2_hd_inflater* inflater_ = nullptr;
  // Reply blocks of indexed fields only, as decoded under the table of
  // `generation` (decoder_generation_ moves with every block that may have
  // changed the table).
  struct DecodedBlock {
    std::string bytes;
    std::vector<HeaderField> fields;
    uint64_t generation = ~uint64_t{0};
  };
  static constexpr size_t kDecodedBlocks = 4;
  static constexpr size_t kDecodedBytes = 32;
  DecodedBlock decoded_[kDecodedBlocks];
  size_t next_decoded_ = 0;
  uint64_t decoder_generation_ = 0;
  DecodedBlock* capture_ = nullptr;  // filled by the block being decoded
  static bool OnlyIndexed(const uint8_t* p, size_t len);
  const DecodedBlock* FindDecoded(const uint8_t* p, size_t len) const;

  // Request blocks encoded without adding to the table, valid while the
  // table is as it was then (encoder_generation_ moves with every insertion
  // and size change): the bytes before grpc-timeout's place, and after.
  struct EncodedBlock {
    std::vector<HeaderField> fields;
    std::string head, tail;
    uint64_t generation = ~uint64_t{0};
    const std::vector<HeaderField>* kept = nullptr;  // the stream's fields, when kept
    bool Matches(const H2Stream& s) const;
  };
  uint64_t encoder_generation_ = 0;
  static constexpr size_t kEncodedBlocks = 4;
  EncodedBlock encoded_[kEncodedBlocks];
  size_t next_encoded_ = 0;

  // The encoder's mirror of the backend's dynamic table.
  struct Entry {
    std::string name, value;
    uint64_t hash;
    uint64_t number;  // insertion number
    size_t size;
  };
  std::vector<Entry> table_;  // oldest first, from table_start_
  size_t table_start_ = 0;
  uint64_t inserted_ = 0;
  size_t table_size_ = 0;
  size_t table_max_ = 4096;
  size_t pending_min_size_ = SIZE_MAX;  // a size update owed, smallest first
  bool size_update_ = false;
  static constexpr size_t kSlots = 256;
  int32_t slots_[kSlots];
  int32_t FindEntry(uint64_t hash, std::string_view name, std::string_view value) const;
  void AddEntry(uint64_t hash, std::string_view name, std::string_view value);
  void Evict(size_t max);
  void Rehash();
  void PutField(char*& w, std::string_view name, std::string_view value, bool never_index);
};


}  // namespace kova::backend

#endif  // KOVA_BACKEND_H2_SESSION_H_
