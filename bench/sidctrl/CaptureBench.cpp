// Register capture: one frame mark as the audio thread makes it once per player frame, and the
// conversion of a full capture into step sequences on the control thread.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "common/Threads.h"
#include "engine/plugin/MediaReader.h"
#include "engine/sid/SIDEmu.h"
#include "engine/sidctrl/SIDCtrl.h"
#include "engine/synth/ActionTables.h"

namespace {

struct IdleReader : MediaReader {
  using MediaReader::MediaReader;
};

struct BenchCtrl : SIDCtrl {
  using SIDCtrl::SIDCtrl;
  void installReader() { m_mediaReader = std::make_unique<IdleReader>(this); }
};

struct Rig {
  Rig() {
    for (auto& c : chips) {
      c = std::make_unique<SIDEmu>();
      c->init(256, nullptr, 2114);
      list.push_back(c.get());
    }
    ctrl = std::make_unique<BenchCtrl>(&list, nullptr);
    ctrl->setClock(0, 985248.0, 985248.0);
    ctrl->init(nullptr, 2114);
    ctrl->installReader();
  }
  std::array<std::unique_ptr<SIDEmu>, 16> chips;
  std::vector<ChipEmu*> list;
  std::unique_ptr<BenchCtrl> ctrl;
};

void markFrame(benchmark::State& state) {
  Rig rig;
  uint64_t t = 0;
  tolvar::Mutex lock("bench");
  for (auto _ : state) {
    rig.ctrl->writeRegister(77, 0, 0, 4, uint8_t(t & 1));
    rig.ctrl->markFrame(t += 19656);
    if (rig.ctrl->captureFrames().size() == RegisterCapture::kMaxFrames) {
      state.PauseTiming();
      rig.ctrl->runCommand(5, lock, 1.0);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(markFrame);

void convertCapture(benchmark::State& state) {
  Rig rig;
  std::vector<SIDFrameAnalysis> records(size_t(state.range(0)));
  for (size_t i = 0; i < records.size(); ++i) {
    SIDFrameAnalysis& r = records[i];
    r = SIDFrameAnalysis{};
    for (int v = 0; v < 3; ++v) {
      r.voices[v].frequency =
          float(220.0 * std::pow(2.0, double((i / 3 + size_t(v) * 4) % 12) / 12.0));
      r.voices[v].waveform = uint8_t(i % 7 == 0 ? 8 : 4);
      r.voices[v].pulseWidth = uint16_t(1024 + (i * 8) % 2048);
      r.voices[v].gate = 1;
      r.voices[v].filter = v == 0;
    }
    r.cutoff = int32_t(200 + (i * 4) % 1500);
  }
  for (auto _ : state) rig.ctrl->convertToStepSequences(records, 7, 1.0f);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(convertCapture)->Arg(1000)->Arg(18000)->Unit(benchmark::kMillisecond);

// The routes a conversion writes, bound to the SID synth's step sequencers: at once, as a
// control call under the lock did it; surveyed under the lock; and installed by a block after
// being made ready.
struct MatrixRig : Rig {
  MatrixRig() {
    for (auto& words : tables) {
      words.assign(VXS::ActionTables::kStepTableBytes / 8, 0);
      auto* block = reinterpret_cast<EngineSharedBlock*>(words.data());
      VXS::ActionTables::resetStepTable(block);
      ctrl->stepTables().push_back({block, int64_t(ctrl->stepTables().size()), false});
    }
  }
  std::array<std::vector<uint64_t>, 9> tables;
  static constexpr const char* kText =
      "source=STEP0;destination=L01 Transpose;MATH=OFFSET;AMOUNT=1.0;OFFSET=0.0\n"
      "source=STEP1;destination=Osc1 Hard Sync;MATH=REPLACE;AMOUNT=1.0;OFFSET=0.0\n"
      "source=STEP2;destination=Osc1 To Filter;MATH=REPLACE;AMOUNT=1.0;OFFSET=0.0\n"
      "source=STEP3;destination=Filter Cutoff;MATH=ACCUM;AMOUNT=1.0;OFFSET=0.0\n"
      "source=STEP4;destination=L02 Transpose;MATH=OFFSET;AMOUNT=1.0;OFFSET=0.0\n"
      "source=STEP5;destination=Osc2 Hard Sync;MATH=REPLACE;AMOUNT=1.0;OFFSET=0.0\n"
      "source=STEP6;destination=Osc2 To Filter;MATH=REPLACE;AMOUNT=1.0;OFFSET=0.0\n"
      "source=STEP7;destination=L03 Transpose;MATH=OFFSET;AMOUNT=1.0;OFFSET=0.0\n"
      "source=STEP8;destination=Osc3 Hard Sync;MATH=REPLACE;AMOUNT=1.0;OFFSET=0.0\n";
};

void bindConvertedRoutes(benchmark::State& state) {
  MatrixRig rig;
  for (auto _ : state) rig.ctrl->setModMatrixText(MatrixRig::kText, 2068);
}
BENCHMARK(bindConvertedRoutes)->Unit(benchmark::kMicrosecond);

void surveyConvertedRoutes(benchmark::State& state) {
  MatrixRig rig;
  rig.ctrl->setModMatrixText(MatrixRig::kText, 2068);
  VXS::PreparedMatrix ready;
  VXS::SynthController::prepareModMatrix(MatrixRig::kText, 2068, ready);
  for (auto _ : state) rig.ctrl->surveyModMatrix(ready);
}
BENCHMARK(surveyConvertedRoutes)->Unit(benchmark::kMicrosecond);

void installConvertedRoutes(benchmark::State& state) {
  MatrixRig rig;
  rig.ctrl->setModMatrixText(MatrixRig::kText, 2068);
  for (auto _ : state) {
    state.PauseTiming();
    auto ready = std::make_unique<VXS::PreparedMatrix>();
    VXS::SynthController::prepareModMatrix(MatrixRig::kText, 2068, *ready);
    rig.ctrl->surveyModMatrix(*ready);
    VXS::SynthController::makeModActions(*ready);
    state.ResumeTiming();
    benchmark::DoNotOptimize(rig.ctrl->installModMatrix(*ready));
    state.PauseTiming();
    ready.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(installConvertedRoutes)->Unit(benchmark::kMicrosecond);

}  // namespace
