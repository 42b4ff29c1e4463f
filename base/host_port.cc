/*
 * Splits an address at its last colon, then checks that the brackets and colons on both sides
 * leave only one reading. The outputs are assigned after the last check, so a failure leaves *host
 * and *port unchanged.
 */
#include "base/host_port.h"

namespace kova {

bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port,
                   std::string* error) {
  auto fail = [&](const char* why) {
    if (error != nullptr) *error = "address " + std::string(hostport) + ": " + why;
    return false;
  };
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // In "[::1]" the last colon lies inside the brackets, so finding a colon did not yet prove
    // there is a port.
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // The closing bracket must stand right before the last colon. "[::1]:80:90" has a colon after
    // it but not the last one; "[::1]x:80" has other text there.
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    h = hostport.substr(1, end - 1);
    if (h.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    h = hostport.substr(0, colon);
    // An IPv6 address without brackets, such as "::1", ends here.
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (h.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (h.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  std::string_view p = hostport.substr(colon + 1);
  if (p.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (p.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  *host = std::string(h);
  *port = std::string(p);
  return true;
}

}  // namespace kova
