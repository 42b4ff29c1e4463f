// ASCII string helpers shared by the HTTP front, the router, the query form
// and the backend client: hex digits, percent-decoding, letter case, blank
// trimming and the form system error texts take inside a message. One
// function per rule, so every caller reads a text the same way.
// Pure functions, callable from any thread.
#ifndef KOVA_BASE_STRINGS_H_
#define KOVA_BASE_STRINGS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kova {

// The value of the hexadecimal digit `c` (0-9, a-f, A-F), or -1.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding. Every "%" must start an escape of two hex digits; "+" is
// a space in form components (query strings, form bodies) and itself in
// paths.
enum class Plus { kItself, kSpace };
// Decodes `in` into *out. On a "%" not followed by two hex digits returns
// false and, when `bad_at` is given, sets it to the offset of that "%".
bool PercentDecode(std::string_view in, Plus plus, std::string* out, size_t* bad_at = nullptr);
// The lenient form of grpc-message values: a "%" that does not start a
// valid escape stays as it is, and "+" is itself.
std::string PercentDecodeLenient(std::string_view in);

// ASCII letter case; other bytes unchanged.
std::string AsciiLower(std::string_view s);
// The same in place: a string being moved on keeps its buffer.
void AsciiLowerInPlace(std::string& s);
std::string AsciiUpper(std::string_view s);
// Equal but for the case of ASCII letters. Inline: header lookups run it
// for every field of every request.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x == y) continue;
    if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
  }
  return true;
}

// `s` without leading and trailing spaces and tabs (HTTP's optional white
// space around header values and list entries).
std::string_view TrimBlanks(std::string_view s);

// A system error text ("Connection refused", from strerror or the resolver)
// as it reads inside one of our messages: its first letter lower-cased
// ("dial tcp 127.0.0.1:1: connect: connection refused"), unless the text
// opens with a word in capitals, which stays as written ("EOF", "RFS
// specific error"). Every caller that quotes a system text uses this rule.
std::string InSentence(std::string text);

}  // namespace kova

#endif  // KOVA_BASE_STRINGS_H_
