// kova_docs_gen: writes the gateway's API reference from the schema.
//
//   kova_docs_gen --openapi <file.json> --routes <file.md> --proto_path <dir>...
//
// The routes are the rows of the route table that the gateway registers
// (api/api.pb.routes.h, generated from the schema's google.api.http options),
// in the same order: services as served, methods in declaration order, the
// main binding (index 0) and then each additional binding. Descriptions and
// examples are the schema files' comments, read from the files found under
// the --proto_path directories. The limits and headers the prose names are
// the gateway's own constants. Output depends on nothing but these, so it is
// byte-for-byte the same on every run and machine; the build compares it with
// the copies checked in under docs/.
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
#include "base/strings.h"
#include "core/Contract.pb.h"
#include "docs/gen/comments.h"
#include "docs/gen/json_writer.h"
#include "docs/gen/schemas.h"
#include "gateway/request_parser.h"
#include "gateway/router.h"
#include "kova_http/cors.h"

namespace kova::docs {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

constexpr const char* kApiFile = "api/api.proto";

using gateway::RequestForm;

struct Route {
  int number = 0;
  std::string method;  // "GET", "POST", ...
  std::string path;
  std::string full_method;  // "/protocol.Wallet/GetAccount"
  const ServiceDescriptor* service = nullptr;
  const MethodDescriptor* rpc = nullptr;
  RequestForm form = RequestForm::kBody;
};

const char* FormText(RequestForm f) {
  switch (f) {
    case RequestForm::kBody: return "JSON body";
    case RequestForm::kQuery: return "query parameters";
    case RequestForm::kEmpty: return "nothing";
  }
  return "";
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
      r.full_method = row.full_method;
      r.service = service;
      // "/protocol.Wallet/GetAccount" names protocol.Wallet.GetAccount.
      std::string full(row.full_method.substr(1));
      full[full.find('/')] = '.';
      r.rpc = pool->FindMethodByName(full);
      r.form = row.form;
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

// "walletGetAccountPost": the method's two bindings told apart by their HTTP
// method, in the form client generators make of operation ids anyway.
std::string OperationId(const MethodDescriptor* rpc, const std::string& http_method) {
  std::string id = rpc->service()->name() + rpc->name() + http_method.substr(0, 1) + AsciiLower(http_method.substr(1));
  id[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(id[0])));
  return id;
}

Json RefTo(const std::string& kind, const std::string& name) {
  return Json::Object({{"$ref", "#/components/" + kind + "/" + name}});
}

// A worked example from a schema comment, as a JSON value; false when it is
// not JSON (the build then stops: a bad example is a bug in the schema file).
bool Example(const std::string& text, Json* out, std::string* err) {
  if (Json::Parse(text, out)) return true;
  *err = "a worked example is not JSON: " + text;
  return false;
}

// What every part of the document reads; a bad worked example is kept in
// `error` and fails the run.
struct Context {
  const SchemaComments& comments;
  std::string error;
};

// ---- Operations ----------------------------------------------------------

// A query value's schema: the text the query decoder converts, so that a
// validating proxy takes what the gateway takes (values arrive as strings).
Json QueryValueSchema(const FieldDescriptor* f) {
  const char* kInteger = "^[+-]?(0[xX][0-9A-Fa-f]+|[0-9]+)$";
  const char* kUnsigned = "^(0[xX][0-9A-Fa-f]+|[0-9]+)$";
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_INT32:
      return Json::Object({{"oneOf", Json::Array({Json::Object({{"type", "integer"}}),
                                                  Json::Object({{"type", "string"}, {"pattern", kInteger}})})}});
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_UINT32:
      return Json::Object(
          {{"oneOf", Json::Array({Json::Object({{"type", "integer"}, {"minimum", 0}}),
                                  Json::Object({{"type", "string"}, {"pattern", kUnsigned}})})}});
    case FieldDescriptor::CPPTYPE_BOOL:
      return Json::Object({{"oneOf", Json::Array({Json::Object({{"type", "boolean"}}),
                                                  Json::Object({{"enum", Json::Array({"1", "t", "T", "TRUE", "true",
                                                                                      "True", "0", "f", "F", "FALSE",
                                                                                      "false", "False"})}})})}});
    case FieldDescriptor::CPPTYPE_ENUM:
      return Json::Object({{"oneOf", Json::Array({Ref(f->enum_type()->full_name()),
                                                  Json::Object({{"type", "string"}, {"pattern", "^[+-]?[0-9]+$"}}),
                                                  Json::Object({{"type", "integer"}})})}});
    case FieldDescriptor::CPPTYPE_STRING:
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        return Json::Object({{"type", "string"}, {"contentEncoding", "base64"}});
      }
      return Json::Object({{"type", "string"}});
    default: return Json::Object({{"type", "number"}});
  }
}

