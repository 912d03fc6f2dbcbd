// The envelope generator of one voice. Items are chip cycles, so items_per_second is chip
// cycles per second (one voice of a chip at about 1 MHz needs 1e6 of them).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/sid/SIDEnvelope.h"

namespace {

enum class Mode { Exact, FastExp, FastLinear };

struct Script {
  uint8_t attackDecay;
  uint8_t sustainRelease;
  int blocksPerGate;  // the gate flips every this many blocks; 0 keeps it on
};

void runEnvelope(benchmark::State& state, Mode mode, const Script& script) {
  const auto block = static_cast<int32_t>(state.range(0));
  SIDEnvelope e;
  e.fastMode = mode != Mode::Exact;
  e.linearDecay = mode == Mode::FastLinear;
  e.catchShortGates = mode != Mode::Exact;
  e.writeAttackDecay(script.attackDecay);
  e.writeSustainRelease(script.sustainRelease);
  e.writeGate(true);
  // A sawtooth at an audible pitch as the oscillator would leave it. The render writes its
  // output over it; the DAC index is masked, so later blocks read the same kind of data.
  std::vector<int32_t> samples(block);
  for (int32_t i = 0; i < block; ++i) samples[i] = (i * 37) & 0xFFF;
  int blocks = 0;
  bool gate = true;
  for (auto _ : state) {
    if (script.blocksPerGate && ++blocks == script.blocksPerGate) {
      blocks = 0;
      gate = !gate;
      e.writeGate(gate);
    }
    e.render(samples.data(), block, 0.0f);
    benchmark::DoNotOptimize(samples.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * block);
}

// The levels only, as a chip asks for them before its mixer applies the DACs.
void runEnvelopeLevels(benchmark::State& state, const Script& script, bool gateOn) {
  const auto block = static_cast<int32_t>(state.range(0));
  SIDEnvelope e;
  e.writeAttackDecay(script.attackDecay);
  e.writeSustainRelease(script.sustainRelease);
  e.writeGate(true);
  // Through the attack and decay (and the release, gate off) before timing.
  std::vector<uint8_t> levels(1000);
  for (int i = 0; i < 200; ++i) e.renderLevels(levels.data(), 1000);
  e.writeGate(gateOn);
  for (int i = 0; i < 2000; ++i) e.renderLevels(levels.data(), 1000);
  levels.resize(size_t(block));
  int blocks = 0;
  bool gate = gateOn;
  for (auto _ : state) {
    if (script.blocksPerGate && ++blocks == script.blocksPerGate) {
      blocks = 0;
      gate = !gate;
      e.writeGate(gate);
    }
    benchmark::DoNotOptimize(e.renderLevels(levels.data(), block));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * block);
}

// Held note at its sustain level: only the rate counter moves.
constexpr Script kSustain{0x09, 0x8A, 0};
// Fastest rates, gate flipping: the most level steps per cycle.
constexpr Script kFastest{0x00, 0x80, 40};
// A plucked note every 20 blocks.
constexpr Script kPluck{0x29, 0x8A, 20};

void BM_EnvelopeExactSustain(benchmark::State& s) { runEnvelope(s, Mode::Exact, kSustain); }
void BM_EnvelopeExactFastest(benchmark::State& s) { runEnvelope(s, Mode::Exact, kFastest); }
void BM_EnvelopeExactPluck(benchmark::State& s) { runEnvelope(s, Mode::Exact, kPluck); }
// Levels: a held note, a voice released to zero at the fastest release (frozen there), a pluck.
void BM_EnvelopeExactLevelsSustain(benchmark::State& s) {
  runEnvelopeLevels(s, Script{0x00, 0x80, 0}, true);
}
void BM_EnvelopeExactLevelsReleased(benchmark::State& s) {
  runEnvelopeLevels(s, Script{0x00, 0x80, 0}, false);
}
void BM_EnvelopeExactLevelsPluck(benchmark::State& s) { runEnvelopeLevels(s, kPluck, true); }
void BM_EnvelopeFastExpPluck(benchmark::State& s) { runEnvelope(s, Mode::FastExp, kPluck); }
void BM_EnvelopeFastExpFastest(benchmark::State& s) { runEnvelope(s, Mode::FastExp, kFastest); }
void BM_EnvelopeFastLinearPluck(benchmark::State& s) { runEnvelope(s, Mode::FastLinear, kPluck); }

}  // namespace

BENCHMARK(BM_EnvelopeExactSustain)->Arg(1000);
BENCHMARK(BM_EnvelopeExactFastest)->Arg(1000);
BENCHMARK(BM_EnvelopeExactPluck)->Arg(64)->Arg(1000);
BENCHMARK(BM_EnvelopeExactLevelsSustain)->Arg(64)->Arg(2048);
BENCHMARK(BM_EnvelopeExactLevelsReleased)->Arg(64)->Arg(2048);
BENCHMARK(BM_EnvelopeExactLevelsPluck)->Arg(64)->Arg(2048);
BENCHMARK(BM_EnvelopeFastExpPluck)->Arg(1000);
BENCHMARK(BM_EnvelopeFastExpFastest)->Arg(1000);
BENCHMARK(BM_EnvelopeFastLinearPluck)->Arg(1000);
