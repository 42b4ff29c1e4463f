// kova_docs_gen: writes the gateway's API reference from the schema.
//
//   kova_docs_gen --openapi <file.json> --routes <file.md>
//
// The routes are the rows of the route table that the gateway registers
// (api/api.pb.routes.h, generated from the schema's google.api.http options),
// in the same order: services as served, methods in declaration order, the
// main binding (index 0) and then each additional binding. Output depends on nothing but the schema, so it is byte-for-byte the
// same on every run and machine; the build compares it with the copies
// checked in under docs/.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "api/api.pb.routes.h"
#include "core/Contract.pb.h"
#include "docs/gen/json_writer.h"

namespace kova::docs {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

constexpr const char* kSchemaRef = "#/components/schemas/";
constexpr const char* kErrorBody = "ErrorReplyBody";
constexpr const char* kAny = "google.protobuf.Any";

enum class Form { kBody, kQuery, kNothing };

struct Route {
  int number = 0;
  std::string method;  // "GET", "POST", ...
  std::string path;
  const ServiceDescriptor* service = nullptr;
  const MethodDescriptor* rpc = nullptr;
  int binding = 0;
  Form form = Form::kBody;
};

const char* FormText(Form f) {
  switch (f) {
    case Form::kBody: return "JSON body";
    case Form::kQuery: return "query parameters";
    case Form::kNothing: return "nothing";
  }
  return "";
}

Form FormOf(gateway::RequestForm form) {
  switch (form) {
    case gateway::RequestForm::kBody: return Form::kBody;
    case gateway::RequestForm::kQuery: return Form::kQuery;
    case gateway::RequestForm::kEmpty: return Form::kNothing;
  }
  return Form::kBody;
}

// The routes of the generated table, in registration order, with the schema's
// descriptors of their services and methods.
bool CollectRoutes(std::vector<Route>* routes, std::string* err) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const gateway::ServiceRoutes& served : protocol::kServedServices) {
    const ServiceDescriptor* service = pool->FindServiceByName(std::string(served.service));
    if (service == nullptr) {
      *err = "service " + std::string(served.service) + " is not in the schema";
      return false;
    }
    for (const gateway::RouteRow& row : served.routes) {
      Route r;
      r.number = static_cast<int>(routes->size()) + 1;
      r.method = row.http_method;
      r.path = row.path;
      r.service = service;
      // "/protocol.Wallet/GetAccount" names protocol.Wallet.GetAccount.
      std::string full(row.full_method.substr(1));
      full[full.find('/')] = '.';
      r.rpc = pool->FindMethodByName(full);
      r.binding = std::stoi(std::string(row.name.substr(row.name.rfind('_') + 1)));
      r.form = FormOf(row.form);
      if (r.rpc == nullptr) {
        *err = "method " + full + " is not in the schema";
        return false;
      }
      routes->push_back(r);
    }
  }
  return true;
}

std::string ShortName(const std::string& full) {
  const std::string prefix = "protocol.";
  return full.compare(0, prefix.size(), prefix) == 0 ? full.substr(prefix.size()) : full;
}

std::string FullMethodName(const MethodDescriptor* rpc) {
  return "/" + rpc->service()->full_name() + "/" + rpc->name();
}

std::string OperationId(const Route& r) {
  return r.service->name() + "_" + r.rpc->name() + "_" + std::to_string(r.binding);
}

Json Ref(const std::string& component) { return Json::Object({{"$ref", kSchemaRef + component}}); }

// ---- Schemas -------------------------------------------------------------

