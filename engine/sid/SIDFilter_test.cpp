#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "engine/sid/SIDFilter.h"

namespace {

constexpr float kRate = 1000000.0f;

SIDFilter_svf makeSvf(int cutoff, int resonance) {
    SIDFilter_svf f;
    f.setSampleRate(kRate);
    f.setCutoff(cutoff);
    f.setResonance(resonance);
    return f;
}

// Peak amplitude of a sine at `hz` after the filter, measured once the
// filter has settled.
float sineGain(SIDFilter_svf f, double hz, float lp, float bp, float hp) {
    const size_t n = 400000;
    std::vector<float> in(n), out(n, 0.0f);
    for (size_t k = 0; k < n; ++k) in[k] = float(std::sin(2.0 * M_PI * hz * double(k) / kRate));
    f.process(in.data(), out.data(), n, lp, bp, hp);
    float peak = 0.0f;
    for (size_t k = n / 2; k < n; ++k) peak = std::max(peak, std::fabs(out[k]));
    return peak;
}

// The integrator steps written out once, without any shortcut.
struct ReferenceSvf {
    float bp = 0.0f, lp = 0.0f;
    void run(const SIDFilter_svf& f, const float* in, float* out, size_t n, float g[3]) {
        for (size_t k = 0; k < n; ++k) {
            const float hp = -in[k] - lp + f.damping * bp;
            bp = bp - f.coefficient * hp;
            lp = lp - f.coefficient * bp;
            out[k] +=
                g[0] * f.outputGain * lp + g[1] * f.outputGain * bp + g[2] * f.outputGain * hp;
        }
    }
};

// Input with long flat stretches (the settled shortcut's case) between noise.
std::vector<float> steppedInput(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> level(-1.0f, 1.0f);
    std::vector<float> in(n);
    size_t k = 0;
    while (k < n) {
        const size_t run = 1 + rng() % 600;
        const bool flat = rng() % 2 == 0;
        const float v = level(rng);
        for (size_t j = 0; j < run && k < n; ++j, ++k) in[k] = flat ? v : level(rng);
    }
    return in;
}

}  // namespace

TEST(SIDFilterSvf, CutoffCurveOfTheBuiltinChip) {
    struct Case {
        int cutoff;
        float hz;
        float tolerance;
    };
    const Case cases[] = {
        {0, 1.0258847f, 1e-4f},    // about 1 Hz even when closed
        {1, 5.1294236f, 1e-3f},    // one register step is about 5 Hz
        {1024, 5252.53f, 0.05f},   // half way up
        {2047, 10499.93f, 0.05f},  // the top point, never past it
    };
    for (const Case& c : cases) {
        SIDFilter_svf f = makeSvf(c.cutoff, 0);
        EXPECT_NEAR(f.cutoffHz(), c.hz, c.tolerance) << "cutoff " << c.cutoff;
        EXPECT_NEAR(f.coefficient, 2.0 * std::sin(M_PI * c.hz / kRate), 1e-6) << c.cutoff;
        EXPECT_LT(f.coefficient, 0.1f);
    }
}

TEST(SIDFilterSvf, DampingFollowsResonance) {
    const float expected[16] = {1.271984f,  0.6501299f, 0.9763376f, 0.8522801f,
                                0.8033024f, 0.6451503f, 0.4473021f, 0.6340197f,
                                0.3058946f, 0.411038f,  0.1935459f, 0.1470212f,
                                0.1373724f, 0.0601752f, 0.1119253f, 0.0f};
    for (int r = 0; r < 16; ++r) {
        SIDFilter_svf f = makeSvf(800, r);
        EXPECT_FLOAT_EQ(f.damping, 0.45315537f + expected[r]) << "resonance " << r;
    }
}

TEST(SIDFilterSvf, CoefficientClampsAtATenthOfTheRate) {
    SIDFilter_svf f;
    f.setSampleRate(44100.0f);  // the constructed rate: 10.5 kHz is past a tenth
    f.setCutoff(2047);
    EXPECT_FLOAT_EQ(f.coefficient, 0.618034f);
    f.setCutoff(100);  // about 513 Hz
    EXPECT_NEAR(f.coefficient, 2.0 * std::sin(M_PI * f.cutoffHz() / 44100.0), 1e-6);
}

