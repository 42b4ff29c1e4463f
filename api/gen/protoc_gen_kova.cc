// protoc-gen-kova: the code generator of kova_http, run by protoc at build
// time. Over api/api.proto it writes the service stubs (api.pb.stub.*), the
// HTTP route table (api.pb.routes.h) and its registration (api.pb.gw.*) of
// the services the gateway serves; with the parameter "json", over every
// schema file at once, the one-pass JSON renderers (json/render_gen.cc).
#include <string>
#include <vector>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>

#include "api/gen/json_render_generator.h"
#include "api/gen/route_table_generator.h"
#include "api/gen/stub_generator.h"

namespace {

// The services the gateway serves, written here only: the route table's
// kServedServices carries them on to the API reference and the fuzz
// targets. Database and Network get no stub and no route.
const std::vector<std::string> kServices = {"Wallet", "WalletSolidity"};

class KovaGenerator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context, std::string* error) const override {
    return kova::gen::GenerateStubs(file, kServices, context, error) &&
           kova::gen::GenerateRouteTable(file, kServices, context, error);
  }
  bool GenerateAll(const std::vector<const google::protobuf::FileDescriptor*>& files, const std::string& parameter,
                   google::protobuf::compiler::GeneratorContext* context, std::string* error) const override {
    if (parameter == "json") return kova::gen::GenerateJsonRenderers(files, context, error);
    return CodeGenerator::GenerateAll(files, parameter, context, error);
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  KovaGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