// Collects the message and enum types that the documented messages reach.
class SchemaSet {
 public:
  void AddMessage(const Descriptor* d) {
    if (d->full_name() == kAny) { any_ = true; return; }
    if (!messages_.emplace(d->full_name(), d).second) return;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (f->is_map()) {
        AddField(f->message_type()->map_value());
      } else {
        AddField(f);
      }
    }
  }

  // The schema of one JSON member holding field `f`, as the marshaler writes it.
  Json FieldSchema(const FieldDescriptor* f) const {
    if (f->is_map()) {
      const FieldDescriptor* key = f->message_type()->map_key();
      Json s = Json::Object({{"type", "object"}});
      if (key->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
        s.Set("description", std::string("Keys are ") + key->type_name() + " values written as strings.");
      }
      s.Set("additionalProperties", ValueSchema(f->message_type()->map_value()));
      return s;
    }
    Json v = ValueSchema(f);
    if (!f->is_repeated()) return v;
    return Json::Object({{"type", "array"}, {"items", v}});
  }

  Json Components() const {
    Json schemas = Json::Object();
    for (const auto& [name, d] : messages_) schemas.Set(name, MessageSchema(d));
    for (const auto& [name, e] : enums_) schemas.Set(name, EnumSchema(e));
    if (any_) schemas.Set(kAny, AnySchema());
    schemas.Set(kErrorBody, ErrorBodySchema());
    return schemas;
  }

 private:
  void AddField(const FieldDescriptor* f) {
    if (f->type() == FieldDescriptor::TYPE_MESSAGE) AddMessage(f->message_type());
    if (f->type() == FieldDescriptor::TYPE_ENUM) enums_.emplace(f->enum_type()->full_name(), f->enum_type());
  }

  // The schema of one value (an element, for repeated fields).
  static Json ValueSchema(const FieldDescriptor* f) {
    switch (f->type()) {
      case FieldDescriptor::TYPE_INT64:
      case FieldDescriptor::TYPE_SINT64:
      case FieldDescriptor::TYPE_SFIXED64:
        return Json::Object({{"type", "string"}, {"format", "int64"}, {"pattern", "^-?[0-9]+$"}});
      case FieldDescriptor::TYPE_UINT64:
      case FieldDescriptor::TYPE_FIXED64:
        return Json::Object({{"type", "string"}, {"format", "uint64"}, {"pattern", "^[0-9]+$"}});
      case FieldDescriptor::TYPE_INT32:
      case FieldDescriptor::TYPE_SINT32:
      case FieldDescriptor::TYPE_SFIXED32:
        return Json::Object({{"type", "integer"}, {"format", "int32"}});
      case FieldDescriptor::TYPE_UINT32:
      case FieldDescriptor::TYPE_FIXED32:
        return Json::Object({{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}});
      case FieldDescriptor::TYPE_BOOL:
        return Json::Object({{"type", "boolean"}});
      case FieldDescriptor::TYPE_STRING:
        return Json::Object({{"type", "string"}});
      case FieldDescriptor::TYPE_BYTES:
        return Json::Object({{"type", "string"}, {"contentEncoding", "base64"}});
      case FieldDescriptor::TYPE_FLOAT:
      case FieldDescriptor::TYPE_DOUBLE:
        return Json::Object({{"type", "number"}});
      case FieldDescriptor::TYPE_ENUM:
        return Ref(f->enum_type()->full_name());
      case FieldDescriptor::TYPE_MESSAGE:
      case FieldDescriptor::TYPE_GROUP:
        return Ref(f->message_type()->full_name());
    }
    return Json::Object();
  }

  Json MessageSchema(const Descriptor* d) const {
    Json props = Json::Object();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      Json s = FieldSchema(f);
      if (f->json_name() != f->name()) {
        s.Set("description", "Also accepted on input as \"" + f->json_name() + "\".");
      }
      props.Set(f->name(), s);
    }
    std::string text = d->full_name() + " (" + d->file()->name() + ").";
    if (d->field_count() == 0) text += " Has no fields: {}.";
    Json s = Json::Object({{"type", "object"}, {"description", text}});
    if (!props.empty()) s.Set("properties", props);
    return s;
  }

  static Json EnumSchema(const EnumDescriptor* e) {
    Json names = Json::Array();
    for (int i = 0; i < e->value_count(); ++i) names.Push(e->value(i)->name());
    return Json::Object({
        {"type", "string"},
        {"description", e->full_name() + ", written by name. A value left at " + e->value(0)->name() +
                            " is omitted from replies, and a number that no enumerator declares is written as a bare "
                            "integer; on input the number is accepted too."},
        {"enum", names},
    });
  }

  static Json AnySchema() {
    return Json::Object({
        {"type", "object"},
        {"description",
         "A packed message: \"@type\" is its type URL (for a contract, "
         "type.googleapis.com/protocol.TransferContract and the like), the other members are the "
         "packed message's own fields."},
        {"properties", Json::Object({{"@type", Json::Object({{"type", "string"}})}})},
        {"required", Json::Array({"@type"})},
        {"additionalProperties", true},
    });
  }

  static Json ErrorBodySchema() {
    return Json::Object({
        {"type", "object"},
        {"description",
         "The body of every JSON error reply. Members at their default (empty message, no "
         "details) are left out, e.g. {\"code\":2}."},
        {"properties",
         Json::Object({
             {"error", Json::Object({{"type", "string"}, {"description", "The status message."}})},
             {"code", Json::Object({{"type", "integer"},
                                    {"format", "int32"},
                                    {"description", "The numeric gRPC status code (3 InvalidArgument, 5 "
                                                    "NotFound, 14 Unavailable, ...)."}})},
             {"details", Json::Object({{"type", "array"}, {"items", Ref(kAny)}})},
         })},
    });
  }

  std::map<std::string, const Descriptor*> messages_;
  std::map<std::string, const EnumDescriptor*> enums_;
  bool any_ = false;
};