std::string QueryValueText(const FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_UINT32: return "Decimal, or 0x hexadecimal, or 0-prefixed octal.";
    case FieldDescriptor::CPPTYPE_BOOL: return "true/false, also 1/0, t/f, True/False, TRUE/FALSE.";
    case FieldDescriptor::CPPTYPE_ENUM: return "The value's name, or its number.";
    case FieldDescriptor::CPPTYPE_STRING:
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        return "Standard padded base64; send \"+\" as %2B, since a literal \"+\" reads as a space.";
      }
      return "";
    default: return "";
  }
}

// One query parameter per field of `d` that the query can set; the names of
// the message fields it cannot set go to `refused`.
void AddQueryParameters(const Context& ctx, const Descriptor* d, Json* params, std::vector<std::string>* refused) {
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    Json p = Json::Object({{"name", f->name()}, {"in", "query"}, {"required", false}});
    std::string text;
    Json schema;
    if (f->is_map()) {
      p.Set("style", "deepObject");
      p.Set("explode", true);
      schema = Json::Object({{"type", "object"},
                             {"additionalProperties", QueryValueSchema(f->message_type()->map_value())}});
      text = "One entry per key, written " + f->name() + "[key]=value.";
    } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
      refused->push_back(f->name());
      continue;
    } else {
      schema = QueryValueSchema(f);
      text = QueryValueText(f);
      if (f->is_repeated()) {
        schema = Json::Object({{"type", "array"}, {"items", schema}});
        text += " Repeat the key for each element.";
      }
    }
    if (f->json_name() != f->name()) text += " Also accepted as \"" + f->json_name() + "\".";
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    p.Set("description", Described(ctx.comments.Of(f).text, text));
    p.Set("schema", schema);
    params->Push(p);
  }
}

std::string Article(const std::string& word) { return std::strchr("AEIOU", word[0]) ? "an " : "a "; }

// Where the request message comes from: the rule the route handler applies
// to the row's form.
std::string FormProse(const Route& r, const std::vector<std::string>& refused) {
  const std::string in = ShortName(r.rpc->input_type()->full_name());
  switch (r.form) {
    case RequestForm::kBody:
      return "The request is " + Article(in) + in +
             " read from the body as JSON, whatever the Content-Type says, when the request has a positive "
             "Content-Length or a chunked body that is not empty; otherwise it stays empty. Members the message "
             "does not name are ignored, and so is any text after the first JSON value. The query string is not "
             "read.";
    case RequestForm::kQuery: {
      std::string text = "The request is " + Article(in) + in +
                         " filled from the query parameters (keys that name no field are ignored); the body is "
                         "not read.";
      if (refused.empty()) return text;
      text += " The repeated message fields ";
      for (size_t i = 0; i < refused.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == refused.size() ? " and " : ", ") + refused[i];
      }
      return text + " cannot be set from the query: naming them answers 400.";
    }
    case RequestForm::kEmpty: return "The request is " + Article(in) + in + ": neither the body nor the query string is read.";
  }
  return "";
}

// The method override, as the router applies it to a POST of this path.
std::string OverrideProse(bool path_has_get) {
  return "A POST whose " + std::string(gateway::kMethodOverrideHeader) + " header names a method and whose " +
         "Content-Type is exactly " + std::string(gateway::kMethodOverrideContentType) +
         " (no parameters) is served as that method: " +
         (path_has_get ? "GET reaches this path's GET route, with the form (at most " +
                             std::to_string(gateway::kMaxOverrideFormBytes) +
                             " bytes of body, else 400 \"http: POST too large\") parsed instead of the body, and "
                             "any other method answers 405"
                       : "this path serves POST only, so any other method answers 405") +
         ". With any other Content-Type the header is ignored and the body read as JSON.";
}

