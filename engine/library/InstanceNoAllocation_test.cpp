// The audio block runs on the engine's audio thread: with the SID controller playing notes it
// must not touch the allocator. This program replaces the C allocator with counting functions,
// so it is kept apart from the other tests.

#include "common/CountingAllocator.h"
#include "common/TestTiming.h"
#include "engine/c64/C64MediaFixtures.h"
#include "engine/library/InstrumentKinds.h"
#include "engine/plugin/ChipWrap.h"
#include "engine/plugin/ChipWrapTestSupport.h"
#include "engine/plugin/MediaReader.h"
#include "engine/plugin/SharedBlocks.h"
#include "engine/sidctrl/SIDCtrl.h"
#include "engine/synth/ActionTables.h"
#include "engine/synth/ModAction.h"
#include "engine/synth/SynthController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <thread>
#include <new>
#include <string>
#include <vector>

namespace {

EngineEvent noteEvent(int32_t kind, int32_t key, float velocity, uint32_t offset) {
  EngineEvent e{};
  e.kind = kind;
  e.id = key;
  e.value = velocity;
  e.noteId = -1;
  e.offset = offset;
  return e;
}

using vevi::testing::parameterEvent;
using namespace tolvar::EnginePluginSDK;

using tolvar::test::allocatorCalls;
using tolvar::test::allocatorCallsOnThisThread;

TEST(InstanceNoAllocation, TheCounterSeesAllocations) {
  long before = allocatorCalls();
  auto p = std::make_unique<int>(1);
  EXPECT_GT(allocatorCalls() - before, 0);
  if (!tolvar::test::kCountsCAllocator) return;
  before = allocatorCalls();
  void* m = std::malloc(16);
  m = std::realloc(m, 4096);
  std::free(m);
  std::free(std::calloc(4, 4));
  EXPECT_EQ(allocatorCalls() - before, 5);
}

TEST(InstanceNoAllocation, TheThreadCounterSeesOnlyItsOwnThread) {
  const long before = allocatorCallsOnThisThread();
  long elsewhere = 0;
  std::unique_ptr<int> kept;
  std::thread other([&] {
    const long start = allocatorCallsOnThisThread();
    kept = std::make_unique<int>(1);
    elsewhere = allocatorCallsOnThisThread() - start;
  });
  other.join();
  EXPECT_GT(elsewhere, 0);
  EXPECT_EQ(*kept, 1);
  const long mine = allocatorCallsOnThisThread() - before;
  kept = std::make_unique<int>(2);
  EXPECT_GT(allocatorCallsOnThisThread() - before, mine);
}

TEST(InstanceNoAllocation, BlocksWithNotesParametersAndReportsAllocateNothing) {
  vevi::ChipWrap wrap(nullptr, "C64", 3, &tolvar::library::kSIDInstrument);
  wrap.setAudioSettings(tolvar::EnginePluginSDK::makeAudioSettings(48000.0, 512));
  ASSERT_EQ(wrap.setup("/nonexistent/sid.db", 0), 1);
  EngineSettingsMessage polyphony{};
  polyphony.kind = 3;
  polyphony.intValue = 12;
  wrap.settingsMessage(polyphony);
  wrap.activate();

  auto in = std::make_unique<EngineEventList>();
  auto out = std::make_unique<EngineEventList>();
  std::vector<float> left(600), right(600);
  float* outputs[2] = {left.data(), right.data()};
  EngineTransport transport{};
  transport.tempo = 120.0;

  auto block = [&](int step) {
    in->count = 0;
    const int key = 48 + step % 24;
    in->events[in->count++] = noteEvent(912, key, 0.8f, 0);
    in->events[in->count++] = parameterEvent(128, float(step % 5) / 4.0f - 0.5f, 100);
    in->events[in->count++] = parameterEvent(768 + 3, float(step % 7), 200);
    in->events[in->count++] = parameterEvent(512 + 2, 0.1f * float(step % 3), 300);
    in->events[in->count++] = parameterEvent(1024 + 14, float(step % 2), 320);
    in->events[in->count++] = noteEvent(1152, key - 12, 0.0f, 400);
    EngineEvent midi{};
    midi.flags = 1;
    midi.status = 0xB0;
    midi.data1 = 1;
    midi.data2 = static_cast<uint8_t>(step & 0x7F);
    midi.offset = 450;
    in->events[in->count++] = midi;
    transport.quarterNotePosition = step * 0.5;
    out->count = 0;
    wrap.process(outputs, 512, in.get(), out.get(), &transport);
  };

  // Warm up: every path the blocks below take has run once.
  for (int step = 0; step < 64; ++step) block(step);

  const long before = allocatorCalls();
  for (int step = 64; step < 256; ++step) block(step);
  EXPECT_EQ(allocatorCalls() - before, 0);

  double energy = 0.0;
  for (size_t i = 0; i < 512; ++i) energy += double(left[i]) * left[i];
  EXPECT_GT(energy, 0.0);  // the notes sound, so the chips really ran
}

// Every declared parameter automated across its range and beyond, sequencers switched on and
// off, clock index, clock tune and converter quality changed, all by events in the block, while
// notes play: nothing may reach the allocator.
TEST(InstanceNoAllocation, AutomatingEveryParameterSequencersClockAndQualityAllocatesNothing) {
  vevi::ChipWrap wrap(nullptr, "C64", 3, &tolvar::library::kSIDInstrument);
  wrap.setAudioSettings(tolvar::EnginePluginSDK::makeAudioSettings(48000.0, 256));
  ASSERT_EQ(wrap.setup("/nonexistent/sid.db", 0), 1);
  EngineSettingsMessage polyphony{};
  polyphony.kind = 3;
  polyphony.intValue = 12;
  wrap.settingsMessage(polyphony);
  wrap.activate();
  uint64_t count = 0;
  const tolvar::ParameterInfo* table = wrap.getParameterTable(count);
  ASSERT_EQ(count, 1792u);

  // The engine's step tables and curves, and a matrix that routes every sequencer and envelope
  // to a per-voice destination, so that switching them on queues a timer per voice.
  std::vector<std::vector<uint64_t>> blocks;
  auto attach = [&](uint32_t type, size_t bytes, uint64_t key, uint64_t mode) {
    blocks.emplace_back((bytes + 7) / 8, 0);
    auto* block = reinterpret_cast<EngineSharedBlock*>(blocks.back().data());
    block->type = type;
    if (type == kBlockEnvelopeCurves) VXS::ActionTables::writeDefaultCurve(block);
    EngineBlockAttach record{};
    record.block = block;
    record.key = key;
    record.mode = mode;
    wrap.attachBlock(&record);
    return block;
  };
  std::string routes;
  for (size_t n = 0; n < VXS::kModActionCount; ++n) {
    const bool step = n < VXS::kStepActionCount;
    const size_t key = step ? n : n - VXS::kStepActionCount;
    if (step)
      attach(kBlockStepTables, sizeof(StepTablesBlock), key, 0);
    else
      attach(kBlockEnvelopeCurves, VXS::ActionTables::kCurveBlockBytes, key, 0);
    routes += (step ? "SOURCE=STEP" : "SOURCE=EG") + std::to_string(key) + ";DESTINATION=Osc1 PW\n";
  }
  EngineSharedBlock* matrix = attach(kBlockModMatrixText, sizeof(TextBlock), 0, 0);
  std::memcpy(reinterpret_cast<TextBlock*>(matrix)->text, routes.c_str(), routes.size() + 1);
  EngineBlockAttach reread{};
  reread.block = matrix;
  reread.mode = 1;
  wrap.attachBlock(&reread);
  const size_t timersBefore = wrap.controller()->entryCount();

  auto in = std::make_unique<EngineEventList>();
  auto out = std::make_unique<EngineEventList>();
  std::vector<float> left(256), right(256);
  float* outputs[2] = {left.data(), right.data()};
  auto block = [&] {
    out->count = 0;
    wrap.process(outputs, 256, in.get(), out.get(), nullptr);
    in->count = 0;
  };
  auto add = [&](const EngineEvent& e) {
    if (in->count == kEngineEventListCapacity) block();
    in->events[in->count++] = e;
  };
  // A few plain blocks first, so that anything a first block does once is done.
  for (int key : {48, 55, 60, 64, 67}) add(noteEvent(912, key, 0.8f, 0));
  for (int i = 0; i < 8; ++i) block();

  // The converter builds quality changes on a thread of its own: this thread is the audio one.
  const long before = allocatorCallsOnThisThread();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (int round = 0; round < 3; ++round) {
    for (size_t number = 128; number < count; ++number) {
      const tolvar::ParameterInfo& p = table[number];
      if (p.name() == nullptr && number != 128) continue;
      const float lo = p.m_minimum, hi = p.m_maximum;
      const float values[] = {lo,  hi,   0.5f * (lo + hi), hi + 1000.0f, lo - 1000.0f, nan,
                              inf, -inf, p.m_default};
      const float v = values[(number + size_t(round) * 3) % std::size(values)];
      add(parameterEvent(int32_t(number), v, uint32_t(number % 256)));
      if (number % 64 == 0) block();
    }
    // Sequencers and envelopes on and off.
    for (int a = 0; a < 32; ++a)
      add(parameterEvent(1280 + 16 * a, round % 2 == 0 ? 1.0f : 0.0f, 0));
    block();
    if (round % 2 == 0) {
      EXPECT_GT(wrap.controller()->entryCount(), timersBefore + 100) << "every action voice queued";
    }
    // Clock index, tune and converter quality, out to the fastest clock at the highest tune
    // and the best quality (and beyond, which clamps).
    const float clockIndex[] = {0.0f, 3.0f, 1.0f}, tune[] = {-40.0f, 5000.0f, -5000.0f};
    const float quality[] = {1.0f, 10.0f, 12.0f};
    add(parameterEvent(256, clockIndex[round], 0));
    add(parameterEvent(259, tune[round], 10));
    add(parameterEvent(261, quality[round], 20));
    block();
    add(noteEvent(912, 72 + round, 0.8f, 5));
    add(noteEvent(1152, 48, 0.0f, 100));
    for (int i = 0; i < 4; ++i) block();
  }
  EXPECT_EQ(allocatorCallsOnThisThread() - before, 0);
}

}  // namespace

