// Pieces shared by the renderer and the parser: wire-form reading and
// writing, JSON text writing, and the error values of the mapping. Internal to
// json/.
#ifndef KOVA_JSON_INTERNAL_H_
#define KOVA_JSON_INTERNAL_H_

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/status.h"
#include "json/json.h"

namespace kova::json {

// ---- Errors ----

// A wire form that does not decode as its type.
inline RenderStatus WireError(std::string message) {
  return RenderStatus(RenderStatus::kUndecodable, std::move(message));
}
// Any other rendering failure.
inline RenderStatus RenderError(std::string message) {
  return RenderStatus(RenderStatus::kUnrenderable, std::move(message));
}
// A request body that does not parse.
inline Status ParseError(std::string message) { return Status(Code::kInvalidArgument, std::move(message)); }

// ---- Wire form ----

// Reads a varint at *p (before end). Returns false when it is cut short or
// longer than ten bytes.
inline bool ReadVarint(const char** p, const char* end, uint64_t* v) {
  const char* q = *p;
  if (q < end && static_cast<unsigned char>(*q) < 0x80) {
    *v = static_cast<unsigned char>(*q);
    *p = q + 1;
    return true;
  }
  uint64_t r = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (q == end) return false;
    unsigned char b = static_cast<unsigned char>(*q++);
    r |= uint64_t{b & 0x7fu} << shift;
    if (b < 0x80) {
      *v = r;
      *p = q;
      return true;
    }
  }
  return false;
}

inline uint64_t LoadFixed64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian host
}
inline uint32_t LoadFixed32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void AppendVarint(std::string* out, uint64_t v) {
  char buf[10];
  int n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out->append(buf, static_cast<size_t>(n));
}
inline int VarintSize(uint64_t v) {
  int n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// ---- JSON text ----

// Writes `v` in decimal at `p`; returns the number of digits (at most 20).
inline size_t WriteDecimal(char* p, uint64_t v) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char buf[20];
  char* e = buf + 20;
  char* w = e;
  while (v >= 100) {
    unsigned i = static_cast<unsigned>(v % 100) * 2;
    v /= 100;
    *--w = kPairs[i + 1];
    *--w = kPairs[i];
  }
  if (v >= 10) {
    unsigned i = static_cast<unsigned>(v) * 2;
    *--w = kPairs[i + 1];
    *--w = kPairs[i];
  } else {
    *--w = static_cast<char>('0' + v);
  }
  size_t n = static_cast<size_t>(e - w);
  std::memcpy(p, w, n);
  return n;
}

// Appends to a string through a raw pointer: the string is grown ahead and
// cut to what was written by Finish(). Nothing else may touch the string
// between construction and Finish().
class Writer {
 public:
  explicit Writer(std::string* s) : s_(s), len_(s->size()) { Grow(256); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Room for `n` more bytes at the returned pointer; Commit what was used.
  [[gnu::always_inline]] inline char* Reserve(size_t n) {
    if (cap_ - len_ < n) Grow(n);
    return data_ + len_;
  }
  [[gnu::always_inline]] inline void Commit(size_t n) { len_ += n; }
  [[gnu::always_inline]] inline void Put(char c) {
    if (len_ == cap_) Grow(1);
    data_[len_++] = c;
  }
  [[gnu::always_inline]] inline void Append(std::string_view v) {
    size_t n = v.size();
    char* p = Reserve(n);
    const char* q = v.data();
    // Member names and small values are short: overlapping fixed-size copies
    // beat a library call.
    if (n >= 8 && n <= 16) {
      std::memcpy(p, q, 8);
      std::memcpy(p + n - 8, q + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(p, q, 4);
      std::memcpy(p + n - 4, q + n - 4, 4);
    } else if (n < 4) {
      for (size_t i = 0; i < n; ++i) p[i] = q[i];
    } else {
      std::memcpy(p, q, n);
    }
    len_ += n;
  }
  template <typename T>
  [[gnu::always_inline]] inline void Int(T v) {
    char* p = Reserve(24);
    if constexpr (std::is_signed_v<T>) {
      if (v < 0) {
        *p++ = '-';
        ++len_;
        len_ += WriteDecimal(p, static_cast<uint64_t>(0) - static_cast<uint64_t>(v));
        return;
      }
    }
    len_ += WriteDecimal(p, static_cast<uint64_t>(v));
  }
  size_t size() const { return len_; }
  void Truncate(size_t n) { len_ = n; }
  void Finish() { s_->resize(len_); }

 private:
  [[gnu::noinline]] void Grow(size_t n) {
    // Doubling within the room the caller reserved costs no copy; only what
    // is added gets cleared.
    size_t want = len_ + n;
    size_t cap = s_->size() * 2;
    if (cap < 256) cap = 256;
    s_->resize(cap > want ? cap : want);
    data_ = s_->data();
    cap_ = s_->size();
  }
  std::string* s_;
  char* data_ = nullptr;
  size_t len_ = 0, cap_ = 0;
};

template <typename T>
inline void AppendInt(std::string* out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
}

// A JSON string: quotes, escapes for " \ and controls, for < > & and for
// U+2028 and U+2029, and \ufffd for each byte that is not valid UTF-8.
void AppendJsonString(std::string_view s, std::string* out);
void AppendJsonString(std::string_view s, Writer* out);

// A floating-point value: "NaN", "Infinity", "-Infinity" as strings; a finite
// one as the shortest text that reads back to it, in exponent form below 1e-6
// or from 1e21 on ("1e-7", "1e+21").
void AppendFloat(double v, bool single, std::string* out);

}  // namespace kova::json

#endif  // KOVA_JSON_INTERNAL_H_
