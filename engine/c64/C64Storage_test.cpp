// The machine with its storage: drive 8 on the serial bus answers the KERNAL's LOAD (Debian's
// open-roms images) from mounted disks, and cartridges start and switch banks.

#include "engine/c64/C64Emu.h"
#include "engine/c64/C64TestSupport.h"
#include "engine/c64/storage/C1541.h"
#include "engine/c64/storage/D64File.h"
#include "engine/c64/storage/GCR.h"
#include "engine/c64/storage/StorageTestImages.h"
#include "engine/support/VirtualFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace c64storage::test;

namespace {

constexpr const char* kOpenROMs = "/usr/share/open-roms/C64";

struct Machine {
  c64test::Recorder rec;
  c64test::Canvas canvas;
  std::unique_ptr<C64DiskImage> disk;
  C64Emu c64{&rec, kOpenROMs, false};

  // Boots to the BASIC prompt with the image (or no disk) in the drive.
  void boot(const std::vector<uint8_t>* image, C64DiskKind kind = C64DiskKind::D64,
            bool lazy = true) {
    c64.setLazyRunning(lazy);
    if (image) {
      disk = c64StorageFactory().createDiskImage(kind, image->data(), image->size());
      ASSERT_TRUE(disk->parse());
    }
    ASSERT_TRUE(c64.build(&canvas.screen, disk.get()));
    ASSERT_TRUE(c64.startMachine());
  }
  // Types a line through the keyboard buffer, a few keys at a time as the editor takes them.
  void type(const std::string& text) {
    auto& ram = c64.ram();
    std::string keys = text + "\r";
    while (!keys.empty()) {
      for (int wait = 0; ram[0xC6] != 0 && wait < 500; ++wait)
        c64.advance(20000, C64Emu::kPalClock);
      ASSERT_EQ(ram[0xC6], 0) << "the editor takes no keys\n" << screen();
      const size_t n = std::min<size_t>(keys.size(), 8);
      for (size_t i = 0; i < n; ++i) ram[0x0277 + i] = static_cast<uint8_t>(keys[i]);
      ram[0xC6] = static_cast<uint8_t>(n);
      keys.erase(0, n);
    }
  }
  void run(uint64_t cycles) {
    for (uint64_t done = 0; done < cycles;)
      done += c64.advance(std::min<uint64_t>(cycles - done, 100000), C64Emu::kPalClock);
  }
  // The text screen in ASCII, row by row.
  std::string screen() {
    std::string text;
    auto& ram = c64.ram();
    for (int row = 0; row < 25; ++row) {
      for (int col = 0; col < 40; ++col) {
        const uint8_t code = ram[0x0400 + row * 40 + col] & 0x7F;
        text += code < 0x20 ? static_cast<char>(code + 0x40) : static_cast<char>(code);
      }
      text += '\n';
    }
    return text;
  }
  std::vector<uint8_t> memory(uint16_t from, size_t count) {
    auto& ram = c64.ram();
    return std::vector<uint8_t>(ram.begin() + from, ram.begin() + from + count);
  }
};

bool haveROMs() { return std::filesystem::exists(std::string(kOpenROMs) + "/kernal"); }

const std::vector<FileSpec> kFiles = {
    {"HELLO", basicProgram(700)},
    {"HIGH", program(0xC000, 300, 9)},
};

std::vector<uint8_t> body(const std::vector<uint8_t>& file) {
  return std::vector<uint8_t>(file.begin() + 2, file.end());
}

}  // namespace

TEST(C64Storage, LoadDollarListsTheDisk) {
  if (!haveROMs()) GTEST_SKIP() << "open-roms not installed";
  const auto image = buildD64(kFiles, "STORAGE TEST");
  Machine m;
  m.boot(&image);
  m.type("LOAD\"$\",8");
  m.run(3000000);
  tolvar::VirtualRAMFile file(image.data(), image.size());
  D64File disk(&file);
  ASSERT_TRUE(disk.parse());
  std::vector<uint8_t> listing;
  DiskFile::listDirectory(&disk, listing);
  EXPECT_EQ(m.memory(0x0801, listing.size() - 2), body(listing)) << m.screen();
}