namespace {

// A real block period leaves the converter's builder time for its job; here the next block
// waits for it, however busy the machine.
void waitForBuilder(vevi::ChipWrap& wrap) {
  tolvar::testing::waitUntil([&] { return !wrap.converter()->builderBusy(); },
                             std::chrono::seconds(30), std::chrono::microseconds(100));
}

// The converter quality automated while notes play, at the pace of real time: the new
// converters are built beside the block and take over between blocks, and the audio thread
// neither allocates nor frees for it.
TEST(InstanceNoAllocation, AutomatedConverterQualityTakesOverWithoutAllocatingInTheBlock) {
  vevi::ChipWrap wrap(nullptr, "C64", 3, &tolvar::library::kSIDInstrument);
  wrap.setAudioSettings(tolvar::EnginePluginSDK::makeAudioSettings(48000.0, 256));
  ASSERT_EQ(wrap.setup("/nonexistent/sid.db", 0), 1);
  wrap.activate();
  auto in = std::make_unique<EngineEventList>();
  auto out = std::make_unique<EngineEventList>();
  std::vector<float> left(256), right(256);
  float* outputs[2] = {left.data(), right.data()};
  auto block = [&] {
    out->count = 0;
    wrap.process(outputs, 256, in.get(), out.get(), nullptr);
    in->count = 0;
  };
  in->events[in->count++] = noteEvent(912, 60, 0.8f, 0);
  for (int i = 0; i < 8; ++i) block();

  const long before = allocatorCallsOnThisThread();
  const float qualities[] = {4.0f, 5.0f, 9.0f, 10.0f, 3.0f, 8.0f};
  for (int b = 0; b < 144; ++b) {
    // Every block during the first stretch of each value, then held for a few blocks.
    const float q = qualities[(b / 24) % std::size(qualities)];
    const float other = qualities[((b / 24) + 1) % std::size(qualities)];
    in->events[in->count++] = parameterEvent(261, b % 24 < 12 && b % 2 == 1 ? other : q, 40);
    block();
    waitForBuilder(wrap);
  }
  EXPECT_EQ(allocatorCallsOnThisThread() - before, 0);
  EXPECT_GE(wrap.converter()->replacements(), 1u);  // a take-over happened in a block
  EXPECT_EQ(wrap.converter()->wantedQuality(), 8);
}

}  // namespace

