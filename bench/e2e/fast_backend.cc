// The end-to-end benchmark's backend (bench/run-e2e.sh): a gRPC server on
// libnghttp2 that answers each known method with a reply framed once at
// start-up, so the backend costs as little as a gRPC server can. One thread,
// one epoll loop: the benchmark pins it to one core and reads its CPU time
// to show how much headroom it had.
//
// Replies (built from bench/fixtures/block.json through protobuf's JSON
// reader, then kept as framed wire bytes):
//   /protocol.Wallet/GetNowBlock        the fixture block (200 transactions)
//   /protocol.Wallet/GetBlockByNum      its header and first two transactions
//   /protocol.Wallet/CreateTransaction  its first transaction, unsigned
// Any other method ends with grpc-status 12. Request bodies are read and
// dropped.
//
//   kova_e2e_backend PORT FIXTURE_JSON    (PORT 0: any; the port is printed)
// Runs until killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <google/protobuf/util/json_util.h>

#include "core/Contract.pb.h"
#include "core/Kova.pb.h"

namespace {

std::map<std::string, std::string, std::less<>> replies;  // path -> framed reply

std::string Framed(const google::protobuf::Message& m) {
  std::string body = m.SerializeAsString();
  std::string out(5, '\0');
  uint32_t n = htonl(static_cast<uint32_t>(body.size()));
  std::memcpy(&out[1], &n, 4);
  return out + body;
}

bool LoadReplies(const char* fixture) {
  std::ifstream in(fixture);
  std::stringstream text;
  text << in.rdbuf();
  // Links the contract types in, so the reader can resolve their Any URLs.
  protocol::TransferContract::descriptor();
  protocol::TransferAssetContract::descriptor();
  protocol::VoteWitnessContract::descriptor();
  protocol::Block block;
  auto st = google::protobuf::util::JsonStringToMessage(text.str(), &block);
  if (!st.ok() || block.transactions_size() < 2) {
    std::fprintf(stderr, "kova_e2e_backend: cannot read %s: %s\n", fixture, st.ToString().c_str());
    return false;
  }
  replies["/protocol.Wallet/GetNowBlock"] = Framed(block);
  protocol::Block small;
  *small.mutable_block_header() = block.block_header();
  *small.add_transactions() = block.transactions(0);
  *small.add_transactions() = block.transactions(1);
  replies["/protocol.Wallet/GetBlockByNum"] = Framed(small);
  protocol::Transaction tx = block.transactions(0);
  tx.clear_signature();
  tx.clear_ret();
  replies["/protocol.Wallet/CreateTransaction"] = Framed(tx);
  return true;
}

struct Stream {
  const std::string* reply = nullptr;  // nullptr: an unknown method
  size_t queued = 0;  // reply bytes handed to nghttp2 as DATA
  size_t sent = 0;    // reply bytes put on the output
  Stream* next_free = nullptr;
};

// Streams are recycled: a steady load allocates nothing per call.
Stream* free_streams = nullptr;
Stream* NewStream() {
  Stream* s = free_streams;
  if (s == nullptr) return new Stream;
  free_streams = s->next_free;
  *s = Stream();
  return s;
}
void FreeStream(Stream* s) {
  s->next_free = free_streams;
  free_streams = s;
}

// What waits for the socket, in order: frames nghttp2 serialized (copied;
// headers, trailers, frame heads) and the fixed replies' DATA payloads
// (pointed at, never copied), written together with one sendmsg.
struct Piece {
  std::string bytes;          // owned, unless view is set
  const char* view = nullptr;  // else view_len bytes of a fixed reply
  size_t view_len = 0;
  size_t size() const { return view != nullptr ? view_len : bytes.size(); }
  const char* data() const { return view != nullptr ? view : bytes.data(); }
};

struct Conn {
  int fd = -1;
  nghttp2_session* session = nullptr;
  std::deque<Piece> out;  // bytes the socket did not take yet
  size_t head_taken = 0;  // of out.front()
  bool want_write = false;
};

void AppendOwned(Conn* c, const uint8_t* data, size_t n) {
  if (c->out.empty() || c->out.back().view != nullptr) c->out.emplace_back();
  c->out.back().bytes.append(reinterpret_cast<const char*>(data), n);
}

ssize_t SendFrames(nghttp2_session*, const uint8_t* data, size_t length, int, void* user_data) {
  AppendOwned(static_cast<Conn*>(user_data), data, length);
  return static_cast<ssize_t>(length);
}

int SendData(nghttp2_session*, nghttp2_frame*, const uint8_t* framehd, size_t length, nghttp2_data_source* source,
             void* user_data) {
  auto* c = static_cast<Conn*>(user_data);
  auto* s = static_cast<Stream*>(source->ptr);
  AppendOwned(c, framehd, 9);
  Piece p;
  p.view = s->reply->data() + s->sent;
  p.view_len = length;
  c->out.push_back(std::move(p));
  s->sent += length;
  return 0;
}

int epfd = -1;

nghttp2_nv Nv(const char* name, const char* value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name)), reinterpret_cast<uint8_t*>(const_cast<char*>(value)),
          std::strlen(name), std::strlen(value), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

