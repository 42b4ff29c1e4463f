#include "gateway/http.h"

#include <cstring>

#include "base/strings.h"

namespace kova::gateway {
namespace {

constexpr bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Per byte: 0 when it is not a token character, else the byte as it is
// written in the canonical form: in upper case at the start of a word
// (at[1]), in lower case elsewhere (at[0]). Every request's header names
// pass through here several times.
struct TokenCaseTable {
  unsigned char at[2][256] = {};
  constexpr TokenCaseTable() {
    for (int c = 0; c < 256; ++c) {
      if (!IsTokenChar(static_cast<unsigned char>(c))) continue;
      at[0][c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      at[1][c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
  }
};
constexpr TokenCaseTable kTokenCase;

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  CanonicalizeHeaderKey(out);
  return out;
}

void CanonicalizeHeaderKey(std::string& name) {
  // One pass into a scratch copy, written back only when every byte is a
  // token character (else the name stays as it is). Names longer than any
  // usual one get their scratch copy from the heap.
  const size_t n = name.size();
  unsigned char small[64];
  std::string large;
  unsigned char* out = small;
  if (n > sizeof small) {
    large.resize(n);
    out = reinterpret_cast<unsigned char*>(large.data());
  }
  bool word_start = true;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = kTokenCase.at[word_start][static_cast<unsigned char>(name[i])];
    if (c == 0) return;
    out[i] = c;
    word_start = c == '-';
  }
  std::memcpy(name.data(), out, n);
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& l : lines_)
    if (EqualFold(l.first, name)) return l.second;
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& l : lines_)
    if (EqualFold(l.first, name)) out.push_back(l.second);
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& l : lines_)
    if (EqualFold(l.first, name)) return true;
  return false;
}

void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  lines_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) { AddName(std::string(name), std::move(value)); }

void Headers::AddName(std::string name, std::string value) {
  // Room for a usual request's or reply's lines at once, not grown by ones.
  if (lines_.capacity() == 0) lines_.reserve(8);
  CanonicalizeHeaderKey(name);
  lines_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(lines_, [&](const Line& l) { return EqualFold(l.first, name); });
}

}  // namespace kova::gateway
