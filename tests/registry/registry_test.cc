// Registry look-ups as the JSON mapping and the error renderer make them, the
// registration order and duplicate rules, and the compressed file descriptors.
#include "registry/registry.h"

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/empty.pb.h>

#include "api/api.pb.h"
#include "core/Contract.pb.h"
#include "core/Discover.pb.h"
#include "core/Kova.pb.h"

namespace kova::registry {
namespace {

namespace pb = google::protobuf;

// The process-wide registry is filled once before the first test of the suite, and r refers to
// that same object in each test. The tests of this fixture only read from it, so they can run in
// any order; a test that adds entries needs a Registry of its own, as in RegistryDuplicatesTest.
class RegistryTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(Init().ok()); }
  const Registry& r = Global();
};

// Sends each name through FindMessage and NewMessage, which have to agree: both null for an
// unknown name, both set for a registered one. FullNameOf then takes the descriptor back to the
// name, closing the circle.
TEST_F(RegistryTest, MessageTypesByFullName) {
  const struct {
    const char* name;
    bool found;
  } kCases[] = {
      {"protocol.Transaction.Contract", true},
      {"protocol.Transaction_Contract", false},  // nested names join with points
      {"protocol.Transaction.raw", true},
      {"protocol.acuthrity", true},
      {"protocol.Acuthrity", false},  // letter case counts
      {"protocol.VoteWitnessContract.Vote", true},
      {"protocol.InventoryItems", true},
      {"protocol.TransactionLimit", true},
      {"protocol.Account.AssetEntry", false},  // map entries are not types
      {"protocol.Transaction.Result.code", false},  // an enumeration, not a message
      {"type.googleapis.com/protocol.TransferContract", false},
      {"", false},
      {"google.protobuf.Any", true},
      {"google.protobuf.Duration", true},
      {"google.protobuf.Timestamp", true},
      {"google.protobuf.Struct", true},
      {"google.protobuf.Value", true},
      {"google.protobuf.ListValue", true},
      {"google.protobuf.Struct.FieldsEntry", false},
      {"google.rpc.Status", true},
      {"google.protobuf.Empty", false},
      {"google.protobuf.Int64Value", false},
      {"google.protobuf.StringValue", false},
      {"google.protobuf.FieldMask", false},
      {"google.api.HttpRule", true},
      {"google.protobuf.MethodOptions", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const pb::Descriptor* d = r.FindMessage(c.name);
    std::unique_ptr<pb::Message> m = r.NewMessage(c.name);
    // Both calls were made before this branch, so a miss is shown to be a plain null from either
    // of them.
    if (!c.found) {
      EXPECT_EQ(d, nullptr);
      EXPECT_EQ(m, nullptr);
      continue;
    }
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->full_name(), c.name);
    EXPECT_EQ(r.FullNameOf(d), c.name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetDescriptor(), d);
    // A message that was just created has no field set and so serialises to zero bytes.
    EXPECT_EQ(m->ByteSizeLong(), 0u);
  }
  // The reverse look-up answers only for registered types.
  EXPECT_EQ(r.FullNameOf(pb::Empty::descriptor()), "");
  // A map field has a nested entry type made by protoc, here protocol.Account.AssetEntry. It can
  // be reached through the field's descriptor although it is not registered, and the answer for it
  // is an empty string.
  EXPECT_EQ(r.FullNameOf(r.FindMessage("protocol.Account")->FindFieldByName("asset")->message_type()), "");
}

