// The route-table half of the code generator. From the google.api.http
// options of the served services it writes
//   <file>.pb.routes.h  the table: one row per binding (gateway/route_row.h),
//                       the services with their rows (kServedServices);
//   <file>.pb.gw.h/.cc  the three registration operations per service, which
//                       add a service's rows to the router.
// This is the one reader of the HTTP rules: the gateway serves the rows and
// the API reference is written from them.
#ifndef KOVA_API_GEN_ROUTE_TABLE_GENERATOR_H_
#define KOVA_API_GEN_ROUTE_TABLE_GENERATOR_H_

#include <string>
#include <vector>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>

namespace kova::gen {

// One HTTP binding of a method, read from its google.api.http option.
struct Binding {
  std::string http_method;  // "POST" or "GET"
  std::string path;         // "/wallet/getaccount"
  std::string body;         // "*" for the whole message, "" for none
  int index = 0;            // position among the method's bindings
};

// The bindings of `m` in order: the rule itself, then its additional
// bindings. Empty when the method has no option.
std::vector<Binding> ReadBindings(const google::protobuf::MethodDescriptor* m);

// Writes the route table of `file`'s services named in `services`.
bool GenerateRouteTable(const google::protobuf::FileDescriptor* file,
                        const std::vector<std::string>& services,
                        google::protobuf::compiler::GeneratorContext* context, std::string* error);

}  // namespace kova::gen

#endif  // KOVA_API_GEN_ROUTE_TABLE_GENERATOR_H_
