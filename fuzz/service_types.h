// The request or reply types of the gateway's routes, each once, in route
// order: what the JSON fuzz targets pick their message type from.
#ifndef KOVA_FUZZ_SERVICE_TYPES_H_
#define KOVA_FUZZ_SERVICE_TYPES_H_

#include <algorithm>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "api/api.pb.routes.h"

namespace kova::fuzz {

inline std::vector<const google::protobuf::Descriptor*> ServiceTypes(bool requests) {
  std::vector<const google::protobuf::Descriptor*> out;
  for (const auto& service : protocol::kServedServices) {
    for (const auto& row : service.routes) {
      const google::protobuf::Descriptor* d = requests ? row.request() : row.reply();
      if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
    }
  }
  return out;
}

}  // namespace kova::fuzz

#endif  // KOVA_FUZZ_SERVICE_TYPES_H_
