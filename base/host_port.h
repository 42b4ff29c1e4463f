// Splitting "host:port" the one way both ends of the gateway need: the
// backend client reads its target with it, the HTTP front the client's
// address. "[v6]:port" gives the address without its brackets; the port is
// whatever follows the last colon, unchecked (it may be empty or a service
// name). The failure texts are the ones a bad target shows to operators.
#ifndef KOVA_BASE_HOST_PORT_H_
#define KOVA_BASE_HOST_PORT_H_

#include <string>
#include <string_view>

namespace kova {

// Splits "host:port", "[v6]:port". On failure returns false and, when
// `error` is given, sets it to e.g. "address a:1:2: too many colons in
// address" (also "missing port in address", "missing ']' in address",
// "unexpected '[' in address", "unexpected ']' in address").
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port,
                   std::string* error = nullptr);

}  // namespace kova

#endif  // KOVA_BASE_HOST_PORT_H_