// ---- Operations ----------------------------------------------------------

Json ErrorContent() {
  return Json::Object({{"application/json", Json::Object({{"schema", Ref(kErrorBody)}})}});
}

Json ResponseRef(const std::string& name) {
  return Json::Object({{"$ref", "#/components/responses/" + name}});
}

Json ErrorResponse(const std::string& text) {
  return Json::Object({{"description", text}, {"content", ErrorContent()}});
}

// Appends one query parameter per field of `d` that the query can set; the
// names of the message fields it cannot set go to `refused`.
void AddQueryParameters(const Descriptor* d, Json* params, std::vector<std::string>* refused) {
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    Json p = Json::Object({{"name", f->name()}, {"in", "query"}, {"required", false}});
    std::string text;
    Json schema;
    if (f->is_map()) {
      p.Set("style", "deepObject");
      p.Set("explode", true);
      const FieldDescriptor* value = f->message_type()->map_value();
      Json v = value->cpp_type() == FieldDescriptor::CPPTYPE_INT64
                   ? Json::Object({{"type", "integer"}, {"format", "int64"}})
                   : Json::Object({{"type", "string"}});
      schema = Json::Object({{"type", "object"}, {"additionalProperties", v}});
      text = "One entry per key, written " + f->name() + "[key]=value.";
    } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
      refused->push_back(f->name());
      continue;
    } else {
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT64:
        case FieldDescriptor::CPPTYPE_INT32:
          schema = Json::Object({{"type", "integer"},
                                 {"format", f->cpp_type() == FieldDescriptor::CPPTYPE_INT64 ? "int64" : "int32"}});
          text = "Decimal, or 0x hexadecimal, or 0-prefixed octal.";
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
        case FieldDescriptor::CPPTYPE_UINT32:
          schema = Json::Object({{"type", "integer"}, {"minimum", 0}});
          text = "Decimal, or 0x hexadecimal, or 0-prefixed octal.";
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          schema = Json::Object({{"type", "boolean"}});
          text = "true/false, also 1/0, t/f, True/False, TRUE/FALSE.";
          break;
        case FieldDescriptor::CPPTYPE_ENUM:
          schema = Ref(f->enum_type()->full_name());
          text = "The value's name, or its number.";
          break;
        case FieldDescriptor::CPPTYPE_STRING:
          if (f->type() == FieldDescriptor::TYPE_BYTES) {
            schema = Json::Object({{"type", "string"}, {"contentEncoding", "base64"}});
            text = "Standard padded base64; send \"+\" as %2B, since a literal \"+\" reads as a space.";
          } else {
            schema = Json::Object({{"type", "string"}});
          }
          break;
        default:
          schema = Json::Object({{"type", "number"}});
          break;
      }
      if (f->is_repeated()) {
        schema = Json::Object({{"type", "array"}, {"items", schema}});
        text += " Repeat the key for each element.";
      }
    }
    if (f->json_name() != f->name()) text += " Also accepted as \"" + f->json_name() + "\".";
    if (!text.empty()) {
      if (text[0] == ' ') text.erase(0, 1);
      p.Set("description", text);
    }
    p.Set("schema", schema);
    params->Push(p);
  }
}

