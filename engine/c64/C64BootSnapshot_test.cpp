// Song selections restore the machine as it stood after its boot, kept when the file was
// opened. They must give exactly what booting again gives: the same SID writes at the same
// cycles, the same frame marks and the same memory. With the clean-room ROM images (whose boot
// is the real work), so in this program.

#include "engine/c64/C64Emu.h"
#include "engine/c64/C64TestSupport.h"
#include "engine/c64/PSIDReader.h"
#include "engine/support/VirtualFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr const char* kOpenROMs = "/usr/share/open-roms/C64";
constexpr uint64_t kFrame = 19656;

std::vector<uint8_t> readBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two songs; the KERNAL's interrupt drives the player, which counts in voice 1's pulse width.
std::vector<uint8_t> kernalDrivenRSID() {
  c64test::TuneFile t;
  t.magic = 'R';
  t.load = t.init = 0x1000;
  t.play = 0;
  t.songs = 2;
  t.data = {
      0x78,              // $1000 SEI
      0x8D, 0x00, 0xD4,  // STA $D400 (the song)
      0xA9, 0x20,        // LDA #<$1020
      0x8D, 0x14, 0x03,  // STA $0314
      0xA9, 0x10,        // LDA #>$1020
      0x8D, 0x15, 0x03,  // STA $0315
      0xA9, 0x0F,        // LDA #$0F
      0x8D, 0x18, 0xD4,  // STA $D418
      0x58,              // CLI
      0x4C, 0x14, 0x10,  // $1014 JMP $1014
  };
  t.data.resize(0x20, 0xEA);
  const uint8_t handler[] = {
      0xAD, 0x0D, 0xDC,  // $1020 LDA $DC0D (acknowledge)
      0xEE, 0x02, 0xD4,  // INC $D402
      0xAD, 0x12, 0xD0,  // LDA $D012
      0x8D, 0x03, 0xD4,  // STA $D403
      0x4C, 0x81, 0xEA,  // JMP $EA81
  };
  t.data.insert(t.data.end(), std::begin(handler), std::end(handler));
  return t.bytes();
}

// A BASIC program: 10 POKE54296,15:POKE54272,69  20 POKE54274,PEEK(162):GOTO20
std::vector<uint8_t> basicProgram() {
  std::vector<uint8_t> prg = {0x01, 0x08};
  auto addLine = [&prg](uint16_t number, const std::vector<uint8_t>& body) {
    const uint16_t next = static_cast<uint16_t>(0x0801 + prg.size() - 2 + 4 + body.size() + 1);
    prg.push_back(static_cast<uint8_t>(next));
    prg.push_back(static_cast<uint8_t>(next >> 8));
    prg.push_back(static_cast<uint8_t>(number));
    prg.push_back(static_cast<uint8_t>(number >> 8));
    prg.insert(prg.end(), body.begin(), body.end());
    prg.push_back(0);
  };
  auto text = [](const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); };
  constexpr uint8_t kPoke = 0x97, kPeek = 0xC2, kGoto = 0x89;
  std::vector<uint8_t> line10 = {kPoke};
  for (uint8_t c : text("54296,15:")) line10.push_back(c);
  line10.push_back(kPoke);
  for (uint8_t c : text("54272,69")) line10.push_back(c);
  std::vector<uint8_t> line20 = {kPoke};
  for (uint8_t c : text("54274,")) line20.push_back(c);
  line20.push_back(kPeek);
  for (uint8_t c : text("(162):")) line20.push_back(c);
  line20.push_back(kGoto);
  for (uint8_t c : text("20")) line20.push_back(c);
  addLine(10, line10);
  addLine(20, line20);
  prg.push_back(0);
  prg.push_back(0);
  return prg;
}

struct Player {
  Player(const std::vector<uint8_t>& file, bool snapshot)
      : reader(&rec, kOpenROMs, &canvas.target, false, sids) {
    tolvar::VirtualRAMFile ram(file.data(), file.size());
    opened = reader.openFile(ram);
    if (opened) reader.machine()->setBootSnapshotUse(snapshot);
  }

