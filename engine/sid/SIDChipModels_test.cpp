// The modelled chips of the shipped database, measured as sound.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numeric>
#include <vector>

#include "engine/sid/SIDDatabase.h"
#include "engine/sid/SIDEmu.h"
#include "engine/sid/compare/FFT.h"
#include "engine/sid/compare/LowPassCorner.h"

namespace {

constexpr int64_t k6581 = 18;
constexpr int64_t k8580 = 19;
// A sawtooth period of exactly 16384 cycles (61.04 Hz at one cycle a microsecond), so that a
// window of four periods holds every harmonic in one bin.
constexpr uint16_t kFrequency = 1024;
constexpr size_t kPeriod = 16384;
constexpr size_t kWindow = 4 * kPeriod;
constexpr double kCycleRate = 1e6;
constexpr double kHarmonicHz = kCycleRate / kPeriod;
constexpr size_t kHarmonics = 327;  // up to 20 kHz

struct ScopedDatabase {
    ScopedDatabase() { SIDDatabase::discardForTests(); }
    ~ScopedDatabase() { SIDDatabase::discardForTests(); }
};

struct PopCounter : SwallowPopListener {
    std::vector<int64_t> told;
    void swallowPop(int64_t model) override { told.push_back(model); }
};

std::vector<double> render(SIDEmu& emu, size_t cycles) {
    std::vector<int32_t> out(cycles, 0);
    int32_t* outs[1] = {out.data()};
    emu.render(outs, cycles);
    return std::vector<double>(out.begin(), out.end());
}

using tolvar::sidanalysis::fft;

// Magnitudes of harmonics 1 .. kHarmonics of a window of four periods.
std::vector<double> harmonics(const std::vector<double>& samples) {
    std::vector<std::complex<double>> a(samples.begin(), samples.end());
    fft(a);
    std::vector<double> out(kHarmonics + 1, 0.0);
    for (size_t k = 1; k <= kHarmonics; ++k) out[k] = std::abs(a[4 * k]);
    return out;
}

// A chip with the shipped database, voice 1 playing a sawtooth at sustain level 10.
class Chip {
public:
    explicit Chip(bool withDatabase, int64_t model = k6581) {
        emu.init(4096, withDatabase ? TOLVAR_SID_DATABASE_FILE : nullptr, 1006);
        if (withDatabase) emu.setChipParameter(SIDEmu::kModel, float(model));
        emu.writeRegister(0, kFrequency & 0xFF);
        emu.writeRegister(1, kFrequency >> 8);
        emu.writeRegister(5, 0x00);
        emu.writeRegister(6, 0xA0);
        emu.writeRegister(4, 0x21);
    }
    void cutoff(unsigned reg) {
        emu.writeRegister(21, reg & 7);
        emu.writeRegister(22, uint8_t(reg >> 3));
    }
    // The sawtooth's harmonics, through the low-pass filter (at the resonance given) or around it.
    std::vector<double> spectrum(bool filtered, int resonance = 0) {
        emu.writeRegister(23, filtered ? uint8_t((resonance << 4) | 1) : 0x00);
        emu.writeRegister(24, 0x1F);
        render(emu, 40000);
        return harmonics(render(emu, kWindow));
    }
    SIDEmu emu;
};

// The unfiltered harmonics of a full-level 6581 tone at 244 Hz, four times the base frequency:
// harmonic k of the tone is bin 4k, still in whole periods.
std::vector<double> fullLevelTone(uint8_t control, uint16_t width = 0) {
    Chip chip(true, k6581);
    chip.emu.writeRegister(0, (4 * kFrequency) & 0xFF);
    chip.emu.writeRegister(1, (4 * kFrequency) >> 8);
    chip.emu.writeRegister(2, uint8_t(width & 0xFF));
    chip.emu.writeRegister(3, uint8_t(width >> 8));
    chip.emu.writeRegister(6, 0xF0);
    chip.emu.writeRegister(4, control);
    return chip.spectrum(false);
}

// The frequency at which the filtered harmonics fall 3 dB below the passband gain.
double cutoffHz(const std::vector<double>& filtered, const std::vector<double>& direct,
                double passband) {
    double previousDb = 0.0;
    for (size_t k = 1; k <= kHarmonics; ++k) {
        const double db = 20.0 * std::log10(filtered[k] / direct[k] / passband);
        if (db < -3.0) {
            if (k == 1) return kHarmonicHz;
            const double t = (-3.0 - previousDb) / (db - previousDb);
            return kHarmonicHz * std::exp(std::log(double(k - 1)) +
                                          t * (std::log(double(k)) - std::log(double(k - 1))));
        }
        previousDb = db;
    }
    return kHarmonicHz * double(kHarmonics);
}

TEST(SIDChipModels, TheShippedDatabaseListsItsModelledChips) {
    ScopedDatabase scope;
    SIDEmu emu;
    emu.init(512, TOLVAR_SID_DATABASE_FILE, 1006);
    ASSERT_TRUE(emu.hasDatabase());
    EXPECT_EQ(emu.selectedModel(), k6581);
    EXPECT_FALSE(emu.is8580());  // set-up plays the 6581
    const SIDDatabase* db = SIDDatabase::get();
    ASSERT_GE(db->profileCount(), 20u);
    EXPECT_EQ(db->getProfile(k6581).info.at("Type"), "6581");
    EXPECT_EQ(db->getProfile(k8580).info.at("Type"), "8580");
    EXPECT_EQ(db->getProfile(k8580).is8580, 1);
    EXPECT_EQ(db->getProfile(k6581).combinedWaves.size(), 32768u);
}

// The 6581's cutoff curve, measured on the rendered sound as the low-pass's -3 dB corner: nearly
// flat over the lowest registers, then rising almost in proportion to the register past a knee
// near 200. At resonance 0 the response is broad but hardly damped below its natural frequency:
// from the middle registers up the corner lies near or above the band-pass peak (reference
// renders of the 6581: about 5.5 kHz at 768 and 13 kHz at 1280, above the measured range at the
// top); the bounds are the spread real chips show.
TEST(SIDChipModels, The6581CutoffSweepFollowsTheMeasuredCurve) {
    ScopedDatabase scope;
    Chip chip(true, k6581);
    const std::vector<double> direct = chip.spectrum(false);
    chip.cutoff(2047);
    const std::vector<double> open = chip.spectrum(true);
    const double passband = open[1] / direct[1];
    std::vector<double> measured;
    for (unsigned reg = 0; reg <= 2048; reg += 128) {
        chip.cutoff(std::min(reg, 2047u));
        measured.push_back(cutoffHz(chip.spectrum(true), direct, passband));
    }
    for (size_t i = 1; i < measured.size(); ++i)
        EXPECT_GE(measured[i], measured[i - 1] * 0.98) << "register " << i * 128;
    struct Anchor {
        unsigned reg;
        double lowHz, highHz;
    };
    // The measurement ends at the last harmonic below 20 kHz.
    // Register 0: the reference player's 6581 measures about 215 Hz with this sawtooth.
    for (const Anchor& a : {Anchor{0, 60, 250}, Anchor{256, 300, 900}, Anchor{768, 4000, 7500},
                            Anchor{1280, 9500, 16500}, Anchor{2048, 15000, 21000}}) {
        EXPECT_GT(measured[a.reg / 128], a.lowHz) << "register " << a.reg;
        EXPECT_LT(measured[a.reg / 128], a.highHz) << "register " << a.reg;
    }
    // Below the knee the curve barely moves.
    EXPECT_LT(measured[1] / measured[0], 2.5);
}

// The dark and bright lots bracket the typical 6581 as the spread of real chips does: at
// register 768 about 0.6 and 1.4 times its cutoff.
TEST(SIDChipModels, The6581LotsSpreadAroundTheTypicalChip) {
    ScopedDatabase scope;
    auto corner = [](int64_t model) {
        Chip chip(true, model);
        const std::vector<double> direct = chip.spectrum(false);
        chip.cutoff(2047);
        const double passband = chip.spectrum(true)[1] / direct[1];
        chip.cutoff(768);
        return cutoffHz(chip.spectrum(true), direct, passband);
    };
    constexpr int64_t kDark = 20, kBright = 21;
    const double typical = corner(k6581);
    EXPECT_NEAR(corner(kDark) / typical, 0.6, 0.15);
    EXPECT_NEAR(corner(kBright) / typical, 1.4, 0.25);
}

// The 6581's low-pass at resonance 0 on noise, its -3 dB corner against the same noise
// unfiltered: a broad response whose corner lies near the band-pass peak and, at higher
// registers, above it, as reference renders of the 6581 place it (5.5 kHz at 0x300, 13.0 kHz
// at 0x500 and 19.2 kHz at 0x700, measured the same way); within 15 %.
TEST(SIDChipModels, The6581LowPassCornerOnNoiseAtResonanceZero) {
    ScopedDatabase scope;
    using tolvar::sidanalysis::lowPassCornerHz;
    using tolvar::sidanalysis::powerDensity;
    constexpr size_t kLength = 32768, kNoise = size_t(1) << 20;
    Chip chip(true, k6581);
    chip.emu.writeRegister(0, 0xFF);
    chip.emu.writeRegister(1, 0xFF);
    chip.emu.writeRegister(6, 0xF0);
    chip.emu.writeRegister(4, 0x81);
    chip.emu.writeRegister(24, 0x1F);
    auto density = [&](bool filtered) {
        chip.emu.writeRegister(23, filtered ? 0x01 : 0x00);
        render(chip.emu, 40000);
        const std::vector<double> noise = render(chip.emu, kNoise);
        return powerDensity(noise, 0, noise.size(), kLength);
    };
    const std::vector<double> unfiltered = density(false);
    struct Case {
        unsigned reg;
        double referenceHz;
    };
    for (const Case c : {Case{0x300, 5500.0}, Case{0x500, 13000.0}, Case{0x700, 19200.0}}) {
        chip.cutoff(c.reg);
        const double hz = lowPassCornerHz(density(true), unfiltered, kCycleRate / kLength, 300.0,
                                          1000.0, 40000.0);
        EXPECT_NEAR(hz / c.referenceHz, 1.0, 0.15) << "register " << c.reg << ": " << hz << " Hz";
    }
}

// The sawtooth's level in dB (its first four harmonics) with registers 23 and 24 as given.
double sawtoothDb(Chip& chip, uint8_t routing, uint8_t modeVolume) {
    chip.emu.writeRegister(23, routing);
    chip.emu.writeRegister(24, modeVolume);
    render(chip.emu, 40000);
    const std::vector<double> h = harmonics(render(chip.emu, kWindow));
    double power = 0.0;
    for (size_t k = 1; k <= 4; ++k) power += h[k] * h[k];
    return 10.0 * std::log10(power);
}

// The 6581's mixer loses gain with every input wired to it: a voice straight into it plays
// softer beside a selected filter output (even one with nothing routed through the filter) and
// louder when the other voices leave the mixer (3OFF, or routed to the filter). Against the
// usual case of three voices and no filter output, the reference player's 6581 puts a sawtooth
// at -0.9, -1.7 and -2.5 dB beside one, two and three filter outputs, at +0.5 dB with voice 3
// off and +1.3 dB with voices 2 and 3 in the filter; within 0.3 dB. The 8580 has no such loss.
TEST(SIDChipModels, The6581MixerGainFallsWithItsLoad) {
    ScopedDatabase scope;
    struct Case {
        uint8_t routing, modeVolume;
        double referenceDb;
    };
    Chip chip(true, k6581);
    const double usual = sawtoothDb(chip, 0x00, 0x0F);
    for (const Case c : {Case{0x00, 0x1F, -0.88}, Case{0x00, 0x3F, -1.69}, Case{0x00, 0x7F, -2.48},
                         Case{0x00, 0x8F, 0.53}, Case{0x06, 0x0F, 1.28}, Case{0x00, 0xCF, -0.37}}) {
        EXPECT_NEAR(sawtoothDb(chip, c.routing, c.modeVolume) - usual, c.referenceDb, 0.3)
            << "routing " << int(c.routing) << ", mode and volume " << int(c.modeVolume);
    }
    Chip chip8580(true, k8580);
    const double usual8580 = sawtoothDb(chip8580, 0x00, 0x0F);
    EXPECT_NEAR(sawtoothDb(chip8580, 0x00, 0x7F) - usual8580, 0.0, 0.05);
}

// On the 6581 the resonance setting also moves the low-pass's passband: a sawtooth through the
// low-pass at 0x600 plays, against the same sawtooth unfiltered, at -2.8, -2.5, -2.1, -1.7 and
// -1.3 dB for resonance 0, 4, 8, 12 and 15 on the reference player's 6581 (its fundamental,
// far below the corner); within 0.3 dB.
TEST(SIDChipModels, The6581LowPassPassbandRisesWithResonance) {
    ScopedDatabase scope;
    struct Case {
        int resonance;
        double referenceDb;
    };
    Chip chip(true, k6581);
    chip.cutoff(0x600);
    const double unfiltered = sawtoothDb(chip, 0x00, 0x0F);
    for (const Case c :
         {Case{0, -2.8}, Case{4, -2.5}, Case{8, -2.1}, Case{12, -1.7}, Case{15, -1.3}}) {
        const uint8_t routing = uint8_t((c.resonance << 4) | 1);
        EXPECT_NEAR(sawtoothDb(chip, routing, 0x1F) - unfiltered, c.referenceDb, 0.3)
            << "resonance " << c.resonance;
    }
}

// In the 6581's two-integrator loop the band-pass output stands inverted against the low-pass
// and high-pass ones, and it carries some of the low-pass: selected beside the low-pass it takes
// level away. A sawtooth through the filter at 0x600 and resonance 0 plays, against the low-pass
// alone, at -2.4 dB with the band-pass added, -0.6 dB with the high-pass and -2.9 dB with both on
// the reference player's 6581 (its low harmonics, far below the corner); within 0.5 dB.
TEST(SIDChipModels, The6581BandPassTakesLevelFromTheLowPassBesideIt) {
    ScopedDatabase scope;
    Chip chip(true, k6581);
    chip.cutoff(0x600);
    const double lowPass = sawtoothDb(chip, 0x01, 0x1F);
    const struct {
        uint8_t modeVolume;
        double referenceDb;
    } cases[] = {{0x3F, -2.4}, {0x5F, -0.6}, {0x7F, -2.9}};
    for (const auto& c : cases)
        EXPECT_NEAR(sawtoothDb(chip, 0x01, c.modeVolume) - lowPass, c.referenceDb, 0.5)
            << "mode and volume " << int(c.modeVolume);
}

// The phase of the sawtooth's harmonic k, in radians, with registers 23 and 24 as given. Each
// call runs a whole number of periods, so every call's window starts at the same phase.
double sawtoothPhase(Chip& chip, uint8_t routing, uint8_t modeVolume, size_t k) {
    chip.emu.writeRegister(23, routing);
    chip.emu.writeRegister(24, modeVolume);
    render(chip.emu, 3 * kPeriod);
    const std::vector<double> samples = render(chip.emu, kWindow);
    std::vector<std::complex<double>> a(samples.begin(), samples.end());
    fft(a);
    return std::arg(a[4 * k]);
}

// The filter turns a voice over against the voices wired straight to the mixer: on the reference
// player's 6581 a sawtooth through the low-pass (alone or beside the band-pass) and through the
// high-pass, well inside their passbands, plays in antiphase with the same sawtooth unfiltered,
// so a tune's filtered and unfiltered voices cancel where they share partials.
TEST(SIDChipModels, The6581FilterInvertsAVoiceAgainstTheDirectOnes) {
    ScopedDatabase scope;
    const struct {
        uint8_t modeVolume;
        unsigned cutoff;
        size_t harmonic;
    } cases[] = {{0x1F, 0x7FF, 1}, {0x1F, 0x400, 1}, {0x3F, 0x7FF, 1}, {0x4F, 0x000, 40}};
    for (const auto& c : cases) {
        Chip chip(true, k6581);
        chip.cutoff(c.cutoff);
        const double direct = sawtoothPhase(chip, 0x00, c.modeVolume, c.harmonic);
        const double filtered = sawtoothPhase(chip, 0x01, c.modeVolume, c.harmonic);
        const double shift = std::remainder(filtered - direct, 2.0 * M_PI);
        EXPECT_GT(std::abs(shift), 2.0 * M_PI / 3.0)
            << "mode and volume " << int(c.modeVolume) << ", cutoff " << c.cutoff;
    }
}

// The 6581's ladders without termination bend its DACs; the 8580's are straight.
TEST(SIDChipModels, The6581DacsAreNonLinearAndThe8580sStraight) {
    ScopedDatabase scope;
    const SIDDatabase db(TOLVAR_SID_DATABASE_FILE);
    auto sawDeviation = [&](int64_t model) {
        // Largest distance of the sawtooth's levels from the straight line through its ends,
        // as a share of its span.
        const auto& dac = db.getProfile(uint64_t(model)).voices[0].waveDac;
        const double first = dac[0], last = dac[4095];
        double worst = 0.0;
        for (size_t j = 0; j < 4096; ++j)
            worst =
                std::max(worst, std::abs(dac[j] - (first + (last - first) * double(j) / 4095.0)));
        return worst / (last - first);
    };
    EXPECT_GT(sawDeviation(k6581), 0.01);
    EXPECT_LT(sawDeviation(k8580), 0.002);
    // The middle carry of the 6581's sawtooth steps back.
    EXPECT_LT(db.getProfile(k6581).voices[0].waveDac[2048],
              db.getProfile(k6581).voices[0].waveDac[2047]);

    // A pulse's level over the sixteen sustain levels, rendered: the envelope DAC.
    auto pulseLevels = [&](int64_t model) {
        Chip chip(true, model);
        chip.emu.writeRegister(24, 0x0F);
        chip.emu.writeRegister(2, 0x00);
        chip.emu.writeRegister(3, 0x08);
        std::vector<double> swing;
        for (int sustain = 0; sustain < 16; ++sustain) {
            chip.emu.writeRegister(6, uint8_t(sustain << 4));
            chip.emu.writeRegister(4, 0x40);
            render(chip.emu, 2000);
            chip.emu.writeRegister(4, 0x41);
            const std::vector<double> out = render(chip.emu, 60000);
            const auto [lo, hi] = std::minmax_element(out.begin() + 20000, out.end());
            swing.push_back(*hi - *lo);
        }
        double worst = 0.0;
        for (int s = 0; s < 16; ++s)
            worst = std::max(worst, std::abs(swing[size_t(s)] - swing[15] * s / 15.0) / swing[15]);
        return worst;
    };
    EXPECT_GT(pulseLevels(k6581), 0.01);
    EXPECT_LT(pulseLevels(k8580), 0.003);
}

// The 6581's wave DAC bows smoothly: its triangle carries even harmonics from about -34 dB at
// the second, falling 12 dB an octave (the reference 6581 renders: -34, -46, -57 dB at the 2nd,
// 4th and 8th); the 8580's triangle has none.
TEST(SIDChipModels, The6581TriangleCarriesSmoothlyFallingEvenHarmonics) {
    ScopedDatabase scope;
    auto evenDb = [](int64_t model) {
        Chip chip(true, model);
        chip.emu.writeRegister(6, 0xF0);
        chip.emu.writeRegister(4, 0x11);
        const std::vector<double> h = chip.spectrum(false);
        std::vector<double> db;
        for (size_t k : {2u, 4u, 8u}) db.push_back(20.0 * std::log10(h[k] / h[1]));
        return db;
    };
    const std::vector<double> typical = evenDb(k6581), clean = evenDb(k8580);
    EXPECT_NEAR(typical[0], -34.0, 3.0);
    EXPECT_NEAR(typical[1] - typical[0], -12.0, 3.0);
    EXPECT_NEAR(typical[2] - typical[1], -12.0, 3.0);
    EXPECT_LT(clean[0], -70.0);
}

// The 6581's pulse combinations (width 0x500) switch their output lines over a band of pull-up
// rather than at a hard threshold, so their highs between 6 and 9 kHz stay further below their
// lows between 0.2 and 2 kHz: about -12 dB for pulse+triangle and -6.5 dB for pulse+sawtooth,
// where hard switching gives -9.7 and -4.1. (Reference renders of the 6581 are darker still,
// -22 and -17 dB.)
TEST(SIDChipModels, The6581PulseCombinationsAreSmooth) {
    ScopedDatabase scope;
    auto highsDb = [](uint8_t control) {
        // 244 Hz, near the renders' 220.
        const std::vector<double> h = fullLevelTone(control, 0x500);
        auto energy = [&](double loHz, double hiHz) {
            double sum = 0.0;
            for (size_t k = 1; k <= kHarmonics; ++k)
                if (k * kHarmonicHz >= loHz && k * kHarmonicHz < hiHz) sum += h[k] * h[k];
            return sum;
        };
        return 10.0 * std::log10(energy(6000.0, 9000.0) / energy(200.0, 2000.0));
    };
    const double pulseTriangle = highsDb(0x51), pulseSawtooth = highsDb(0x61);
    EXPECT_LT(pulseTriangle, -10.5);
    EXPECT_GT(pulseTriangle, -24.0);
    EXPECT_LT(pulseSawtooth, -5.3);
    EXPECT_GT(pulseSawtooth, -19.0);
}

// The 6581's pulse+triangle sounds only where the triangle nears its peak: its upper output
// lines pull the lower ones down with them. Measured against the sawtooth at the same pitch, the
// first eight harmonics of the reference player's 6581 stand -1.5, -1.4, -4.9, -16.6 and
// -50.7 dB at pulse widths 0x200 to 0xD00 (the widths past 0x800 leave only the falling half
// of the triangle); lines that weigh alike kept 0xD00 at -37 dB.
TEST(SIDChipModels, The6581PulseTriangleSoundsNearTheTrianglePeak) {
    ScopedDatabase scope;
    auto lowsDb = [](uint8_t control, uint16_t width) {
        const std::vector<double> h = fullLevelTone(control, width);
        double sum = 0.0;
        for (size_t k = 4; k <= 32; k += 4) sum += h[k] * h[k];
        return 10.0 * std::log10(sum);
    };
    const double sawtooth = lowsDb(0x21, 0);
    const struct {
        uint16_t width;
        double db, tolerance;
    } cases[] = {{0x200, -1.5, 1.0}, {0x500, -1.4, 1.0}, {0x800, -4.9, 1.0},
                 {0xA00, -16.6, 1.0}, {0xD00, -50.7, 4.0}};
    for (const auto& c : cases)
        EXPECT_NEAR(lowsDb(0x51, c.width) - sawtooth, c.db, c.tolerance) << "width " << c.width;
}

// The 6581's triangle+sawtooth plays an octave up, its even harmonics 2 to 12 at -31.6, -28.6,
// -31.9, -27.4, -32.1 and -29.4 dB against a sawtooth's fundamental on the reference player's
// 6581; lines coupled to their near neighbours only stood about 2.5 dB louder.
TEST(SIDChipModels, The6581TriangleSawtoothHarmonicsFollowTheReference) {
    ScopedDatabase scope;
    const std::vector<double> saw = fullLevelTone(0x21), both = fullLevelTone(0x31);
    const double reference[6] = {-31.6, -28.6, -31.9, -27.4, -32.1, -29.4};
    double sumSquares = 0.0;
    for (size_t n = 0; n < 6; ++n) {
        const double db = 20.0 * std::log10(both[4 * (2 * n + 2)] / saw[4]);
        sumSquares += (db - reference[n]) * (db - reference[n]);
    }
    EXPECT_LT(std::sqrt(sumSquares / 6.0), 1.2);
}

// A tracker bass through the 6581's filter at its lowest registers: a 60 Hz sawtooth through the
// low-pass and band-pass at registers 0 to 0x180, loud (sustain 15) and soft (sustain 3). The
// filter's gain per third octave from 200 Hz to 4 kHz (the filtered against the unfiltered
// sawtooth at the same level) measured on the reference player's 6581. There the lowest
// registers play alike when soft (the band-pass peak stays near 250 Hz up to 0x100) and the
// loud sawtooth opens the filter further, most at the band-pass's highs. The default chip stood
// 4.25 dB rms from the reference over these cases (7.9 at the soft low-pass at 0x100), then 3.91
// (6.5) with the loud sawtooth at register 0 8 to 11 dB short from 2.5 kHz up; with the
// band-pass integrator opening on loud swings at the lowest points, 3.62 and at most 7.4 dB
// short there. The soft low-pass at 0x100 still opens too early.
TEST(SIDChipModels, The6581LowCutoffsShapeATrackerBassAsTheReference) {
    ScopedDatabase scope;
    // Third octaves from 200 Hz, harmonic k of the reference's 60.13 Hz tone in the band about
    // its own frequency.
    constexpr int kBands = 14;
    constexpr double kToneHz = 1024.0 * 985248.0 / 16777216.0;
    auto bandsDb = [](const std::vector<double>& h) {
        std::vector<double> power(kBands, 0.0);
        for (size_t k = 1; k <= kHarmonics; ++k) {
            const double b = 3.0 * std::log2(double(k) * kToneHz / 200.0);
            const int band = int(std::floor(b + 0.5));
            if (band >= 0 && band < kBands) power[size_t(band)] += h[k] * h[k];
        }
        for (double& p : power) p = 10.0 * std::log10(p);
        return power;
    };
    struct Case {
        bool bandPass;
        unsigned reg;
        uint8_t sustain;
        double ref[kBands];
    };
    const Case cases[] = {
        {false, 0x000, 0xF0, {-2.5, -3.4, -5.0, -7.8, -11.6, -14.5, -17.5, -20.7, -23.7, -26.3, -28.5, -30.7, -33.0, -35.7}},
        {false, 0x100, 0xF0, {-1.4, -1.6, -1.7, -2.8, -4.3, -5.0, -6.3, -8.0, -10.2, -14.1, -19.2, -21.7, -24.3, -29.3}},
        {false, 0x180, 0xF0, {-2.8, -3.0, -2.3, -2.1, -2.1, -1.7, -2.1, -3.1, -4.5, -6.5, -8.4, -11.7, -15.4, -20.2}},
        {true, 0x000, 0xF0, {-6.7, -5.3, -5.0, -5.8, -7.3, -8.3, -9.2, -10.1, -10.5, -11.0, -11.4, -11.7, -12.2, -12.8}},
        {true, 0x100, 0xF0, {-10.1, -7.5, -6.2, -5.7, -5.8, -5.6, -5.9, -6.3, -6.9, -8.2, -8.9, -8.4, -8.9, -9.5}},
        {true, 0x180, 0xF0, {-15.3, -13.5, -12.3, -10.1, -8.2, -6.5, -5.5, -4.8, -4.5, -5.1, -6.1, -7.1, -8.3, -8.6}},
        {false, 0x000, 0x30, {-2.6, -3.8, -5.9, -9.2, -13.7, -17.5, -21.1, -25.3, -29.5, -34.0, -37.7, -42.1, -43.2, -42.8}},
        {false, 0x100, 0x30, {-2.4, -3.6, -5.6, -8.7, -12.9, -16.4, -19.6, -23.0, -26.2, -29.2, -32.3, -34.9, -37.3, -38.4}},
        {true, 0x000, 0x30, {-6.7, -5.6, -5.8, -7.1, -9.3, -11.3, -13.2, -15.3, -17.5, -19.5, -21.5, -23.7, -25.3, -27.6}},
        {true, 0x100, 0x30, {-6.6, -5.4, -5.5, -6.7, -8.6, -10.1, -11.6, -13.0, -14.1, -15.1, -16.0, -16.6, -17.5, -18.6}},
        {true, 0x180, 0x30, {-6.0, -4.4, -4.0, -4.5, -5.6, -6.2, -6.9, -7.5, -7.9, -8.5, -9.1, -9.8, -11.0, -12.6}},
    };
    double sumSquares = 0.0;
    for (const Case& c : cases) {
        Chip chip(true, k6581);
        chip.emu.writeRegister(6, c.sustain);
        chip.cutoff(c.reg);
        const std::vector<double> direct = bandsDb(chip.spectrum(false));
        chip.emu.writeRegister(24, c.bandPass ? 0x2F : 0x1F);
        chip.emu.writeRegister(23, 0x01);
        render(chip.emu, 40000);
        const std::vector<double> filtered = bandsDb(harmonics(render(chip.emu, kWindow)));
        double caseSquares = 0.0;
        for (int b = 0; b < kBands; ++b) {
            const double d = filtered[size_t(b)] - direct[size_t(b)] - c.ref[b];
            caseSquares += d * d;
        }
        const double rms = std::sqrt(caseSquares / kBands);
        sumSquares += caseSquares;
        if (c.reg == 0 && c.sustain == 0xF0) {  // a loud bass at the lowest register keeps its highs
            for (int b = 11; b < kBands; ++b) {
                EXPECT_GT(filtered[size_t(b)] - direct[size_t(b)] - c.ref[b], -8.0)
                    << (c.bandPass ? "band-pass" : "low-pass") << " band " << b;
            }
        }
        EXPECT_LT(rms, 7.0) << (c.bandPass ? "band-pass " : "low-pass ") << c.reg << " sustain "
                            << int(c.sustain >> 4);
    }
    const double allRms = std::sqrt(sumSquares / (kBands * double(std::size(cases))));
    std::printf("low cutoffs against the reference: %.2f dB rms\n", allRms);
    EXPECT_LT(allRms, 3.75);
}

// The 6581's integrators conduct unevenly for the two polarities of their swing: driven hard, its
// filter gives a triangle more even harmonics than the filter's gain alone would give the ones it
// already has (the 6581's ladders give it a few). On the reference player's 6581 that shows once
// the resonance drives the integrators: a 220 Hz triangle through the low-pass at register 0
// keeps its own even harmonics at resonance 0 (-36 dB against the fundamental, as unfiltered)
// and gains 17 dB of them at resonance 15. (Ours adds about 16 dB at resonance 0 and 27 at 15.)
// The 8580's triangle, odd harmonics only, stays clean.
TEST(SIDChipModels, The6581FilterDistortsAndThe8580sDoesNot) {
    ScopedDatabase scope;
    struct Even {
        double toFundamentalDb;  // after the filter
        double addedDb;          // against the source's even harmonics through the filter's gain
    };
    auto evenHarmonics = [](int64_t model, unsigned reg, int resonance) {
        Chip chip(true, model);
        // 244 Hz, near the reference's 220: four times the base frequency, still whole periods.
        chip.emu.writeRegister(0, (4 * kFrequency) & 0xFF);
        chip.emu.writeRegister(1, (4 * kFrequency) >> 8);
        chip.emu.writeRegister(6, 0xF0);
        chip.emu.writeRegister(4, 0x11);
        chip.cutoff(reg);
        const std::vector<double> direct = chip.spectrum(false), h = chip.spectrum(true, resonance);
        double even = 0.0, passed = 0.0;
        for (size_t n = 2; n <= 20; n += 2) {
            // The filter's gain at an even harmonic, from its odd neighbours.
            const size_t k = 4 * n, below = k - 4, above = k + 4;
            const double gain = std::sqrt(h[below] / direct[below] * h[above] / direct[above]);
            even += h[k] * h[k];
            passed += gain * gain * direct[k] * direct[k];
        }
        return Even{10.0 * std::log10(even / (h[4] * h[4])), 10.0 * std::log10(even / passed)};
    };
    const Even gentle = evenHarmonics(k6581, 0, 0), driven = evenHarmonics(k6581, 0, 15);
    const Even clean8580 = evenHarmonics(k8580, 100, 0);
    EXPECT_LT(clean8580.toFundamentalDb, -80.0);
    EXPECT_GT(driven.addedDb, gentle.addedDb + 6.0) << gentle.addedDb << " " << driven.addedDb;
    EXPECT_GT(driven.toFundamentalDb, -45.0);
}

// The modelled 8580 is fitted to published 8580 measurements, which are brighter than the
// built-in generic 8580: a cutoff nearly linear in the register at about 6.9 Hz a step (the
// built-in's 5.13), and waveforms whose zero level sits above the middle of their span, so a
// gate opening on a held pulse thumps about 6 dB less.
TEST(SIDChipModels, The8580ModelFollowsMeasured8580s) {
    ScopedDatabase scope;
    Chip model(true, k8580);
    ASSERT_TRUE(model.emu.is8580());
    Chip generic(false);
    ASSERT_FALSE(generic.emu.hasDatabase());
    auto corners = [](Chip& chip) {
        const std::vector<double> direct = chip.spectrum(false);
        chip.cutoff(2047);
        const double passband = chip.spectrum(true)[1] / direct[1];
        std::vector<double> hz;
        for (unsigned reg : {256u, 768u, 1280u, 1792u}) {
            chip.cutoff(reg);
            hz.push_back(cutoffHz(chip.spectrum(true), direct, passband));
        }
        return hz;
    };
    const std::vector<double> measured = corners(model), builtin = corners(generic);
    for (size_t i = 0; i < measured.size(); ++i) {
        EXPECT_GT(measured[i] / builtin[i], 1.2) << "point " << i;
        EXPECT_LT(measured[i] / builtin[i], 1.5) << "point " << i;
    }
    // Linear: seven times the register, seven times the corner.
    EXPECT_NEAR(measured[3] / measured[0], 7.0, 1.0);

    auto thump = [](Chip& chip) {
        chip.emu.writeRegister(24, 0x0F);
        chip.emu.writeRegister(2, 0x00);  // pulse width 0: the pulse reads high throughout
        chip.emu.writeRegister(3, 0x00);
        chip.emu.writeRegister(5, 0x00);
        chip.emu.writeRegister(6, 0xF0);
        chip.emu.writeRegister(4, 0x40);
        const double before = render(chip.emu, 30000).back();
        chip.emu.writeRegister(4, 0x41);
        return std::abs(render(chip.emu, 30000).back() - before);
    };
    Chip modelThump(true, k8580), genericThump(false);
    const double db = 20.0 * std::log10(thump(modelThump) / thump(genericThump));
    EXPECT_GT(db, -8.0);
    EXPECT_LT(db, -4.0);
}

// A register stream of our own played on the chip set-up selects: sawtooth sections through the
// filter at resonance 0 and 15 (band-pass, low-pass, high-pass), triangle+sawtooth and a
// volume-register digi, each section measured against the anchors the typical 6581 is fitted
// to, within the spread real chips show.
class StreamOn6581 : public ::testing::Test {
protected:
    struct Write {
        size_t cycle;
        uint8_t reg, value;
    };
    static constexpr size_t kSettle = 40000;
    static constexpr size_t kSection = kSettle + kWindow;

