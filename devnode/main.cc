// kova_devnode: an in-memory development node for kova_http. It serves
// protocol.Wallet and protocol.WalletSolidity over plaintext gRPC, seals a
// block every -block_interval, and stops on SIGINT or SIGTERM. Nothing is
// stored: the chain is gone when the process ends.
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "base/base64.h"
#include "devnode/chain.h"
#include "devnode/flags.h"
#include "devnode/genesis.h"
#include "devnode/service.h"

namespace kova::devnode {
namespace {

// Seals a block every interval until Stop().
class BlockProducer {
 public:
  BlockProducer(Chain* chain, int64_t interval_ms) : chain_(chain), interval_ms_(interval_ms) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~BlockProducer() { Stop(); }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(interval_ms_), [this] { return stopping_; })) {
      protocol::Block block = chain_->ProduceBlock(SystemNowMs());
      if (block.transactions_size() > 0) {
        std::fprintf(stderr, "kova_devnode: block %lld sealed %d transaction(s)\n",
                     static_cast<long long>(block.block_header().raw_data().number()), block.transactions_size());
      }
    }
  }

  Chain* const chain_;
  const int64_t interval_ms_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

int Run(const Options& options) {
  // Signals are taken by sigwait below; block them before any thread starts so
  // every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Chain chain(SystemNowMs());
  WalletService wallet(&chain, SystemNowMs);
  WalletSolidityService solidity(&chain);

  int port = 0;
  grpc::ServerBuilder builder;
  // grpc++ would share a busy port with whoever holds it (SO_REUSEPORT), so a
  // forgotten node would quietly answer half the calls; refuse instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(options.listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&wallet);
  builder.RegisterService(&solidity);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    std::fprintf(stderr, "kova_devnode: cannot listen on %s\n", options.listen.c_str());
    return 1;
  }
  std::string host = options.listen.substr(0, options.listen.rfind(':'));
  std::string bare_host = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  wallet.SetNodeAddress(bare_host, port);

  std::printf("kova_devnode: listening on %s:%d, a block every %lld ms; the chain lives in memory only and "
              "is lost on exit; signatures are not verified\n",
              host.c_str(), port, static_cast<long long>(options.block_interval_ms));
  for (const GenesisAccount& g : kGenesisAccounts) {
    std::printf("kova_devnode: genesis account %-9s %s balance %lld%s\n", std::string(g.name).c_str(),
                Base64Encode(GenesisAddress(g.fill)).c_str(), static_cast<long long>(g.balance),
                g.witness_url.empty() ? "" : " (witness)");
  }
  std::fflush(stdout);

  BlockProducer producer(&chain, options.block_interval_ms);
  int signal_number = 0;
  sigwait(&signals, &signal_number);
  producer.Stop();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}

}  // namespace
}  // namespace kova::devnode

int main(int argc, char** argv) {
  kova::devnode::Options options;
  int exit_code = kova::devnode::ParseFlags(argc, argv, &options);
  if (exit_code >= 0) return exit_code;
  return kova::devnode::Run(options);
}
