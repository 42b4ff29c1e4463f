// Parsing of google.protobuf.Any and of the well-known types it may pack.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "base/text.h"
#include "json/internal.h"
#include "json/parse_internal.h"
#include "json/scanner.h"

namespace kova::json {

namespace {

// ---- Durations: decimal numbers with units, "1.5s", "300ms", "-1h2m". ----

bool ParseDurationText(std::string_view orig, int64_t* out, std::string* err) {
  // Reads an optional sign, then pairs of number and unit until the text ends, summing nanoseconds
  // in `d` without the sign, which is applied last. "-1h2m" gives -(3600 + 120) seconds. `s`
  // shrinks as it is read, while `orig` stays whole for the error texts.
  std::string_view s = orig;
  auto invalid = [&] {
    *err = "time: invalid duration " + QuoteText(orig);
    return false;
  };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *out = 0;
    return true;
  }
  if (s.empty()) return invalid();
  // 2^63 is one more than INT64_MAX but is the magnitude of INT64_MIN, so it stays allowed until
  // the sign is applied.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying: at the limit, 922337203685477580, v * 10 + 9 still fits in 64
      // unsigned bits, and the next test refuses what exceeds kMax.
      if (v > (kMax - 1) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Fraction digits that no longer fit are dropped, not refused, but must still be consumed
        // so that the unit comes next.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // The unit runs to the next digit or point, so "1h2m" splits after "h". A sign inside the text
    // lands in the unit: "1h-2m" fails on the unknown unit "h-".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) {
      *err = "time: missing unit in duration " + QuoteText(orig);
      return false;
    }
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") unit = 1000;
    else if (unit_text == "ms") unit = 1000000;
    else if (unit_text == "s") unit = 1000000000;
    else if (unit_text == "m") unit = 60000000000;
    else if (unit_text == "h") unit = 3600000000000;
    else {
      *err = "time: unknown unit " + QuoteText(unit_text) + " in duration " + QuoteText(orig);
      return false;
    }
    // Dividing the limit instead of multiplying v keeps the test itself from overflowing.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5s", f is 5 and scale 10, so 5 * (1e9 / 10) adds 500000000. The cast drops any part
      // below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  // A magnitude of 2^63 does not fit in int64_t, so it maps straight to INT64_MIN instead of being
  // cast and negated.
  if (neg) {
    *out = d == kMax ? INT64_MIN : -static_cast<int64_t>(d);
    return true;
  }
  if (d > kMax - 1) return invalid();
  *out = static_cast<int64_t>(d);
  return true;
}

// ---- Timestamps: RFC 3339 with an optional fraction of up to nine digits. ----

constexpr std::string_view kLayout = "2006-01-02T15:04:05.999999999Z07:00";

// Days since 1970-01-01, negative before it. Years start in March, which puts the leap day last,
// and are grouped in eras of 400 years or 146097 days. For 1970-01-01: y becomes 1969, era 4, yoe
// 369, doy 306, doe 135080, and 584388 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  // Division truncates towards zero; subtracting 399 makes it round down for negative years, so
  // yoe stays within 0 to 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // March counts as month 0 and February as 11; the formula gives the days before each month: 0,
  // 31, 61, 92 and so on.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Consumes `rest` from the left. The helpers advance it only on success, so an error quotes the
// text from the element that failed. The results are stored only once everything has passed. 'T'
// and 'Z' must be upper case.
bool ParseTimestampText(std::string_view value, int64_t* seconds, int32_t* nanos, std::string* err) {
  std::string_view rest = value;
  auto cannot = [&](std::string_view elem) {
    *err = "parsing time " + QuoteText(value) + " as " + QuoteText(kLayout) + ": cannot parse " + QuoteText(rest) +
           " as " + QuoteText(elem);
    return false;
  };
  auto range = [&](std::string_view what) {
    *err = "parsing time " + QuoteText(value) + ": " + std::string(what) + " out of range";
    return false;
  };
  auto digits = [&](size_t n, int64_t* v) {
    if (rest.size() < n) return false;
    int64_t x = 0;
    for (size_t i = 0; i < n; ++i) {
      if (rest[i] < '0' || rest[i] > '9') return false;
      x = x * 10 + (rest[i] - '0');
    }
    *v = x;
    rest.remove_prefix(n);
    return true;
  };
  auto literal = [&](char c) {
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  };
  int64_t year, month, day, hour, minute, second;
  if (!digits(4, &year)) return cannot("2006");
  if (!literal('-')) return cannot("-");
  if (!digits(2, &month)) return cannot("01");
  if (month < 1 || month > 12) return range("month");
  if (!literal('-')) return cannot("-");
  // The day's range depends on the month and year and is tested last, so a syntax error further on
  // is reported before a bad day.
  if (!digits(2, &day)) return cannot("02");
  if (!literal('T')) return cannot("T");
  if (!digits(2, &hour)) return cannot("15");
  if (hour > 23) return range("hour");
  if (!literal(':')) return cannot(":");
  if (!digits(2, &minute)) return cannot("04");
  if (minute > 59) return range("minute");
  if (!literal(':')) return cannot(":");
  if (!digits(2, &second)) return cannot("05");
  if (second > 59) return range("second");
  int64_t ns = 0;
  // A point with no digit after it stays in `rest` and is then refused as a bad zone.
  if (rest.size() >= 2 && rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9') {
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n - 1 > 9) return range("fractional second");
    // Pads to nine digits: ".25" has n = 3, so 2, 5 and seven zeros give 250000000.
    for (size_t i = 1; i < 10; ++i) ns = ns * 10 + (i < n ? rest[i] - '0' : 0);
    rest.remove_prefix(n);
  }
  int64_t offset = 0;
  if (literal('Z')) {
  } else if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    int sign = rest[0] == '-' ? -1 : 1;
    std::string_view zone = rest;
    rest.remove_prefix(1);
    int64_t oh, om;
    if (!digits(2, &oh) || !literal(':') || !digits(2, &om)) {
      // Puts back the sign and any digits already read, so the message quotes the whole offset.
      rest = zone;
      return cannot("Z07:00");
    }
    if (oh > 23 || om > 59) {
      rest = zone;
      return range("time zone offset");
    }
    // Local time is UTC plus the offset, hence the subtraction: 12:00:00+02:00 is 10:00:00 UTC.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return cannot("Z07:00");
  }
  if (!rest.empty()) {
    *err = "parsing time " + QuoteText(value) + ": extra text: " + QuoteText(rest);
    return false;
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The table allows 29 days in February and the leap test takes the last one away in common
  // years: 1900 fails, 2000 passes.
  if (day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return range("day");
  *seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  *nanos = static_cast<int32_t>(ns);
  return true;
}

// Serves both Duration and Timestamp, which number these fields alike: tag 0x08 is field 1 and
// 0x10 field 2, both varints. Zeros are left out as proto3 defaults, so a zero value writes
// nothing.
void WriteSecondsNanos(int64_t seconds, int32_t nanos, std::string* out) {
  if (seconds != 0) {
    out->push_back('\x08');
    AppendVarint(out, static_cast<uint64_t>(seconds));
  }
  if (nanos != 0) {
    out->push_back('\x10');
    // Widened with its sign first, because protobuf encodes a negative int32 as the ten-byte
    // varint of its 64-bit value.
    AppendVarint(out, static_cast<uint64_t>(static_cast<int64_t>(nanos)));
  }
}

}  // namespace