TEST(SIDFilterSvf, ConstantInputSettlesAtMinusTheInput) {
    SIDFilter_svf f = makeSvf(1500, 8);
    const size_t n = 200000;
    std::vector<float> in(n, 0.75f), lp(n, 0.0f), bp(n, 0.0f), hp(n, 0.0f);
    SIDFilter_svf a = f, b = f, c = f;
    a.process(in.data(), lp.data(), n, 1, 0, 0);
    b.process(in.data(), bp.data(), n, 0, 1, 0);
    c.process(in.data(), hp.data(), n, 0, 0, 1);
    EXPECT_NEAR(lp.back(), -0.75f, 1e-5f);
    EXPECT_NEAR(bp.back(), 0.0f, 1e-5f);
    EXPECT_NEAR(hp.back(), 0.0f, 1e-5f);
    EXPECT_NEAR(a.lpState, -0.75f, 1e-5f);
    EXPECT_NEAR(a.bpState, 0.0f, 1e-5f);
}

TEST(SIDFilterSvf, LowPassPassesBassAndFallsTwelveDecibelsAnOctave) {
    // Cutoff register 136 puts the corner near 700 Hz.
    SIDFilter_svf f = makeSvf(136, 0);
    const double fc = f.cutoffHz();
    ASSERT_NEAR(fc, 700.0 * 136 * 0.007327748, 0.01);
    EXPECT_NEAR(sineGain(f, fc / 10.0, 1, 0, 0), 1.0f, 0.02f);
    // Two octaves above the corner a two-pole low-pass is down by about 16.
    EXPECT_NEAR(sineGain(f, fc * 4.0, 1, 0, 0), 1.0f / 15.0f, 0.01f);
    // The high-pass is the mirror image.
    EXPECT_NEAR(sineGain(f, fc * 10.0, 0, 0, 1), 1.0f, 0.03f);
    EXPECT_LT(sineGain(f, fc / 4.0, 0, 0, 1), 0.08f);
}

TEST(SIDFilterSvf, ShortcutGivesTheFullComputationAtEveryBlockSize) {
    const std::vector<float> in = steppedInput(20000, 7);
    float gains[3] = {0.7f, 0.3f, -0.4f};
    for (size_t block : {size_t(1), size_t(7), size_t(256), size_t(20000)}) {
        SIDFilter_svf f = makeSvf(600, 12);
        ReferenceSvf ref;
        std::vector<float> out(in.size(), 0.25f), expected(in.size(), 0.25f);
        for (size_t k = 0; k < in.size(); k += block) {
            const size_t len = std::min(block, in.size() - k);
            f.process(in.data() + k, out.data() + k, len, gains[0], gains[1], gains[2]);
            ref.run(f, in.data() + k, expected.data() + k, len, gains);
        }
        for (size_t k = 0; k < in.size(); ++k)
            ASSERT_EQ(out[k], expected[k]) << "sample " << k << " block " << block;
    }
}

TEST(SIDFilterSvf, ReseedStartsSettledOnTheFirstInput) {
    SIDFilter_svf f = makeSvf(400, 0);
    f.reseed();
    std::vector<float> in(64, 2.5f), out(64, 0.0f);
    f.process(in.data(), out.data(), in.size(), 1, 1, 1);
    for (float v : out) EXPECT_EQ(v, -2.5f);
    EXPECT_FALSE(f.reseedPending);
}

