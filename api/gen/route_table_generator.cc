#include "api/gen/route_table_generator.h"

#include "api/gen/gen_util.h"

#include <sstream>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>

namespace kova::gen {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

// google.api.http's extension number on MethodOptions, and HttpRule's fields.
constexpr int kHttpExtension = 72295728;
constexpr int kRuleGet = 2, kRulePut = 3, kRulePost = 4, kRuleDelete = 5, kRulePatch = 6, kRuleBody = 7,
              kRuleAdditional = 11;

// Reads one HttpRule (wire bytes) into `out`, appending its additional
// bindings after it.
void ReadRule(const std::string& wire, std::vector<Binding>* out) {
  UnknownFieldSet rule;
  if (!rule.ParseFromString(wire)) return;
  Binding b;
  std::vector<std::string> additional;
  for (int i = 0; i < rule.field_count(); ++i) {
    const UnknownField& f = rule.field(i);
    if (f.type() != UnknownField::TYPE_LENGTH_DELIMITED) continue;
    switch (f.number()) {
      case kRuleGet: b.http_method = "GET", b.path = f.length_delimited(); break;
      case kRulePut: b.http_method = "PUT", b.path = f.length_delimited(); break;
      case kRulePost: b.http_method = "POST", b.path = f.length_delimited(); break;
      case kRuleDelete: b.http_method = "DELETE", b.path = f.length_delimited(); break;
      case kRulePatch: b.http_method = "PATCH", b.path = f.length_delimited(); break;
      case kRuleBody: b.body = f.length_delimited(); break;
      case kRuleAdditional: additional.push_back(f.length_delimited()); break;
      default: break;
    }
  }
  if (!b.http_method.empty()) {
    b.index = static_cast<int>(out->size());
    out->push_back(b);
  }
  for (const std::string& a : additional) ReadRule(a, out);
}

// True for "/a/b": two non-empty literal segments. The router matches a
// path as a whole, which serves exactly this shape; variables ("{id}"),
// wildcards and verbs (":run") are refused here.
bool LiteralTwoSegments(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  int segments = 1;
  for (size_t i = 1; i < path.size(); ++i) {
    char c = path[i];
    if (c == '/') {
      if (path[i - 1] == '/') return false;
      ++segments;
    } else if (c == '{' || c == '}' || c == '*' || c == ':') {
      return false;
    }
  }
  return segments == 2 && path.back() != '/';
}

// What the schema's bindings mean for the request message. `body: "*"` maps
// the whole message to the body: the body form. No body leaves the message
// to the query (or to nothing, for a type without fields). A body naming one
// field would put that field alone in the body and the rest in the query,
// which no handler serves: such a binding is refused, not served wrongly.
bool FormOf(const Binding& b, const MethodDescriptor* m, std::string* form, std::string* error) {
  if (b.body == "*") {
    *form = "kBody";
  } else if (!b.body.empty()) {
    *error = "unsupported body \"" + b.body + "\" of " + m->full_name() + ": only \"*\" or none";
    return false;
  } else {
    *form = m->input_type()->field_count() == 0 ? "kEmpty" : "kQuery";
  }
  return true;
}

struct Route {
  const ServiceDescriptor* service;
  const MethodDescriptor* method;
  Binding binding;
  std::string form;  // the RequestForm enumerator
  std::string name() const { return service->name() + "_" + method->name() + "_" + std::to_string(binding.index); }
};

// The routes of `service` in registration order: methods in declaration
// order, each method's bindings in order.
bool CollectRoutes(const ServiceDescriptor* service, std::vector<Route>* routes, std::string* error) {
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* m = service->method(i);
    for (const Binding& b : ReadBindings(m)) {
      if (!LiteralTwoSegments(b.path)) {
        *error = "unsupported path template " + b.path;
        return false;
      }
      Route r{service, m, b, ""};
      if (!FormOf(b, m, &r.form, error)) return false;
      routes->push_back(std::move(r));
    }
  }
  return true;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// One row of the table (gateway/route_row.h).
std::string Row(const Route& r) {
  std::string filter = r.form == "kQuery" ? "filter_" + r.name() : "{}";
  return "    {" + Quoted(r.name()) + ", " + Quoted(r.binding.http_method) + ", " + Quoted(r.binding.path) + ",\n" +
         "     " + Quoted(FullMethod(r.method)) + ", &" + CppType(r.method->input_type()) +
         "::descriptor, &" + CppType(r.method->output_type()) + "::descriptor,\n" +
         "     ::kova::gateway::RequestForm::" + r.form + ", " + filter + "},\n";
}

// <file>.pb.routes.h: the rows of every service, then the list of services.
std::string RoutesHeader(const FileDescriptor* file, const std::vector<std::vector<Route>>& services) {
  std::ostringstream h;
  h << "// Generated by protoc-gen-kova from " << file->name() << ". Do not edit.\n"
    << "// The HTTP route table: every google.api.http binding of the served services\n"
    << "// is one row, in registration order.\n"
    << "#pragma once\n\n"
    << "#include <array>\n#include <string_view>\n\n"
    << "#include \"" << StripProto(file->name()) << ".pb.h\"\n"
    << "#include \"gateway/route_row.h\"\n\n"
    << "namespace " << file->package() << " {\n\n";
  for (const std::vector<Route>& routes : services) {
    const std::string sn = routes.front().service->name();
    h << "// No field is excluded from the query form.\n";
    for (const Route& r : routes) {
      if (r.form == "kQuery") h << "inline constexpr std::array<std::string_view, 0> filter_" << r.name() << "{};\n";
    }
    h << "\n// " << routes.front().service->full_name() << ": " << routes.size() << " routes.\n"
      << "inline constexpr ::kova::gateway::RouteRow k" << sn << "Routes[] = {\n";
    for (const Route& r : routes) h << Row(r);
    h << "};\n\n";
  }
  h << "// The services the gateway serves, in registration order.\n"
    << "inline constexpr ::kova::gateway::ServiceRoutes kServedServices[] = {\n";
  for (const std::vector<Route>& routes : services) {
    const ServiceDescriptor* s = routes.front().service;
    h << "    {\"" << s->full_name() << "\", k" << s->name() << "Routes},\n";
  }
  h << "};\n\n}  // namespace " << file->package() << "\n";
  return h.str();
}

// <file>.pb.gw.h: the registration operations.
std::string RegistrationHeader(const FileDescriptor* file, const std::vector<std::vector<Route>>& services) {
  std::ostringstream h;
  h << "// Generated by protoc-gen-kova from " << file->name() << ". Do not edit.\n"
    << "// Registration of the route table (" << StripProto(file->name()) << ".pb.routes.h) on a router.\n"
    << "#pragma once\n\n"
    << "#include <memory>\n#include <string>\n\n"
    << "#include \"backend/connection.h\"\n"
    << "#include \"base/status.h\"\n"
    << "#include \"gateway/process_context.h\"\n"
    << "#include \"gateway/router.h\"\n"
    << "#include \"" << StripProto(file->name()) << ".pb.routes.h\"\n"
    << "#include \"" << StripProto(file->name()) << ".pb.stub.h\"\n\n"
    << "namespace " << file->package() << " {\n\n";
  for (const std::vector<Route>& routes : services) {
    const std::string sn = routes.front().service->name();
    h << "// Opens a connection to `endpoint` with `opts`, registers the " << sn << " routes\n"
      << "// on it, and leaves a task in `ctx` that closes the connection when the\n"
      << "// context ends.\n"
      << "::kova::Status Register" << sn << "HandlerFromEndpoint(::kova::gateway::ProcessContext& ctx,\n"
      << "    ::kova::gateway::Router& router, const std::string& endpoint,\n"
      << "    const ::kova::backend::DialOptions& opts);\n"
      << "// Builds the " << sn << " client on `conn` and registers its routes.\n"
      << "::kova::Status Register" << sn << "Handler(::kova::gateway::ProcessContext& ctx,\n"
      << "    ::kova::gateway::Router& router, std::shared_ptr<::kova::backend::Connection> conn);\n"
      << "// Adds the rows of k" << sn << "Routes, in order, each with a handler on `client`.\n"
      << "::kova::Status Register" << sn << "HandlerClient(::kova::gateway::ProcessContext& ctx,\n"
      << "    ::kova::gateway::Router& router, std::shared_ptr<" << sn << "Client> client);\n"
      << "// The number of routes Register" << sn << "HandlerClient adds.\n"
      << "inline constexpr int k" << sn << "RouteCount = " << routes.size() << ";\n\n";
  }
  h << "}  // namespace " << file->package() << "\n";
  return h.str();
}

// <file>.pb.gw.cc: each operation hands on to the next; the route handler
// and the connection's life are gateway/route_handler's.
std::string RegistrationSource(const FileDescriptor* file, const std::vector<std::vector<Route>>& services) {
  std::ostringstream cc;
  cc << "// Generated by protoc-gen-kova from " << file->name() << ". Do not edit.\n"
     << "#include \"" << StripProto(file->name()) << ".pb.gw.h\"\n\n"
     << "#include <utility>\n\n"
     << "#include \"gateway/route_handler.h\"\n\n"
     << "namespace " << file->package() << " {\n";
  for (const std::vector<Route>& routes : services) {
    const std::string sn = routes.front().service->name();
    cc << "\n::kova::Status Register" << sn << "HandlerClient(::kova::gateway::ProcessContext&,\n"
       << "    ::kova::gateway::Router& router, std::shared_ptr<" << sn << "Client> client) {\n"
       << "  ::kova::gateway::AddRoutes(router, k" << sn << "Routes, client->connection());\n"
       << "  return ::kova::Status();\n}\n\n"
       << "::kova::Status Register" << sn << "Handler(::kova::gateway::ProcessContext& ctx,\n"
       << "    ::kova::gateway::Router& router, std::shared_ptr<::kova::backend::Connection> conn) {\n"
       << "  return Register" << sn << "HandlerClient(ctx, router, New" << sn << "Client(std::move(conn)));\n}\n\n"
       << "::kova::Status Register" << sn << "HandlerFromEndpoint(::kova::gateway::ProcessContext& ctx,\n"
       << "    ::kova::gateway::Router& router, const std::string& endpoint,\n"
       << "    const ::kova::backend::DialOptions& opts) {\n"
       << "  return ::kova::gateway::RegisterFromEndpoint(ctx, endpoint, opts,\n"
       << "      [&](std::shared_ptr<::kova::backend::Connection> conn) {\n"
       << "        return Register" << sn << "Handler(ctx, router, std::move(conn));\n"
       << "      });\n}\n";
  }
  cc << "\n}  // namespace " << file->package() << "\n";
  return cc.str();
}

}  // namespace

