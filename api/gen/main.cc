// protoc-gen-kova: see generator.h.
#include <google/protobuf/compiler/plugin.h>

#include "api/gen/generator.h"

// Serves one protoc plugin run: request read from stdin, generated files returned on stdout.
int main(int argc, char* argv[]) {
  kova::gen::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
