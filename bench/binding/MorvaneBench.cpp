// One 512-frame block of the instrument with twelve notes held, once through the engine's
// entry (op 42, the plug-ins' path, and op 15, the standalone's) and once through the
// instrument's own process call with no engine between. The difference is the engine's cost.

#include <benchmark/benchmark.h>

#include "standin_engine/MorvaneTestSupport.h"
#include "standin_engine/StandinEngine.h"

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

constexpr int32_t kBlock = 512;
constexpr double kRate = 48000.0;
const int kChord[12] = {36, 40, 43, 48, 52, 55, 60, 64, 67, 72, 76, 79};

std::string productFolder() {
  static const std::string folder = [] {
    const std::string path = std::filesystem::temp_directory_path() / "tolvar-morvane-bench";
    std::filesystem::create_directories(path);
    morvane::testing::writeProduct(path, TOLVAR_LIBRARY_FILE);
    return path;
  }();
  return folder;
}

void BM_Block512_OdunDirect(benchmark::State& state) {
  std::string error;
  auto module = standin::InstrumentModule::load(TOLVAR_LIBRARY_FILE, error);
  auto host = standin::InstrumentHost::create(*module, "C64", error);
  host->setRecordCalls(false);
  host->setup(productFolder());
  host->setAudioSettings(kRate, kBlock);
  host->attachDeclaredBlocks();
  host->activate();
  auto in = std::make_unique<EngineEventList>();
  auto out = std::make_unique<EngineEventList>();
  for (int i = 0; i < 12; ++i) {
    EngineEvent& e = in->events[in->count++];
    e.kind = 912;
    e.id = kChord[i];
    e.value = 0.8f;
    e.noteId = kChord[i];
  }
  std::vector<float> left(kBlock), right(kBlock);
  float* outputs[2] = {left.data(), right.data()};
  auto transport = std::make_unique<EngineTransport>();
  EnginePluginInstance* record = host->record();
  record->process(record, outputs, kBlock, in.get(), out.get(), transport.get());
  in->count = 0;
  for (int i = 0; i < 16; ++i)
    record->process(record, outputs, kBlock, in.get(), out.get(), transport.get());
  for (auto _ : state) {
    out->count = 0;
    record->process(record, outputs, kBlock, in.get(), out.get(), transport.get());
    benchmark::DoNotOptimize(left.data());
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
  double sum = 0;
  for (float v : left) sum += double(v) * v;
  state.counters["rms"] = std::sqrt(sum / kBlock);  // the same chord sounds on every path
}

struct EngineRun {
  morvane::testing::EngineLibrary lib{MORVANE_ENGINE_FILE};
  void* engine = nullptr;
  EngineRun() {
    const std::string folder = productFolder();
    EngineCreateInfo info{0, 2, kHostFormatCLAP, folder.c_str(), 0, nullptr};
    lib.call(nullptr, kMorvaneCreate, &info, &engine);
    lib.call(engine, kMorvaneAudioFormat, nullptr, nullptr, nullptr, int32_t(kRate), 0, kBlock);
    lib.call(engine, kMorvaneStart);
  }
  ~EngineRun() { lib.call(engine, kMorvaneDestroy); }
};

void BM_Block512_MorvaneOp42(benchmark::State& state) {
  EngineRun run;
  auto list = std::make_unique<EngineHostEventList>();
  list->tag = 1;
  for (int i = 0; i < 12; ++i) {
    EngineEvent& e = list->events[list->count++];
    e.kind = 912;
    e.id = kChord[i];
    e.value = 0.8f;
    e.noteId = kChord[i];
  }
  std::vector<float> left(kBlock), right(kBlock);
  float* outputs[2] = {left.data(), right.data()};
  auto transport = std::make_unique<EngineTransport>();
  EngineProcessBlock block{2,      {}, list.get(), nullptr, nullptr, outputs, transport.get(),
                           kBlock, {}};
  run.lib.call(run.engine, kMorvaneProcess, &block);
  list->count = 0;
  for (int i = 0; i < 16; ++i) run.lib.call(run.engine, kMorvaneProcess, &block);
  for (auto _ : state) {
    run.lib.call(run.engine, kMorvaneProcess, &block);
    benchmark::DoNotOptimize(left.data());
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
  double sum = 0;
  for (float v : left) sum += double(v) * v;
  state.counters["rms"] = std::sqrt(sum / kBlock);  // the same chord sounds on every path
}

// state.range(0): 1 with an editor attached, which gets a copy of the screen every 20 ms of audio.
void BM_Block512_MorvaneOp15(benchmark::State& state) {
  EngineRun run;
  void* editor = nullptr;
  const std::string product = productFolder() + "/Product.xml";
  if (state.range(0)) {
    run.lib.call(nullptr, kMorvaneCreateEditor, const_cast<char*>(product.c_str()), &editor,
                 run.engine);
    run.lib.call(run.engine, kMorvaneAttachEditor, editor);
  }
  auto list = std::make_unique<MIDIEventList>();
  for (int i = 0; i < 12; ++i)
    list->events[list->count++] = MIDIEvent{0x90, uint8_t(kChord[i]), 100, 0, 0, 0, 0.0f};
  std::vector<float> left(kBlock), right(kBlock);
  float* outputs[2] = {left.data(), right.data()};
  run.lib.call(run.engine, kMorvaneProcessMidi, list.get(), outputs, nullptr, kBlock);
  list->count = 0;
  for (int i = 0; i < 16; ++i)
    run.lib.call(run.engine, kMorvaneProcessMidi, list.get(), outputs, nullptr, kBlock);
  for (auto _ : state) {
    run.lib.call(run.engine, kMorvaneProcessMidi, list.get(), outputs, nullptr, kBlock);
    benchmark::DoNotOptimize(left.data());
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
  double sum = 0;
  for (float v : left) sum += double(v) * v;
  state.counters["rms"] = std::sqrt(sum / kBlock);  // the same chord sounds on every path
  if (editor) {
    run.lib.call(run.engine, kMorvaneDetachEditor, editor);
    run.lib.call(editor, kMorvaneDestroyEditor);
  }
}

BENCHMARK(BM_Block512_OdunDirect)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_Block512_MorvaneOp42)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_Block512_MorvaneOp15)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
