// The SID controller moving on at the end of a register-log song, on its render path: no
// allocation, and the song plays again at its pitch on the media chip. A program of its own,
// since it counts every allocation of the process.

#include "common/CountingAllocator.h"
#include "common/TestSupport.h"
#include "engine/sidctrl/SIDCtrlTestSupport.h"
#include "engine/support/PixelCanvas.h"
#include "engine/vgm/VGMReader.h"
#include "engine/vgm/VGMX.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace sidtest;

constexpr double kPalClock = 985248.0;

// Volume up, voice 1 a sawtooth at hz, held for the given ticks of 1/44100 s.
VGM::Chip sidTone(double hz, uint32_t ticks) {
  VGM::Chip sid(VGM::kCodeFirstSID, uint32_t(kPalClock), "SID", "");
  const auto freq = uint32_t(std::lround(hz * 16777216.0 / kPalClock));
  const uint8_t writes[][2] = {{0x18, 0x0F},
                               {0x05, 0x00},
                               {0x06, 0xF0},
                               {0x00, uint8_t(freq & 0xFF)},
                               {0x01, uint8_t(freq >> 8)},
                               {0x04, 0x21}};
  for (const auto& w : writes) sid.addEvent(0, w[1], 0, w[0], 'W');
  sid.addEvent(ticks, 0, 0, 0, 'D');
  return sid;
}

TEST(SIDCtrlSongChange, ASongThatEndsStartsAgainWithoutAllocating) {
  tolvar::testing::ScratchFolder folder;
  const tvgstring path = folder.file("tone.vgmx");
  {
    VGM::VGMX doc;
    // A tenth of a second of 440 Hz.
    doc.addChip(sidTone(440.0, 4410), false);
    doc.gameName = "Tone";
    ASSERT_TRUE(doc.save(path));
  }
  SIDChips chips;
  RecordingListener listener;
  TestCtrl ctrl(&chips.list, &listener);
  ctrl.setClock(0, kPalClock, kPalClock);
  ASSERT_EQ(ctrl.init("/data/folder/TolvarC64Emu.so", 2114), 1);
  std::vector<uint8_t> red(256), green(256), blue(256),
      pixels(SIDCtrl::kScreenWidth * SIDCtrl::kScreenHeight);
  PixelCanvas canvas;
  canvas.red = red.data();
  canvas.green = green.data();
  canvas.blue = blue.data();
  canvas.pixels = pixels.data();
  canvas.width = SIDCtrl::kScreenWidth;
  canvas.height = SIDCtrl::kScreenHeight;
  ctrl.attachScreen(&canvas);
  VGM::Reader* reader = nullptr;
  SIDMediaFactories factories;
  factories.streamReader = [&](MediaCallback& callback, PixelCanvas* screen, int64_t) {
    auto made = std::make_unique<VGM::Reader>(&callback, screen, nullptr, false);
    reader = made.get();
    return std::unique_ptr<MediaReader>(std::move(made));
  };
  ctrl.setMediaFactories(factories);
  ASSERT_TRUE(ctrl.openMedia(path.c_str()));
  ASSERT_NE(reader, nullptr);
  // The controller's own parameters (the synth's setter of the same name hides them).
  ChipController& controller = ctrl;
  controller.setParameter(kCtrlLooping, 0.0);
  controller.setParameter(kCtrlPlay, 1.0);
  // The preparation thread's share, done here: the song's next start is built.
  reader->prepareNow();
  ASSERT_EQ(reader->preparedSong(), 0u);

  // Blocks of about 512 frames at 44.1 kHz, up to the middle of the second play.
  const size_t block = 11440;
  std::vector<int32_t> out(size_t(0.19 * kPalClock) / block * block, 0);
  const long before = tolvar::test::allocatorCalls();
  for (size_t at = 0; at < out.size(); at += block) {
    int32_t* outputs[2] = {out.data() + at, nullptr};
    ctrl.render(outputs, 1, int32_t(block));
  }
  EXPECT_EQ(tolvar::test::allocatorCalls() - before, 0) << "the song change allocated";

  // The song ends after a tenth of a second and plays again at once: 440 Hz after its end.
  EXPECT_EQ(reader->preparedSong(), VGM::Reader::kNoSong) << "the prepared start was used";
  const std::vector<int32_t> again(out.begin() + long(0.12 * kPalClock), out.end());
  const double cycles = periodInCycles(again);
  ASSERT_GT(cycles, 0.0);
  EXPECT_NEAR(kPalClock / cycles, 440.0, 1.0);
}

