#include "engine/sid/SIDMixKernels.h"

#include <array>
#include <cstddef>
#include <utility>

#include <emmintrin.h>

#include "engine/sid/SIDFilterLoops.h"

namespace {

template <SIDMixRoute R>
inline void addVoice(float& direct, float& filter, const int32_t* samples, float gain, uint32_t k) {
    if constexpr (R == SIDMixRoute::Direct)
        direct += float(samples[k]) * gain;
    else if constexpr (R == SIDMixRoute::Filter)
        filter += float(samples[k]) * gain;
}

template <SIDMixRoute R>
inline void addVoice4(__m128& direct, __m128& filter, const int32_t* samples, __m128 gain,
                      uint32_t k) {
    if constexpr (R != SIDMixRoute::Skip) {
        const __m128 v = _mm_mul_ps(
            _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + k))), gain);
        if constexpr (R == SIDMixRoute::Direct)
            direct = _mm_add_ps(direct, v);
        else
            filter = _mm_add_ps(filter, v);
    }
}

// Four samples a step, each lane doing the scalar sum in the same order.
template <SIDMixRoute R0, SIDMixRoute R1, SIDMixRoute R2>
void mixKernel(const SIDMixArgs& a, uint32_t n) {
    const int32_t* __restrict s0 = a.samples[0];
    const int32_t* __restrict s1 = a.samples[1];
    const int32_t* __restrict s2 = a.samples[2];
    float* __restrict direct = a.direct;
    float* __restrict filterInput = a.filterInput;
    const float g0 = a.gains[0], g1 = a.gains[1], g2 = a.gains[2];
    const __m128 v0 = _mm_set1_ps(g0), v1 = _mm_set1_ps(g1), v2 = _mm_set1_ps(g2);
    const __m128 directLevel = _mm_set1_ps(a.directLevel);
    const __m128 filterLevel = _mm_set1_ps(a.filterLevel);
    uint32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        __m128 d = directLevel;
        __m128 f = filterLevel;
        addVoice4<R0>(d, f, s0, v0, k);
        addVoice4<R1>(d, f, s1, v1, k);
        addVoice4<R2>(d, f, s2, v2, k);
        _mm_storeu_ps(direct + k, d);
        _mm_storeu_ps(filterInput + k, f);
    }
    for (; k < n; ++k) {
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

// The output stage is written out with SSE2 (the x86-64 baseline) because
// the compiler will not vectorise its NaN-exact selects on its own. The
// packed and the scalar tail do the same operations in the same order, so
// both give the same samples.
template <bool Clip>
struct OutputOps {
    __m128 w, vol, ceiling, fl, flPlus, minusTenth, tenth, two5, one, scale, half, lo, hi;

    explicit OutputOps(const SIDOutputArgs& a)
        : w(_mm_set1_ps(a.pivot)),
          vol(_mm_set1_ps(a.volume)),
          ceiling(_mm_set1_ps(a.ceiling)),
          fl(_mm_set1_ps(a.floor)),
          flPlus(_mm_set1_ps(a.floor + 0.1f)),
          minusTenth(_mm_set1_ps(-0.1f)),
          tenth(_mm_set1_ps(0.1f)),
          two5(_mm_set1_ps(2.5f)),
          one(_mm_set1_ps(1.0f)),
          scale(_mm_set1_ps(1048576.0f)),
          half(_mm_set1_ps(0.5f)),
          lo(_mm_set1_ps(-kIntLimit)),
          hi(_mm_set1_ps(kIntLimit)) {}

    static __m128 select(__m128 mask, __m128 a, __m128 b) {
        return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
    }

    __m128i operator()(__m128 mix) const {
        __m128 y = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(mix, w), vol), w);
        if constexpr (Clip) {
            // Hard ceiling; a quadratic knee from the floor (at floor - 0.1)
            // up to the identity (at floor + 0.1).
            y = _mm_min_ps(y, ceiling);
            const __m128 e = _mm_sub_ps(y, fl);
            const __m128 t = _mm_sub_ps(e, tenth);
            const __m128 knee =
                _mm_add_ps(_mm_add_ps(fl, _mm_mul_ps(t, _mm_add_ps(_mm_mul_ps(two5, t), one))), tenth);
            const __m128 low = select(_mm_cmplt_ps(e, minusTenth), fl, knee);
            y = select(_mm_cmplt_ps(y, flPlus), low, y);
        }
        __m128 v = _mm_add_ps(_mm_mul_ps(y, scale), half);
        v = _mm_min_ps(_mm_max_ps(v, lo), hi);  // NaN lands on the low end
        const __m128i i = _mm_cvttps_epi32(v);
        // Truncation to floor: one less where truncation went up.
        return _mm_add_epi32(i, _mm_castps_si128(_mm_cmplt_ps(v, _mm_cvtepi32_ps(i))));
    }
};

