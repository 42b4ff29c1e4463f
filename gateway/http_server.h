// HttpServer: the gateway's HTTP/1.1 (and 1.0) server. One Handler serves
// every request; connections are spread over the event loops and each lives
// on one loop for its whole life (the loop is its strand), so nothing on the
// request path takes a lock.
//
// What a handler can rely on (gateway/http.h): the request is read whole
// (headers with canonical names, Host held apart, body of declared length or
// chunked) before the handler runs; pipelined requests are answered in the
// order received; the writer's client-gone notice fires when the client
// closes while its reply is pending. A request with "Expect: 100-continue"
// gets the interim "100 Continue" when no earlier reply is still due.
//
// What the server answers itself, never calling the handler:
//   OPTIONS *                           200, empty body
//   malformed request                   400 "400 Bad Request", then close
//   request line + headers over 1 MiB   431 "431 Request Header Fields Too Large", then close
//   body declared or sent over 64 MiB   413 "413 Request Entity Too Large", then close
//                                       (refused as soon as it is known; not buffered)
// The connection is also closed after a reply to an HTTP/1.0 request without
// keep-alive, to "Connection: close", and when a handler throws (the replies
// before its own are still sent; it gets none). After a final reply the
// server stops sending and drops input for up to 500 ms before closing, so
// unread input does not reset the connection under the client's reply.
//
// Shutdown() stops in order: no new connections, idle ones closed, the
// requests in service answered with "Connection: close".
//
// No read, write or idle time-outs and no connection limit. Every accepted
// socket gets TCP keep-alive with a 3-minute period, TCP_NODELAY and
// TCP_NOTSENT_LOWAT (kMaxUnsentBytes).
//
// Diagnostics go to standard error as single lines headed by the local time
// "YYYY/MM/DD hh:mm:ss ":
//   "http: Accept error: %v; retrying in %v"   (temporary accept failure)
//   "http: panic serving %v: %v\n%s"           (a handler threw)
#ifndef KOVA_GATEWAY_HTTP_SERVER_H_
#define KOVA_GATEWAY_HTTP_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gateway/event_loops.h"
#include "base/status.h"
#include "gateway/http.h"
#include "gateway/request_parser.h"  // kMaxHeaderBytes, kMaxBodyBytes

namespace kova::gateway {

// Requests of one connection in service at once: handed to the handler and
// not yet written out, the reply being written included. At the bound the
// connection parses no further request, and reads on only while less than
// one read's worth of input waits, until that reply has gone out. One, so:
//  - a client that reads nothing holds one rendered reply (the one stuck in
//    its write), at most two reads' worth of input and its socket buffers,
//    whatever it sends; 2,000 such clients asking for 96 KB blocks cost
//    about 360 MiB, and two in service would cost twice that;
//  - a connection has at most one call on the shared backend connection, so
//    another client's call waits behind at most one call per open
//    connection, however much any of them pipelines;
//  - pipelining loses only the overlap of a request's backend call with the
//    write of the reply before it, and few clients pipeline.
inline constexpr size_t kMaxInService = 1;
// Reply bytes a connection lets wait unsent in the kernel (beyond what the
// client's window takes): 2,000 clients that read nothing hold about 500 MiB
// of kernel memory with it, 1.5 GiB without (TCP's memory pressure sets in).
inline constexpr int kMaxUnsentBytes = 128 << 10;

// When the heap's free room goes back to the system. Replies keep their
// large buffers in the heap so that steady load faults in no fresh pages
// (main sets the allocator so); after a burst, thousands of clients and then
// none, that room would stay resident for good. The server counts its work
// (requests started, connections closed) and looks every kIdleTrimPeriod: a
// quiet period after a busy one trims, so RSS falls back within about two
// periods of the last activity, and steady load is never trimmed under.
inline constexpr std::chrono::milliseconds kIdleTrimPeriod{1000};
class IdleTrim {
 public:
  // `work`: the server's work count so far, never decreasing. True when the
  // heap is to be trimmed now: no work since the last look, some before it
  // and after the last trim.
  bool Tick(uint64_t work) {
    const bool quiet = work == last_;
    last_ = work;
    if (!quiet) {
      busy_ = true;
      return false;
    }
    const bool trim = busy_;
    busy_ = false;
    return trim;
  }

 private:
  uint64_t last_ = 0;
  bool busy_ = false;  // work seen since the last trim
};

class HttpServer {
 public:
  // `loops` must outlive the server; the caller starts them (Start()) before
  // or after Listen, and stops them after Serve returns.
  HttpServer(EventLoops& loops, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds ":port" on every interface: one dual-stack IPv6 socket (v6_only
  // off), or IPv4 alone where IPv6 is unavailable. Port 0 lets the system
  // choose (see port()). On failure returns an error whose text reads like
  // "listen tcp :70000: address 70000: invalid port" or
  // "listen tcp :18890: bind: address already in use"; nothing stays open.
  Status Listen(int64_t port);

  // The bound port. REQUIRES: Listen succeeded.
  uint16_t port() const;

  // Runs the accept loop on the calling thread until the listening socket
  // fails for good or Close() is called; never returns OK. Temporary accept
  // failures (too many open files and the like) are logged and retried
  // after 5 ms, doubling to 1 s. Connections already accepted keep being
  // served on their loops after Serve returns. REQUIRES: Listen succeeded.
  Status Serve();

  // Stops accepting: Serve returns "http: Server closed". Safe from any
  // thread, also before Serve is entered.
  void Close();

  // Stops in order: Close(), then every connection answers the requests it
  // has in service, or one that is arriving, with "Connection: close" and
  // closes; idle connections close at once. Runs `stopped` once, on some
  // thread, when the last connection has closed (at once when none is
  // open); connections still open when the loops stop are simply dropped.
  // Safe from any thread; calls after the first do nothing.
  void Shutdown(std::function<void()> stopped);
  // True once Shutdown was called.
  bool shutting_down() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raises this process's soft limit on open files to its hard limit, so a
// busy gateway runs out of descriptors later. Returns what setrlimit said.
Status RaiseOpenFileLimit();

}  // namespace kova::gateway

#endif  // KOVA_GATEWAY_HTTP_SERVER_H_
