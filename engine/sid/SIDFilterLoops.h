#pragma once

// The per-sample loops of the two filter models, private to engine/sid. Each
// loop calls feed(k) before it reads input[k] and hands every sample's
// weighted filter output to a sink. The models' own process has nothing to
// feed and adds into a buffer; the chip's render feeds the loop with its
// voice mix a few samples ahead and carries the output on into its output
// stage, so that independent work fills the gaps in the filter's chain of
// dependent steps. Both take their parameters into locals for the block and
// store the integrator states back once.

#include <algorithm>
#include <cstddef>

#include "engine/sid/SIDFilter.h"

namespace sidfilter {

struct NoFeed {
    void operator()(size_t) const {}
};

// SVF: sink(k, contribution) for k = 0 .. n-1 in order. Returns whether it
// ran (and so fed every sample).
template <class Feed, class Sink>
inline bool runSvf(SIDFilter_svf& filter, const float* input, size_t n, float lpGain, float bpGain,
                   float hpGain, Feed&& feed, Sink&& sink) {
    if (n == 0) return false;
    feed(size_t(0));
    float bp = filter.bpState;
    float lp = filter.lpState;
    if (filter.reseedPending) {
        filter.reseedPending = false;
        lp = -input[0];
    }
    lpGain *= filter.outputGain;
    bpGain *= filter.outputGain;
    hpGain *= filter.outputGain;
    const float f = filter.coefficient;
    const float d = filter.damping;
    const float bpStart = bp;
    const float lpStart = lp;

    const float x0 = input[0];
    float hp = -x0 - lp + d * bp;
    bp = bp - f * hp;
    lp = lp - f * bp;
    const float first = lpGain * lp + bpGain * bp + hpGain * hp;
    sink(size_t(0), first);
    size_t k = 1;
    // A settled state stays settled while the input holds: silence and held
    // DC cost one addition per sample.
    if (bp == bpStart && lp == lpStart) {
        for (; k < n; ++k) {
            feed(k);
            if (input[k] != x0) break;
            sink(k, first);
        }
        if (k < n) {
            hp = -input[k] - lp + d * bp;
            bp = bp - f * hp;
            lp = lp - f * bp;
            sink(k, lpGain * lp + bpGain * bp + hpGain * hp);
            ++k;
        }
    }
    for (; k < n; ++k) {
        feed(k);
        hp = -input[k] - lp + d * bp;
        bp = bp - f * hp;
        lp = lp - f * bp;
        sink(k, lpGain * lp + bpGain * bp + hpGain * hp);
    }
    filter.bpState = bp;
    filter.lpState = lp;
    return true;
}

inline float interpolate(const float* table, float pos) {
    // Past the last whole step the weights stay those of the top position (given).
    if (pos > 2046.9998779f) return table[2046] * 0.00012207031f + table[2047] * 0.9998779f;
    if (!(pos >= 0.0f))  // also catches NaN from broken model data
        return table[0];
    const int i = int(pos);
    const float frac = pos - float(i);
    return table[i] * (1.0f - frac) + table[i + 1] * frac;
}

// How far a state has pushed the stage's transistor out of its linear range.
inline float squaredOffset(float state, float gainIn, float offset, float offsetMod, float a) {
    const float t = -state * gainIn - (offsetMod * a + offset);
    if (t < 0.0f) return 0.0f;
    if (t > 8.0f)  // the offset saturates at 8 (given)
        return 64.0f;
    return t * t;
}

// Conductance for value v: interpolated in both tables, then mixed.
inline float conductance(const float* tableLow, const float* tableHigh, float mix, float drive,
                         float v) {
    // The tables span -4 to 4 in 2048 steps (given).
    const float pos = (drive * v + 4.0f) * 256.0f;
    const float low = interpolate(tableLow, pos);
    const float high = interpolate(tableHigh, pos);
    return low * (1.0f - mix) + high * mix;
}

inline float lookup(const SIDFilterStage& s, float v) {
    return conductance(s.tableLow, s.tableHigh, s.tableMix, s.drive, v);
}

// A stage's values as one sample reads them, held by value: the sink's stores to float
// buffers would otherwise make the compiler load them again for every sample.
struct StageValues {
    const float* low;
    const float* high;
    float mix, drive, coefficient, gainIn, offset, offsetMod, gainOut;

    StageValues(const SIDFilterStage& s, bool lowPass)
        : low(s.tableLow),
          high(s.tableHigh),
          mix(s.tableMix),
          drive(s.drive),
          coefficient(s.coefficient),
          gainIn(s.reshape[0]),
          offset(s.reshape[lowPass ? 2 : 1]),
          offsetMod(s.reshape[lowPass ? 5 : 4]),
          gainOut(s.reshape[3]) {}

    float conductance(float v) const { return sidfilter::conductance(low, high, mix, drive, v); }
};

// One sample of the table model. B and L are the integrator states; the
// function returns the weighted output (before the model's output gain) and
// updates both.
struct TableStep {
    float inputGain, inputBias, stg0In, hpfIn, biasIn, inClip, mxGain, mxBias;
    float agrInit, agrMinv, agrVldg, agrGaib, quirkA, quirkB;
    bool quirkFlag;
    StageValues bps, lps;
    float q, hpBleed, bpBleed, lpBias, lpGain, bpGain, hpGain;
    bool quirkOffsets;

