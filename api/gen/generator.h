// protoc-gen-kova: the code generator of kova_http, run by protoc at build
// time over api/api.proto. Each output kind is its own emitter selected by a
// plugin parameter, so one pass over the schema can produce several files:
//
//   stubs                 api/api.pb.stub.h/.cc: a client class per chosen
//                         service, one typed operation per method, its
//                         method table, and NewXClient.
//   services=A+B          the services to generate for (default: all).
//
// The route table from the google.api.http options is meant to be one more
// emitter beside EmitStubs.
#ifndef KOVA_API_GEN_GENERATOR_H_
#define KOVA_API_GEN_GENERATOR_H_

#include <string>
#include <vector>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>

namespace kova::gen {

struct Options {
  bool stubs = false;
  std::vector<std::string> services;  // empty: every service of the file
};

// Reads "stubs,services=Wallet+WalletSolidity". False with *error set for an
// unknown parameter.
bool ParseOptions(const std::string& parameter, Options* options, std::string* error);

// The services of `file` that `options` selects, in declaration order.
std::vector<const google::protobuf::ServiceDescriptor*> SelectedServices(const google::protobuf::FileDescriptor* file,
                                                                         const Options& options);

class Generator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context, std::string* error) const override;
};

// Writes <base>.pb.stub.h and <base>.pb.stub.cc.
void EmitStubs(const google::protobuf::FileDescriptor* file,
               const std::vector<const google::protobuf::ServiceDescriptor*>& services,
               google::protobuf::compiler::GeneratorContext* context);

}  // namespace kova::gen

#endif  // KOVA_API_GEN_GENERATOR_H_
