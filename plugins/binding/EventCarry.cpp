#include "plugins/binding/EventCarry.h"

namespace tolvar {

bool EventCarry::isNoteOff(const EngineEvent& e) {
  if (e.kind == kEngineNoteOff) return true;
  if (e.kind != kEngineRawMidi || !(e.flags & 1)) return false;
  const uint8_t type = e.status & 0xF0;
  return type == 0x80 || (type == 0x90 && e.data2 == 0);
}

bool EventCarry::add(EngineHostEventList& list, const EngineEvent& e) {
  // Waiting events go first: nothing may overtake them.
  if (m_count == 0 && !m_anyReleased && list.count < kEngineEventListCapacity) {
    list.events[list.count++] = e;
    return true;
  }
  if (m_count < kCapacity) {
    keep(e);
    return true;
  }
  if (isNoteOff(e)) return release(e);
  m_dropped.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void EventCarry::keep(const EngineEvent& e) {
  EngineEvent& slot = m_events[(m_head + m_count) % kCapacity];
  slot = e;
  slot.offset = 0;
  ++m_count;
}

// The note-off's key is released on its channel as a whole: that ends every voice the note-off
// could have meant.
bool EventCarry::release(const EngineEvent& e) {
  int channel = 0, key = 0;
  if (e.kind == kEngineNoteOff) {
    channel = e.channel >= 0 && e.channel < 16 ? e.channel : 0;
    key = e.id & 0x7F;
  } else {
    channel = e.status & 0x0F;
    key = e.data1 & 0x7F;
  }
  m_released[channel][key >> 6] |= uint64_t{1} << (key & 63);
  m_anyReleased = true;
  return true;
}

void EventCarry::moveInto(EngineHostEventList& list) {
  while (m_count > 0 && list.count < kEngineEventListCapacity) {
    list.events[list.count++] = m_events[m_head];
    m_head = (m_head + 1) % kCapacity;
    --m_count;
  }
  if (m_count > 0 || !m_anyReleased) return;
  bool left = false;
  for (int channel = 0; channel < 16; ++channel) {
    for (int half = 0; half < 2; ++half) {
      uint64_t& keys = m_released[channel][half];
      while (keys != 0 && list.count < kEngineEventListCapacity) {
        const int bit = __builtin_ctzll(keys);
        keys &= keys - 1;
        EngineEvent& off = list.events[list.count++];
        off = EngineEvent{};
        off.status = static_cast<uint8_t>(0x80 | channel);
        off.data1 = static_cast<uint8_t>(half * 64 + bit);
        off.flags = 1;
      }
      left = left || keys != 0;
    }
  }
  m_anyReleased = left;
}

}  // namespace tolvar
