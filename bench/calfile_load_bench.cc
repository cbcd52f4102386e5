// Load time of realistic calibration files next to the time the Protocol
// Buffers runtime alone needs to parse the same bytes.
//
// A load reads the file (bounded), parses it, checks the metadata and runs
// the whole-file check. Its overhead on top of the bare parse, (load -
// parse) / parse, is reported as the counter "overhead" and must stay
// within 1.5.
//
// Files: "factory" (four native CGCs, regammas, gamuts: a factory file) and
// "complete" (twelve CGCs of 3 x 4913 values plus every other table kind),
// both from the panel fixture, in binary and text form.
#include <android-base/logging.h>
#include <benchmark/benchmark.h>
#include <google/protobuf/text_format.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "kest/store/kest_pb_storage.h"
#include "support/panel_fixture.h"
#include "support/temp_dir.h"

namespace {

using Storage =
    lumetra::proto::kest::tavo::TavoPbStorage<lumetra::proto::tavo::TavoLumetraCalibration>;
using Message = lumetra::proto::tavo::TavoLumetraCalibration;

struct Input {
  std::string path;
  std::string bytes;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Files written once per process into a temporary directory.
const Input& GetInput(bool complete, bool text) {
  static lumetra::test::TempDir* dir = new lumetra::test::TempDir();
  static std::map<int, Input> inputs;
  const int key = (complete ? 2 : 0) + (text ? 1 : 0);
  auto it = inputs.find(key);
  if (it != inputs.end()) return it->second;
  // The sink is dropped; the log lines of a load are still formatted.
  android::base::SetLogger([](android::base::LogId, android::base::LogSeverity, const char*,
                              const char*, unsigned int, const char*) {});
  const lumetra::test::PanelModel model = lumetra::test::PanelModel::Sample();
  const Message m = complete ? lumetra::test::BuildCompleteCalibration(model)
                             : lumetra::test::BuildFactoryCalibration(model);
  Input input;
  input.path = dir->File(std::string(complete ? "complete" : "factory") + (text ? ".txt" : ".pb"));
  const bool ok = text ? lumetra::test::WriteTextFile(m, input.path)
                       : lumetra::test::WriteBinaryFile(m, input.path);
  if (!ok) std::abort();
  input.bytes = ReadAll(input.path);
  return inputs.emplace(key, std::move(input)).first->second;
}

bool Parse(const std::string& bytes, bool text, Message* m) {
  return text ? google::protobuf::TextFormat::ParseFromString(bytes, m) : m->ParseFromString(bytes);
}

void BM_Parse(benchmark::State& state) {
  const bool complete = state.range(0) != 0;
  const bool text = state.range(1) != 0;
  const Input& input = GetInput(complete, text);
  for (auto _ : state) {
    Message m;
    if (!Parse(input.bytes, text, &m)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.bytes.size()));
  state.counters["file_bytes"] = static_cast<double>(input.bytes.size());
}

void BM_Load(benchmark::State& state) {
  const bool complete = state.range(0) != 0;
  const bool text = state.range(1) != 0;
  const Input& input = GetInput(complete, text);
  for (auto _ : state) {
    Storage s;
    const int status = text ? s.LoadText(input.path) : s.LoadBinary(input.path);
    if (status != 0) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(s.Message());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.bytes.size()));
}

// Load and parse alternately on the same bytes; reports both times and the
// overhead ratio of the load.
void BM_LoadOverhead(benchmark::State& state) {
  const bool complete = state.range(0) != 0;
  const bool text = state.range(1) != 0;
  const Input& input = GetInput(complete, text);
  using Clock = std::chrono::steady_clock;
  Clock::duration parse{}, load{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      Message m;
      if (!Parse(input.bytes, text, &m)) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(m);
    }
    auto t1 = Clock::now();
    {
      Storage s;
      if ((text ? s.LoadText(input.path) : s.LoadBinary(input.path)) != 0) {
        state.SkipWithError("load failed");
      }
      benchmark::DoNotOptimize(s.Message());
    }
    auto t2 = Clock::now();
    parse += t1 - t0;
    load += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double parse_us = std::chrono::duration<double, std::micro>(parse).count() / n;
  const double load_us = std::chrono::duration<double, std::micro>(load).count() / n;
  state.counters["parse_us"] = parse_us;
  state.counters["load_us"] = load_us;
  state.counters["overhead"] = (load_us - parse_us) / parse_us;
}

// Args: {complete file, text form}.
void Files(benchmark::internal::Benchmark* b) {
  b->ArgNames({"complete", "text"});
  for (int complete : {0, 1}) {
    for (int text : {0, 1}) b->Args({complete, text});
  }
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Parse)->Apply(Files);
BENCHMARK(BM_Load)->Apply(Files);
BENCHMARK(BM_LoadOverhead)->Apply(Files);

}  // namespace
