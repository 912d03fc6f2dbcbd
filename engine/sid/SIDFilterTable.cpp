#include <algorithm>
#include <cmath>

#include "engine/sid/SIDFilter.h"
#include "engine/sid/SIDFilterLoops.h"

namespace {

constexpr int kTableSize = 2048;
constexpr int kTablesPerPoint = 2 * kTableSize;  // band-pass table, then low-pass table

}  // namespace

float SIDFilterStage::lookup(float v) const { return sidfilter::lookup(*this, v); }

void SIDFilter_table::reset() {
    cutoff = 0;
    resonance = 0;
    reseedPending = true;
    bpStage.state = 0.0f;
    lpStage.state = 0.0f;
    recomputeCutoff();
    if (model) resonanceInverseQ = model->inverseQ[0];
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
    // Each parameter's -1..1 scales by a power of two: drives and gains up to 16x or 4x (given).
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
    if (model) resonanceInverseQ = model->inverseQ[resonance];
}

void SIDFilter_table::recomputeCutoff() {
    if (!model) return;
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
    // The integrators' coefficient; 0.31286895 is 2 sin(pi * 0.05), held from there up (given).
    const float f = l >= 0.05 ? 0.31286895f : float(2.0 * std::sin(M_PI * l));
    bpStage.coefficient = f;
    lpStage.coefficient = f;

    bpStage.bleed = m.resonancePoints[0].bleedHpf;
    lpStage.bleed = m.resonancePoints[0].bleedBpf;
    bleedPointWeight =
        m.bleedResonanceWidth > 0.0f
            ? std::max(0.0f, 1.0f - std::abs(p - m.bleedResonancePoint) / m.bleedResonanceWidth)
            : 0.0f;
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
    if (!model) return {0.0f, 0.0f};
    return {-(bpStage.bleed + model->bleedOffsetHpf),
            -(lpStage.bleed + model->bleedOffsetBpf) *
                (1.0f + model->bleedResonanceGain * bleedPointWeight * float(resonance) / 15.0f)};
}

float SIDFilter_table::inputDcGain() const {
    if (!model) return 1.0f;
    return model->adjustInputGain * model->adjustOutputGain;
}

void SIDFilter_table::process(const float* input, float* output, size_t n, float lpGain,
                              float bpGain, float hpGain) {
    sidfilter::runTable(*this, input, n, lpGain, bpGain, hpGain, sidfilter::NoFeed{},
                        [output](size_t k, float c) { output[k] += c; });
}