    // Sections in stream order; each starts with its writes and is measured after kSettle.
    enum Section : size_t {
        kDirect,
        kBandPass,
        kTriSaw = kBandPass + 6,
        kLowPassPeak,
        kLowPassFlat,
        kHighPass,
        kDigi,
        kDigiSteps,
        kSections
    };
    static constexpr unsigned kCutoffs[3] = {256, 768, 1280};
    static constexpr uint8_t kDigiLevels[4] = {8, 14, 8, 2};

    static std::vector<Write> stream() {
        std::vector<Write> w;
        auto at = [&](size_t section, std::initializer_list<std::pair<uint8_t, uint8_t>> regs) {
            for (auto [reg, value] : regs) w.push_back({section * kSection, reg, value});
        };
        at(kDirect, {{0, kFrequency & 0xFF}, {1, kFrequency >> 8}, {5, 0x00}, {6, 0xF0},
                     {24, 0x0F}, {4, 0x21}});
        for (size_t i = 0; i < 6; ++i) {
            const unsigned reg = kCutoffs[i % 3];
            at(kBandPass + i, {{21, uint8_t(reg & 7)}, {22, uint8_t(reg >> 3)},
                               {23, uint8_t(i < 3 ? 0x01 : 0xF1)}, {24, 0x2F}});
        }
        at(kTriSaw, {{23, 0x00}, {24, 0x0F}, {4, 0x31}});
        at(kLowPassPeak, {{4, 0x21}, {21, 0}, {22, 96}, {23, 0xF1}, {24, 0x1F}});
        at(kLowPassFlat, {{23, 0x01}});
        at(kHighPass, {{24, 0x4F}});
        // The digi: voices silent, the volume stepping between 0 and 15 every 8192 cycles.
        at(kDigi, {{23, 0x00}, {4, 0x20}, {24, 0x00}});
        for (size_t t = 8192; t < kSection; t += 8192)
            w.push_back({kDigi * kSection + t, 24, uint8_t((t / 8192) % 2 ? 0x0F : 0x00)});
        // A four-step digi through volumes 8, 14, 8 and 2, as players write sampled waves.
        for (size_t t = 0; t < kSection; t += 8192)
            w.push_back({kDigiSteps * kSection + t, 24, kDigiLevels[(t / 8192) % 4]});
        return w;
    }

