#include "engine/sid/SIDMixKernels.h"

#include <array>
#include <cstddef>
#include <utility>

namespace {

template <SIDMixRoute R>
inline void addVoice(float& direct, float& filter, const int32_t* samples, float gain, uint32_t k) {
    if constexpr (R == SIDMixRoute::Direct)
        direct += float(samples[k]) * gain;
    else if constexpr (R == SIDMixRoute::Filter)
        filter += float(samples[k]) * gain;
}

template <SIDMixRoute R0, SIDMixRoute R1, SIDMixRoute R2>
void mixKernel(const SIDMixArgs& a, uint32_t n) {
    const int32_t* __restrict s0 = a.samples[0];
    const int32_t* __restrict s1 = a.samples[1];
    const int32_t* __restrict s2 = a.samples[2];
    float* __restrict direct = a.direct;
    float* __restrict filterInput = a.filterInput;
    const float g0 = a.gains[0], g1 = a.gains[1], g2 = a.gains[2];
    for (uint32_t k = 0; k < n; ++k) {
        float d = a.directLevel;
        float f = a.filterLevel;
        addVoice<R0>(d, f, s0, g0, k);
        addVoice<R1>(d, f, s1, g1, k);
        addVoice<R2>(d, f, s2, g2, k);
        direct[k] = d;
        filterInput[k] = f;
    }
}

constexpr SIDMixRoute route(int selector, int voice) {
    for (int i = 0; i < voice; ++i)
        selector /= 3;
    return SIDMixRoute(selector % 3);
}

template <int... S>
constexpr std::array<SIDMixKernel, sizeof...(S)> makeMixTable(std::integer_sequence<int, S...>) {
    return {&mixKernel<route(S, 0), route(S, 1), route(S, 2)>...};
}

constexpr auto kMixKernels = makeMixTable(std::make_integer_sequence<int, 27>{});

// Largest magnitude that still converts to a 32-bit integer.
constexpr float kIntLimit = 2147483520.0f;

template <bool Clip>
void outputKernel(const SIDOutputArgs& a, int32_t* __restrict out, uint32_t n) {
    const float* __restrict mix = a.mix;
    const float w = a.pivot, vol = a.volume, ceiling = a.ceiling, fl = a.floor;
    for (uint32_t k = 0; k < n; ++k) {
        float y = (mix[k] - w) * vol + w;
        if constexpr (Clip) {
            // Hard ceiling; a quadratic knee from the floor (at floor - 0.1)
            // up to the identity (at floor + 0.1).
            y = y < ceiling ? y : ceiling;
            const float e = y - fl;
            const float t = e - 0.1f;
            const float knee = fl + t * (2.5f * t + 1.0f) + 0.1f;
            const float low = e < -0.1f ? fl : knee;
            y = y < fl + 0.1f ? low : y;
        }
        float v = y * 1048576.0f + 0.5f;
        v = v > -kIntLimit ? v : -kIntLimit;  // NaN lands here too
        v = v < kIntLimit ? v : kIntLimit;
        int32_t i = int32_t(v);
        i -= int32_t(v < float(i));  // truncation to floor
        out[k] += i;
    }
}

}  // namespace

SIDMixKernel sidMixKernel(int selector) {
    return kMixKernels[std::size_t(selector)];
}

SIDOutputKernel sidOutputKernel(bool clip8580) {
    return clip8580 ? &outputKernel<true> : &outputKernel<false>;
}