Json OkResponse(Context& ctx, const Route& r) {
  const Descriptor* out = r.rpc->output_type();
  Json media = Json::Object({{"schema", Ref(ReplyName(out))}});
  std::string text = ctx.comments.Of(r.rpc).example_reply;
  Json example;
  if (!text.empty() && Example(text, &example, &ctx.error)) {
    media.Set("examples", Json::Object({{"example", Json::Object({{"value", example}})}}));
  }
  return Json::Object({
      {"description", "The backend's " + ShortName(out->full_name()) + ", fields at their default left out."},
      {"headers", Json::Object({{"Access-Control-Allow-Origin", RefTo("headers", "AllowOrigin")}})},
      {"content", Json::Object({{"application/json", media}})},
  });
}

Json Responses(Context& ctx, const Route& r) {
  const char* bad = r.form == RequestForm::kBody ? "BadBody" : r.form == RequestForm::kQuery ? "BadQuery" : "BadRequest";
  Json responses = Json::Object({{"200", OkResponse(ctx, r)}, {"400", RefTo("responses", bad)},
                                 {"404", RefTo("responses", "NotFound")}});
  if (r.method == "POST") responses.Set("405", RefTo("responses", "MethodNotAllowed"));
  responses.Set("413", RefTo("responses", "PayloadTooLarge"));
  responses.Set("431", RefTo("responses", "HeaderFieldsTooLarge"));
  responses.Set("500", RefTo("responses", "Internal"));
  responses.Set("503", RefTo("responses", "Unavailable"));
  responses.Set("504", RefTo("responses", "DeadlineExceeded"));
  responses.Set("default", RefTo("responses", "OtherStatus"));
  return responses;
}

Json RequestBody(Context& ctx, const Route& r) {
  Json media = Json::Object({{"schema", Ref(InputName(r.rpc->input_type()))}});
  std::string text = ctx.comments.Of(r.rpc).example_request;
  if (!text.empty()) {
    Json example;
    if (!Example(text, &example, &ctx.error)) return Json::Object();
    media.Set("examples", Json::Object({{"example", Json::Object({{"value", example}})}}));
  }
  return Json::Object({
      {"description", "JSON, whatever the Content-Type says (application/json, text/plain or none); optional."},
      {"required", false},
      {"content", Json::Object({{"application/json", media},
                                {"*/*", Json::Object({{"schema", Ref(InputName(r.rpc->input_type()))}})}})},
  });
}

Json Operation(Context& ctx, const Route& r, bool path_has_get) {
  std::vector<std::string> refused;
  Json params = Json::Array({RefTo("parameters", "GrpcTimeout")});
  if (r.form == RequestForm::kQuery) AddQueryParameters(ctx, r.rpc->input_type(), &params, &refused);
  if (r.method == "POST") params.Push(RefTo("parameters", "MethodOverride"));
  std::string text = Described(ctx.comments.Of(r.rpc).text, "");
  if (!text.empty()) text += "\n\n";
  text += "Route " + std::to_string(r.number) + ": calls " + r.full_method + ". " + FormProse(r, refused);
  if (r.method == "POST") text += "\n\n" + OverrideProse(path_has_get);

  Json op = Json::Object({
      {"tags", Json::Array({r.service->name()})},
      {"summary", r.service->name() + "." + r.rpc->name()},
      {"description", text},
      {"operationId", OperationId(r.rpc, r.method)},
      {"parameters", params},
  });
  if (r.form == RequestForm::kBody) op.Set("requestBody", RequestBody(ctx, r));
  op.Set("responses", Responses(ctx, r));
  return op;
}

// HEAD: listed by the preflight, served by no route.
Json HeadOperation(const Route& r) {
  return Json::Object({
      {"tags", Json::Array({r.service->name()})},
      {"summary", "Not served"},
      {"description", "No route serves HEAD (nor PUT or DELETE, which the preflight lists too): the reply is 405 "
                      "\"Method Not Allowed\", its length announced and its body left out."},
      {"operationId", OperationId(r.rpc, "HEAD")},
      {"responses", Json::Object({{"405", RefTo("responses", "MethodNotAllowed")}})},
  });
}

