/*
 * Builds lookup tables of compiled-in protobuf types: messages and enums by name and by
 * descriptor, and their files' descriptors as gzipped bytes. Init() or Global(), whichever is
 * called first, makes State() walk StartupFiles() and pass each file to AddFileContents(), which
 * registers messages, then enums, then the file itself. The lookups read the maps this fills, and
 * LocationOf() ties a type to its file's bytes and its index path there. Registry takes no lock,
 * so it must be filled before threads share it.
 */
#include "registry/registry.h"

#include <zlib.h>

#include <cstdio>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include "api/api.pb.h"
#include "core/Contract.pb.h"
#include "core/Discover.pb.h"
#include "core/Kova.pb.h"
#include "core/KovaInventoryItems.pb.h"
#include "google/api/annotations.pb.h"
#include "google/api/http.pb.h"
#include "google/rpc/status.pb.h"

namespace kova::registry {

namespace pb = google::protobuf;

namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
char ToUpper(char c) { return IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// gzip (RFC 1952) of `in`. The input is a few kilobytes held in memory, so one
// deflate call with a large enough output buffer does it.
std::string Gzip(const std::string& in) {
  z_stream zs{};
  // 15 + 16: largest window, gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::string();
  }
  // deflateBound covers the worst case for this stream's settings, so Z_FINISH can complete in one
  // call; it needs the stream deflateInit2 has set up.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Anything but Z_STREAM_END yields an empty string, which cannot be mistaken for success: even
  // empty input gives a gzip header and trailer.
  out.resize(rc == Z_STREAM_END ? zs.total_out : 0);
  deflateEnd(&zs);
  return out;
}

void AddMessageTree(Registry* r, const pb::Descriptor* d) {
  if (d->options().map_entry()) return;  // map entries are not types of their own
  r->AddMessage(d);
  for (int i = 0; i < d->nested_type_count(); ++i) AddMessageTree(r, d->nested_type(i));
}

Status AddNestedEnums(Registry* r, const pb::Descriptor* d) {
  for (int i = 0; i < d->enum_type_count(); ++i) {
    Status s = r->AddEnum(d->enum_type(i));
    if (!s.ok()) return s;
  }
  for (int i = 0; i < d->nested_type_count(); ++i) {
    Status s = AddNestedEnums(r, d->nested_type(i));
    if (!s.ok()) return s;
  }
  return Status();
}

// The files of the process-wide registry, in registration order. Naming a
// generated type of each file here also keeps its object file in the link.
std::vector<const pb::FileDescriptor*> StartupFiles() {
  // The annotations file is reached through its http extension, looked up by number in the
  // generated pool; the others are reached through a message type.
  const pb::FieldDescriptor* http_option = pb::DescriptorPool::generated_pool()->FindExtensionByNumber(
      pb::MethodOptions::descriptor(), google::api::http.number());
  return {
      // Well-known types and the call status.
      pb::Any::descriptor()->file(),
      pb::Duration::descriptor()->file(),
      pb::Timestamp::descriptor()->file(),
      pb::Struct::descriptor()->file(),
      google::rpc::Status::descriptor()->file(),
      // The core schema, in byte order of the file names.
      protocol::AccountCreateContract::descriptor()->file(),  // core/Contract.proto
      protocol::Endpoint::descriptor()->file(),               // core/Discover.proto
      protocol::Account::descriptor()->file(),                // core/Kova.proto
      protocol::InventoryItems::descriptor()->file(),         // core/KovaInventoryItems.proto
      // The descriptor schema and the HTTP annotation schemas.
      pb::FileDescriptorProto::descriptor()->file(),
      google::api::HttpRule::descriptor()->file(),
      http_option->file(),
      // The API schema.
      protocol::Return::descriptor()->file(),
  };
}

}  // namespace