TEST(SIDFilterSvf, GainAndCutoffOffsetParameters) {
    SIDFilter_svf plain = makeSvf(300, 4);
    SIDFilter_svf scaled = plain;
    scaled.setParameter(3, 1.0f);  // "Filter Gain" at its top: x16
    EXPECT_FLOAT_EQ(scaled.outputGain, 16.0f);
    scaled.setParameter(3, -0.5f);
    EXPECT_FLOAT_EQ(scaled.outputGain, 0.25f);
    scaled.setParameter(3, 1.0f);

    const std::vector<float> in = steppedInput(5000, 3);
    std::vector<float> a(in.size(), 0.0f), b(in.size(), 0.0f);
    plain.process(in.data(), a.data(), in.size(), 1, 0.5f, 0.25f);
    scaled.process(in.data(), b.data(), in.size(), 1, 0.5f, 0.25f);
    for (size_t k = 0; k < in.size(); ++k)
        ASSERT_NEAR(b[k], 16.0f * a[k], 1e-4f * (1.0f + std::fabs(a[k])));

    SIDFilter_svf offset = makeSvf(300, 4);
    offset.setParameter(2, 1.0f);  // "Filter Cutoff Offset" at its top: x4
    EXPECT_NEAR(offset.coefficient, 2.0 * std::sin(M_PI * 4.0 * offset.cutoffHz() / kRate), 1e-6);
    offset.setParameter(0, 1.0f);  // drive parameters do nothing to a linear filter
    offset.setParameter(1, 1.0f);
    EXPECT_FLOAT_EQ(offset.outputGain, 1.0f);
}

namespace {

// A small measured-looking model: conductance tables that rise with the
// stage input, different per cutoff point so the table choice is visible.
std::unique_ptr<SIDFilterModel> makeModel() {
    auto m = std::make_unique<SIDFilterModel>();
    for (int point = 0; point < 16; ++point) {
        m->resonancePoints[point].cutoff = 250.0f + 800.0f * float(point);
        m->resonancePoints[point].baseInverseQ = 0.6f;
        m->resonancePoints[point].bleedHpf = 0.01f * float(point);
        m->resonancePoints[point].bleedBpf = 0.02f;
        for (int stage = 0; stage < 2; ++stage)
            for (int i = 0; i < 2048; ++i)
                m->aug2Table[size_t(point) * 4096 + size_t(stage) * 2048 + size_t(i)] =
                    0.5f + float(i) / 2048.0f + 0.05f * float(point) + 0.1f * float(stage);
    }
    for (int r = 0; r < 16; ++r) m->inverseQ[r] = 1.0f - float(r) / 16.0f;
    return m;
}

SIDFilter_table makeTable(const SIDFilterModel& m, int cutoff, int resonance) {
    SIDFilter_table f;
    f.setModel(&m);
    f.setSampleRate(1000000.0);
    f.reset();
    f.setCutoff(cutoff);
    f.setResonance(resonance);
    return f;
}

}  // namespace

TEST(SIDFilterTable, DoesNothingWithoutAModel) {
    SIDFilter_table f;
    f.setSampleRate(1000000.0);
    f.reset();
    f.setCutoff(1000);
    std::vector<float> in(32, 1.0f), out(32, 3.0f);
    f.process(in.data(), out.data(), in.size(), 1, 1, 1);
    for (float v : out) EXPECT_EQ(v, 3.0f);
}

TEST(SIDFilterTable, CutoffPositionPicksPointsAndTables) {
    auto m = makeModel();
    m->curveClip = 8.0f;
    struct Case {
        int cutoff;
        int tablePoint;
        float tableMix;
    };
    // Register 2047 sits at position 15: the last pair of points.
    const Case cases[] = {{0, 0, 0.0f},
                          {500, 3, 500 * 0.007327787f - 3.0f},
                          {1091, 7, 1091 * 0.007327787f - 7.0f},
                          {1200, 8, 0.0f},
                          {2047, 8, 0.0f}};
    for (const Case& c : cases) {
        SIDFilter_table f = makeTable(*m, c.cutoff, 0);
        const float* block = m->aug2Table.data() + size_t(c.tablePoint) * 4096;
        EXPECT_EQ(f.bpStage.tableLow, block) << c.cutoff;
        EXPECT_EQ(f.bpStage.tableHigh, block + 4096) << c.cutoff;
        EXPECT_EQ(f.lpStage.tableLow, block + 2048) << c.cutoff;
        EXPECT_EQ(f.lpStage.tableHigh, block + 4096 + 2048) << c.cutoff;
        EXPECT_NEAR(f.bpStage.tableMix, c.tableMix, 1e-4f) << c.cutoff;
    }
    // Past the clip point the frequency keeps moving.
    SIDFilter_table a = makeTable(*m, 1200, 0), b = makeTable(*m, 1800, 0);
    EXPECT_LT(a.lpStage.coefficient, b.lpStage.coefficient);
    const float p = 1800 * 0.007327787f;
    const float hz = (1.0f - (p - 13.0f)) * m->resonancePoints[13].cutoff +
                     (p - 13.0f) * m->resonancePoints[14].cutoff;
    EXPECT_NEAR(b.lpStage.coefficient, 2.0 * std::sin(M_PI * hz / 1e6), 1e-5);
}