// OPTIONS: the cross-origin preflight, answered before any route.
Json OptionsOperation(const Route& r) {
  return Json::Object({
      {"tags", Json::Array({r.service->name()})},
      {"summary", "Cross-origin preflight"},
      {"description", "Answered by the gateway itself on every path, without calling the node, when the request "
                      "has an Origin and an Access-Control-Request-Method. An OPTIONS without them is no preflight "
                      "and answers 405 like any method the path does not serve."},
      {"operationId", OperationId(r.rpc, "OPTIONS")},
      {"parameters", Json::Array({RefTo("parameters", "Origin"), RefTo("parameters", "AccessControlRequestMethod")})},
      {"responses", Json::Object({{"200", RefTo("responses", "Preflight")},
                                  {"405", RefTo("responses", "MethodNotAllowed")}})},
  });
}

// The path items: the served methods in registration order, then HEAD and
// OPTIONS.
Json Paths(Context& ctx, const std::vector<Route>& routes) {
  std::map<std::string, std::set<std::string>> methods_by_path;
  for (const Route& r : routes) methods_by_path[r.path].insert(r.method);
  std::vector<std::string> order;
  std::map<std::string, std::vector<const Route*>> by_path;
  for (const Route& r : routes) {
    if (by_path[r.path].empty()) order.push_back(r.path);
    by_path[r.path].push_back(&r);
  }
  Json paths = Json::Object();
  for (const std::string& path : order) {
    Json item = Json::Object();
    for (const Route* r : by_path[path]) {
      item.Set(AsciiLower(r->method), Operation(ctx, *r, methods_by_path[path].count("GET") != 0));
    }
    item.Set("head", HeadOperation(*by_path[path].front()));
    item.Set("options", OptionsOperation(*by_path[path].front()));
    paths.Set(path, item);
  }
  return paths;
}

// ---- Documents ----------------------------------------------------------

Json ErrorResponse(const std::string& text) {
  return Json::Object({{"description", text},
                       {"content", Json::Object({{"application/json", Json::Object({{"schema", Ref(kErrorBody)}})}})}});
}

Json PlainText() {
  return Json::Object({{"text/plain", Json::Object({{"schema", Json::Object({{"type", "string"}})}})}});
}

Json PlainResponse(const std::string& text) { return Json::Object({{"description", text}, {"content", PlainText()}}); }

// A 400: a JSON error of the route, or the server's own plain-text reply to
// a request it cannot read.
Json BadResponse(const std::string& text) {
  Json r = ErrorResponse(text + " In plain text, \"400 Bad Request\" (with a reason after a colon): the server "
                                "could not read the request itself; and under the method override, the form's "
                                "parse error (\"http: POST too large\", \"invalid URL escape ...\").");
  r["content"].Set("text/plain", Json::Object({{"schema", Json::Object({{"type", "string"}})}}));
  return r;
}

Json HeaderParameter(const std::string& name, bool required, const std::string& text, Json schema) {
  return Json::Object({{"name", name}, {"in", "header"}, {"required", required}, {"description", text},
                       {"schema", schema}});
}

Json Parameters() {
  Json string = Json::Object({{"type", "string"}});
  return Json::Object({
      {"GrpcTimeout",
       HeaderParameter("Grpc-Timeout", false,
                       "Deadline of the backend call: an integer and a unit, H hours, M minutes, S seconds, m "
                       "milliseconds, u microseconds, n nanoseconds (500m, 2S). Without it the call has no deadline; "
                       "a value that does not decode answers 400 \"invalid grpc-timeout: <value>\".",
                       Json::Object({{"type", "string"}, {"pattern", "^[+-]?[0-9]+[HMSmun]$"}}))},
      {"MethodOverride",
       HeaderParameter(std::string(gateway::kMethodOverrideHeader), false,
                       "Serves the POST as the method it names (any letter case), only when Content-Type is "
                       "exactly " + std::string(gateway::kMethodOverrideContentType) + "; ignored otherwise.",
                       string)},
      {"Origin", HeaderParameter("Origin", true, "The page's origin; any value.", string)},
      {"AccessControlRequestMethod",
       HeaderParameter("Access-Control-Request-Method", true, "The method the page means to use; any value.", string)},
  });
}

