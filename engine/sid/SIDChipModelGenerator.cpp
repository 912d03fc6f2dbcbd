// Writes the chip database that ships with the instrument: chip profiles modelled from the
// documented physics of the two chip types rather than measured on specimens.
//
//   sid_chip_database_generator <output file>
//
// Layout: 18 legacy slots (the model list shows them as "{deprecated}"; each holds the 8580
// model so that selecting one still plays), then the modelled chips from slot 18 on, the first
// of them a typical 6581 so that set-up, which selects slot 18, plays tunes written for the
// machine's original chip on a 6581.
//
// The models and where their parts come from:
//
// Voice and envelope DACs. Both chip types build their DACs as R-2R ladders: each bit drives a
// 2R leg into a chain of R resistors, and the output is the far end of the chain. Published
// die-shot studies of the chips report that the 6581's ladders lack the 2R termination at the
// least significant end and that their 2R/R ratio is about 2.2 instead of 2, while the 8580's
// ladders are terminated and matched (2R/R = 2.00). Solving the ladder by nodal analysis for
// each bit gives its weight at the output; a code's level is the sum of its bits' weights. The
// missing termination makes the two lowest bits nearly equal in weight, and with the weak 2R
// legs each bit carries a little less than twice the one below, so all lower bits together
// outweigh a bit: the 6581's transfer curve steps back at its major carries (by about 3 % of
// its span at the middle one) and bends between them, while the 8580's is straight.
// Voice levels are scaled to the chip's voltage units like the built-in 8580's: a span of
// 1660.6 / 4095, the waveform's zero level 60 % up the span (fitted to reference renders of the
// 8580; the 6581: 0.45 span, zero level at 20 %). The 6581's wave DAC curve also bows up smoothly
// (its middle about 1.6 % of the span high), which gives its triangle even harmonics falling 12 dB
// an octave.
//
// Combined waveforms: the line-coupling model of the built-in sets (SIDCombinedWaveModel.cpp).
// The 8580 type keeps the built-in set of kind 4; the 6581 type has a set of its own, fitted to
// published 6581 samples (triangle+sawtooth an octave up, see buildModelled6581CombinedWaves),
// stored as 8-bit levels.
//
// Filter, 6581 type. The chip's filter is a two-integrator-loop (state-variable) biquad
// (Sedra and Smith, Microelectronic Circuits, the two-integrator loop) whose integrator
// resistors are FETs working as voltage-controlled resistors, as the chip's designer described
// in published interviews; the cutoff register drives their gates through an 11-bit DAC of the
// same unterminated 2.2 ladder. A FET's channel conductance in its triode region against gate
// voltage follows the charge-based (EKV) interpolation ln(1 + e^x), x the gate overdrive in
// units of n U_T: exponential below threshold, linear in the overdrive above it. Added to a
// fixed leakage path, this gives the 6581's characteristic curve: nearly flat at 100 to 200 Hz
// over the lowest registers, then rising almost in proportion to the register past a knee near
// 200, to about 20 kHz at the top, as published measurements of typical 6581s show (lots
// differ mostly in the FET threshold: the dark and bright lots move it). The curve is stored as
// 16 points, log-spaced in frequency, and the per-register position between them. A FET in its
// triode region conducts more for one polarity of its drain-source swing than the other, by
// about v / (2 V_ov) for a swing v at overdrive V_ov, which is the chip's well-known filter
// distortion; it is strongest where the overdrive is small (low cutoffs). Each point's two
// conductance tables (band-pass and low-pass integrator) hold that relative conductance over
// the integrator's input range -4 .. 4, bounded where the NMOS inverters that serve as the
// loop's amplifiers run out of swing. Those amplifiers are weak, so each output carries some of
// its neighbour (the low-pass into the band-pass, the band-pass into the high-pass), and the
// two integrators are not matched (at mid and high cutoffs the low-pass one conducts more,
// raising Q at the same natural frequency). Resonance: the 4-bit resistor array in the
// feedback sets the damping from 1.7 (a broad response) down to 0.5 (a low-pass peak of about
// +8 dB), in equal ratios per step.
//
// Filter, 8580 type. The 8580 keeps the same loop but drives its integrators from a
// terminated, matched DAC: the cutoff is linear in the register, about 6.9 Hz a step from
// 30 Hz (fitted to published 8580 measurements). 1/Q falls in equal ratios from 1.725 to 0.453
// over the resonance setting, the end points of the built-in 8580.
//
// Mixer: the 8580's DC levels are those of the built-in 8580. The 6581's mixer sits 0.45 above
// its volume pivot, which is what makes writes of the master volume audible ("digis") on that
// chip, a 0-to-15 step about 1.3 times a full sawtooth's swing, and nearly silent on the 8580;
// the 6581's volume steps shrink towards the top (a record of its own steps, "Volu");
// each voice routed to the filter moves its share of DC from the mixer to the filter input.
// The 6581's mixer amplifier loses gain with every input wired to it ("Mixg"), and its filter's
// passband follows the resonance setting ("Resg").

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/sid/SIDCombinedWaveModel.h"
#include "engine/sid/SIDDatabaseFile.h"

