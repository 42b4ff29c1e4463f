/*
 * Turns command-line text into typed variables. Each registration stores a setter under the flag's
 * name, and Parse walks the arguments left to right, splits off name and value, and hands the
 * value to that setter. Parsers and setters report through a string, where empty means success and
 * anything else is the reason Parse puts in its message. Setters write to the target at once, so
 * flags handled before an error keep their new values. Flags must be registered before Parse, and
 * their targets must still exist when it runs.
 */
#include "base/flags.h"

#include <limits>
#include <utility>

#include "base/strings.h"
#include "base/text.h"

namespace kova {
namespace {

std::string SyntaxError(std::string_view text) {
  return "parsing " + QuoteText(text) + ": invalid syntax";
}

std::string RangeError(std::string_view text) {
  return "parsing " + QuoteText(text) + ": value out of range";
}

// Digits of `text` (no sign) in `base`, stopping with a range error at the
// first overflow and with a syntax error at the first bad digit.
std::string ParseMagnitude(std::string_view digits, int base, std::string_view whole,
                           uint64_t* out) {
  // Reached for "", a bare sign and a bare "0x", since the caller has already removed those
  // prefixes.
  if (digits.empty()) return SyntaxError(whole);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char c : digits) {
    const int d = HexDigitValue(c);  // bases 8, 10 and 16 only
    if (d < 0 || d >= base) return SyntaxError(whole);
    // Tests before multiplying, because unsigned arithmetic would wrap silently. In base 10 with n
    // = 1844674407370955161, the digit 5 gives a bound equal to n and passes, reaching exactly the
    // maximum; the digit 6 lowers the bound by one and is a range error.
    if (n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return RangeError(whole);
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *out = n;
  return "";
}

// Strips sign and base prefix, parses the rest as unsigned, then checks the signed range. *out is
// written only on success.
std::string ParseSigned(std::string_view text, bool auto_base, int64_t* out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The sign is already gone, so "-0x10" is -16 and "-010" is -8. "09" is a syntax error, as 9 is
  // no octal digit. Without auto_base, leading zeros stay and "010" is ten.
  if (auto_base && !s.empty() && s[0] == '0') {
    if (s.size() >= 2 && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
      // Removing the octal prefix leaves nothing of "0", which ParseMagnitude would reject as
      // empty.
      if (s.empty()) {  // "0" itself
        *out = 0;
        return "";
      }
    }
  }
  uint64_t magnitude = 0;
  // The whole text goes along so that an error quotes what the user typed, sign and prefix
  // included.
  std::string err = ParseMagnitude(s, base, text, &magnitude);
  if (!err.empty()) return err;
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative side reaches one further, to 9223372036854775808. That magnitude does not fit
    // in int64_t, so the minimum is returned directly rather than by negating a cast.
    if (magnitude > limit + 1) return RangeError(text);
    *out = magnitude == limit + 1 ? std::numeric_limits<int64_t>::min()
                                  : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > limit) return RangeError(text);
    *out = static_cast<int64_t>(magnitude);
  }
  return "";
}

}  // namespace

std::string ParseInt64(std::string_view text, int64_t* out) {
  return ParseSigned(text, /*auto_base=*/true, out);
}

std::string ParseDecimal(std::string_view text, int64_t* out) {
  return ParseSigned(text, /*auto_base=*/false, out);
}

std::string ParseBool(std::string_view text, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  // Matching is exact, so "tRUE" or " true" falls through to the syntax error and leaves *out
  // alone.
  for (std::string_view w : kTrue) {
    if (text == w) {
      *out = true;
      return "";
    }
  }
  for (std::string_view w : kFalse) {
    if (text == w) {
      *out = false;
      return "";
    }
  }
  return SyntaxError(text);
}

void FlagSet::Define(std::string name, std::string type_word, std::string help,
                     std::string shown_default, bool is_bool, Setter set) {
  Flag f;
  f.type_word = std::move(type_word);
  f.help = std::move(help);
  f.shown_default = std::move(shown_default);
  f.is_bool = is_bool;
  f.set = std::move(set);
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::Int64(std::string name, int64_t* target, std::string help) {
  // The default shown is whatever the target holds at registration, so it must be set before this
  // call. Zero is shown as no default at all.
  std::string shown = *target == 0 ? "" : " (default " + std::to_string(*target) + ")";
  Define(std::move(name), "int", std::move(help), std::move(shown), false,
         [target](std::string_view v) { return ParseInt64(v, target); });
}

void FlagSet::String(std::string name, std::string* target, std::string help) {
  std::string shown = target->empty() ? "" : " (default " + QuoteText(*target) + ")";
  Define(std::move(name), "string", std::move(help), std::move(shown), false,
         [target](std::string_view v) {
           // Any text is accepted, including the empty value of "-name=".
           target->assign(v);
           return std::string();
         });
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  std::string shown = *target ? " (default true)" : "";
  Define(std::move(name), "", std::move(help), std::move(shown), true,
         [target](std::string_view v) { return ParseBool(v, target); });
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args, std::string* error,
                               std::vector<std::string>* rest) const {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // Breaks before advancing i, so the argument that stops parsing is itself the first one in
    // *rest. An empty argument stops it too.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    // Rejects "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *error = "bad flag syntax: " + s;
      return Result::kError;
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    // "=" cannot be the first byte of a name; that was rejected above.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      // Only the first "=" splits: "-a=b=c" gives name a and value "b=c". "-a=" counts as having a
      // value, an empty one, so the next argument is not taken.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Looked at only after the lookup fails, so a registered flag named "h" or "help" takes
      // precedence.
      if (name == "help" || name == "h") return Result::kHelp;
      *error = "flag provided but not defined: -" + std::string(name);
      return Result::kError;
    }
    const Flag& flag = it->second;
    if (flag.is_bool) {
      // A boolean never takes the next argument: "-v false" sets v to true, and "false" then ends
      // the flags.
      std::string why = flag.set(has_value ? value : std::string_view("true"));
      if (!why.empty()) {
        *error = "invalid boolean value " + QuoteText(value) + " for -" + std::string(name) +
                 ": " + why;
        return Result::kError;
      }
      continue;
    }
    if (!has_value) {
      // i already points past the flag, so equality means nothing follows it.
      if (i == args.size()) {
        *error = "flag needs an argument: -" + std::string(name);
        return Result::kError;
      }
      // The next argument is taken whatever it looks like, so "-n -5" passes "-5" and even "--"
      // can be a value.
      value = args[i++];
    }
    std::string why = flag.set(value);
    if (!why.empty()) {
      *error = "invalid value " + QuoteText(value) + " for flag -" + std::string(name) + ": " + why;
      return Result::kError;
    }
  }
  // Reached only on success; after kHelp or kError *rest is untouched.
  if (rest != nullptr) rest->assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Result::kOk;
}

std::string FlagSet::Usage(std::string_view program) const {
  std::string out = "Usage of ";
  out.append(program);
  out += ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -";
    out += name;
    if (!flag.type_word.empty()) {
      out += ' ';
      out += flag.type_word;
    }
    out += "\n    \t";
    out += flag.help;
    out += flag.shown_default;
    out += '\n';
  }
  return out;
}

}  // namespace kova