// Voice 1's frequency registers set to hz, after `wait` ticks.
void setPitch(VGM::Chip& sid, double hz, uint32_t wait) {
  const auto freq = uint32_t(std::lround(hz * 16777216.0 / kPalClock));
  sid.addEvent(wait, uint8_t(freq & 0xFF), 0, 0x00, 'W');
  sid.addEvent(0, uint8_t(freq >> 8), 0, 0x01, 'W');
}

// Starting the song again from the render path while its next start is not built: the audio
// thread only hands the selection over, and after the swap the song plays from its beginning.
TEST(SIDCtrlSongChange, ARestartNotPreparedPlaysTheSongFromItsStartAfterTheSwap) {
  tolvar::testing::ScratchFolder folder;
  const tvgstring path = folder.file("two-pitches.vgmx");
  {
    // 440 Hz for a tenth of a second, then 880 Hz for a second.
    VGM::Chip sid = sidTone(440.0, 0);
    setPitch(sid, 880.0, 4410);
    sid.addEvent(44100, 0, 0, 0, 'D');
    VGM::VGMX doc;
    doc.addChip(std::move(sid), false);
    doc.gameName = "Pitches";
    ASSERT_TRUE(doc.save(path));
  }
  SIDChips chips;
  RecordingListener listener;
  TestCtrl ctrl(&chips.list, &listener);
  ctrl.setClock(0, kPalClock, kPalClock);
  ASSERT_EQ(ctrl.init("/data/folder/TolvarC64Emu.so", 2114), 1);
  VGM::Reader* reader = nullptr;
  SIDMediaFactories factories;
  factories.streamReader = [&](MediaCallback& callback, PixelCanvas* screen, int64_t) {
    auto made = std::make_unique<VGM::Reader>(&callback, screen, nullptr, false);
    reader = made.get();
    return std::unique_ptr<MediaReader>(std::move(made));
  };
  ctrl.setMediaFactories(factories);
  ASSERT_TRUE(ctrl.openMedia(path.c_str()));
  ASSERT_NE(reader, nullptr);
  ChipController& controller = ctrl;
  controller.setParameter(kCtrlPlay, 1.0);

  const size_t block = 11440;
  std::vector<int32_t> out(size_t(0.3 * kPalClock) / block * block, 0);
  size_t at = 0;
  long audioCalls = 0;
  const auto renderUntil = [&](size_t end) {
    const long before = tolvar::test::allocatorCallsOnThisThread();
    for (; at < end && at < out.size(); at += block) {
      int32_t* outputs[2] = {out.data() + at, nullptr};
      ctrl.render(outputs, 1, int32_t(block));
    }
    audioCalls += tolvar::test::allocatorCallsOnThisThread() - before;
  };
  renderUntil(size_t(0.15 * kPalClock));
  const std::vector<int32_t> high(out.begin() + long(0.11 * kPalClock), out.begin() + long(at));
  ASSERT_GT(periodInCycles(high), 0.0);
  EXPECT_NEAR(kPalClock / periodInCycles(high), 880.0, 2.0);

  const size_t restartAt = at;
  {
    const long before = tolvar::test::allocatorCallsOnThisThread();
    controller.setParameter(kCtrlRestartSong, 1.0);
    audioCalls += tolvar::test::allocatorCallsOnThisThread() - before;
  }
  renderUntil(restartAt + 2 * block);
  EXPECT_EQ(reader->selectedSong(), 0u) << "the restart waits for its song to be built";
  // The preparation thread's share.
  reader->prepareNow();
  renderUntil(out.size());
  EXPECT_EQ(reader->selectedSong(), VGM::Reader::kNoSong);
  EXPECT_EQ(audioCalls, 0) << "the restart allocated on the render path";

  // The swap comes at the first look after the preparation, within a millisecond; from there
  // the song's first tenth of a second sounds again.
  const size_t swapBy = restartAt + 2 * block + size_t(VGM::Reader::pollFrames(kPalClock));
  const std::vector<int32_t> low(out.begin() + long(swapBy + block),
                                 out.begin() + long(swapBy + size_t(0.09 * kPalClock)));
  ASSERT_GT(periodInCycles(low), 0.0);
  EXPECT_NEAR(kPalClock / periodInCycles(low), 440.0, 1.0);
}

}  // namespace
