#include "base/text.h"

namespace kova {
namespace {

// Whether a code point prints as itself in quoted text. Controls (C0, DEL,
// C1), the soft hyphen, surrogates, noncharacters, the Unicode line and
// paragraph separators, format characters and every space but the ASCII one
// are escaped; the remaining assigned ranges print. This is a conservative
// approximation of the graphic-character classes, enough for the messages we
// quote.
bool IsPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  if (c < 0xA0) return false;
  if (c == 0xA0 || c == 0xAD || c == 0x1680 || c == 0x205F || c == 0x3000) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;  // spaces and zero-width marks
  if (c >= 0x2028 && c <= 0x202F) return false;
  if (c >= 0x2060 && c <= 0x206F) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c == 0xFEFF) return false;
  if (c >= 0xFFF0 && c <= 0xFFFB) return false;
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;    // private use
  if (c >= 0xF0000) return false;                  // private use planes
  if (c > 0x10FFFF) return false;
  return true;
}

const char kHex[] = "0123456789abcdef";

void AppendHex(std::string* out, unsigned v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out->push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// Appends the escaped form of one code point; `raw_byte` marks an invalid
// UTF-8 byte, written as \xNN.
void AppendEscaped(std::string* out, char32_t c, bool raw_byte, char quote) {
  if (raw_byte) {
    out->append("\\x");
    AppendHex(out, static_cast<unsigned>(c), 2);
    return;
  }
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(c));
    return;
  }
  if (IsPrintable(c)) {
    AppendUtf8(out, c);
    return;
  }
  switch (c) {
    case '\a': out->append("\\a"); return;
    case '\b': out->append("\\b"); return;
    case '\f': out->append("\\f"); return;
    case '\n': out->append("\\n"); return;
    case '\r': out->append("\\r"); return;
    case '\t': out->append("\\t"); return;
    case '\v': out->append("\\v"); return;
    default: break;
  }
  if (c < ' ' || c == 0x7F) {
    out->append("\\x");
    AppendHex(out, static_cast<unsigned>(c), 2);
  } else if (c < 0x10000) {
    out->append("\\u");
    AppendHex(out, static_cast<unsigned>(c), 4);
  } else {
    out->append("\\U");
    AppendHex(out, static_cast<unsigned>(c), 8);
  }
}

}  // namespace

void AppendUtf8(std::string* out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

size_t DecodeUtf8(std::string_view s, char32_t* c) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *c = b0;
    return 1;
  }
  size_t n;
  char32_t v;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, v = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, v = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, v = b0 & 0x07, min = 0x10000;
  } else {
    *c = 0xFFFD;
    return 1;
  }
  if (s.size() < n) {
    *c = 0xFFFD;
    return 1;
  }
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      *c = 0xFFFD;
      return 1;
    }
    v = (v << 6) | (b & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    *c = 0xFFFD;
    return 1;
  }
  *c = v;
  return n;
}

std::string QuoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    size_t n = DecodeUtf8(s.substr(i), &c);
    bool raw = (c == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80);
    AppendEscaped(&out, raw ? static_cast<unsigned char>(s[i]) : c, raw, '"');
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string QuoteChar(char32_t c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string out = "'";
  // A code point that cannot be encoded prints as the replacement character.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  AppendEscaped(&out, c, false, '"');
  out.push_back('\'');
  return out;
}

}  // namespace kova
