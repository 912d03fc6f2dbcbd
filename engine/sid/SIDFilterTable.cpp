#include <algorithm>
#include <cmath>

#include "engine/sid/SIDFilter.h"

namespace {

constexpr int kTableSize = 2048;
constexpr int kTablesPerPoint = 2 * kTableSize;  // band-pass table, then low-pass table

float interpolate(const float* table, float pos) {
    if (pos > 2046.9998779f)
        return table[2046] * 0.00012207031f + table[2047] * 0.9998779f;
    if (!(pos >= 0.0f))  // also catches NaN from broken model data
        return table[0];
    const int i = int(pos);
    const float frac = pos - float(i);
    return table[i] * (1.0f - frac) + table[i + 1] * frac;
}

// How far a state has pushed the stage's transistor out of its linear range.
inline float squaredOffset(float state, float gainIn, float offset, float offsetMod, float a) {
    const float t = -state * gainIn - (offsetMod * a + offset);
    if (t < 0.0f)
        return 0.0f;
    if (t > 8.0f)
        return 64.0f;
    return t * t;
}

}  // namespace

float SIDFilterStage::lookup(float v) const {
    const float pos = (drive * v + 4.0f) * 256.0f;
    const float low = interpolate(tableLow, pos);
    const float high = interpolate(tableHigh, pos);
    return low * (1.0f - tableMix) + high * tableMix;
}

void SIDFilter_table::reset() {
    cutoff = 0;
    resonance = 0;
    reseedPending = true;
    bpStage.state = 0.0f;
    lpStage.state = 0.0f;
    recomputeCutoff();
    if (model)
        resonanceInverseQ = model->inverseQ[0];
}

void SIDFilter_table::setCutoff(int value) {
    cutoff = value & 0x7FF;
    recomputeCutoff();
}

void SIDFilter_table::setResonance(int value) {
    resonance = value & 0xF;
    recomputeResonance();
}

void SIDFilter_table::setParameter(uint64_t index, float value) {
    switch (index) {
    case 0:
        driveScale = std::exp2(4.0f * value);
        break;
    case 1:
        bpDriveScale = std::exp2(4.0f * value);
        break;
    case 2:
        cutoffScale = std::exp2(2.0f * value);
        break;
    case 3:
        outputGain = std::exp2(2.0f * value);
        break;
    default:
        break;
    }
    recomputeCutoff();
}

void SIDFilter_table::recomputeResonance() {
    if (model)
        resonanceInverseQ = model->inverseQ[resonance];
}

void SIDFilter_table::recomputeCutoff() {
    if (!model)
        return;
    const SIDFilterModel& m = *model;
    const float reshape[6] = {m.reshapeGainIn,  m.reshapeBpfOffset,    m.reshapeLpfOffset,
                              m.reshapeGainOut, m.reshapeBpfOffsetMod, m.reshapeLpfOffsetMod};
    std::copy(reshape, reshape + 6, bpStage.reshape);
    std::copy(reshape, reshape + 6, lpStage.reshape);

    float p = m.cutoffDac[cutoff];
    if (!(p >= 0.0f))  // a measured curve never goes below point 0
        p = 0.0f;
    int lower;
    float a;
    if (p > 15.0f) {
        lower = 14;
        a = 1.0f;
    } else {
        lower = std::min(int(std::floor(p)), 14);
        a = p - float(lower);
    }
    const SIDResonancePoint& lo = m.resonancePoints[lower];
    const SIDResonancePoint& hi = m.resonancePoints[lower + 1];
    const float wLow = 1.0f - a;
    damping = (wLow * lo.baseInverseQ + a * hi.baseInverseQ) +
              (wLow * lo.bleedHpf + a * hi.bleedHpf) + (wLow * lo.bleedBpf + a * hi.bleedBpf) +
              m.resonanceDrop;

    const float hz = (wLow * lo.cutoff + a * hi.cutoff) * cutoffScale;
    const double l = double(hz) / sampleRate;
    const float f = l >= 0.05 ? 0.31286895f : float(2.0 * std::sin(M_PI * l));
    bpStage.coefficient = f;
    lpStage.coefficient = f;

    bpStage.bleed = m.resonancePoints[0].bleedHpf;
    lpStage.bleed = m.resonancePoints[0].bleedBpf;
    bpStage.drive = m.bpfDriveScale * driveScale * bpDriveScale;
    lpStage.drive = driveScale * m.lpfDriveScale;

    // Above the clip point the frequency still moves but the conductance
    // curves stay those of the clip point.
    int tablePoint = lower;
    float mix = a;
    if (p > m.curveClip) {
        tablePoint = std::clamp(int(std::floor(m.curveClip)), 0, 14);
        mix = m.curveClip - float(tablePoint);
    }
    bpStage.tableMix = mix;
    lpStage.tableMix = mix;
    const float* blockLow = m.aug2Table.data() + size_t(tablePoint) * kTablesPerPoint;
    const float* blockHigh = blockLow + kTablesPerPoint;
    bpStage.tableLow = blockLow;
    bpStage.tableHigh = blockHigh;
    lpStage.tableLow = blockLow + kTableSize;
    lpStage.tableHigh = blockHigh + kTableSize;
}

