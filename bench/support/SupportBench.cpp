// Per-block costs of the instance's output path: one-pole filters at the chip rate,
// the speexdsp conversion to the host rate and the final output filter, plus the
// timer queue's render-loop overhead. "x_realtime" is the block's playing time
// divided by the time it took.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>
#include <vector>

#include "engine/support/Filter.h"
#include "engine/support/QuantumManager.h"
#include "engine/support/SpeexProvider.h"

namespace {

constexpr double kChipRate = 985248.0;
constexpr double kHostRate = 48000.0;
constexpr int kBlock = 512;  // host frames
constexpr int64_t kBlockMicros = int64_t(kBlock * 1e6 / kHostRate);

std::vector<float> noise(std::size_t n) {
  std::vector<float> v(n);
  unsigned s = 12345;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = float(int(s >> 9) - (1 << 22)) / float(1 << 22);
  }
  return v;
}

void reportRealtime(benchmark::State& state, double secondsPerIteration) {
  state.counters["x_realtime"] =
      benchmark::Counter(secondsPerIteration, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SIDOutputFilterBlock(benchmark::State& state) {
  tolvar::SIDOutputFilter f;
  f.m_rate = kHostRate;
  f.m_response = state.range(0);
  f.update();
  std::vector<float> x = noise(kBlock);
  for (auto _ : state) {
    f.process(x.data(), kBlock);
    benchmark::DoNotOptimize(x.data());
  }
  reportRealtime(state, kBlock / kHostRate);
}
BENCHMARK(BM_SIDOutputFilterBlock)->Arg(1)->Arg(2);

void BM_DX7FilterBlock(benchmark::State& state) {
  tolvar::DX7Filter f;
  f.m_rate = kHostRate;
  f.m_model = state.range(0);
  f.update();
  std::vector<float> x = noise(kBlock);
  for (auto _ : state) {
    f.process(x.data(), kBlock);
    benchmark::DoNotOptimize(x.data());
  }
  reportRealtime(state, kBlock / kHostRate);
}
BENCHMARK(BM_DX7FilterBlock)->Arg(4);

// The high-pass and low-pass at the chip rate over the input of one host block.
void BM_OnePolePairChipRateBlock(benchmark::State& state) {
  tolvar::HPFilter hp;
  tolvar::LPFilter lp;
  hp.m_cutoff = 5;
  lp.m_cutoff = kHostRate / 2;
  hp.m_rate = lp.m_rate = kChipRate;
  hp.update();
  lp.update();
  const int n = int(kChipRate / kHostRate * kBlock);
  std::vector<float> x = noise(std::size_t(n));
  for (auto _ : state) {
    hp.process(x.data(), n);
    lp.process(x.data(), n);
    benchmark::DoNotOptimize(x.data());
  }
  reportRealtime(state, kBlock / kHostRate);
}
BENCHMARK(BM_OnePolePairChipRateBlock);

// The instance's one-pass stage at the chip rate: integer samples to float, high-pass, low-pass,
// for one host block; argument 1 is a silent output.
void BM_ConvertHighLowPassChipRateBlock(benchmark::State& state) {
  tolvar::HPFilter hp;
  tolvar::LPFilter lp;
  hp.m_cutoff = 5;
  lp.m_cutoff = kHostRate / 2;
  hp.m_rate = lp.m_rate = kChipRate;
  hp.update();
  lp.update();
  const int n = int(kChipRate / kHostRate * kBlock);
  std::vector<int32_t> in(std::size_t(n), 0);
  if (state.range(0) == 0) {
    const std::vector<float> x = noise(std::size_t(n));
    for (int i = 0; i < n; ++i) in[std::size_t(i)] = int32_t(x[std::size_t(i)] * 4194304.0f);
  }
  std::vector<float> out(static_cast<std::size_t>(n));
  for (auto _ : state) {
    tolvar::convertHighLowPass(in.data(), out.data(), n, 1.0f / 2097153.0f, hp, lp, false);
    benchmark::DoNotOptimize(out.data());
  }
  reportRealtime(state, kBlock / kHostRate);
}
BENCHMARK(BM_ConvertHighLowPassChipRateBlock)->Arg(0)->Arg(1);

// Stereo conversion from the chip rate to 48 kHz, one host block per iteration.
void BM_SpeexProviderBlock(benchmark::State& state) {
  tolvar::SpeexProvider p;
  p.setRates(2, uint64_t(kChipRate), uint64_t(kHostRate), int32_t(state.range(0)), 1);
  const std::size_t need = p.inputFramesFor(kBlock) + 64;
  std::vector<float> l = noise(need), r = noise(need), ol(kBlock), orr(kBlock);
  float* ins[2] = {l.data(), r.data()};
  float* outs[2] = {ol.data(), orr.data()};
  for (auto _ : state) {
    uint64_t in = p.inputFramesFor(kBlock), out = kBlock;
    p.process(ins, outs, &in, &out);
    benchmark::DoNotOptimize(outs);
  }
  reportRealtime(state, kBlock / kHostRate);
}
BENCHMARK(BM_SpeexProviderBlock)->Arg(0)->Arg(3)->Arg(5)->Arg(8)->Arg(10);

// Stereo blocks with the quality switched between range(0) and range(0) + 1 every 32nd block,
// rebuilt in place (range(1) 0) or beside the block (range(1) 1, blocks spaced as in real
// time, a block's playing time apart). The time is the blocks' processor time; "worst_us" is
// the slowest block, the one a quality change falls in when it is built in place.
void BM_SpeexQualityChangeBlock(benchmark::State& state) {
  const auto low = int32_t(state.range(0));
  const bool beside = state.range(1) != 0;
  tolvar::SpeexProvider p;
  p.reserve(2, uint64_t(kChipRate), uint64_t(kHostRate));
  p.setRates(2, uint64_t(kChipRate), uint64_t(kHostRate), low, 1);
  p.setQualityBuild(beside ? tolvar::SpeexProvider::QualityBuild::Background
                           : tolvar::SpeexProvider::QualityBuild::InPlace);
  const std::size_t need = p.inputFramesFor(kBlock) + 64;
  std::vector<float> l = noise(need), r = noise(need), ol(kBlock), orr(kBlock);
  float* ins[2] = {l.data(), r.data()};
  float* outs[2] = {ol.data(), orr.data()};
  auto block = [&] {
    uint64_t in = p.inputFramesFor(kBlock), out = kBlock;
    p.process(ins, outs, &in, &out);
    benchmark::DoNotOptimize(outs);
  };
  for (int i = 0; i < 8; ++i) block();
  // The block's own processor time: a shared machine's preemptions are not the block's cost.
  auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
  };
  std::vector<double> plain, switched;
  int64_t step = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpu();
    const int32_t quality = p.quality();
    if (step % 32 == 0) p.setQuality(low + int32_t((step / 32) & 1));
    block();
    const double seconds = cpu() - cpuStart;
    state.SetIterationTime(seconds);
    if (p.quality() != quality)
      switched.push_back(seconds);
    else
      plain.push_back(seconds);
    ++step;
    if (beside) std::this_thread::sleep_until(start + std::chrono::microseconds(kBlockMicros));
  }
  std::sort(plain.begin(), plain.end());
  std::sort(switched.begin(), switched.end());
  // The blocks that switched, against the median and the 95th percentile of the rest.
  state.counters["switch_median_us"] = switched.empty() ? 0.0 : switched[switched.size() / 2] * 1e6;
  state.counters["switch_worst_us"] = switched.empty() ? 0.0 : switched.back() * 1e6;
  state.counters["plain_median_us"] = plain.empty() ? 0.0 : plain[plain.size() / 2] * 1e6;
  state.counters["plain_p95_us"] = plain.empty() ? 0.0 : plain[plain.size() * 95 / 100] * 1e6;
  state.counters["switches"] = double(beside ? p.replacements() : uint64_t(step + 31) / 32);
}
BENCHMARK(BM_SpeexQualityChangeBlock)
    ->Args({4, 0})
    ->Args({4, 1})
    ->Args({9, 0})
    ->Args({9, 1})
    ->UseManualTime()
    ->Iterations(640)
    ->Unit(benchmark::kMicrosecond);

// Render-loop overhead of the timer queue: 32 timers, a chip-rate block split at
// every due timer.
void BM_QuantumManagerBlock(benchmark::State& state) {
  struct Ticker : tolvar::QuantumTimer {
    int64_t period = 1;
    int64_t onTimer(double) override { return period; }
  };
  std::vector<Ticker> tickers(32);
  tolvar::QuantumManager q(32);
  for (std::size_t i = 0; i < tickers.size(); ++i) {
    tickers[i].period = int64_t(state.range(0)) + int64_t(i * 37);
    q.schedule(&tickers[i], i);
  }
  const uint64_t frames = uint64_t(kChipRate / kHostRate * kBlock);
  uint64_t runs = 0;
  for (auto _ : state) {
    uint64_t left = frames;
    while (left > 0) {
      const uint64_t got = q.advance(left);
      left -= got;
      ++runs;
    }
  }
  state.counters["runs_per_block"] = double(runs) / double(state.iterations());
  reportRealtime(state, kBlock / kHostRate);
}
BENCHMARK(BM_QuantumManagerBlock)->Arg(4926)->Arg(500);

}  // namespace