TEST(SIDFilterTable, StatesStayWithinBoundsForWildInput) {
    auto m = makeModel();
    m->innerBpMxGain = 40.0f;  // an aggressive model
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> wild(-500.0f, 500.0f);
    for (int cutoff : {0, 700, 2047}) {
        SIDFilter_table f = makeTable(*m, cutoff, 15);
        f.setParameter(0, 1.0f);
        std::vector<float> in(4096), out(4096, 0.0f);
        for (int round = 0; round < 20; ++round) {
            for (float& v : in) v = wild(rng);
            f.process(in.data(), out.data(), in.size(), 1, 1, 1);
            ASSERT_GE(f.bpStage.state, -50.0f);
            ASSERT_LE(f.bpStage.state, 50.0f);
            ASSERT_GE(f.lpStage.state, -50.0f);
            ASSERT_LE(f.lpStage.state, 50.0f);
        }
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(SIDFilterTable, BlockSizeDoesNotChangeTheOutput) {
    auto m = makeModel();
    m->quirkFlag = 1;
    m->quirkOffsetA = 0.9f;
    m->quirkOffsetB = 0.2f;
    const std::vector<float> in = steppedInput(12000, 5);
    std::vector<float> whole(in.size(), 0.0f);
    SIDFilter_table ref = makeTable(*m, 900, 10);
    ref.process(in.data(), whole.data(), in.size(), 1, 0.5f, 0.25f);
    for (size_t block : {size_t(1), size_t(2), size_t(7), size_t(256)}) {
        SIDFilter_table f = makeTable(*m, 900, 10);
        std::vector<float> out(in.size(), 0.0f);
        for (size_t k = 0; k < in.size(); k += block)
            f.process(in.data() + k, out.data() + k, std::min(block, in.size() - k), 1, 0.5f,
                      0.25f);
        for (size_t k = 0; k < in.size(); ++k)
            ASSERT_EQ(out[k], whole[k]) << "sample " << k << " block " << block;
    }
}

TEST(SIDFilterTable, GainParameterAndBleeds) {
    auto m = makeModel();
    m->bleedOffsetHpf = 0.3f;
    m->bleedOffsetBpf = -0.1f;
    m->adjustInputGain = 0.8f;
    m->adjustOutputGain = 1.5f;
    SIDFilter_table plain = makeTable(*m, 700, 3);
    SIDFilter_table loud = plain;
    loud.setParameter(3, 1.0f);  // "Filter Gain": x4 on this model
    EXPECT_FLOAT_EQ(loud.outputGain, 4.0f);
    const std::vector<float> in = steppedInput(3000, 9);
    std::vector<float> a(in.size(), 0.0f), b(in.size(), 0.0f);
    plain.process(in.data(), a.data(), in.size(), 1, 1, 1);
    loud.process(in.data(), b.data(), in.size(), 1, 1, 1);
    for (size_t k = 0; k < in.size(); ++k)
        ASSERT_NEAR(b[k], 4.0f * a[k], 1e-4f * (1.0f + std::fabs(a[k])));

    const SIDFilter_table::Bleeds bleeds = plain.outputBleeds();
    EXPECT_FLOAT_EQ(bleeds.hp, -(m->resonancePoints[0].bleedHpf + 0.3f));
    EXPECT_FLOAT_EQ(bleeds.bp, -(m->resonancePoints[0].bleedBpf - 0.1f));
    EXPECT_FLOAT_EQ(plain.inputDcGain(), 1.2f);

    SIDFilter_table driven = plain;
    driven.setParameter(0, 0.5f);    // "Filter Dist Gain": 2^(4v)
    driven.setParameter(1, -0.25f);  // "Filter Filter DC": 2^(4v) on the band-pass drive
    EXPECT_FLOAT_EQ(driven.lpStage.drive, 4.0f);
    EXPECT_FLOAT_EQ(driven.bpStage.drive, 2.0f);
}

// The band-pass bleed into the high-pass grows with the resonance around one cutoff point and
// not elsewhere: at resonance 0 and away from that point it is the model's fixed bleed.
TEST(SIDFilterTable, BandPassBleedGrowsWithResonanceAroundItsPoint) {
    auto m = makeModel();
    m->bleedOffsetBpf = -0.1f;  // fixed bleed 0.08 into the high-pass
    m->bleedResonanceGain = 1.0f;
    m->bleedResonancePoint = 6.0f;
    m->bleedResonanceWidth = 3.0f;
    const struct {
        int cutoff, resonance;
        float share;
    } cases[] = {
        {819, 15, 2.0f},   // point 6.0: doubled at setting 15
        {819, 0, 1.0f},    // no resonance, no growth
        {614, 15, 1.5f},   // point 4.5: half-way out
        {1365, 15, 1.0f},  // point 10: beyond the width
        {0, 15, 1.0f},     // the lowest point
        {819, 6, 1.4f},    // growth in proportion to the setting
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cutoff) + " / " + std::to_string(c.resonance));
        const SIDFilter_table f = makeTable(*m, c.cutoff, c.resonance);
        EXPECT_NEAR(f.outputBleeds().bp, 0.08f * c.share, 0.001f);
        EXPECT_FLOAT_EQ(f.outputBleeds().hp, -m->resonancePoints[0].bleedHpf);
    }
}

