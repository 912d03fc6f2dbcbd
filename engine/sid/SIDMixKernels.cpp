#include "engine/sid/SIDMixKernels.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#include <emmintrin.h>

#include "engine/sid/SIDFilterLoops.h"

namespace {

// Largest magnitude that still converts to a 32-bit integer: the float just below 2^31.
constexpr float kIntLimit = 2147483520.0f;

// Sums into an output wrap around as the packed additions do.
inline void addWrapping(int32_t& sum, int32_t v) {
    sum = static_cast<int32_t>(static_cast<uint32_t>(sum) + static_cast<uint32_t>(v));
}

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

    [[gnu::always_inline]] __m128i operator()(__m128 mix) const {
        __m128 y = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(mix, w), vol), w);
        if constexpr (Clip) {
            // Hard ceiling; a quadratic knee from the floor (at floor - 0.1)
            // up to the identity (at floor + 0.1).
            y = _mm_min_ps(y, ceiling);
            const __m128 e = _mm_sub_ps(y, fl);
            const __m128 t = _mm_sub_ps(e, tenth);
            const __m128 knee = _mm_add_ps(
                _mm_add_ps(fl, _mm_mul_ps(t, _mm_add_ps(_mm_mul_ps(two5, t), one))), tenth);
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
    for (; k < n; ++k) addWrapping(out[k], _mm_cvtsi128_si32(ops(_mm_set_ss(a.mix[k]))));
}

// How far the mixer runs ahead of the filter and the output stage trails it:
// far enough that neither waits for the filter's chain (tuned for speed; any values give the
// same samples).
constexpr uint32_t kLead = 16;
constexpr size_t kLag = 12;

// The voice mix of single cycles, on demand of the filter loop. It works on
// its own copy of the voice records: the stores into the mix cannot touch a
// copy, so its gains and pointers stay in registers.
template <unsigned Heard>
struct VoiceFeed {
    const SIDVoiceMix m;
    const uint32_t n;
    uint32_t produced = 0;

    template <int V>
    [[gnu::always_inline]] void addVoice(float& d, float& f, uint32_t j) const {
        if constexpr (((Heard >> V) & 1) != 0) {
            const int64_t wave = m.waveDac[V][m.samples[V][j] & 0xFFF];
            const int64_t gain =
                m.held[V] ? m.heldGain[V] : m.envelopeDac[V][m.levels[V][j]] + m.leak;
            const float x = float(static_cast<int32_t>((wave * gain) >> 9));
            d += x * m.directGains[V];
            f += x * m.filterGains[V];
        }
    }

    [[gnu::always_inline]] void produce(uint32_t j) const {
        float d = m.directLevel;
        float f = m.filterLevel;
        addVoice<0>(d, f, j);
        addVoice<1>(d, f, j);
        addVoice<2>(d, f, j);
        m.direct[j] = d;
        m.filterInput[j] = f;
    }

    // produce() for samples j .. j+3, the sums on four lanes in the same order.
    template <int V>
    [[gnu::always_inline]] void addVoice4(__m128& d, __m128& f, uint32_t j) const {
        if constexpr (((Heard >> V) & 1) != 0) {
            const int16_t* wave = m.waveDac[V];
            const int32_t* s = m.samples[V] + j;
            auto one = [&](int u, int64_t gain) {
                return _mm_cvtsi32_si128(
                    static_cast<int32_t>((int64_t(wave[s[u] & 0xFFF]) * gain) >> 9));
            };
            __m128i lo, hi;
            if (m.held[V]) {
                const int64_t gain = m.heldGain[V];
                lo = _mm_unpacklo_epi32(one(0, gain), one(1, gain));
                hi = _mm_unpacklo_epi32(one(2, gain), one(3, gain));
            } else {
                const int32_t* dac = m.envelopeDac[V];
                const uint8_t* l = m.levels[V] + j;
                lo = _mm_unpacklo_epi32(one(0, dac[l[0]] + m.leak), one(1, dac[l[1]] + m.leak));
                hi = _mm_unpacklo_epi32(one(2, dac[l[2]] + m.leak), one(3, dac[l[3]] + m.leak));
            }
            const __m128 x = _mm_cvtepi32_ps(_mm_unpacklo_epi64(lo, hi));
            d = _mm_add_ps(d, _mm_mul_ps(x, _mm_set1_ps(m.directGains[V])));
            f = _mm_add_ps(f, _mm_mul_ps(x, _mm_set1_ps(m.filterGains[V])));
        }
    }