namespace {

// A quality change whose build is ready at its switch point takes over without the audio
// thread allocating or freeing, and without the late path.
TEST(InstanceNoAllocation, AReadyQualityBuildTakesOverWithoutAllocatingInTheBlock) {
  vevi::ChipWrap wrap(nullptr, "C64", 3, &tolvar::library::kSIDInstrument);
  wrap.setAudioSettings(tolvar::EnginePluginSDK::makeAudioSettings(48000.0, 256));
  ASSERT_EQ(wrap.setup("/nonexistent/sid.db", 0), 1);
  wrap.activate();
  auto in = std::make_unique<EngineEventList>();
  auto out = std::make_unique<EngineEventList>();
  std::vector<float> left(256), right(256);
  float* outputs[2] = {left.data(), right.data()};
  auto block = [&] {
    out->count = 0;
    wrap.process(outputs, 256, in.get(), out.get(), nullptr);
    in->count = 0;
  };
  in->events[in->count++] = noteEvent(912, 60, 0.8f, 0);
  for (int i = 0; i < 8; ++i) block();

  const long before = allocatorCallsOnThisThread();
  const float qualities[] = {9.0f, 2.0f, 10.0f, 6.0f};
  for (float q : qualities) {
    in->events[in->count++] = parameterEvent(261, q, 30);
    block();
    for (int b = 0; b < 16; ++b) {
      waitForBuilder(wrap);
      block();
    }
    EXPECT_EQ(wrap.converter()->quality(), int32_t(q));
  }
  EXPECT_EQ(allocatorCallsOnThisThread() - before, 0);
  EXPECT_EQ(wrap.converter()->replacements(), std::size(qualities));
  EXPECT_EQ(wrap.converter()->lateBuilds(), 0u);
}

}  // namespace

