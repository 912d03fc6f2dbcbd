#include "plugins/binding/EventCarry.h"

#include "plugins/binding/ODUNWrapper.h"

#include <cstdio>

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
  if (m_count < kCapacity && keep(e)) return true;
  if (isNoteOff(e)) return release(e);
  m_dropped.fetch_add(1, std::memory_order_relaxed);
  return false;
}

namespace {

// The channel and key of a note event; -1 for the "any" of a note-off without either.
void channelAndKey(const EngineEvent& e, int& channel, int& key) {
  if (e.kind == kEngineNoteOn || e.kind == kEngineNoteOff) {
    channel = e.channel == -1 ? -1 : (e.channel >= 0 && e.channel < 16 ? e.channel : 0);
    key = e.id == -1 ? -1 : (e.id & 0x7F);
  } else {
    channel = e.status & 0x0F;
    key = e.data1 & 0x7F;
  }
}

bool isNoteOn(const EngineEvent& e) {
  if (e.kind == kEngineNoteOn) return true;
  return e.kind == kEngineRawMidi && (e.flags & 1) && (e.status & 0xF0) == 0x90 && e.data2 != 0;
}

}  // namespace

void EventCarry::store(const EngineEvent& e) {
  EngineEvent& slot = m_events[(m_head + m_count) % kCapacity];
  slot = e;
  slot.offset = 0;
  ++m_count;
}

// A note whose key waits for its release gets the release in front of it, so the release ends
// the voice it was meant for and never this note. False when e found no room behind it.
bool EventCarry::keep(const EngineEvent& e) {
  if (m_anyReleased && isNoteOn(e)) {
    int channel = 0, key = 0;
    channelAndKey(e, channel, key);
    const uint64_t bit = uint64_t{1} << (key & 63);
    uint64_t& keys = m_released[channel < 0 ? 0 : channel][(key & 0x7F) >> 6];
    if (channel >= 0 && key >= 0 && (keys & bit)) {
      keys &= ~bit;
      EngineEvent off{};
      off.status = static_cast<uint8_t>(0x80 | channel);
      off.data1 = static_cast<uint8_t>(key);
      off.flags = 1;
      store(off);
      if (m_count == kCapacity) return false;
    }
  }
  store(e);
  return true;
}

// The note-off's key is released on its channel as a whole: that ends every voice the note-off
// could have meant; a note-off for any key or any channel releases them all.
bool EventCarry::release(const EngineEvent& e) {
  int channel = 0, key = 0;
  channelAndKey(e, channel, key);
  for (int c = 0; c < 16; ++c) {
    if (channel >= 0 && c != channel) continue;
    for (int half = 0; half < 2; ++half) {
      if (key < 0)
        m_released[c][half] = ~uint64_t{0};
      else if ((key >> 6) == half)
        m_released[c][half] |= uint64_t{1} << (key & 63);
    }
  }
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

void EventCarry::logDropped() {
  if (const uint32_t dropped = takeDropped()) {
    char line[96];
    std::snprintf(line, sizeof line, "Too many events: %u dropped (no note-off among them)",
                  dropped);
    ODUNWrapper::log(line, 2);
  }
}

}  // namespace tolvar
