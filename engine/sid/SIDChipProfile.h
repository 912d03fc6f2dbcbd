#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "common/Types.h"

// Records of one measured chip, filled once by the chip database and read-only afterwards.
// Field order follows the database layout; defaults are what a chip without data plays with.

struct SIDVoiceTables {
    std::array<int16_t, 4096> waveDac{};     // level per 12-bit oscillator value, 0..4095 scale
    std::array<int32_t, 256> envelopeDac{};  // level per envelope value; 0..255 spans 65280
};

struct SIDResonancePoint {
    float baseInverseQ = 0.5f;
    float bleedHpf = 0.0f;
    float bleedBpf = 0.0f;
    float cutoff = 10000.0f;
};

struct SIDChipProfile {
    static constexpr size_t kCombinedWaveEntries = 32768;
    static constexpr size_t kDcTableEntries = 144;

    uint8_t is8580 = 0;
    uint8_t pulseSawOn8580 = 0;
    uint8_t keepWaveDcOffset = 0;
    uint8_t reserved = 0;
    int32_t waveformKind = 4;
    std::vector<SIDVoiceTables> voices;  // three once loaded, none by default
    std::vector<int16_t> combinedWaves;  // 32768 entries or empty
    float mixPivot = 0.0f;
    uint8_t hasDcTable = 0;
    std::array<float, kDcTableEntries> dcTable{};
    float filterInDcScale = 1.0f;
    std::array<float, 16> inverseQ{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f,
                                   0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    std::array<SIDResonancePoint, 16> resonancePoints{};
    std::array<float, 3> filterOutputGains{1.0f, 1.0f, 1.0f};  // low-, band-, high-pass
    float mixLevel = 1.0f;
    float mixPolarity = 1.0f;
    std::map<tvgstring, tvgstring> info;
    float fdcbBias = 0.0f;
    float fvobBias = 0.0f;
    // The 8580 clipping levels of a record that brings none (given).
    float clipLevel1 = 7.29f;
    float clipLevel2 = 3.1f;
    // Output gain per volume register value: equal fifteenths unless the record brings its own.
    std::array<float, 16> volumeGains = equalVolumeSteps();

    static constexpr std::array<float, 16> equalVolumeSteps() {
        constexpr float kStep = 0.06666667f;  // one fifteenth (given)
        std::array<float, 16> g{};
        for (size_t v = 0; v < g.size(); ++v) g[v] = float(v) * kStep;
        return g;
    }
    // Gain of the mixer by how many inputs load it, at 4 x (voices straight into the mixer) +
    // (filter outputs selected); 1 throughout unless the record brings its own ("Mixg").
    std::array<float, 16> mixerLoadGains = unitGains();
    // Gain of the filter's outputs per resonance setting; 1 unless the record brings its own
    // ("Resg").
    std::array<float, 16> resonanceOutputGains = unitGains();

    static constexpr std::array<float, 16> unitGains() {
        std::array<float, 16> g{};
        g.fill(1.0f);
        return g;
    }
    std::array<float, 3> legacyFilterOutputGains{0.5f, 0.5f, 0.5f};
    std::array<float, 3> tunedFilterOutputGains{0.5f, 0.5f, 0.5f};
};

// Stands in for any model index without a record: no voice tables, no combined waves, no DC table.
extern const SIDChipProfile defaultChipProfile;
