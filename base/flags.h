// FlagSet: the command-line parser of the gateway (and of the development
// node). Its syntax and its messages are part of the gateway's user
// interface, so they are fixed here exactly:
//
//   -name value   --name value   -name=value   --name=value
//   -flag         (boolean flags only: means true; a value needs "=")
//
// Integers take an automatic base (0x/0X hexadecimal, a leading 0 octal,
// else decimal) and an optional sign, in the signed 64-bit range. The last
// occurrence of a flag wins. Parsing stops at the first argument that does
// not begin with "-", at a lone "-", or after "--" (which is consumed);
// what follows is left unparsed.
//
// Parse() reports the first error as the text the user sees (for example
// "flag provided but not defined: -x"); Usage() renders the usage text.
// A FlagSet is used from one thread.
#ifndef KOVA_BASE_FLAGS_H_
#define KOVA_BASE_FLAGS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kova {

// Parses `text` like the flags do: automatic base, optional sign, signed
// 64-bit range. Returns an empty string and sets *out, or the reason:
// `parsing "x": invalid syntax` / `parsing "x": value out of range`.
std::string ParseInt64(std::string_view text, int64_t* out);
// Decimal only (optional sign), signed 64-bit range; same reasons.
std::string ParseDecimal(std::string_view text, int64_t* out);
// 1 0 t f T F true false TRUE FALSE True False; same syntax reason.
std::string ParseBool(std::string_view text, bool* out);

class FlagSet {
 public:
  // Applies a value; returns the reason it is bad, or "" when accepted.
  using Setter = std::function<std::string(std::string_view value)>;

  enum class Result {
    kOk,     // every flag parsed; remaining arguments in *rest
    kHelp,   // -h or -help: show the usage text alone
    kError,  // *error holds the message for the user
  };

  // Registers a flag. `type_word` is shown in the usage text ("int",
  // "string", "value"); empty for a boolean flag, which may stand alone.
  // `shown_default` is appended to the help text as given (" (default 5)"),
  // or empty. REQUIRES: each name registered once.
  void Define(std::string name, std::string type_word, std::string help,
              std::string shown_default, bool is_bool, Setter set);

  void Int64(std::string name, int64_t* target, std::string help);
  void String(std::string name, std::string* target, std::string help);
  void Bool(std::string name, bool* target, std::string help);

  // Parses args (without the program name). On kOk, *rest receives the
  // arguments left over; on kError, *error the message (no newline).
  Result Parse(const std::vector<std::string>& args, std::string* error,
               std::vector<std::string>* rest) const;

  // "Usage of <program>:\n" and two lines per flag, in byte order of names.
  std::string Usage(std::string_view program) const;

 private:
  struct Flag {
    std::string type_word;
    std::string help;
    std::string shown_default;
    bool is_bool = false;
    Setter set;
  };
  std::map<std::string, Flag, std::less<>> flags_;  // byte order of names
};

}  // namespace kova

#endif  // KOVA_BASE_FLAGS_H_
