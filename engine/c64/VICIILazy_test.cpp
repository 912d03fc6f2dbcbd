// The lazily run video chip against the same chip clocked cycle by cycle: fed one random
// stream of clocks, register accesses and memory writes, both must make the same listener
// calls within the same clock() call, read the same register values and draw the same picture.

#include "engine/c64/VICII.h"

#include "engine/support/EmuScreen.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

namespace {

constexpr int kWidth = 384;
constexpr int kHeight = 280;

// One listener call: kind (0 IRQ, 1 BA, 2 frame), level, line, cycle, and which clock() call
// of the driver made it.
using Event = std::tuple<int, int, int, int, uint64_t>;

struct Side : VICIIListener {
  explicit Side(bool lazy, bool ntsc) : ram(0x10000), colorRAM(1024), target(kWidth * kHeight, 0) {
    canvas.red = red;
    canvas.green = green;
    canvas.blue = blue;
    canvas.pixels = target.data();
    canvas.width = kWidth;
    canvas.height = kHeight;
    screen.attach(&canvas, "VIC");
    vic = std::make_unique<VICII>(this, colorRAM.data(), ram.data(), &screen, ntsc);
    vic->setLazy(lazy);
  }
  void setIRQ(VICII& chip, int level) override {
    events.emplace_back(0, level, chip.rasterLine(), chip.cycle(), clocks);
  }
  void setCPUStalled(int level) override {
    events.emplace_back(1, level, vic->rasterLine(), vic->cycle(), clocks);
  }
  void frameDone() override { events.emplace_back(2, 0, 0, 0, clocks); }

  // The owner's side of the bargain: catch the chip up before changing memory it fetches.
  // Stack-page writes (the processor's pushes) come without it.
  void writeRAM(uint16_t address, uint8_t value) {
    if ((address >> 8) != 0x01 && vic->sees(address)) vic->sync();
    ram[address] = value;
  }
  void writeColour(uint16_t address, uint8_t value) {
    vic->sync();
    colorRAM[address & 0x3FF] = value;
  }

