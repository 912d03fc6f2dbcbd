#pragma once

// The two small interfaces through which the per-voice drivers of a voice chip reach the
// controller: one writes registers, the other says whether a SID voice still sounds.

#include <cstdint>

// A chip id with this bit set is a direct write: it reaches the chip and nothing else.
inline constexpr uint64_t kDirectChipWrite = 0x10000000;

class ChipSubWriter {
 public:
  virtual ~ChipSubWriter() = default;
  virtual void writeChipRegister(uint64_t chipId, uint8_t reg, uint8_t value) = 0;
};

class ChanActivityQuerier {
 public:
  virtual ~ChanActivityQuerier() = default;
  // channel: SID voice 0 to 2 of the chip.
  virtual bool isChannelActive(uint64_t channel, uint64_t chip) = 0;
};
