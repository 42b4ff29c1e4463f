#include "base/strings.h"

#include <cstdint>
#include <cstring>

namespace kova {

bool PercentDecode(std::string_view in, Plus plus, std::string* out, size_t* bad_at) {
  out->clear();
  out->reserve(in.size());
  // Runs of bytes that stand for themselves go over in one copy: a request's
  // path seldom holds anything else.
  const bool plus_is_space = plus == Plus::kSpace;
  size_t i = 0;
  while (i < in.size()) {
    size_t run = i;
    while (run < in.size() && in[run] != '%' && !(plus_is_space && in[run] == '+')) ++run;
    out->append(in.data() + i, run - i);
    if (run == in.size()) break;
    i = run;
    if (in[i] == '+') {
      out->push_back(' ');
      ++i;
      continue;
    }
    int hi = i + 1 < in.size() ? HexDigitValue(in[i + 1]) : -1;
    int lo = i + 2 < in.size() ? HexDigitValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (bad_at != nullptr) *bad_at = i;
      return false;
    }
    out->push_back(static_cast<char>(hi << 4 | lo));
    i += 3;
  }
  return true;
}

std::string PercentDecodeLenient(std::string_view in) {
  if (in.find('%') == std::string_view::npos) return std::string(in);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    int hi = in[i] == '%' && i + 2 < in.size() ? HexDigitValue(in[i + 1]) : -1;
    int lo = hi >= 0 ? HexDigitValue(in[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      // Only the "%" of a bad escape is copied, and the bytes after it are examined afresh: "%%41"
      // becomes "%A".
      out.push_back(in[i]);
    }
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  AsciiLowerInPlace(out);
  return out;
}

void AsciiLowerInPlace(std::string& s) {
  char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  // Eight bytes at a step: per byte, the high bit of (low seven bits + 0x3f)
  // says it is at least 'A', that of (low seven bits + 0x25) that it is
  // past 'Z'; where exactly the first holds and the byte is ASCII, 0x20 is
  // added.
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t low = w & 0x7f7f7f7f7f7f7f7full;
    // 'A' (0x41 + 0x3f) just reaches 0x80, 'Z' (0x5a + 0x25) stops at 0x7f, and '[' sets both high
    // bits, which the XOR cancels. With bit 7 masked off, no sum exceeds 0xbe, so nothing carries
    // into the next byte.
    const uint64_t upper = ((low + 0x3f3f3f3f3f3f3f3full) ^ (low + 0x2525252525252525ull)) & ~w & 0x8080808080808080ull;
    // Shifting 0x80 right by two gives 0x20, the ASCII case bit, which is clear in capitals.
    w |= upper >> 2;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i)
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] - 'A' + 'a');
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The result views the caller's bytes and is valid only as long as they are.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string InSentence(std::string text) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // A second capital suggests an acronym: "Bad value" becomes "bad value", while "HTTP error"
  // stays.
  if (!text.empty() && upper(text[0]) && !(text.size() > 1 && upper(text[1])))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace kova
