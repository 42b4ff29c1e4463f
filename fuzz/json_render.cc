// Reply wire bytes as a broken or hostile backend could send them, rendered
// as the reply type of every backend method. The first byte picks the type.
//
// Beyond not crashing: the generated renderers give the general walk's text
// or error exactly; what renders parses back, after which rendering is a
// fixed point (the first rendering may differ once: a zero-length bytes
// field shows as "").
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "fuzz/service_types.h"
#include "json/json.h"
#include "json/renderer.h"
#include "registry/registry.h"

namespace {

using google::protobuf::Descriptor;

std::vector<const Descriptor*> ReplyTypes() { return kova::fuzz::ServiceTypes(false); }

[[noreturn]] void Fail(const char* what, const Descriptor* d, std::string_view detail) {
  std::fprintf(stderr, "%s for %s: %.*s\n", what, d->full_name().c_str(), static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<const Descriptor*> types = [] {
    if (!kova::registry::Init().ok()) std::abort();
    return ReplyTypes();
  }();
  if (size == 0) return 0;
  const Descriptor* d = types[data[0] % types.size()];
  std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string general;
  kova::json::RenderStatus by_general = kova::json::RenderByGeneralWalk(d, wire, &general);
  auto text = kova::json::Render(d, wire);
  if (text.ok() != by_general.ok() || (text.ok() ? *text != general : text.status().message() != by_general.message())) {
    Fail("the generated renderers and the general walk differ", d,
         (text.ok() ? *text : text.status().message()) + " : " + (by_general.ok() ? general : by_general.message()));
  }
  if (!text.ok()) return 0;
  auto parsed = kova::json::Parse(*text, d);
  if (!parsed.ok()) Fail("rendering does not parse", d, *text + " : " + parsed.status().message());
  auto second = kova::json::Render(d, *parsed);
  if (!second.ok()) Fail("parsed rendering does not render", d, *text + " : " + second.status().message());
  auto reparsed = kova::json::Parse(*second, d);
  auto third = reparsed.ok() ? kova::json::Render(d, *reparsed) : kova::StatusOr<std::string>(reparsed.status());
  if (!third.ok() || *third != *second) Fail("rendering is not a fixed point", d, *second);
  return 0;
}
