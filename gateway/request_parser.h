// RequestParser: Beast's HTTP/1 request parser filling a gateway::Request
// directly, so header lines are stored once, already canonical. The HTTP
// server's sessions feed it the bytes of one connection; the fuzz target
// feeds it hostile input the same way.
//
// What a finished request holds is what handlers are promised
// (gateway/http.h): every header line but Host and Transfer-Encoding, in
// canonical form; the host from an absolute-form target or else the one Host
// line; the path percent-decoded, cut at "?" and "#"; the body whole, of its
// declared length or chunked. Request trailers are read and dropped.
//
// Refusals come back from put() as Beast errors: header_limit (request line
// and headers over kMaxHeaderBytes), body_limit (a body declared or sent over
// kMaxBodyBytes), bad_target (a target or Host this parser will not take;
// bad_reason() then says why, or is empty), or Beast's own syntax errors.
#ifndef KOVA_GATEWAY_REQUEST_PARSER_H_
#define KOVA_GATEWAY_REQUEST_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

#include "gateway/http.h"

namespace kova::gateway {

// Limits of one request.
inline constexpr uint32_t kMaxHeaderBytes = 1 << 20;     // request line + headers
inline constexpr uint64_t kMaxBodyBytes = 64ull << 20;   // declared or received body

// One socket read; also what a connection holds for its read in flight, and
// the most a declared length reserves up front is a few of these.
inline constexpr size_t kReadChunk = 8 * 1024;

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  // The request being filled; complete once is_done().
  std::shared_ptr<Request>& request() { return req_; }
  // Why the target or Host was refused (for the 400 reply), if it was.
  const std::string& bad_reason() const { return bad_reason_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code&) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(boost::optional<std::uint64_t> const& length, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  void Refuse(error_code& ec, std::string reason);

  std::shared_ptr<Request> req_;
  std::string host_header_;
  int host_lines_ = 0;
  bool header_done_ = false;
  std::string bad_reason_;
};

}  // namespace kova::gateway

#endif  // KOVA_GATEWAY_REQUEST_PARSER_H_
