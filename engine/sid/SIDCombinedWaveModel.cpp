#include "engine/sid/SIDCombinedWaveModel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/sid/SIDWaveTables.h"

// How the built-in combined waveforms come about.
//
// When several waveforms are selected their outputs share the chip's twelve output lines:
// every selected waveform drives each line towards its own bit, with a strength of its own
// (the pulse's all-ones drive is the strongest on most chips). A line's level is the
// strength-weighted share of drivers pulling it high. The lines leak into one another through
// the chip's resistances, falling off by a coupling factor per line of distance, so a line
// settles at a distance-weighted average of the levels around it, and reads as 1 when that
// average passes a threshold. On some chips the accumulator's top bit, which switches the
// triangle's inverters, also leaks into the top line in the second half of the period.
// The sets keep 8-bit levels (the four low lines are not resolved), as measured chips are.
//
// Coupling, threshold and strengths differ per chip kind and per combination; the values
// below are designed, not measured: each kind gets a character of its own, and kind 4 (the chip
// played without a database) is fitted to its given entries and non-zero counts.

namespace {

struct LineModel {
    double coupling;   // leak factor per line of distance
    double threshold;  // share of pull-up at which a line reads 1
    double triDrive;   // strengths relative to the sawtooth's 1
    double pulseDrive;
    double topLeak;  // share added to line 11 while the accumulator's top bit is set
    // Width of the share band over which a line goes from 0 to 1; 0 switches at the threshold.
    double softness = 0.0;
    // Pull of each line on the others, growing by this factor a line up (wider upper drivers).
    double upperWeight = 1.0;
};

// Per set (kinds 0, 1, 2/3, 4), models of waveforms 3, 5, 6 and 7.
constexpr LineModel kModels[4][4] = {
    {{0.30, 0.880, 1.0, 1.0, 0.0},
     {0.50, 0.900, 1.0, 1.5, 0.0},
     {0.50, 0.880, 1.0, 1.5, 0.0},
     {0.60, 0.900, 1.0, 1.5, 0.0}},
    {{0.35, 0.860, 1.0, 1.0, 0.0},
     {0.60, 0.870, 1.0, 1.5, 0.0},
     {0.60, 0.860, 1.0, 1.5, 0.0},
     {0.75, 0.850, 1.0, 1.5, 0.05}},
    {{0.45, 0.800, 1.0, 1.0, 0.0},
     {0.75, 0.820, 1.0, 1.5, 0.05},
     {0.80, 0.800, 1.0, 1.5, 0.0},
     {0.75, 0.850, 1.0, 1.5, 0.05}},
    {{0.42, 0.820, 1.0, 1.0, 0.0},
     {0.74, 0.795, 1.4, 1.25, 0.1},
     {0.85, 0.795, 1.0, 1.0, 0.0},
     {0.57, 0.790, 0.5, 1.0, 0.0}},
};

constexpr int kLines = 12;
constexpr int kFirstResolvedLine = 4;

int triangleBits(int i) { return (((i & 0x800) ? (i ^ 0xFFF) : i) << 1) & 0xFFE; }

// Distance weights of the coupling, normalised per resolved line.
struct Coupling {
    double weight[kLines][kLines];
    double norm[kLines];

    explicit Coupling(double factor, double upperWeight = 1.0) {
        for (int b = 0; b < kLines; ++b) {
            norm[b] = 0.0;
            for (int k = 0; k < kLines; ++k) {
                weight[b][k] = std::pow(factor, std::abs(k - b)) * std::pow(upperWeight, k);
                norm[b] += weight[b][k];
            }
        }
    }
};

int combinedLevel(int waveform, int i, const LineModel& m, const Coupling& c,
                  bool sawStopsTriangleFold = false) {
    const bool tri = waveform & 1, saw = waveform & 2, pulse = waveform & 4;
    const int triBits = saw && sawStopsTriangleFold ? (i << 1) & 0xFFE : triangleBits(i);
    const double total =
        (tri ? m.triDrive : 0.0) + (saw ? 1.0 : 0.0) + (pulse ? m.pulseDrive : 0.0);
    double share[kLines];
    for (int k = 0; k < kLines; ++k) {
        double up = pulse ? m.pulseDrive : 0.0;
        if (tri && ((triBits >> k) & 1)) up += m.triDrive;
        if (saw && ((i >> k) & 1)) up += 1.0;
        share[k] = up / total;
    }
    if (i & 0x800) share[kLines - 1] = std::min(1.0, share[kLines - 1] + m.topLeak);

    int out = 0;
    double soft = 0.0;
    for (int b = kFirstResolvedLine; b < kLines; ++b) {
        double sum = 0.0;
        for (int k = 0; k < kLines; ++k) sum += c.weight[b][k] * share[k];
        const double level = sum / c.norm[b];
        if (m.softness > 0.0)
            soft += std::clamp((level - m.threshold) / m.softness + 0.5, 0.0, 1.0) * (1 << b);
        else if (level > m.threshold)
            out |= 1 << b;
    }
    if (m.softness > 0.0) out = std::min(int(std::lround(soft / 16.0)) * 16, 0xFF0);
    return out;
}

// Kind 4 imitates a chip with two quirks the line model does not produce: its
// triangle+sawtooth reads full scale at the last phase of the period, and it pulls its
// three-way combination to 0 except on a few phase runs at the ends of the sawtooth's
// long runs of ones.
bool kind4TripleOpen(int i) {
    return i == 0x3FF || (i >= 0x7ED && i <= 0x7FF) || i == 0xBFE || i == 0xBFF || i >= 0xDF0;
}

}  // namespace

