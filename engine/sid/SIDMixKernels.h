#pragma once

#include <cstdint>

class SIDFilter_svf;
class SIDFilter_table;

// The per-cycle loops of the chip's mixer and output stage, specialised once
// per block by where each voice goes and whether the 8580 clipping is on.

enum class SIDMixRoute : int { Skip = 0, Direct = 1, Filter = 2 };

struct SIDMixArgs {
    float* direct;        // unfiltered mix, filled
    float* filterInput;   // filter input, filled
    float directLevel;    // DC level of the unfiltered mix
    float filterLevel;    // DC level of the filter input
    const int32_t* samples[3];
    float gains[3];       // volts per sample unit, per voice
};

using SIDMixKernel = void (*)(const SIDMixArgs& args, uint32_t n);

// selector = route(voice 1) + 3 * route(voice 2) + 9 * route(voice 3)
SIDMixKernel sidMixKernel(int selector);

struct SIDOutputArgs {
    const float* mix;
    float pivot;    // the master volume scales about this level
    float volume;
    float ceiling;  // 8580 clipping levels
    float floor;
};

// Adds floor(level * 2^20 + 0.5) per cycle into out.
using SIDOutputKernel = void (*)(const SIDOutputArgs& args, int32_t* out, uint32_t n);

SIDOutputKernel sidOutputKernel(bool clip8580);

struct SIDFilterGains {
    float lp, bp, hp;
};

// The active filter over the block's filter input, its output added into the
// unfiltered mix (`mix`, n samples), and the output stage over the result
// into out (args.mix is not used). The output stage trails the filter by a few
// samples within the same loop, so it runs in the shadow of the filter's long
// chain of dependent steps instead of after it.
void sidFilterToOutput(SIDFilter_svf& filter, const float* filterInput, float* mix,
                       const SIDFilterGains& gains, const SIDOutputArgs& args, bool clip8580,
                       int32_t* out, uint32_t n);
void sidFilterToOutput(SIDFilter_table& filter, const float* filterInput, float* mix,
                       const SIDFilterGains& gains, const SIDOutputArgs& args, bool clip8580,
                       int32_t* out, uint32_t n);