    TableStep(const SIDFilterModel& m, const SIDFilterStage& bpStage, const SIDFilterStage& lpStage,
              float q_, float hpBleed_, float bpBleed_, float lpGain_, float bpGain_, float hpGain_)
        : inputGain(m.adjustInputGain),
          inputBias(m.adjustInputBias),
          stg0In(m.innerBpStg0In),
          hpfIn(m.innerBpHpfIn),
          biasIn(m.innerBpBiasIn),
          inClip(m.innerBpInClip),
          mxGain(m.innerBpMxGain),
          mxBias(m.innerBpMxBias),
          agrInit(m.innerBpAgrInit),
          agrMinv(m.innerBpAgrMinv),
          agrVldg(m.innerBpAgrVldg),
          agrGaib(m.innerBpAgrGaib),
          quirkA(m.quirkOffsetA),
          quirkB(m.quirkOffsetB),
          quirkFlag(m.quirkFlag),
          bps(bpStage, false),
          lps(lpStage, true),
          q(q_),
          hpBleed(hpBleed_),
          bpBleed(bpBleed_),
          lpBias(m.adjustOutputLpfBias),
          lpGain(lpGain_),
          bpGain(bpGain_),
          hpGain(hpGain_),
          quirkOffsets(m.quirkOffsetA != 0.0f || m.quirkOffsetB != 0.0f) {}

    [[gnu::always_inline]] float operator()(float x, float& B, float& L) const {
        const float v = -(inputGain * x + inputBias);
        const float u = v - L + q * B;

        const float z = std::clamp(stg0In * B + hpfIn * u + biasIn, 0.0f, inClip);
        float k = z * z * mxGain + mxBias;
        if (quirkFlag) k = std::max(k, 1e-8f);

        const float mL = std::min(1.0f, L);
        float a;
        if (agrMinv > mL) {
            const float s = agrInit - agrGaib * (agrVldg - mL);
            a = s < 0.0f ? 1.0f : 1.0f - s;
        } else {
            a = 1.0f - agrInit;
        }

        const float u2 = u - squaredOffset(B, bps.gainIn, bps.offset, bps.offsetMod, a) * bps.gainOut;
        const float cb = std::min(bps.conductance(u2) * bps.coefficient, 0.5f);
        // The clamps keep the model from running away on large inputs (given).
        const float newB = std::clamp(std::clamp(B, -10.0f, 14.0f) - cb * u2, -50.0f, 50.0f);

        const float lpIn = B - squaredOffset(L, lps.gainIn, lps.offset, lps.offsetMod, a) * lps.gainOut;
        float cl = lps.conductance(lpIn) + k * a;
        if (quirkOffsets && cl < quirkA && !(cl <= quirkB)) cl = quirkA;
        cl = std::min(cl * lps.coefficient, 0.5f);
        const float newL = std::clamp(std::clamp(L, -10.0f, 14.0f) - cl * lpIn, -50.0f, 50.0f);

        const float y = newL + lpBias;
        const float bp = newB + hpBleed * y;
        const float hp = u + bpBleed * bp;
        B = newB;
        L = newL;
        return lpGain * y + bpGain * bp + hpGain * hp;
    }
};

// Table model: sink(k, contribution) for k = 0 .. n-1 in order. Does nothing
// without a model or tables (not even feed). Returns whether it ran.
template <class Feed, class Sink>
inline bool runTable(SIDFilter_table& filter, const float* input, size_t n, float lpGain,
                     float bpGain, float hpGain, Feed&& feed, Sink&& sink) {
    if (n == 0 || !filter.model || !filter.bpStage.tableLow || !filter.lpStage.tableLow)
        return false;
    feed(size_t(0));
    const SIDFilterModel& m = *filter.model;
    SIDFilterStage& bpStage = filter.bpStage;
    SIDFilterStage& lpStage = filter.lpStage;

    if (m.adjustInputBias != filter.lastInputBias) {
        lpStage.state += filter.lastInputBias - m.adjustInputBias;
        filter.lastInputBias = m.adjustInputBias;
    }
    if (filter.inputDcTracking != 0.0f) {
        lpStage.state += filter.inputDcTracking;
        filter.inputDcTracking = 0.0f;
    }
    if (filter.reseedPending) {
        filter.reseedPending = false;
        const float b = (1.0f - m.innerBpAgrInit) * m.reshapeBpfOffsetMod + m.reshapeBpfOffset;
        const float c = b < -8.0f ? 8.0f : (b <= 0.0f ? -b : 0.0f);
        lpStage.state =
            -(m.adjustInputGain * input[0] + m.adjustInputBias) + c * b * m.reshapeGainOut;
    }

    const SIDFilter_table::Bleeds bleeds = filter.outputBleeds();
    const float g = m.adjustOutputGain * filter.outputGain;
    const TableStep step(m, bpStage, lpStage, filter.resonanceInverseQ + filter.damping, bleeds.hp,
                         bleeds.bp, lpGain, bpGain, hpGain);

    float B = bpStage.state;
    float L = lpStage.state;
    const float bStart = B;
    const float lStart = L;
    sink(size_t(0), step(input[0], B, L) * g);
    size_t k = 1;
    if (n > 1) feed(size_t(1));
    if (n > 1 && input[1] == input[0] && B == bStart && L == lStart) {
        const float settled = step(input[1], B, L) * g;
        sink(size_t(1), settled);
        for (k = 2; k < n; ++k) {
            feed(k);
            if (input[k] != input[0]) break;
            sink(k, settled);
        }
        if (k < n) {
            sink(k, step(input[k], B, L) * g);
            ++k;
        }
    } else if (n > 1) {
        sink(size_t(1), step(input[1], B, L) * g);
        k = 2;
    }
    for (; k < n; ++k) {
        feed(k);
        sink(k, step(input[k], B, L) * g);
    }
    bpStage.state = B;
    lpStage.state = L;
    return true;
}

}  // namespace sidfilter
