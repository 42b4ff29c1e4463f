/*
 * Copies what Beast's parse callbacks report into one shared Request: the request line, then the
 * fields, then the body. Host lines are held apart until the header ends, since only then is it
 * known how many came and whether the target names a host of its own. A refused target or Host
 * sets an error code, which ends the parse before the body is read.
 */
#include "gateway/request_parser.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include <boost/beast/http/error.hpp>

#include "base/strings.h"

namespace kova::gateway {

namespace http = boost::beast::http;

RequestParser::RequestParser() : req_(std::make_shared<Request>()) {
  header_limit(kMaxHeaderBytes);
  body_limit(kMaxBodyBytes);
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                    error_code&) {
  req_->method.assign(method.data(), method.size());
  req_->target.assign(target.data(), target.size());
  req_->version = version;
}

void RequestParser::on_field_impl(http::field name, string_view name_string, string_view value, error_code&) {
  // Beast reports trailer fields through this same callback, so the flag set at the header's end
  // tells them apart.
  if (header_done_) return;  // request trailers are not kept
  if (name == http::field::host) {
    if (++host_lines_ == 1) host_header_.assign(value.data(), value.size());
    return;
  }
  if (name == http::field::transfer_encoding) return;  // carried by `chunked`
  req_->headers.Add(std::string_view(name_string.data(), name_string.size()),
                    std::string(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code& ec) {
  header_done_ = true;
  Request& r = *req_;
  if (host_lines_ > 1) return Refuse(ec, "too many Host headers");
  // HTTP/1.1 arrives as 11 and needs a Host line; 1.0 arrives as 10 and may leave the host empty.
  if (r.version >= 11 && host_lines_ == 0) return Refuse(ec, "missing required Host header");
  r.host = host_header_;
  std::string_view t = r.target;
  if (t == "*") {
    r.path = "*";
    return;
  }
  if (t.empty()) return Refuse(ec, "");
  if (t[0] != '/') {
    // Absolute form: scheme "://" authority, then the path (maybe none).
    size_t sep = t.find("://");
    if (sep == std::string_view::npos || sep == 0) return Refuse(ec, "");
    for (char c : t.substr(0, sep))
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return Refuse(ec, "");
    t.remove_prefix(sep + 3);
    size_t end = t.find_first_of("/?#");
    r.host = std::string(t.substr(0, end));
    t = end == std::string_view::npos ? std::string_view() : t.substr(end);
  }
  // The fragment goes first, so the "?c" in "/a#b?c" does not become a query.
  if (size_t hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  std::string_view p = t;
  if (size_t q = t.find('?'); q != std::string_view::npos) {
    p = t.substr(0, q);
    r.raw_query = std::string(t.substr(q + 1));
  }
  // Decoding after the cuts keeps an escaped "?" (%3F) in the path.
  if (!PercentDecode(p, Plus::kItself, &r.path)) return Refuse(ec, "");
}

void RequestParser::on_body_init_impl(boost::optional<std::uint64_t> const& length, error_code&) {
  req_->chunked = chunked();
  // A chunked body comes without a length, and content_length then keeps its initial value.
  if (length) {
    req_->content_length = static_cast<int64_t>(*length);
    // Grow with what arrives: a declared length alone reserves little.
    req_->body.reserve(std::min<std::uint64_t>(*length, kReadChunk * 8));
  }
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  req_->body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  req_->body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::Refuse(error_code& ec, std::string reason) {
  bad_reason_ = std::move(reason);
  ec = http::error::bad_target;
}

}  // namespace kova::gateway