// Drops the package, joins the nesting path with underscores, turns a separator plus a lowercase
// letter into the capital alone, then puts the package back. "pkg.Outer.inner_kind" becomes
// "pkg.OuterInnerKind", while "pkg.Outer.Kind" keeps a separator as "pkg.Outer_Kind".
std::string RegisteredEnumName(const pb::EnumDescriptor& e) {
  const std::string& package = e.file()->package();
  std::string_view path = e.full_name();
  if (!package.empty()) path.remove_prefix(package.size() + 1);

  std::string out;
  out.reserve(e.full_name().size());
  if (!package.empty()) {
    out += package;
    out += '.';
  }
  const size_t start = out.size();
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i] == '.' ? '_' : path[i];
    if (c == '_' && i + 1 < path.size() && IsLower(path[i + 1])) {
      // The pre-increment consumes the letter, so the loop does not emit it twice.
      out += ToUpper(path[++i]);
      continue;
    }
    out += c;
  }
  if (out.size() > start) out[start] = ToUpper(out[start]);
  return out;
}

// A duplicate name is reported on standard error and the first registration stays, whereas AddEnum
// returns an error for one.
void Registry::AddMessage(const pb::Descriptor* d) {
  std::string_view name = d->full_name();
  if (messages_.count(name) != 0) {
    std::fprintf(stderr, "proto: duplicate proto type registered: %s\n", d->full_name().c_str());
    return;
  }
  // The generated factory serves only descriptors of the generated pool and keeps ownership of the
  // prototype.
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(d);
  messages_.emplace(name, MessageType{d, prototype});
  message_names_.emplace(d, name);
  order_.push_back(Entry{Entry::Kind::kMessage, name});
}

Status Registry::AddEnum(const pb::EnumDescriptor* e) {
  std::string name = RegisteredEnumName(*e);
  if (enums_.find(name) != enums_.end()) {
    return Status(Code::kAlreadyExists, "proto: duplicate enum registered: " + name);
  }
  // After the move `name` can no longer be relied on, so the lines below take the text from the
  // stored key.
  auto it = enums_.emplace(std::move(name), e).first;
  EnumInfo& info = enum_info_[e];
  info.registered_name = it->first;
  // Aliases, several names for one number, each get an entry, so ValueNumber resolves all of them.
  for (int i = 0; i < e->value_count(); ++i) info.numbers.emplace(e->value(i)->name(), e->value(i)->number());
  order_.push_back(Entry{Entry::Kind::kEnum, it->first});
  return Status();
}

void Registry::AddFile(const pb::FileDescriptor* f) {
  std::string_view name = f->name();
  if (files_.count(name) != 0) return;
  pb::FileDescriptorProto proto;
  // CopyTo leaves out source locations, so the stored bytes carry no comments from the .proto
  // file.
  f->CopyTo(&proto);
  std::string bytes;
  proto.SerializeToString(&bytes);
  files_.emplace(name, Gzip(bytes));
  order_.push_back(Entry{Entry::Kind::kFile, name});
}

// An enum failure returns early: messages and enums already added stay, but AddFile is not
// reached, so unless the file was stored before, LocationOf finds nothing for its types.
Status Registry::AddFileContents(const pb::FileDescriptor* f) {
  for (int i = 0; i < f->message_type_count(); ++i) AddMessageTree(this, f->message_type(i));
  for (int i = 0; i < f->enum_type_count(); ++i) {
    Status s = AddEnum(f->enum_type(i));
    if (!s.ok()) return s;
  }
  for (int i = 0; i < f->message_type_count(); ++i) {
    Status s = AddNestedEnums(this, f->message_type(i));
    if (!s.ok()) return s;
  }
  AddFile(f);
  return Status();
}

const MessageType* Registry::FindMessageType(std::string_view full_name) const {
  auto it = messages_.find(full_name);
  return it == messages_.end() ? nullptr : &it->second;
}

std::unique_ptr<pb::Message> Registry::NewMessage(std::string_view full_name) const {
  const MessageType* t = FindMessageType(full_name);
  if (t == nullptr) return nullptr;
  return std::unique_ptr<pb::Message>(t->prototype->New());
}

std::string_view Registry::FullNameOf(const pb::Descriptor* d) const {
  auto it = message_names_.find(d);
  return it == message_names_.end() ? std::string_view() : it->second;
}

const pb::EnumDescriptor* Registry::FindEnum(std::string_view registered_name) const {
  auto it = enums_.find(registered_name);
  return it == enums_.end() ? nullptr : it->second;
}