TEST(SIDFilterTable, ReseedAvoidsTheStepOfAColdStart) {
    auto m = makeModel();
    const size_t n = 40000;
    std::vector<float> in(n, 0.6f);
    // Long-run output of a held input level.
    SIDFilter_table warm = makeTable(*m, 1000, 0);
    std::vector<float> settle(n, 0.0f);
    warm.process(in.data(), settle.data(), n, 1, 0, 0);
    const float settled = settle.back();

    SIDFilter_table cold = makeTable(*m, 1000, 0);
    cold.reseedPending = false;                       // starts from zero states
    SIDFilter_table seeded = makeTable(*m, 1000, 0);  // reset leaves a reseed pending
    std::vector<float> a(1, 0.0f), b(1, 0.0f);
    cold.process(in.data(), a.data(), 1, 1, 0, 0);
    seeded.process(in.data(), b.data(), 1, 1, 0, 0);
    EXPECT_GT(std::fabs(a[0] - settled), 0.3f);
    EXPECT_LT(std::fabs(b[0] - settled), 0.02f);
}

TEST(SIDFilterTable, LookupUsesTheEndEntriesOutsideTheTable) {
    std::vector<float> low(2048), high(2048);
    for (int i = 0; i < 2048; ++i) {
        low[i] = float(i);
        high[i] = 10000.0f + float(i);
    }
    SIDFilterStage s;
    s.tableLow = low.data();
    s.tableHigh = high.data();
    s.tableMix = 0.25f;
    struct Case {
        float v;
        float lowValue;
    };
    const Case cases[] = {
        {-100.0f, 0.0f},          // below the table: entry 0
        {-4.0f, 0.0f},            // position exactly 0
        {0.0f, 1024.0f},          // middle
        {0.001953125f, 1024.5f},  // half-way between two entries
        {4.0f, 2046.9998779f},    // the end pair, weighted towards 2047
        {1000.0f, 2046.9998779f},
        {std::nanf(""), 0.0f},  // broken data never reads outside the table
    };
    for (const Case& c : cases)
        EXPECT_NEAR(s.lookup(c.v), c.lowValue + 0.25f * 10000.0f, 2e-3f) << c.v;
}