Json Operation(const Route& r, bool path_has_other_method) {
  const Descriptor* in = r.rpc->input_type();
  const Descriptor* out = r.rpc->output_type();
  const std::string in_name = ShortName(in->full_name());
  const bool vowel = std::strchr("AEIOU", in_name[0]) != nullptr;
  std::string text = "Route " + std::to_string(r.number) + ". Calls " + FullMethodName(r.rpc) +
                     (vowel ? " with an " : " with a ") + in_name;
  std::vector<std::string> refused;
  Json params = Json::Array({Json::Object({{"$ref", "#/components/parameters/GrpcTimeout"}})});
  switch (r.form) {
    case Form::kBody:
      text += " read from the JSON body (empty when the body is empty or sent without a Content-Length; "
              "members it does not know are ignored, text after the first JSON value too).";
      break;
    case Form::kQuery:
      text += " filled from the query parameters (unknown keys are ignored).";
      AddQueryParameters(in, &params, &refused);
      break;
    case Form::kNothing:
      text += "; the query string is not read.";
      break;
  }
  if (!refused.empty()) {
    text += " The repeated message fields ";
    for (size_t i = 0; i < refused.size(); ++i) {
      text += (i == 0 ? "" : i + 1 == refused.size() ? " and " : ", ") + refused[i];
    }
    text += " cannot be set from the query: naming them answers 400.";
  }

  Json op = Json::Object({
      {"tags", Json::Array({r.service->name()})},
      {"summary", r.service->name() + "." + r.rpc->name()},
      {"description", text},
      {"operationId", OperationId(r)},
      {"parameters", params},
  });
  if (r.form == Form::kBody) {
    op.Set("requestBody", Json::Object({
                              {"required", false},
                              {"content", Json::Object({{"application/json",
                                                         Json::Object({{"schema", Ref(in->full_name())}})}})},
                          }));
  }

  const char* bad = r.form == Form::kBody ? "BadBody" : r.form == Form::kQuery ? "BadQuery" : "BadRequest";
  Json responses = Json::Object({
      {"200", Json::Object({
                  {"description", "The backend's " + ShortName(out->full_name()) + ", fields at their default left out."},
                  {"headers", Json::Object({{"Access-Control-Allow-Origin",
                                             Json::Object({{"$ref", "#/components/headers/AllowOrigin"}})}})},
                  {"content", Json::Object({{"application/json", Json::Object({{"schema", Ref(out->full_name())}})}})},
              })},
      {"400", ResponseRef(bad)},
      {"404", ResponseRef("NotFound")},
  });
  if (r.method == "POST" && !path_has_other_method) responses.Set("405", ResponseRef("MethodNotAllowed"));
  responses.Set("500", ResponseRef("Internal"));
  responses.Set("503", ResponseRef("Unavailable"));
  responses.Set("504", ResponseRef("DeadlineExceeded"));
  responses.Set("default", ResponseRef("OtherStatus"));
  op.Set("responses", responses);
  return op;
}

// ---- Documents ----------------------------------------------------------

