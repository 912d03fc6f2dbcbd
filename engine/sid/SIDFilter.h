#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/sid/SIDFilterModel.h"

// The two filter models of a SID chip. Both take the 11-bit cutoff and the
// 4-bit resonance of the chip's registers, run over one block of filter-input
// samples (chip voltage units) and add their weighted low-pass, band-pass and
// high-pass outputs into the chip's unfiltered mix. Coefficient work happens
// only when a register or parameter changes, never per sample.

// The 8580-type linear two-integrator filter with its 16-point cutoff curve.
class SIDFilter_svf {
public:
    SIDFilter_svf();

    void setSampleRate(float rate);
    void setCutoff(int value);
    void setResonance(int value);
    // Chip parameters 1 to 4 arrive as indices 0 to 3, value in -1..1.
    void setParameter(uint64_t index, float value);
    // The next process starts from the state its first input settles to.
    void reseed() { reseedPending = true; }
    // Takes a measured chip's curve (16 inverse-Q values and 16 points).
    void setCurve(const float* newInverseQ, const SIDResonancePoint* newPoints);
    void clearState() { bpState = lpState = 0.0f; }
    void update();

    void process(const float* input, float* output, size_t n, float lpGain, float bpGain,
                 float hpGain);

    float sampleRate = 44100.0f;
    float coefficient = 0.5f;
    float damping = 0.5f;
    float bpState = 0.0f;
    float lpState = 0.0f;
    int32_t cutoff = 0;
    int32_t resonance = 0;
    SIDResonancePoint points[16];
    float inverseQ[16];
    float cutoffScale = 1.0f;
    float outputGain = 1.0f;
    bool reseedPending = false;

    // The cutoff in Hz that the last recompute found (before cutoffScale).
    float cutoffHz() const { return lastHz; }

private:
    float lastHz = 0.0f;
};

// One integrator of the table model: its conductance comes from two of the
// measured 2048-entry tables, mixed by the cutoff position.
struct SIDFilterStage {
    float coefficient = 0.1f;
    float bleed = 0.0f;
    const float* tableLow = nullptr;
    const float* tableHigh = nullptr;
    float tableMix = 0.0f;
    // reshapeGainIn, reshapeBpfOffset, reshapeLpfOffset, reshapeGainOut,
    // reshapeBpfOffsetMod, reshapeLpfOffsetMod
    float reshape[6] = {0.9f, 0.2f, 2.0f, 0.4f, 2.0f, -1.0f};
    float state = 0.0f;
    float drive = 1.0f;

    // Conductance for value v: interpolated in both tables, then mixed.
    float lookup(float v) const;
};

// The 6581-type non-linear two-integrator filter driven by a measured filter
// model. Without a model it does nothing.
class SIDFilter_table {
public:
    SIDFilter_table() = default;
    virtual ~SIDFilter_table() = default;

    void reset();
    void setModel(const SIDFilterModel* newModel) { model = newModel; }
    void setSampleRate(double rate) { sampleRate = rate; }
    void setCutoff(int value);
    void setResonance(int value);
    void setParameter(uint64_t index, float value);
    void reseed() { reseedPending = true; }
    void recomputeCutoff();
    void recomputeResonance();

    struct Bleeds {
        float hp;
        float bp;
    };
    Bleeds outputBleeds() const;
    float inputDcGain() const;
    void addInputDcChange(float d) { inputDcTracking += d; }

    void process(const float* input, float* output, size_t n, float lpGain, float bpGain,
                 float hpGain);

    const SIDFilterModel* model = nullptr;
    double sampleRate = 44100.0;
    int32_t cutoff = 0;
    int32_t resonance = 0;
    float resonanceInverseQ = 0.0f;
    float damping = 0.0f;
    float bleedPointWeight = 0.0f;  // share of the resonant bleed growth at this cutoff
    bool reseedPending = false;
    SIDFilterStage bpStage;
    SIDFilterStage lpStage;
    float cutoffScale = 1.0f;
    float driveScale = 1.0f;
    float outputGain = 1.0f;
    float bpDriveScale = 1.0f;
    float lastInputBias = 0.0f;
    float inputDcTracking = 0.0f;
};
