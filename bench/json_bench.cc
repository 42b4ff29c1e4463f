// JSON mapping: ours against protobuf's own JSON utilities, set as close to
// our settings as they allow (declared field names, defaults left out,
// unknown members ignored), in one run on three fixtures. Ours renders from
// the wire form over the last body, as the gateway does; protobuf renders from
// a parsed message, which spares it the decode, into a string that keeps its
// room from the last run. Parsing: ours produces the wire form, protobuf
// fills a message.
#include <benchmark/benchmark.h>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "api/api.pb.h"
#include "core/Contract.pb.h"
#include "core/Kova.pb.h"
#include "json/json.h"
#include "registry/registry.h"

namespace {

namespace pb = google::protobuf;
namespace registry = kova::registry;

struct Fixture {
  std::string name;
  const pb::Descriptor* type;
  std::string json;
  std::string wire;
  std::unique_ptr<pb::Message> message;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Load(Fixture* f, const std::string& dir) {
  f->json = ReadFile(dir + "/" + f->name + ".json");
  f->message.reset(registry::Global().FindMessageType(f->type->full_name())->prototype->New());
  pb::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  if (f->json.empty() || !pb::util::JsonStringToMessage(f->json, f->message.get(), opts).ok()) {
    std::fprintf(stderr, "json_bench: cannot load fixture %s from %s\n", f->name.c_str(), dir.c_str());
    return false;
  }
  f->wire = f->message->SerializeAsString();
  // Both sides must mean the same message before their speed means anything
  // (the texts differ only in map order: ours sorts the keys).
  kova::StatusOr<std::string> ours = kova::json::Render(f->type, f->wire);
  std::unique_ptr<pb::Message> back(f->message->New());
  if (!ours.ok() || !pb::util::JsonStringToMessage(*ours, back.get(), opts).ok() ||
      !pb::util::MessageDifferencer::Equals(*back, *f->message)) {
    std::fprintf(stderr, "json_bench: renderings of %s differ\n", f->name.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* env = std::getenv("KOVA_FIXTURES");
  std::string dir = env != nullptr ? env : KOVA_FIXTURE_DIR;
  static Fixture fixtures[] = {
      {"block", protocol::Block::descriptor(), "", "", nullptr},
      {"account", protocol::Account::descriptor(), "", "", nullptr},
      {"transfer", protocol::TransferContract::descriptor(), "", "", nullptr},
  };
  for (Fixture& f : fixtures) {
    if (!Load(&f, dir)) return 1;
  }
  for (Fixture& f : fixtures) {
    Fixture* fp = &f;
    benchmark::RegisterBenchmark(("BM_Render/" + f.name + "/ours").c_str(), [fp](benchmark::State& state) {
      std::string out;
      for (auto _ : state) {
        benchmark::DoNotOptimize(kova::json::RenderInto(fp->type, fp->wire, &out));
        benchmark::DoNotOptimize(out);
      }
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fp->json.size()));
    });
    benchmark::RegisterBenchmark(("BM_Render/" + f.name + "/protobuf").c_str(), [fp](benchmark::State& state) {
      pb::util::JsonPrintOptions opts;
      opts.preserve_proto_field_names = true;
      std::string out;
      for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(pb::util::MessageToJsonString(*fp->message, &out, opts));
        benchmark::DoNotOptimize(out);
      }
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fp->json.size()));
    });
    benchmark::RegisterBenchmark(("BM_Parse/" + f.name + "/ours").c_str(), [fp](benchmark::State& state) {
      for (auto _ : state) {
        kova::StatusOr<std::string> wire = kova::json::Parse(fp->json, fp->type);
        benchmark::DoNotOptimize(wire);
      }
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fp->json.size()));
    });
    benchmark::RegisterBenchmark(("BM_Parse/" + f.name + "/protobuf").c_str(), [fp](benchmark::State& state) {
      pb::util::JsonParseOptions opts;
      opts.ignore_unknown_fields = true;
      std::unique_ptr<pb::Message> m(fp->message->New());
      for (auto _ : state) {
        m->Clear();
        benchmark::DoNotOptimize(pb::util::JsonStringToMessage(fp->json, m.get(), opts));
      }
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fp->json.size()));
    });
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
