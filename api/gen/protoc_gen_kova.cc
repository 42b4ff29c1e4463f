// protoc-gen-kova: the code generator of kova_http, run by protoc at build
// time over api/api.proto. It writes the service stubs (api.pb.stub.*), the
// HTTP route table (api.pb.routes.h) and its registration (api.pb.gw.*) of
// the services the gateway serves.
#include <string>
#include <vector>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>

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
};

}  // namespace

int main(int argc, char* argv[]) {
  KovaGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
