// The query form of a request: the URL query string parsed into keys with
// their values, applied to the fields of a request message by FillFromQuery.
//
// Error texts are the ones clients see in 400 replies; keep them exact.
// Pure functions over the caller's message; callable from any loop.
#ifndef KOVA_GATEWAY_QUERY_H_
#define KOVA_GATEWAY_QUERY_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/status.h"

namespace kova::gateway {

// Keys in order of first appearance, each with its values in order.
using QueryValues = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Splits `raw` at every "&" and ";", skips empty pieces, takes the text before
// the first "=" as key and the rest as value, and percent-decodes both ("+"
// is a space). A piece with a malformed escape is dropped.
QueryValues ParseQuery(std::string_view raw);

// Applies `values` to `msg`. A key is a field path ("a.b") of schema or JSON
// names, optionally in bracket form ("asset[abc]", whose bracket text becomes
// the first value). Keys that name no field are skipped with an INFO line in
// the RPC log. Fails with the first key that cannot be applied; `msg` is then
// partly filled and should be dropped.
Status FillFromQuery(google::protobuf::Message* msg, const QueryValues& values);

// The type designation used in these messages: "*core.Account" for a message
// of core/Kova.proto, "*api.NumberMessage" for one of api/api.proto, nested
// names joined by "_" ("*core.Account_Frozen"); enumerations without the "*"
// ("core.AccountType").
std::string ShownTypeName(const google::protobuf::Descriptor* d);
std::string ShownTypeName(const google::protobuf::EnumDescriptor* e);

}  // namespace kova::gateway

#endif  // KOVA_GATEWAY_QUERY_H_
