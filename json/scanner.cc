/*
 * Finds where JSON values start and end and words the syntax errors, without building a tree.
 * ReadValue and CheckValid run a Scanner, a state machine that keeps nesting on its own stack
 * instead of the call stack, and turn its result into text. SkipString, SkipValue and Unquote work
 * on accepted text and do no syntax checking, so the scanner must have passed the text first.
 * FindStringSpecial does the searching inside strings for both the scanner and the walkers.
 */
#include "json/scanner.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/strings.h"
#include "base/text.h"

namespace kova::json {

namespace {

enum class Scan { kOk, kError, kIncomplete };

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One pass over a value. On kError, error() holds the text. On kIncomplete the
// text ended inside the value and pending() holds the context that a blank
// after the end would have been reported with (empty when a blank would have
// been accepted there).
class Scanner {
 public:
  // The text is held as a view, so its bytes must outlive the scanner. Container positions are
  // appended after whatever *containers already holds.
  explicit Scanner(std::string_view t, Containers* containers = nullptr) : t_(t), containers_(containers) {}

  // Scans one value from the current position, leading white space skipped;
  // *begin is where the value starts.
  Scan Value(size_t* begin);
  size_t pos() const { return pos_; }
  const std::string& error() const { return error_; }
  const std::string& pending() const { return pending_; }

 private:
  // What the innermost open container is waiting to finish. An object alternates between
  // kObjectKey, up to the colon, and kObjectValue, up to the comma; an array keeps one frame
  // throughout.
  enum Frame : uint8_t { kObjectKey, kObjectValue, kArrayValue };
  // The OrEmpty states are entered only right after an opening bracket. A comma leads to the plain
  // ones, which is why [] passes and [1,] fails on the ']'.
  enum State : uint8_t { kBeginValue, kBeginValueOrEmpty, kBeginStringOrEmpty, kBeginString, kEndValue };

  Scan Fail(unsigned char c, std::string_view context) {
    error_ = InvalidCharacter(c, context);
    return Scan::kError;
  }
  Scan Incomplete(std::string_view context) {
    pending_ = context;
    return Scan::kIncomplete;
  }
  // The steps of Value, one per state: each moves to the next state and
  // returns true, or ends the scan with its result and returns false.
  bool BeginValue(State* state, size_t** begin, Scan* result);
  bool BeginKey(State* state, Scan* result);
  bool EndValue(State* state, Scan* result);
  static bool Done(Scan r, Scan* result) {
    *result = r;
    return false;
  }
  Scan String();
  Scan Number();
  Scan Literal(std::string_view word);
  // Expects pos_ on the closing bracket. stack_ and open_index_ grow together, so the back of
  // open_index_ is the container being closed.
  void Close() {
    stack_.pop_back();
    if (containers_ != nullptr) {
      containers_->closes[open_index_.back()] = static_cast<uint32_t>(pos_);
      open_index_.pop_back();
    }
    ++pos_;
  }
  bool SkipBlank() {  // false at the end of the text
    while (pos_ < t_.size() && IsSpace(t_[pos_])) ++pos_;
    return pos_ < t_.size();
  }

