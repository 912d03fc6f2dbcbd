// The machine with its video chip catching up lazily and its idle loops skipped must be
// indistinguishable from the machine with every chip stepped cycle by cycle.

#include "engine/c64/C64Emu.h"
#include "engine/c64/C64TestSupport.h"
#include "engine/c64/PSIDHeader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Trace : c64test::Recorder {
  std::vector<uint64_t> advances;
  void advanceTime(uint32_t id, uint64_t cycles) override {
    c64test::Recorder::advanceTime(id, cycles);
    advances.push_back(cycles);
  }
};

struct Machine {
  explicit Machine(bool lazy, bool ntsc = false) : machine(&trace, c64test::romFolder(), ntsc) {
    machine.setLazyRunning(lazy);
    machine.build(&canvas.screen, nullptr);
  }
  Trace trace;
  c64test::Canvas canvas;
  C64Emu machine;
};

std::vector<uint8_t> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void expectSameWrites(const Trace& lazy, const Trace& stepped) {
  ASSERT_EQ(lazy.writes.size(), stepped.writes.size());
  for (size_t i = 0; i < lazy.writes.size(); ++i) {
    ASSERT_EQ(lazy.writes[i].delta, stepped.writes[i].delta) << "write " << i;
    ASSERT_EQ(lazy.writes[i].reg, stepped.writes[i].reg) << "write " << i;
    ASSERT_EQ(lazy.writes[i].value, stepped.writes[i].value) << "write " << i;
  }
  EXPECT_EQ(lazy.frames, stepped.frames);
  EXPECT_EQ(lazy.advanced, stepped.advanced);
}

// Raster and collision interrupts, mid-line register writes, sprites, the matrix on the stack
// page, bank switching and a CIA interrupt writing to the screen: every SID write (with what
// the program read of the video chip in it), every frame mark and the picture agree.
class LazyRunningOn : public ::testing::TestWithParam<bool> {};

TEST_P(LazyRunningOn, BusyScreenRunsTheSameBothWays) {
  const std::vector<uint8_t> file = readFile(BUSY_SCREEN_PSID);
  PSIDHeader h;
  std::string reason;
  ASSERT_TRUE(readPSIDHeader(file.data(), file.size(), h, reason)) << reason;
  const bool ntsc = GetParam();
  Machine lazy(true, ntsc), stepped(false, ntsc);
  for (Machine* r : {&lazy, &stepped}) {
    ASSERT_TRUE(r->machine.installTune(h, file.data() + h.dataOffset, file.size() - h.dataOffset, 0,
                                       nullptr));
  }
  // Requests of uneven sizes, so runs end anywhere in a line.
  for (int block = 0; block < 2500; ++block) {
    const uint64_t cycles = 200 + static_cast<uint64_t>(block * 7919 % 1700);
    for (Machine* r : {&lazy, &stepped}) r->machine.advance(cycles, C64Emu::kPalClock);
    if (block % 50 == 0) {
      ASSERT_EQ(lazy.canvas.pixels, stepped.canvas.pixels) << block;
      ASSERT_EQ(lazy.machine.ram(), stepped.machine.ram()) << block;
    }
  }
  // The program got going: raster lines, collisions and the CIA walker all reported.
  std::vector<int> seen(32, 0);
  for (const c64test::Write& w : stepped.trace.writes) ++seen[w.reg & 31];
  for (int reg : {0, 1, 2, 4, 5, 6}) EXPECT_GT(seen[static_cast<size_t>(reg)], 20) << reg;
  std::vector<int> colours(16, 0);
  for (uint8_t p : stepped.canvas.pixels) ++colours[p & 15];
  EXPECT_LT(std::count(colours.begin(), colours.end(), 0), 8);  // text, sprites, borders
  expectSameWrites(lazy.trace, stepped.trace);
  EXPECT_EQ(lazy.trace.advances, stepped.trace.advances);
  EXPECT_EQ(lazy.canvas.pixels, stepped.canvas.pixels);
  EXPECT_EQ(lazy.machine.totalCycles(), stepped.machine.totalCycles());
}

INSTANTIATE_TEST_SUITE_P(PalAndNtsc, LazyRunningOn, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Ntsc" : "Pal";
                         });

TEST(LazyRunning, OwnMelodyPlaysTheSameBothWays) {
  const std::vector<uint8_t> file = readFile(MELODY_PSID);
  PSIDHeader h;
  std::string reason;
  ASSERT_TRUE(readPSIDHeader(file.data(), file.size(), h, reason)) << reason;
  Machine lazy(true), stepped(false);
  for (Machine* r : {&lazy, &stepped}) {
    ASSERT_TRUE(r->machine.installTune(h, file.data() + h.dataOffset, file.size() - h.dataOffset, 0,
                                       "Tolvar test melody"));
  }
  for (int block = 0; block < 400; ++block) {
    for (Machine* r : {&lazy, &stepped}) r->machine.advance(941, C64Emu::kPalClock);
  }
  EXPECT_GT(stepped.trace.writes.size(), 40u);
  expectSameWrites(lazy.trace, stepped.trace);
  EXPECT_EQ(lazy.canvas.pixels, stepped.canvas.pixels);
  EXPECT_EQ(lazy.machine.totalCycles(), stepped.machine.totalCycles());
}

}  // namespace
