#pragma once

// The SID synth's 151 parameter records: fields 0 to 12 of each of the three oscillators at
// 16 x (oscillator - 1) + field, the chip-wide filter and volume settings at 96 to 102 and the
// digi channel's settings at 134 to 150. The engine sees record n as parameter 768 + n, so every
// field of a record is part of the interface.

#include "common/ParameterInfo.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sidparams {

using tolvar::ParameterInfo;

inline constexpr std::size_t kCount = 151;
inline constexpr uint16_t kNotFound = 0xFFFF;

// Ids of the chip-wide and special records.
enum Id : uint16_t {
  kOsc3Mute = 96,
  kFilterCutoff = 97,
  kFilterResonance = 98,
  kFilterLowPass = 99,
  kFilterBandPass = 100,
  kFilterHighPass = 101,
  kCoreVolume = 102,
  kMediaOption = 133,
  kDigiFirst = 134,
  kDigiProcessorSwitch = 140,
  kDigiLast = 150,
};

inline constexpr uint16_t oscillatorId(unsigned oscillator, unsigned field) {
  return uint16_t(16 * oscillator + field);
}

// Fills the list with exactly the 151 records.
void registerParameters(std::vector<ParameterInfo>& list);

// Writes the prepared record at field, 16 + field and 32 + field, named "Osc<n> " + base name,
// per voice, and routed to oscillator n's layer block.
void makeOscParameterName(std::size_t baseNameLength, const char* baseName,
                          std::vector<ParameterInfo>& list, unsigned field,
                          const ParameterInfo& prepared);

// The record whose upper-cased name equals the given bytes, and its id; null and kNotFound
// when there is none. "FILTER FC" and "Filter FC" name the filter cutoff.
const ParameterInfo* findParameter(const std::vector<ParameterInfo>& list, std::size_t length,
                                   const char* name, uint16_t& id);

}  // namespace sidparams