// Enumerations are registered under a name that differs from the descriptor's full name when they
// are nested. Mostly the enclosing names are joined by underscores, as in
// Transaction_Contract_ContractType, but Transaction.Result.code becomes Transaction_ResultCode
// and Return.response_code becomes ReturnResponseCode. The rows with nullptr hold the dotted full
// names and the purely mechanical forms, which must not be found.
TEST_F(RegistryTest, EnumerationsByRegisteredName) {
  const struct {
    const char* registered;
    const char* full_name;  // nullptr: not registered under this name
  } kCases[] = {
      {"protocol.AccountType", "protocol.AccountType"},
      {"protocol.ReasonCode", "protocol.ReasonCode"},
      {"protocol.Transaction_Contract_ContractType", "protocol.Transaction.Contract.ContractType"},
      {"protocol.Transaction_ResultCode", "protocol.Transaction.Result.code"},
      {"protocol.BlockInventory_Type", "protocol.BlockInventory.Type"},
      {"protocol.Inventory_InventoryType", "protocol.Inventory.InventoryType"},
      {"protocol.Items_ItemType", "protocol.Items.ItemType"},
      {"protocol.ReturnResponseCode", "protocol.Return.response_code"},
      {"google.protobuf.NullValue", "google.protobuf.NullValue"},
      {"google.protobuf.FieldDescriptorProto_Type", "google.protobuf.FieldDescriptorProto.Type"},
      {"protocol.Transaction.Result.code", nullptr},
      {"protocol.Transaction_Result_code", nullptr},
      {"protocol.Return_response_code", nullptr},
      {"protocol.Transaction.Contract.ContractType", nullptr},
      {"protocol.accountType", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.registered);
    const pb::EnumDescriptor* e = r.FindEnum(c.registered);
    if (c.full_name == nullptr) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->full_name(), c.full_name);
    // The registry's reverse look-up and the free function, which gets only the descriptor, must
    // give the same name.
    EXPECT_EQ(r.RegisteredNameOf(e), c.registered);
    EXPECT_EQ(RegisteredEnumName(*e), c.registered);
  }
}

