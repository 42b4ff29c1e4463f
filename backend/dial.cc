/*
 * Works out how to reach the backend: it turns an endpoint into a dial address and authority,
 * computes reconnect delays, chooses a proxy and handles the text of the CONNECT handshake. There
 * is no socket I/O here and no state kept between calls; apart from the environment variables,
 * everything comes in as arguments. A Proxy returned by ProxyFor feeds ConnectRequest, and the
 * bytes that come back go to ReadConnectResponse, which is called with the whole buffer until it
 * gives a status.
 */
#include "backend/dial.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "base/base64.h"
#include "base/host_port.h"
#include "base/strings.h"
#include "base/text.h"

namespace kova::backend {
namespace {

// Uses the overload that reports errors instead of throwing, because plain host names come through
// here too and must simply yield nullopt.
std::optional<boost::asio::ip::address> ParseIp(std::string_view s) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

// One no-proxy entry against a lower-case host (no brackets) and port.
bool NoProxyMatches(std::string_view entry, const std::string& host, std::string_view port) {
  std::string e = AsciiLower(TrimBlanks(entry));
  if (e.empty()) return false;
  if (e == "*") return true;
  // CIDR block.
  if (e.find('/') != std::string::npos) {
    // Names are not resolved: a CIDR entry can match only a host that is itself an IP literal.
    auto ip = ParseIp(host);
    if (!ip) return false;
    boost::system::error_code ec;
    if (ip->is_v4()) {
      auto net = boost::asio::ip::make_network_v4(e, ec);
      if (ec) return false;
      auto mask = net.netmask().to_uint();
      // Both sides are masked, so an entry with bits set beyond its prefix still matches its whole
      // network.
      return (ip->to_v4().to_uint() & mask) == (net.address().to_uint() & mask);
    }
    auto net = boost::asio::ip::make_network_v6(e, ec);
    if (ec) return false;
    auto a = ip->to_v6().to_bytes(), b = net.address().to_bytes();
    int bits = net.prefix_length();
    // Compares the prefix byte by byte. For a prefix of 20, bytes 0 and 1 use mask 0xff, byte 2
    // has 4 bits left and uses 0xf0, and then the loop stops.
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
      uint8_t m = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
      if ((a[i] & m) != (b[i] & m)) return false;
    }
    return true;
  }
  // Optional port: "host:port" or "[v6]:port".
  std::string ehost = e, eport;
  {
    std::string h, p, err;
    if (SplitHostPort(e, &h, &p, &err)) {
      ehost = h;
      eport = p;
    } else if (e.size() > 2 && e.front() == '[' && e.back() == ']') {
      ehost = e.substr(1, e.size() - 2);
    }
  }
  // An entry without a port applies to every port.
  if (!eport.empty() && eport != port) return false;
  // Compared as addresses, not text, so two spellings of the same IPv6 address match. An IP entry
  // does not match a host name.
  if (auto eip = ParseIp(ehost)) {
    auto ip = ParseIp(host);
    return ip && *ip == *eip;
  }
  if (ehost.rfind("*.", 0) == 0) ehost = ehost.substr(1);
  if (ehost.front() == '.') {
    // ".example.com" matches subdomains only.
    return host.size() > ehost.size() && host.compare(host.size() - ehost.size(), ehost.size(), ehost) == 0;
  }
  if (host == ehost) return true;
  // The added dot keeps the match on a label boundary: "example.com" covers itself and
  // "api.example.com" but not "badexample.com".
  std::string dotted = "." + ehost;
  return host.size() > dotted.size() &&
         host.compare(host.size() - dotted.size(), dotted.size(), dotted) == 0;
}

}  // namespace

StatusOr<Target> ParseTarget(std::string_view endpoint) {
  Target t;
  size_t sep = endpoint.find("://");
  std::string_view scheme = sep == std::string_view::npos ? "" : endpoint.substr(0, sep);
  size_t slash = sep == std::string_view::npos ? std::string_view::npos : endpoint.find('/', sep + 3);
  if (slash != std::string_view::npos && (scheme == "dns" || scheme == "passthrough")) {
    std::string_view rest = endpoint.substr(slash + 1);
    t.authority = std::string(rest);
    if (scheme == "passthrough") {
      t.address = std::string(rest);
      return t;
    }
    t.dns = true;
    std::string host, port, error;
    if (rest.empty()) {
      return UnavailableError("failed to build resolver: invalid target address , error info: "
                              "dns resolver: missing address");
    }
    if (!SplitHostPort(rest, &host, &port, &error)) {
      // The error is recognised by its last 23 characters, the length of the phrase, so whatever
      // SplitHostPort puts before it does not matter.
      if (error.size() >= 23 && error.compare(error.size() - 23, 23, "missing port in address") == 0) {
        // A bare host gets the default port.
        std::string h(rest);
        if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
        host = h;
        port = "443";
      } else {
        return UnavailableError("failed to build resolver: invalid target address " + std::string(rest) +
                                ", error info: " + error);
      }
    } else if (port.empty()) {
      return UnavailableError("failed to build resolver: invalid target address " + std::string(rest) +
                              ", error info: dns resolver: missing port after port-separator colon");
    }
    if (host.empty()) host = "localhost";
    // A colon in the host means an IPv6 literal, which needs its brackets back to be told apart
    // from the port.
    t.address = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    return t;
  }
  // No registered scheme: the whole string is the address.
  t.address = std::string(endpoint);
  t.authority = std::string(endpoint);
  return t;
}

