#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/sid/SIDChipProfile.h"

// Parameters and tables of the table-driven (6581-type) filter of one measured chip.
struct SIDFilterModel {
    static constexpr size_t kAug2Entries = 65536;
    static constexpr size_t kCutoffDacEntries = 2048;
    static constexpr float kDefaultCutoffStep =
        0.007327787f;  // about 15 / 2047 points a step (given)

    SIDFilterModel();

    std::array<float, 16> baseValues{0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1};
    std::array<float, 16> inverseQ{};
    std::array<SIDResonancePoint, 16> resonancePoints{};
    std::vector<float> aug2Table;                      // kAug2Entries entries
    std::array<float, kCutoffDacEntries> cutoffDac{};  // linear ramp by default
    float reshapeGainIn = 0.9f;
    float reshapeBpfOffset = 0.2f;
    float reshapeLpfOffset = 2.0f;
    float reshapeGainOut = 0.4f;
    float reshapeBpfOffsetMod = 2.0f;
    float reshapeLpfOffsetMod = -1.0f;
    float innerBpStg0In = 7.2f;
    float innerBpHpfIn = -4.0f;
    float innerBpBiasIn = 0.5f;
    float innerBpInClip = 1.5f;
    float innerBpMxGain = 1.6f;
    float innerBpMxBias = -0.4f;
    float innerBpAgrInit = 0.9f;
    float innerBpAgrMinv = -3.0f;
    float innerBpAgrVldg = -2.0f;
    float innerBpAgrGaib = 0.5f;
    float bleedOffsetBpf = 0.0f;
    float bleedOffsetHpf = 0.0f;
    float bpfDriveScale = 1.0f;
    float lpfDriveScale = 1.0f;
    float resonanceDrop = 0.0f;
    float curveClip = 8.0f;
    // The band-pass bleed into the high-pass grows with the resonance, by bleedResonanceGain of
    // itself at setting 15 around cutoff point bleedResonancePoint, that growth fading out in a
    // straight line bleedResonanceWidth points either side (0: no growth).
    float bleedResonanceGain = 0.0f;
    float bleedResonancePoint = 0.0f;
    float bleedResonanceWidth = 0.0f;
    float adjustInputGain = 1.0f;
    float adjustInputBias = 0.0f;
    float adjustOutputLpfBias = 0.0f;
    float adjustOutputGain = 1.0f;
    uint8_t hasFilterInDcScale = 0;
    float filterInDcScale = 1.0f;
    uint8_t quirkFlag = 0;
    float quirkOffsetA = 0.0f;
    float quirkOffsetB = 0.0f;
};
