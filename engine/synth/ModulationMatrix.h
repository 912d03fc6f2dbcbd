#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/synth/ModSources.h"

namespace VXS {

// Name lookups of the modulation matrix. Names are compared exactly, letter case
// included (the matrix text is upper-cased before it gets here).
namespace ModulationMatrix {

// Fills list[0..count) with the source(s) of that name in the block: one per
// voice when perVoice is set, else the part-wide source in every entry. Answers
// false, leaving the list untouched, for a name that is not a source name.
// count is at most kMaxVoices. A "CC" name may create its controller source,
// so this belongs to route binding, not to the audio path.
bool resolveSource(ModSourceBlock& block, std::string_view name, Modulator** list, size_t count,
                   bool perVoice);

// "MPE_PB", "MPE_CP", "MPE_CC74": entry i gets that source of (part, voice i).
// Parts above 1 and other names leave the list untouched.
void resolveMpeSource(MpeSources& mpe, uint64_t part, std::string_view name, Modulator** list,
                      size_t count);

// The nominal range of a source name; false (outputs untouched) for names
// without one.
bool sourceRange(std::string_view name, float& min, float& max);

// The controller number of a "CC" name: the decimal number after "CC" (0 when
// none can be read), modulo 128.
uint8_t controllerNumberOf(std::string_view name);

}  // namespace ModulationMatrix
}  // namespace VXS