ssize_t ReadReply(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                  nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  size_t n = std::min(length, s->reply->size() - s->queued);
  s->queued += n;
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;  // SendData points at the reply
  if (s->queued == s->reply->size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    nghttp2_nv trailer[] = {Nv("grpc-status", "0")};
    nghttp2_submit_trailer(session, stream_id, trailer, 1);
  }
  return static_cast<ssize_t>(n);
}

void Answer(nghttp2_session* session, int32_t stream_id, Stream* s) {
  if (s->reply == nullptr) {
    nghttp2_nv hdrs[] = {Nv(":status", "200"), Nv("content-type", "application/grpc"), Nv("grpc-status", "12"),
                         Nv("grpc-message", "unknown method")};
    nghttp2_submit_response(session, stream_id, hdrs, 4, nullptr);
    return;
  }
  nghttp2_nv hdrs[] = {Nv(":status", "200"), Nv("content-type", "application/grpc")};
  nghttp2_data_provider data;
  data.source.ptr = s;
  data.read_callback = ReadReply;
  nghttp2_submit_response(session, stream_id, hdrs, 2, &data);
}

int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, NewStream());
  return 0;
}

int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (s != nullptr && namelen == 5 && std::memcmp(name, ":path", 5) == 0) {
    auto it = replies.find(std::string_view(reinterpret_cast<const char*>(value), valuelen));
    s->reply = it == replies.end() ? nullptr : &it->second;
  }
  return 0;
}

int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (s != nullptr) Answer(session, frame->hd.stream_id, s);
  }
  return 0;
}

int OnStreamClose(nghttp2_session* session, int32_t stream_id, uint32_t, void*) {
  if (auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id))) FreeStream(s);
  nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
  return 0;
}

void CloseConn(Conn* c) {
  epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
  close(c->fd);
  nghttp2_session_del(c->session);
  delete c;
}

// Moves everything nghttp2 has to send into the socket; false when the
// connection is done.
bool Flush(Conn* c) {
  for (;;) {
    if (c->out.empty()) {
      if (nghttp2_session_send(c->session) != 0) return false;
      if (c->out.empty()) break;
    }
    iovec iov[64];
    int n = 0;
    for (size_t i = 0; i < c->out.size() && n < 64; ++i, ++n) {
      size_t skip = i == 0 ? c->head_taken : 0;
      iov[n].iov_base = const_cast<char*>(c->out[i].data() + skip);
      iov[n].iov_len = c->out[i].size() - skip;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    ssize_t w = sendmsg(c->fd, &msg, MSG_NOSIGNAL);  // a peer gone is an error, not a signal
    if (w < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    for (size_t left = static_cast<size_t>(w); left > 0;) {
      size_t rest = c->out.front().size() - c->head_taken;
      if (left < rest) {
        c->head_taken += left;
        break;
      }
      left -= rest;
      c->out.pop_front();
      c->head_taken = 0;
    }
  }
  bool want = !c->out.empty() || nghttp2_session_want_write(c->session);
  if (want != c->want_write) {
    c->want_write = want;
    epoll_event ev{};
    ev.events = EPOLLIN | (want ? uint32_t{EPOLLOUT} : 0u);
    ev.data.ptr = c;
    epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
  }
  return nghttp2_session_want_read(c->session) || want;
}

nghttp2_session_callbacks* callbacks = nullptr;

void Accept(int listener) {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* c = new Conn;
    c->fd = fd;
    // Header blocks are taken as they come: no checks a fixed-reply server
    // does not need.
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_http_messaging(opt, 1);
    nghttp2_session_server_new2(&c->session, callbacks, c, opt);
    nghttp2_option_del(opt);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 10000},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, (1 << 30)}};
    nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, 2);
    nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0, (1 << 30));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    if (!Flush(c)) CloseConn(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT FIXTURE_JSON\n", argv[0]);
    return 2;
  }
  if (!LoadReplies(argv[2])) return 1;

  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
  nghttp2_session_callbacks_set_send_callback(callbacks, SendFrames);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, SendData);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1024) != 0) {
    std::perror("kova_e2e_backend: bind");
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  epfd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the listener
  epoll_ctl(epfd, EPOLL_CTL_ADD, listener, &ev);

  static uint8_t buf[1 << 16];
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(epfd, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Conn*>(events[i].data.ptr);
      if (c == nullptr) {
        Accept(listener);
        continue;
      }
      bool alive = true;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        for (;;) {
          ssize_t r = recv(c->fd, buf, sizeof buf, 0);
          if (r == 0) {
            alive = false;
            break;
          }
          if (r < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) alive = false;
            break;
          }
          if (nghttp2_session_mem_recv(c->session, buf, static_cast<size_t>(r)) < 0) {
            alive = false;
            break;
          }
          if (static_cast<size_t>(r) < sizeof buf) break;
        }
      }
      if (alive) alive = Flush(c);
      if (!alive) CloseConn(c);
    }
  }
}