SIDFilter_table::Bleeds SIDFilter_table::outputBleeds() const {
    if (!model)
        return {0.0f, 0.0f};
    return {-(bpStage.bleed + model->bleedOffsetHpf), -(lpStage.bleed + model->bleedOffsetBpf)};
}

float SIDFilter_table::inputDcGain() const {
    if (!model)
        return 1.0f;
    return model->adjustInputGain * model->adjustOutputGain;
}

namespace {

// One sample of the table model. B and L are the integrator states; the
// function returns the weighted output and updates both.
struct TableStep {
    const SIDFilterModel& m;
    const SIDFilterStage& bps;
    const SIDFilterStage& lps;
    float q, hpBleed, bpBleed, lpBias, lpGain, bpGain, hpGain;
    bool quirkOffsets;

    float operator()(float x, float& B, float& L) const {
        const float v = -(m.adjustInputGain * x + m.adjustInputBias);
        const float u = v - L + q * B;

        const float z = std::clamp(m.innerBpStg0In * B + m.innerBpHpfIn * u + m.innerBpBiasIn, 0.0f,
                                   m.innerBpInClip);
        float k = z * z * m.innerBpMxGain + m.innerBpMxBias;
        if (m.quirkFlag)
            k = std::max(k, 1e-8f);

        const float mL = std::min(1.0f, L);
        float a;
        if (m.innerBpAgrMinv > mL) {
            const float s = m.innerBpAgrInit - m.innerBpAgrGaib * (m.innerBpAgrVldg - mL);
            a = s < 0.0f ? 1.0f : 1.0f - s;
        } else {
            a = 1.0f - m.innerBpAgrInit;
        }

        const float u2 =
            u - squaredOffset(B, bps.reshape[0], bps.reshape[1], bps.reshape[4], a) * bps.reshape[3];
        const float cb = std::min(bps.lookup(u2) * bps.coefficient, 0.5f);
        const float newB = std::clamp(std::clamp(B, -10.0f, 14.0f) - cb * u2, -50.0f, 50.0f);

        const float lpIn =
            B - squaredOffset(L, lps.reshape[0], lps.reshape[2], lps.reshape[5], a) * lps.reshape[3];
        float cl = lps.lookup(lpIn) + k * a;
        if (quirkOffsets && cl < m.quirkOffsetA && !(cl <= m.quirkOffsetB))
            cl = m.quirkOffsetA;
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

}  // namespace

void SIDFilter_table::process(const float* input, float* output, size_t n, float lpGain,
                              float bpGain, float hpGain) {
    if (n == 0 || !model || !bpStage.tableLow || !lpStage.tableLow)
        return;
    const SIDFilterModel& m = *model;

    if (m.adjustInputBias != lastInputBias) {
        lpStage.state += lastInputBias - m.adjustInputBias;
        lastInputBias = m.adjustInputBias;
    }
    if (inputDcTracking != 0.0f) {
        lpStage.state += inputDcTracking;
        inputDcTracking = 0.0f;
    }
    if (reseedPending) {
        reseedPending = false;
        const float b = (1.0f - m.innerBpAgrInit) * m.reshapeBpfOffsetMod + m.reshapeBpfOffset;
        const float c = b < -8.0f ? 8.0f : (b <= 0.0f ? -b : 0.0f);
        lpStage.state = -(m.adjustInputGain * input[0] + m.adjustInputBias) + c * b * m.reshapeGainOut;
    }

    const Bleeds bleeds = outputBleeds();
    const float g = m.adjustOutputGain * outputGain;
    const TableStep step{m,
                         bpStage,
                         lpStage,
                         resonanceInverseQ + damping,
                         bleeds.hp,
                         bleeds.bp,
                         m.adjustOutputLpfBias,
                         lpGain,
                         bpGain,
                         hpGain,
                         m.quirkOffsetA != 0.0f || m.quirkOffsetB != 0.0f};

    float B = bpStage.state;
    float L = lpStage.state;
    const float bStart = B;
    const float lStart = L;
    output[0] += step(input[0], B, L) * g;
    size_t k = 1;
    if (n > 1 && input[1] == input[0] && B == bStart && L == lStart) {
        const float settled = step(input[1], B, L) * g;
        output[1] += settled;
        k = 2;
        while (k < n && input[k] == input[0]) {
            output[k] += settled;
            ++k;
        }
    }
    for (; k < n; ++k)
        output[k] += step(input[k], B, L) * g;
    bpStage.state = B;
    lpStage.state = L;
}