// `t` must be the table of Any itself: fields[0] is taken as the type URL and fields[1] as the
// packed bytes. A null writes nothing. On failure, bytes already appended stay in `out`.
Status Parser::AnyValue(const MessageTable& t, Span v, const FieldTable* field, std::string* out) {
  char c = First(v);
  if (c == 'n') return Status();
  if (c != '{') return ParseError(Mismatch(v, field, true, t.full_name));
  Span type, value;
  ForEachMember(v, true, [&](std::string_view name, Span span) {
    if (name == "@type") type = span;
    if (name == "value") value = span;
  });
  if (!type.present() || First(type) == 'n') return ParseError("Any JSON doesn't have '@type'");
  if (First(type) != '"') return ParseError("can't unmarshal Any's '@type': " + QuoteText(Text(type)));
  std::string_view url = Inner(type);
  std::string decoded;
  // `url` is only a view. After unescaping it points into `decoded`, which therefore has to live
  // until the URL is written.
  if (!IsPlain(url)) {
    Unquote(url, &decoded);
    url = decoded;
  }
  // Only the part after the last slash selects the type: "a/b/pkg.Msg" looks up "pkg.Msg". The URL
  // itself is written with its prefix.
  size_t slash = url.rfind('/');
  std::string_view name = slash == std::string::npos ? url : url.substr(slash + 1);
  const MessageTable* packed = schema_->Resolve(name);
  if (packed == nullptr) return ParseError("unknown message type " + QuoteText(name));
  // A well-known type has a JSON form of its own, a string for a Duration, so it sits under
  // "value". The fields of other messages stand beside "@type", which is why the whole object is
  // passed on for them below.
  if (packed->well_known != WellKnown::kNone && !value.present()) {
    return ParseError("Any JSON doesn't have 'value'");
  }
  // The type URL, then the packed message straight after it.
  if (!url.empty()) {
    out->append(t.fields[0].tag);
    AppendVarint(out, url.size());
    out->append(url);
  }
  const size_t at = BeginLength(out, t.fields[1].tag);
  Status s = MessageValue(*packed, packed->well_known != WellKnown::kNone ? value : v, nullptr, out);
  if (!s.ok()) return ParseError("can't unmarshal Any nested proto " + packed->full_name + ": " + s.message());
  // Nothing follows the single length byte at `at`, so the tag before it is cut off too and `out`
  // ends where the URL does.
  if (out->size() == at + 1) {
    out->resize(at - t.fields[1].tag.size());  // an empty message: no value
  } else {
    EndLength(out, at);
  }
  return Status();
}

