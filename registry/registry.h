// The message registry: the process-wide directory of the schema. It finds a
// message type by full name ("protocol.Transaction.raw"), an enumeration by
// its registered name ("protocol.Transaction_ResultCode"), and a schema file's
// gzip-compressed FileDescriptorProto by file name ("core/Kova.proto").
//
// It is a thin index over protobuf's generated descriptor pool: it holds
// pointers into that pool plus the few things the pool does not know (which
// types are registered at all, registered enumeration names, the compressed
// file descriptors, the registration order). Types the pool has but the
// registry does not list (google.protobuf.Empty, the wrapper types, map
// entries such as protocol.Account.AssetEntry) are "not found".
//
// Built once: the process entry calls Init() before it reads the command
// line. The registry never changes afterwards, so every event loop reads it
// at the same time without locks. Every pointer, view and reference it hands
// out stays valid for the life of the process.
//
// Registered enumeration names: the package, a point, and the enumeration's
// path below the package joined with "_", after which each "_" followed by a
// lower-case letter is dropped and that letter upper-cased, and a lower-case
// first letter is upper-cased: Transaction.Contract.ContractType gives
// protocol.Transaction_Contract_ContractType, Transaction.Result.code gives
// protocol.Transaction_ResultCode, Return.response_code gives
// protocol.ReturnResponseCode.
#ifndef KOVA_REGISTRY_REGISTRY_H_
#define KOVA_REGISTRY_REGISTRY_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/status.h"

namespace kova::registry {

// A registered message type: its descriptor and the generated default
// instance, from which New() makes empty messages.
struct MessageType {
  const google::protobuf::Descriptor* descriptor = nullptr;
  const google::protobuf::Message* prototype = nullptr;
};

// Where a message type or enumeration is declared: its file's name and
// compressed descriptor, and the index path (position among the file's
// top-level messages or enumerations, then among each parent's nested
// messages, and for a nested enumeration last among the parent's enums).
struct Location {
  std::string_view file_name;
  const std::string* file_descriptor_gz = nullptr;
  std::vector<int> index_path;
};

// One registration, in the order start-up made it.
struct Entry {
  enum class Kind { kMessage, kEnum, kFile };
  Kind kind;
  std::string_view name;  // full name, registered enumeration name, or file name
};

// The registered name of `e`, computed from its path (see the file comment).
std::string RegisteredEnumName(const google::protobuf::EnumDescriptor& e);

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // ---- Registration, start-up only. REQUIRES: no concurrent lookups. ----

  // Registers `d` under its full name. A second registration of the name keeps
  // the first and writes "proto: duplicate proto type registered: <name>" to
  // standard error. REQUIRES: `d` is in the generated pool.
  void AddMessage(const google::protobuf::Descriptor* d);

  // Registers `e` under RegisteredEnumName(*e). A second registration of the
  // name changes nothing and returns an error whose message is
  // "proto: duplicate enum registered: <name>"; start-up must stop on it.
  Status AddEnum(const google::protobuf::EnumDescriptor* e);

  // Keeps the gzip-compressed FileDescriptorProto of `f` under its name. A
  // second registration of a file keeps the first.
  void AddFile(const google::protobuf::FileDescriptor* f);

  // Registers all of `f`: its messages in declaration order, each followed at
  // once by its nested messages (depth first, map entries left out); then its
  // enumerations, top-level first, then the nested ones in the order of their
  // messages; then the file itself. Stops at the first duplicate enum.
  Status AddFileContents(const google::protobuf::FileDescriptor* f);

  // ---- Lookups, from any thread once registration is over. ----

  // The message type registered under `full_name` (exact match, letter case
  // included), or nullptr.
  const MessageType* FindMessageType(std::string_view full_name) const;
  const google::protobuf::Descriptor* FindMessage(std::string_view full_name) const {
    const MessageType* t = FindMessageType(full_name);
    return t == nullptr ? nullptr : t->descriptor;
  }
  // A new empty message of the type registered under `full_name`, or nullptr.
  std::unique_ptr<google::protobuf::Message> NewMessage(std::string_view full_name) const;

  // The full name `d` is registered under; empty when `d` is not registered.
  std::string_view FullNameOf(const google::protobuf::Descriptor* d) const;

  // The enumeration registered under `registered_name`, or nullptr.
  const google::protobuf::EnumDescriptor* FindEnum(std::string_view registered_name) const;

  // The name `e` is registered under; empty when `e` is not registered. This
  // is how a field of enumeration type finds its maps.
  std::string_view RegisteredNameOf(const google::protobuf::EnumDescriptor* e) const;

  // The name of the enumerator of `e` that declares `number`; empty when none
  // does. REQUIRES: `e` registered.
  std::string_view FindValueName(const google::protobuf::EnumDescriptor* e, int number) const;
  // As FindValueName, but an undeclared number answers its decimal text ("30").
  std::string ValueName(const google::protobuf::EnumDescriptor* e, int number) const;
  // The number of the enumerator of `e` named `name` (exact match), if any;
  // nullopt too when `e` is not registered. Allocates nothing.
  std::optional<int> ValueNumber(const google::protobuf::EnumDescriptor* e, std::string_view name) const;

  // The same three by registered enumeration name; an unregistered name gives
  // empty / "" / nullopt.
  std::string ValueName(std::string_view registered_name, int number) const;
  std::optional<int> ValueNumber(std::string_view registered_name, std::string_view name) const;

  // The gzip-compressed FileDescriptorProto of the file registered as
  // `file_name`, or nullptr.
  const std::string* FindFileDescriptorGz(std::string_view file_name) const;

  // Where a registered type is declared; nullopt for an unregistered one.
  std::optional<Location> LocationOf(const google::protobuf::Descriptor* d) const;
  std::optional<Location> LocationOf(const google::protobuf::EnumDescriptor* e) const;

  // Every registration in the order it was made.
  const std::vector<Entry>& registration_order() const { return order_; }

 private:
  // Heterogeneous lookup so a string_view finds a std::string key.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using NameEq = std::equal_to<>;

  std::optional<Location> LocationIn(const google::protobuf::FileDescriptor* f,
                                     std::vector<int> path) const;

  // Keys view strings owned by the descriptor pool, which outlives us.
  std::unordered_map<std::string_view, MessageType> messages_;
  std::unordered_map<const google::protobuf::Descriptor*, std::string_view> message_names_;
  // Registered enumeration names are ours, so the enum table owns its keys.
  std::unordered_map<std::string, const google::protobuf::EnumDescriptor*, NameHash, NameEq> enums_;
  struct EnumInfo {
    std::string_view registered_name;
    std::unordered_map<std::string_view, int> numbers;  // enumerator name -> number
  };
  std::unordered_map<const google::protobuf::EnumDescriptor*, EnumInfo> enum_info_;
  std::unordered_map<std::string_view, std::string> files_;
  std::vector<Entry> order_;
};

// Fills the process-wide registry: the well-known types (Any, Duration,
// Timestamp, Struct, Value, ListValue, NullValue) and google.rpc.Status; the
// four core schema files in byte order of their names; the descriptor and
// HTTP annotation schemas; "api/api.proto". Call once from the process entry
// before the command line is read; later calls return the first result and do
// nothing. A non-OK result (a duplicate enumeration) must stop start-up.
Status Init();

// The process-wide registry. Filled on first use if Init() has not run yet,
// with the same result. Safe from every thread; lives until the process ends.
const Registry& Global();

}  // namespace kova::registry

#endif  // KOVA_REGISTRY_REGISTRY_H_
