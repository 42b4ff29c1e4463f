// Request bodies as a hostile client would send them, parsed into the
// request type of every backend method. The first byte picks the type.
//
// Beyond not crashing: whatever parses must render, and the rendering must
// parse back to itself (the gateway's one JSON form is a fixed point).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "fuzz/service_types.h"
#include "json/json.h"
#include "registry/registry.h"

namespace {

using google::protobuf::Descriptor;

std::vector<const Descriptor*> RequestTypes() { return kova::fuzz::ServiceTypes(true); }

void Fail(const char* what, const Descriptor* d, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s for %s\n--- first:\n%.*s\n--- second:\n%.*s\n", what, d->full_name().c_str(),
               static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<const Descriptor*> types = [] {
    if (!kova::registry::Init().ok()) std::abort();
    return RequestTypes();
  }();
  if (size == 0) return 0;
  const Descriptor* d = types[data[0] % types.size()];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto wire = kova::json::Parse(text, d);
  if (!wire.ok()) {
    if (wire.status().code() != kova::Code::kInvalidArgument) Fail("parse error not InvalidArgument", d, text, wire.status().message());
    return 0;
  }
  auto rendered = kova::json::Render(d, *wire);
  if (!rendered.ok()) Fail("parsed but does not render", d, text, rendered.status().message());
  auto again = kova::json::Parse(*rendered, d);
  if (!again.ok()) Fail("rendering does not parse", d, *rendered, again.status().message());
  auto rerendered = kova::json::Render(d, *again);
  if (!rerendered.ok() || *rerendered != *rendered) Fail("rendering is not a fixed point", d, *rendered,
                                                        rerendered.ok() ? *rerendered : rerendered.status().message());
  return 0;
}
