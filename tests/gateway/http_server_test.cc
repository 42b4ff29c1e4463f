// The HTTP server over loopback, driven with raw sockets so every byte on
// the wire is the test's choice.
#include "gateway/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/sanitizers.h"

namespace kova::gateway {
namespace {

// Every wait is bounded so a broken server fails the test instead of hanging it.
constexpr int kIoBoundSeconds = 10;

// A blocking test client on one socket. Bytes received past the end of a reply stay in buf_, so
// pipelined replies come out one per ReadReply(). The ten second timeouts make a stalled recv
// fail, so an empty reply can mean a timeout as well as a closed connection. The object owns its
// descriptor, and a copy would close it a second time.
class Client {
 public:
  explicit Client(uint16_t port, bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    timeval tv{kIoBoundSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      // A failed connect is only recorded, since the shutdown test creates clients to find out
      // when connections are refused.
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~Client() { Close(); }

  bool connected() const { return connected_; }
  // Resetting fd_ makes a second call harmless: the destructor calls this again after a test has
  // closed the client itself.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      // send() may take only part of the data, hence the loop. Without MSG_NOSIGNAL, writing to a
      // connection the server has closed would raise SIGPIPE and end the whole test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One whole reply (head and body, chunked bodies with their trailers), or
  // empty at end of stream.
  std::string ReadReply() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return "";
    // The cut includes the blank line, so every header in head has a line break on both sides,
    // which the length pattern below relies on.
    std::string head = buf_.substr(0, end + 4);
    size_t need = end + 4;
    std::smatch m;
    static const std::regex kLength("\r\nContent-Length: (\\d+)\r\n", std::regex::icase);
    if (std::regex_search(head, m, kLength)) {
      // `need` counts from the start of buf_. For "HTTP/1.1 200 OK", "Content-Length: 4" and the
      // blank line, end is 34, the head takes 38 bytes and need becomes 42.
      need += std::stoul(m[1]);
    } else if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      // Walks the chunks by offset, not by pointer, because Fill() appends to buf_ and may move
      // its storage. For "7\r\npayload\r\n0\r\n\r\n" pos goes from 0 to 3 after the size line,
      // then to 12, where the last chunk's "0" stands.
      size_t pos = need;
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n", pos)) == std::string::npos)
          if (!Fill()) return "";
        // Chunk sizes are hexadecimal. A size line that doesn't start with a hex number makes
        // stoul throw, which fails the test.
        size_t size = std::stoul(buf_.substr(pos, eol - pos), nullptr, 16);
        pos = eol + 2;
        if (size == 0) {
          size_t tend;
          // The search starts two bytes back, at the line break that ends the "0" line. Without
          // trailers that break and the next one form the blank line at once; with trailers the
          // match is the end of the last one.
          while ((tend = buf_.find("\r\n\r\n", pos - 2)) == std::string::npos)
            if (!Fill()) return "";
          pos = tend + 4;
          break;
        }
        // Skips the chunk's data and the line break after it, which the size doesn't count.
        pos += size + 2;
        while (buf_.size() < pos)
          if (!Fill()) return "";
      }
      // Offset 9 is just past "HTTP/1.1 ", where the three digit status begins. An interim reply
      // has no body, so need stays at the end of the head.
      need = pos;
    } else if (head.compare(9, 3, "100") == 0) {
      // informational: head only
    } else {
      // With neither a length nor chunks, the body runs until the server closes, so everything
      // received belongs to this reply.
      while (Fill()) {
      }
      need = buf_.size();
    }
    while (buf_.size() < need)
      if (!Fill()) return "";
    std::string out = buf_.substr(0, need);
    // Only this reply is removed; what follows in the buffer starts the next one.
    buf_.erase(0, need);
    return out;
  }

