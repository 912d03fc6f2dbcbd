#pragma once

// Events that an engine list has no room for in this block wait for the following blocks, in
// their order, in room taken once: the audio thread never allocates for them. When even that
// room is full, what keeps the instrument right goes first: a note-off is never lost (it
// becomes the release of its key, sent before the next note of that key that waits, or once the
// waiting events are through), every other event is dropped.

#include "plugins/binding/MorvaneRecords.h"

#include <atomic>
#include <cstdint>

namespace tolvar {

class EventCarry {
 public:
  static constexpr uint32_t kCapacity = 2 * kEngineEventListCapacity;

  // Appends e to list when it has room, else keeps it for a later block. False when e was
  // dropped (never for a note-off).
  bool add(EngineHostEventList& list, const EngineEvent& e);
  // Moves what waits into list, at offset 0, as far as the list has room; runs before a block's
  // own events are added, so that the order of the events is kept.
  void moveInto(EngineHostEventList& list);

  bool empty() const { return m_count == 0 && !m_anyReleased; }
  uint32_t waiting() const { return m_count; }
  // Events dropped since the last call; the owner's main thread reads them for its log.
  uint32_t takeDropped() { return m_dropped.exchange(0, std::memory_order_relaxed); }
  // Writes one log line for the events dropped since the last call; main thread only.
  void logDropped();

  static bool isNoteOff(const EngineEvent& e);

 private:
  bool keep(const EngineEvent& e);
  bool release(const EngineEvent& noteOff);
  void store(const EngineEvent& e);

  EngineEvent m_events[kCapacity];  // a ring: m_count events from m_head
  uint32_t m_head = 0;
  uint32_t m_count = 0;
  // Per MIDI channel, the keys whose note-off found no room.
  uint64_t m_released[16][2] = {};
  bool m_anyReleased = false;
  std::atomic<uint32_t> m_dropped{0};
};

}  // namespace tolvar
