// Per-type tables that drive the JSON renderer and parser: for every message
// type its fields in declaration order with their kinds, wire types, quoted
// member names and a dense index by field number, and for every enumeration
// its names by number and numbers by name; a type of the compiled-in schema
// also gets its generated renderer (json/generated.h). Built once, so that no
// rendering or parsing looks anything up in the descriptor pool or the
// registry by name, except the one registry lookup per google.protobuf.Any.
//
// Schema::Default() builds the tables of every type the message registry
// holds the first time it is called and never changes them afterwards;
// lookups from any thread need no lock. Tables for a descriptor outside the
// registry (tests, dynamic pools) are built on first use under a mutex and
// live as long as the process. Every pointer handed out stays valid for the
// life of the process.
#ifndef KOVA_JSON_SCHEMA_H_
#define KOVA_JSON_SCHEMA_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace kova::json {

// Maps names to small integers by open addressing; built once, read-only.
class NameIndex {
 public:
  void Add(std::string_view name, int32_t value);  // first addition of a name wins
  void Finish();  // REQUIRES: called once after the last Add, before Find
  // The value of `name`, or -1.
  int32_t Find(std::string_view name) const;

 private:
  struct Slot {
    std::string_view name;
    int32_t value = -1;
  };
  std::vector<std::string> names_;
  std::vector<int32_t> values_;
  std::vector<Slot> slots_;
  uint32_t mask_ = 0;
};

enum class Kind : uint8_t {
  kInt32, kSInt32, kSFixed32, kUInt32, kFixed32,
  kInt64, kSInt64, kSFixed64, kUInt64, kFixed64,
  kBool, kEnum, kFloat, kDouble, kString, kBytes, kMessage,
};

enum class WellKnown : uint8_t { kNone, kAny, kDuration, kTimestamp, kStruct, kValue, kListValue };

// Wire types.
enum : uint8_t { kVarint = 0, kFixed64Wire = 1, kLengthDelimited = 2, kStartGroup = 3, kEndGroup = 4,
                 kFixed32Wire = 5 };

struct EnumTable {
  const google::protobuf::EnumDescriptor* descriptor = nullptr;
  std::string registered_name;  // "protocol.Transaction_ResultCode"
  // Enumerators by number: a dense table from min_number when the range is
  // small, else a sorted list.
  int32_t min_number = 0;
  std::vector<int16_t> dense;  // index into names, or -1
  std::vector<std::pair<int32_t, int16_t>> sparse;
  std::vector<std::string> quoted_names;  // "\"SUCESS\""
  std::vector<int32_t> numbers;           // parallel to quoted_names
  NameIndex by_name;                      // enumerator name -> index into numbers

  // The quoted name of `number`, or nullptr when no enumerator declares it.
  const std::string* QuotedName(int32_t number) const;
};

struct MessageTable;
class Renderer;

// How a one-pass rendering of a message ended: written, not in the form the
// one-pass renderer reads (nothing useful written: the general walk takes the
// message), or failed (the error is in the renderer).
enum class Pass : uint8_t { kDone, kNotTaken, kFailed };

// A renderer generated for one message type (json/generated.h): renders the
// fields at [p, end) as the members of an object, its "{" and "@type" member
// already written when `typed`.
using GeneratedRenderer = Pass (*)(Renderer& r, const MessageTable& t, const char* p, const char* end, int depth,
                                   bool typed);

// The generated renderers by type, with each type's field numbers in
// declaration order to check them against the descriptor they are used for.
struct GeneratedType {
  const char* full_name;
  const uint32_t* numbers;
  size_t field_count;
  GeneratedRenderer render;
};
extern const GeneratedType kGeneratedTypes[];
extern const size_t kGeneratedTypeCount;

struct FieldTable {
  const google::protobuf::FieldDescriptor* descriptor = nullptr;
  uint32_t number = 0;
  Kind kind = Kind::kInt32;
  uint8_t wire_type = 0;  // of one element
  bool repeated = false;
  bool is_map = false;
  bool packable = false;  // repeated numeric: packed or not on the wire
  int16_t oneof = -1;     // index of its oneof, or -1
  std::string name;       // declared name
  std::string json_name;
  std::string member;     // "\"raw_data\":"
  std::string tag;        // the encoded tag of one element (packed fields: wire type 2)
  std::string full_name;  // "protocol.Transaction.raw_data", for error texts
  std::string type_text;  // "int64", "repeated bytes", "map<string, int64>", message name
  std::string element_type_text;
  const MessageTable* message = nullptr;  // message element or map entry
  const EnumTable* enumeration = nullptr;
};

struct MessageTable {
  const google::protobuf::Descriptor* descriptor = nullptr;
  std::string full_name;
  WellKnown well_known = WellKnown::kNone;
  bool is_map_entry = false;
  int oneof_count = 0;
  std::vector<FieldTable> fields;  // declaration order
  std::vector<int16_t> by_number;  // field number -> index into fields, or -1
  NameIndex by_name;  // declared and JSON names -> index * 2 + (1 for the JSON name)
  // The type's generated renderer, for a type of the compiled-in schema.
  GeneratedRenderer render = nullptr;

  // The index of the field numbered `number`, or -1.
  int Slot(uint32_t number) const {
    if (number < by_number.size()) return by_number[number];
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].number == number) return static_cast<int>(i);
    return -1;
  }
};

class Schema {
 public:
  // The tables of every registered type, plus anything built later on demand.
  static Schema& Default();

  // The table of `d`, built on first use if `d` is not registered.
  const MessageTable* Table(const google::protobuf::Descriptor* d);

  // The table of the type registered under `full_name`, or nullptr (not
  // registered: map entries, google.protobuf.Empty, the wrapper types, ...).
  const MessageTable* Resolve(std::string_view full_name);

 private:
  Schema();
  MessageTable* Build(const google::protobuf::Descriptor* d);  // REQUIRES: mu_ held or start-up
  const EnumTable* BuildEnum(const google::protobuf::EnumDescriptor* e);

  // Filled in the constructor, read-only afterwards.
  std::unordered_map<const google::protobuf::Descriptor*, MessageTable*> fixed_;
  // The registry's names, resolved once.
  std::unordered_map<std::string_view, const MessageTable*> registered_;

  std::mutex mu_;  // guards extra_ and building after start-up
  std::unordered_map<const google::protobuf::Descriptor*, MessageTable*> extra_;
  std::vector<std::unique_ptr<MessageTable>> messages_;
  std::unordered_map<const google::protobuf::EnumDescriptor*, std::unique_ptr<EnumTable>> enums_;
  bool started_ = false;
};

}  // namespace kova::json

#endif  // KOVA_JSON_SCHEMA_H_
