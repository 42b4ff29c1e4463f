// The grpc++ echo server both clients of bench/run-backend.sh call. Listens
// on 127.0.0.1 (port 0 = any), prints "port N" and serves until its standard
// input closes. Async API with one completion queue per thread.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

#include "bench/backend/bench_echo.grpc.pb.h"

namespace {

using kova::bench::EchoReply;
using kova::bench::EchoRequest;

// One call, allocated with new and deleted by itself. Its address is the tag of two events: a
// request has arrived, then the reply has been sent.
class CallData {
 public:
  CallData(kova::bench::Echo::AsyncService* service, grpc::ServerCompletionQueue* cq)
      : service_(service), cq_(cq), responder_(&ctx_) {
    service_->RequestUnary(&ctx_, &request_, &responder_, cq_, cq_, this);
  }
  void Proceed(bool ok) {
    // ok is false when the queue hands back a wait that no request will fill, as at shutdown.
    if (finished_ || !ok) {
      delete this;
      return;
    }
    // Puts a successor in place before answering, so the number of waiting calls doesn't shrink
    // with load.
    new CallData(service_, cq_);
    reply_.set_payload(request_.payload());
    reply_.set_id(request_.id());
    // Finish brings the same tag back; this flag makes that second event delete the object.
    finished_ = true;
    responder_.Finish(reply_, grpc::Status::OK, this);
  }

 private:
  kova::bench::Echo::AsyncService* service_;
  grpc::ServerCompletionQueue* cq_;
  grpc::ServerContext ctx_;
  EchoRequest request_;
  EchoReply reply_;
  grpc::ServerAsyncResponseWriter<EchoReply> responder_;
  bool finished_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  kova::bench::Echo::AsyncService service;
  grpc::ServerBuilder b;
  int bound = 0;
  b.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &bound);
  b.RegisterService(&service);
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> cqs;
  // Queues must be added before BuildAndStart.
  for (int i = 0; i < threads; ++i) cqs.push_back(b.AddCompletionQueue());
  auto server = b.BuildAndStart();
  if (!server) return 1;
  std::printf("port %d\n", bound);
  // Output to a pipe is buffered, so without the flush a script waiting for the port would see
  // nothing.
  std::fflush(stdout);
  std::vector<std::thread> workers;
  for (auto& cq : cqs) {
    workers.emplace_back([&service, cq = cq.get()] {
      // Up to 64 requests per queue can be matched without waiting for a new CallData.
      for (int i = 0; i < 64; ++i) new CallData(&service, cq);
      void* tag;
      bool ok;
      while (cq->Next(&tag, &ok)) static_cast<CallData*>(tag)->Proceed(ok);
    });
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // The order is required: the server stops first, cancelling calls still open after one second,
  // while the workers keep polling. Only then may the queues shut down; Next returns false once
  // they are drained, which lets the threads be joined.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  for (auto& cq : cqs) cq->Shutdown();
  for (auto& w : workers) w.join();
  return 0;
}