Json Headers() {
  auto header = [](const std::string& text, std::string_view value) {
    return Json::Object({{"description", text},
                         {"schema", Json::Object({{"type", "string"}, {"const", std::string(value)}})}});
  };
  return Json::Object({
      {"AllowOrigin", header("On every reply to a request that carries Origin.", kAllowedOrigin)},
      {"AllowHeaders", header("The request headers a page may send.", kAllowedHeaders)},
      {"AllowMethods", header("The methods the preflight names (only GET and POST are served).", kAllowedMethods)},
  });
}

Json Responses() {
  return Json::Object({
      {"BadBody", BadResponse("The body is not valid JSON for the request message, a bad Grpc-Timeout, or the "
                              "backend answered InvalidArgument, FailedPrecondition or OutOfRange (code 3).")},
      {"BadQuery", BadResponse("A query value does not convert to its field, a bad Grpc-Timeout, or the backend "
                               "answered InvalidArgument, FailedPrecondition or OutOfRange (code 3).")},
      {"BadRequest", BadResponse("A bad Grpc-Timeout, or the backend answered InvalidArgument, FailedPrecondition "
                                 "or OutOfRange (code 3).")},
      {"NotFound", ErrorResponse("The backend answered NotFound (code 5).")},
      {"MethodNotAllowed",
       PlainResponse("\"Method Not Allowed\": the path is served, but not for this method (also a POST whose " +
                     std::string(gateway::kMethodOverrideHeader) + " names a method the path does not serve).")},
      {"PayloadTooLarge",
       PlainResponse("\"413 Request Entity Too Large\": a body declared or sent over " +
                     std::to_string(gateway::kMaxBodyBytes) + " bytes; the connection is closed.")},
      {"HeaderFieldsTooLarge",
       PlainResponse("\"431 Request Header Fields Too Large\": a request line and headers over " +
                     std::to_string(gateway::kMaxHeaderBytes) + " bytes; the connection is closed.")},
      {"Internal", ErrorResponse("The backend answered Unknown, Internal or DataLoss, or the reply could not be "
                                 "rendered (code 2).")},
      {"Unavailable", ErrorResponse("The backend is unreachable or answered Unavailable (code 14).")},
      {"DeadlineExceeded", ErrorResponse("The Grpc-Timeout deadline passed (code 4).")},
      {"OtherStatus", ErrorResponse("Any other backend status, by the status table: Canceled 408, Unauthenticated "
                                    "401, PermissionDenied 403, AlreadyExists and Aborted 409, ResourceExhausted "
                                    "429, Unimplemented 501.")},
      {"Preflight",
       Json::Object({{"description", "The preflight's answer: an empty body and the allow headers."},
                     {"headers", Json::Object({{"Access-Control-Allow-Origin", RefTo("headers", "AllowOrigin")},
                                               {"Access-Control-Allow-Headers", RefTo("headers", "AllowHeaders")},
                                               {"Access-Control-Allow-Methods", RefTo("headers", "AllowMethods")}})}})},
  });
}

std::string InfoDescription(const Context& ctx) {
  return ctx.comments.OfFile(kApiFile).text +
         "\n\nEach route makes one unary gRPC call. JSON members carry the schema's declared field names; on input "
         "the JSON (camel-case) names are accepted too, 64-bit integers as strings or numbers and enumerations by "
         "name or number. Fields at their default are left out of replies; 64-bit integers are quoted decimal "
         "strings, 32-bit integers bare numbers, bytes standard padded base64, enumerations their names. Whatever "
         "Accept and Content-Type say, bodies are JSON. Headers named Grpc-Metadata-<key> are sent to the node as "
         "call metadata <key>; the node's reply metadata comes back as Grpc-Metadata-<key> headers and "
         "Grpc-Trailer-<key> trailers. A request with an Origin header gets Access-Control-Allow-Origin: " +
         std::string(kAllowedOrigin) + "; a preflight (OPTIONS with Origin and Access-Control-Request-Method) is "
         "answered 200 on every path, allowing the headers " + std::string(kAllowedHeaders) + " and the methods " +
         std::string(kAllowedMethods) + ", of which only GET and POST are served. Paths that no route serves answer "
         "404 \"Not Found\" in plain text. No authentication: the gateway takes every request as it comes. This "
         "document is generated from api/api.proto.";
}

Json Tags(const Context& ctx) {
  Json tags = Json::Array();
  for (const gateway::ServiceRoutes& served : protocol::kServedServices) {
    const ServiceDescriptor* s =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(served.service));
    tags.Push(Json::Object({{"name", s->name()}, {"description", s->full_name() + ": " + ctx.comments.Of(s).text}}));
  }
  return tags;
}

