// Grpc-Timeout values as a hostile client would send them, checked against
// a plain reference reading: a signed decimal integer and one unit letter,
// the product in nanoseconds saturating at the 64-bit range.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "gateway/call_context.h"

namespace {

// Works in 128 bits, so each range check can simply follow its computation, where DecodeTimeout
// has to test before it multiplies. An empty optional means the text must be refused; a product
// out of range is still a value.
std::optional<int64_t> Reference(std::string_view t) {
  if (t.size() < 2) return std::nullopt;
  __int128 unit;
  switch (t.back()) {
    case 'H': unit = 3600'000'000'000LL; break;
    case 'M': unit = 60'000'000'000LL; break;
    case 'S': unit = 1'000'000'000LL; break;
    case 'm': unit = 1'000'000LL; break;
    case 'u': unit = 1'000LL; break;
    case 'n': unit = 1LL; break;
    default: return std::nullopt;
  }
  // The size test above leaves at least one character here, so num[0] exists. "+S" passes that
  // test and is refused once its sign is gone.
  std::string_view num = t.substr(0, t.size() - 1);
  bool negative = false;
  if (num[0] == '+' || num[0] == '-') {
    negative = num[0] == '-';
    num.remove_prefix(1);
  }
  if (num.empty()) return std::nullopt;
  __int128 n = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    // One past the maximum is let through because the sign is applied later: 9223372036854775808
    // is valid after a minus. Stopping here also keeps n from overflowing on a long run of digits.
    if (n > static_cast<__int128>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
  }
  if (negative) n = -n;
  if (n > std::numeric_limits<int64_t>::max() || n < std::numeric_limits<int64_t>::min()) return std::nullopt;
  __int128 ns = n * unit;
  if (ns > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (ns < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ns);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = kova::gateway::DecodeTimeout(text);
  std::optional<int64_t> want = Reference(text);
  // Acceptance is compared first, so both values exist by the time they are read.
  if (got.ok() != want.has_value() || (got.ok() && *got != *want)) {
    std::fprintf(stderr, "DecodeTimeout(\"%.*s\"): got %s %lld, want %s %lld\n", static_cast<int>(size), text.data(),
                 got.ok() ? "ok" : "error", got.ok() ? static_cast<long long>(*got) : 0LL,
                 want ? "ok" : "error", want ? static_cast<long long>(*want) : 0LL);
    std::abort();
  }
  return 0;
}