std::string_view Registry::RegisteredNameOf(const pb::EnumDescriptor* e) const {
  auto it = enum_info_.find(e);
  return it == enum_info_.end() ? std::string_view() : it->second.registered_name;
}

// Works for an enum that was never registered, unlike ValueNumber, which needs AddEnum's table;
// for an aliased number the pool returns the value defined first.
std::string_view Registry::FindValueName(const pb::EnumDescriptor* e, int number) const {
  // The pool already keeps enumerators in a hash table by number.
  const pb::EnumValueDescriptor* v = e->FindValueByNumber(number);
  return v == nullptr ? std::string_view() : std::string_view(v->name());
}

std::string Registry::ValueName(const pb::EnumDescriptor* e, int number) const {
  std::string_view name = FindValueName(e, number);
  return name.empty() ? std::to_string(number) : std::string(name);
}

std::optional<int> Registry::ValueNumber(const pb::EnumDescriptor* e, std::string_view name) const {
  // Our own table: the pool's FindValueByName wants a std::string.
  auto info = enum_info_.find(e);
  if (info == enum_info_.end()) return std::nullopt;
  auto it = info->second.numbers.find(name);
  if (it == info->second.numbers.end()) return std::nullopt;
  return it->second;
}

// An unknown enum gives an empty string, but an unknown number in a known enum gives its digits,
// such as "7".
std::string Registry::ValueName(std::string_view registered_name, int number) const {
  const pb::EnumDescriptor* e = FindEnum(registered_name);
  return e == nullptr ? std::string() : ValueName(e, number);
}

std::optional<int> Registry::ValueNumber(std::string_view registered_name, std::string_view name) const {
  const pb::EnumDescriptor* e = FindEnum(registered_name);
  if (e == nullptr) return std::nullopt;
  return ValueNumber(e, name);
}

const std::string* Registry::FindFileDescriptorGz(std::string_view file_name) const {
  auto it = files_.find(file_name);
  return it == files_.end() ? nullptr : &it->second;
}

std::optional<Location> Registry::LocationIn(const pb::FileDescriptor* f, std::vector<int> path) const {
  auto it = files_.find(std::string_view(f->name()));
  if (it == files_.end()) return std::nullopt;
  // The Location points into files_, so it must not outlive this registry.
  return Location{it->first, &it->second, std::move(path)};
}

std::optional<Location> Registry::LocationOf(const pb::Descriptor* d) const {
  if (d == nullptr || message_names_.count(d) == 0) return std::nullopt;
  std::vector<int> path;
  // Walking outward collects indexes innermost first, and the reversal puts the top level first: a
  // message at index 2 inside top-level message 5 gives {2, 5}, returned as {5, 2}.
  for (const pb::Descriptor* m = d; m != nullptr; m = m->containing_type()) path.push_back(m->index());
  return LocationIn(d->file(), std::vector<int>(path.rbegin(), path.rend()));
}

std::optional<Location> Registry::LocationOf(const pb::EnumDescriptor* e) const {
  if (e == nullptr || enum_info_.count(e) == 0) return std::nullopt;
  // The enum's own index ends up last: enum 1 in message 0 of top-level message 3 gives {3, 0, 1}.
  std::vector<int> path{e->index()};
  for (const pb::Descriptor* m = e->containing_type(); m != nullptr; m = m->containing_type()) {
    path.push_back(m->index());
  }
  return LocationIn(e->file(), std::vector<int>(path.rbegin(), path.rend()));
}

namespace {

struct GlobalState {
  Registry registry;
  Status status;
};

GlobalState& State() {
  // Built on first use, under the language's one-time initialisation, and
  // never touched again: later readers need no lock.
  static GlobalState* state = [] {
    // Never deleted, so references from Global() stay valid while static destructors run.
    auto* s = new GlobalState;
    for (const pb::FileDescriptor* f : StartupFiles()) {
      s->status = s->registry.AddFileContents(f);
      // Later files are skipped, and this first error stays as the status Init() reports.
      if (!s->status.ok()) break;
    }
    return s;
  }();
  return *state;
}

}  // namespace

// Repeated calls return the same status. Global() hands out the registry even after a failed
// build, so this is where a caller learns of it.
Status Init() { return State().status; }

const Registry& Global() { return State().registry; }

}  // namespace kova::registry
