#include "engine/plugin/EventChunks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tolvar::EnginePluginSDK;

EngineEvent at(uint32_t offset, int32_t id = 0) {
  EngineEvent e{};
  e.kind = 256;
  e.id = id;
  e.offset = offset;
  return e;
}

// "r256" for a render chunk, "e<id>@<offset>" for an event chunk.
std::string describe(const std::vector<Chunk>& chunks) {
  std::string out;
  for (const Chunk& c : chunks) {
    if (!out.empty()) out += ' ';
    out += c.kind == Chunk::kRender
               ? "r" + std::to_string(c.frames)
               : "e" + std::to_string(c.event.id) + "@" + std::to_string(c.event.offset);
  }
  return out;
}

TEST(EventChunks, CutsAtEventGridPositionsIntoRunsOfAtMost256) {
  struct Case {
    uint64_t frames;
    std::vector<uint32_t> offsets;
    const char* expected;
  };
  const Case cases[] = {
      {1000, {}, "r256 r256 r256 r232"},
      {512, {}, "r256 r256"},
      {3, {}, "r3"},
      {0, {}, ""},
      {256, {0, 1, 3}, "e0@0 e1@0 e2@0 r256"},
      {256, {10, 200}, "r8 e0@8 r192 e1@200 r56"},
      {256, {256}, "r256 e0@256"},
      {1000, {700}, "r256 r256 r188 e0@700 r256 r44"},
      {0, {0, 3}, "e0@0 e1@0"},
      {258, {257}, "r256 e0@256 r2"},
  };
  for (const Case& c : cases) {
    std::vector<EngineEvent> events;
    for (size_t i = 0; i < c.offsets.size(); ++i) events.push_back(at(c.offsets[i], int32_t(i)));
    std::vector<Chunk> chunks;
    sliceEventsIntoChunks(events, chunks, c.frames, 4, 256, 0);
    EXPECT_EQ(describe(chunks), c.expected) << c.frames << " frames";
  }
}

TEST(EventChunks, DecreasingOffsetsOrAnEventBeyondTheBlockGiveNoChunks) {
  struct Case {
    uint64_t frames;
    std::vector<uint32_t> offsets;
  };
  const Case cases[] = {
      {256, {260}},
      {256, {100, 50}},
      {0, {4}},
      {1000, {0, 0xFFFFFFFFu}},
  };
  for (const Case& c : cases) {
    std::vector<EngineEvent> events;
    for (uint32_t o : c.offsets) events.push_back(at(o));
    std::vector<Chunk> chunks = {Chunk{}};
    sliceEventsIntoChunks(events, chunks, c.frames, 4, 256, 0);
    EXPECT_TRUE(chunks.empty()) << describe(chunks);
  }
}

TEST(EventChunks, ShiftScalesFramesPositionsAndMaximum) {
  std::vector<Chunk> chunks;
  const std::vector<EngineEvent> events = {at(10)};
  sliceEventsIntoChunks(events, chunks, 300, 4, 256, 1);
  EXPECT_EQ(describe(chunks), "r16 e0@16 r512 r72");
}

TEST(EventChunks, WalkerRendersEveryFrameOfTheBlockOnce) {
  std::vector<EngineEvent> events;
  for (uint32_t o = 0; o < 5000; o += 37) events.push_back(at(o));
  uint64_t rendered = 0;
  size_t applied = 0;
  const bool valid = walkEventChunks(
      events, 5003, 4, 256, 0,
      [&](uint64_t n) {
        EXPECT_GE(n, 1u);
        EXPECT_LE(n, 256u);
        rendered += n;
      },
      [&](const EngineEvent& e) {
        EXPECT_EQ(e.offset % 4, 0u);
        EXPECT_EQ(e.offset, rendered);
        ++applied;
      });
  EXPECT_TRUE(valid);
  EXPECT_EQ(rendered, 5003u);
  EXPECT_EQ(applied, events.size());
}

}  // namespace