Json OpenApi(const std::vector<Route>& routes) {
  SchemaSet schemas;
  for (const Route& r : routes) {
    schemas.AddMessage(r.rpc->input_type());
    schemas.AddMessage(r.rpc->output_type());
  }
  // Any packed contract can come back inside a transaction.
  const google::protobuf::FileDescriptor* contracts = protocol::TransferContract::descriptor()->file();
  for (int i = 0; i < contracts->message_type_count(); ++i) schemas.AddMessage(contracts->message_type(i));

  std::map<std::string, std::set<std::string>> methods_by_path;
  for (const Route& r : routes) methods_by_path[r.path].insert(r.method);

  Json paths = Json::Object();
  for (const Route& r : routes) {
    Json& item = paths[r.path];
    if (item.kind() == Json::Kind::kNull) {
      item = Json::Object();
      const auto& methods = methods_by_path[r.path];
      std::string served;
      for (const char* m : {"POST", "GET"}) {
        if (methods.count(m)) served += served.empty() ? m : std::string(" and ") + m;
      }
      item.Set("description", "Served for " + served + "; any other method answers 405 in plain text.");
    }
    std::string method = r.method;
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    item.Set(method, Operation(r, methods_by_path[r.path].size() > 1));
  }

  Json plain = Json::Object({{"text/plain", Json::Object({{"schema", Json::Object({{"type", "string"}})}})}});
  Json components = Json::Object({
      {"schemas", schemas.Components()},
      {"parameters",
       Json::Object({{"GrpcTimeout",
                      Json::Object({
                          {"name", "Grpc-Timeout"},
                          {"in", "header"},
                          {"required", false},
                          {"description",
                           "Deadline of the backend call: an integer and a unit, H hours, M minutes, S "
                           "seconds, m milliseconds, u microseconds, n nanoseconds (500m, 2S). Without it "
                           "the call has no deadline; a value that does not decode answers 400 "
                           "\"invalid grpc-timeout: <value>\"."},
                          {"schema", Json::Object({{"type", "string"}, {"pattern", "^[+-]?[0-9]+[HMSmun]$"}})},
                      })}})},
      {"headers",
       Json::Object({{"AllowOrigin", Json::Object({
                                         {"description", "\"*\", on every reply to a request that carries Origin."},
                                         {"schema", Json::Object({{"type", "string"}, {"const", "*"}})},
                                     })}})},
      {"responses",
       Json::Object({
           {"BadBody", ErrorResponse("The body is not valid JSON for the request message, a bad Grpc-Timeout, or "
                                     "the backend answered InvalidArgument, FailedPrecondition or OutOfRange.")},
           {"BadQuery", ErrorResponse("A query value does not convert to its field, a bad Grpc-Timeout, or the "
                                      "backend answered InvalidArgument, FailedPrecondition or OutOfRange.")},
           {"BadRequest", ErrorResponse("A bad Grpc-Timeout, or the backend answered InvalidArgument, "
                                        "FailedPrecondition or OutOfRange.")},
           {"NotFound", ErrorResponse("The backend answered NotFound (code 5).")},
           {"MethodNotAllowed",
            Json::Object({
                {"description",
                 "\"Method Not Allowed\": the path is served, but not for this method (also a POST "
                 "whose X-HTTP-Method-Override names a method the path does not serve)."},
                {"content", plain},
            })},
           {"Internal", ErrorResponse("The backend answered Unknown, Internal or DataLoss, or the reply could "
                                      "not be rendered (code 2).")},
           {"Unavailable", ErrorResponse("The backend is unreachable or answered Unavailable (code 14).")},
           {"DeadlineExceeded", ErrorResponse("The Grpc-Timeout deadline passed (code 4).")},
           {"OtherStatus", ErrorResponse("Any other backend status, by the status table: Canceled 408, "
                                         "Unauthenticated 401, PermissionDenied 403, AlreadyExists and Aborted "
                                         "409, ResourceExhausted 429, Unimplemented 501.")},
       })},
  });

  Json tags = Json::Array();
  for (const gateway::ServiceRoutes& served : protocol::kServedServices) {
    const ServiceDescriptor* s =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(served.service));
    std::string text = s->full_name() == "protocol.Wallet"
                           ? "protocol.Wallet: the node's full interface: queries of the head state, "
                             "creation of unsigned transactions, broadcast."
                           : "protocol.WalletSolidity: read-only queries of the node's solidified state.";
    tags.Push(Json::Object({{"name", s->name()}, {"description", text}}));
  }

  return Json::Object({
      {"openapi", "3.1.0"},
      {"info",
       Json::Object({
           {"title", "kova_http"},
           {"version", KOVA_VERSION},
           {"summary", "HTTP/JSON gateway in front of a node's protocol.Wallet and protocol.WalletSolidity."},
           {"description",
            "Each route makes one unary gRPC call. JSON members carry the schema's declared field names; "
            "on input the JSON (camel-case) names are accepted too. Fields at their default are left "
            "out of replies; 64-bit integers are quoted decimal strings, 32-bit integers bare numbers, "
            "bytes standard padded base64, enumerations their names. Whatever Accept and Content-Type "
            "say, bodies are JSON. Headers named Grpc-Metadata-<key> are sent to the node as call "
            "metadata <key>; the node's reply metadata comes back as Grpc-Metadata-<key> headers and "
            "Grpc-Trailer-<key> trailers. A request with an Origin header gets "
            "Access-Control-Allow-Origin: *; a preflight (OPTIONS with Origin and "
            "Access-Control-Request-Method) is answered 200 on every path, allowing the headers "
            "Content-Type,Accept and the methods GET,HEAD,POST,PUT,DELETE. Paths that no route serves "
            "answer 404 \"Not Found\" in plain text. This document is generated from api/api.proto."},
       })},
      {"servers", Json::Array({Json::Object({{"url", "http://127.0.0.1:18890"},
                                             {"description", "A local gateway, as make run starts it."}})})},
      {"tags", tags},
      {"paths", paths},
      {"components", components},
  });
}

