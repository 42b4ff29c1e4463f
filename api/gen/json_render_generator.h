// The JSON half of the code generator: for every message type of the schema
// files it writes a one-pass renderer (json/generated.h says what one does
// and what it is written in), into json/render_gen.cc, with the table
// kGeneratedTypes that hands each to its type.
#ifndef KOVA_API_GEN_JSON_RENDER_GENERATOR_H_
#define KOVA_API_GEN_JSON_RENDER_GENERATOR_H_

#include <string>
#include <vector>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>

namespace kova::gen {

bool GenerateJsonRenderers(const std::vector<const google::protobuf::FileDescriptor*>& files,
                           google::protobuf::compiler::GeneratorContext* context, std::string* error);

}  // namespace kova::gen

#endif  // KOVA_API_GEN_JSON_RENDER_GENERATOR_H_
