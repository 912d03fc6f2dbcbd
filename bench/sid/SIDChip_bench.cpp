// The built-in 8580 and the database's default 6581 (its table filter) as the
// instrument plays them: three voices on different waveforms through the
// filter, a register write every 20,000 cycles, and renders cut into quanta of
// at most 256 cycles.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/sid/SIDEmu.h"
#include "engine/sid/SIDFilter.h"

namespace {

constexpr uint64_t kQuantum = 256;
constexpr uint64_t kWriteInterval = 20000;
constexpr double kPalClock = 985248.0;

// model 0 keeps the built-in 8580; any other number is a slot of the shipped database.
void setUpChip(SIDEmu& chip, int detune, int model = 0) {
  chip.init(kQuantum, model != 0 ? TOLVAR_SID_DATABASE_FILE : nullptr, 1010);
  if (model != 0) chip.setChipParameter(SIDEmu::kModel, float(model));
  const uint8_t waveforms[3] = {0x21, 0x11, 0x41};  // saw, triangle, pulse; gate on
  for (int v = 0; v < 3; ++v) {
    const uint16_t base = uint16_t(v * 7);
    const uint16_t frequency = uint16_t(0x0800 + 0x0531 * v + 37 * detune);
    chip.writeRegister(base + 0, uint8_t(frequency & 0xFF));
    chip.writeRegister(base + 1, uint8_t(frequency >> 8));
    chip.writeRegister(base + 2, 0x00);
    chip.writeRegister(base + 3, 0x08);
    chip.writeRegister(base + 5, 0x22);
    chip.writeRegister(base + 6, 0xC8);
    chip.writeRegister(base + 4, waveforms[v]);
  }
  chip.writeRegister(21, 3);
  chip.writeRegister(22, 0x50);
  chip.writeRegister(23, 0xA3);  // voices 1 and 2 through the filter, resonance 10
  chip.writeRegister(24, 0x3F);  // low-pass and band-pass, full volume
}

// One write of the kind a player makes: a cutoff sweep step and a pitch step.
void writeStep(SIDEmu& chip, uint64_t step) {
  chip.writeRegister(22, uint8_t(0x30 + (step * 13) % 0x90));
  chip.writeRegister(8, uint8_t(0x06 + step % 5));
}

// together: all chips through SIDEmu::renderChips instead of one render each.
void renderChips(benchmark::State& state, int chipCount, bool together = false, int model = 0) {
  std::vector<std::unique_ptr<SIDEmu>> chips;
  std::vector<SIDEmu*> list;
  for (int c = 0; c < chipCount; ++c) {
    chips.push_back(std::make_unique<SIDEmu>());
    setUpChip(*chips.back(), c, model);
    if (model != 0 && !chips.back()->hasDatabase()) {
      state.SkipWithError("no chip database");
      return;
    }
    list.push_back(chips.back().get());
  }
  const uint64_t blockCycles = 4 * kWriteInterval;
  std::vector<int32_t> out(blockCycles);
  uint64_t step = 0;
  for (auto _ : state) {
    int32_t* outputs[2] = {out.data(), nullptr};
    for (uint64_t done = 0; done < blockCycles;) {
      if (done % kWriteInterval == 0)
        for (auto& chip : chips) writeStep(*chip, step++);
      const uint64_t untilWrite = kWriteInterval - done % kWriteInterval;
      const uint64_t n = untilWrite < kQuantum ? untilWrite : kQuantum;
      if (together) {
        SIDEmu::renderChips(list, outputs, n);
      } else {
        for (auto& chip : chips) chip->render(outputs, n);
      }
      outputs[0] += n;
      done += n;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const double cycles = double(state.iterations()) * double(blockCycles) * chipCount;
  state.counters["chip_cycles/s"] = benchmark::Counter(cycles, benchmark::Counter::kIsRate);
  state.counters["x_realtime"] =
      benchmark::Counter(cycles / kPalClock / chipCount, benchmark::Counter::kIsRate);
}

void BM_SIDChip_Generic8580(benchmark::State& state) { renderChips(state, 1); }
BENCHMARK(BM_SIDChip_Generic8580)->Unit(benchmark::kMillisecond);

void BM_SIDChip_Sixteen8580(benchmark::State& state) { renderChips(state, 16); }
BENCHMARK(BM_SIDChip_Sixteen8580)->Unit(benchmark::kMillisecond);

// The same sixteen chips rendered together, their filters four to a vector.
void BM_SIDChip_Sixteen8580Together(benchmark::State& state) { renderChips(state, 16, true); }
BENCHMARK(BM_SIDChip_Sixteen8580Together)->Unit(benchmark::kMillisecond);

// The default chip: the 6581 of the shipped database, whose filter runs the table model.
constexpr int kDefault6581 = 18;
void BM_SIDChip_Default6581(benchmark::State& state) { renderChips(state, 1, false, kDefault6581); }
BENCHMARK(BM_SIDChip_Default6581)->Unit(benchmark::kMillisecond);

void BM_SIDChip_Sixteen6581Together(benchmark::State& state) {
  renderChips(state, 16, true, kDefault6581);
}
BENCHMARK(BM_SIDChip_Sixteen6581Together)->Unit(benchmark::kMillisecond);

// Twelve chips as twelve held synth notes leave them: one voice each at its sustain level, off
// the filter, the other two silent (first argument 1), or all voices silent (0). Rendered
// together in calls of 5,000 cycles, as the controller asks for a 256-frame piece at 48 kHz; the
// second argument 0 runs every block cycle by cycle, for comparison.
void BM_SIDChip_TwelveHeldOrIdle(benchmark::State& state) {
  constexpr int kChips = 12;
  constexpr uint64_t kCall = 5000;
  std::vector<std::unique_ptr<SIDEmu>> chips;
  std::vector<SIDEmu*> list;
  for (int c = 0; c < kChips; ++c) {
    auto chip = std::make_unique<SIDEmu>();
    chip->init(kCall, nullptr, 1010);
    chip->setSynthVoice(true);
    chip->setChipParameter(SIDEmu::kADSRBehavior, 0.0f);
    chip->setIdleShortcuts(state.range(1) != 0);
    const uint16_t frequency = uint16_t(0x1000 + 0x0123 * c);
    chip->writeRegister(0, uint8_t(frequency & 0xFF));
    chip->writeRegister(1, uint8_t(frequency >> 8));
    chip->writeRegister(3, 0x08);
    chip->writeRegister(5, 0x00);
    chip->writeRegister(6, 0xF0);
    chip->writeRegister(24, 0x0F);
    chip->writeRegister(4, state.range(0) ? 0x41 : 0x40);
    list.push_back(chip.get());
    chips.push_back(std::move(chip));
  }
  std::vector<int32_t> out(kCall);
  int32_t* outputs[1] = {out.data()};
  for (int i = 0; i < 200; ++i) SIDEmu::renderChips(list, outputs, kCall);
  for (auto _ : state) {
    SIDEmu::renderChips(list, outputs, kCall);
    benchmark::DoNotOptimize(out.data());
  }
  const double cycles = double(state.iterations()) * double(kCall) * kChips;
  state.counters["chip_cycles/s"] = benchmark::Counter(cycles, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SIDChip_TwelveHeldOrIdle)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Unit(benchmark::kMicrosecond);

// Fixed cost of one render call: renders of `cycles` cycles back to back.
void BM_SIDChip_RenderCall(benchmark::State& state) {
  SIDEmu chip;
  setUpChip(chip, 0);
  const uint64_t cycles = uint64_t(state.range(0));
  std::vector<int32_t> out(kQuantum);
  int32_t* outputs[2] = {out.data(), nullptr};
  for (auto _ : state) {
    chip.render(outputs, cycles);
    benchmark::ClobberMemory();
  }
  state.counters["chip_cycles/s"] =
      benchmark::Counter(double(state.iterations()) * double(cycles), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SIDChip_RenderCall)->Arg(1)->Arg(4)->Arg(256);

}  // namespace

namespace {

// The 8580 filter alone over a block of moving input.
void BM_SIDFilterSvf(benchmark::State& state) {
  SIDFilter_svf filter;
  filter.setSampleRate(1000000.0f);
  filter.setCutoff(800);
  filter.setResonance(10);
  std::vector<float> in(kQuantum), out(kQuantum, 0.0f);
  for (size_t k = 0; k < in.size(); ++k) in[k] = float(k % 37) * 0.01f;
  for (auto _ : state) {
    filter.process(in.data(), out.data(), in.size(), 1.0f, 1.0f, 0.0f);
    benchmark::ClobberMemory();
  }
  state.counters["samples/s"] = benchmark::Counter(double(state.iterations()) * double(kQuantum),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SIDFilterSvf);

}  // namespace
