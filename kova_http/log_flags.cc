/*
 * Turns the text of log flags into settings. The module and trace parsers cut the text into views
 * with one splitter and store a result only after the whole value has passed, so a bad value
 * leaves the previous setting alone.
 */
#include "kova_http/log_flags.h"

#include <utility>

#include "base/strings.h"
#include "base/flags.h"

namespace kova::klog {
namespace {

// The parts point into the text behind `s`, which must outlive them. Empty parts are kept: "a,,b"
// gives three, and empty text gives one.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::string ParseSeverityValue(std::string_view text, int64_t* out) {
  // Names are tried before numbers; text that matches no severity goes to ParseDecimal, whose
  // error is then returned.
  std::string upper = AsciiUpper(text);
  for (int i = 0; i < kNumSeverities; ++i) {
    if (upper == SeverityName(static_cast<Severity>(i))) {
      *out = i;
      return "";
    }
  }
  return ParseDecimal(text, out);
}

std::string ParseVerbosityValue(std::string_view text, int64_t* out) {
  return ParseDecimal(text, out);
}

std::string ParseVmoduleValue(std::string_view text, std::vector<ModulePattern>* out) {
  static const std::string kSyntax = "syntax error: expect comma-separated list of filename=N";
  std::vector<ModulePattern> patterns;
  // "a=2,,b=0,c=1" yields a at 2 and c at 1. Empty text yields an empty list, which clears the
  // patterns.
  for (std::string_view entry : Split(text, ',')) {
    if (entry.empty()) continue;  // a trailing comma, say
    std::vector<std::string_view> parts = Split(entry, '=');
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return kSyntax;
    int64_t level = 0;
    if (!ParseDecimal(parts[1], &level).empty()) return kSyntax;
    if (level < 0) return "negative value for vmodule level";
    if (level == 0) continue;  // harmless, and costs nothing to drop
    patterns.push_back({std::string(parts[0]), level});
  }
  *out = std::move(patterns);
  return "";
}

std::string ParseTraceLocationValue(std::string_view text, TraceLocation* out) {
  static const std::string kSyntax = "syntax error: expect file.cc:234";
  if (text.empty()) {
    *out = TraceLocation();
    return "";
  }
  std::vector<std::string_view> parts = Split(text, ':');
  // Exactly one colon is allowed, and the file part needs a dot, which also rules out an empty
  // name.
  if (parts.size() != 2 || parts[0].find('.') == std::string_view::npos) return kSyntax;
  int64_t line = 0;
  if (!ParseDecimal(parts[1], &line).empty()) return kSyntax;
  if (line <= 0) return "negative or zero value for level";
  out->file.assign(parts[0]);
  out->line = line;
  return "";
}

}  // namespace kova::klog