  std::string_view t_;
  size_t pos_ = 0;
  std::string error_;
  std::string pending_;
  std::vector<Frame> stack_;
  Containers* containers_;
  std::vector<uint32_t> open_index_;  // per open container, its index in containers_
};

// For {"a":1} the steps are: BeginValue pushes a frame, BeginKey reads "a", EndValue takes the
// colon, BeginValue reads 1, EndValue takes the brace, and a last EndValue finds the stack empty
// and ends with pos_ at 7.
Scan Scanner::Value(size_t* begin) {
  State state = kBeginValue;
  size_t* first = begin;  // where the value begins, set by the first step
  Scan result = Scan::kOk;
  bool more = true;
  while (more) {
    switch (state) {
      case kBeginValue:
      case kBeginValueOrEmpty:
        more = BeginValue(&state, &first, &result);
        break;
      case kBeginStringOrEmpty:
      case kBeginString:
        more = BeginKey(&state, &result);
        break;
      case kEndValue:
        more = EndValue(&state, &result);
        break;
    }
  }
  return result;
}

bool Scanner::BeginValue(State* state, size_t** begin, Scan* result) {
  if (!SkipBlank()) return Done(Incomplete(""), result);
  // Only the outermost value records its start. Clearing the pointer keeps nested values from
  // overwriting it.
  if (*begin != nullptr) **begin = pos_;
  *begin = nullptr;
  unsigned char c = static_cast<unsigned char>(t_[pos_]);
  // The bracket is not consumed here: EndValue sees it next and closes the array as it would after
  // an element.
  if (*state == kBeginValueOrEmpty && c == ']') {
    *state = kEndValue;
    return true;
  }
  Scan r = Scan::kOk;
  switch (c) {
    case '{':
    case '[':
      stack_.push_back(c == '{' ? kObjectKey : kArrayValue);
      // The check follows the push, so 10000 open containers are accepted and the next opening
      // bracket is refused.
      if (stack_.size() > static_cast<size_t>(kMaxDepth)) return Done(Fail(c, "exceeded max depth"), result);
      if (containers_ != nullptr) {
        open_index_.push_back(static_cast<uint32_t>(containers_->opens.size()));
        containers_->opens.push_back(static_cast<uint32_t>(pos_));
        // A placeholder that keeps opens and closes the same length; Close overwrites it once the
        // matching bracket is reached.
        containers_->closes.push_back(0);
        if (stack_.size() > containers_->max_depth) containers_->max_depth = stack_.size();
      }
      ++pos_;
      *state = c == '{' ? kBeginStringOrEmpty : kBeginValueOrEmpty;
      return true;
    case '"': r = String(); break;
    case 't': r = Literal("true"); break;
    case 'f': r = Literal("false"); break;
    case 'n': r = Literal("null"); break;
    default:
      if (c != '-' && !IsDigit(static_cast<char>(c))) return Done(Fail(c, "looking for beginning of value"), result);
      r = Number();
      // A number is complete only once a byte after it is seen; at the end
      // of the text a nested one still needs its container closed.
      if (r == Scan::kOk && pos_ == t_.size()) return Done(stack_.empty() ? Scan::kOk : Incomplete(""), result);
  }
  if (r != Scan::kOk) return Done(r, result);
  *state = kEndValue;
  return true;
}

bool Scanner::BeginKey(State* state, Scan* result) {
  if (!SkipBlank()) return Done(Incomplete(""), result);
  if (*state == kBeginStringOrEmpty && t_[pos_] == '}') {
    // EndValue accepts a closing brace only in a kObjectValue frame. Left at kObjectKey, {} would
    // be refused for lacking a colon.
    stack_.back() = kObjectValue;
    *state = kEndValue;
    return true;
  }
  unsigned char c = static_cast<unsigned char>(t_[pos_]);
  if (c != '"') return Done(Fail(c, "looking for beginning of object key string"), result);
  // The frame stays kObjectKey after the key, which makes EndValue ask for the colon.
  Scan r = String();
  if (r != Scan::kOk) return Done(r, result);
  *state = kEndValue;
  return true;
}

bool Scanner::EndValue(State* state, Scan* result) {
  // Tested before skipping blanks, so that pos_ stays directly after the outermost value and
  // nothing behind it is looked at.
  if (stack_.empty()) return Done(Scan::kOk, result);
  if (!SkipBlank()) return Done(Incomplete(""), result);
  unsigned char c = static_cast<unsigned char>(t_[pos_]);
  // A reference into stack_, so changing the frame needs no pop and push. Close removes that
  // element; do not use top after calling it.
  Frame& top = stack_.back();
  if (top == kObjectKey) {
    if (c != ':') return Done(Fail(c, "after object key"), result);
    top = kObjectValue;
    ++pos_;
    *state = kBeginValue;
  } else if (top == kObjectValue) {
    if (c == ',') {
      top = kObjectKey;
      ++pos_;
      *state = kBeginString;
    } else if (c == '}') {
      // The state stays kEndValue: the closed container is itself a finished value of the one
      // around it.
      Close();
    } else {
      return Done(Fail(c, "after object key:value pair"), result);
    }
  } else {
    if (c == ',') {
      ++pos_;
      *state = kBeginValue;
    } else if (c == ']') {
      Close();
    } else {
      return Done(Fail(c, "after array element"), result);
    }
  }
  return true;
}

// Enters with pos_ on the opening quote and leaves it after the closing one. Bytes of 0x80 and
// above pass unchecked; Unquote deals with invalid UTF-8.
Scan Scanner::String() {
  ++pos_;  // opening quote
  const size_t n = t_.size();
  while (true) {
    // The search returns the end pointer when nothing is found, so pos_ becomes n and the string
    // counts as unfinished.
    pos_ = static_cast<size_t>(FindStringSpecial(t_.data() + pos_, t_.data() + n) - t_.data());
    if (pos_ == n) return Incomplete("");
    unsigned char c = static_cast<unsigned char>(t_[pos_]);
    if (c == '"') {
      ++pos_;
      return Scan::kOk;
    }
    if (c < 0x20) return Fail(c, "in string literal");
    ++pos_;  // backslash
    if (pos_ == n) return Incomplete("in string escape code");
    c = static_cast<unsigned char>(t_[pos_]);
    switch (c) {
      case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
        ++pos_;
        continue;
      case 'u':
        ++pos_;
        // Digits are checked one at a time so that the error names the first bad byte. Whether
        // surrogates pair up is not checked here.
        for (int i = 0; i < 4; ++i) {
          if (pos_ == n) return Incomplete("in \\u hexadecimal character escape");
          unsigned char h = static_cast<unsigned char>(t_[pos_]);
          if (HexDigitValue(static_cast<char>(h)) < 0) return Fail(h, "in \\u hexadecimal character escape");
          ++pos_;
        }
        continue;
      default:
        return Fail(c, "in string escape code");
    }
  }
}

// Enters on '-' or a digit, which BeginValue has checked. It stops at the first byte that cannot
// continue the number and leaves judging that byte to the caller.
Scan Scanner::Number() {
  const size_t n = t_.size();
  if (t_[pos_] == '-') {
    ++pos_;
    if (pos_ == n) return Incomplete("in numeric literal");
    if (!IsDigit(t_[pos_])) return Fail(static_cast<unsigned char>(t_[pos_]), "in numeric literal");
  }
  // A leading zero is the whole integer part. For 01 the scan stops before the 1, which CheckValid
  // then reports as "after top-level value".
  if (t_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < n && IsDigit(t_[pos_])) ++pos_;
  }
  if (pos_ < n && t_[pos_] == '.') {
    ++pos_;
    if (pos_ == n) return Incomplete("after decimal point in numeric literal");
    if (!IsDigit(t_[pos_])) {
      return Fail(static_cast<unsigned char>(t_[pos_]), "after decimal point in numeric literal");
    }
    while (pos_ < n && IsDigit(t_[pos_])) ++pos_;
  }
  if (pos_ < n && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
    if (pos_ == n) return Incomplete("in exponent of numeric literal");
    if (!IsDigit(t_[pos_])) return Fail(static_cast<unsigned char>(t_[pos_]), "in exponent of numeric literal");
    while (pos_ < n && IsDigit(t_[pos_])) ++pos_;
  }
  return Scan::kOk;
}

// For trux the loop matches "tru" and fails on x with "in literal true (expecting 'e')". If the
// text ends early, the same context goes to pending().
Scan Scanner::Literal(std::string_view word) {
  ++pos_;  // the first letter chose the word
  for (size_t i = 1; i < word.size(); ++i, ++pos_) {
    if (pos_ < t_.size() && t_[pos_] == word[i]) continue;
    std::string context = "in literal " + std::string(word) + " (expecting '" + word[i] + "')";
    if (pos_ == t_.size()) return Incomplete(context);
    return Fail(static_cast<unsigned char>(t_[pos_]), context);
  }
  return Scan::kOk;
}

// The code unit of a \uXXXX escape at `s` (starting at the backslash), or -1.
int32_t EscapeU(std::string_view s) {
  // The length test lets a caller pass any tail of a string, even an empty one, and get -1 when no
  // full escape starts there.
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int32_t v = 0;
  for (int i = 2; i < 6; ++i) {
    int h = HexDigitValue(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

std::string InvalidCharacter(unsigned char c, std::string_view context) {
  std::string s = "invalid character ";
  // The byte becomes the code point of equal value; it is not decoded together with its
  // neighbours, even when it is part of a longer UTF-8 sequence.
  s += QuoteChar(static_cast<char32_t>(c));
  s += ' ';
  s += context;
  return s;
}

// Binary search works because the scanner records openings from left to right. `pos` must be a
// recorded opening, since the result is used without comparing it. The hint moves to the next
// opening, which a walk in text order asks for next.
size_t Containers::EndSlow(size_t pos, size_t* hint) const {
  auto it = std::lower_bound(opens.begin(), opens.end(), static_cast<uint32_t>(pos));
  size_t i = static_cast<size_t>(it - opens.begin());
  *hint = i + 1;
  return closes[i] + 1;
}

// Returns `end` when there is no such byte. Each stage handles what the wider one before it left
// over, and none reads at or past `end`.
const char* FindStringSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time.
  while (end - p >= 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The unsigned maximum of a byte and 0x1f equals 0x1f only for bytes up to 0x1f. A signed
    // comparison would also flag bytes from 0x80 up.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('"')), _mm_cmpeq_epi8(c, _mm_set1_epi8('\\'))),
                     _mm_cmpeq_epi8(_mm_max_epu8(c, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f)));  // below 0x20
    const int mask = _mm_movemask_epi8(special);
    // Bit i of the mask stands for byte i, so the count of trailing zeros is the offset of the
    // first match.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  // Eight bytes at a time: the lowest flagged byte of each test is exact.
  constexpr uint64_t k01 = 0x0101010101010101ull, k80 = 0x8080808080808080ull;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // The XOR turns a matching byte into zero, and subtracting 1 from a zero byte while masking
    // with its complement sets its top bit. A borrow can cause false flags only in higher bytes,
    // so the lowest flag holds.
    uint64_t q = w ^ (k01 * '"'), b = w ^ (k01 * '\\');
    uint64_t m = ((q - k01) & ~q) | ((b - k01) & ~b) | ((w - k01 * 0x20) & ~w);
    m &= k80;
    // This takes the lowest byte of the word as the first in memory, which needs a little-endian
    // load. A flag in byte 2 is bit 23, and 23 >> 3 gives 2.
    if (m != 0) return p + (__builtin_ctzll(m) >> 3);
    p += 8;
  }
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    ++p;
  }
  return end;
}

std::string ReadValue(std::string_view text, size_t* begin, size_t* end, Containers* containers) {
  Scanner s(text, containers);
  // Separates blank text, "EOF", from text that stops inside a value, "unexpected EOF". On failure
  // *begin and *end are left as they were, though `containers` may already hold entries.
  size_t b = SkipSpace(text, 0);
  if (b == text.size()) return "EOF";
  switch (s.Value(&b)) {
    case Scan::kOk:
      *begin = b;
      *end = s.pos();
      return std::string();
    case Scan::kError:
      return s.error();
    case Scan::kIncomplete:
      return "unexpected EOF";
  }
  return "unexpected EOF";
}

std::string CheckValid(std::string_view text) {
  Scanner s(text);
  size_t b = 0;
  switch (s.Value(&b)) {
    case Scan::kOk:
      break;
    case Scan::kError:
      return s.error();
    case Scan::kIncomplete:
      // [1 could go on after a blank, so it gets the general message. A lone minus sign could not,
      // so it is reported as an invalid ' ' in numeric literal.
      if (s.pending().empty()) return "unexpected end of JSON input";
      return InvalidCharacter(' ', s.pending());
  }
  size_t p = SkipSpace(text, s.pos());
  if (p < text.size()) return InvalidCharacter(static_cast<unsigned char>(text[p]), "after top-level value");
  return std::string();
}

size_t SkipString(std::string_view t, size_t pos, bool* escaped) {
  ++pos;
  const char* end = t.data() + t.size();
  while (pos < t.size()) {
    pos = static_cast<size_t>(FindStringSpecial(t.data() + pos, end) - t.data());
    if (pos >= t.size()) break;
    if (t[pos] == '"') return pos + 1;
    if (t[pos] == '\\') {
      if (escaped != nullptr) *escaped = true;
      pos += 2;
    } else {
      ++pos;
    }
  }
  return t.size();
}

size_t SkipValue(std::string_view t, size_t pos) {
  char c = t[pos];
  if (c == '"') return SkipString(t, pos);
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds, because accepted text has them matched. Strings are
    // skipped whole, so in {"a":"}"} the quoted brace is not counted and the result is 9.
    int depth = 0;
    while (pos < t.size()) {
      c = t[pos];
      if (c == '"') {
        pos = SkipString(t, pos);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return pos + 1;
      }
      ++pos;
    }
    return t.size();
  }
  // Number or literal: up to the next delimiter.
  while (pos < t.size()) {
    c = t[pos];
    if (c == ',' || c == '}' || c == ']' || IsSpace(c)) break;
    ++pos;
  }
  return pos;
}

