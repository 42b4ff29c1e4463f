#include "base/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kova {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kBad = 0xff;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

// The two characters of every 12-bit group, so that three bytes take two
// look-ups.
struct PairTable {
  char pairs[4096][2];
};
constexpr PairTable MakePairTable() {
  PairTable t{};
  for (int i = 0; i < 4096; ++i) {
    t.pairs[i][0] = kAlphabet[i >> 6];
    t.pairs[i][1] = kAlphabet[i & 63];
  }
  return t;
}
constexpr PairTable kPairs = MakePairTable();

#if defined(__x86_64__)
// Twelve bytes at a time with SSSE3: each group of three bytes spread over
// four lanes, shifted into four six-bit values and offset into the alphabet
// by range. Reads sixteen bytes per step, so it stops while that many remain.
// Returns how many bytes it encoded (a multiple of twelve).
[[gnu::target("ssse3")]] size_t EncodeWide(const uint8_t* p, size_t n, char* w) {
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i offsets = _mm_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  size_t i = 0;
  for (; i + 16 <= n; i += 12, w += 16) {
    __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), spread);
    // Per 32-bit lane the words hold [b0 b1] and [b1 b2]: the first and third
    // values move down with a high multiply, the second and fourth up with a
    // low one.
    __m128i ac = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
    __m128i bd = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
    __m128i v = _mm_or_si128(ac, bd);
    // 0-25 'A', 26-51 'a', 52-61 '0', 62 '+', 63 '/': the index of the offset
    // is 0, 1, 2..11, 12, 13.
    __m128i range = _mm_sub_epi8(_mm_subs_epu8(v, _mm_set1_epi8(51)), _mm_cmpgt_epi8(v, _mm_set1_epi8(25)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_add_epi8(v, _mm_shuffle_epi8(offsets, range)));
  }
  return i;
}

// Twelve bytes (of the sixteen in `in`) to their sixteen characters.
[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i EncodeTwelve(__m128i in) {
  in = _mm_shuffle_epi8(in, _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
  __m128i ac = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
  __m128i bd = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
  __m128i v = _mm_or_si128(ac, bd);
  __m128i range = _mm_sub_epi8(_mm_subs_epu8(v, _mm_set1_epi8(51)), _mm_cmpgt_epi8(v, _mm_set1_epi8(25)));
  const __m128i offsets = _mm_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  return _mm_add_epi8(v, _mm_shuffle_epi8(offsets, range));
}

// The last step: `left` bytes (1 to 12) of `in`, the rest read as zero.
[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i EncodeLast(__m128i in, size_t left) {
  const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return EncodeTwelve(_mm_and_si128(in, _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(left)), lanes)));
}

// The padding over what the zeros past the input gave; returns the end.
inline char* Pad(char* start, size_t n) {
  char* w = start + n / 3 * 4;
  switch (n % 3) {
    case 1:
      std::memcpy(w + 2, "==", 2);
      return w + 4;
    case 2:
      w[3] = '=';
      return w + 4;
  }
  return w;
}

// The steps from `step` on when the buffer ends too close behind the input
// to load sixteen bytes: from a copy.
[[gnu::target("ssse3"), gnu::noinline]] char* EncodeTailCopied(const uint8_t* p, size_t n, size_t step,
                                                                 char* start) {
  for (size_t i = step * 12; i < n; i += 12) {
    alignas(16) uint8_t copy[16] = {};
    const size_t left = std::min<size_t>(n - i, 12);
    std::memcpy(copy, p + i, left);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(start + i / 3 * 4),
                     EncodeLast(_mm_load_si128(reinterpret_cast<const __m128i*>(copy)), left));
  }
  return Pad(start, n);
}

// The padded encoding of n bytes at p in steps of twelve, each loading
// sixteen where the buffer has them; the last step reads what lies past the
// input as zero, and the padding is written over what that gave.
[[gnu::target("ssse3")]] char* EncodeWideInBuffer(const uint8_t* p, size_t n, const uint8_t* readable_end,
                                                  char* w) {
  if (n == 0) return w;
  const size_t steps = (n + 11) / 12;
  const size_t readable = static_cast<size_t>(readable_end - p);
  // Steps that may load sixteen bytes straight from the buffer.
  const size_t direct = readable < 16 ? 0 : std::min(steps, (readable - 16) / 12 + 1);
  if (direct < steps) [[unlikely]] {
    for (size_t s = 0; s < direct; ++s) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w + s * 16),
                       EncodeTwelve(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + s * 12))));
    }
    return EncodeTailCopied(p, n, direct, w);
  }
  for (size_t s = 0; s + 1 < steps; ++s) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + s * 16),
                     EncodeTwelve(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + s * 12))));
  }
  const size_t last = (steps - 1) * 12;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w + last / 3 * 4),
                   EncodeLast(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + last)), n - last));
  return Pad(w, n);
}

