#include "plugins/binding/EventCarry.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tolvar {
namespace {

EngineEvent note(int32_t kind, int key, int channel, uint32_t offset) {
  EngineEvent e{};
  e.kind = kind;
  e.id = key;
  e.channel = static_cast<int16_t>(channel);
  e.noteId = key;
  e.offset = offset;
  return e;
}

EngineEvent midi(uint8_t status, uint8_t data1, uint8_t data2, uint32_t offset) {
  EngineEvent e{};
  e.status = status;
  e.data1 = data1;
  e.data2 = data2;
  e.flags = 1;
  e.offset = offset;
  return e;
}

struct Lists {
  std::unique_ptr<EngineHostEventList> list = std::make_unique<EngineHostEventList>();
  void clear() {
    list->count = 0;
    list->tag = 1;
  }
};

// Past a full list, events wait in their order and arrive at the start of the next blocks.
TEST(EventCarry, WhatTheListCannotTakeComesNextInOrder) {
  auto carry = std::make_unique<EventCarry>();
  Lists l;
  l.clear();
  const uint32_t total = kEngineEventListCapacity * 2 + 100;
  for (uint32_t i = 0; i < total; ++i)
    EXPECT_TRUE(carry->add(*l.list, note(912, int(i % 128), 0, 7 + i % 300)));
  EXPECT_EQ(l.list->count, kEngineEventListCapacity);
  EXPECT_EQ(l.list->events[5].offset, 12u) << "the block's own events keep their offsets";
  EXPECT_EQ(carry->waiting(), total - kEngineEventListCapacity);
  uint32_t seen = kEngineEventListCapacity;
  for (int block = 0; block < 3; ++block) {
    l.clear();
    carry->moveInto(*l.list);
    for (uint32_t i = 0; i < l.list->count; ++i, ++seen) {
      EXPECT_EQ(l.list->events[i].id, int32_t(seen % 128));
      EXPECT_EQ(l.list->events[i].offset, 0u);
    }
  }
  EXPECT_EQ(seen, total);
  EXPECT_TRUE(carry->empty());
  // A block's own events come after what waited, never before.
  l.clear();
  for (uint32_t i = 0; i < kEngineEventListCapacity + 1; ++i)
    carry->add(*l.list, note(256, 1, 0, 3));
  l.clear();
  carry->moveInto(*l.list);
  carry->add(*l.list, note(256, 2, 0, 9));
  ASSERT_EQ(l.list->count, 2u);
  EXPECT_EQ(l.list->events[0].id, 1);
  EXPECT_EQ(l.list->events[1].id, 2);
  EXPECT_EQ(carry->takeDropped(), 0u);
}

// When even the waiting room is full, only note-offs survive: each becomes the release of its
// key on its channel, sent once the waiting events are through.
TEST(EventCarry, PastTheWaitingRoomNoteOffsBecomeKeyReleases) {
  auto carry = std::make_unique<EventCarry>();
  Lists l;
  l.clear();
  for (uint32_t i = 0; i < kEngineEventListCapacity + EventCarry::kCapacity; ++i)
    carry->add(*l.list, midi(0xA0, 20, 0, 0));
  struct Case {
    EngineEvent event;
    bool kept;
  } cases[] = {
      {note(912, 60, 0, 5), false},   {midi(0xB0, 1, 64, 5), false}, {note(1152, 60, 3, 5), true},
      {midi(0x85, 61, 0, 5), true},   {midi(0x92, 62, 0, 5), true},  {note(1152, 60, 3, 6), true},
      {note(1152, 127, 99, 6), true},
  };
  for (const Case& c : cases) EXPECT_EQ(carry->add(*l.list, c.event), c.kept);
  EXPECT_EQ(carry->takeDropped(), 2u);
  EXPECT_EQ(carry->takeDropped(), 0u);
  std::vector<std::vector<uint8_t>> releases;
  for (int block = 0; block < 4; ++block) {
    l.clear();
    carry->moveInto(*l.list);
    for (uint32_t i = 0; i < l.list->count; ++i) {
      const EngineEvent& e = l.list->events[i];
      if (e.status == 0xA0) {
        EXPECT_TRUE(releases.empty()) << "a release overtook a waiting event";
        continue;
      }
      EXPECT_TRUE(EventCarry::isNoteOff(e));
      EXPECT_EQ(e.flags, 1);
      EXPECT_EQ(e.offset, 0u);
      releases.push_back({e.status, e.data1, e.data2});
    }
  }
  const std::vector<std::vector<uint8_t>> expected{
      {0x80, 127, 0}, {0x82, 62, 0}, {0x83, 60, 0}, {0x85, 61, 0}};
  EXPECT_EQ(releases, expected);
  EXPECT_TRUE(carry->empty());
}

// Fills the list and the waiting room with aftertouch, so that only note-offs get in.
void fill(EventCarry& carry, EngineHostEventList& list) {
  for (uint32_t i = 0; i < kEngineEventListCapacity + EventCarry::kCapacity; ++i)
    carry.add(list, midi(0xA0, 20, 0, 0));
}

// Every note event the carry sends over the next blocks, as MIDI bytes (kind 912 as 0x90).
std::vector<std::vector<int>> drain(EventCarry& carry, Lists& l) {
  std::vector<std::vector<int>> sent;
  for (int block = 0; block < 8 && !carry.empty(); ++block) {
    l.clear();
    carry.moveInto(*l.list);
    for (uint32_t i = 0; i < l.list->count; ++i) {
      const EngineEvent& e = l.list->events[i];
      if (e.kind == 912)
        sent.push_back({0x90 | e.channel, e.id});
      else if (e.flags == 1 && e.status != 0xA0)
        sent.push_back({e.status, e.data1});
    }
  }
  EXPECT_TRUE(carry.empty());
  return sent;
}

// A note-off kept as the release of its key never cuts a note of that key played after it, and
// a note-off for any key or any channel releases them all.
TEST(EventCarry, AReleaseNeverEndsALaterNoteAndWildcardsReleaseEveryKey) {
  {
    auto carry = std::make_unique<EventCarry>();
    Lists l;
    l.clear();
    fill(*carry, *l.list);
    EXPECT_TRUE(carry->add(*l.list, note(1152, 60, 0, 1)));
    l.clear();
    carry->moveInto(*l.list);  // room again: the same key is played anew
    l.clear();
    EXPECT_TRUE(carry->add(*l.list, note(912, 60, 0, 2)));
    EXPECT_TRUE(carry->add(*l.list, midi(0x90, 61, 100, 3)));
    const std::vector<std::vector<int>> expected{{0x80, 60}, {0x90, 60}, {0x90, 61}};
    EXPECT_EQ(drain(*carry, l), expected);
  }
  {
    auto carry = std::make_unique<EventCarry>();
    Lists l;
    l.clear();
    fill(*carry, *l.list);
    EXPECT_TRUE(carry->add(*l.list, note(1152, -1, 2, 1)));   // every key of channel 2
    EXPECT_TRUE(carry->add(*l.list, note(1152, 64, -1, 1)));  // key 64 on every channel
    const std::vector<std::vector<int>> sent = drain(*carry, l);
    std::vector<std::vector<int>> expected;
    for (int channel = 0; channel < 16; ++channel)
      for (int key = 0; key < 128; ++key)
        if (channel == 2 || key == 64) expected.push_back({0x80 | channel, key});
    EXPECT_EQ(sent, expected);
  }
}

}  // namespace
}  // namespace tolvar
