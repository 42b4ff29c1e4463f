// Query strings as a hostile client would send them, parsed and applied to
// every message type a GET route fills from its query. The first byte picks
// the type. A failure must be an InvalidArgument (a 400), never anything else.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "gateway/query.h"
#include "registry/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = kova::registry::Init().ok();
  if (!ready) std::abort();
  static const char* const kTypes[] = {"protocol.Account", "protocol.BytesMessage", "protocol.NumberMessage",
                                       "protocol.BlockLimit", "protocol.TimeMessage"};
  if (size == 0) return 0;
  const char* type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);

  kova::gateway::QueryValues values = kova::gateway::ParseQuery(raw);
  size_t total = 0;
  for (const auto& [key, vals] : values) {
    total += key.size();
    for (const auto& v : vals) total += v.size();
  }
  if (total > raw.size()) std::abort();  // percent-decoding never grows the text

  std::unique_ptr<google::protobuf::Message> msg = kova::registry::Global().NewMessage(type);
  if (msg == nullptr) std::abort();
  kova::Status st = kova::gateway::FillFromQuery(msg.get(), values);
  if (!st.ok() && st.code() != kova::Code::kInvalidArgument) {
    std::fprintf(stderr, "FillFromQuery: %s\n", st.ToString().c_str());
    std::abort();
  }
  // What was filled must encode: the backend call takes the wire form.
  std::string wire;
  if (!msg->SerializeToString(&wire)) std::abort();
  return 0;
}