// Gives 1 s, 1.6 s, 2.56 s and so on, in nanoseconds; 10 retries give about 110 s, and from 11 on
// the cap of 120 s holds. The loop stops at the cap, so a large count costs nothing more.
std::chrono::nanoseconds BackoffBase(int retries) {
  constexpr double kBase = 1e9, kMax = 120e9;
  double d = kBase;
  for (int i = 0; i < retries && d < kMax; ++i) d *= 1.6;
  d = std::min(d, kMax);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::chrono::nanoseconds BackoffDelay(int retries, const std::function<double()>& uniform01) {
  if (retries == 0) return std::chrono::seconds(1);
  double d = static_cast<double>(BackoffBase(retries).count());
  // Maps a number in [0, 1) to a factor from 0.8 to 1.2. It is applied after the cap, so a delay
  // can reach about 144 s.
  d *= 1 + 0.2 * (uniform01() * 2 - 1);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

// An attempt gets at least 20 s, and longer once the delay exceeds that: with 7 retries the delay
// is about 26.8 s before jitter.
std::chrono::nanoseconds AttemptTimeout(std::chrono::nanoseconds delay) {
  return std::max<std::chrono::nanoseconds>(std::chrono::seconds(20), delay);
}

ProxyEnvironment ProxyEnvironment::FromProcess() {
  auto get = [](const char* a, const char* b) {
    const char* v = std::getenv(a);
    // A variable that is set but empty counts as unset, so the second name is tried.
    if (v == nullptr || *v == 0) v = std::getenv(b);
    return std::string(v ? v : "");
  };
  return {get("HTTPS_PROXY", "https_proxy"), get("NO_PROXY", "no_proxy")};
}

// Returns nullopt for a direct connection: when no proxy is set, for localhost and loopback
// addresses whatever the lists say, and when a no-proxy entry matches.
std::optional<Proxy> ProxyFor(const ProxyEnvironment& env, std::string_view raw_host,
                              std::string_view port) {
  if (env.https_proxy.empty()) return std::nullopt;
  std::string host = AsciiLower(raw_host);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return std::nullopt;
  if (auto ip = ParseIp(host); ip && ip->is_loopback()) return std::nullopt;
  std::string_view list = env.no_proxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    if (NoProxyMatches(entry, host, port)) return std::nullopt;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // The proxy URL: [scheme://][userinfo@]host[:port][/...].
  std::string_view u = env.https_proxy;
  std::string scheme = "http";
  if (size_t s = u.find("://"); s != std::string_view::npos) {
    scheme = AsciiLower(u.substr(0, s));
    u.remove_prefix(s + 3);
  }
  // The path is cut off before the search for '@', so an '@' in the path is not taken for the end
  // of the userinfo.
  u = u.substr(0, u.find('/'));
  Proxy p;
  // The last '@' is the divider, so the userinfo may contain one: "a@b@proxy:3128" gives userinfo
  // "a@b" and host "proxy".
  if (size_t at = u.rfind('@'); at != std::string_view::npos) {
    p.userinfo = std::string(u.substr(0, at));
    u.remove_prefix(at + 1);
  }
  std::string h, pt, err;
  if (SplitHostPort(u, &h, &pt, &err)) {
    p.host = h;
    p.port = pt;
  } else {
    p.host = std::string(u);
    if (p.host.size() > 2 && p.host.front() == '[' && p.host.back() == ']')
      p.host = p.host.substr(1, p.host.size() - 2);
  }
  if (p.port.empty()) p.port = scheme == "https" ? "443" : scheme == "socks5" ? "1080" : "80";
  return p;
}

std::string ConnectRequest(std::string_view address, const Proxy& proxy) {
  std::string r = "CONNECT ";
  r.append(address);
  r += " HTTP/1.1\r\nHost: ";
  r.append(address);
  r += "\r\nUser-Agent: ";
  r += "kova-http/" KOVA_VERSION;
  r += "\r\n";
  if (!proxy.userinfo.empty()) {
    r += "Proxy-Authorization: Basic " + Base64Encode(proxy.userinfo) + "\r\n";
  }
  r += "\r\n";
  return r;
}

// Returns nullopt while more bytes are needed, OK for a 200, and an error for any other answer.
// *consumed is set only along with a status. The data must start at the response's first byte on
// every call, because nothing is remembered in between.
std::optional<Status> ReadConnectResponse(std::string_view data, size_t* consumed, bool ended) {
  constexpr size_t kMaxResponse = 64 * 1024;
  size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (data.size() < kMaxResponse) return std::nullopt;
    *consumed = data.size();
    return UnavailableError("failed to do connect handshake, response: " + QuoteText(data));
  }
  const size_t head_size = end + 4;
  *consumed = head_size;
  std::string_view head = data.substr(0, head_size);
  // "HTTP/1.x NNN ..."
  bool status_line = head.size() >= 12 && head.substr(0, 7) == "HTTP/1." && head[8] == ' ' &&
                     head[9] >= '1' && head[9] <= '9' && head[10] >= '0' && head[10] <= '9' &&
                     head[11] >= '0' && head[11] <= '9' &&
                     (head.size() == 12 || head[12] == ' ' || head[12] == '\r');
  // On success only the head is consumed; bytes after it already belong to the tunnel.
  if (status_line && head.substr(9, 3) == "200") return Status();
  auto refused = [&](std::string_view response) {
    return UnavailableError("failed to do connect handshake, response: " + QuoteText(response));
  };
  if (!status_line) return refused(head);
  const int code = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
  // Used when the body cannot be read whole: it reports the status line from the code onwards,
  // such as "407 Denied", where refused quotes the response itself.
  auto uncopyable = [&] {
    std::string_view line = head.substr(9, head.find("\r\n") - 9);
    return UnavailableError("failed to do connect handshake, status code: " + std::string(line));
  };
  // These responses have no body, so they end with the head.
  if (code < 200 || code == 204 || code == 304) return refused(head);

  // The body's framing, from the header fields (names in any letter case).
  std::optional<std::string_view> content_length;
  bool chunked = false;
  for (size_t pos = head.find("\r\n") + 2; pos < end;) {
    size_t eol = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = AsciiLower(TrimBlanks(line.substr(0, colon)));
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (name == "content-length") content_length = value;
    if (name == "transfer-encoding") chunked = AsciiLower(value).find("chunked") != std::string::npos;
  }
  size_t body_end = 0;  // where the response ends, once known
  if (chunked) {
    // size [; ext] CRLF data CRLF ... 0 CRLF [trailer fields] CRLF
    size_t pos = head_size;
    for (;;) {
      size_t eol = data.find("\r\n", pos);
      if (eol == std::string_view::npos) break;
      std::string_view size_line = data.substr(pos, eol - pos);
      std::string_view size_text = TrimBlanks(size_line.substr(0, size_line.find(';')));
      uint64_t n = 0;
      // Eight hex digits at most keep n within 32 bits, so the position sum below cannot overflow.
      bool ok = !size_text.empty() && size_text.size() <= 8;
      for (char c : size_text) {
        int digit = HexDigitValue(c);
        if (digit < 0) {
          ok = false;
          break;
        }
        n = n * 16 + digit;
      }
      if (!ok) return uncopyable();
      if (n == 0) {
        // The search starts at the size line's own CRLF, so a last chunk without trailer fields
        // ("0", CRLF, CRLF) is found as well.
        size_t trailers_end = data.substr(eol).find("\r\n\r\n");
        if (trailers_end != std::string_view::npos) body_end = eol + trailers_end + 4;
        break;
      }
      // Steps over the size line's CRLF, the data and the data's CRLF. A chunk of 5 whose size
      // line starts at 100 has eol 101, so the next size line starts at 110.
      pos = eol + 2 + n + 2;
      if (pos > kMaxResponse) return uncopyable();
      if (data.size() < pos) break;
      if (data.substr(pos - 2, 2) != "\r\n") return uncopyable();
    }
  } else if (content_length) {
    uint64_t n = 0;
    bool ok = !content_length->empty() && content_length->size() <= 8;
    for (char c : *content_length) {
      ok = ok && c >= '0' && c <= '9';
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok) return uncopyable();
    if (head_size + n > kMaxResponse) return uncopyable();
    if (data.size() >= head_size + n) body_end = head_size + n;
  } else {
    return refused(head);
  }
  // Zero can only mean that the end was not found, since a known end is never before the end of
  // the head. Waiting makes sense only while the peer may still send and the buffer is below its
  // limit.
  if (body_end == 0) {
    if (ended || data.size() >= kMaxResponse) return uncopyable();
    return std::nullopt;
  }
  *consumed = body_end;
  return refused(data.substr(0, body_end));
}

}  // namespace kova::backend