namespace {

// A tune of three songs (init and play an RTS at $1000), long enough to be taken for a tune.
std::string writeThreeSongTune() {
  std::vector<uint8_t> t(0x7C + 2048, 0);
  std::memcpy(t.data(), "PSID", 4);
  t[5] = 2, t[7] = 0x7C;        // version 2, data at 0x7C
  t[8] = t[10] = t[12] = 0x10;  // load, init and play $1000
  t[15] = 3, t[17] = 1;         // three songs, the first to start
  t[0x7C] = 0x60;
  const std::string path = ::testing::TempDir() + "three-songs-alloc.sid";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f) {
    std::fwrite(t.data(), 1, t.size(), f);
    std::fclose(f);
  }
  return path;
}

// A screen for the controller to draw on while a tune plays.
struct TestScreen {
  TestScreen() {
    canvas.red = colours[0];
    canvas.green = colours[1];
    canvas.blue = colours[2];
    canvas.pixels = pixels.data();
  }
  uint8_t colours[3][256] = {};
  std::vector<uint8_t> pixels = std::vector<uint8_t>(384 * 272);
  PixelCanvas canvas;
};

}  // namespace

// A song the tune does not have, chosen in the block: the instrument keeps the song that plays
// and says why, on the audio thread, without the allocator.
TEST(InstanceNoAllocation, ASongPastTheCountIsRefusedWithoutAllocating) {
  vevi::ChipWrap wrap(nullptr, "C64", 3, &tolvar::library::kSIDInstrument);
  wrap.setAudioSettings(tolvar::EnginePluginSDK::makeAudioSettings(48000.0, 512));
  ASSERT_EQ(wrap.setup("/nonexistent/sid.db", 0), 1);
  wrap.activate();
  TestScreen screen;
  ASSERT_NE(wrap.controller(), nullptr);
  wrap.controller()->attachScreen(&screen.canvas);
  const std::string path = writeThreeSongTune();
  ASSERT_EQ(wrap.loadMediaFile(0, path.c_str()), 1);
  MediaReader* reader = wrap.controller()->mediaReader();
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(reader->getSongCount(), 3u);

  auto in = std::make_unique<EngineEventList>();
  auto out = std::make_unique<EngineEventList>();
  std::vector<float> left(600), right(600);
  float* outputs[2] = {left.data(), right.data()};
  auto block = [&](float song) {
    in->count = 0;
    in->events[in->count++] = parameterEvent(388, song, 100);
    out->count = 0;
    wrap.process(outputs, 512, in.get(), out.get(), nullptr);
  };
  block(1.0f);
  block(7.0f);  // warm up: the refusal's path has run once
  ASSERT_EQ(reader->currentSong(), 1u);

  const long before = allocatorCalls();
  for (const float song : {3.0f, 200.0f, -1.0f, 1e30f}) block(song);
  EXPECT_EQ(allocatorCalls() - before, 0);
  EXPECT_EQ(reader->currentSong(), 1u);
  EXPECT_TRUE(reader->isLoaded());
  std::remove(path.c_str());
}