    [[gnu::always_inline]] void produce4(uint32_t j) const {
        __m128 d = _mm_set1_ps(m.directLevel);
        __m128 f = _mm_set1_ps(m.filterLevel);
        addVoice4<0>(d, f, j);
        addVoice4<1>(d, f, j);
        addVoice4<2>(d, f, j);
        _mm_storeu_ps(m.direct + j, d);
        _mm_storeu_ps(m.filterInput + j, f);
    }

    void upTo(uint32_t end) {
        for (; produced + 4 <= end; produced += 4) produce4(produced);
        for (; produced < end; ++produced) produce(produced);
    }

    // The filter is about to read sample k; the loop asks for every k in turn.
    [[gnu::always_inline]] void operator()(size_t k) {
        const size_t j = k + kLead;
        if (j < n) produce(uint32_t(j));
    }

    // After a loop that asked for every sample.
    void fedAll() { produced = n; }
};

template <unsigned Heard, bool Clip, class Filter, class Run>
void renderMix(const SIDVoiceMix& m, Filter& filter, const SIDFilterGains& gains,
               const SIDOutputArgs& a, int32_t* __restrict out, uint32_t n) {
    const OutputOps<Clip> ops(a);
    float* mix = m.direct;
    VoiceFeed<Heard> feed{m, n};
    feed.upTo(n < kLead ? n : kLead);
    uint32_t done = 0;
    const bool ran = Run{}(filter, m.filterInput, size_t(n), gains.lp, gains.bp, gains.hp, feed,
                           [&](size_t k, float c) {
                               mix[k] += c;
                               if ((k & 3) == 3 && k >= kLag - 1 && out) {
                                   const size_t j = k - (kLag - 1);
                                   __m128i* dst = reinterpret_cast<__m128i*>(out + j);
                                   _mm_storeu_si128(dst, _mm_add_epi32(_mm_loadu_si128(dst),
                                                                       ops(_mm_loadu_ps(mix + j))));
                                   done = uint32_t(j + 4);
                               }
                           });
    if (ran) feed.fedAll();
    feed.upTo(n);  // a table filter without its model mixes nothing in
    if (!out) return;
    SIDOutputArgs rest = a;
    rest.mix = mix + done;
    outputKernel<Clip>(rest, out + done, n - done);
}

struct RunSvf {
    template <class... X>
    bool operator()(X&&... x) const {
        return sidfilter::runSvf(std::forward<X>(x)...);
    }
};

struct RunTable {
    template <class... X>
    bool operator()(X&&... x) const {
        return sidfilter::runTable(std::forward<X>(x)...);
    }
};

template <class Filter, class Run>
using RenderMixLoop = void (*)(const SIDVoiceMix&, Filter&, const SIDFilterGains&,
                               const SIDOutputArgs&, int32_t*, uint32_t);

template <class Filter, class Run, unsigned... H>
constexpr std::array<std::array<RenderMixLoop<Filter, Run>, 2>, sizeof...(H)> makeRenderMixTable(
    std::integer_sequence<unsigned, H...>) {
    return {{{&renderMix<H, false, Filter, Run>, &renderMix<H, true, Filter, Run>}...}};
}

template <class Filter, class Run>
void renderMixWith(const SIDVoiceMix& voices, Filter& filter, const SIDFilterGains& gains,
                   const SIDOutputArgs& args, bool clip8580, int32_t* out, uint32_t n) {
    static constexpr auto kLoops =
        makeRenderMixTable<Filter, Run>(std::make_integer_sequence<unsigned, 8>{});
    kLoops[voices.heard & 7][clip8580 ? 1 : 0](voices, filter, gains, args, out, n);
}

// The voice mix of a whole block, four samples a step where it can.
template <unsigned Heard>
void mixWholeBlock(const SIDVoiceMix& m, uint32_t n) {
    VoiceFeed<Heard> feed{m, n};
    feed.upTo(n);
}

using WholeBlockMix = void (*)(const SIDVoiceMix&, uint32_t);

template <unsigned... H>
constexpr std::array<WholeBlockMix, sizeof...(H)> makeWholeBlockMixTable(
    std::integer_sequence<unsigned, H...>) {
    return {&mixWholeBlock<H>...};
}

constexpr auto kWholeBlockMixes = makeWholeBlockMixTable(std::make_integer_sequence<unsigned, 8>{});

// The filter step of runSvf on four lanes: the same operations in the same order.
struct SvfLanes {
    __m128 bp, lp, f, d, lpGain, bpGain, hpGain;
    const __m128 sign = _mm_set1_ps(-0.0f);

