// The audio block runs on the engine's audio thread: with the SID controller playing notes it
// must not allocate. This program replaces the global allocation functions with counting ones,
// so it is kept apart from the other tests.

#include "engine/library/InstrumentKinds.h"
#include "engine/plugin/ChipWrap.h"
#include "engine/plugin/ChipWrapTestSupport.h"
#include "engine/synth/SynthController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {
std::atomic<long> g_allocations{0};
}

[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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

TEST(InstanceNoAllocation, TheCounterSeesAllocations) {
  const long before = g_allocations.load();
  auto p = std::make_unique<int>(1);
  EXPECT_GT(g_allocations.load() - before, 0);
}

TEST(InstanceNoAllocation, BlocksWithNotesParametersAndReportsAllocateNothing) {
  vevi::ChipWrap wrap(nullptr, "C64", 3, &tolvar::library::makeSIDController);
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

  const long before = g_allocations.load();
  for (int step = 64; step < 256; ++step) block(step);
  EXPECT_EQ(g_allocations.load() - before, 0);

  double energy = 0.0;
  for (size_t i = 0; i < 512; ++i) energy += double(left[i]) * left[i];
  EXPECT_GT(energy, 0.0);  // the notes sound, so the chips really ran
}

}  // namespace