    static void SetUpTestSuite() {
        ScopedDatabase scope;
        SIDEmu emu;
        emu.init(4096, TOLVAR_SID_DATABASE_FILE, 1006);
        ASSERT_EQ(emu.selectedModel(), k6581);  // set-up's choice
        const std::vector<Write> writes = stream();
        samples = new std::vector<double>();
        size_t next = 0;
        for (size_t cycle = 0; cycle < kSections * kSection;) {
            for (; next < writes.size() && writes[next].cycle == cycle; ++next)
                emu.writeRegister(writes[next].reg, writes[next].value);
            const size_t until = next < writes.size() ? writes[next].cycle : kSections * kSection;
            const size_t n = std::min<size_t>(until - cycle, 4096);
            const std::vector<double> part = render(emu, n);
            samples->insert(samples->end(), part.begin(), part.end());
            cycle += n;
        }
    }
    static void TearDownTestSuite() {
        delete samples;
        samples = nullptr;
    }

    static std::vector<double> window(size_t section) {
        const auto from = samples->begin() + std::ptrdiff_t(section * kSection + kSettle);
        return std::vector<double>(from, from + std::ptrdiff_t(kWindow));
    }
    // The filter's gain per harmonic of the sawtooth, against the unfiltered section.
    static std::vector<double> transfer(size_t section) {
        const std::vector<double> direct = harmonics(window(kDirect)),
                                  filtered = harmonics(window(section));
        std::vector<double> gain(kHarmonics + 1, 0.0);
        for (size_t k = 1; k <= kHarmonics; ++k) gain[k] = filtered[k] / direct[k];
        return gain;
    }
    static size_t peakHarmonic(const std::vector<double>& gain) {
        return size_t(std::max_element(gain.begin() + 1, gain.end()) - gain.begin());
    }

