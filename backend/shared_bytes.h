// SharedBytes: received bytes handed on without a copy.
//
// The connection's reads land in pinnable blocks (Transport::PinRead): a
// reply message that arrived whole in one read is handed to the caller as a
// view into the block it was read into, and the block stays out of the
// transport's hands until the last view of it is gone. A message that came
// in pieces is gathered into a string of its own on the caller's loop, from
// views of its reads where they were worth keeping. Views may be copied,
// moved and dropped on any thread.
#ifndef KOVA_BACKEND_SHARED_BYTES_H_
#define KOVA_BACKEND_SHARED_BYTES_H_

#include <atomic>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace kova::backend {

// The size of one of the connection's reads.
inline constexpr size_t kReadBlockBytes = 64 * 1024;

// A block with an intrusive count of its holders. Unpinned() runs once, on
// the thread that drops the last reference.
class PinnedBlock {
 public:
  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Unpinned();
  }

 protected:
  virtual ~PinnedBlock() = default;
  virtual void Unpinned() = 0;
  // Made with one reference, its maker's.
  std::atomic<int> refs_{1};
};

// One reference to a block, given back when dropped.
class PinRef {
 public:
  PinRef() = default;
  // Adopts one reference to `pin`.
  explicit PinRef(PinnedBlock* pin) : pin_(pin) {}
  PinRef(PinRef&& o) noexcept : pin_(std::exchange(o.pin_, nullptr)) {}
  PinRef& operator=(PinRef o) noexcept {
    std::swap(pin_, o.pin_);
    return *this;
  }
  ~PinRef() {
    if (pin_ != nullptr) pin_->Unref();
  }
  explicit operator bool() const { return pin_ != nullptr; }
  // A second reference to the same block (none for none).
  PinRef Share() const {
    if (pin_ != nullptr) pin_->Ref();
    return PinRef(pin_);
  }
  // Hands the reference on.
  PinnedBlock* release() { return std::exchange(pin_, nullptr); }

 private:
  PinnedBlock* pin_ = nullptr;
};

class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::string owned) : owned_(std::move(owned)) {}  // NOLINT: a string is bytes too
  // Adopts one reference to `pin`, which holds `view`.
  SharedBytes(PinnedBlock* pin, std::string_view view) : pin_(pin), view_(view) {}
  SharedBytes(const SharedBytes& o) : owned_(o.owned_), pin_(o.pin_.Share()), view_(o.view_) {}
  SharedBytes(SharedBytes&&) noexcept = default;
  SharedBytes& operator=(SharedBytes o) noexcept {
    owned_ = std::move(o.owned_);
    pin_ = std::move(o.pin_);
    view_ = o.view_;
    return *this;
  }

  std::string_view view() const { return pin_ ? view_ : std::string_view(owned_); }
  operator std::string_view() const { return view(); }  // NOLINT: read as bytes wherever bytes are read
  const char* data() const { return view().data(); }
  size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  std::string str() const { return std::string(view()); }
  // True for a view into a read (no copy was made).
  bool shared() const { return static_cast<bool>(pin_); }

  friend bool operator==(const SharedBytes& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const SharedBytes& b) { return os << b.view(); }

 private:
  std::string owned_;
  PinRef pin_;
  std::string_view view_;
};

}  // namespace kova::backend

#endif  // KOVA_BACKEND_SHARED_BYTES_H_
