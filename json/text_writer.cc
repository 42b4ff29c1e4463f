// JSON text writing: strings and floating-point numbers.
#include <array>
#include <cmath>

#include "core/text.h"
#include "json/internal.h"

namespace kova::json {

namespace {

// 0: copied as is; 1: needs attention (escape or UTF-8 check).
constexpr std::array<uint8_t, 256> MakeSpecial() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  return t;
}
constexpr std::array<uint8_t, 256> kSpecial = MakeSpecial();
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJsonString(std::string_view s, std::string* out) {
  out->push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (run < end && !kSpecial[static_cast<unsigned char>(*run)]) ++run;
    out->append(p, static_cast<size_t>(run - p));
    p = run;
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default: {
          char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out->append(buf, 6);
        }
      }
      ++p;
      continue;
    }
    char32_t cp;
    size_t len = DecodeUtf8(std::string_view(p, static_cast<size_t>(end - p)), &cp);
    if (len == 1) {
      out->append("\\ufffd");
    } else if (cp == 0x2028) {
      out->append("\\u2028");
    } else if (cp == 0x2029) {
      out->append("\\u2029");
    } else {
      out->append(p, len);
    }
    p += len;
  }
  out->push_back('"');
}

void AppendFloat(double v, bool single, std::string* out) {
  if (std::isnan(v)) {
    out->append("\"NaN\"");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  bool exp = a != 0 && (single ? (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f)
                               : (a < 1e-6 || a >= 1e21));
  std::chars_format fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  std::to_chars_result r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt)
                                  : std::to_chars(buf, buf + sizeof buf, v, fmt);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (exp) {
    // "1e-07" -> "1e-7": no leading zeros in the exponent.
    size_t e = 0;
    while (buf[e] != 'e') ++e;
    size_t d = e + 2;
    size_t z = d;
    while (z + 1 < n && buf[z] == '0') ++z;
    if (z > d) {
      std::memmove(buf + d, buf + z, n - z);
      n -= z - d;
    }
  }
  out->append(buf, n);
}

}  // namespace kova::json
