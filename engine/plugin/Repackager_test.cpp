#include "engine/plugin/Repackager.h"

#include "engine/support/SignalTest.h"
#include "engine/support/SpeexProvider.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using tolvar::EnginePluginSDK::Repackager;
using tolvar::EnginePluginSDK::SRCSubRenderer;

// Counts up from 0 on channel 0 and down on channel 1, so every frame is recognisable.
struct RampRenderer : SRCSubRenderer<float> {
  float next = 0.0f;
  std::vector<uint64_t> requests;
  void renderSubBlock(float** buffers, uint64_t frames) override {
    requests.push_back(frames);
    for (uint64_t i = 0; i < frames; ++i) {
      buffers[0][i] = next;
      buffers[1][i] = -next;
      next += 1.0f;
    }
  }
};

// Keeps every factor-th input frame; asks for a little less than it needs, as a real converter
// rounding down does, and consumes only whole groups.
struct DecimatingProvider : tolvar::Provider<float> {
  uint64_t factor = 3;
  void process(float** in, float** out, uint64_t* inFrames, uint64_t* outFrames) override {
    const uint64_t n = std::min(*inFrames / factor, *outFrames);
    for (int c = 0; c < 2; ++c)
      for (uint64_t i = 0; i < n; ++i) out[c][i] = in[c][i * factor];
    *inFrames = n * factor;
    *outFrames = n;
  }
  uint64_t inputFramesFor(uint64_t n) override { return n * factor - 1; }
  void reset() override {}
  int64_t getInputLatency() override { return 0; }
  int64_t getOutputLatency() override { return 0; }
};

// Takes nothing and gives nothing.
struct StuckProvider : DecimatingProvider {
  void process(float**, float**, uint64_t* inFrames, uint64_t* outFrames) override {
    *inFrames = 0;
    *outFrames = 0;
  }
};

std::vector<float> renderChannel(Repackager<float>& r, uint64_t n, std::vector<float>& right) {
  std::vector<float> left(n, 99.0f);
  right.assign(n, 99.0f);
  float* outs[2] = {left.data(), right.data()};
  r.render(outs, n);
  return left;
}

TEST(Repackager, DeliversExactlyTheFramesAskedForAndCarriesInputOver) {
  RampRenderer renderer;
  DecimatingProvider provider;
  Repackager<float> r(2, 1000, &provider, &renderer);
  std::vector<float> stream;
  std::vector<float> right;
  for (uint64_t n : {7u, 1u, 256u, 33u, 100u}) {
    const std::vector<float> left = renderChannel(r, n, right);
    ASSERT_EQ(left.size(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(right[i], -left[i]);
    stream.insert(stream.end(), left.begin(), left.end());
  }
  // Every third chip-rate frame, without a gap or a repeat across calls.
  for (size_t i = 0; i < stream.size(); ++i) ASSERT_EQ(stream[i], float(3 * i)) << i;
  EXPECT_LT(r.leftoverInput(), 3u);
}

TEST(Repackager, NeverAsksForMoreThanFitsBehindTheLeftover) {
  RampRenderer renderer;
  DecimatingProvider provider;
  provider.factor = 40;  // demand per 256 output frames far above the capacity
  Repackager<float> r(2, 500, &provider, &renderer);
  std::vector<float> right;
  const std::vector<float> left = renderChannel(r, 256, right);
  for (uint64_t req : renderer.requests) EXPECT_LE(req, 500u);
  for (size_t i = 0; i < left.size(); ++i) ASSERT_EQ(left[i], float(40 * i)) << i;
}

TEST(Repackager, ConverterThatTakesNothingGivesSilenceWithoutHanging) {
  RampRenderer renderer;
  StuckProvider provider;
  Repackager<float> r(2, 64, &provider, &renderer);
  std::vector<float> right;
  const std::vector<float> left = renderChannel(r, 256, right);
  for (float v : left) EXPECT_EQ(v, 0.0f);
  EXPECT_LE(renderer.requests.size(), 2u);
}

TEST(Repackager, SpeexConversionKeepsPitchAndLevel) {
  // A 1 kHz tone at a chip-like rate, converted to 48 kHz in 256-frame pieces.
  struct Sine : SRCSubRenderer<float> {
    double phase = 0.0;
    void renderSubBlock(float** buffers, uint64_t frames) override {
      for (uint64_t i = 0; i < frames; ++i) {
        buffers[0][i] = buffers[1][i] = float(0.5 * std::sin(phase));
        phase += 2.0 * std::numbers::pi * 1000.0 / 985248.0;
      }
    }
  } sine;
  tolvar::SpeexProvider speex;
  speex.setRates(2, 985248, 48000, 0, 1);
  Repackager<float> r(2, 111472, &speex, &sine);
  std::vector<float> all;
  std::vector<float> right;
  for (int block = 0; block < 40; ++block) {
    const std::vector<float> left = renderChannel(r, 256, right);
    all.insert(all.end(), left.begin(), left.end());
  }
  const std::vector<float> settled(all.begin() + 2048, all.end());
  EXPECT_NEAR(tolvar::test::peakFrequency(settled, 1000.0, 20.0, 48000.0), 1000.0, 0.5);
  EXPECT_NEAR(tolvar::test::toneAmplitude(settled, 1000.0, 48000.0), 0.5, 0.01);
}

}  // namespace
