#pragma once

#include <cstdint>

namespace VXS {

// The current frequency of a synth voice, for modulation that follows pitch.
class PitchProvider {
public:
    virtual ~PitchProvider() = default;
    // Hz; 0 for a voice that plays nothing.
    virtual float getVoicePitch(uint64_t part, uint64_t voice) = 0;
};

}  // namespace VXS