    [[gnu::always_inline]] __m128 step(__m128 x) {
        const __m128 hp = _mm_add_ps(_mm_sub_ps(_mm_xor_ps(x, sign), lp), _mm_mul_ps(d, bp));
        bp = _mm_sub_ps(bp, _mm_mul_ps(f, hp));
        lp = _mm_sub_ps(lp, _mm_mul_ps(f, bp));
        return _mm_add_ps(_mm_add_ps(_mm_mul_ps(lpGain, lp), _mm_mul_ps(bpGain, bp)),
                          _mm_mul_ps(hpGain, hp));
    }
};

}  // namespace

void sidRenderMixSvfGroup(const SIDSvfJob* jobs, int count, uint32_t n) {
    if (n == 0 || count <= 0) return;
    count = count > 4 ? 4 : count;
    for (int c = 0; c < count; ++c) kWholeBlockMixes[jobs[c].mix->heard & 7](*jobs[c].mix, n);

    // Lanes without a chip repeat the first chip and are thrown away.
    alignas(16) float bp[4], lp[4], f[4], d[4], lpGain[4], bpGain[4], hpGain[4];
    const float* input[4];
    float* mix[4];
    for (int lane = 0; lane < 4; ++lane) {
        const int c = lane < count ? lane : 0;
        SIDFilter_svf& filter = *jobs[c].filter;
        input[lane] = jobs[c].mix->filterInput;
        mix[lane] = jobs[c].mix->direct;
        bp[lane] = filter.bpState;
        lp[lane] = filter.lpState;
        if (lane < count && filter.reseedPending) {
            filter.reseedPending = false;
            lp[lane] = -input[lane][0];
        } else if (lane >= count) {
            lp[lane] = lp[0];
        }
        lpGain[lane] = jobs[c].gains.lp * filter.outputGain;
        bpGain[lane] = jobs[c].gains.bp * filter.outputGain;
        hpGain[lane] = jobs[c].gains.hp * filter.outputGain;
        f[lane] = filter.coefficient;
        d[lane] = filter.damping;
    }
    SvfLanes svf{_mm_load_ps(bp),     _mm_load_ps(lp),     _mm_load_ps(f),     _mm_load_ps(d),
                 _mm_load_ps(lpGain), _mm_load_ps(bpGain), _mm_load_ps(hpGain)};

    // Four samples of four chips a step: load them per chip, turn them into
    // one vector per sample, filter, turn the mix back into one per chip.
    uint32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        __m128 x0 = _mm_loadu_ps(input[0] + k), x1 = _mm_loadu_ps(input[1] + k);
        __m128 x2 = _mm_loadu_ps(input[2] + k), x3 = _mm_loadu_ps(input[3] + k);
        _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
        __m128 m0 = _mm_loadu_ps(mix[0] + k), m1 = _mm_loadu_ps(mix[1] + k);
        __m128 m2 = _mm_loadu_ps(mix[2] + k), m3 = _mm_loadu_ps(mix[3] + k);
        _MM_TRANSPOSE4_PS(m0, m1, m2, m3);
        m0 = _mm_add_ps(m0, svf.step(x0));
        m1 = _mm_add_ps(m1, svf.step(x1));
        m2 = _mm_add_ps(m2, svf.step(x2));
        m3 = _mm_add_ps(m3, svf.step(x3));
        _MM_TRANSPOSE4_PS(m0, m1, m2, m3);
        const __m128 byChip[4] = {m0, m1, m2, m3};
        for (int c = 0; c < count; ++c) _mm_storeu_ps(mix[c] + k, byChip[c]);
    }
    for (; k < n; ++k) {
        const __m128 x = _mm_setr_ps(input[0][k], input[1][k], input[2][k], input[3][k]);
        alignas(16) float sum[4];
        _mm_store_ps(
            sum, _mm_add_ps(_mm_setr_ps(mix[0][k], mix[1][k], mix[2][k], mix[3][k]), svf.step(x)));
        for (int c = 0; c < count; ++c) mix[c][k] = sum[c];
    }
    _mm_store_ps(bp, svf.bp);
    _mm_store_ps(lp, svf.lp);
    for (int c = 0; c < count; ++c) {
        jobs[c].filter->bpState = bp[c];
        jobs[c].filter->lpState = lp[c];
        if (!jobs[c].out) continue;
        SIDOutputArgs output = jobs[c].output;
        output.mix = mix[c];
        sidOutputKernel(jobs[c].clip)(output, jobs[c].out, n);
    }
}

void sidRenderMix(const SIDVoiceMix& voices, SIDFilter_svf& filter, const SIDFilterGains& gains,
                  const SIDOutputArgs& args, bool clip8580, int32_t* out, uint32_t n) {
    renderMixWith<SIDFilter_svf, RunSvf>(voices, filter, gains, args, clip8580, out, n);
}