    static std::vector<double>* samples;
};
std::vector<double>* StreamOn6581::samples = nullptr;

// Band-pass peaks at the fitted natural frequencies (about 0.8, 5 and 10 kHz at 256, 768 and
// 1280) at both resonance settings; at 15 the peak stands about 14 dB above that at 0.
TEST_F(StreamOn6581, BandPassPeaksAtTheMeasuredCutoffs) {
    ASSERT_NE(samples, nullptr);
    const double lowHz[3] = {500, 3500, 7000}, highHz[3] = {1300, 7500, 14000};
    for (size_t i = 0; i < 3; ++i) {
        const std::vector<double> flat = transfer(kBandPass + i), sharp = transfer(kBandPass + 3 + i);
        const double flatHz = kHarmonicHz * double(peakHarmonic(flat));
        const double sharpHz = kHarmonicHz * double(peakHarmonic(sharp));
        EXPECT_GT(flatHz, lowHz[i]) << "register " << kCutoffs[i];
        EXPECT_LT(flatHz, highHz[i]) << "register " << kCutoffs[i];
        EXPECT_NEAR(sharpHz / flatHz, 1.0, 0.2) << "register " << kCutoffs[i];
        const double riseDb = 20.0 * std::log10(sharp[peakHarmonic(sharp)] / flat[peakHarmonic(flat)]);
        EXPECT_GT(riseDb, 9.0) << "register " << kCutoffs[i];
        EXPECT_LT(riseDb, 18.0) << "register " << kCutoffs[i];
    }
}

// The low-pass at resonance 15 peaks about 8 dB over its passband (real 6581s: +5.5 to +10),
// well short of the 8580's; at resonance 0 it has no peak.
TEST_F(StreamOn6581, LowPassResonancePeakIsThe6581s) {
    ASSERT_NE(samples, nullptr);
    auto peakDb = [](const std::vector<double>& gain) {
        return 20.0 * std::log10(gain[peakHarmonic(gain)] / gain[1]);
    };
    const double peak = peakDb(transfer(kLowPassPeak)), flat = peakDb(transfer(kLowPassFlat));
    EXPECT_GT(peak, 5.5);
    EXPECT_LT(peak, 10.0);
    EXPECT_LT(flat, 1.0);
}

// Below its corner the 6581's high-pass levels out at a floor about 30 dB down, the input
// bleeding through its loop, where an ideal two-pole filter would fall on at 12 dB an octave
// (to about -48 dB at the lower point here).
TEST_F(StreamOn6581, HighPassLevelsOutBelowItsCorner) {
    ASSERT_NE(samples, nullptr);
    const std::vector<double> gain = transfer(kHighPass);
    // Register 768: natural frequency about 5 kHz. The passband is measured at 16 kHz.
    const size_t low = size_t(312.5 / kHarmonicHz + 0.5), passband = size_t(16000.0 / kHarmonicHz);
    const double floorDb = 20.0 * std::log10(gain[low] / gain[passband]);
    const double perOctave = 20.0 * std::log10(gain[2 * low] / gain[low]);
    EXPECT_GT(floorDb, -40.0);
    EXPECT_LT(floorDb, -22.0);
    EXPECT_LT(perOctave, 4.0);
}

// Triangle+sawtooth repeats every half period on the 6581: even harmonics only, an octave up.
TEST_F(StreamOn6581, TriangleSawtoothSoundsAnOctaveUp) {
    ASSERT_NE(samples, nullptr);
    const std::vector<double> h = harmonics(window(kTriSaw));
    double odd = 0.0, even = 0.0;
    for (size_t k = 1; k <= 40; ++k) (k % 2 ? odd : even) += h[k] * h[k];
    ASSERT_GT(even, 0.0);
    EXPECT_LT(10.0 * std::log10(odd / even), -30.0);
}

// Volume writes alone play as loud steps on the 6581: the step from volume 0 to 15 is about 1.3
// times a full-volume sawtooth's swing (0.9 to 2.2 here).
TEST_F(StreamOn6581, VolumeDigiIsLoud) {
    ASSERT_NE(samples, nullptr);
    const std::vector<double> saw = window(kDirect), digi = window(kDigi);
    const auto [sawLow, sawHigh] = std::minmax_element(saw.begin(), saw.end());
    // Levels settled late in each half period of the digi's square.
    std::vector<double> quiet, loud;
    const size_t base = kDigi * kSection;
    for (size_t t = 16384; t + 8192 < kSection; t += 8192)
        (((t / 8192) % 2) ? loud : quiet).push_back((*samples)[base + t + 8000]);
    ASSERT_FALSE(quiet.empty());
    ASSERT_FALSE(loud.empty());
    const double step = std::abs(std::accumulate(loud.begin(), loud.end(), 0.0) / double(loud.size()) -
                                 std::accumulate(quiet.begin(), quiet.end(), 0.0) / double(quiet.size()));
    EXPECT_GT(step / (*sawHigh - *sawLow), 0.9);
    EXPECT_LT(step / (*sawHigh - *sawLow), 2.2);
}

// The 6581's volume steps are not equal: from 2 to 8 the level moves about 1.16 times as far as
// from 8 to 14 (fitted to reference renders of the 6581), so a four-step digi keeps a second
// harmonic about 26 dB down where equal steps would have none.
TEST_F(StreamOn6581, VolumeStepsShrinkTowardsTheTop) {
    ASSERT_NE(samples, nullptr);
    double level[16] = {};
    int count[16] = {};
    const size_t base = kDigiSteps * kSection;
    for (size_t t = 8192; t + 8192 <= kSection; t += 8192) {
        const uint8_t v = kDigiLevels[(t / 8192) % 4];
        level[v] += (*samples)[base + t + 8000];
        ++count[v];
    }
    for (int v : {2, 8, 14}) {
        ASSERT_GT(count[v], 0) << "volume " << v;
        level[v] /= count[v];
    }
    const double up = level[14] - level[8], down = level[8] - level[2];
    ASSERT_NE(down, 0.0);
    EXPECT_GT(up / down, 0.80);
    EXPECT_LT(up / down, 0.93);
}

// Switching models between two blocks moves the chip's DC level. The chip tells its pop
// listener, whose owner restarts its DC-removing high-pass from the next block's first
// sample; what is left then must be no click: no step beyond those of the tone itself.
TEST(SIDChipModels, ModelSwitchBetweenBlocksLeavesNoClickAfterThePopIsSwallowed) {
    ScopedDatabase scope;
    for (const auto& [from, to] : {std::pair{k6581, k8580}, std::pair{k8580, k6581}}) {
        Chip chip(true, from);
        PopCounter pops;
        chip.emu.setPopListener(&pops);
        chip.emu.writeRegister(4, 0x11);  // triangle: no steps of its own
        chip.cutoff(1200);
        chip.emu.writeRegister(23, 0x01);
        chip.emu.writeRegister(24, 0x1F);
        const std::vector<double> before = render(chip.emu, 60000);
        chip.emu.setChipParameter(SIDEmu::kModel, float(to));
        const std::vector<double> after = render(chip.emu, 20000);
        EXPECT_EQ(pops.told, std::vector<int64_t>{to});

        // The owner's 5 Hz high-pass, restarted at the switch.
        const double a = std::exp(-2.0 * M_PI * 5.0 / kCycleRate);
        auto highPass = [&](const std::vector<double>& x, size_t from, size_t to, bool restart,
                            double& y, double& previous) {
            std::vector<double> out;
            for (size_t n = from; n < to; ++n) {
                if (restart && n == from) {
                    previous = x[n];
                    y = 0.0;
                }
                y = a * (y + x[n] - previous);
                previous = x[n];
                out.push_back(y);
            }
            return out;
        };
        double y = 0.0, previous = before[0];
        const std::vector<double> steady = highPass(before, 0, before.size(), false, y, previous);
        double toneStep = 0.0;
        for (size_t n = 30000; n < steady.size(); ++n)
            toneStep = std::max(toneStep, std::abs(steady[n] - steady[n - 1]));
        const std::vector<double> swallowed = highPass(after, 0, after.size(), true, y, previous);
        // The restart itself starts the output at 0 (the pop the owner accepts); from there on
        // the new chip must continue without a step or a ringing filter.
        // The new chip's own tone may step further than the old one's (a brighter filter).
        for (size_t n = 10000; n < swallowed.size(); ++n)
            toneStep = std::max(toneStep, std::abs(swallowed[n] - swallowed[n - 1]));
        double worst = 0.0;
        for (size_t n = 1; n < 10000; ++n)
            worst = std::max(worst, std::abs(swallowed[n] - swallowed[n - 1]));
        const double rawStep = std::abs(after[0] - before.back());
        EXPECT_LE(worst, 2.0 * toneStep + 64.0) << from << " to " << to << ", raw step " << rawStep;
    }
}

}  // namespace