template <bool Clip>
void outputKernel(const SIDOutputArgs& a, int32_t* __restrict out, uint32_t n) {
    const OutputOps<Clip> ops(a);
    uint32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m128i add = ops(_mm_loadu_ps(a.mix + k));
        __m128i* dst = reinterpret_cast<__m128i*>(out + k);
        _mm_storeu_si128(dst, _mm_add_epi32(_mm_loadu_si128(dst), add));
    }
    for (; k < n; ++k)
        out[k] += _mm_cvtsi128_si32(ops(_mm_set_ss(a.mix[k])));
}

template <bool Clip, class Filter, class Run>
void filterToOutput(Filter& filter, const float* filterInput, float* mix, const SIDFilterGains& gains,
                    const SIDOutputArgs& a, int32_t* __restrict out, uint32_t n, Run run) {
    const OutputOps<Clip> ops(a);
    // The output stage trails the filter by a few samples: by the time it
    // reads a sample, the filter's long dependency chain has produced it, so
    // both run side by side instead of one after the other.
    constexpr size_t kLag = 12;
    uint32_t done = 0;
    run(filter, filterInput, n, gains.lp, gains.bp, gains.hp, [&](size_t k, float c) {
        mix[k] += c;
        if ((k & 3) == 3 && k >= kLag - 1) {
            const size_t j = k - (kLag - 1);
            __m128i* dst = reinterpret_cast<__m128i*>(out + j);
            _mm_storeu_si128(dst, _mm_add_epi32(_mm_loadu_si128(dst), ops(_mm_loadu_ps(mix + j))));
            done = uint32_t(j + 4);
        }
    });
    SIDOutputArgs rest = a;
    rest.mix = mix + done;
    outputKernel<Clip>(rest, out + done, n - done);
}

template <class Filter, class Run>
void filterToOutput(Filter& filter, const float* filterInput, float* mix, const SIDFilterGains& gains,
                    const SIDOutputArgs& a, bool clip8580, int32_t* out, uint32_t n, Run run) {
    if (clip8580)
        filterToOutput<true>(filter, filterInput, mix, gains, a, out, n, run);
    else
        filterToOutput<false>(filter, filterInput, mix, gains, a, out, n, run);
}

}  // namespace

void sidFilterToOutput(SIDFilter_svf& filter, const float* filterInput, float* mix,
                       const SIDFilterGains& gains, const SIDOutputArgs& args, bool clip8580,
                       int32_t* out, uint32_t n) {
    filterToOutput(filter, filterInput, mix, gains, args, clip8580, out, n,
                   [](auto&&... x) { sidfilter::runSvf(x...); });
}

void sidFilterToOutput(SIDFilter_table& filter, const float* filterInput, float* mix,
                       const SIDFilterGains& gains, const SIDOutputArgs& args, bool clip8580,
                       int32_t* out, uint32_t n) {
    filterToOutput(filter, filterInput, mix, gains, args, clip8580, out, n,
                   [](auto&&... x) { sidfilter::runTable(x...); });
}

SIDMixKernel sidMixKernel(int selector) {
    return kMixKernels[std::size_t(selector)];
}

SIDOutputKernel sidOutputKernel(bool clip8580) {
    return clip8580 ? &outputKernel<true> : &outputKernel<false>;
}