bool IsPlain(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  constexpr uint64_t k01 = 0x0101010101010101ull, k80 = 0x8080808080808080ull;
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t b = w ^ (k01 * '\\');
    // Only whether any flag is set matters here, so byte order and false flags above a real match
    // make no difference. Including w itself catches bytes from 0x80 up.
    if (((w | ((b - k01) & ~b)) & k80) != 0) return false;
  }
  for (; p < end; ++p)
    if (*p == '\\' || static_cast<unsigned char>(*p) >= 0x80) return false;
  return true;
}

void Unquote(std::string_view s, std::string* out) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Copy the run of plain ASCII at once.
    size_t run = i;
    while (run < n && static_cast<unsigned char>(s[run]) < 0x80 && s[run] != '\\') ++run;
    out->append(s.data() + i, run - i);
    i = run;
    if (i == n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // Reads past the backslash without a bounds test: the scanner accepts no string that ends in
      // a lone backslash.
      char e = s[i + 1];
      switch (e) {
        case 'b': out->push_back('\b'); i += 2; continue;
        case 'f': out->push_back('\f'); i += 2; continue;
        case 'n': out->push_back('\n'); i += 2; continue;
        case 'r': out->push_back('\r'); i += 2; continue;
        case 't': out->push_back('\t'); i += 2; continue;
        case 'u': {
          int32_t u = EscapeU(s.substr(i));
          i += 6;
          if (u >= 0xd800 && u < 0xe000) {
            // `i` is already past the first escape, so this looks at what follows it. Only a high
            // surrogate, below 0xdc00, may start a pair.
            int32_t lo = u < 0xdc00 ? EscapeU(s.substr(i)) : -1;
            if (lo >= 0xdc00 && lo < 0xe000) {
              AppendUtf8(out, static_cast<char32_t>(0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00)));
              i += 6;
            } else {
              AppendUtf8(out, 0xfffd);
            }
            continue;
          }
          AppendUtf8(out, static_cast<char32_t>(u));
          continue;
        }
        default: out->push_back(e); i += 2; continue;  // " \ /
      }
    }
    char32_t cp;
    size_t len = DecodeUtf8(s.substr(i), &cp);
    // ASCII was handled above, so a length of 1 here means an invalid byte. It is replaced and
    // decoding resumes at the next byte.
    if (len == 1) {
      AppendUtf8(out, 0xfffd);
    } else {
      out->append(s.data() + i, len);
    }
    i += len;
  }
}

}  // namespace kova::json