void sidRenderMix(const SIDVoiceMix& voices, SIDFilter_table& filter, const SIDFilterGains& gains,
                  const SIDOutputArgs& args, bool clip8580, int32_t* out, uint32_t n) {
    renderMixWith<SIDFilter_table, RunTable>(voices, filter, gains, args, clip8580, out, n);
}

namespace {

// Integrator states compared bit for bit: a state a step leaves exactly as it found it is a fixed
// point, and so are the states of every later step on the same input.
bool sameBits(float a, float b) {
    uint32_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

bool sameState(const SIDFilter_svf& a, const SIDFilter_svf& b) {
    return sameBits(a.bpState, b.bpState) && sameBits(a.lpState, b.lpState);
}

bool sameState(const SIDFilter_table& a, const SIDFilter_table& b) {
    return sameBits(a.bpStage.state, b.bpStage.state) && sameBits(a.lpStage.state, b.lpStage.state);
}

template <bool Clip>
int32_t outputValue(const SIDOutputArgs& a, float mix) {
    return _mm_cvtsi128_si32(OutputOps<Clip>(a)(_mm_set_ss(mix)));
}

uint32_t floatBits(float v) { return std::bit_cast<uint32_t>(v); }

// The output of one heard voice for a sample s, the sums in the per-cycle loop's order.
template <bool Clip>
int32_t heldVoiceOutput(const SIDVoiceMix& m, int v, bool ran, float c, const SIDOutputArgs& a,
                        int32_t s) {
    const float x =
        float(static_cast<int32_t>((int64_t(m.waveDac[v][s & 0xFFF]) * m.heldGain[v]) >> 9));
    float d = m.directLevel;
    d += x * m.directGains[v];
    return outputValue<Clip>(a, ran ? d + c : d);
}

// The block through the held voice's table when it has one for these settings; false otherwise.
bool renderHeldVoice(const SIDVoiceMix& m, bool ran, float c0, float c1, const SIDOutputArgs& a,
                     bool clip, int32_t* out, uint32_t n, SIDHeldVoiceTable& t) {
    if (!std::has_single_bit(m.heard)) return false;
    const int v = std::countr_zero(m.heard);
    if (!m.held[v]) return false;
    SIDHeldVoiceTable::Settings now;
    now.waveDac = m.waveDac[v];
    now.gain = m.heldGain[v];
    now.directGain = floatBits(m.directGains[v]);
    now.directLevel = floatBits(m.directLevel);
    now.filter = ran ? floatBits(c1) : 0;
    now.pivot = floatBits(a.pivot);
    now.volume = floatBits(a.volume);
    now.ceiling = floatBits(a.ceiling);
    now.floor = floatBits(a.floor);
    now.filterRan = ran;
    now.clip = clip;
    const bool current = t.valid && t.built == now;
    const bool again = t.previous == now;
    t.previous = now;
    if (!current && !again) return false;
    if (!t.output) return false;  // the chip sets the table up; no allocation here
    if (!current) {
        for (int32_t s = 0; s < 4096; ++s)
            t.output[size_t(s)] = clip ? heldVoiceOutput<true>(m, v, ran, c1, a, s)
                                       : heldVoiceOutput<false>(m, v, ran, c1, a, s);
        t.built = now;
        t.valid = true;
    }
    const int32_t* samples = m.samples[v];
    const int32_t* table = t.output.get();
    addWrapping(out[0], clip ? heldVoiceOutput<true>(m, v, ran, c0, a, samples[0])
                             : heldVoiceOutput<false>(m, v, ran, c0, a, samples[0]));
    // A pulse (and a voice in TEST) only ever gives 0 or 4095: four such samples at a time take
    // their two outputs by mask instead of one table read each. The first other sample sends the
    // rest of the block to the table reads, so other waveforms pay one test.
    const __m128i code = _mm_set1_epi32(0xFFF);
    const __m128i low = _mm_set1_epi32(table[0]);
    const __m128i high = _mm_set1_epi32(table[0xFFF]);
    uint32_t k = 1;
    for (; k + 4 <= n; k += 4) {
        const __m128i s =
            _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + k)), code);
        const __m128i isLow = _mm_cmpeq_epi32(s, _mm_setzero_si128());
        const __m128i isHigh = _mm_cmpeq_epi32(s, code);
        if (_mm_movemask_epi8(_mm_or_si128(isLow, isHigh)) != 0xFFFF) break;
        const __m128i add = _mm_or_si128(_mm_and_si128(isLow, low), _mm_and_si128(isHigh, high));
        __m128i* o = reinterpret_cast<__m128i*>(out + k);
        _mm_storeu_si128(o, _mm_add_epi32(_mm_loadu_si128(o), add));
    }
    for (; k < n; ++k) addWrapping(out[k], table[samples[k] & 0xFFF]);
    return true;
}

