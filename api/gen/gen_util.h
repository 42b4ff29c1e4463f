// Small helpers shared by the halves of protoc-gen-kova.
#ifndef KOVA_API_GEN_GEN_UTIL_H_
#define KOVA_API_GEN_GEN_UTIL_H_

#include <memory>
#include <string>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

namespace kova::gen {

// "protocol.Account" -> "::protocol::Account".
inline std::string CppType(const google::protobuf::Descriptor* d) {
  std::string out = "::";
  for (char c : d->full_name()) {
    if (c == '.')
      out += "::";
    else
      out.push_back(c);
  }
  return out;
}

// The method's gRPC path: "/protocol.Wallet/GetAccount".
inline std::string FullMethod(const google::protobuf::MethodDescriptor* m) {
  return "/" + m->service()->full_name() + "/" + m->name();
}

// "api/api.proto" -> "api/api".
inline std::string StripProto(const std::string& name) {
  return name.size() > 6 && name.substr(name.size() - 6) == ".proto" ? name.substr(0, name.size() - 6) : name;
}

// Writes `text` as the generated file `name`.
inline void WriteFile(google::protobuf::compiler::GeneratorContext* ctx, const std::string& name,
                      const std::string& text) {
  std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(ctx->Open(name));
  google::protobuf::io::Printer p(out.get(), '$');
  p.PrintRaw(text);
}

}  // namespace kova::gen

#endif  // KOVA_API_GEN_GEN_UTIL_H_
