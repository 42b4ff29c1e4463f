// JSON text writing: strings and floating-point numbers.
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"
#include "json/internal.h"

namespace kova::json {

namespace {

// 0: copied as is; 1: needs attention (escape or UTF-8 check).
constexpr std::array<uint8_t, 256> MakeSpecial() {
  // Byte 0x7F stays 0: it is copied as is, like printable ASCII.
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  return t;
}
constexpr std::array<uint8_t, 256> kSpecial = MakeSpecial();
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Errs on the careful side: any byte from 0x80 on gives false, even in well-formed UTF-8 that
// would be copied unchanged.
bool NeedsNoEscape(std::string_view s) {
  for (char c : s)
    if (kSpecial[static_cast<unsigned char>(c)]) return false;
  return true;
}

// Copies up to the first byte that kSpecial marks and returns its index, or s.size() if there is
// none. `w` needs room for s.size() bytes. The loops share `i` and go from the widest step to the
// narrowest; all must stop on the same set of bytes as kSpecial, or the output would depend on
// where a byte falls.
size_t CopyPlain(std::string_view s, char* w) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a step: those below 0x20 or from 0x80 on (negative as
  // signed bytes) and the five characters stop the copy.
  for (; i + 16 <= n; i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i stop = _mm_or_si128(_mm_cmplt_epi8(c, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(c, _mm_set1_epi8('"')));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(c, _mm_set1_epi8('\\')));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(c, _mm_set1_epi8('<')));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(c, _mm_set1_epi8('>')));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(c, _mm_set1_epi8('&')));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) {
      // The lowest set bit is the first stopping byte: mask 0x0020 at i = 16 gives k = 21, and the
      // five bytes before it are still copied.
      const size_t k = i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      std::memcpy(w + i, p + i, k - i);
      return k;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + i), c);
  }
#endif
  // Eight bytes at a step: whether any of them stops the copy, told by the
  // bit tricks that find a zero byte (exact for the question "any?").
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  auto has_zero = [](uint64_t y) { return (y - kOnes) & ~y & kHighs; };
  for (; i + 8 <= n; i += 8) {
    const uint64_t x = LoadFixed64(s.data() + i);
    // Clearing the low five bits leaves zero for bytes below 0x20. Each OR folds two characters
    // into one, so one test serves both: '"' is 0x22, and 0x22 | 0x04 is 0x26, '&'; '<' is 0x3C,
    // and 0x3C | 0x02 is 0x3E, '>'.
    const uint64_t stop = (x & kHighs) | has_zero(x & ~(kOnes * 0x1f)) |  // from 0x80 on; below 0x20
                          has_zero((x | kOnes * 0x04) ^ kOnes * '&') |     // '"' and '&'
                          has_zero((x | kOnes * 0x02) ^ kOnes * '>') |     // '<' and '>'
                          has_zero(x ^ kOnes * '\\');
    // A borrow can also flag a byte after the real one, so the position is not read from `stop`;
    // the byte loop below finds it.
    if (stop != 0) break;
    std::memcpy(w + i, &x, 8);
  }
  for (; i < n; ++i) {
    if (kSpecial[p[i]]) return i;
    w[i] = static_cast<char>(p[i]);
  }
  return n;
}

void AppendJsonString(std::string_view s, std::string* out) {
  Writer w(out);
  AppendJsonString(s, &w);
  w.Finish();
}

void AppendJsonString(std::string_view s, Writer* out) {
  // The usual string needs no escape: copied whole between the quotes.
  char* w = out->Reserve(s.size() + 2);
  *w = '"';
  const size_t plain = CopyPlain(s, w + 1);
  if (plain == s.size()) {
    w[plain + 1] = '"';
    out->Commit(plain + 2);
    return;
  }
  // Keeps the opening quote and the copied prefix, so the slow path starts at the first marked
  // byte instead of scanning again.
  out->Commit(plain + 1);
  const char* p = s.data() + plain;
  const char* end = s.data() + s.size();
  while (p < end) {
    const char* run = p;
    while (run < end && !kSpecial[static_cast<unsigned char>(*run)]) ++run;
    out->Append(std::string_view(p, static_cast<size_t>(run - p)));
    p = run;
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      switch (c) {
        case '"': out->Append("\\\""); break;
        case '\\': out->Append("\\\\"); break;
        case '\n': out->Append("\\n"); break;
        case '\r': out->Append("\\r"); break;
        case '\t': out->Append("\\t"); break;
        default: {
          char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out->Append(std::string_view(buf, 6));
        }
      }
      ++p;
      continue;
    }
    char32_t cp;
    size_t len = DecodeUtf8(std::string_view(p, static_cast<size_t>(end - p)), &cp);
    // No character from 0x80 on is one byte long in UTF-8, so length 1 here means malformed input.
    // That byte becomes U+FFFD and decoding resumes at the next one.
    if (len == 1) {
      out->Append("\\ufffd");
    } else if (cp == 0x2028) {
      // U+2028 and U+2029 are legal in JSON strings but end a line in older JavaScript, so both
      // are escaped.
      out->Append("\\u2028");
    } else if (cp == 0x2029) {
      out->Append("\\u2029");
    } else {
      out->Append(std::string_view(p, len));
    }
    p += len;
  }
  out->Put('"');
}

// Takes the shortest digits that read back and lays them out by hand. `single` must be true for a
// float: 0.1f then gives 0.1, where its double value would give 0.10000000149011612.
void AppendFloat(double v, bool single, std::string* out) {
  if (std::isnan(v)) {
    out->append("\"NaN\"");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
    return;
  }
  double a = std::fabs(v);
  bool exp = a != 0 && (single ? (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f)
                               : (a < 1e-6 || a >= 1e21));
  // The shortest digits that read back, from the scientific form.
  char sci[64];
  std::to_chars_result r = single ? std::to_chars(sci, sci + sizeof sci, static_cast<float>(v), std::chars_format::scientific)
                                  : std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, static_cast<size_t>(r.ptr - sci));
  size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  if (exp) {
    // "1e-07" -> "1e-7": no leading zeros in the exponent, sign kept.
    out->append(mantissa);
    out->push_back('e');
    out->push_back(exponent < 0 ? '-' : '+');
    AppendInt(out, exponent < 0 ? -exponent : exponent);
    return;
  }
  bool negative = mantissa[0] == '-';
  if (negative) {
    out->push_back('-');
    mantissa.remove_prefix(1);
  }
  char digits[32];
  size_t nd = 0;
  for (char c : mantissa)
    if (c != '.') digits[nd++] = c;
  // The sign is already out, so negative zero prints as "-0".
  if (nd == 1 && digits[0] == '0') {
    out->push_back('0');
    return;
  }
  if (exponent >= 0) {
    // 1.2345e+02 has int_len 3 and prints 123.45; 1.5e+03 has int_len 4 and is padded to 1500.
    size_t int_len = static_cast<size_t>(exponent) + 1;
    for (size_t i = 0; i < int_len; ++i) out->push_back(i < nd ? digits[i] : '0');
    if (nd > int_len) {
      out->push_back('.');
      out->append(digits + int_len, nd - int_len);
    }
  } else {
    out->append("0.");
    // 2.5e-03 puts two zeros after the point: 0.0025.
    out->append(static_cast<size_t>(-exponent - 1), '0');
    out->append(digits, nd);
  }
}

}  // namespace kova::json
