// The JSON reader under the mapping: a byte scanner whose verdicts and error
// texts are those clients of this gateway already know ("EOF", "unexpected
// EOF", "unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value", ...), plus helpers that walk text the scanner has
// already accepted.
//
// Nesting deeper than kMaxDepth objects and arrays is refused with
// "invalid character '[' exceeded max depth" (or '{'), so nothing downstream
// recurses deeper than that. Pure functions; callable from any thread.
#ifndef KOVA_JSON_SCANNER_H_
#define KOVA_JSON_SCANNER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kova::json {

inline constexpr int kMaxDepth = 10000;

// Reads the first JSON value of `text` as a stream decoder does: leading white
// space skipped, whatever follows the value never examined. On success returns
// an empty string and sets [*begin, *end) to the value. Fails with "EOF" for
// empty or all-white text, "unexpected EOF" when the text ends inside the
// value, or a syntax error text.
// When `containers` is given, it receives for every object and array of the
// value its opening and closing positions, in order of opening.
struct Containers {
  std::vector<uint32_t> opens, closes;
  size_t max_depth = 0;  // deepest nesting seen
  // The position after the object or array that opens at `pos`. Lookups in
  // text order are cheapest: `*hint` remembers where the last one was.
  size_t End(size_t pos, size_t* hint) const {
    size_t h = *hint;
    if (h < opens.size() && opens[h] == pos) {
      *hint = h + 1;
      return closes[h] + 1;
    }
    return EndSlow(pos, hint);
  }
  size_t EndSlow(size_t pos, size_t* hint) const;
};

// The first position in [p, end) holding '"', '\\' or a byte below 0x20.
const char* FindStringSpecial(const char* p, const char* end);
std::string ReadValue(std::string_view text, size_t* begin, size_t* end, Containers* containers = nullptr);

// Checks that `text` is exactly one JSON value, white space around it allowed.
// Returns an empty string, "unexpected end of JSON input", or a syntax error
// text (an incomplete number or literal at the end is reported as an invalid
// ' ', as the whole-text reader does).
std::string CheckValid(std::string_view text);

// ---- Walking accepted text. REQUIRES: the text passed the scanner. ----

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline size_t SkipSpace(std::string_view t, size_t pos) {
  while (pos < t.size() && IsSpace(t[pos])) ++pos;
  return pos;
}
// `pos` at the opening quote; returns the position after the closing one.
// Sets *escaped (when given) if the string holds an escape.
size_t SkipString(std::string_view t, size_t pos, bool* escaped = nullptr);
// `pos` at the first byte of a value; returns the position after it.
size_t SkipValue(std::string_view t, size_t pos);

// Appends the decoded content of a JSON string (`inner`: the text between the
// quotes) to `*out`: escapes decoded, bytes that are not valid UTF-8 and
// unpaired surrogate escapes each become U+FFFD.
void Unquote(std::string_view inner, std::string* out);
// Whether Unquote gives `inner` unchanged because it is ASCII without an
// escape (it may say no for some that it gives unchanged).
bool IsPlain(std::string_view inner);

// "invalid character " + the quoted byte + " " + context.
std::string InvalidCharacter(unsigned char c, std::string_view context);

}  // namespace kova::json

#endif  // KOVA_JSON_SCANNER_H_
