// The HTTP exchange as handlers see it: a fully read request and an
// asynchronous reply writer. The HTTP/1.1 server (gateway/http_server.h)
// produces these; the cross-origin filter, the router and the route handlers
// consume them; tests drive handlers with a recording writer and no socket.
//
// Threading: a request and its writer belong to the event loop of their
// connection. Every ResponseWriter method must be called on that loop
// (executor()); work finished elsewhere posts back to it first.
#ifndef KOVA_GATEWAY_HTTP_H_
#define KOVA_GATEWAY_HTTP_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace kova::gateway {

// "content-type" -> "Content-Type": first letter and every letter after a
// hyphen upper case, the rest lower case. A name holding a byte that is not
// an HTTP token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// The same in place.
void CanonicalizeHeaderKey(std::string& name);

// Header lines in the order received or added; names kept in canonical form
// by the mutators, so lookups compare canonical names exactly.
class Headers {
 public:
  using Line = std::pair<std::string, std::string>;

  // First value of `name` (any case), or empty when absent.
  std::string_view Get(std::string_view name) const;
  // Every value of `name` (any case), in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every line of `name` with one line.
  void Set(std::string_view name, std::string value);
  // Appends one more line of `name`.
  void Add(std::string_view name, std::string value);
  // The same for a name built by the caller: it becomes the line's own.
  void AddName(std::string name, std::string value);
  // Removes every line of `name`.
  void Del(std::string_view name);

  const std::vector<Line>& lines() const { return lines_; }
  bool empty() const { return lines_.empty(); }

 private:
  std::vector<Line> lines_;
};

struct Request {
  std::string method;        // as sent, case kept ("GET", "options")
  std::string target;        // request target as sent ("/wallet/x?a=1", "*")
  std::string path;          // percent-decoded path, no query or fragment
  std::string raw_query;     // text after "?" (still encoded), empty if none
  int version = 11;          // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;           // every header line but Host, canonical names
  std::string host;          // from the request line's authority or the Host header
  std::string remote_addr;   // client's "ip:port" ("[::1]:5000" for IPv6)
  int64_t content_length = -1;  // declared Content-Length; -1 when undeclared
  bool chunked = false;      // body sent with chunked transfer coding
  std::string body;          // the whole body, read before the handler runs
  // Parsed form (url-encoded body, then query), filled only by the router's
  // method override; the body is consumed by that parse and left empty.
  std::vector<std::pair<std::string, std::string>> form;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Reply headers; changes after WriteHeader (or the first Write) have no
  // effect on the wire. The server sets Content-Length, Transfer-Encoding
  // and Connection itself and ignores a handler's own; it adds Date.
  virtual Headers& header() = 0;
  // Sets the status once (100..999); later calls are ignored. Without a
  // call, or after a Write, the status is 200.
  virtual void WriteHeader(int status) = 0;
  // Appends to the reply body (the reply is sent at Finish). A HEAD reply
  // announces the body's length but carries none.
  virtual void Write(std::string_view data) = 0;
  // The same, taking the text over: a whole reply body passes without a copy.
  virtual void WriteOwned(std::string data) { Write(data); }
  // Adds a trailer line, sent after the body when the "Trailer" header
  // announced its name (the reply then goes out chunked on HTTP/1.1).
  virtual void AddTrailer(std::string_view name, std::string value) = 0;
  // The reply is complete; sends it. REQUIRES: called at most once.
  // Dropping the last reference to a writer that was never finished
  // finishes it.
  virtual void Finish() = 0;

  // True once the client's connection has closed.
  virtual bool client_gone() const = 0;
  // Runs `cb` on executor() when the client's connection closes before
  // Finish; never after Finish. One callback per writer.
  virtual void OnClientGone(std::function<void()> cb) = 0;

  // The event loop this exchange belongs to.
  virtual boost::asio::any_io_executor executor() = 0;
};

using ResponseWriterPtr = std::shared_ptr<ResponseWriter>;
using RequestPtr = std::shared_ptr<const Request>;

// A handler may finish the reply before it returns or later, from a
// completion posted to the writer's loop.
using Handler = std::function<void(const ResponseWriterPtr&, const RequestPtr&)>;

}  // namespace kova::gateway

#endif  // KOVA_GATEWAY_HTTP_H_