// Walks from a message's field to its enumeration, then to the registered name and back. The last
// step compares descriptor pointers, so the enumeration found by name must be the very one the
// field uses, not just one with an equal name.
TEST_F(RegistryTest, EveryEnumFieldFindsItsMaps) {
  const struct {
    const char* message;
    const char* field;
    const char* registered;
  } kCases[] = {
      {"protocol.Account", "type", "protocol.AccountType"},
      {"protocol.AccountCreateContract", "type", "protocol.AccountType"},
      {"protocol.DisconnectMessage", "reason", "protocol.ReasonCode"},
      {"protocol.Transaction.Contract", "type", "protocol.Transaction_Contract_ContractType"},
      {"protocol.Transaction.Result", "ret", "protocol.Transaction_ResultCode"},
      {"protocol.BlockInventory", "type", "protocol.BlockInventory_Type"},
      {"protocol.Inventory", "type", "protocol.Inventory_InventoryType"},
      {"protocol.Items", "type", "protocol.Items_ItemType"},
      {"protocol.Return", "code", "protocol.ReturnResponseCode"},
      {"google.protobuf.Value", "null_value", "google.protobuf.NullValue"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const pb::Descriptor* d = r.FindMessage(c.message);
    ASSERT_NE(d, nullptr);
    const pb::FieldDescriptor* f = d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    // enum_type() is null for a field that is not an enumeration, so this stops a wrong row before
    // the look-ups use the pointer.
    ASSERT_NE(f->enum_type(), nullptr);
    EXPECT_EQ(r.RegisteredNameOf(f->enum_type()), c.registered);
    EXPECT_EQ(r.FindEnum(c.registered), f->enum_type());
  }
}

// Two look-ups by number differ on a number without an enumerator: ValueName answers its decimal
// text, while FindValueName answers an empty string. For ContractType 30 that is "30" against "".
TEST_F(RegistryTest, EnumeratorNamesAndNumbers) {
  const struct {
    const char* registered;
    int number;
    const char* name;  // what the number answers
  } kByNumber[] = {
      {"protocol.Transaction_Contract_ContractType", 20, "CustomContract"},
      {"protocol.Transaction_Contract_ContractType", 30, "30"},
      {"protocol.Transaction_Contract_ContractType", 17, "17"},
      {"protocol.ReasonCode", 255, "UNKNOWN"},
      {"protocol.ReasonCode", 3, "3"},
      {"protocol.ReasonCode", -1, "-1"},
      {"protocol.Transaction_ResultCode", 0, "SUCESS"},
      {"protocol.ReturnResponseCode", 4, "BANDWITH_ERROR"},
      {"protocol.ReturnResponseCode", 15, "15"},
      {"protocol.Items_ItemType", 1, "QEL"},
      {"protocol.Inventory_InventoryType", 0, "QEL"},
  };
  for (const auto& c : kByNumber) {
    SCOPED_TRACE(std::string(c.registered) + " " + std::to_string(c.number));
    EXPECT_EQ(r.ValueName(c.registered, c.number), c.name);
    // A row expects an undeclared number when its name is the number's own decimal text. 17 with
    // "17" is undeclared, 20 with "CustomContract" is declared. This works because an enumerator's
    // name cannot start with a digit or a minus sign.
    const bool declared = c.name != std::to_string(c.number);
    EXPECT_EQ(r.FindValueName(r.FindEnum(c.registered), c.number), declared ? c.name : "");
  }
  // The opposite direction. QEL stands in two enumerations, as 1 in Items_ItemType and 0 in
  // Inventory_InventoryType, so the look-up has to stay within the enumeration named.
  const struct {
    const char* registered;
    const char* name;
    std::optional<int> number;
  } kByName[] = {
      {"protocol.Items_ItemType", "QEL", 1},
      {"protocol.Inventory_InventoryType", "QEL", 0},
      {"protocol.BlockInventory_Type", "ADVTISE", 1},
      {"protocol.BlockInventory_Type", "ADVERTISE", std::nullopt},
      {"protocol.ReasonCode", "PEER_QUITING", 8},
      {"protocol.ReturnResponseCode", "bandwith_error", std::nullopt},  // exact match only
      {"protocol.ReturnResponseCode", "4", std::nullopt},               // numbers are not names
      {"protocol.AccountType", "Contract", 2},
      {"protocol.NoSuchEnum", "X", std::nullopt},
  };
  for (const auto& c : kByName) {
    SCOPED_TRACE(std::string(c.registered) + " " + c.name);
    EXPECT_EQ(r.ValueNumber(c.registered, c.name), c.number);
  }
  // With an unknown enumeration ValueName gives an empty string; the decimal text is kept for
  // known enumerations with an undeclared number.
  EXPECT_EQ(r.ValueName("protocol.NoSuchEnum", 0), "");
}

std::vector<std::string> Names(const Registry& r, std::string_view file) {
  // The entries that belong to `file`, in registration order.
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  std::vector<std::string> out;
  // An entry carries a kind and a name but the file has to be found by look-up. Messages and
  // enumerations are looked up in r and dereferenced at once, which relies on each entry in the
  // order being findable under its own name. A file is looked up in protobuf's generated pool, and
  // an entry for which f stays null is left out.
  for (const Entry& e : r.registration_order()) {
    const pb::FileDescriptor* f = nullptr;
    if (e.kind == Entry::Kind::kMessage) f = r.FindMessage(e.name)->file();
    if (e.kind == Entry::Kind::kEnum) f = r.FindEnum(e.name)->file();
    if (e.kind == Entry::Kind::kFile) f = pool->FindFileByName(std::string(e.name));
    if (f != nullptr && f->name() == file) out.emplace_back(e.name);
  }
  return out;
}

// Checks the order in two steps: first the sequence of files alone, then the entries within single
// files by way of Names. Within a file the messages come first, then the enumerations, then the
// file itself.
TEST_F(RegistryTest, RegistrationOrder) {
  std::vector<std::string> files;
  for (const Entry& e : r.registration_order()) {
    if (e.kind == Entry::Kind::kFile) files.emplace_back(e.name);
  }
  // Comparing whole vectors checks order, number and absence of extras together, so a file added
  // to the registration must be added here at its place too. Imported files precede their
  // importers, for example http.proto and descriptor.proto before annotations.proto.
  EXPECT_EQ(files, (std::vector<std::string>{
                       "google/protobuf/any.proto", "google/protobuf/duration.proto",
                       "google/protobuf/timestamp.proto", "google/protobuf/struct.proto",
                       "google/rpc/status.proto", "core/Contract.proto", "core/Discover.proto",
                       "core/Kova.proto", "core/KovaInventoryItems.proto",
                       "google/protobuf/descriptor.proto", "google/api/http.proto",
                       "google/api/annotations.proto", "api/api.proto"}));

  const std::string p = "protocol.";
  std::vector<std::string> kova;
  // A message is directly followed by its nested messages, so Transaction comes before
  // Transaction.Contract, Transaction.Result and Transaction.raw. Enumerations wait until all
  // messages are through, top-level ones before nested ones. The list has 28 messages and 7
  // enumerations, and the map entry Account.AssetEntry has no place in it.
  for (const char* n :
       {"AccountId", "Vote", "Account", "Account.Frozen", "acuthrity", "permision", "Witness", "Votes",
        "TXOutput", "TXInput", "TXInput.raw", "TXOutputs", "Transaction", "Transaction.Contract",
        "Transaction.Result", "Transaction.raw", "BlockHeader", "BlockHeader.raw", "Block",
        "ChainInventory", "ChainInventory.BlockId", "BlockInventory", "BlockInventory.BlockId",
        "Inventory", "Items", "DynamicProperties", "DisconnectMessage", "HelloMessage", "AccountType",
        "ReasonCode", "Transaction_Contract_ContractType", "Transaction_ResultCode",
        "BlockInventory_Type", "Inventory_InventoryType", "Items_ItemType"}) {
    kova.push_back(p + n);
  }
  kova.push_back("core/Kova.proto");
  EXPECT_EQ(Names(r, "core/Kova.proto"), kova);

  std::vector<std::string> api;
  // ReturnResponseCode is declared inside Return, the first message, yet it stands behind the last
  // message because enumerations form a group of their own.
  for (const char* n : {"Return", "BlockReference", "AccountList", "WitnessList", "AssetIssueList",
                        "BlockList", "TransactionList", "NodeList", "Node", "Address", "EmptyMessage",
                        "NumberMessage", "BytesMessage", "TimeMessage", "BlockLimit", "TransactionLimit",
                        "ReturnResponseCode"}) {
    api.push_back(p + n);
  }
  api.push_back("api/api.proto");
  EXPECT_EQ(Names(r, "api/api.proto"), api);

  std::vector<std::string> contract;
  // There is no enumeration in this list, so the file's entry follows directly after the last
  // message.
  for (const char* n : {"AccountCreateContract", "AccountUpdateContract", "TransferContract",
                        "TransferAssetContract", "VoteAssetContract", "VoteWitnessContract",
                        "VoteWitnessContract.Vote", "WitnessCreateContract", "WitnessUpdateContract",
                        "AssetIssueContract", "ParticipateAssetIssueContract", "DeployContract",
                        "FreezeBalanceContract", "UnfreezeBalanceContract", "WithdrawBalanceContract"}) {
    contract.push_back(p + n);
  }
  contract.push_back("core/Contract.proto");
  EXPECT_EQ(Names(r, "core/Contract.proto"), contract);

  EXPECT_EQ(Names(r, "core/Discover.proto"),
            (std::vector<std::string>{"protocol.Endpoint", "protocol.PingMessage", "protocol.PongMessage",
                                      "protocol.FindNeighbours", "protocol.Neighbours",
                                      "core/Discover.proto"}));
  EXPECT_EQ(Names(r, "core/KovaInventoryItems.proto"),
            (std::vector<std::string>{"protocol.InventoryItems", "core/KovaInventoryItems.proto"}));
  // NullValue comes after ListValue here because it is an enumeration, and the map entry
  // Struct.FieldsEntry leaves no trace between Struct and Value.
  EXPECT_EQ(Names(r, "google/protobuf/struct.proto"),
            (std::vector<std::string>{"google.protobuf.Struct", "google.protobuf.Value",
                                      "google.protobuf.ListValue", "google.protobuf.NullValue",
                                      "google/protobuf/struct.proto"}));
}

// Unpacks a gzip stream through a fixed buffer and appends each round's output. A failure is
// recorded as a test failure but does not stop the function, so the caller still gets whatever was
// unpacked and its parse has to cope with it.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 selects the largest window, and adding 16 makes zlib accept the gzip wrapping only; a bare
  // zlib stream would end in an error.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  char buf[4096];
  // The cast is needed because next_in is not declared const by default; inflate reads the input
  // without changing it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // The loop ends with the stream or with the first error, such as Z_BUF_ERROR when the input is
  // cut short. The limit of 1000 rounds allows at most 1000 * 4096 = 4096000 bytes; beyond that rc
  // is still Z_OK and the check for Z_STREAM_END fails.
  for (int rounds = 0; rc == Z_OK && rounds < 1000; ++rounds) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the unused rest of the buffer: with 96 bytes left over, 4096 - 96 = 4000 bytes
    // are appended.
    out.append(buf, sizeof(buf) - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// The name an index path leads to inside a FileDescriptorProto.
std::string Follow(const pb::FileDescriptorProto& file, const std::vector<int>& path, bool is_enum) {
  // Top-level enumerations are numbered in a list apart from the messages, so {0} alone is
  // ambiguous and needs is_enum to pick the list.
  if (path.size() == 1 && is_enum) return file.enum_type(path[0]).name();
  const pb::DescriptorProto* m = &file.message_type(path[0]);
  std::string name = m->name();
  // For an enumeration the last index picks from enum_type, so the walk through nested messages
  // stops one earlier. With {10, 0, 0} last is 2: the loop takes only path[1], Contract, and
  // path.back() then selects ContractType.
  const size_t last = is_enum ? path.size() - 1 : path.size();
  for (size_t i = 1; i < last; ++i) {
    m = &m->nested_type(path[i]);
    name += "." + m->name();
  }
  if (is_enum) name += "." + m->enum_type(path.back()).name();
  return name;
}

// Ties the registry's index paths to the real descriptor: LocationOf must give the expected file
// and path, and following that path in the unpacked FileDescriptorProto must lead back to the
// type's full name. Indexes count per level, so Transaction is 10 although more entries precede it
// in registration order, where nested messages are listed too.
TEST_F(RegistryTest, FileDescriptorsAndIndexPaths) {
  const struct {
    const char* type;  // a message full name, or an enumeration's registered name
    bool is_enum;
    const char* file;
    std::vector<int> path;
  } kCases[] = {
      {"protocol.Transaction", false, "core/Kova.proto", {10}},
      {"protocol.Transaction.Contract", false, "core/Kova.proto", {10, 0}},
      {"protocol.Transaction.raw", false, "core/Kova.proto", {10, 2}},
      {"protocol.Transaction_Contract_ContractType", true, "core/Kova.proto", {10, 0, 0}},
      {"protocol.Transaction_ResultCode", true, "core/Kova.proto", {10, 1, 0}},
      {"protocol.AccountType", true, "core/Kova.proto", {0}},
      {"protocol.ReasonCode", true, "core/Kova.proto", {1}},
      {"protocol.Return", false, "api/api.proto", {0}},
      {"protocol.ReturnResponseCode", true, "api/api.proto", {0, 0}},
      {"protocol.VoteWitnessContract.Vote", false, "core/Contract.proto", {5, 0}},
      {"protocol.Neighbours", false, "core/Discover.proto", {4}},
      {"google.rpc.Status", false, "google/rpc/status.proto", {0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    std::optional<Location> at =
        c.is_enum ? r.LocationOf(r.FindEnum(c.type)) : r.LocationOf(r.FindMessage(c.type));
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->file_name, c.file);
    EXPECT_EQ(at->index_path, c.path);
    // Compares pointers, not contents: the location must refer to the same stored bytes that the
    // look-up by file name returns. It stops the test on a mismatch because the pointer is
    // dereferenced next.
    ASSERT_EQ(at->file_descriptor_gz, r.FindFileDescriptorGz(c.file));

    pb::FileDescriptorProto file;
    ASSERT_TRUE(file.ParseFromString(Gunzip(*at->file_descriptor_gz)));
    EXPECT_EQ(file.name(), c.file);
    // A row names an enumeration by its registered name, which cannot be compared with a path of
    // descriptor names. The full name is taken from the descriptor instead:
    // protocol.Transaction_ResultCode turns into protocol.Transaction.Result.code.
    const std::string full = c.is_enum ? r.FindEnum(c.type)->full_name() : std::string(c.type);
    EXPECT_EQ(file.package() + "." + Follow(file, c.path, c.is_enum), full);
  }
  const std::string* api = r.FindFileDescriptorGz("api/api.proto");
  ASSERT_NE(api, nullptr);
  ASSERT_GE(api->size(), 2u);
  EXPECT_EQ(api->substr(0, 2), "\x1f\x8b");  // gzip, not bare zlib
  pb::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(Gunzip(*api)));
  // Services and imports are not reached by index paths, so their numbers are checked directly to
  // show that they survive in the stored descriptor.
  EXPECT_EQ(file.service_size(), 4);
  EXPECT_EQ(file.dependency_size(), 3);

  // Files are known by their full import path, so "core/Kova.proto" is found but its last part
  // alone is not.
  EXPECT_EQ(r.FindFileDescriptorGz("Kova.proto"), nullptr);
  EXPECT_EQ(r.FindFileDescriptorGz("google/protobuf/empty.proto"), nullptr);
  // Types that are not registered have no location, even when their descriptor is at hand: first
  // the map entry, then a message from a file outside the registry.
  EXPECT_FALSE(r.LocationOf(r.FindMessage("protocol.Account")->FindFieldByName("asset")->message_type()));
  EXPECT_FALSE(r.LocationOf(pb::Empty::descriptor()));
}

// Works on registries of its own so that the deliberate duplicates do not reach the global one. A
// repeated message is only reported on standard error and the first one stays; a repeated
// enumeration comes back as a failed Status.
TEST(RegistryDuplicatesTest, MessageWarnsAndKeepsTheFirstEnumStops) {
  Registry r;
  ASSERT_TRUE(r.AddFileContents(protocol::Endpoint::descriptor()->file()).ok());

  testing::internal::CaptureStderr();
  r.AddMessage(protocol::Endpoint::descriptor());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "proto: duplicate proto type registered: protocol.Endpoint\n");
  EXPECT_EQ(r.FindMessage("protocol.Endpoint"), protocol::Endpoint::descriptor());
  EXPECT_EQ(r.registration_order().size(), 6u);  // five messages and the file, nothing added

  // An enumeration can be added by itself: it belongs to core/Kova.proto, while this registry has
  // so far received only the file of Endpoint.
  ASSERT_TRUE(r.AddEnum(protocol::AccountType_descriptor()).ok());
  Status again = r.AddEnum(protocol::AccountType_descriptor());
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "proto: duplicate enum registered: protocol.AccountType");

  // A whole file twice: each message warns and is kept, the first
  // enumeration stops the registration.
  Registry twice;
  const pb::FileDescriptor* kova = protocol::Account::descriptor()->file();
  ASSERT_TRUE(twice.AddFileContents(kova).ok());
  const size_t entries = twice.registration_order().size();
  testing::internal::CaptureStderr();
  // The second pass meets the messages first and warns for each, then fails at AccountType, the
  // first enumeration in the order, and so does not get as far as the file's own entry.
  Status second = twice.AddFileContents(kova);
  std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(second.message(), "proto: duplicate enum registered: protocol.AccountType");
  // One line per message: 20 top-level and 8 nested ones make 28.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 28);
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(warnings.rfind("proto: duplicate proto type registered: protocol.AccountId\n", 0), 0u);
  // Neither the repeated messages nor the refused enumeration may leave an entry behind.
  EXPECT_EQ(twice.registration_order().size(), entries);
}

// Works whether or not the fixture above has already called Init in this process: the size is
// taken after one call that must succeed and must be unchanged after another. A second call that
// registered the files again would meet duplicate enumerations and fail.
TEST(RegistryInitTest, InitIsIdempotent) {
  EXPECT_TRUE(Init().ok());
  const size_t size = Global().registration_order().size();
  EXPECT_TRUE(Init().ok());
  EXPECT_EQ(Global().registration_order().size(), size);
  EXPECT_EQ(&Global(), &Global());
}

}  // namespace
}  // namespace kova::registry
