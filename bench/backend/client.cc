// One side of bench/run-backend.sh: makes CALLS unary calls, CONCURRENCY at
// a time (closed loop, one driving thread), through our client ("kova") or
// the grpc++ client ("grpc"), and prints throughput, process CPU time per
// call and latency percentiles. Both sides encode the request and decode the
// reply per call.
//
//   kova_backend_bench_client MODE ENDPOINT CONCURRENCY CALLS PAYLOAD_BYTES
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "backend/connection.h"
#include "bench/cpu_seconds.h"
#include "bench/backend/bench_echo.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

using kova::bench::CpuSeconds;

// The workload and the tallies of one run, filled by either client. Nothing here is locked, since
// a single thread drives the calls. started never passes calls; done counts failed calls too, so a
// run with errors still reaches its end.
struct Run {
  int concurrency = 0;
  long calls = 0;
  std::string payload;
  std::vector<uint32_t> latency_us;
  long started = 0, done = 0, failed = 0;
};

// Sorts the samples in place, then picks percentiles by index: with 200 samples p50 takes index
// 100, the 101st smallest. The clamp to the last index would matter only for a p of 1.
void Report(const char* mode, Run& run, double wall, double cpu) {
  std::sort(run.latency_us.begin(), run.latency_us.end());
  auto pct = [&](double p) {
    if (run.latency_us.empty()) return 0u;
    return run.latency_us[std::min(run.latency_us.size() - 1, static_cast<size_t>(p * run.latency_us.size()))];
  };
  std::printf("%s calls %ld failed %ld wall_s %.3f calls_per_s %.0f cpu_s %.3f calls_per_cpu_s %.0f p50_us %u p99_us %u\n",
              mode, run.done, run.failed, wall, run.done / wall, cpu, run.done / cpu, pct(0.50), pct(0.99));
}

// --- ours -------------------------------------------------------------------

class KovaDriver {
 public:
  KovaDriver(boost::asio::io_context& loop, std::shared_ptr<kova::backend::Connection> conn, Run& run)
      : loop_(loop), conn_(std::move(conn)), run_(run) {}
  // Fills the window once. From then on each completion starts the next call, so at most
  // concurrency calls are in flight. With fewer calls than concurrency the surplus Next() calls
  // return at once.
  void Start() {
    for (int i = 0; i < run_.concurrency; ++i) Next();
  }

 private:
  void Next() {
    if (run_.started >= run_.calls) return;
    // Ids run from 0 to calls - 1; the reply must carry the same one back.
    long id = run_.started++;
    kova::bench::EchoRequest req;
    req.set_payload(run_.payload);
    req.set_id(id);
    // Taken before the request is serialized, and read again after the reply is parsed, so the
    // latency covers encoding and decoding.
    auto t0 = Clock::now();
    conn_->StartUnary("/kova.bench.Echo/Unary", req.SerializeAsString(), {}, loop_.get_executor(),
                      [this, t0, id](kova::backend::CallResult r) {
                        kova::bench::EchoReply reply;
                        // The order matters: the reply is parsed only if the call succeeded, and
                        // its id is compared only once parsing has filled it in.
                        if (!r.status.ok() || !reply.ParseFromArray(r.reply.data(), static_cast<int>(r.reply.size())) || reply.id() != id) ++run_.failed;
                        run_.latency_us.push_back(static_cast<uint32_t>(
                            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
                        if (++run_.done == run_.calls) {
                          // The connection may keep work of its own on the loop, so run() is ended
                          // explicitly by the last completion.
                          loop_.stop();
                          return;
                        }
                        Next();
                      });
  }
  boost::asio::io_context& loop_;
  std::shared_ptr<kova::backend::Connection> conn_;
  Run& run_;
};

int RunKova(const std::string& endpoint, Run& run) {
  boost::asio::io_context loop;
  auto conn = kova::backend::Connection::Open(loop, endpoint);
  if (!conn.ok()) return 1;
  // Warm-up: connect and settle.
  Run warm{.concurrency = run.concurrency, .calls = 2000, .payload = run.payload, .latency_us = {}};
  KovaDriver(loop, *conn, warm).Start();
  loop.run();
  // After stop() a further run() would return immediately; restart() clears that state for the
  // measured run.
  loop.restart();
  // Reserved before the clocks are read, so growing the vector is not part of the measurement.
  run.latency_us.reserve(run.calls);
  double c0 = CpuSeconds();
  auto t0 = Clock::now();
  KovaDriver driver(loop, *conn, run);
  driver.Start();
  loop.run();
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  Report("kova", run, wall, CpuSeconds() - c0);
  (*conn)->Close();
  return 0;
}

// --- grpc++ -----------------------------------------------------------------

struct GrpcCall {
  // A ClientContext serves one call only, hence a new GrpcCall for each. gRPC writes into reply
  // and status until the call's tag comes back, so the object must live that long.
  grpc::ClientContext ctx;
  kova::bench::EchoReply reply;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<kova::bench::EchoReply>> rpc;
  Clock::time_point t0;
  long id;
};

void GrpcLoop(kova::bench::Echo::Stub& stub, Run& run) {
  grpc::CompletionQueue cq;
  auto next = [&] {
    if (run.started >= run.calls) return;
    auto* c = new GrpcCall;
    c->id = run.started++;
    kova::bench::EchoRequest req;
    req.set_payload(run.payload);
    req.set_id(c->id);
    c->t0 = Clock::now();
    c->rpc = stub.AsyncUnary(&c->ctx, req, &cq);
    // The object's address is the tag, which is how the loop below finds the call again.
    c->rpc->Finish(&c->reply, &c->status, c);
  };
  for (int i = 0; i < run.concurrency; ++i) next();
  void* tag;
  bool ok;
  // done is tested first, so the loop doesn't block on a queue with nothing outstanding after the
  // last call.
  while (run.done < run.calls && cq.Next(&tag, &ok)) {
    auto* c = static_cast<GrpcCall*>(tag);
    if (!ok || !c->status.ok() || c->reply.id() != c->id) ++run.failed;
    run.latency_us.push_back(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c->t0).count()));
    ++run.done;
    delete c;
    next();
  }
  // A completion queue must be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

int RunGrpc(const std::string& endpoint, Run& run) {
  auto channel = grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials());
  auto stub = kova::bench::Echo::NewStub(channel);
  // The channel connects on first use, so these calls also keep connection set-up out of the
  // figures. Their samples go to a separate Run.
  Run warm{.concurrency = run.concurrency, .calls = 2000, .payload = run.payload, .latency_us = {}};
  GrpcLoop(*stub, warm);
  run.latency_us.reserve(run.calls);
  double c0 = CpuSeconds();
  auto t0 = Clock::now();
  GrpcLoop(*stub, run);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  Report("grpc", run, wall, CpuSeconds() - c0);
  return 0;
}

}  // namespace

// Returns 2 for a wrong argument count or an unknown mode, 1 if our connection can't be opened.
// Failed calls are only printed. Numbers below the minimum are raised to it: a CONCURRENCY of 0
// runs as 1.
int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s kova|grpc ENDPOINT CONCURRENCY CALLS PAYLOAD_BYTES\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  Run run;
  run.concurrency = std::max(1, std::atoi(argv[3]));
  run.calls = std::max(1L, std::atol(argv[4]));
  run.payload.assign(std::max(0, std::atoi(argv[5])), 'p');
  if (mode == "kova") return RunKova(argv[2], run);
  if (mode == "grpc") return RunGrpc(argv[2], run);
  return 2;
}