Status Parser::DurationValue(Span v, const FieldTable* field, std::string* out) {
  char c = First(v);
  if (c == 'n') return Status();
  if (c != '"') return ParseError(Mismatch(v, field, true, "google.protobuf.Duration"));
  std::string text;
  // The span includes both quotes; starting at b + 1 with length e - b - 2 leaves the text between
  // them.
  Unquote(text_.substr(v.b + 1, v.e - v.b - 2), &text);
  int64_t ns = 0;
  std::string err;
  if (!ParseDurationText(text, &ns, &err)) return ParseError("bad Duration: " + err);
  // Both operations truncate towards zero, so the parts agree in sign, as Duration requires:
  // "-1.5s" gives -1 and -500000000.
  WriteSecondsNanos(ns / 1000000000, static_cast<int32_t>(ns % 1000000000), out);
  return Status();
}

Status Parser::TimestampValue(Span v, const FieldTable* field, std::string* out) {
  char c = First(v);
  if (c == 'n') return Status();
  if (c != '"') return ParseError(Mismatch(v, field, true, "google.protobuf.Timestamp"));
  std::string text;
  Unquote(text_.substr(v.b + 1, v.e - v.b - 2), &text);
  int64_t seconds = 0;
  int32_t nanos = 0;
  std::string err;
  if (!ParseTimestampText(text, &seconds, &nanos, &err)) return ParseError("bad Timestamp: " + err);
  WriteSecondsNanos(seconds, nanos, out);
  return Status();
}

// Each member becomes an entry of map field 1, with its key under tag 0x0a and its Value under
// 0x12. ValueValue calls back here for nested objects.
Status Parser::StructValue(Span v, std::string* out) {
  char c = First(v);
  if (c == 'n') return Status();
  if (c != '{') return ParseError("bad StructValue: " + Mismatch(v, nullptr, true, "google.protobuf.Struct"));
  std::vector<Member> members;
  UniqueMembers(v, &members);
  for (const auto& [key, value] : members) {
    size_t entry = BeginLength(out, "\x0a");
    out->push_back('\x0a');
    AppendVarint(out, key.size());
    out->append(key);
    size_t at = BeginLength(out, "\x12");
    Status s = ValueValue(value, out);
    if (!s.ok()) return ParseError("bad value in StructValue for key " + QuoteText(key) + ": " + s.message());
    // The value is closed before the entry, whose length must count the value's finished length
    // bytes.
    EndLength(out, at);
    EndLength(out, entry);
  }
  return Status();
}

Status Parser::ListValue(Span v, std::string* out) {
  char c = First(v);
  if (c == 'n') return Status();
  if (c != '[') return ParseError("bad ListValue: " + Mismatch(v, nullptr, true, "google.protobuf.ListValue"));
  size_t p = SkipSpace(text_, v.b + 1);
  // Checks neither bounds nor missing commas, so the text must already be known to be well-formed
  // JSON.
  while (text_[p] != ']') {
    Span e{p, Skip(p)};
    size_t at = BeginLength(out, "\x0a");
    Status s = ValueValue(e, out);
    if (!s.ok()) return s;
    EndLength(out, at);
    p = SkipSpace(text_, e.e);
    if (text_[p] == ',') p = SkipSpace(text_, p + 1);
  }
  return Status();
}

// Picks the member of Value's oneof from the first character. False, empty strings and empty lists
// are written out too, since without a tag the Value would have no kind.
Status Parser::ValueValue(Span v, std::string* out) {
  char c = First(v);
  switch (c) {
    case 'n':
      // The explicit length is needed: the literal contains a NUL byte, at which a plain C string
      // would end.
      out->append("\x08\x00", 2);
      return Status();
    case 't':
    case 'f':
      out->append(c == 't' ? std::string_view("\x20\x01", 2) : std::string_view("\x20\x00", 2));
      return Status();
    case '"': {
      std::string s;
      Unquote(text_.substr(v.b + 1, v.e - v.b - 2), &s);
      out->push_back('\x1a');
      AppendVarint(out, s.size());
      out->append(s);
      return Status();
    }
    case '[': {
      size_t at = BeginLength(out, "\x32");
      Status s = ListValue(v, out);
      if (!s.ok()) return s;
      EndLength(out, at);
      return Status();
    }
    case '{': {
      size_t at = BeginLength(out, "\x2a");
      Status s = StructValue(v, out);
      if (!s.ok()) return s;
      EndLength(out, at);
      return Status();
    }
    default: {
      std::string token(Text(v));
      double d = std::strtod(token.c_str(), nullptr);
      // Numbers too large for a double, such as 1e999, come back as infinity and are refused.
      if (std::isinf(d)) return ParseError("unrecognized type for Value " + QuoteText(token));
      out->push_back('\x11');
      // Copies the double in host byte order, which matches the wire format on little-endian
      // machines.
      out->append(reinterpret_cast<const char*>(&d), 8);
      return Status();
    }
  }
}

}  // namespace kova::json