template <class Filter, class Run>
bool renderSettled(const SIDVoiceMix& m, Filter& filter, const SIDFilterGains& gains,
                   const SIDOutputArgs& a, bool clip, int32_t* out, uint32_t n,
                   SIDHeldVoiceTable* held, SIDSettledLevels* levels) {
    // Heard voices that stay off the filter add nothing to its input, but they would add a
    // signed zero to a level of -0 now and then: that case stays with the per-cycle loop.
    if (m.feedsFilter() || n == 0 ||
        (m.heard != 0 && m.filterLevel == 0.0f && std::signbit(m.filterLevel)))
        return false;
    // The loop's first step (with whatever it applies at block entry), then one more from there.
    const float input[1] = {m.filterLevel};
    Filter first = filter;
    float c0 = 0.0f, c1 = 0.0f;
    const bool ran = Run{}(first, input, size_t(1), gains.lp, gains.bp, gains.hp,
                           sidfilter::NoFeed{}, [&](size_t, float c) { c0 = c; });
    if (ran) {
        Filter second = first;
        Run{}(second, input, size_t(1), gains.lp, gains.bp, gains.hp, sidfilter::NoFeed{},
              [&](size_t, float c) { c1 = c; });
        if (!sameState(first, second)) return false;
        filter = first;
    }
    if (m.heard != 0 && out && held && renderHeldVoice(m, ran, c0, c1, a, clip, out, n, *held))
        return true;
    if (m.heard != 0) {
        // The voices' mix four samples a step, the filter's constant beside it, then the output
        // stage: the sums of the per-cycle loop, in its order.
        kWholeBlockMixes[m.heard & 7](m, n);
        float* mix = m.direct;
        if (ran) {
            mix[0] += c0;
            const __m128 add = _mm_set1_ps(c1);
            uint32_t k = 1;
            for (; k + 4 <= n; k += 4)
                _mm_storeu_ps(mix + k, _mm_add_ps(_mm_loadu_ps(mix + k), add));
            for (; k < n; ++k) mix[k] += c1;
        }
        if (out) {
            SIDOutputArgs whole = a;
            whole.mix = mix;
            sidOutputKernel(clip)(whole, out, n);
        }
        return true;
    }
    if (!out) return true;
    const float mix0 = ran ? m.directLevel + c0 : m.directLevel;
    const float mix1 = ran ? m.directLevel + c1 : m.directLevel;
    const int32_t v0 = clip ? outputValue<true>(a, mix0) : outputValue<false>(a, mix0);
    const int32_t v1 = clip ? outputValue<true>(a, mix1) : outputValue<false>(a, mix1);
    if (levels)
        *levels = SIDSettledLevels{v0, v1, true};
    else
        sidAddLevels(out, v0, v1, n);
    return true;
}

}  // namespace

void sidAddLevels(int32_t* out, int32_t first, int32_t rest, uint32_t n) {
    if (n == 0) return;
    addWrapping(out[0], first);
    const __m128i add = _mm_set1_epi32(rest);
    uint32_t k = 1;
    for (; k + 4 <= n; k += 4) {
        __m128i* dst = reinterpret_cast<__m128i*>(out + k);
        _mm_storeu_si128(dst, _mm_add_epi32(_mm_loadu_si128(dst), add));
    }
    for (; k < n; ++k) addWrapping(out[k], rest);
}

bool sidRenderSettled(const SIDVoiceMix& voices, SIDFilter_svf& filter, const SIDFilterGains& gains,
                      const SIDOutputArgs& args, bool clip8580, int32_t* out, uint32_t n,
                      SIDHeldVoiceTable* held, SIDSettledLevels* levels) {
    return renderSettled<SIDFilter_svf, RunSvf>(voices, filter, gains, args, clip8580, out, n, held,
                                                levels);
}

bool sidRenderSettled(const SIDVoiceMix& voices, SIDFilter_table& filter,
                      const SIDFilterGains& gains, const SIDOutputArgs& args, bool clip8580,
                      int32_t* out, uint32_t n, SIDHeldVoiceTable* held, SIDSettledLevels* levels) {
    return renderSettled<SIDFilter_table, RunTable>(voices, filter, gains, args, clip8580, out, n,
                                                    held, levels);
}

SIDOutputKernel sidOutputKernel(bool clip8580) {
    return clip8580 ? &outputKernel<true> : &outputKernel<false>;
}