std::string RoutesMarkdown(const std::vector<Route>& routes) {
  std::map<std::string, int> post, get, query;
  for (const Route& r : routes) {
    const std::string& s = r.service->name();
    if (r.method == "POST") ++post[s];
    if (r.method == "GET") ++get[s];
    if (r.form == Form::kQuery) ++query[s];
  }
  std::string out;
  out += "# Routes\n\n";
  out += "<!-- Generated by kova_docs_gen from api/api.proto; do not edit. Refresh with `make docs`. -->\n\n";
  out += "Every route the gateway serves, in the order it registers them: the services `Wallet` and then "
         "`WalletSolidity`, methods in schema order, the POST binding and then the GET binding. Each route "
         "makes one unary call of its backend method. The full reference, with message schemas, is "
         "[openapi.json](openapi.json).\n\n";
  out += "| # | Method | Path | Backend method | Request | Reply | Filled from |\n";
  out += "|---|---|---|---|---|---|---|\n";
  for (const Route& r : routes) {
    out += "| " + std::to_string(r.number) + " | " + r.method + " | `" + r.path + "` | `" + FullMethodName(r.rpc) +
           "` | `" + ShortName(r.rpc->input_type()->full_name()) + "` | `" +
           ShortName(r.rpc->output_type()->full_name()) + "` | " + FormText(r.form) + " |\n";
  }
  out += "\n" + std::to_string(routes.size()) + " routes:";
  bool first = true;
  for (const gateway::ServiceRoutes& served : protocol::kServedServices) {
    std::string s = ShortName(std::string(served.service));
    out += std::string(first ? "" : ";") + " `" + s + "` " + std::to_string(post[s]) + " POST and " +
           std::to_string(get[s]) + " GET (" + std::to_string(query[s]) + " reading the query)";
    first = false;
  }
  out += ".\n\n";
  out += "- JSON body: the body is read as the request message when the request declares a positive "
         "Content-Length; otherwise the message stays empty.\n"
         "- query parameters: each key names a field by its declared or JSON name (`account_name` or "
         "`accountName`); maps are written `asset[name]=amount`; unknown keys are ignored.\n"
         "- nothing: the message is `EmptyMessage`; neither body nor query is read.\n\n";
  out += "## Errors\n\n"
         "A failed call answers a JSON body `{\"error\": message, \"code\": number, \"details\": [Any]}`, "
         "members at their default left out (`{\"code\":2}`), with the HTTP status of its code:\n\n"
         "| Code | Name | HTTP |\n|---|---|---|\n"
         "| 1 | Canceled | 408 |\n| 2 | Unknown | 500 |\n| 3 | InvalidArgument | 400 |\n"
         "| 4 | DeadlineExceeded | 504 |\n| 5 | NotFound | 404 |\n| 6 | AlreadyExists | 409 |\n"
         "| 7 | PermissionDenied | 403 |\n| 8 | ResourceExhausted | 429 |\n| 9 | FailedPrecondition | 400 |\n"
         "| 10 | Aborted | 409 |\n| 11 | OutOfRange | 400 |\n| 12 | Unimplemented | 501 |\n"
         "| 13 | Internal | 500 |\n| 14 | Unavailable | 503 |\n| 15 | DataLoss | 500 |\n"
         "| 16 | Unauthenticated | 401 |\n| other | | 500 |\n\n"
         "A body or query that does not decode, and a bad `Grpc-Timeout`, are InvalidArgument (400). "
         "Requests that reach no route are answered in plain text: 404 \"Not Found\", or 405 \"Method Not "
         "Allowed\" when the path is served for another method.\n";
  return out;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  return static_cast<bool>(f);
}

}  // namespace
}  // namespace kova::docs

int main(int argc, char** argv) {
  std::string openapi, routes_md;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--openapi") == 0) {
      openapi = argv[i + 1];
    } else if (std::strcmp(argv[i], "--routes") == 0) {
      routes_md = argv[i + 1];
    } else {
      std::fprintf(stderr, "kova_docs_gen: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (openapi.empty() && routes_md.empty()) {
    std::fprintf(stderr, "usage: kova_docs_gen --openapi <file.json> --routes <file.md>\n");
    return 2;
  }
  std::vector<kova::docs::Route> routes;
  std::string err;
  if (!kova::docs::CollectRoutes(&routes, &err)) {
    std::fprintf(stderr, "kova_docs_gen: %s\n", err.c_str());
    return 1;
  }
  if (!openapi.empty() && !kova::docs::WriteFile(openapi, kova::docs::OpenApi(routes).Dump())) {
    std::fprintf(stderr, "kova_docs_gen: cannot write %s\n", openapi.c_str());
    return 1;
  }
  if (!routes_md.empty() && !kova::docs::WriteFile(routes_md, kova::docs::RoutesMarkdown(routes))) {
    std::fprintf(stderr, "kova_docs_gen: cannot write %s\n", routes_md.c_str());
    return 1;
  }
  return 0;
}
