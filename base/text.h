// Small text helpers whose exact output is part of user-visible messages.
// Pure functions, callable from any thread.
#ifndef KOVA_BASE_TEXT_H_
#define KOVA_BASE_TEXT_H_

#include <string>
#include <string_view>

namespace kova {

// Double-quoted form of `s` with backslash escapes, as error messages quote
// values (the "%q" of the message formats): \" and \\ escaped, \a \b \f \n
// \r \t \v for those controls, other non-printable characters as \xNN (bytes
// that are not valid UTF-8, and controls below U+0080), \uNNNN or
// \UNNNNNNNN; printable non-ASCII characters are kept as they are.
std::string QuoteText(std::string_view s);

// Single-quoted form of one code point for "invalid character %s" texts:
// '\'' for a single quote, '"' for a double quote, otherwise the quoted form
// of the character without its double quotes ('x', '\n', '\x01', 'ï').
std::string QuoteChar(char32_t c);

// Appends the UTF-8 encoding of `c` (U+FFFD for surrogates and values past
// U+10FFFF).
void AppendUtf8(std::string* out, char32_t c);

// Decodes one UTF-8 sequence at the start of `s`. Returns its length (1..4)
// and sets *c; for an invalid or truncated sequence returns 1 and sets *c to
// U+FFFD. REQUIRES: !s.empty().
size_t DecodeUtf8(std::string_view s, char32_t* c);

}  // namespace kova

#endif  // KOVA_BASE_TEXT_H_