std::vector<Binding> ReadBindings(const MethodDescriptor* m) {
  std::vector<Binding> out;
  const auto& opts = m->options();
  const UnknownFieldSet& unknown = opts.GetReflection()->GetUnknownFields(opts);
  for (int i = 0; i < unknown.field_count(); ++i) {
    const UnknownField& f = unknown.field(i);
    if (f.number() == kHttpExtension && f.type() == UnknownField::TYPE_LENGTH_DELIMITED)
      ReadRule(f.length_delimited(), &out);
  }
  return out;
}

bool GenerateRouteTable(const FileDescriptor* file, const std::vector<std::string>& services,
                        google::protobuf::compiler::GeneratorContext* context, std::string* error) {
  std::vector<std::vector<Route>> routes;
  for (const std::string& name : services) {
    const ServiceDescriptor* s = file->FindServiceByName(name);
    if (s == nullptr) {
      *error = "no service " + name + " in " + file->name();
      return false;
    }
    routes.emplace_back();
    if (!CollectRoutes(s, &routes.back(), error)) return false;
    if (routes.back().empty()) {
      *error = "service " + name + " has no google.api.http bindings";
      return false;
    }
  }
  const std::string stem = StripProto(file->name());
  WriteFile(context, stem + ".pb.routes.h", RoutesHeader(file, routes));
  WriteFile(context, stem + ".pb.gw.h", RegistrationHeader(file, routes));
  WriteFile(context, stem + ".pb.gw.cc", RegistrationSource(file, routes));
  return true;
}

}  // namespace kova::gen
