// Bytes as a hostile client would send them on one connection, read the way
// the server's sessions read them: Beast's parser with the gateway's own
// callbacks (gateway/request_parser.h), header first, then the body, request
// after request while the connection stays open. Each request that parses is
// checked against what handlers are promised and then run through the call
// context, as the route handler would. The first byte sets the size of the
// reads, so the fuzzer also splits requests at every point.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "gateway/call_context.h"
#include "gateway/http.h"
#include "gateway/request_parser.h"

namespace kova::gateway {
namespace {

using boost::system::error_code;

// A SyncReadStream over the input, handing out at most `chunk` bytes a read.
class InputStream {
 public:
  InputStream(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    if (data_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    ec = {};
    size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(data_.data(), std::min(chunk_, data_.size())));
    data_.remove_prefix(n);
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view data_;
  size_t chunk_;
};

[[noreturn]] void Fail(const char* what, const Request& r) {
  std::fprintf(stderr, "%s: method=%s target=%s path=%s body=%zu content_length=%lld chunked=%d\n", what,
               r.method.c_str(), r.target.c_str(), r.path.c_str(), r.body.size(),
               static_cast<long long>(r.content_length), r.chunked);
  std::abort();
}

void Check(const Request& r) {
  if (r.method.empty()) Fail("empty method", r);
  if (r.version != 10 && r.version != 11) Fail("version", r);
  if (r.body.size() > kMaxBodyBytes) Fail("body over the limit", r);
  if (!r.chunked && r.content_length >= 0 && r.body.size() != static_cast<uint64_t>(r.content_length))
    Fail("body length differs from Content-Length", r);
  if (r.chunked && r.content_length >= 0) Fail("both chunked and a length", r);
  // An absolute-form target may have no path at all ("http://h?x").
  const bool absolute = !r.target.empty() && r.target[0] != '/' && r.target != "*";
  if (r.path != "*" && !(r.path.empty() && absolute) && (r.path.empty() || r.path[0] != '/')) Fail("path", r);
  for (const auto& [name, value] : r.headers.lines()) {
    if (name == "Host" || name == "Transfer-Encoding") Fail("header kept that is held apart", r);
    if (CanonicalHeaderKey(name) != name) Fail("header name not canonical", r);
  }
  // The call context: whatever metadata it keeps must be sendable on HTTP/2.
  auto call = AnnotateCall(r, std::chrono::steady_clock::time_point());
  if (!call.ok()) {
    if (call.status().code() != kova::Code::kInvalidArgument) Fail("call context error", r);
    return;
  }
  for (const auto& [key, value] : call->metadata.entries()) {
    if (!kova::IsMetadataKey(key)) Fail("unsendable metadata key", r);
    const bool binary = key.size() >= 4 && key.compare(key.size() - 4, 4, "-bin") == 0;
    if (!binary && !kova::IsMetadataValue(value)) Fail("unsendable metadata value", r);
  }
}

}  // namespace
}  // namespace kova::gateway

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kova::gateway;
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  InputStream stream(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), chunk);
  namespace http = boost::beast::http;
  boost::beast::flat_buffer buffer(kMaxHeaderBytes + 64 * 1024);
  for (int i = 0; i < 64; ++i) {  // requests on the connection
    RequestParser parser;
    boost::system::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (!ec && !parser.is_done()) http::read(stream, buffer, parser, ec);
    if (ec) return 0;  // the server answers 400/413/431 or sees the client leave
    Check(*parser.request());
    if (!parser.keep_alive()) return 0;
  }
  return 0;
}