// Convert and Export pressed while a tune plays and blocks run: the audio thread freezes the
// capture, stops or closes the medium, copies the frames and puts the converted step sequences in
// at a block's start, without the allocator; what they replace is freed by the thread that
// pressed.
TEST(InstanceNoAllocation, BlocksThatHandTheCaptureOverAllocateNothing) {
  vevi::ChipWrap wrap(nullptr, "C64", 3, &tolvar::library::kSIDInstrument);
  wrap.setAudioSettings(tolvar::EnginePluginSDK::makeAudioSettings(48000.0, 512));
  ASSERT_EQ(wrap.setup("/nonexistent/sid.db", 0), 1);
  wrap.activate();
  ASSERT_NE(wrap.controller(), nullptr);
  TestScreen screen;
  wrap.controller()->attachScreen(&screen.canvas);
  // A tune that keys its voices and moves their settings every frame: Convert has notes to turn
  // into step sequences.
  const std::string tune = ::testing::TempDir() + "handed-over-alloc.sid";
  {
    const std::vector<uint8_t> bytes = c64fixture::busyPsid();
    FILE* f = std::fopen(tune.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  const std::string exported = ::testing::TempDir() + "handed-over-alloc.vgmx";
  auto in = std::make_unique<EngineEventList>();
  auto out = std::make_unique<EngineEventList>();
  std::vector<float> left(512), right(512);
  float* outputs[2] = {left.data(), right.data()};
  auto block = [&] {
    in->count = 0;
    out->count = 0;
    wrap.process(outputs, 512, in.get(), out.get(), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  EngineSettingsMessage convert{};
  convert.kind = 131072 + 4;
  convert.realValue = 1.0;

  SIDCtrl* ctrl = static_cast<SIDCtrl*>(wrap.controller());
  SIDCTRLPatch* patch = ctrl->patch();
  ASSERT_NE(patch, nullptr);
  // The engine's step tables, curves and matrix text: Convert fills the tables and binds the
  // routes it writes.
  std::vector<std::unique_ptr<vevi::testing::Block>> blocks;
  for (size_t n = 0; n < VXS::kModActionCount; ++n) {
    const bool steps = n < VXS::kStepActionCount;
    blocks.push_back(std::make_unique<vevi::testing::Block>(
        steps ? kBlockStepTables : kBlockEnvelopeCurves,
        steps ? sizeof(StepTablesBlock) : VXS::ActionTables::kCurveBlockBytes));
    if (!steps) VXS::ActionTables::writeDefaultCurve(blocks.back()->header());
    ASSERT_EQ(vevi::testing::attach(wrap, *blocks.back(), steps ? n : n - VXS::kStepActionCount, 0),
              0);
  }
  blocks.push_back(std::make_unique<vevi::testing::Block>(kBlockModMatrixText, sizeof(TextBlock)));
  ASSERT_EQ(vevi::testing::attach(wrap, *blocks.back(), 0, 0), 1);
  const TextBlock* matrix = blocks.back()->as<TextBlock>();

  constexpr int kRounds = 3;
  int servedByBlocks = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(wrap.loadMediaFile(0, tune.c_str()), 1);
    in->count = 0;
    in->events[in->count++] = parameterEvent(386, 1.0f, 0);  // Play
    out->count = 0;
    wrap.process(outputs, 512, in.get(), out.get(), nullptr);
    for (int b = 0; b < 40; ++b) block();  // frames captured; every path has run once
    patch->osc3Mute = true;  // Convert sets it from the voices the segment keys
    std::atomic<bool> pressed{false};
    std::thread control([&] {
      wrap.settingsMessage(convert);
      servedByBlocks += wrap.controller()->handOver().lastServedByBlock();
      wrap.exportCapture(0, exported.c_str());
      servedByBlocks += wrap.controller()->handOver().lastServedByBlock();
      pressed = true;
    });
    // Counted once the thread is made: making it allocates on this thread. The control thread
    // waits for a block to serve it.
    const long before = allocatorCallsOnThisThread();
    const tolvar::testing::Deadline deadline(std::chrono::seconds(30));
    while (!pressed.load() && !deadline.passed()) block();
    const long allocations = allocatorCallsOnThisThread() - before;
    control.join();
    EXPECT_EQ(allocations, 0) << "round " << round;
    EXPECT_EQ(wrap.controller()->mediaReader(), nullptr);  // the export closed the tune
    EXPECT_FALSE(patch->osc3Mute) << "round " << round << ": nothing was converted";
    // The step sequences went in on a block: the routes were bound there, without the allocator.
    EXPECT_TRUE(ctrl->lastConversionByBlock()) << "round " << round;
    EXPECT_NE(std::strstr(matrix->text, "source=STEP0;"), nullptr) << matrix->text;
  }
  EXPECT_EQ(servedByBlocks, 2 * kRounds);
  std::remove(tune.c_str());
  std::remove(exported.c_str());
}