namespace {

using namespace sidchipfile;

// Bit weights at the output of an R-2R ladder of `bits` bits (bit 0 at the open or terminated
// end), each bit alone driven to 1 and the others held at 0, normalised to sum 1.
std::vector<double> ladderWeights(int bits, double legRatio, bool terminated) {
    const size_t n = size_t(bits);
    std::vector<double> weights(n);
    for (int driven = 0; driven < bits; ++driven) {
        // Nodal equations G v = i along the chain: node k has its 2R leg (to 1 V for the
        // driven bit, else to ground), R to each neighbour, and at node 0 the termination.
        std::vector<double> diag(n), off(n, -1.0), rhs(n, 0.0);
        const double leg = 1.0 / legRatio;
        for (int k = 0; k < bits; ++k) {
            diag[size_t(k)] = leg + (k > 0 ? 1.0 : 0.0) + (k < bits - 1 ? 1.0 : 0.0);
            if (k == 0 && terminated) diag[0] += leg;
        }
        rhs[size_t(driven)] = leg;
        // Tridiagonal elimination (Thomas algorithm).
        for (int k = 1; k < bits; ++k) {
            const double f = off[size_t(k - 1)] / diag[size_t(k - 1)];
            diag[size_t(k)] -= f * off[size_t(k - 1)];
            rhs[size_t(k)] -= f * rhs[size_t(k - 1)];
        }
        std::vector<double> v(n);
        v[size_t(bits - 1)] = rhs[size_t(bits - 1)] / diag[size_t(bits - 1)];
        for (int k = bits - 2; k >= 0; --k)
            v[size_t(k)] = (rhs[size_t(k)] - off[size_t(k)] * v[size_t(k + 1)]) / diag[size_t(k)];
        weights[size_t(driven)] = v[size_t(bits - 1)];
    }
    double total = 0.0;
    for (double w : weights) total += w;
    for (double& w : weights) w /= total;
    return weights;
}

// Levels of every code of a ladder whose legs pull high through a larger resistance than they
// pull low (2R (1 + highExtra) against 2R): the bits no longer add up, each code is solved on
// its own and scaled so that all ones reads 1.
std::vector<double> ladderLevels(int bits, double legRatio, bool terminated, double highExtra) {
    const size_t n = size_t(bits);
    auto solve = [&](unsigned code) {
        std::vector<double> diag(n), off(n, -1.0), rhs(n, 0.0);
        for (int k = 0; k < bits; ++k) {
            const bool high = (code >> k) & 1u;
            const double leg = 1.0 / (legRatio * (high ? 1.0 + highExtra : 1.0));
            diag[size_t(k)] = leg + (k > 0 ? 1.0 : 0.0) + (k < bits - 1 ? 1.0 : 0.0);
            if (k == 0 && terminated) diag[0] += 1.0 / legRatio;
            rhs[size_t(k)] = high ? leg : 0.0;
        }
        for (int k = 1; k < bits; ++k) {
            const double f = off[size_t(k - 1)] / diag[size_t(k - 1)];
            diag[size_t(k)] -= f * off[size_t(k - 1)];
            rhs[size_t(k)] -= f * rhs[size_t(k - 1)];
        }
        // Only the far end is needed: back-substitution's last step.
        return rhs[n - 1] / diag[n - 1];
    };
    const unsigned codes = 1u << bits;
    std::vector<double> levels(codes);
    const double top = solve(codes - 1);
    for (unsigned c = 0; c < codes; ++c) levels[c] = solve(c) / top;
    return levels;
}

double dacLevel(const std::vector<double>& weights, unsigned code) {
    double level = 0.0;
    for (size_t b = 0; b < weights.size(); ++b)
        if ((code >> b) & 1u) level += weights[b];
    return level;
}

struct ChipModel {
    std::string name, mark, date, code;
    bool is8580;
    double ladderRatio;  // 2R / R
    bool terminated;
    double waveBow = 0.0;  // the wave DAC's level u becomes u + bow u (1 - u)
    double waveSpan;  // voice output span in the chip's voltage units
    double waveZero;  // share of the span at which the waveform's zero level sits
    // 6581-type filter: cutoff = leakage + scale * ln(1 + e^x)^2, x from xLow to xHigh over
    // the cutoff DAC's range.
    double leakageHz = 0.0, scaleHz = 0.0, xLow = 0.0, xHigh = 0.0;
    double floorHz = 0.0;  // the lowest registers' plateau, joined as a p-norm of the curve
    double floorJoin = 2.0;  // its exponent: 2 adds in quadrature, higher keeps the knee sharp
    double overdriveLow = 0.0, overdriveHigh = 0.0;  // V_ov at the lowest and highest point
    double lowCutoffDamping = 0.4;  // extra 1/Q at the lowest point, fading out by point 9
    // Near the FET threshold a large swing opens the low-pass integrator's channel harder: its
    // conductance grows by swingGain (cosh(v / swingScale) - 1), from point swingFrom (full at
    // swingFrom + 1) to point swingUntil, fading out over the three points above.
    double swingGain = 0.0, swingScale = 0.15;
    int swingFrom = 1, swingUntil = 5;
    // Below it the band-pass integrator's channel opens on large swings too: by
    // bandPassSwingGain (cosh(v / bandPassSwingScale) - 1), two thirds of it at point 0 and a
    // third at point 1.
    double bandPassSwingGain = 0.0, bandPassSwingScale = 0.15;
    double mixerOffset = 0.0;                        // mixer DC above the volume pivot
};

// The built-in 8580's mixer levels: each voice on the filter bus lowers the mixer's DC by u
// and raises the filter input by the same step.
std::vector<float> dcTable8580() {
    const double u = 0.0067281723;
    const double modeRow[8] = {4.0355539, 4.0301542, 4.040154, 4.0347543,
                               4.0410542, 4.0356545, 4.045654, 4.0402546};
    std::vector<float> t(144);
    for (int off3 = 0; off3 < 2; ++off3)
        for (int routing = 0; routing < 8; ++routing) {
            const int routed = (routing & 1) + ((routing >> 1) & 1) + ((routing >> 2) & 1);
            const int k = (routing & 1) + ((routing >> 1) & 1) + ((routing & 4) || off3 ? 1 : 0);
            for (int mode = 0; mode < 8; ++mode)
                t[size_t(off3 * 64 + routing * 8 + mode)] = float(modeRow[mode] - u * k);
            t[size_t(128 + off3 * 8 + routing)] = float(u * routed);
        }
    return t;
}

constexpr double kPivot8580 = 4.0153694;
constexpr double kCutoffFloor8580Hz = 30.0;
constexpr double kCutoffStep8580Hz = 6.9;
constexpr double kPivot6581 = 4.0;

std::vector<float> dcTable6581(double offset) {
    // Per voice moved onto the filter bus; the filter's outputs add small offsets of their own.
    const double perVoice = 0.02;
    const double modeOffset[3] = {0.01, -0.005, 0.008};
    std::vector<float> t(144);
    for (int off3 = 0; off3 < 2; ++off3)
        for (int routing = 0; routing < 8; ++routing) {
            const int routed = (routing & 1) + ((routing >> 1) & 1) + ((routing >> 2) & 1);
            const bool voice3Gone = off3 && !(routing & 4);
            for (int mode = 0; mode < 8; ++mode) {
                double level =
                    kPivot6581 + offset - perVoice * routed - (voice3Gone ? perVoice : 0.0);
                for (int m = 0; m < 3; ++m)
                    if ((mode >> m) & 1) level += modeOffset[m];
                t[size_t(off3 * 64 + routing * 8 + mode)] = float(level);
            }
            t[size_t(128 + off3 * 8 + routing)] = float(perVoice * routed);
        }
    return t;
}

// Resonance: 1/Q from `top` (setting 0) to `bottom` (setting 15) in equal ratios.
double inverseQ(double top, double bottom, int setting) {
    return top * std::pow(bottom / top, setting / 15.0);
}

Bytes info(const ChipModel& m) {
    return list("Info", {text("Name", m.name), text("Type", m.is8580 ? "8580" : "6581"),
                         text("Mark", m.mark), text("Date", m.date), text("Bcde", m.code),
                         text("Fmrk", "modelled"), text("Ctry", ""), text("Bmrk", "")});
}

Bytes voices(const ChipModel& m, std::vector<Bytes>& out) {
    const std::vector<double> wave = ladderLevels(12, m.ladderRatio, m.terminated, 0.0);
    const std::vector<double> env = ladderLevels(8, m.ladderRatio, m.terminated, 0.0);
    std::vector<float> osc(4096), levels(256);
    for (unsigned j = 0; j < 4096; ++j)
        osc[j] = float(m.waveSpan * (wave[j] + m.waveBow * wave[j] * (1.0 - wave[j])));
    for (unsigned j = 0; j < 256; ++j) levels[j] = float(env[j]);
    for (const char* id : {"Osc1", "Osc2", "Osc3"}) out.push_back(floats(id, osc));
    for (const char* id : {"Env1", "Env2", "Env3"}) out.push_back(floats(id, levels));
    // Voices 1, 2 and 3 take their zero levels from V6, V5 and V3; V7 is the reference.
    const float zero = float(m.waveSpan * m.waveZero);
    std::vector<float> volt(8, 0.0f);
    volt[6] = volt[5] = volt[3] = zero;
    return floats("Volt", volt);
}

Bytes combined(const std::vector<uint16_t>& levels) {
    std::vector<uint8_t> bytes(levels.size());
    for (size_t j = 0; j < levels.size(); ++j)
        bytes[j] = uint8_t(std::min<unsigned>(levels[j] >> 4, 255u));
    return chunk("Comb", bytes.data(), bytes.size());
}

Bytes conf(const ChipModel& m) {
    const int32_t kind = m.is8580 ? 4 : 0;
    uint8_t c[8] = {uint8_t(m.is8580 ? 1 : 0), 0, 0, 0};
    std::memcpy(c + 4, &kind, 4);
    return chunk("Conf", c, 8);
}

Bytes chip8580(const ChipModel& m) {
    std::vector<Bytes> parts{info(m), conf(m)};
    parts.push_back(voices(m, parts));
    parts.push_back(combined(buildBuiltinCombinedWaves(3)));
    parts.push_back(floats("Ddcm", dcTable8580()));
    std::vector<float> reso(16), line(64);
    const double base = 0.45315537;
    for (int r = 0; r < 16; ++r) reso[size_t(r)] = float(inverseQ(1.7252, 0.4532, r) - base);
    // Fitted to published 8580 cutoff measurements and reference renders: nearly linear in the register at about
    // 6.9 Hz a step (1.8 kHz at 256, 5.3 kHz at 768, 8.8 kHz at 1280), 14 kHz at the top.
    for (int k = 0; k < 16; ++k) {
        line[size_t(4 * k + 0)] = float(base);
        line[size_t(4 * k + 3)] = float(kCutoffFloor8580Hz + kCutoffStep8580Hz * 2047.0 * k / 15.0);
    }
    std::vector<float> glbl = {float(kPivot8580), 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1};
    parts.push_back(
        list("Fltr", {floats("Reso", reso), floats("Line", line), floats("Glbl", glbl)}));
    return list("Chip", parts);
}

Bytes chip6581(const ChipModel& m) {
    std::vector<Bytes> parts{info(m), conf(m)};
    parts.push_back(voices(m, parts));
    parts.push_back(combined(buildModelled6581CombinedWaves()));
    parts.push_back(floats("Ddcm", dcTable6581(m.mixerOffset)));
    // Output gain per volume setting. Fitted to reference renders of the 6581's volume-register
    // steps (compare/): the steps shrink towards the top, 2 -> 8 about 1.16 times 8 -> 14, as a
    // gain u (1 + c - c u) of u = volume / 15 with c = 0.18.
    // The whole stage plays 1.9 dB under the built-in level: measured against the reference
    // player's 6581 on tracker songs, where every third octave, filtered or not, stood that much
    // louder.
    std::vector<float> volume(16);
    const double outputGain = std::pow(10.0, -1.9 / 20.0);
    for (int v = 0; v < 16; ++v) {
        const double u = v / 15.0, c = 0.18;
        volume[size_t(v)] = float(outputGain * u * (1.0 + c - c * u));
    }
    parts.push_back(floats("Volu", volume));
    // The mixer is an inverting amplifier of modest open-loop gain: every input wired to it
    // lowers its closed-loop gain. A voice straight into the mixer loads it by one unit, a
    // selected filter output by 1.64 (its lower resistance), against 12 of its own; full scale
    // is the usual case of three voices and no filter output. Fitted to the reference
    // player's 6581 (compare/): a sawtooth plays 0.9 dB softer with the low-pass selected
    // beside it, 1.7 and 2.5 dB with two and three outputs, 0.6 and 1.3 dB louder with one
    // and two voices taken off the mixer.
    std::vector<float> mixer(16);
    for (int straight = 0; straight < 4; ++straight)
        for (int selected = 0; selected < 4; ++selected)
            mixer[size_t(straight * 4 + selected)] =
                float((12.0 + 3.0) / (12.0 + straight + 1.64 * selected));
    parts.push_back(floats("Mixg", mixer));
    // The resonance array sits in the loop beside the summer that takes the filter's input, so
    // the setting moves the passband level too: from 0.5 dB down at setting 0 to 1 dB up at 15.
    // Fitted to the reference player's 6581 (compare/) on low-pass sawtooths and noise, whose
    // passband stands 1.5 dB higher at setting 15 than at 0 against the unfiltered sound.
    std::vector<float> resonanceGain(16);
    for (int r = 0; r < 16; ++r)
        resonanceGain[size_t(r)] =
            float(std::pow(10.0, (-0.5 + 0.075 * r + 0.0017 * r * r) / 20.0));
    parts.push_back(floats("Resg", resonanceGain));

    // Cutoff against register through the unterminated ladder and the FET's conductance.
    const std::vector<double> dac = ladderWeights(11, m.ladderRatio, m.terminated);
    auto cutoffHz = [&](double d) {
        const double x = m.xLow + (m.xHigh - m.xLow) * d;
        const double curveHz = m.leakageHz + m.scaleHz * std::log1p(std::exp(x));
        return std::pow(std::pow(m.floorHz, m.floorJoin) + std::pow(curveHz, m.floorJoin),
                        1.0 / m.floorJoin);
    };
    const double lowHz = cutoffHz(0.0), highHz = cutoffHz(1.0);
    std::array<double, 16> pointHz{};
    for (int k = 0; k < 16; ++k) pointHz[size_t(k)] = lowHz * std::pow(highHz / lowHz, k / 15.0);
    std::vector<float> cdac(2048);
    for (unsigned reg = 0; reg < 2048; ++reg) {
        const double hz = cutoffHz(dacLevel(dac, reg));
        int k = 0;
        while (k < 14 && hz > pointHz[size_t(k + 1)]) ++k;
        cdac[reg] = float(std::clamp(
            k + (hz - pointHz[size_t(k)]) / (pointHz[size_t(k + 1)] - pointHz[size_t(k)]), 0.0,
            15.0));
    }

    // Fitted to the reference player's 6581 (compare/): a broad response at setting 0 and a
    // peak of about +8 dB at setting 15, weaker than the 8580's; with the integrators' mismatch
    // below and the lighter damping at low cutoffs, 1/Q at setting 0 from 1.55 / 0.95 at the
    // lowest cutoff to 1.7 / 1.27 at the top.
    // Below the middle of the curve the loop damps a little less (by 0.15 at the lowest point,
    // fading out by point 9), which matters most at high settings: fitted to the reference
    // player's 6581 on the band-pass noise at 0x100 and setting 15 of the comparison stream.
    // Setting 15 ends at 1/Q 0.5, refitted on the same stream once the mixer's load and the
    // passband's resonance gain were in.
    const double baseInverseQ = 0.25;
    std::vector<float> reso(16), line(64);
    for (int r = 0; r < 16; ++r) reso[size_t(r)] = float(inverseQ(1.7, 0.5, r) - baseInverseQ);
    for (int k = 0; k < 16; ++k) {
        const double lowCutoffEase = -m.lowCutoffDamping * std::max(0.0, 1.0 - k / 9.0);
        line[size_t(4 * k + 0)] = float(baseInverseQ - lowCutoffEase);
        line[size_t(4 * k + 3)] = float(pointHz[size_t(k)]);
    }

    // Relative integrator conductance over the input range, per point: triode asymmetry at the
    // point's overdrive, bounded by the amplifiers' swing.
    // The two integrators are not matched: the low-pass one conducts split^2 times the band-pass
    // one (split from 0.95 at the lowest point to 1.27 at the top), which at the same natural
    // frequency and band-pass peak multiplies Q by split. Fitted to the reference player's 6581
    // on low-pass noise at resonance 0 (compare/): -3 dB corners of 5.5, 13.0 and 19.2 kHz at
    // registers 0x300, 0x500 and 0x700, where a matched pair at 1/Q = 2 put them at 3.6, 7.2
    // and 12.2 kHz, the band-pass peaks staying where they were. Between points 0 and 6 the
    // split dips further (by up to 0.25 at point 3, about 0.4 kHz), broadening the resonance
    // there while the lowest point keeps its corner: fitted to the reference player's 6581 on
    // the band-pass noise at 0x100 of the comparison stream.
    std::vector<float> aug2(65536);
    for (int k = 0; k < 16; ++k) {
        const double overdrive = m.overdriveLow + (m.overdriveHigh - m.overdriveLow) * k / 15.0;
        const double split =
            0.95 + 0.32 * k / 15.0 - 0.25 * std::max(0.0, 1.0 - std::abs(k - 3) / 3.0);
        const double opening =
            m.swingGain * std::clamp(double(k - m.swingFrom), 0.0, 1.0) *
            std::clamp(1.0 - double(k - m.swingUntil) / 3.0, 0.0, 1.0);
        const double bandPassOpening = m.bandPassSwingGain * std::max(0.0, 2.0 - k) / 3.0;
        for (int i = 0; i < 2048; ++i) {
            const double v = i / 256.0 - 4.0;
            const double swing = 1.0 / (1.0 + std::pow(v / 3.2, 4.0));
            const double triode = 1.0 + v / (2.0 * overdrive);
            // An integrator's conductance: the triode's, opened on large swings, bounded by the
            // amplifiers' swing.
            auto integrator = [&](double open, double scale) {
                return std::clamp((triode + open * (std::cosh(v / scale) - 1.0)) * swing, 0.05,
                                  10.0);
            };
            aug2[size_t(k * 4096 + i)] =
                float(integrator(bandPassOpening, m.bandPassSwingScale) / split);
            aug2[size_t(k * 4096 + 2048 + i)] = float(integrator(opening, m.swingScale) * split);
        }
    }
    // Reshape and inner band-pass values as the table model's defaults; every point's tables
    // are used (curve clip 15).
    // The outputs bleed into one another (low-pass into band-pass, band-pass into high-pass)
    // through the loop's weak amplifiers: fitted to reference renders of the 6581 (compare/),
    // whose band-pass keeps about -14 dB of the low-pass below its corner and whose high-pass
    // falls off at 6 dB an octave well below the corner rather than 12 (band-pass into high-pass
    // refitted with the integrators' mismatch, on the high-pass sawtooth sections). The bleed
    // into the high-pass does not grow with the resonance here (the last three values): on the
    // reference player's 6581 a resonant high-pass sweep keeps its bass down, and a growing
    // bleed put 3 to 5 dB too much of 0.3 to 1 kHz into it.
    // The integrators' drive into their tables: the low-pass one reads its table at 1.5 times
    // its input (more bend), the band-pass one at 0.8 (less); fitted to the reference player's
    // 6581 on the comparison stream (mostly the resonant band-pass noise sections).
    const std::vector<float> extr = {0.9f, 0.2f,  2.0f, 0.4f,  -0.41f, -0.13f, 0.8f, 1.5f,
                                     0.0f, 15.0f, 2.0f, -1.0f, 7.2f,   -4.0f,  0.5f, 1.5f,
                                     1.6f, -0.4f, 0.9f, -3.0f, -2.0f,  0.5f,
                                     0.0f, 6.0f,  3.0f};
    const std::vector<float> fina = {1.0f, 0.0f, 0.0f, 1.0f, 1.0f};
    // Output gains of the low-pass, band-pass and high-pass, fitted to the filtered against the
    // unfiltered levels of the same renders (the high-pass refitted with the drives above, and
    // again with the mixer's load and the resonance gains). The band-pass output comes out of
    // the loop inverted against the other two, so beside the low-pass it takes level away: the
    // reference player's 6581 plays a sawtooth 2.4 dB softer with the band-pass added to the
    // low-pass, where a band-pass in phase made it 0.5 dB louder. All three come out turned over
    // against the voices wired straight to the mixer: on the reference player's 6581 a filtered
    // sawtooth plays in antiphase with the same sawtooth unfiltered, and tracker songs that put
    // one voice through the filter beside others on the same notes rely on that cancelling.
    std::vector<float> glbl = {
        float(kPivot6581), 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, -0.8f, 1.02f, -0.575f};
    parts.push_back(list("Fltr", {floats("Reso", reso), floats("Line", line), floats("Aug2", aug2),
                                  floats("Cdac", cdac), floats("Extr", extr), floats("Glbl", glbl),
                                  floats("Fina", fina)}));
    return list("Chip", parts);
}

ChipModel model8580() {
    ChipModel m;
    m.name = "Modelled 8580";
    m.mark = "8580 model";
    m.date = "typical";
    m.code = "terminated ladder";
    m.is8580 = true;
    m.ladderRatio = 2.0;
    m.terminated = true;
    m.waveSpan = 1660.6 / 4095.0;
    // Fitted to reference renders of the 8580 (compare/): the waveforms' zero level sits above the middle
    // of their span, so a gate opening on a held pulse thumps about 6 dB below the built-in
    // 8580's and a gated sawtooth keeps a small DC step.
    m.waveZero = 0.6;
    return m;
}

// A 6581 lot: `shift` moves the FET threshold against the cutoff DAC (lots differ mostly
// there), in units of n U_T; `topHz` is the cutoff at the register's top.
ChipModel model6581(const std::string& variant, double shift, double topHz, double floorHz = 0.0,
                    double overdriveLow = 0.18) {
    ChipModel m;
    m.name = "Modelled 6581 " + variant;
    m.mark = "6581 model";
    m.date = variant;
    m.code = "ladder 2.20, no termination";
    m.is8580 = false;
    m.ladderRatio = 2.2;
    m.terminated = false;
    // Fitted to reference renders of the 6581 (compare/): a triangle's even harmonics fall
    // 12 dB an octave from about -34 dB at the second, a smooth bow of the wave DAC's curve
    // (its middle about 1.6 % of the span high) rather than the glitches of its bit weights.
    m.waveBow = 0.066;
    m.waveSpan = 0.45;
    // Fitted to the same renders: the thump of a gate opening on a held pulse against the
    // envelope's own level.
    m.waveZero = 0.2;
    // Fitted to reference renders of the 6581 and within published measurements of typical
    // 6581s: about 140 Hz at register 0, 0.65 kHz at 256, 5.2 kHz at 768, 10.8 kHz at 1280,
    // 16.7 kHz at 1792 and 20 kHz at the top.
    m.leakageHz = 72.0;
    // The reference player's 6581 on music: its band-pass peak stays near 300 Hz over the
    // lowest 64 registers and joins the curve above by 256 (the resonant sweeps trackers play
    // live there). The plateau joins the curve as a p-norm (in quadrature unless a chip says
    // otherwise), so the curve keeps its shape higher up.
    m.floorHz = floorHz;
    m.xLow = -2.93 - shift;
    m.xHigh = 15.0 - shift;
    m.scaleHz = (topHz - m.leakageHz) / std::log1p(std::exp(m.xHigh));
    // Overdrive of the integrator FETs at the lowest and highest cutoff point, fitted to the
    // band-pass noise and low-pass sweeps of the same renders.
    m.overdriveLow = overdriveLow;
    m.overdriveHigh = 1.76;
    // Fitted to the reference player's 6581 on the volume digi of the comparison stream
    // (compare/), against its plain sawtooth.
    m.mixerOffset = 0.45;
    return m;
}

// The default chip. Fitted to the reference player's 6581 on a 60 Hz sawtooth through the
// low-pass and band-pass at registers 0 to 0x180, loud and soft (compare/, and the chip tests),
// on the comparison stream's filter sections, and on a bass swept through the resonant
// high-pass: its lowest registers stay on a plateau near 300 Hz joined to the curve with a sharp
// knee (p-norm 8), the FET threshold 0.2 n U_T later, and the loop damps half as much more there
// (0.2 at the lowest point). From point 2 to 5 (registers about 0xF0 to 0x180; rising from 0xC0,
// gone by 0x240) a loud signal opens the low-pass integrator (0.15, at 0.15 of its table's
// input), and below point 2 the band-pass one (0.2), as the reference's 6581 opens its filter
// with the level there: a loud bass at the lowest registers keeps its highs, a soft one loses
// them.
ChipModel typical6581() {
    ChipModel m = model6581("typical", 0.2, 20000.0, 300.0, 1.2);
    m.floorJoin = 8.0;
    m.lowCutoffDamping = 0.2;
    m.swingGain = 0.15;
    m.swingScale = 0.15;
    m.swingFrom = 1;
    m.swingUntil = 5;
    m.bandPassSwingGain = 0.2;
    m.bandPassSwingScale = 0.15;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
        return 2;
    }
    const ChipModel m8580 = model8580();
    std::vector<Bytes> chips;
    for (int slot = 0; slot < 18; ++slot) chips.push_back(chip8580(m8580));
    chips.push_back(chip6581(typical6581()));
    chips.push_back(chip8580(m8580));
    // The lots span the spread of published 6581 curves: at register 768 about 0.6 and 1.4
    // times the typical chip's cutoff, at the top 15 and 23 kHz.
    chips.push_back(chip6581(model6581("dark lot", 1.0, 15000.0)));
    chips.push_back(chip6581(model6581("bright lot", -1.2, 23000.0)));
    const Bytes file = database(chips);

    const std::string path = argv[1];
    const std::string temporary = path + ".part";
    FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr) {
        std::perror(temporary.c_str());
        return 1;
    }
    const bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
    if (std::fclose(out) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::perror(path.c_str());
        std::remove(temporary.c_str());
        return 1;
    }
    return 0;
}