std::vector<uint16_t> buildBuiltinCombinedWaves(int set) {
    set = std::clamp(set, 0, 3);
    std::vector<uint16_t> out(kSIDWaveSetEntries, 0);
    auto table = [&](int waveform) { return out.data() + (waveform - 1) * kSIDWaveTableEntries; };
    // The single waveforms complete the layout; voices never read them.
    for (int i = 0; i < kSIDWaveTableEntries; ++i) {
        table(1)[i] = static_cast<uint16_t>(triangleBits(i) & 0xFF0);
        table(2)[i] = static_cast<uint16_t>(i & 0xFF0);
        table(4)[i] = 0xFF0;
    }
    const int combined[4] = {3, 5, 6, 7};
    for (int t = 0; t < 4; ++t) {
        const LineModel& m = kModels[set][t];
        const Coupling coupling(m.coupling);
        for (int i = 0; i < kSIDWaveTableEntries; ++i)
            table(combined[t])[i] =
                static_cast<uint16_t>(combinedLevel(combined[t], i, m, coupling));
    }
    if (set == 3) {
        table(3)[kSIDWaveTableEntries - 1] = 0xFF0;
        for (int i = 0; i < kSIDWaveTableEntries; ++i)
            if (!kind4TripleOpen(i)) table(7)[i] = 0;
    }
    return out;
}

// The 6581 as its combined waveforms are published: with the sawtooth selected the top bit no
// longer folds the triangle, and with both selected the top line follows the others, so
// triangle+sawtooth repeats every half period (an octave up, even harmonics only); its lines
// pull high only where the accumulator has a run of ones.
// Fitted to published 6581 samples and reference renders (engine/sid/compare): triangle+sawtooth
// and the three-way mix stay near 0 except for short bursts before carries into the upper bits,
// about 26 dB below a sawtooth; pulse+triangle and pulse+sawtooth keep their upper peaks.
// The pulse combinations' lines switch over a band of pull-up (softness), fitted to the third-
// octave levels of the same renders: hard switching left them 2 to 4 dB brighter above 3 kHz.
// Triangle+sawtooth refitted to the harmonics of the reference player's 6581: a wider coupling
// with the lower lines pulling harder (0.82 times a line up) and a weak triangle drive put its
// even harmonics within about 1 dB of the reference's, where near-neighbour coupling left them
// 2.5 dB loud (its strongest partial stays the second harmonic).
// Pulse+triangle: every line pulls on all the others alike, the upper ones harder (1.2 times a
// line up), so the lines pull high only near the triangle's peak; fitted to the harmonics of
// the reference player's 6581 at pulse widths 0x200 to 0xD00 (220 and 110 Hz), where a
// distance-weighted coupling left the falling half of the triangle 5 to 14 dB too loud.
std::vector<uint16_t> buildModelled6581CombinedWaves() {
    constexpr LineModel kModel6581[4] = {
        {0.49, 0.884, 0.343, 1.0, 0.0, 0.01, 0.82},
        {1.00, 0.830, 1.85, 1.5, 0.0, 0.11, 1.2},
        {0.85, 0.880, 1.0, 1.25, 0.0, 0.15},
        {0.75, 0.930, 2.0, 1.0, 0.0, 0.03},
    };
    std::vector<uint16_t> out = buildBuiltinCombinedWaves(0);
    const int combined[4] = {3, 5, 6, 7};
    for (int t = 0; t < 4; ++t) {
        const Coupling coupling(kModel6581[t].coupling, kModel6581[t].upperWeight);
        uint16_t* table = out.data() + (combined[t] - 1) * kSIDWaveTableEntries;
        for (int i = 0; i < kSIDWaveTableEntries; ++i)
            table[i] = static_cast<uint16_t>(combinedLevel(
                combined[t], (combined[t] & 3) == 3 ? i & 0x7FF : i, kModel6581[t], coupling, true));
    }
    return out;
}
