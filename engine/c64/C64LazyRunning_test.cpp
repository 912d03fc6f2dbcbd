// The machine with its video chip catching up lazily and its idle loops skipped must be
// indistinguishable from the machine with every chip stepped cycle by cycle.

#include "engine/c64/C64Emu.h"
#include "engine/c64/C64TestSupport.h"
#include "engine/c64/PSIDHeader.h"

#include <gtest/gtest.h>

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
  explicit Machine(bool lazy) : machine(&trace, c64test::romFolder(), false) {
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
