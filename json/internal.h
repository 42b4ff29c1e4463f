// Pieces shared by the renderer and the parser: wire-form reading and
// writing, JSON text writing, and the error values of the mapping. Internal to
// json/.
#ifndef KOVA_JSON_INTERNAL_H_
#define KOVA_JSON_INTERNAL_H_

#include <algorithm>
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
[[gnu::always_inline]] inline bool ReadVarint(const char** p, const char* end, uint64_t* v) {
  const auto* q = reinterpret_cast<const unsigned char*>(*p);
  const auto* e = reinterpret_cast<const unsigned char*>(end);
  if (q < e && *q < 0x80) {
    *v = *q;
    *p += 1;
    return true;
  }
  uint64_t r = 0;
  if (e - q >= 10) {
    // Room for the longest: no bound to check on each byte.
#pragma GCC unroll 10
    for (int i = 0; i < 10; ++i) {
      uint64_t b = q[i];
      r |= (b & 0x7f) << (7 * i);
      if (b < 0x80) {
        *v = r;
        *p += i + 1;
        return true;
      }
    }
    return false;
  }
  for (int shift = 0; shift < 70; shift += 7) {
    if (q == e) return false;
    uint64_t b = *q++;
    r |= (b & 0x7f) << shift;
    if (b < 0x80) {
      *v = r;
      *p = reinterpret_cast<const char*>(q);
      return true;
    }
  }
  return false;
}

// ReadVarint for a varint inside a larger buffer, which may be read past
// `end` up to `readable`: the usual lengths decode without a bound check per
// byte.
[[gnu::always_inline]] inline bool ReadVarintIn(const char** p, const char* end, const char* readable, uint64_t* v) {
  const auto* q = reinterpret_cast<const unsigned char*>(*p);
  if (q < reinterpret_cast<const unsigned char*>(end) && *q < 0x80) [[likely]] {
    *v = *q;
    *p += 1;
    return true;
  }
  if (readable - *p < 10) return ReadVarint(p, end, v);
  uint64_t r = 0;
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i) {
    uint64_t b = q[i];
    r |= (b & 0x7f) << (7 * i);
    if (b < 0x80) {
      if (end - *p < i + 1) return false;
      *v = r;
      *p += i + 1;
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

// The number of decimal digits of `v`: from its bit length, then one
// comparison.
inline size_t DecimalDigits(uint64_t v) {
  static constexpr uint64_t kPowers[20] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
                                           10000000ull, 100000000ull, 1000000000ull, 10000000000ull,
                                           100000000000ull, 1000000000000ull, 10000000000000ull,
                                           100000000000000ull, 1000000000000000ull, 10000000000000000ull,
                                           100000000000000000ull, 1000000000000000000ull,
                                           10000000000000000000ull};
  // 1233 / 4096 is just above log10(2).
  size_t n = static_cast<size_t>((64 - __builtin_clzll(v | 1)) * 1233 >> 12);
  return v == 0 ? 1 : n + (v >= kPowers[n]);
}

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Exactly eight digits of `v` (below 10^8) at `w`.
[[gnu::always_inline]] inline void WriteEightDigits(char* w, uint32_t v) {
  uint32_t hi = v / 10000, lo = v % 10000;
  std::memcpy(w, kDigitPairs + hi / 100 * 2, 2);
  std::memcpy(w + 2, kDigitPairs + hi % 100 * 2, 2);
  std::memcpy(w + 4, kDigitPairs + lo / 100 * 2, 2);
  std::memcpy(w + 6, kDigitPairs + lo % 100 * 2, 2);
}

// Writes `v` in decimal at `p`; returns the number of digits (at most 20).
[[gnu::always_inline]] inline size_t WriteDecimal(char* p, uint64_t v) {
  const size_t n = DecimalDigits(v);
  // Eight digits at a time in 32-bit arithmetic, the lowest first; then
  // what is left, two at a time.
  char* w = p + n;
  while (v >= 100000000) {
    w -= 8;
    WriteEightDigits(w, static_cast<uint32_t>(v % 100000000));
    v /= 100000000;
  }
  auto u = static_cast<uint32_t>(v);
  while (u >= 100) {
    w -= 2;
    std::memcpy(w, kDigitPairs + u % 100 * 2, 2);
    u /= 100;
  }
  if (u >= 10) {
    std::memcpy(w - 2, kDigitPairs + u * 2, 2);
  } else {
    w[-1] = static_cast<char>('0' + u);
  }
  return n;
}

// Appends to a string through a raw pointer: the string is grown ahead and
// cut to what was written by Finish(). Nothing else may touch the string
// between construction and Finish().
class Writer {
 public:
  // Appends after what *s holds.
  explicit Writer(std::string* s) : s_(s), data_(s->data()), len_(s->size()), cap_(len_) { Grow(256); }
  // Writes from the start of *s, over whatever its bytes hold: their room is
  // used as it is, not cleared first (see RenderInto).
  struct Overwrite {};
  Writer(std::string* s, Overwrite) : s_(s), len_(0) {
    // A little room past the last text within the string's capacity, so
    // that a text of the same length needs no growth near its end.
    if (s->size() + kSlack <= s->capacity()) s->resize(s->size() + kSlack);
    data_ = s->data();
    cap_ = s->size();
    if (cap_ < 256) Grow(256);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Room for `n` more bytes at the returned pointer; Commit what was used, or
  // CommitTo the end of what was written.
  [[gnu::always_inline]] inline char* Reserve(size_t n) {
    if (cap_ - len_ < n) Grow(n);
    return data_ + len_;
  }
  [[gnu::always_inline]] inline void Commit(size_t n) { len_ += n; }
  [[gnu::always_inline]] inline void CommitTo(const char* end) { len_ = static_cast<size_t>(end - data_); }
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
    } else if (n > 16 && n <= 64) {
      std::memcpy(p, q, 16);
      if (n > 32) {
        std::memcpy(p + 16, q + 16, 16);
        std::memcpy(p + n - 32, q + n - 32, 16);
      }
      std::memcpy(p + n - 16, q + n - 16, 16);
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
  // Overwrites the byte at `pos` (below size()).
  void Set(size_t pos, char c) { data_[pos] = c; }
  void Finish() { s_->resize(len_); }

 private:
  [[gnu::noinline]] void Grow(size_t n) {
    // Resizing clears what it adds, so within the string's capacity it adds
    // a step at a time, and only past it does it double.
    size_t want = len_ + n;
    size_t room = s_->capacity();
    size_t size = want <= room ? std::min(room, std::max(want, cap_ + kGrowStep)) : std::max(want, room * 2);
    s_->resize(size);
    data_ = s_->data();
    cap_ = size;
  }
  static constexpr size_t kGrowStep = 8192;
  static constexpr size_t kSlack = 256;
  std::string* s_;
  char* data_;
  size_t len_, cap_;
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
// Whether AppendJsonString writes `s` unchanged between the quotes.
bool NeedsNoEscape(std::string_view s);
// Copies the start of `s` that needs no escape to `w`, and returns its
// length: s.size() when nothing in `s` does.
size_t CopyPlain(std::string_view s, char* w);

// A floating-point value: "NaN", "Infinity", "-Infinity" as strings; a finite
// one as the shortest text that reads back to it, in exponent form below 1e-6
// or from 1e21 on ("1e-7", "1e+21").
void AppendFloat(double v, bool single, std::string* out);

}  // namespace kova::json

#endif  // KOVA_JSON_INTERNAL_H_