Json OpenApi(Context& ctx, const std::vector<Route>& routes) {
  SchemaSet schemas(ctx.comments);
  for (const Route& r : routes) {
    if (r.form == RequestForm::kBody) schemas.AddInput(r.rpc->input_type());
    schemas.AddReply(r.rpc->output_type());
  }
  // Any packed contract can come back inside a transaction.
  const google::protobuf::FileDescriptor* contracts = protocol::TransferContract::descriptor()->file();
  for (int i = 0; i < contracts->message_type_count(); ++i) schemas.AddReply(contracts->message_type(i));
  Json paths = Paths(ctx, routes);
  return Json::Object({
      {"openapi", "3.1.0"},
      {"info", Json::Object({
                   {"title", "kova_http"},
                   {"version", KOVA_VERSION},
                   {"summary", "HTTP/JSON gateway in front of a node's protocol.Wallet and protocol.WalletSolidity."},
                   {"description", InfoDescription(ctx)},
               })},
      {"servers", Json::Array({Json::Object({{"url", "http://127.0.0.1:18890"},
                                             {"description", "A local gateway, as make run starts it."}})})},
      {"security", Json::Array()},
      {"tags", Tags(ctx)},
      {"paths", paths},
      {"components", Json::Object({{"schemas", schemas.Components()},
                                   {"parameters", Parameters()},
                                   {"headers", Headers()},
                                   {"responses", Responses()}})},
  });
}

std::string RoutesMarkdown(const std::vector<Route>& routes) {
  std::map<std::string, int> post, get, query;
  for (const Route& r : routes) {
    const std::string& s = r.service->name();
    if (r.method == "POST") ++post[s];
    if (r.method == "GET") ++get[s];
    if (r.form == RequestForm::kQuery) ++query[s];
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
    out += "| " + std::to_string(r.number) + " | " + r.method + " | `" + r.path + "` | `" + r.full_method +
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
  out += "- JSON body: the body is read as the request message, as JSON whatever the Content-Type says, when the "
         "request has a positive Content-Length or a chunked body that is not empty; otherwise the message stays "
         "empty.\n"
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
         "Allowed\" when the path is served for another method. A POST is served as another method only with " +
         std::string(gateway::kMethodOverrideHeader) + " and a Content-Type of exactly " +
         std::string(gateway::kMethodOverrideContentType) + ".\n";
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
  std::vector<std::string> roots;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--openapi") == 0) {
      openapi = argv[i + 1];
    } else if (std::strcmp(argv[i], "--routes") == 0) {
      routes_md = argv[i + 1];
    } else if (std::strcmp(argv[i], "--proto_path") == 0) {
      roots.push_back(argv[i + 1]);
    } else {
      std::fprintf(stderr, "kova_docs_gen: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if ((openapi.empty() && routes_md.empty()) || roots.empty()) {
    std::fprintf(stderr, "usage: kova_docs_gen --openapi <file.json> --routes <file.md> --proto_path <dir>...\n");
    return 2;
  }
  std::vector<kova::docs::Route> routes;
  kova::docs::SchemaComments comments;
  std::string err;
  if (!kova::docs::CollectRoutes(&routes, &err) || !comments.Load(roots, {kova::docs::kApiFile}, &err)) {
    std::fprintf(stderr, "kova_docs_gen: %s\n", err.c_str());
    return 1;
  }
  kova::docs::Context ctx{comments, ""};
  std::string doc = kova::docs::OpenApi(ctx, routes).Dump();
  if (!ctx.error.empty()) {
    std::fprintf(stderr, "kova_docs_gen: %s\n", ctx.error.c_str());
    return 1;
  }
  if (!openapi.empty() && !kova::docs::WriteFile(openapi, doc)) {
    std::fprintf(stderr, "kova_docs_gen: cannot write %s\n", openapi.c_str());
    return 1;
  }
  if (!routes_md.empty() && !kova::docs::WriteFile(routes_md, kova::docs::RoutesMarkdown(routes))) {
    std::fprintf(stderr, "kova_docs_gen: cannot write %s\n", routes_md.c_str());
    return 1;
  }
  return 0;
}