// Twenty-four bytes at a step with AVX-512 VBMI on 256-bit vectors (which
// keep the core at its clock): each group of three bytes spread over a
// 32-bit lane as b1 b0 b2 b1, its four six-bit values picked out by one
// multishift, the characters looked up in the alphabet by a two-table
// permute. The last step's load and store are masked to the value, so
// nothing past it is read or written.
// GCC 12's own intrinsics start from an undefined vector, which it then
// warns about where they are inlined.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
[[gnu::target("avx512vbmi,avx512vl,avx512bw"), gnu::always_inline]] inline __m256i EncodeTwentyFour(__m256i in) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 13, 12, 14, 13, 16, 15,
                                          17, 16, 19, 18, 20, 19, 22, 21, 23, 22);
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kAlphabet));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kAlphabet + 32));
  const __m256i values =
      _mm256_multishift_epi64_epi8(_mm256_set1_epi64x(0x3036242a1016040a), _mm256_permutexvar_epi8(spread, in));
  return _mm256_permutex2var_epi8(low, values, high);
}

[[gnu::target("avx512vbmi,avx512vl,avx512bw")]] char* EncodeVbmi(const uint8_t* p, size_t n, char* w) {
  char* const start = w;
  size_t i = 0;
  for (; i + 24 <= n; i += 24, w += 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), EncodeTwentyFour(_mm256_maskz_loadu_epi8(0x00ffffff, p + i)));
  }
  if (i < n) {
    const size_t left = n - i;                // 1 to 23
    const size_t chars = (left + 2) / 3 * 4;  // at most 32
    const __m256i out = EncodeTwentyFour(_mm256_maskz_loadu_epi8((uint32_t{1} << left) - 1, p + i));
    _mm256_mask_storeu_epi8(w, static_cast<__mmask32>(chars == 32 ? ~uint32_t{0} : (uint32_t{1} << chars) - 1), out);
  }
  return Pad(start, n);
}
#pragma GCC diagnostic pop

// Known before any encoding: the check costs a load, not a call.
const bool kHasWide = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();
const bool kHasVbmi = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512bw");
}();
#endif

// Writes at `w`; returns the end of what was written.
char* EncodeAt(std::string_view in, char* w, bool pad) {
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  size_t n = in.size();
  size_t i = 0;
#if defined(__x86_64__)
  if (n >= 16 && kHasWide) {
    i = EncodeWide(p, n, w);
    w += i / 3 * 4;
  }
#endif
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    std::memcpy(w, kPairs.pairs[v >> 12], 2);
    std::memcpy(w + 2, kPairs.pairs[v & 4095], 2);
    w += 4;
  }
  size_t rest = n - i;
  if (rest != 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    w[0] = kAlphabet[v >> 18];
    w[1] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) {
      w[2] = kAlphabet[(v >> 6) & 63];
      w[3] = '=';
      w += pad ? 4 : 3;
    } else {
      w[2] = '=';
      w[3] = '=';
      w += pad ? 4 : 2;
    }
  }
  return w;
}

void Encode(std::string_view in, std::string* out, bool pad) {
  size_t old = out->size();
  out->resize(old + Base64EncodedSize(in.size()));
  char* end = EncodeAt(in, out->data() + old, pad);
  out->resize(static_cast<size_t>(end - out->data()));
}

inline bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// One group of up to four characters starting at *si. Returns false with
// *error_offset set on a bad group; sets *done when the input is finished.
bool DecodeGroup(std::string_view src, size_t* si, std::string* out, bool pad, size_t* error_offset,
                 bool* done) {
  uint8_t buf[4] = {0, 0, 0, 0};
  int len = 4;
  size_t i = *si;
  for (int j = 0; j < 4; ++j) {
    if (i == src.size()) {
      if (j == 0) {
        *done = true;
        *si = i;
        return true;
      }
      if (j == 1 || pad) {
        *error_offset = i - static_cast<size_t>(j);
        return false;
      }
      len = j;
      *done = true;
      break;
    }
    char c = src[i++];
    uint8_t v = kDecode[static_cast<uint8_t>(c)];
    if (v != kBad) {
      buf[j] = v;
      continue;
    }
    if (IsNewline(c)) {
      --j;
      continue;
    }
    if (!pad || c != '=') {
      *error_offset = i - 1;
      return false;
    }
    // Padding: only after two or three characters of the group.
    if (j < 2) {
      *error_offset = i - 1;
      return false;
    }
    if (j == 2) {
      while (i < src.size() && IsNewline(src[i])) ++i;
      if (i == src.size()) {
        *error_offset = src.size();
        return false;
      }
      if (src[i] != '=') {
        *error_offset = i - 1;
        return false;
      }
      ++i;
    }
    while (i < src.size() && IsNewline(src[i])) ++i;
    if (i < src.size()) {
      *error_offset = i;  // text after the padding
      return false;
    }
    len = j;
    *done = true;
    break;
  }
  uint32_t v = uint32_t{buf[0]} << 18 | uint32_t{buf[1]} << 12 | uint32_t{buf[2]} << 6 | buf[3];
  char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  out->append(bytes, static_cast<size_t>(len - 1));
  *si = i;
  return true;
}

