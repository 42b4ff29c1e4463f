/*
 * Serves any gRPC method through a callback generic service, creating one heap-allocated reactor
 * per call. The reactor reads the request, records it in the owner's list and asks the script for
 * a reply, both under the owner's mutex. It then answers at once, or from a detached thread when
 * the reply has a delay or a release future. Test threads follow progress through the recorded
 * calls and the finished count, woken by a shared condition variable.
 */
#include "tests/e2e/scripted_backend.h"

#include <algorithm>
#include <thread>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>

namespace kova::e2e {

std::vector<std::string> RecordedCall::Values(const std::string& key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : metadata)
    if (k == key) out.push_back(v);
  return out;
}

class ScriptedBackend::Service : public grpc::CallbackGenericService {
 public:
  explicit Service(ScriptedBackend* owner) : owner_(owner) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // Not leaked: the reactor deletes itself in OnDone.
    return new Reactor(owner_, ctx);
  }

 private:
  // One call: read the single request, record it, answer from the script
  // (after its delay, unless the client cancels first).
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(ScriptedBackend* owner, grpc::GenericCallbackServerContext* ctx) : owner_(owner), ctx_(ctx) {
      StartRead(&in_);
    }

    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
        return;
      }
      RecordedCall call;
      call.method = ctx_->method();
      grpc::Slice slice;
      std::vector<grpc::Slice> slices;
      in_.Dump(&slices);
      // The message may arrive split over several slices, so they are joined in order.
      for (const auto& s : slices) call.request.append(reinterpret_cast<const char*>(s.begin()), s.size());
      for (const auto& [k, v] : ctx_->client_metadata())
        call.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      std::stable_sort(call.metadata.begin(), call.metadata.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      auto deadline = ctx_->deadline();
      // A call without a deadline shows up as a time far in the future, so 50 years or more from
      // now counts as none.
      if (deadline != std::chrono::system_clock::time_point::max() &&
          deadline < std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 50)) {
        call.has_deadline = true;
        call.deadline = deadline;
      }
      ScriptedReply reply;
      {
        // The script runs with mu_ held, so it must not call calls(), set_script() or anything
        // else that locks it.
        std::lock_guard<std::mutex> l(owner_->mu_);
        index_ = owner_->calls_.size();
        owner_->calls_.push_back(call);
        reply = owner_->script_ ? owner_->script_(call) : ScriptedReply{};
      }
      owner_->cv_.notify_all();
      if (reply.delay.count() > 0 || reply.release.valid()) {
        // Answer later from another thread; a cancellation meanwhile wins.
        std::thread([this, reply = std::move(reply)]() mutable {
          // `this` stays valid here, because OnDone can only follow the Finish that Answer issues.
          // Sleeping in 5 ms steps lets a cancellation end a long delay early.
          auto until = std::chrono::steady_clock::now() + reply.delay;
          while (std::chrono::steady_clock::now() < until && !cancelled_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          // Starts after the delay has passed; 12000 waits of 5 ms give the 60 s limit, after
          // which the reply goes out anyway.
          for (int i = 0; i < 12000 && reply.release.valid() && !cancelled_.load(); ++i)
            if (reply.release.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
          Answer(std::move(reply));
        }).detach();
        return;
      }
      Answer(std::move(reply));
    }

    void OnCancel() override {
      cancelled_ = true;
      std::lock_guard<std::mutex> l(owner_->mu_);
      // index_ holds the largest size_t until the call is recorded, so an earlier cancellation
      // fails this check and marks nothing.
      if (index_ < owner_->calls_.size()) owner_->calls_[index_].cancelled = true;
      owner_->cv_.notify_all();
    }

    void OnWriteDone(bool) override {}

    void OnDone() override {
      {
        std::lock_guard<std::mutex> l(owner_->mu_);
        owner_->finished_++;
      }
      owner_->cv_.notify_all();
      delete this;
    }

   private:
    void Answer(ScriptedReply reply) {
      {
        // Scoped so the mutex is released before Finish, which may lead to its destruction.
        std::lock_guard<std::mutex> l(answer_mu_);
        if (answered_) return;
        answered_ = true;
      }
      // Finish may delete this reactor: nothing touches members after it.
      for (auto& [k, v] : reply.initial_metadata) ctx_->AddInitialMetadata(k, v);
      for (auto& [k, v] : reply.trailing_metadata) ctx_->AddTrailingMetadata(k, v);
      if (cancelled_.load()) {
        Finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
        return;
      }
      if (!reply.status.ok()) {
        Finish(reply.status);
        return;
      }
      grpc::Slice s(reply.reply);
      // Kept in a member because the write completes after this method returns.
      out_ = grpc::ByteBuffer(&s, 1);
      StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
    }

    ScriptedBackend* owner_;
    grpc::GenericCallbackServerContext* ctx_;
    grpc::ByteBuffer in_, out_;
    size_t index_ = static_cast<size_t>(-1);
    std::atomic<bool> cancelled_{false};
    std::mutex answer_mu_;
    bool answered_ = false;
  };

  ScriptedBackend* owner_;
};

ScriptedBackend::ScriptedBackend(Script script, int port) : script_(std::move(script)) {
  service_ = std::make_unique<Service>(this);
  grpc::ServerBuilder b;
  // port_ is filled in by BuildAndStart; with port 0 it receives the one the system picked.
  b.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &port_);
  b.RegisterCallbackGenericService(service_.get());
  b.SetMaxReceiveMessageSize(-1);
  b.SetMaxSendMessageSize(-1);
  server_ = b.BuildAndStart();
}

ScriptedBackend::~ScriptedBackend() { Shutdown(); }

void ScriptedBackend::Shutdown() {
  if (server_) {
    // Calls still open after 2 s are cancelled, which also frees replies being held.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_.reset();
  }
}

void ScriptedBackend::set_script(Script script) {
  std::lock_guard<std::mutex> l(mu_);
  script_ = std::move(script);
}

std::vector<RecordedCall> ScriptedBackend::calls() const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

void ScriptedBackend::clear_calls() {
  std::lock_guard<std::mutex> l(mu_);
  calls_.clear();
  finished_ = 0;
}

bool ScriptedBackend::WaitForCalls(size_t n, std::chrono::milliseconds timeout, bool finished) const {
  std::unique_lock<std::mutex> l(mu_);
  // With n = 2, two recorded calls and one ended, this succeeds only if `finished` is false.
  return cv_.wait_for(l, timeout, [&] { return calls_.size() >= n && (!finished || finished_ >= n); });
}

}  // namespace kova::e2e
