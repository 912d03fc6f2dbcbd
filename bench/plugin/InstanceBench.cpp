// One host block of the instrument instance: 512 frames at 48 kHz through chips, filters,
// resampler and output filters. "realtime" is seconds of audio per second of processing, the
// multiple of real time one core sustains.

#include <benchmark/benchmark.h>

#include "engine/plugin/ChipWrapTestSupport.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace {

constexpr double kRate = 48000.0;
constexpr int32_t kBlock = 512;

enum class Chips { None, Idle, Sounding };

void runBlocks(benchmark::State& state, Chips chips) {
  vevi::testing::Instance inst(kRate, kBlock);
  auto& ctrl = inst.ctrl();
  ctrl.logging = false;
  if (chips == Chips::Idle) ctrl.activateAllChips();  // every chip renders, none plays a note
  if (chips == Chips::Sounding) ctrl.soundChips(12);
  std::vector<float> left(kBlock), right(kBlock);
  float* outputs[2] = {left.data(), right.data()};
  for (int i = 0; i < 16; ++i)
    inst.wrap->process(outputs, kBlock, inst.in.get(), inst.out.get(), nullptr);
  for (auto _ : state) {
    inst.wrap->process(outputs, kBlock, inst.in.get(), inst.out.get(), nullptr);
    benchmark::DoNotOptimize(left.data());
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
  state.counters["realtime"] =
      benchmark::Counter(double(state.iterations()) * kBlock / kRate, benchmark::Counter::kIsRate);
}

// The instance's own share: conversion, filters and resampling with no chip rendering.
void BM_Block512_NoChipRendered(benchmark::State& state) { runBlocks(state, Chips::None); }
void BM_Block512_SixteenIdleChips(benchmark::State& state) { runBlocks(state, Chips::Idle); }
void BM_Block512_TwelveSoundingChips(benchmark::State& state) { runBlocks(state, Chips::Sounding); }

// Sixty-four parameter events a block, in reverse offset order, some outside their range: the
// sorting, clamping and routing of a busy automation lane.
void BM_Block512_SixtyFourParameterEvents(benchmark::State& state) {
  vevi::testing::Instance inst(kRate, kBlock);
  inst.ctrl().logging = false;
  std::vector<float> left(kBlock), right(kBlock);
  float* outputs[2] = {left.data(), right.data()};
  int step = 0;
  for (auto _ : state) {
    inst.in->count = 0;
    for (int e = 0; e < 64; ++e)
      inst.add(vevi::testing::parameterEvent(768 + 3, float((step + e) % 3000),
                                             uint32_t(kBlock - 1 - 8 * e)));
    inst.wrap->process(outputs, kBlock, inst.in.get(), inst.out.get(), nullptr);
    benchmark::DoNotOptimize(left.data());
    ++step;
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}

// A converter quality change in every block: the block only asks; the new converter is built
// beside it (and, changing back every block, never needed).
void BM_Block512_ConverterQualityChange(benchmark::State& state) {
  vevi::testing::Instance inst(kRate, kBlock);
  inst.ctrl().logging = false;
  std::vector<float> left(kBlock), right(kBlock);
  float* outputs[2] = {left.data(), right.data()};
  int step = 0;
  for (auto _ : state) {
    inst.in->count = 0;
    inst.add(vevi::testing::parameterEvent(261, float(state.range(0) + (step & 1)), 0));
    inst.wrap->process(outputs, kBlock, inst.in.get(), inst.out.get(), nullptr);
    benchmark::DoNotOptimize(left.data());
    ++step;
  }
}

// The quality switched between range(0) and range(0) + 1 every 32nd block, blocks spaced as in
// real time: the new converter is built beside the blocks and takes over in one of them. The
// time is the blocks' processor time; the blocks that switched against the others.
void BM_Block512_ConverterQualityTakeOver(benchmark::State& state) {
  vevi::testing::Instance inst(kRate, kBlock);
  inst.ctrl().logging = false;
  inst.ctrl().soundChips(12);
  std::vector<float> left(kBlock), right(kBlock);
  float* outputs[2] = {left.data(), right.data()};
  auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
  };
  std::vector<double> plain, switched;
  int step = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    inst.in->count = 0;
    if (step % 32 == 0)
      inst.add(vevi::testing::parameterEvent(261, float(state.range(0) + ((step / 32) & 1)), 0));
    const int32_t quality = inst.wrap->converter()->quality();
    const double begin = cpu();
    inst.wrap->process(outputs, kBlock, inst.in.get(), inst.out.get(), nullptr);
    const double seconds = cpu() - begin;
    state.SetIterationTime(seconds);
    (inst.wrap->converter()->quality() != quality ? switched : plain).push_back(seconds);
    ++step;
    std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(kBlock * 1e6 / kRate)));
  }
  std::sort(plain.begin(), plain.end());
  std::sort(switched.begin(), switched.end());
  auto at = [](const std::vector<double>& v, size_t percent) {
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, v.size() * percent / 100)] * 1e6;
  };
  state.counters["plain_median_us"] = at(plain, 50);
  state.counters["plain_worst_us"] = at(plain, 100);
  state.counters["switch_median_us"] = at(switched, 50);
  state.counters["switch_worst_us"] = at(switched, 100);
  state.counters["switches"] = double(switched.size());
}

BENCHMARK(BM_Block512_NoChipRendered)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Block512_SixtyFourParameterEvents)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Block512_ConverterQualityChange)->Arg(4)->Arg(9)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Block512_ConverterQualityTakeOver)
    ->Arg(4)
    ->Arg(9)
    ->UseManualTime()
    ->Iterations(640)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Block512_SixteenIdleChips)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Block512_TwelveSoundingChips)->Unit(benchmark::kMicrosecond);

}  // namespace
