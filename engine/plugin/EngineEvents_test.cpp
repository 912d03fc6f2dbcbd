#include "engine/plugin/EngineEvents.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

namespace tolvar {
namespace {

EngineEvent event(int32_t kind, uint8_t flags, uint32_t tuningBits = 0) {
  EngineEvent e{};
  e.kind = kind;
  e.flags = flags;
  e.tuning = std::bit_cast<float>(tuningBits);
  return e;
}

TEST(EngineEvents, ClassifiesByMidiFlagsThenKind) {
  struct Case {
    int32_t kind;
    uint8_t flags;
    uint32_t tuning;
    EngineEventClass expected;
  } cases[] = {
      {176, 0x01, 0, EngineEventClass::Midi},  // MIDI flag wins over the parameter kind
      {176, 0x02, 0, EngineEventClass::Midi},
      {0, 0x01, 0, EngineEventClass::Midi},
      {176, 0x00, 0, EngineEventClass::Parameter},
      {0x1B0, 0x00, 0, EngineEventClass::Parameter},  // low byte 176
      {256, 0x00, 0, EngineEventClass::Parameter},
      {0x1FF, 0x00, 0, EngineEventClass::Parameter},  // bits 8-23 equal 1
      {0x10100, 0x00, 0, EngineEventClass::Ignored},
      {512, 0x00, 0, EngineEventClass::NoteParameter},
      {912, 0x00, 0, EngineEventClass::NoteOn},  // its low byte 0x90 is not read as MIDI
      {1152, 0x00, 0, EngineEventClass::NoteOff},
      {1280, 0x00, 0, EngineEventClass::NoteExpression},
      {144, 0x00, 0, EngineEventClass::MidiInKind},
      {0x391, 0x00, 0, EngineEventClass::MidiInKind},
      {0, 0x00, 0, EngineEventClass::Ignored},
      {768, 0x00, 0, EngineEventClass::Ignored},
      // +infinity tuning: a typed record whatever its flags say
      {912, 0x01, kEventNotMidiTuning, EngineEventClass::NoteOn},
      {0, 0x01, kEventNotMidiTuning, EngineEventClass::Ignored},
      {176, 0x03, kEventNotMidiTuning, EngineEventClass::Parameter},
      {144, 0x01, kEventNotMidiTuning, EngineEventClass::MidiInKind},
      // -infinity or NaN tunings are not the marker
      {176, 0x01, 0xFF800000u, EngineEventClass::Midi},
      {176, 0x01, 0x7FC00000u, EngineEventClass::Midi},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyEngineEvent(event(c.kind, c.flags, c.tuning)), c.expected)
        << "kind " << c.kind << " flags " << int(c.flags) << " tuning " << std::hex << c.tuning;
  }
}

TEST(EngineEvents, ParameterReportHasOnlyKindIdAndValue) {
  const EngineEvent e = makeParameterReport(262, 985248.0f);
  unsigned char bytes[32];
  std::memcpy(bytes, &e, sizeof bytes);
  EXPECT_EQ(+e.kind, 176);
  EXPECT_EQ(+e.id, 262);
  EXPECT_EQ(+e.value, 985248.0f);
  for (size_t i = 12; i < sizeof bytes; ++i) {
    EXPECT_EQ(bytes[i], 0) << "byte " << i;
  }
}

TEST(EngineEvents, EventListTakesAtMostItsCapacityInOrder) {
  auto list = std::make_unique<EngineEventList>();
  for (size_t pendingCount : {size_t{3}, size_t{2048}, size_t{3000}}) {
    std::memset(list.get(), 0xEE, sizeof *list);
    std::vector<EngineEvent> pending;
    for (size_t i = 0; i < pendingCount; ++i) {
      pending.push_back(makeParameterReport(static_cast<int32_t>(i), 0.5f));
    }
    fillEventList(*list, pending);
    const size_t kept = std::min<size_t>(pendingCount, 2048);
    ASSERT_EQ(+list->count, kept);
    for (size_t i = 0; i < kept; ++i) {
      ASSERT_EQ(+list->events[i].id, static_cast<int32_t>(i));
    }
    if (kept < 2048) {
      EXPECT_EQ(+list->events[kept].kind, int32_t(0xEEEEEEEE)) << "slot behind the count untouched";
    }
  }
}

}  // namespace
}  // namespace tolvar