#if defined(__x86_64__)
// Sixteen characters to twelve bytes at a step with SSSE3, while all sixteen
// are of the alphabet: each character's range found from its nibbles, its
// value by an offset per range, then four values of six bits packed into
// three bytes. Writes sixteen bytes at a step. Returns the characters read.
[[gnu::target("ssse3")]] size_t DecodeWide(const uint8_t* p, size_t n, char* w) {
  // A character is of the alphabet when the bits its low and its high nibble
  // pick have none in common.
  const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                                       0x1B, 0x1B, 0x1A);
  const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                       0x10, 0x10, 0x10);
  // By high nibble ('/' one below): + / digits A-O P-Z a-o p-z.
  const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i nibble = _mm_set1_epi8(0x0f);
  size_t i = 0;
  for (; i + 16 <= n; i += 16, w += 12) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hi = _mm_and_si128(_mm_srli_epi32(in, 4), nibble);
    const __m128i lo = _mm_and_si128(in, nibble);
    const __m128i bad = _mm_and_si128(_mm_shuffle_epi8(lut_lo, lo), _mm_shuffle_epi8(lut_hi, hi));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xffff) break;
    const __m128i slash = _mm_cmpeq_epi8(in, _mm_set1_epi8('/'));
    const __m128i v = _mm_add_epi8(in, _mm_shuffle_epi8(lut_roll, _mm_add_epi8(slash, hi)));
    // Pairs of values into twelve bits, pairs of those into 24, then the
    // three bytes of each group in order.
    const __m128i ab = _mm_maddubs_epi16(v, _mm_set1_epi32(0x01400140));
    const __m128i abcd = _mm_madd_epi16(ab, _mm_set1_epi32(0x00011000));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                     _mm_shuffle_epi8(abcd, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)));
  }
  return i;
}
#endif

bool Decode(std::string_view in, std::string* out, size_t* error_offset, bool pad) {
  size_t si = 0;
  // Fast path: whole groups of four alphabet characters, written in place
  // (kBad has its top bit set, so one test covers the four), with four bytes
  // of room for the wide steps' last store.
  const size_t old = out->size();
  out->resize(old + in.size() / 4 * 3 + 4);
  char* w = out->data() + old;
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
#if defined(__x86_64__)
  if (kHasWide && in.size() >= 16) {
    si = DecodeWide(p, in.size(), w);
    w += si / 4 * 3;
  }
#endif
  while (si + 4 <= in.size()) {
    uint32_t a = kDecode[p[si]], b = kDecode[p[si + 1]], c = kDecode[p[si + 2]], d = kDecode[p[si + 3]];
    if (((a | b | c | d) & 0x80) != 0) break;
    uint32_t v = a << 18 | b << 12 | c << 6 | d;
    w[0] = static_cast<char>(v >> 16);
    w[1] = static_cast<char>(v >> 8);
    w[2] = static_cast<char>(v);
    w += 3;
    si += 4;
  }
  out->resize(static_cast<size_t>(w - out->data()));
  bool done = false;
  while (!done) {
    if (!DecodeGroup(in, &si, out, pad, error_offset, &done)) return false;
    if (si == in.size()) done = true;
  }
  return true;
}

}  // namespace

void Base64Encode(std::string_view in, std::string* out) { Encode(in, out, true); }
void Base64EncodeTo(std::string_view in, char* out) { EncodeAt(in, out, true); }
char* Base64EncodeInBuffer(std::string_view in, const char* readable_end, char* out) {
#if defined(__x86_64__)
  if (kHasVbmi) return base64_internal::EncodeInBufferWith(base64_internal::Encoder::kVbmi, in, readable_end, out);
  if (kHasWide) return base64_internal::EncodeInBufferWith(base64_internal::Encoder::kSsse3, in, readable_end, out);
#endif
  return EncodeAt(in, out, true);
}

namespace base64_internal {

bool Available(Encoder e) {
  switch (e) {
    case Encoder::kScalar: return true;
#if defined(__x86_64__)
    case Encoder::kSsse3: return kHasWide;
    case Encoder::kVbmi: return kHasVbmi;
#endif
    default: return false;
  }
}

char* EncodeInBufferWith(Encoder e, std::string_view in, const char* readable_end, char* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  switch (e) {
#if defined(__x86_64__)
    case Encoder::kSsse3: return EncodeWideInBuffer(p, in.size(), reinterpret_cast<const uint8_t*>(readable_end), out);
    case Encoder::kVbmi: return EncodeVbmi(p, in.size(), out);
#endif
    default: return EncodeAt(in, out, true);
  }
}

}  // namespace base64_internal
std::string Base64Encode(std::string_view in) {
  std::string s;
  Encode(in, &s, true);
  return s;
}
void Base64EncodeRaw(std::string_view in, std::string* out) { Encode(in, out, false); }
std::string Base64EncodeRaw(std::string_view in) {
  std::string s;
  Encode(in, &s, false);
  return s;
}

bool Base64Decode(std::string_view in, std::string* out, size_t* error_offset) {
  return Decode(in, out, error_offset, true);
}
bool Base64DecodeRaw(std::string_view in, std::string* out, size_t* error_offset) {
  return Decode(in, out, error_offset, false);
}

std::string Base64ErrorText(size_t error_offset) {
  return "illegal base64 data at input byte " + std::to_string(error_offset);
}

}  // namespace kova
