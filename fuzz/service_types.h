// The request or reply types of the two served services, each once, in
// method order: what the JSON fuzz targets pick their message type from.
#ifndef KOVA_FUZZ_SERVICE_TYPES_H_
#define KOVA_FUZZ_SERVICE_TYPES_H_

#include <cstdlib>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace kova::fuzz {

inline std::vector<const google::protobuf::Descriptor*> ServiceTypes(bool requests) {
  std::vector<const google::protobuf::Descriptor*> out;
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* name : {"protocol.Wallet", "protocol.WalletSolidity"}) {
    const auto* service = pool->FindServiceByName(name);
    if (service == nullptr) std::abort();
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* d = requests ? service->method(i)->input_type() : service->method(i)->output_type();
      bool seen = false;
      for (const auto* x : out) seen |= x == d;
      if (!seen) out.push_back(d);
    }
  }
  return out;
}

}  // namespace kova::fuzz

#endif  // KOVA_FUZZ_SERVICE_TYPES_H_