  std::vector<uint8_t> ram, colorRAM, target;
  uint8_t red[256] = {}, green[256] = {}, blue[256] = {};
  PixelCanvas canvas;
  tolvar::EmuScreen screen;
  std::unique_ptr<VICII> vic;
  std::vector<Event> events;
  std::vector<int> reads;
  uint64_t clocks = 0;
};

// A register value the fuzzer likes: mostly a visible screen with sprites near it.
uint8_t registerValue(std::mt19937& rng, int reg) {
  std::uniform_int_distribution<int> any(0, 255);
  std::uniform_int_distribution<int> pick(0, 9);
  const int v = any(rng);
  switch (reg) {
    case 0x11:
      return static_cast<uint8_t>(pick(rng) < 8 ? 0x18 | (v & 0x07) | (v & 0x80 ? 0x80 : 0) : v);
    case 0x12:
      return static_cast<uint8_t>(pick(rng) < 5 ? 40 + v % 220 : v);
    case 0x15:
      return static_cast<uint8_t>(pick(rng) < 3 ? 0 : v);
    case 0x16:
      return static_cast<uint8_t>(pick(rng) < 7 ? 0x08 | (v & 0x17) : v);
    case 0x18: {
      // Now and then the matrix or the characters on the stack page.
      static constexpr uint8_t kChoices[] = {0x14, 0x15, 0x17, 0x1C, 0x10, 0x04, 0x38, 0x08};
      return pick(rng) < 8 ? kChoices[v & 7] : static_cast<uint8_t>(v);
    }
    case 0x1A:
      return static_cast<uint8_t>(v & 0x0F);
    default:
      if (reg < 0x10 && (reg & 1)) return static_cast<uint8_t>(30 + v % 230);  // sprite Y
      return static_cast<uint8_t>(v);
  }
}

void runStream(unsigned seed, bool ntsc, int operations) {
  Side lazy(true, ntsc), stepped(false, ntsc);
  Side* sides[] = {&lazy, &stepped};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> any(0, 255);
  std::vector<uint8_t> pattern(0x10000), colours(1024), romh(0x2000);
  for (uint8_t& b : romh) b = static_cast<uint8_t>(any(rng));
  for (uint8_t& b : pattern) b = static_cast<uint8_t>(any(rng));
  for (uint8_t& b : colours) b = static_cast<uint8_t>(any(rng));
  for (Side* s : sides) {
    s->ram = pattern;
    s->colorRAM = colours;
    s->vic->reset();
    s->vic->setBank(3);
    s->vic->writeRegister(0x18, 0x14);
    s->vic->writeRegister(0x11, 0x1B);
    s->vic->writeRegister(0x1A, 0x0F);
  }
  std::uniform_int_distribution<int> kind(0, 99);
  std::uniform_int_distribution<int> cycles(1, 7);
  std::uniform_int_distribution<int> longRun(1, 2000);
  std::uniform_int_distribution<int> reg(0, 0x2F);
  for (int op = 0; op < operations; ++op) {
    const int k = kind(rng);
    if (k < 60) {
      const int n = cycles(rng);
      for (Side* s : sides) {
        ++s->clocks;
        s->vic->clock(static_cast<uint64_t>(n));
      }
    } else if (k < 64) {
      const int n = longRun(rng);
      for (Side* s : sides) {
        ++s->clocks;
        s->vic->clock(static_cast<uint64_t>(n));
      }
    } else if (k < 76) {
      const int r = reg(rng);
      const uint8_t v = registerValue(rng, r);
      for (Side* s : sides) s->vic->writeRegister(static_cast<uint16_t>(r), v);
    } else if (k < 82) {
      static constexpr int kReadable[] = {0x11, 0x12, 0x19, 0x1E, 0x1F, 0x15};
      const int r = kReadable[any(rng) % 6];
      for (Side* s : sides) s->reads.push_back(s->vic->readRegister(static_cast<uint16_t>(r)));
    } else if (k < 94) {
      // Screen matrix, sprite pointers and data, or the stack page.
      static constexpr uint16_t kAreas[] = {0x0400, 0x07F8, 0x2000, 0x0100, 0x0000, 0x3F00};
      const uint16_t base = kAreas[any(rng) % 6];
      const auto address = static_cast<uint16_t>(base + any(rng));
      const auto value = static_cast<uint8_t>(any(rng));
      for (Side* s : sides) s->writeRAM(address, value);
    } else if (k < 98) {
      const auto address = static_cast<uint16_t>(any(rng) * 4);
      const auto value = static_cast<uint8_t>(any(rng));
      for (Side* s : sides) s->writeColour(address, value);
    } else if (k < 99) {
      const int bank = any(rng) % 4 == 0 ? any(rng) & 3 : 3;
      for (Side* s : sides) s->vic->setBank(bank);
    } else {
      // A cartridge's ROMH seen at $3000-$3FFF now and then.
      const bool ultimax = any(rng) % 3 == 0;
      for (Side* s : sides) {
        if (ultimax) {
          s->vic->setUltimax(romh.data());
        } else {
          s->vic->clearUltimax();
        }
      }
    }
    if (op % 512 == 0 || op == operations - 1) {
      for (Side* s : sides) s->vic->sync();
      ASSERT_EQ(lazy.events, stepped.events) << "seed " << seed << " operation " << op;
      ASSERT_EQ(lazy.reads, stepped.reads) << "seed " << seed << " operation " << op;
      ASSERT_EQ(lazy.vic->rasterLine(), stepped.vic->rasterLine());
      ASSERT_EQ(lazy.vic->cycle(), stepped.vic->cycle());
      ASSERT_TRUE(std::equal(lazy.screen.pixels(), lazy.screen.pixels() + kWidth * kHeight,
                             stepped.screen.pixels()))
          << "seed " << seed << " operation " << op;
      ASSERT_EQ(lazy.target, stepped.target) << "seed " << seed << " operation " << op;
    }
  }
  // The stream must have exercised what it is meant to.
  int irqs = 0, stalls = 0, frames = 0;
  for (const Event& e : stepped.events) {
    const int what = std::get<0>(e);
    irqs += what == 0 && std::get<1>(e) == 1;
    stalls += what == 1 && std::get<1>(e) == 1;
    frames += what == 2;
  }
  EXPECT_GT(irqs, 10) << seed;
  EXPECT_GT(stalls, 100) << seed;
  EXPECT_GT(frames, 3) << seed;
}

TEST(VICLazy, RandomStreamsMatchThePerCycleChipPal) {
  for (unsigned seed = 1; seed <= 6; ++seed) runStream(seed, false, 60000);
}

TEST(VICLazy, RandomStreamsMatchThePerCycleChipNtsc) {
  for (unsigned seed = 11; seed <= 13; ++seed) runStream(seed, true, 60000);
}

// A quiet text screen: the lazy chip must really defer (few catch-ups) and still match.
TEST(VICLazy, QuietScreenDefersUntilAnEventIsDue) {
  Side lazy(true, false), stepped(false, false);
  for (Side* s : {&lazy, &stepped}) {
    for (int i = 0; i < 1000; ++i) s->ram[0x0400 + i] = static_cast<uint8_t>(i);
    s->vic->reset();
    s->vic->setBank(3);
    s->vic->writeRegister(0x18, 0x14);
    s->vic->writeRegister(0x11, 0x1B);
    s->vic->writeRegister(0x12, 100);
    s->vic->writeRegister(0x1A, 0x01);
  }
  // A new compare value is checked in the next cycle; after that the first event is the bad
  // line $33 taking the bus in its cycle 12.
  EXPECT_EQ(lazy.vic->quietRoom(), 0u);
  for (Side* s : {&lazy, &stepped}) {
    ++s->clocks;
    s->vic->clock(1);
  }
  EXPECT_EQ(lazy.vic->quietRoom(), static_cast<uint64_t>(61 + 50 * 63 + 11));
  for (int i = 0; i < 3 * 312 * 63 / 3; ++i) {
    for (Side* s : {&lazy, &stepped}) {
      ++s->clocks;
      s->vic->clock(3);
    }
  }
  lazy.vic->sync();
  EXPECT_EQ(lazy.events, stepped.events);
  EXPECT_EQ(lazy.target, stepped.target);
}

}  // namespace
