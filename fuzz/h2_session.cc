// The client's HTTP/2 session as a state machine under a hostile backend:
// the input interleaves our own actions (open a stream with a body of some
// size, reset one, write out what is pending) with raw bytes from the
// backend, delivered in chunks. Handlers open new streams from inside the
// session's callbacks, as the link does when it sends a refused call again.
//
// Whatever arrives: every stream submitted is closed at most once, nothing is
// reported of a stream after its close, the session's count of open streams
// matches ours, and a connection error is final.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backend/h2_session.h"

namespace {

using namespace kova::backend;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The input, read a field at a time; zeros once it runs out.
struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  size_t Size() { return (size_t(Byte()) << 8) | Byte(); }
};

struct Slot {
  H2Stream stream;
  bool submitted = false;
  bool closed = false;
};

class Driver final : public H2Session::Handler {
 public:
  explicit Driver(Input* in) : in_(in) {}

  void OnSettings() override { Check(!settings_++); }
  void OnGoaway(int32_t) override { Check(!goaway_++); }
  void OnBeginHeaders(H2Stream* s) override { Live(s); }
  void OnHeader(H2Stream* s, std::string_view, std::string_view) override { Live(s); }
  void OnHeaders(H2Stream* s, bool) override { Live(s); }
  void OnData(H2Stream* s, const uint8_t*, size_t) override { Live(s); }
  void OnReset(H2Stream* s, uint32_t) override { Live(s); }
  void OnClose(H2Stream* s, uint32_t) override {
    Slot* slot = Live(s);
    slot->closed = true;
    --open_;
    // A refused stream goes out again, from inside the callback.
    if ((in_->Byte() & 3) == 0) Submit();
  }

  void Submit() {
    if (slots_.size() >= 256) return;
    auto slot = std::make_unique<Slot>();
    H2Stream& s = slot->stream;
    s.user = slot.get();
    s.fields = &fields_;
    static const std::string kBodies[] = {"", std::string(100, 'r'), std::string(70000, 'R'),
                                          std::string(200000, 'B')};
    s.message = &kBodies[in_->Byte() & 3];
    std::memset(s.prefix, 0, sizeof s.prefix);
    s.set_timeout((in_->Byte() & 1) != 0 ? "1500000u" : "");
    Slot* raw = slot.get();
    slots_.push_back(std::move(slot));
    if (session_->Submit(&raw->stream) == H2Session::SubmitResult::kOk) {
      raw->submitted = true;
      ++open_;
    }
  }

  void Reset() {
    if (slots_.empty()) return;
    Slot* slot = slots_[in_->Byte() % slots_.size()].get();
    if (slot->submitted && !slot->closed) session_->Reset(&slot->stream, kH2Cancel);
  }

  H2Session* session_ = nullptr;
  int open_ = 0;

 private:
  Slot* Live(H2Stream* s) {
    auto* slot = static_cast<Slot*>(s->user);
    Check(slot != nullptr && slot->submitted && !slot->closed);
    return slot;
  }

  Input* in_;
  int settings_ = 0, goaway_ = 0;
  std::vector<HeaderField> fields_ = {{":method", "POST"},
                                      {":scheme", "http"},
                                      {":path", "/protocol.Wallet/GetNowBlock"},
                                      {":authority", "backend.test:50051"},
                                      {"content-type", "application/grpc"},
                                      {"user-agent", "kova-http/fuzz"},
                                      {"te", "trailers"},
                                      {"x-forwarded-for", "10.0.0.1"}};
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  Driver driver(&in);
  const uint8_t first = in.Byte();
  H2Session session(&driver, (first & 1) != 0 ? 0x7fffffff - 8 : 1, 16 << 20);
  driver.session_ = &session;
  bool failed = false;
  while (in.n > 0) {
    const uint8_t op = in.Byte();
    switch (op % 8) {
      case 0:
        driver.Submit();
        break;
      case 1:
        driver.Reset();
        break;
      case 2:
        session.TakeOutput();
        break;
      default: {
        // Taken first: the callbacks read the input that follows.
        size_t len = std::min(in.n, size_t(op) * 4 + 1);
        const uint8_t* chunk = in.p;
        in.p += len;
        in.n -= len;
        bool ok = session.Recv(chunk, len);
        if (failed) Check(!ok);
        if (!ok) {
          Check(!session.error().empty());
          failed = true;
        }
      }
    }
    Check(driver.open_ >= 0 && session.open_streams() == size_t(driver.open_));
  }
  return 0;
}
