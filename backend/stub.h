// The method table entry of the generated service stubs
// (api/api.pb.stub.h): what the front end needs to drive a call of any
// method generically, with the request and reply message types by
// descriptor. Entries point at the generated descriptor pool and stay valid
// for the life of the process; the tables are immutable and read from every
// loop without locks.
#ifndef KOVA_BACKEND_STUB_H_
#define KOVA_BACKEND_STUB_H_

#include <string_view>

#include <google/protobuf/descriptor.h>

namespace kova::backend {

struct StubMethod {
  std::string_view name;         // "GetAccount"
  std::string_view full_method;  // "/protocol.Wallet/GetAccount"
  const google::protobuf::Descriptor* request;
  const google::protobuf::Descriptor* reply;
};

}  // namespace kova::backend

#endif  // KOVA_BACKEND_STUB_H_
