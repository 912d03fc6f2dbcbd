// An idle instance costs little because its converter leaves silent outputs unrun; the samples
// must be those of an instance that runs every output every time. Long random scripts with idle
// stretches, notes and bends go through both, and every sample of both outputs is compared.

#include "engine/library/InstrumentKinds.h"
#include "engine/plugin/ChipWrap.h"
#include "engine/plugin/ChipWrapTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using vevi::testing::parameterEvent;

constexpr int32_t kBlock = 512;

// One SID instance at 48 kHz in 512-frame blocks with twelve voices, as an engine sets it up.
struct Player {
  std::unique_ptr<vevi::ChipWrap> wrap;
  std::unique_ptr<EngineEventList> in = std::make_unique<EngineEventList>();
  std::unique_ptr<EngineEventList> out = std::make_unique<EngineEventList>();
  std::vector<float> left = std::vector<float>(kBlock), right = std::vector<float>(kBlock);

  explicit Player(bool skipSilence) {
    wrap = std::make_unique<vevi::ChipWrap>(nullptr, "C64", 3, &tolvar::library::kSIDInstrument);
    wrap->setSilenceSkipping(skipSilence);
    // Both instances take a quality change over at the same frame.
    wrap->setOfflineRendering(true);
    wrap->setAudioSettings(tolvar::EnginePluginSDK::makeAudioSettings(48000.0, kBlock));
    wrap->setup("/nonexistent/sid.db", 0);
    EngineSettingsMessage polyphony{};
    polyphony.kind = 3;
    polyphony.intValue = 12;
    wrap->settingsMessage(polyphony);
    wrap->activate();
  }
  void process(const std::vector<EngineEvent>& events, int32_t frames) {
    in->count = 0;
    for (const EngineEvent& e : events) in->events[in->count++] = e;
    out->count = 0;
    float* outputs[2] = {left.data(), right.data()};
    wrap->process(outputs, frames, in.get(), out.get(), nullptr);
  }
};

EngineEvent note(int32_t kind, int32_t key, uint32_t offset) {
  EngineEvent e{};
  e.kind = kind;
  e.id = key;
  e.value = kind == 912 ? 0.8f : 0.0f;
  e.noteId = key;
  e.offset = offset;
  return e;
}

bool sameBits(const float* a, const float* b, int32_t n) {
  return std::memcmp(a, b, size_t(n) * sizeof(float)) == 0;
}

// Plays the same script on an instance that leaves silent outputs out and on one that runs
// them, stopping at the first block whose samples differ.
void playBothWays(uint32_t seed, int segments, bool qualityChangeAtEnd) {
  Player skipping(true), every(false);
  std::mt19937 rng(seed);
  std::vector<int32_t> held;
  int64_t block = 0;
  auto run = [&](const std::vector<EngineEvent>& events, int32_t frames) {
    skipping.process(events, frames);
    every.process(events, frames);
    ASSERT_TRUE(sameBits(skipping.left.data(), every.left.data(), frames))
        << "seed " << seed << " block " << block;
    ASSERT_TRUE(sameBits(skipping.right.data(), every.right.data(), frames))
        << "seed " << seed << " block " << block;
    ++block;
  };
  for (int segment = 0; segment < segments; ++segment) {
    const bool idle = segment % 2 == 0;
    const int blocks = idle ? 150 + int(rng() % 350) : 20 + int(rng() % 120);
    for (int b = 0; b < blocks; ++b) {
      const int32_t frames = rng() % 4 == 0 ? 1 + int32_t(rng() % kBlock) : kBlock;
      std::vector<EngineEvent> events;
      if (!idle) {
        const auto offset = [&] { return uint32_t(rng() % uint32_t(frames)); };
        if (rng() % 6 == 0 && held.size() < 12) {
          held.push_back(36 + int32_t(rng() % 60));
          events.push_back(note(912, held.back(), offset()));
        }
        if (rng() % 9 == 0 && !held.empty()) {
          events.push_back(note(1152, held.front(), offset()));
          held.erase(held.begin());
        }
        if (rng() % 15 == 0)
          events.push_back(parameterEvent(128, float(int(rng() % 201) - 100) / 100.0f, offset()));
      } else if (b == 0) {
        // Every note let go at the start of an idle stretch.
        for (int32_t key : held) events.push_back(note(1152, key, 0));
        held.clear();
      }
      run(events, frames);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
  if (qualityChangeAtEnd) {
    // A quality change while the outputs are left out: they are brought back first, and the
    // new resampler's phase is followed from the start.
    run({parameterEvent(261, 3.0f, 100)}, kBlock);
    run({note(912, 60, 10)}, kBlock);
    for (int b = 0; b < 100; ++b) run({}, kBlock);
  }
  EXPECT_GT(skipping.wrap->converter()->skippedRuns(), uint64_t(block)) << "seed " << seed;
  EXPECT_GT(skipping.wrap->converter()->measuredLevels(), 0u) << "seed " << seed;
  EXPECT_EQ(every.wrap->converter()->skippedRuns(), 0u);
  EXPECT_TRUE(skipping.wrap->converter()->followsPhase());
  EXPECT_EQ(skipping.wrap->converter()->replacements(), qualityChangeAtEnd ? 1u : 0u);
}

TEST(InstanceIdle, LeavingSilentOutputsOutChangesNoSample) {
  for (uint32_t seed : {11u, 12u, 13u}) {
    playBothWays(seed, 9, seed == 13u);
    if (HasFatalFailure()) return;
  }
}

TEST(InstanceIdle, AFreshIdleInstanceRunsNoConverter) {
  // After the first block starts the converter, no idle block runs it for either output.
  Player p(true);
  for (int b = 0; b < 200; ++b) p.process({}, kBlock);
  const uint64_t calls = 200 * 2;  // the block's two event-grid chunks of 256 frames
  EXPECT_GE(p.wrap->converter()->skippedRuns(), 2 * (calls - 2));
  EXPECT_LE(p.wrap->converter()->channelRuns(), 2u * 2u);
  for (int32_t i = 0; i < kBlock; ++i) ASSERT_EQ(p.left[size_t(i)], 0.0f);
}

TEST(InstanceIdle, AnInstanceIdleAfterNotesRunsNoConverter) {
  // Played and let go, the chip-rate filters settle a hair off zero (their rounding leaves the
  // high-pass just short of the chip's offset): a constant the converter measures once.
  Player p(true);
  p.process({note(912, 60, 0), note(912, 67, 100)}, kBlock);
  for (int b = 0; b < 100; ++b) p.process({}, kBlock);
  p.process({note(1152, 60, 0), note(1152, 67, 0)}, kBlock);
  for (int b = 0; b < 400; ++b) p.process({}, kBlock);
  const tolvar::SpeexProvider& converter = *p.wrap->converter();
  const uint64_t ran = converter.channelRuns(), skipped = converter.skippedRuns();
  for (int b = 0; b < 100; ++b) p.process({}, kBlock);
  EXPECT_EQ(converter.channelRuns(), ran);
  EXPECT_GE(converter.skippedRuns() - skipped, 2u * 2u * 100u);
  EXPECT_EQ(converter.measuredLevels(), 1u);
  EXPECT_NE(p.left[0], 0.0f);
  EXPECT_LT(std::fabs(p.left[0]), 1e-9f);
}

}  // namespace