TEST(C64Storage, LoadFirstFileAndNamedFile) {
  if (!haveROMs()) GTEST_SKIP() << "open-roms not installed";
  const auto image = buildD64(kFiles);
  Machine m;
  m.boot(&image);
  m.type("LOAD\"*\",8");
  m.run(6000000);
  EXPECT_EQ(m.memory(0x0801, kFiles[0].data.size() - 2), body(kFiles[0].data)) << m.screen();
  m.type("LOAD\"HIGH\",8,1");
  m.run(4000000);
  EXPECT_EQ(m.memory(0xC000, kFiles[1].data.size() - 2), body(kFiles[1].data)) << m.screen();
}

TEST(C64Storage, MissingFileEndsTheLoadWithAnError) {
  if (!haveROMs()) GTEST_SKIP() << "open-roms not installed";
  const auto image = buildD64(kFiles);
  Machine m;
  m.boot(&image);
  const auto before = m.memory(0x0801, 16);
  m.type("LOAD\"NOSUCH\",8");
  m.run(3000000);
  const std::string screen = m.screen();
  EXPECT_NE(screen.find("NOT FOUND"), std::string::npos) << screen;
  EXPECT_EQ(m.memory(0x0801, 16), before);
  // The bus is free again: the next LOAD works.
  m.type("LOAD\"HELLO\",8");
  m.run(6000000);
  EXPECT_EQ(m.memory(0x0801, kFiles[0].data.size() - 2), body(kFiles[0].data)) << m.screen();
}

TEST(C64Storage, LoadNamedFileFromD81) {
  if (!haveROMs()) GTEST_SKIP() << "open-roms not installed";
  const auto image = buildD81(kFiles);
  Machine m;
  m.boot(&image, C64DiskKind::D81);
  m.type("LOAD\"HIGH\",8,1");
  m.run(4000000);
  EXPECT_EQ(m.memory(0xC000, kFiles[1].data.size() - 2), body(kFiles[1].data)) << m.screen();
}

TEST(C64Storage, LoadFromG64MadeFromD64) {
  if (!haveROMs()) GTEST_SKIP() << "open-roms not installed";
  const auto raw = buildD64(kFiles);
  tolvar::VirtualRAMFile file(raw.data(), raw.size());
  D64File d64(&file);
  G64Writer writer;
  writer.setFromDisk(d64);
  const auto image = writer.image();
  Machine m;
  m.boot(&image, C64DiskKind::G64);
  m.type("LOAD\"*\",8");
  m.run(6000000);
  EXPECT_EQ(m.memory(0x0801, kFiles[0].data.size() - 2), body(kFiles[0].data)) << m.screen();
}

// The serial bus and the drive keep the machine from skipping idle loops, but its video chip
// still runs lazily: a LOAD and the program's start end the same with every chip in step.
TEST(C64Storage, LazyRunningLoadsAsSteppedRunning) {
  if (!haveROMs()) GTEST_SKIP() << "open-roms not installed";
  const auto image = buildD64(kFiles, "STORAGE TEST");
  Machine lazy, stepped;
  lazy.boot(&image, C64DiskKind::D64, true);
  stepped.boot(&image, C64DiskKind::D64, false);
  for (Machine* m : {&lazy, &stepped}) {
    m->type("LOAD\"HELLO\",8");
    m->run(3000000);
    m->type("RUN");
    m->run(200000);
  }
  EXPECT_EQ(lazy.c64.totalCycles(), stepped.c64.totalCycles());
  EXPECT_EQ(lazy.c64.ram(), stepped.c64.ram()) << lazy.screen() << stepped.screen();
  EXPECT_EQ(lazy.canvas.pixels, stepped.canvas.pixels);
  EXPECT_EQ(lazy.rec.frames, stepped.rec.frames);
  const std::vector<uint8_t> program = body(kFiles[0].data);
  EXPECT_EQ(lazy.memory(0x0801, program.size()), program);
}