  // True when the server closed the connection (read sees end of stream).
  bool AtEof() {
    // Unread bytes from an earlier receive mean the stream hasn't ended for the test, whatever the
    // socket says.
    if (!buf_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    // A byte that does arrive is put back into buf_, so a failed check doesn't damage the next
    // ReadReply().
    if (n == 1) buf_ += c;
    // A reset counts as closed, since the kernel may send one when the server closes with input
    // still unread. A receive timeout is a different error and gives false.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // True once the server's kernel has acknowledged everything sent, so the
  // bytes wait in its socket: on a loaded machine loopback delivery can lag
  // behind send().
  bool Delivered() {
    for (int i = 0; i < kIoBoundSeconds * 1000; ++i) {
      int unacked = 0;
      // SIOCOUTQ reports the bytes in the send queue that the peer hasn't acknowledged yet; zero
      // means all have arrived at the other side.
      if (::ioctl(fd_, SIOCOUTQ, &unacked) != 0) return false;
      if (unacked == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  int fd() const { return fd_; }

 private:
  // Does a single recv and appends what came. End of stream, an error and the timeout all give
  // false, so callers can't tell them apart.
  bool Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// Returns what follows the head as it was on the wire: a chunked body keeps its size lines and
// trailers. A text without a blank line gives an empty string.
std::string Body(const std::string& reply) {
  size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

// Matches a whole header line, with case and spacing as given. The status line can't match, as no
// line break comes before it.
bool HasLine(const std::string& reply, std::string_view line) {
  return reply.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
}

// Redirects standard error (fd 2) to a file for the object's life.
class StderrCapture {
 public:
  // Descriptor 2 belongs to the whole process, so this also catches what the server's loop threads
  // log. The file is unlinked at once and lives on only through its open descriptors, so nothing
  // stays behind in /tmp.
  StderrCapture() {
    char name[] = "/tmp/kova_http_stderr_XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    // Keeps the real standard error under another number, for the destructor to put back.
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fd_);
  }
  std::string Text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // pread leaves the file offset alone. fd_ and descriptor 2 share one offset, so reading with
    // lseek and read would move the place where the server's next log line is written.
    while ((n = ::pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

// Serves a few test paths:
//   /echo...     the request as the handler saw it, one line per item
//   /hold        keeps the writer until Release()
//   /fast        "fast"
//   /trailers    a body with announced (and one unannounced) trailers
//   /throw       throws
//   /gone        keeps the writer and reports its client-gone notice
class HttpServerTest : public ::testing::Test {
 protected:
  // Each test gets its own server on two running loops. Handle() runs on the loop threads while
  // the test body runs on the main one, so what they share is atomic, guarded by mu_ or passed
  // through a promise.
  HttpServerTest() : loops_(2), server_(loops_, [this](auto& w, auto& r) { Handle(w, r); }) {}

  void SetUp() override {
    // Listen comes before Serve: port 0 lets the system choose, and the choice must be known
    // before the first client connects.
    ASSERT_TRUE(server_.Listen(0).ok());
    port_ = server_.port();
    loops_.Start();
    // Serve blocks until the server is closed, so it needs a thread of its own. serve_result_ is
    // read only after the join and therefore needs no lock.
    serving_ = std::thread([this] { serve_result_ = server_.Serve(); });
  }

  void TearDown() override {
    // The order matters. Held writers are finished first, while their loops still run; Close then
    // makes Serve return, so the join can end; the loops stop last.
    Release();
    server_.Close();
    serving_.join();
    EXPECT_EQ(serve_result_.message(), "http: Server closed");
    loops_.Stop();
  }

  void Handle(const ResponseWriterPtr& w, const RequestPtr& r) {
    // Counts each request that reaches the handler, so tests can prove that others were refused,
    // answered by the server itself or not yet parsed.
    ++handled_;
    const std::string& p = r->path;
    if (p.rfind("/echo", 0) == 0) {
      std::string out = r->method + " " + r->path + "\nquery=" + r->raw_query +
                        "\nversion=" + std::to_string(r->version) + "\nhost=" + r->host +
                        "\nlength=" + std::to_string(r->content_length) +
                        "\nchunked=" + std::to_string(r->chunked) + "\nremote=" + r->remote_addr + "\n";
      for (const auto& [k, v] : r->headers.lines()) out += k + ": " + v + "\n";
      out += "body=" + r->body;
      // Add keeps both values, so the reply must carry two Set-Cookie lines in this order.
      w->header().Add("Set-Cookie", "a=1");
      w->header().Add("Set-Cookie", "b=2");
      w->Write(out);
      w->Finish();
    } else if (p == "/fast") {
      w->Write("fast");
      w->Finish();
    } else if (p == "/trailers") {
      // The second name is announced in lower case but added as "Grpc-Trailer-Y", to check that
      // announced names match regardless of case. The third is never announced and must not be
      // sent.
      w->header().Set("Trailer", "Grpc-Trailer-X, grpc-trailer-y");
      w->WriteHeader(201);
      w->Write("payload");
      w->AddTrailer("Grpc-Trailer-X", "1");
      w->AddTrailer("Grpc-Trailer-Y", "2");
      w->AddTrailer("Grpc-Trailer-Z", "unannounced");
      w->Finish();
    } else if (p == "/late") {
      w->Write("x");
      w->WriteHeader(500);  // too late: the first Write meant 200
      w->header().Set("X-Late", "1");
      w->Finish();
    } else if (p == "/throw") {
      throw std::runtime_error("boom");
    } else if (p == "/hold" || p == "/gone") {
      // Loop threads add to held_ while Release() empties it from the test's thread.
      std::lock_guard<std::mutex> l(mu_);
      held_.push_back(w);
      if (p == "/gone") {
        // The notice holds only a weak pointer. A shared one would let the writer's own callback
        // keep the writer alive.
        w->OnClientGone([this, w = std::weak_ptr<ResponseWriter>(w)] {
          auto sw = w.lock();
          gone_.set_value(sw && sw->client_gone());
        });
      }
      // Set after the writer is stored and its notice registered, so a test that has seen
      // WaitHeld() succeed can rely on both. A promise can be set only once, so a test may send
      // only one request for /hold or /gone.
      held_ready_.set_value();
    } else {
      w->WriteHeader(404);
      w->Finish();
    }
  }

  // May be called once per test, as a promise hands out its future a single time.
  bool WaitHeld() {
    return held_ready_.get_future().wait_for(std::chrono::seconds(kIoBoundSeconds)) ==
           std::future_status::ready;
  }

  // Finishes ("held") and drops every held writer, on its own loop.
  void Release() {
    std::vector<ResponseWriterPtr> held;
    {
      // Taking the list under the lock and finishing the writers outside it keeps the lock off the
      // loops' work. A second call, such as the one from TearDown after a test has released by
      // itself, finds nothing to do.
      std::lock_guard<std::mutex> l(mu_);
      held.swap(held_);
    }
    for (auto& w : held) {
      std::promise<void> done;
      // The writer is written, finished and dropped on the loop that owns its connection, never on
      // the test's thread. Waiting for each one before the next keeps the release in order.
      boost::asio::post(w->executor(), [&w, &done] {
        w->Write("held");
        w->Finish();
        w.reset();
        done.set_value();
      });
      done.get_future().wait_for(std::chrono::seconds(kIoBoundSeconds));
    }
  }

  // Declared before server_, which is built with a reference to it and must be destroyed first.
  EventLoops loops_;
  HttpServer server_;
  uint16_t port_ = 0;
  std::thread serving_;
  Status serve_result_;
  std::atomic<int> handled_{0};
  std::mutex mu_;
  std::vector<ResponseWriterPtr> held_;
  std::promise<void> held_ready_;
  std::promise<bool> gone_;
};

TEST_F(HttpServerTest, ParsesRequestsAsHandlersSeeThem) {
  struct Case {
    std::string request;
    std::vector<std::string> want;  // lines of the echo
  };
  // The echo shows what the handler was given: escapes in the path decoded but the query left raw,
  // version 11 for HTTP/1.1, length -1 when no Content-Length was sent, header names in canonical
  // case with repeats in order. In the second case the host in the target wins over the Host
  // header.
  const Case cases[] = {
      {"GET /echo/a%2Fb?x=1&y=%41 HTTP/1.1\r\nHost: example.com:80\r\ncontent-type: text/x\r\n\r\n",
       {"GET /echo/a/b", "query=x=1&y=%41", "version=11", "host=example.com:80", "length=-1",
        "Content-Type: text/x", "body="}},
      {"GET http://other.host/echo?q HTTP/1.1\r\nHost: example.com\r\n\r\n",
       {"GET /echo", "query=q", "host=other.host"}},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nX-REPEAT: 1\r\nx-repeat: 2\r\nContent-Length: 5\r\n\r\nhello",
       {"POST /echo", "length=5", "X-Repeat: 1\nX-Repeat: 2\nContent-Length: 5", "body=hello"}},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       {"length=-1", "chunked=1", "body=abcde"}},
      {"get /echo HTTP/1.1\r\nHost: h\r\n\r\n", {"get /echo"}},
      {"GET /echo HTTP/1.0\r\n\r\n", {"version=10", "host="}},
  };
  for (const Case& c : cases) {
    Client cl(port_);
    ASSERT_TRUE(cl.Send(c.request));
    std::string reply = cl.ReadReply();
    EXPECT_EQ(reply.rfind("HTTP/1.", 0), 0u) << c.request;
    EXPECT_NE(reply.find(" 200 OK\r\n"), std::string::npos) << reply;
    std::string body = Body(reply);
    for (const auto& w : c.want) EXPECT_NE(body.find(w), std::string::npos) << w << " in\n" << body;
    // The echo prints the host as "host=", so a capitalised "Host:" could only come from the list
    // of headers.
    EXPECT_EQ(body.find("Host:"), std::string::npos) << "Host is held apart";
    EXPECT_NE(reply.find("\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"), std::string::npos);
    // The handler sets no length; the server works it out from the body once the handler has
    // finished.
    EXPECT_TRUE(HasLine(reply, "Content-Length: " + std::to_string(body.size())));
    EXPECT_NE(reply.find("\r\nDate: "), std::string::npos);
  }
}

TEST_F(HttpServerTest, ClientAddressOverIpv4AndIpv6) {
  for (bool v6 : {false, true}) {
    if (v6) {  // hosts without IPv6 serve IPv4 alone
      // Only tests whether the host can create an IPv6 socket at all; the probe is closed without
      // being used.
      int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
      if (probe < 0) continue;
      ::close(probe);
    }
    Client cl(port_, v6);
    ASSERT_TRUE(cl.connected()) << (v6 ? "IPv6" : "IPv4") << " on the one dual-stack socket";
    cl.Send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string body = Body(cl.ReadReply());
    // An IPv4 client of a dual-stack socket appears to the kernel as an IPv4-mapped IPv6 address.
    // The pattern wants the plain IPv4 form, and brackets only around a real IPv6 address.
    EXPECT_TRUE(std::regex_search(body, std::regex(v6 ? "remote=\\[::1\\]:\\d+\n" : "remote=127\\.0\\.0\\.1:\\d+\n")))
        << body;
  }
}

TEST_F(HttpServerTest, KeepAliveAndClose) {
  struct Case {
    const char* what;
    std::string request;
    std::string status_line;
    const char* connection;  // expected Connection line, or null for none
    bool stays_open;
  };
  const Case cases[] = {
      {"1.1 default", "GET /fast HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", nullptr, true},
      {"1.1 close", "GET /fast HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK",
       "Connection: close", false},
      {"1.0 default", "GET /fast HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "Connection: close", false},
      {"1.0 keep-alive", "GET /fast HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK",
       "Connection: keep-alive", true},
  };
  for (const Case& c : cases) {
    Client cl(port_);
    // A connection that should stay open is used for a second request, which proves more than the
    // header does.
    for (int round = 0; round < (c.stays_open ? 2 : 1); ++round) {
      ASSERT_TRUE(cl.Send(c.request)) << c.what;
      std::string reply = cl.ReadReply();
      EXPECT_EQ(reply.rfind(c.status_line + "\r\n", 0), 0u) << c.what << "\n" << reply;
      EXPECT_EQ(Body(reply), "fast") << c.what;
      if (c.connection) {
        EXPECT_TRUE(HasLine(reply, c.connection)) << c.what << "\n" << reply;
      } else {
        EXPECT_EQ(reply.find("Connection:"), std::string::npos) << c.what;
      }
    }
    if (!c.stays_open) {
      EXPECT_TRUE(cl.AtEof()) << c.what;
    }
  }
}

TEST_F(HttpServerTest, PipelinedRepliesKeepRequestOrder) {
  Client cl(port_);
  // The first reply is produced last: the later ones must wait for it, more
  // of them than may be in service, so parsing pauses and resumes.
  const size_t kLater = kMaxInService + 8;
  // The whole burst goes out in one send, so the server finds more complete requests waiting than
  // it may have in service.
  std::string burst = "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n";
  for (size_t i = 0; i < kLater; ++i) burst += "GET /echo/" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_TRUE(cl.Send(burst));
  ASSERT_TRUE(WaitHeld());
  // Another connection is served meanwhile; by then the burst, read in one
  // go, has reached its handler no further than the bound.
  Client other(port_);
  ASSERT_TRUE(other.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(Body(other.ReadReply()), "fast");
  // The bound includes the held request: one /hold and kMaxInService - 1 echoes from this
  // connection, plus the /fast from the other.
  EXPECT_EQ(handled_.load(), static_cast<int>(kMaxInService) + 1);
  Release();
  EXPECT_EQ(Body(cl.ReadReply()), "held");
  // The line break after the number keeps "/echo/1" from matching the reply to "/echo/10".
  for (size_t i = 0; i < kLater; ++i)
    EXPECT_EQ(Body(cl.ReadReply()).rfind("GET /echo/" + std::to_string(i) + "\n", 0), 0u) << i;
}

TEST_F(HttpServerTest, OptionsStarIsAnsweredByTheServer) {
  Client cl(port_);
  // The second request shows that the connection carries on after a reply the handler had no part
  // in.
  ASSERT_TRUE(cl.Send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\nGET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string reply = cl.ReadReply();
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_TRUE(HasLine(reply, "Content-Length: 0"));
  EXPECT_EQ(Body(reply), "");
  EXPECT_EQ(Body(cl.ReadReply()), "fast");
  EXPECT_EQ(handled_, 1) << "only /fast reached the handler";
}

TEST_F(HttpServerTest, ChunkedReplyCarriesAnnouncedTrailers) {
  Client cl(port_);
  ASSERT_TRUE(cl.Send("GET /trailers HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string reply = cl.ReadReply();
  EXPECT_EQ(reply.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << reply;
  EXPECT_TRUE(HasLine(reply, "Transfer-Encoding: chunked"));
  EXPECT_TRUE(HasLine(reply, "Trailer: Grpc-Trailer-X, grpc-trailer-y"));
  EXPECT_EQ(reply.find("Content-Length"), std::string::npos);
  // The leading 7 is the length of "payload" in hex. After the empty last chunk come the two
  // announced trailers, spelled as they were added; the third is left out.
  EXPECT_EQ(Body(reply), "7\r\npayload\r\n0\r\nGrpc-Trailer-X: 1\r\nGrpc-Trailer-Y: 2\r\n\r\n");

  // HTTP/1.0 cannot carry trailers: a plain body of known length.
  ASSERT_TRUE(cl.Send("GET /trailers HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  // Uses the same connection as the chunked reply, so the reply's form is chosen for each request
  // by its own version.
  reply = cl.ReadReply();
  EXPECT_TRUE(HasLine(reply, "Content-Length: 7")) << reply;
  EXPECT_EQ(reply.find("Trailer"), std::string::npos) << reply;
  EXPECT_EQ(Body(reply), "payload");
}

TEST_F(HttpServerTest, ReplyHeadIsFixedAtTheFirstWrite) {
  Client cl(port_);
  ASSERT_TRUE(cl.Send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string reply = cl.ReadReply();
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_EQ(reply.find("X-Late"), std::string::npos) << reply;
  EXPECT_EQ(Body(reply), "x");

  // HEAD: the length of the body that GET would get, and no body.
  ASSERT_TRUE(cl.Send("HEAD /fast HTTP/1.1\r\nHost: h\r\n\r\nGET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string head;
  // Reads the head byte by byte straight from the socket. ReadReply() would trust Content-Length:
  // 4 and take the first four bytes of the next reply as this one's body. Bypassing buf_ works
  // because the previous reply left it empty.
  for (char c; head.find("\r\n\r\n") == std::string::npos && ::recv(cl.fd(), &c, 1, 0) == 1;) head += c;
  EXPECT_TRUE(HasLine(head, "Content-Length: 4")) << head;
  EXPECT_EQ(Body(cl.ReadReply()), "fast") << "the next reply follows the head directly";
}

TEST_F(HttpServerTest, RefusedRequestsGetPlainRepliesAndClose) {
  struct Case {
    const char* what;
    std::string request;
    std::string status;
  };
  // The cases cover faults in the request line, the head and the body's framing. The long header's
  // value alone has kMaxHeaderBytes bytes, so the head exceeds that size. The last chunk size,
  // 4000001 in hex, is 67,108,865, one byte more than 64 MiB, and is refused before any data of
  // the chunk arrives.
  const Case cases[] = {
      {"garbage", "HELLO\r\n\r\n", "400 Bad Request"},
      {"bad version", "GET / HTTP/9.x\r\nHost: h\r\n\r\n", "400 Bad Request"},
      {"no Host on 1.1", "GET /echo HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"two Hosts", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "400 Bad Request"},
      {"relative target", "GET echo HTTP/1.1\r\nHost: h\r\n\r\n", "400 Bad Request"},
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "400 Bad Request"},
      {"bad chunk", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400 Bad Request"},
      {"huge header", "GET /echo HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
      // The body is never sent: the refusal must come from the declared length alone.
      {"huge declared body", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000000\r\n\r\n",
       "413 Request Entity Too Large"},
      {"huge chunk", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n",
       "413 Request Entity Too Large"},
  };
  for (const Case& c : cases) {
    Client cl(port_);
    ASSERT_TRUE(cl.Send(c.request)) << c.what;
    std::string reply = cl.ReadReply();
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + c.status + "\r\n", 0), 0u) << c.what << "\n" << reply.substr(0, 200);
    EXPECT_TRUE(HasLine(reply, "Content-Type: text/plain; charset=utf-8")) << c.what;
    EXPECT_TRUE(HasLine(reply, "Connection: close")) << c.what;
    EXPECT_EQ(Body(reply).rfind(c.status, 0), 0u) << c.what;
    EXPECT_TRUE(cl.AtEof()) << c.what;
  }
  // None of the refused requests may reach the handler, not even those whose head was well formed
  // and whose body was at fault.
  EXPECT_EQ(handled_, 0);
}

TEST_F(HttpServerTest, RequestBeforeARefusedOneIsStillAnswered) {
  Client cl(port_);
  // Both requests go out together, so the server can find the second one broken while the first is
  // still held. The 400 must then wait its turn behind the held reply.
  ASSERT_TRUE(cl.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\nBROKEN\r\n\r\n"));
  ASSERT_TRUE(WaitHeld());
  Release();
  EXPECT_EQ(Body(cl.ReadReply()), "held");
  EXPECT_EQ(cl.ReadReply().rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
  EXPECT_TRUE(cl.AtEof());
}

TEST_F(HttpServerTest, ClientGoneNoticeFiresWhenTheClientCloses) {
  Client cl(port_);
  ASSERT_TRUE(cl.Send("GET /gone HTTP/1.1\r\nHost: h\r\n\r\n"));
  // By now the notice is registered, so the close below can't come before it.
  ASSERT_TRUE(WaitHeld());
  auto gone = gone_.get_future();
  cl.Close();
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(kIoBoundSeconds)), std::future_status::ready);
  EXPECT_TRUE(gone.get()) << "client_gone() is true inside the notice";
}

TEST_F(HttpServerTest, ShutdownAnswersWhatIsInServiceAndClosesTheRest) {
  Client idle(port_);  // keep-alive, between requests
  ASSERT_TRUE(idle.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(Body(idle.ReadReply()), "fast");
  Client busy(port_);  // a request in service
  // The pipelined /fast sits behind the held request, so it has been received but not answered
  // when the shutdown begins.
  ASSERT_TRUE(busy.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\nGET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(WaitHeld());
  Client arriving(port_);  // a request half sent
  // The blank line that ends the head is missing, so this request has begun but can't be handled
  // yet.
  ASSERT_TRUE(arriving.Send("GET /fast HTTP/1.1\r\nHost: h\r\n"));
  ASSERT_TRUE(arriving.Delivered());  // what the server cannot see yet is not arriving

  // Shared with the callback, so the promise lives as long as the callback does, even if a failed
  // assertion ends the test body first.
  auto stopped = std::make_shared<std::promise<void>>();
  auto over = stopped->get_future();
  server_.Shutdown([stopped] { stopped->set_value(); });
  EXPECT_TRUE(idle.AtEof()) << "idle connections are closed, not waited for";
  bool refused = false;
  // Tries for about five seconds, since the listener is closed on another thread. Each probe
  // closes its own socket again at once.
  for (int i = 0; i < 500 && !refused; ++i) {
    refused = !Client(port_).connected();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused) << "new connections are refused";

  // Completes the half sent request, which the server still answers because its first bytes came
  // before the shutdown.
  ASSERT_TRUE(arriving.Send("\r\n"));
  std::string reply = arriving.ReadReply();
  EXPECT_EQ(Body(reply), "fast");
  EXPECT_TRUE(HasLine(reply, "Connection: close")) << reply;
  EXPECT_TRUE(arriving.AtEof());

  // A zero wait only looks: the callback must not have run while /hold is unanswered.
  EXPECT_EQ(over.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "a request is in service";
  Release();
  reply = busy.ReadReply();
  EXPECT_EQ(Body(reply), "held");
  EXPECT_TRUE(HasLine(reply, "Connection: close")) << reply;
  EXPECT_TRUE(busy.AtEof()) << "the pipelined request after it is not served";
  EXPECT_EQ(over.wait_for(std::chrono::seconds(kIoBoundSeconds)), std::future_status::ready);
  // The first /fast, /hold and the completed /fast. The request pipelined after /hold isn't among
  // them.
  EXPECT_EQ(handled_.load(), 3);
}

TEST_F(HttpServerTest, ShutdownWithNothingOpenIsOverAtOnce) {
  auto stopped = std::make_shared<std::promise<void>>();
  auto over = stopped->get_future();
  server_.Shutdown([stopped] { stopped->set_value(); });
  EXPECT_EQ(over.wait_for(std::chrono::seconds(kIoBoundSeconds)), std::future_status::ready);
}

// The heap is trimmed once per quiet period that follows work, never while
// work goes on, and not again until there has been more.
TEST(IdleTrimTest, TrimsOnceAfterEachBusySpell) {
  // `work` is a running total as seen at one look, and `trim` the answer expected for it.
  struct Step {
    uint64_t work;
    bool trim;
  };
  const Step steps[] = {
      {0, false},                               // idle from the start: nothing to hand back
      {0, false},
      {5, false},  {9, false},  {30, false},    // steady work
      {30, true},                               // first quiet look
      {30, false}, {30, false},                 // still quiet: already trimmed
      {31, false},                              // one connection closed
      {31, true},
      {40, false}, {41, false}, {41, true}, {42, false}, {42, true},
  };
  // One object takes all the steps in order, since each answer depends on the looks before it. A
  // total of 30 seen again trims once and then no more; 31 counts as new work, and the next 31
  // trims again.
  IdleTrim trim;
  for (size_t i = 0; i < std::size(steps); ++i)
    EXPECT_EQ(trim.Tick(steps[i].work), steps[i].trim) << "look " << i << " at work " << steps[i].work;
}

TEST_F(HttpServerTest, ThrowingHandlerClosesItsConnectionOnly) {
  std::string log;
  {
    StderrCapture capture;
    Client cl(port_);
    ASSERT_TRUE(cl.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(cl.ReadReply(), "") << "no reply, the connection just closes";
    // Read as soon as the connection has closed, so the test also requires the log line to be
    // written before the close.
    log = capture.Text();
  }
  // The pattern must match the whole captured text, so any further output would fail the test too.
  EXPECT_TRUE(std::regex_match(
      log, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d http: panic serving 127\\.0\\.0\\.1:\\d+: "
                      "boom\n\\(no stack\\)\n")))
      << log;
  // The process and its loops must have survived the exception and still serve a new connection.
  Client next(port_);
  ASSERT_TRUE(next.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(Body(next.ReadReply()), "fast");
}

TEST_F(HttpServerTest, ExpectContinueGetsAnInterimReply) {
  Client cl(port_);
  // The two body bytes are held back until the server has asked for them.
  ASSERT_TRUE(cl.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(cl.ReadReply(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(cl.Send("ok"));
  EXPECT_NE(Body(cl.ReadReply()).find("body=ok"), std::string::npos);
}

TEST_F(HttpServerTest, AcceptBacksOffWhileDescriptorsRunOut) {
#if KOVA_UNDER_ASAN
  // The sanitizer runtime opens a pipe to check memory it is about to read;
  // with no descriptor left that check fails and reports a fault that isn't.
  GTEST_SKIP() << "not in the sanitizer build";
#endif
  StderrCapture capture;
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);  // made before the limit drops
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free number. If 0 to 19 were open it would return 20, and a limit of 20
  // permits numbers up to 19 only, so no new descriptor can be opened while the open ones keep
  // working.
  int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds although the server can't accept: the kernel completes the handshake and queues the
  // connection on the listening socket.
  int rc = ::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::string log;
  // Waits up to about ten seconds for the third retry, whose presence in the log means the delays
  // of 5 and 10 ms came before it.
  for (int i = 0; i < 1000 && log.find("retrying in 20ms") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = capture.Text();
  }
  // Restored before any assertion on the results, since a failed one returns from the test and
  // would leave the process with the tight limit.
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(std::regex_search(
      log, std::regex("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d http: Accept error: accept tcp (\\[::\\]|0\\.0\\.0\\.0):" +
                      std::to_string(port_) + ": accept4: too many open files; retrying in 5ms\n")))
      << log;
  EXPECT_NE(log.find("; retrying in 10ms\n"), std::string::npos) << log;
  EXPECT_NE(log.find("; retrying in 20ms\n"), std::string::npos) << log;
  // With descriptors back, the waiting connection is served.
  const char req[] = "GET /fast HTTP/1.1\r\nHost: h\r\n\r\n";
  // The length leaves out the string's terminating zero byte.
  ASSERT_EQ(::send(sock, req, sizeof req - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof req - 1));
  timeval tv{kIoBoundSeconds, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[1024];
  ssize_t n;
  while (got.find("fast") == std::string::npos && (n = ::recv(sock, buf, sizeof buf, 0)) > 0) got.append(buf, n);
  EXPECT_NE(got.find("fast"), std::string::npos) << got;
  ::close(sock);
}

TEST_F(HttpServerTest, SurvivesMangledRequests) {
  const std::string seeds[] = {
      "POST /echo/a%20b?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nX-A: 1\r\n\r\nabc",
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nT: 1\r\n\r\n",
      "GET http://x/echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\nOPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
  };
  const char kNoise[] = "%:/ \r\n\t0x9aZ*?#";
  // A fixed start value gives the same sequence in each run, so a case number in a failure message
  // names the same request every time. The unsigned arithmetic wraps by definition.
  uint32_t rng = 12345;
  auto next = [&rng] { return rng = rng * 1664525u + 1013904223u; };
  for (int i = 0; i < 150; ++i) {
    std::string req = seeds[i % 3];
    // Makes one to four edits, each of which replaces a byte, removes up to three or inserts one.
    // Subtracting one from sizeof keeps the terminating zero out of the noise.
    for (int edits = 1 + next() % 4; edits > 0; --edits) {
      size_t at = next() % req.size();
      switch (next() % 3) {
        case 0: req[at] = kNoise[next() % (sizeof kNoise - 1)]; break;
        case 1: req.erase(at, 1 + next() % 3); break;
        default: req.insert(at, 1, kNoise[next() % (sizeof kNoise - 1)]); break;
      }
      // An empty request would make the next position a division by zero.
      if (req.empty()) req = "x";
    }
    Client cl(port_);
    ASSERT_TRUE(cl.connected()) << "server died at case " << i;
    // The result is ignored, as the server may already have refused the request and closed.
    cl.Send(req);
    ::shutdown(cl.fd(), SHUT_WR);  // whatever was incomplete ends here
    // Drains the replies, whatever they say, until the connection ends or eight have been read; an
    // edited request may yield several.
    for (int replies = 0; replies < 8 && !cl.ReadReply().empty(); ++replies) {
    }
  }
  // What the mangled requests got back isn't checked. The test passes if the server still answers
  // a proper one afterwards.
  Client cl(port_);
  ASSERT_TRUE(cl.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(Body(cl.ReadReply()), "fast");
}

TEST(HttpServerListenTest, BindFailuresNameTheAddress) {
  EventLoops loops(1);
  HttpServer first(loops, [](auto&, auto&) {});
  // The loops are never started: binding the port is enough to make it taken.
  ASSERT_TRUE(first.Listen(0).ok());
  HttpServer second(loops, [](auto&, auto&) {});
  const int64_t taken = first.port();
  const std::pair<int64_t, std::string> cases[] = {
      {70000, "listen tcp :70000: address 70000: invalid port"},
      {-1, "listen tcp :-1: address -1: invalid port"},
      {taken, "listen tcp :" + std::to_string(taken) + ": bind: address already in use"},
  };
  for (const auto& [port, text] : cases) {
    // The same server object is tried with every port, so a failed Listen must leave it fit for
    // another attempt.
    Status s = second.Listen(port);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message(), text);
  }
}

}  // namespace
}  // namespace kova::gateway
