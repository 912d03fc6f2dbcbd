// The chip controller's pacing: quanta cut at due timers over sixteen chips that do no work of
// their own, so the figure is the controller's overhead alone. Items are chip frames:
// items_per_second / 985248 is the multiple of real time the pacing alone would allow.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/plugin/ChipController.h"
#include "engine/sid/ChipEmu.h"

namespace {

class IdleChip : public ChipEmu {
 public:
  int init(uint64_t, const char*, int32_t) override { return 1; }
  void reset() override {}
  const ChipInfo* getChipInfo() const override { return &m_info; }
  void setInput(uint64_t, float) override {}
  void writeRegister(uint16_t, uint8_t) override {}
  uint8_t readRegister(uint16_t) override { return 0; }
  void setChipParameter(uint64_t, float) override {}
  int render(int32_t** outputs, uint64_t cycles) override {
    outputs[0][cycles - 1] += 1;
    return 0;
  }
  void setOutputChannel(uint64_t) override {}

 private:
  ChipInfo m_info;
};

// Runs at a fixed rate of rendered time, carrying the fraction like the synth's timers.
class RateTimer : public tolvar::QuantumTimer {
 public:
  explicit RateTimer(double hz) : m_hz(hz) {}
  int64_t onTimer(double frameRate) override {
    m_carry += frameRate / m_hz;
    const auto frames = static_cast<int64_t>(m_carry);
    m_carry -= static_cast<double>(frames);
    return frames > 0 ? frames : 1;
  }

 private:
  double m_hz;
  double m_carry = 0.0;
};

class Controller : public ChipController {
 public:
  using ChipController::ChipController;
  int32_t init(const char*, int32_t) override { return 1; }
  void activateAll() { m_activeChips.fill(true); }
};

constexpr double kRenderRate = 985248.0;

// range(0): chip frames per render call (a 256-frame host block at 44.1 kHz needs about 5719);
// range(1): timers running at 1 kHz besides the 240 Hz one.
void BM_ControllerPacing(benchmark::State& state) {
  const auto frames = static_cast<int32_t>(state.range(0));
  std::vector<IdleChip> chips(16);
  std::vector<ChipEmu*> list;
  for (IdleChip& c : chips) list.push_back(&c);
  Controller ctrl(&list, nullptr);
  ctrl.activateAll();
  ctrl.setClock(0, kRenderRate, kRenderRate);
  RateTimer layers(240.0);
  ctrl.schedule(&layers, 31310);
  std::vector<RateTimer> voices(static_cast<size_t>(state.range(1)), RateTimer(1000.0));
  for (size_t i = 0; i < voices.size(); ++i) ctrl.schedule(&voices[i], i);
  std::vector<int32_t> left(frames), right(frames);
  for (auto _ : state) {
    int32_t* outputs[2] = {left.data(), right.data()};
    ctrl.render(outputs, 2, frames);
    benchmark::DoNotOptimize(left.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames);
}
BENCHMARK(BM_ControllerPacing)->Args({5719, 0})->Args({5719, 12})->Args({256, 12});

}  // namespace
