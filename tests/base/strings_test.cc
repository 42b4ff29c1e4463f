// The shared text rules: each is read the same way by every caller, so the
// cases here stand for the HTTP front, the router, the query form and the
// backend client at once.
#include <string>

#include <gtest/gtest.h>

#include "base/host_port.h"
#include "base/metadata.h"
#include "base/reason_phrase.h"
#include "base/strings.h"

namespace kova {
namespace {

// Checks the shared text helpers for hex digits, percent escapes, letter case, blanks, metadata,
// host and port pairs and HTTP reason phrases. Most tests walk a local table of inputs and wanted
// results, and print the input on a mismatch so that the failing row names itself. Where one byte
// decides the result, loops try all 256 values, for some helpers at each position of strings of
// several lengths. The tests share no state, so their order does not matter.
TEST(HexDigitValue, EveryByte) {
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, bytes from 128 up turn negative here; they match none of the ranges
    // below, so -1 stays the wanted value.
    char c = static_cast<char>(b);
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(HexDigitValue(c), want) << b;
  }
}

TEST(PercentDecode, StrictFormsAndWhereTheyFail) {
  // On failure the reported offset is that of the '%' opening the first bad escape: 3 for "100%",
  // 2 for "ok%zz%41", where the valid "%41" after it makes no difference.
  struct Case {
    const char* in;
    Plus plus;
    bool ok;
    // A std::string, since "%2F%00" decodes to two bytes of which the second is NUL; a C string
    // would end before it.
    std::string want;  // when ok
    size_t bad_at;     // when not
  } cases[] = {
      {"a%20b", Plus::kItself, true, "a b", 0},
      {"a+b", Plus::kItself, true, "a+b", 0},
      {"a+b", Plus::kSpace, true, "a b", 0},
      {"%2B+", Plus::kSpace, true, "+ ", 0},
      {"%e2%9C%93", Plus::kItself, true, "\xe2\x9c\x93", 0},
      {"%2F%00", Plus::kItself, true, std::string("/\0", 2), 0},
      {"", Plus::kSpace, true, "", 0},
      {"100%", Plus::kItself, false, "", 3},
      {"%4", Plus::kSpace, false, "", 0},
      {"ok%zz%41", Plus::kSpace, false, "", 2},
      {"%4g", Plus::kItself, false, "", 0},
  };
  for (const Case& c : cases) {
    // Both start with values no row wants: "stale" has to be replaced rather than appended to,
    // even by the empty result, and 99 shows up if a failure leaves the offset unset.
    std::string out = "stale";
    size_t bad = 99;
    ASSERT_EQ(PercentDecode(c.in, c.plus, &out, &bad), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(out, c.want) << c.in;
    else EXPECT_EQ(bad, c.bad_at) << c.in;
  }
}

// grpc-message values: only well-formed escapes are decoded.
TEST(PercentDecodeLenient, HexPairsOnly) {
  // A malformed escape is kept as it stands and decoding goes on behind it, so "%zz%41" gives
  // "%zzA". A '+' stays a plus.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"bad%20input", "bad input"}, {"100%", "100%"},   {"%4", "%4"},
               {"%zz%41", "%zzA"},           {"%e2%9c%93", "\xe2\x9c\x93"}, {"plain", "plain"},
               {"a+b", "a+b"}};
  for (const auto& c : cases) EXPECT_EQ(PercentDecodeLenient(c.in), c.want) << c.in;
}

TEST(LetterCase, LowerUpperAndEqualFold) {
  EXPECT_EQ(AsciiLower("Grpc-Metadata-X_1\xc3\x89"), "grpc-metadata-x_1\xc3\x89");
  // Every byte value, at every place of a word-sized step and of the tail:
  // only 'A'..'Z' change (not the bytes whose low seven bits spell them).
  for (size_t len : {1, 7, 8, 9, 17, 24}) {
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int b = 0; b < 256; ++b) {
      for (size_t at = 0; at < len; ++at) {
        // The filler is a capital, so each other position has to change too and a skipped byte
        // shows. With eight-byte steps, length 17 means two steps and a tail of one.
        std::string in(len, 'Q');
        in[at] = static_cast<char>(b);
        std::string want(len, 'q');
        want[at] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
        // ASSERT ends the test at the first mismatch; this line runs 66 * 256 = 16896 times, and
        // one fault could otherwise flood the log.
        ASSERT_EQ(AsciiLower(in), want) << "byte " << b << " at " << at << " of " << len;
      }
    }
  }
  EXPECT_EQ(AsciiUpper("patch-\xc3\xa9"), "PATCH-\xc3\xa9");
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"100-CONTINUE", "100-continue", true},
      {"", "", true},
      {"close", "closed", false},
      // Bytes that differ by 0x20 but are not letters are not the same.
      {"[", "{", false},
      {"@", "`", false},
      {"\xc3\x89", "\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(TrimBlanks, SpacesAndTabsOnly) {
  EXPECT_EQ(TrimBlanks(" \t close\t "), "close");
  EXPECT_EQ(TrimBlanks("a b"), "a b");
  // CR and LF stay even at the ends, so a caller cannot count on this to strip line endings.
  EXPECT_EQ(TrimBlanks("\r\nx\r\n"), "\r\nx\r\n");
  EXPECT_EQ(TrimBlanks(" \t "), "");
}

