// The C64's CIAs and VIC-II stepped for one PAL frame, as the machine steps them.

#include "engine/c64/CIA6526.h"
#include "engine/c64/VICII.h"
#include "engine/support/EmuScreen.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr int kFrameCycles = 312 * 63;

struct Quiet : CIAListener, VICIIListener {
  uint8_t readPortA(mos6526_new&, int) override { return 0xFF; }
  void writePortA(mos6526_new&, int, uint8_t) override {}
  uint8_t readPortB(mos6526_new&, int) override { return 0xFF; }
  void writePortB(mos6526_new&, int, uint8_t) override {}
  void setIRQ(mos6526_new&, int) override {}
  void setIRQ(VICII&, int) override {}
  void setCPUStalled(int) override {}
};

// A busy picture: text on every line, eight sprites, a raster interrupt, both CIA timers.
// Argument 1: the video chip runs lazily, as the machine runs it.
void BM_CIAsAndVICPalFrame(benchmark::State& state) {
  std::vector<uint8_t> ram(0x10000, 0x55), colorRAM(1024, 1), target(384 * 280);
  uint8_t red[256], green[256], blue[256];
  PixelCanvas canvas;
  canvas.red = red;
  canvas.green = green;
  canvas.blue = blue;
  canvas.pixels = target.data();
  canvas.width = 384;
  canvas.height = 280;
  tolvar::EmuScreen screen;
  screen.attach(&canvas, "VIC");
  Quiet quiet;
  mos6526_new cia1(machine_config::instance(), &quiet, "CIA1");
  mos6526_new cia2(machine_config::instance(), &quiet, "CIA2");
  VICII vic(&quiet, colorRAM.data(), ram.data(), &screen, false);
  for (mos6526_new* cia : {&cia1, &cia2}) {
    cia->reset();
    cia->writeRegister(4, 0x25);
    cia->writeRegister(5, 0x40);
    cia->writeRegister(0xD, 0x81);
    cia->writeRegister(0xE, 0x11);
  }
  vic.reset();
  vic.setLazy(state.range(0) != 0);
  vic.setBank(3);
  vic.writeRegister(0x11, 0x1B);
  vic.writeRegister(0x18, 0x14);
  vic.writeRegister(0x12, 100);
  vic.writeRegister(0x1A, 0x01);
  vic.writeRegister(0x15, 0xFF);
  for (int n = 0; n < 8; ++n) {
    vic.writeRegister(static_cast<uint16_t>(2 * n), static_cast<uint8_t>(40 + 30 * n));
    vic.writeRegister(static_cast<uint16_t>(2 * n + 1), static_cast<uint8_t>(60 + 10 * n));
  }
  for (auto _ : state) {
    // The machine clocks its chips in the groups the processor reports (two to seven cycles).
    for (int done = 0; done < kFrameCycles; done += 3) {
      cia2.clock(3);
      cia1.clock(3);
      vic.clock(3);
    }
    vic.sync();
    benchmark::DoNotOptimize(target.data());
  }
  state.counters["cycles/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFrameCycles, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CIAsAndVICPalFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

void BM_VICOnlyTextFrame(benchmark::State& state) {
  std::vector<uint8_t> ram(0x10000, 0x20), colorRAM(1024, 1), target(384 * 280);
  uint8_t red[256], green[256], blue[256];
  PixelCanvas canvas;
  canvas.red = red;
  canvas.green = green;
  canvas.blue = blue;
  canvas.pixels = target.data();
  canvas.width = 384;
  canvas.height = 280;
  tolvar::EmuScreen screen;
  screen.attach(&canvas, "VIC");
  Quiet quiet;
  VICII vic(&quiet, colorRAM.data(), ram.data(), &screen, false);
  vic.reset();
  vic.setLazy(state.range(0) != 0);
  vic.setBank(3);
  vic.writeRegister(0x11, 0x1B);
  vic.writeRegister(0x18, 0x14);
  for (auto _ : state) {
    for (int done = 0; done < kFrameCycles; done += 3) vic.clock(3);
    vic.sync();
    benchmark::DoNotOptimize(target.data());
  }
  state.counters["cycles/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFrameCycles, benchmark::Counter::kIsRate);
}
// Argument 1: lazily.
BENCHMARK(BM_VICOnlyTextFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CIAOnlyFrame(benchmark::State& state) {
  Quiet quiet;
  mos6526_new cia(machine_config::instance(), &quiet, "CIA1");
  cia.reset();
  cia.writeRegister(4, 0xC7);
  cia.writeRegister(5, 0x4C);
  cia.writeRegister(0xD, 0x81);
  cia.writeRegister(0xE, 0x11);
  for (auto _ : state) {
    for (int done = 0; done < kFrameCycles; done += 3) cia.clock(3);
    benchmark::DoNotOptimize(cia.tod());
  }
  state.counters["cycles/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFrameCycles, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CIAOnlyFrame)->Unit(benchmark::kMicrosecond);

// Timers that leave no quiet stretch: a sample player's short period on CIA 2 (its interrupt
// acknowledged every period) and, on CIA 1, timer A underflowing every fourth cycle with timer
// B counting its underflows, both on port B. Nearly every cycle is a full step.
void BM_CIABusyTimersFrame(benchmark::State& state) {
  Quiet quiet;
  mos6526_new cia1(machine_config::instance(), &quiet, "CIA1");
  mos6526_new cia2(machine_config::instance(), &quiet, "CIA2");
  cia1.reset();
  cia2.reset();
  cia1.writeRegister(4, 3);
  cia1.writeRegister(5, 0);
  cia1.writeRegister(6, 5);
  cia1.writeRegister(7, 0);
  cia1.writeRegister(0xF, 0x47);
  cia1.writeRegister(0xE, 0x03);
  cia2.writeRegister(4, 62);
  cia2.writeRegister(5, 0);
  cia2.writeRegister(0xD, 0x81);
  cia2.writeRegister(0xE, 0x11);
  for (auto _ : state) {
    for (int done = 0; done < kFrameCycles; done += 3) {
      cia2.clock(3);
      cia1.clock(3);
      if (done % 63 == 0) benchmark::DoNotOptimize(cia2.readRegister(0xD));
    }
    benchmark::DoNotOptimize(cia1.readRegister(6));
  }
  state.counters["cycles/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFrameCycles, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CIABusyTimersFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
