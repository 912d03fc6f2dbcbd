// Selecting a song of a C64 tune runs on the render path: it resets the machine and runs the
// tune's init routine, and it must not touch the allocator. A program of its own, since it
// counts every allocation of the process.

#include "common/CountingAllocator.h"
#include "engine/c64/C64TestSupport.h"
#include "engine/c64/PSIDReader.h"
#include "engine/c64/storage/StorageTestImages.h"
#include "engine/support/VirtualFile.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Three songs; init stores the song number in voice 1's frequency (low byte) and returns.
std::vector<uint8_t> threeSongTune() {
  c64test::TuneFile t;
  t.load = t.init = 0x1000;
  t.play = 0x1004;
  t.songs = 3;
  t.data = {
      0x8D, 0x00, 0xD4,  // $1000 init: STA $D400
      0x60,              // RTS
      0x60,              // $1004 play: RTS
  };
  return t.bytes();
}

TEST(C64SongSelect, SelectingATuneSongDoesNotAllocate) {
  c64test::Recorder rec;
  rec.writes.reserve(1024);
  rec.frames.reserve(1024);
  rec.opened.reserve(1024);
  c64test::Canvas canvas;
  const uint16_t sids[3] = {0xD400, 0, 0};
  PSIDReader reader(&rec, c64test::romFolder(), &canvas.target, false, sids);
  const std::vector<uint8_t> file = threeSongTune();
  tolvar::VirtualRAMFile ram(file.data(), file.size());
  ASSERT_TRUE(reader.openFile(ram));
  ASSERT_TRUE(reader.restart());

  for (const uint64_t song : {2u, 0u, 1u, 1u}) {
    SCOPED_TRACE(song);
    rec.writes.clear();
    const long before = tolvar::test::allocatorCalls();
    ASSERT_TRUE(reader.selectSong(song));
    EXPECT_EQ(tolvar::test::allocatorCalls() - before, 0) << "the selection allocated";
    // The volume write of the set-up, then the init routine's store of its song number.
    ASSERT_EQ(rec.writes.size(), 2u);
    EXPECT_EQ(rec.writes[0].reg, 24u);
    EXPECT_EQ(rec.writes[1].reg, 0u);
    EXPECT_EQ(rec.writes[1].value, int32_t(song));
  }
}

// Restarting a cartridge resets its mapper: no new mapper, no new copy of its short chip.
TEST(C64SongSelect, RestartingACartridgeDoesNotAllocate) {
  c64test::Recorder rec;
  c64test::Canvas canvas;
  const uint16_t sids[3] = {0xD400, 0, 0};
  PSIDReader reader(&rec, c64test::romFolder(), &canvas.target, false, sids);
  const std::vector<uint8_t> chip = c64storage::test::rom(0x1000, 0x55);
  // A short chip in bank 0 and a whole one in bank 1 (the image must be no shorter than an
  // 8 KB cartridge).
  const std::vector<uint8_t> file = c64storage::test::buildCRT(
      0, 0, 1, {{0, 0x8000, chip}, {1, 0x8000, c64storage::test::rom(0x2000, 0x20)}});
  tolvar::VirtualRAMFile ram(file.data(), file.size());
  ASSERT_TRUE(reader.openFile(ram));
  ASSERT_TRUE(reader.selectSong(0));
  for (int restart = 0; restart < 3; ++restart) {
    SCOPED_TRACE(restart);
    const long before = tolvar::test::allocatorCalls();
    ASSERT_TRUE(reader.selectSong(0));
    EXPECT_EQ(tolvar::test::allocatorCalls() - before, 0) << "the restart allocated";
    // The 4 KB chip shows twice in the 8 KB window.
    EXPECT_EQ(reader.machine()->read(0x8234), chip[0x0234]);
    EXPECT_EQ(reader.machine()->read(0x9234), chip[0x0234]);
  }
}

}  // namespace