TEST(InSentence, FirstLetterLowerUnlessTheWordIsInCapitals) {
  // The second character decides: "EOF" and "RFS" go on with a capital and are kept, while the "A"
  // of "A b" is followed by a space and is lowered.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Connection refused", "connection refused"},
      {"Address already in use", "address already in use"},
      {"Host not found (authoritative)", "host not found (authoritative)"},
      {"A b", "a b"},
      {"EOF", "EOF"},
      {"RFS specific error", "RFS specific error"},
      {"already lower", "already lower"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(InSentence(c.in), c.want) << c.in;
}

TEST(Metadata, WhatHttp2AndHttp1CanCarry) {
  // An empty key is refused, although an empty value is accepted further down.
  struct KeyCase {
    const char* key;
    bool ok;
  } keys[] = {{"x-trace_id.1", true}, {"", false}, {"X-Upper", false}, {"a b", false}, {"a:b", false},
              {"\xc3\xa9", false}};
  for (const KeyCase& c : keys) EXPECT_EQ(IsMetadataKey(c.key), c.ok) << c.key;
  struct ValueCase {
    std::string value;
    bool ok;           // HTTP/2 metadata
    bool ok_with_tab;  // an HTTP/1.1 header line
  } values[] = {
      {"plain value \xc3\xa9", true, true}, {"", true, true},          {"a\tb", false, true},
      {"a\r\nb", false, false},             {"a\x7f", false, false},   {std::string("a\0b", 3), false, false},
  };
  for (const ValueCase& c : values) {
    EXPECT_EQ(IsMetadataValue(c.value), c.ok) << c.value;
    EXPECT_EQ(IsMetadataValue(c.value, Tab::kAllowed), c.ok_with_tab) << c.value;
  }
  // Every byte value, at every place of a word-sized step and of the tail.
  for (size_t len : {1, 7, 8, 9, 17, 24}) {
    for (int b = 0; b < 256; ++b) {
      // This compares the int, not the char: byte 0xE9 is 233 here, but as a signed char it would
      // be -23, below 0x20, and wrongly count as refused.
      bool refused = b < 0x20 || b == 0x7F;
      for (size_t at = 0; at < len; ++at) {
        // The filler is valid by itself, so the byte at `at` alone decides the result.
        std::string v(len, 'v');
        v[at] = static_cast<char>(b);
        ASSERT_EQ(IsMetadataValue(v), !refused) << len << " " << b << " " << at;
        ASSERT_EQ(IsMetadataValue(v, Tab::kAllowed), !refused || b == '\t') << len << " " << b << " " << at;
        std::string k(len, 'k');
        k[at] = static_cast<char>(b);
        bool key_ok = (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '_' || b == '.';
        ASSERT_EQ(IsMetadataKey(k), key_ok) << len << " " << b << " " << at;
      }
    }
  }
}

TEST(SplitHostPort, FormsAndFailures) {
  // Brackets are stripped from the host, and an empty host or port is accepted as long as the
  // colon is there. An IPv6 address without brackets fails for its extra colons.
  struct Case {
    const char* in;
    const char* host;  // nullptr: fails
    const char* port_or_error;
  } cases[] = {
      {"127.0.0.1:50051", "127.0.0.1", "50051"},
      {"[::1]:8080", "::1", "8080"},
      {"node:grpc", "node", "grpc"},
      {"host:", "host", ""},
      {":80", "", "80"},
      {"[]:1", "", "1"},
      {"host", nullptr, "address host: missing port in address"},
      {"", nullptr, "address : missing port in address"},
      {"a:1:2", nullptr, "address a:1:2: too many colons in address"},
      {"::1", nullptr, "address ::1: too many colons in address"},
      {"[::1]", nullptr, "address [::1]: missing port in address"},
      {"[::1:80", nullptr, "address [::1:80: missing ']' in address"},
      {"[a]:1:2", nullptr, "address [a]:1:2: too many colons in address"},
      {"[a]b:1", nullptr, "address [a]b:1: missing port in address"},
      {"a[:1", nullptr, "address a[:1: unexpected '[' in address"},
      {"a]:1", nullptr, "address a]:1: unexpected ']' in address"},
      {"a:1]", nullptr, "address a:1]: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    // Filled beforehand, so that the empty host of ":80" and the empty port of "host:" prove that
    // the call wrote them.
    std::string host = "h", port = "p", error;
    bool ok = SplitHostPort(c.in, &host, &port, &error);
    // This has to be an ASSERT: it guarantees that c.host is not null before the comparison below
    // reads it as a C string.
    ASSERT_EQ(ok, c.host != nullptr) << c.in << " " << error;
    if (ok) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port_or_error) << c.in;
    } else {
      EXPECT_EQ(error, c.port_or_error) << c.in;
      EXPECT_FALSE(SplitHostPort(c.in, &host, &port)) << c.in;  // without an error text too
    }
  }
}

TEST(HttpReasonPhrase, TheNamesClientsSee) {
  // Codes without a name, such as 499, 599 and 0, give an empty string rather than a generic
  // phrase.
  struct Case {
    int status;
    const char* want;
  } cases[] = {
      {200, "OK"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {499, ""},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {599, ""},
      {0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HttpReasonPhrase(c.status), c.want) << c.status;
}

}  // namespace
}  // namespace kova