  // Selects the song and runs the first frames after it.
  void play(uint64_t song, int frames) {
    rec.writes.clear();
    rec.frames.clear();
    rec.advanced = 0;
    selected = reader.selectSong(song);
    for (uint64_t done = 0; done < frames * kFrame;)
      done += reader.advance(std::min<uint64_t>(512, frames * kFrame - done), C64Emu::kPalClock);
  }

  c64test::Recorder rec;
  c64test::Canvas canvas;
  const uint16_t sids[3] = {0xD400, 0, 0};
  PSIDReader reader;
  bool opened = false;
  bool selected = false;
};

void expectSameMachine(Player& restored, Player& booted) {
  ASSERT_EQ(restored.selected, booted.selected);
  const auto& a = restored.rec.writes;
  const auto& b = booted.rec.writes;
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].id, b[i].id);
    EXPECT_EQ(a[i].delta, b[i].delta);
    EXPECT_EQ(a[i].reg, b[i].reg);
    EXPECT_EQ(a[i].value, b[i].value);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_EQ(restored.rec.frames, booted.rec.frames);
  EXPECT_EQ(restored.rec.advanced, booted.rec.advanced);
  EXPECT_EQ(restored.rec.resets, booted.rec.resets);
  C64Emu& x = *restored.reader.machine();
  C64Emu& y = *booted.reader.machine();
  EXPECT_EQ(x.totalCycles(), y.totalCycles());
  EXPECT_EQ(x.cpu()->cycleCounter(), y.cpu()->cycleCounter());
  EXPECT_EQ(x.cpu()->PC, y.cpu()->PC);
  EXPECT_EQ(x.runMode(), y.runMode());
  for (size_t at = 0; at < x.ram().size(); ++at) {
    if (x.ram()[at] != y.ram()[at]) {
      ADD_FAILURE() << "RAM differs first at $" << std::hex << at;
      break;
    }
  }
  EXPECT_EQ(x.colorRAM(), y.colorRAM());
  EXPECT_EQ(restored.canvas.pixels, booted.canvas.pixels);
}

struct Case {
  const char* name;
  std::vector<uint8_t> (*file)();
  std::vector<uint64_t> songs;
  int frames;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> songsTune() { return readBytes(SONGS_PSID); }

class BootSnapshot : public ::testing::TestWithParam<Case> {};

TEST_P(BootSnapshot, SelectionsGiveWhatABootGives) {
  if (!std::filesystem::exists(std::string(kOpenROMs) + "/kernal"))
    GTEST_SKIP() << "open-roms not installed";
  const Case& c = GetParam();
  const std::vector<uint8_t> file = c.file();
  ASSERT_FALSE(file.empty());
  Player restored(file, true);
  Player booted(file, false);
  ASSERT_TRUE(restored.opened);
  ASSERT_TRUE(booted.opened);
  ASSERT_TRUE(restored.reader.machine()->hasBootSnapshot());
  for (const uint64_t song : c.songs) {
    SCOPED_TRACE(song);
    restored.play(song, c.frames);
    booted.play(song, c.frames);
    EXPECT_TRUE(restored.selected);
    EXPECT_FALSE(restored.rec.writes.empty());
    expectSameMachine(restored, booted);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BootSnapshot,
                         ::testing::Values(Case{"PSID", &songsTune, {0, 2, 1, 3, 1}, 20},
                                           Case{"RSID", &kernalDrivenRSID, {1, 0, 1}, 20},
                                           Case{"BASIC", &basicProgram, {0, 0}, 40}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// The songs start their own notes: the selection really installs each one.
TEST(BootSnapshot, EachSongStartsItsNote) {
  if (!std::filesystem::exists(std::string(kOpenROMs) + "/kernal"))
    GTEST_SKIP() << "open-roms not installed";
  Player player(songsTune(), true);
  ASSERT_TRUE(player.opened);
  const int32_t low[4] = {7493 & 0xFF, 8911 & 0xFF, 11226 & 0xFF, 14986 & 0xFF};
  for (const uint64_t song : {3u, 0u, 2u, 1u}) {
    SCOPED_TRACE(song);
    player.play(song, 2);
    ASSERT_TRUE(player.selected);
    bool found = false;
    for (const auto& w : player.rec.writes) found = found || (w.reg == 0 && w.value == low[song]);
    EXPECT_TRUE(found);
  }
}

}  // namespace