TEST(C64Storage, WithoutDiskTheDriveSendsItsBuiltInProgram) {
  if (!haveROMs()) GTEST_SKIP() << "open-roms not installed";
  Machine m;
  m.boot(nullptr);
  m.type("LOAD\"*\",8");
  m.run(3000000);
  EXPECT_EQ(m.memory(0x0801, 34), body(C1541::dummyProgram.data)) << m.screen();
}

namespace {

// One 8 KB bank: the CBM80 start block and code that selects bank 1 through $DE00, then (in
// whichever bank is visible) copies the bank's mark byte at $9FF0 to $0350 and waits.
std::vector<uint8_t> cartridgeBank(uint8_t mark) {
  std::vector<uint8_t> bank(0x2000, 0xEA);
  const uint8_t code[] = {0x09, 0x80, 0x09, 0x80, 0xC3, 0xC2, 0xCD, 0x38, 0x30,  // vectors, CBM80
                          0x78,                                                  // SEI
                          0xA9, 0x01, 0x8D, 0x00, 0xDE,        // LDA #1, STA $DE00
                          0xAD, 0xF0, 0x9F, 0x8D, 0x50, 0x03,  // LDA $9FF0, STA $0350
                          0x4C, 0x15, 0x80};                   // JMP *
  std::copy(std::begin(code), std::end(code), bank.begin());
  bank[0x1FF0] = mark;
  return bank;
}

}  // namespace

TEST(C64Storage, CartridgesStartAndSwitchBanks) {
  if (!haveROMs()) GTEST_SKIP() << "open-roms not installed";
  struct Case {
    const char* what;
    uint16_t type;
    int banks;
    uint8_t expected;
  };
  // A plain cartridge ignores the $DE00 write; an Ocean cartridge switches to bank 1.
  const Case cases[] = {{"normal 8K", 0, 1, 0x11}, {"Ocean", 5, 2, 0x5A}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Chip> chips = {{0, 0x8000, cartridgeBank(0x11)}};
    if (c.banks > 1) chips.push_back({1, 0x8000, cartridgeBank(0x5A)});
    const auto crt = buildCRT(c.type, 0, 1, chips);
    Machine m;
    m.boot(nullptr);
    ASSERT_TRUE(m.c64.attachCartridge(crt.data(), crt.size()));
    m.c64.ram()[0x0350] = 0;
    m.run(200000);
    EXPECT_EQ(m.c64.ram()[0x0350], c.expected);
    EXPECT_EQ(m.c64.plaMode() & 0x18, 0x08);  // GAME 1, EXROM 0: 8 KB mode
  }
}

TEST(C64Storage, LazyRunningStartsACartridgeAsSteppedRunning) {
  if (!haveROMs()) GTEST_SKIP() << "open-roms not installed";
  const auto crt =
      buildCRT(5, 0, 1, {{0, 0x8000, cartridgeBank(0x11)}, {1, 0x8000, cartridgeBank(0x5A)}});
  Machine lazy, stepped;
  lazy.boot(nullptr, C64DiskKind::D64, true);
  stepped.boot(nullptr, C64DiskKind::D64, false);
  for (Machine* m : {&lazy, &stepped}) {
    ASSERT_TRUE(m->c64.attachCartridge(crt.data(), crt.size()));
    m->run(300000);
  }
  EXPECT_EQ(lazy.c64.ram()[0x0350], 0x5A);
  EXPECT_EQ(lazy.c64.ram(), stepped.c64.ram());
  EXPECT_EQ(lazy.canvas.pixels, stepped.canvas.pixels);
  EXPECT_EQ(lazy.rec.frames, stepped.rec.frames);
}

TEST(C64Storage, UnsupportedCartridgeIsRefused) {
  if (!haveROMs()) GTEST_SKIP() << "open-roms not installed";
  const auto crt = buildCRT(4, 0, 1, {{0, 0x8000, cartridgeBank(0x11)}});
  Machine m;
  m.boot(nullptr);
  EXPECT_FALSE(m.c64.attachCartridge(crt.data(), crt.size()));
}
