// The stub half of the code generator: for each named service of a schema
// file it writes a client class (<Service>Client, made by New<Service>Client)
// with one asynchronous operation per method, into <file>.pb.stub.h/.cc.
#ifndef KOVA_API_GEN_STUB_GENERATOR_H_
#define KOVA_API_GEN_STUB_GENERATOR_H_

#include <string>
#include <vector>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>

namespace kova::gen {

bool GenerateStubs(const google::protobuf::FileDescriptor* file, const std::vector<std::string>& services,
                   google::protobuf::compiler::GeneratorContext* context, std::string* error);

}  // namespace kova::gen

#endif  // KOVA_API_GEN_STUB_GENERATOR_H_
