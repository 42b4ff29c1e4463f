// Test doubles for gateway::Handler code (the router, replies, the
// cross-origin filter): a ResponseWriter that records what a handler wrote,
// and a builder for requests as the server hands them over.
// Everything runs on the test's thread; executor() is a private io_context
// that a test may run to deliver posted work.
#ifndef KOVA_TESTS_SUPPORT_FAKE_HTTP_H_
#define KOVA_TESTS_SUPPORT_FAKE_HTTP_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "gateway/http.h"

namespace kova::gateway::testing {

class RecordingWriter : public ResponseWriter {
 public:
  Headers& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0 && !finished_) status_ = status;
  }
  void Write(std::string_view data) override {
    if (!finished_) body_.append(data);
  }
  void AddTrailer(std::string_view name, std::string value) override {
    trailers_.Add(name, std::move(value));
  }
  void Finish() override { ++finish_calls_; finished_ = true; }
  bool client_gone() const override { return gone_; }
  void OnClientGone(std::function<void()> cb) override { gone_cb_ = std::move(cb); }
  boost::asio::any_io_executor executor() override { return io_.get_executor(); }

  // The client leaves: the registered callback runs (unless finished).
  void GoAway() {
    gone_ = true;
    if (gone_cb_ && !finished_) gone_cb_();
  }

  int status() const { return status_ ? status_ : 200; }
  bool status_written() const { return status_ != 0; }
  const std::string& body() const { return body_; }
  const Headers& trailers() const { return trailers_; }
  bool finished() const { return finished_; }
  int finish_calls() const { return finish_calls_; }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  Headers header_;
  Headers trailers_;
  std::string body_;
  int status_ = 0;
  bool finished_ = false;
  int finish_calls_ = 0;
  bool gone_ = false;
  std::function<void()> gone_cb_;
};

// A request as the server produces it: "/a/b?x=1" gives path "/a/b" and
// raw_query "x=1" (the path taken as already decoded).
inline std::shared_ptr<Request> MakeRequest(std::string method, std::string target,
                                            std::vector<std::pair<std::string, std::string>> headers = {},
                                            std::string body = "") {
  auto r = std::make_shared<Request>();
  r->method = std::move(method);
  r->target = target;
  size_t q = target.find('?');
  r->path = target.substr(0, q);
  if (q != std::string::npos) r->raw_query = target.substr(q + 1);
  for (auto& [k, v] : headers) r->headers.Add(k, v);
  r->host = "localhost";
  r->remote_addr = "127.0.0.1:40000";
  if (!body.empty()) r->content_length = static_cast<int64_t>(body.size());
  r->body = std::move(body);
  return r;
}

}  // namespace kova::gateway::testing

#endif  // KOVA_TESTS_SUPPORT_FAKE_HTTP_H_
