/*
 * Renders scripted register writes through SIDEmu and checks the samples it adds into 32-bit
 * buffers, by comparing whole runs or by measuring pitch, level and DC. Small helpers build
 * scripts as lists sorted by cycle; a driver loop applies the writes that are due, then renders up
 * to the next one. Samples are volts times 2^20, and expected levels carry that factor.
 * Measured6581 and Shaped6581 supply 6581-type profiles whose tables the chips point into, so they
 * must outlive the chips. The last tests feed the same random script to two chips or sets, one
 * with joint rendering or idle shortcuts, the other on the plain path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/sid/SIDEmu.h"
#include "engine/sid/SIDMixKernels.h"
#include "engine/sid/SIDWaveTables.h"

namespace {

// A register write due at an absolute cycle. Scripts have to be sorted by cycle: the render loop
// stops at the first write that lies in the future, so an earlier one listed behind it would be
// applied late.
struct Write {
    uint64_t cycle;
    uint16_t reg;
    uint8_t value;
};

// Renders `total` cycles into a fresh buffer, cutting blocks at every write
// and every `block` cycles, the way the controller drives a chip.
std::vector<int32_t> renderScript(SIDEmu& chip, const std::vector<Write>& script, uint64_t total,
                                  uint64_t block) {
    std::vector<int32_t> out(total, 0);
    // The buffer starts at zero because render adds to what is there. Output 1 is null, so a chip
    // given to this helper must be on output 0.
    int32_t* outputs[2] = {out.data(), nullptr};
    uint64_t now = 0;
    size_t next = 0;
    while (now < total) {
        // Writes due at `now` go in before that cycle is rendered, in script order. With a write
        // at 1500 and blocks of 256 the cuts fall at 1280 and then 1500, since 1536 is past the
        // write, and blocks count on from 1500. Writes at or after `total` are not applied.
        while (next < script.size() && script[next].cycle <= now) {
            chip.writeRegister(script[next].reg, script[next].value);
            ++next;
        }
        // `block` must be at least 1. Once the loop above is done the next write lies after `now`,
        // so `end` moves forward on each pass and the outer loop comes to an end.
        uint64_t end = std::min(total, now + block);
        if (next < script.size()) end = std::min(end, script[next].cycle);
        chip.render(outputs, end - now);
        outputs[0] += end - now;
        now = end;
    }
    return out;
}

// The check is EXPECT and not ASSERT because gtest's ASSERT macros return without a value and
// compile only in void functions. A failed init is therefore reported, but the chip is still
// handed out.
std::unique_ptr<SIDEmu> makeChip(uint64_t bufferCycles = 256) {
    auto chip = std::make_unique<SIDEmu>();
    EXPECT_EQ(chip->init(bufferCycles, nullptr, 1010), 1);
    return chip;
}

// A voice playing at full level: attack 0, sustain 15, gate on.
std::vector<Write> voiceOn(int voice, uint16_t frequency, uint8_t waveform, uint16_t pulseWidth,
                           uint64_t cycle = 0) {
    // Seven registers per voice. For voice 1, frequency 0x1CD6, waveform 2 and width 0x800 the
    // writes are 7=0xD6, 8=0x1C, 9=0x00, 10=0x08, 12=0x00, 13=0xF0, 11=0x21. The control register
    // comes last, so the gate opens with the envelope settings in place. The waveform number fills
    // its upper four bits; the gate is bit 0.
    const uint16_t base = uint16_t(voice * 7);
    return {{cycle, base, uint8_t(frequency & 0xFF)},
            {cycle, uint16_t(base + 1), uint8_t(frequency >> 8)},
            {cycle, uint16_t(base + 2), uint8_t(pulseWidth & 0xFF)},
            {cycle, uint16_t(base + 3), uint8_t(pulseWidth >> 8)},
            {cycle, uint16_t(base + 5), 0x00},
            {cycle, uint16_t(base + 6), 0xF0},
            {cycle, uint16_t(base + 4), uint8_t(waveform << 4 | 1)}};
}

// Merges two scripts by cycle. The sort has to be stable: writes of one cycle keep their order,
// those of `a` ahead of those of `b`, so a later write to the same register wins and a voice's
// control write stays behind its envelope settings.
std::vector<Write> operator+(std::vector<Write> a, const std::vector<Write>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::stable_sort(a.begin(), a.end(),
                     [](const Write& x, const Write& y) { return x.cycle < y.cycle; });
    return a;
}

// Frequency in cycles^-1 from rising crossings of the mean, interpolated
// between samples.
double measureFrequency(const std::vector<int32_t>& s, size_t from) {
    const double mean =
        std::accumulate(s.begin() + long(from), s.end(), 0.0) / double(s.size() - from);
    // Crossing times are 0 or more, so -1 marks that none has been found. n crossings span n - 1
    // periods, hence the count less one over the distance between first and last. With fewer than
    // two crossings the result is 0, which the caller checks for.
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (size_t k = from + 1; k < s.size(); ++k) {
        const double a = s[k - 1] - mean, b = s[k] - mean;
        if (a < 0.0 && b >= 0.0) {
            // A straight line between the two samples: a = -1 and b = 3 cross a quarter of the
            // way, -1 / -4 = 0.25, so t = k - 0.75. Without it both ends would snap to whole
            // cycles.
            const double t = double(k - 1) + a / (a - b);
            if (first < 0.0) first = t;
            last = t;
            ++crossings;
        }
    }
    return crossings > 1 ? double(crossings - 1) / (last - first) : 0.0;
}

// Root mean square about the mean. The built-in mixer's DC is about 4 V, some 4.2 million counts,
// and would bury a tone if it were left in; with it taken out a silent chip measures close to 0.
// `from` skips the start, where the envelope still moves, and must be below the size.
double acRms(const std::vector<int32_t>& s, size_t from) {
    const double mean =
        std::accumulate(s.begin() + long(from), s.end(), 0.0) / double(s.size() - from);
    double sum = 0.0;
    for (size_t k = from; k < s.size(); ++k) sum += (s[k] - mean) * (s[k] - mean);
    return std::sqrt(sum / double(s.size() - from));
}

}  // namespace

TEST(SIDEmu, RenderBeforeInitAddsNothing) {
    SIDEmu chip;
    // Filled with 7 and not 0, so that a render that clears the buffer shows up as well as one
    // that adds sound.
    std::vector<int32_t> out(64, 7);
    int32_t* outputs[2] = {out.data(), out.data()};
    EXPECT_EQ(chip.render(outputs, out.size()), -1);
    for (int32_t v : out) EXPECT_EQ(v, 7);
}

// One chip renders into a zeroed buffer as the reference; a second with the same writes adds to
// output 1 on top of a ramp. The ramps differ per channel and change from sample to sample, so
// overwriting, a shift in position or swapped channels breaks the sums. Output 0 must come back as
// it went in.
TEST(SIDEmu, RenderAddsIntoTheSelectedOutputOnly) {
    const std::vector<Write> script = voiceOn(0, 0x2000, 2, 0) + std::vector<Write>{{0, 24, 0x0F}};
    auto reference = makeChip();
    const std::vector<int32_t> alone = renderScript(*reference, script, 3000, 256);

    auto chip = makeChip();
    chip->setOutputChannel(1);
    // This script has all its writes at cycle 0, so they can go in before the first render without
    // a driver loop.
    for (const Write& w : script) chip->writeRegister(w.reg, w.value);
    std::vector<int32_t> out0(3000), out1(3000);
    for (size_t k = 0; k < out1.size(); ++k) {
        out0[k] = int32_t(k) - 1000;
        out1[k] = 5 * int32_t(k) - 7000;
    }
    int32_t* outputs[2] = {out0.data(), out1.data()};
    // The caller moves the pointers on after each block. Blocks of 250 against the reference's 256
    // put the cuts at other cycles.
    for (int block = 0; block < 3000; block += 250) {
        EXPECT_EQ(chip->render(outputs, 250), 0);
        outputs[0] += 250;
        outputs[1] += 250;
    }
    for (size_t k = 0; k < out1.size(); ++k) {
        ASSERT_EQ(out0[k], int32_t(k) - 1000);
        ASSERT_EQ(out1[k], 5 * int32_t(k) - 7000 + alone[k]) << k;
    }
}

// Register 23 starts at 0xF3, resonance 15 with voices 1 and 2 through the filter, and goes to
// 0x74 at cycle 3333, which routes voice 3 alone. The run in blocks of one cycle comes first and
// is the reference for the others.
TEST(SIDEmu, BlockSizeDoesNotChangeTheOutput) {
    // Three voices, filter sweeps, volume steps, a TEST pulse, a routing change.
    std::vector<Write> script =
        voiceOn(0, 0x1CD6, 2, 0) + voiceOn(1, 0x0E6B, 4, 0x600) + voiceOn(2, 0x2B00, 1, 0) +
        std::vector<Write>{{0, 21, 5},       {0, 22, 0x40},    {0, 23, 0xF3},    {0, 24, 0x1F},
                           {1500, 22, 0x80}, {2100, 24, 0x5C}, {2600, 18, 0x18}, {2610, 18, 0x11},
                           {3333, 23, 0x74}, {4000, 24, 0x2F}, {4500, 8, 0x40},  {5200, 24, 0x0A}};
    for (const int32_t clipping : {0, 1}) {
        std::vector<std::vector<int32_t>> results;
        for (const uint64_t block : {1u, 7u, 256u, 6000u}) {
            // The first write after cycle 0 falls at 1500, so the run with blocks of 6000 opens
            // with a single render of 1500 cycles against a buffer of 1000. It has to give the
            // same samples as many short calls.
            auto chip = makeChip(block < 256 ? 300 : 1000);  // also renders longer than the buffer
            chip->setChipParameter(SIDEmu::kEmulate8580Clipping, float(clipping));
            results.push_back(renderScript(*chip, script, 6000, block));
        }
        for (size_t r = 1; r < results.size(); ++r)
            for (size_t k = 0; k < results[0].size(); ++k)
                ASSERT_EQ(results[r][k], results[0][k]) << "run " << r << " sample " << k;
    }
}

// A 24-bit phase that grows by F each cycle wraps every 2^24 / F cycles. F = 0x1CD6 = 7382 gives
// 2272.7 cycles, or 433.5 Hz at a clock of 985248 Hz. The measured frequency times that period is
// the ratio of measured to expected pitch and must be 1 within 0.1 percent.
TEST(SIDEmu, PitchFollowsTheFrequencyRegister) {
    struct Case {
        uint8_t waveform;
        uint16_t frequency;
    };
    const Case cases[] = {{2, 0x1CD6}, {1, 0x1CD6}, {4, 0x1CD6}, {2, 0x0116},
                          {1, 0x4400}, {4, 0x8E00}, {2, 0xFFFF}, {1, 0x0800}};
    for (const Case& c : cases) {
        auto chip = makeChip();
        const std::vector<Write> script =
            voiceOn(1, c.frequency, c.waveform, 0x800) + std::vector<Write>{{0, 24, 0x0F}};
        // Long enough for the lowest case: F = 0x0116 = 278 has a period of about 60350 cycles, so
        // the 380000 cycles left after the skip hold six of them. The measurement needs at least
        // two crossings.
        const size_t total = 400000;
        const std::vector<int32_t> out = renderScript(*chip, script, total, 256);
        const double cyclesPerPeriod = 16777216.0 / c.frequency;
        const double measured = measureFrequency(out, 20000);
        ASSERT_GT(measured, 0.0);
        // At clock C the tone is F * C / 2^24 Hz; check it per chip cycle.
        EXPECT_NEAR(measured * cyclesPerPeriod, 1.0, 0.001)
            << "waveform " << int(c.waveform) << " F " << c.frequency;
        const double clock = 985248.0;
        EXPECT_NEAR(measured * clock, c.frequency * clock / 16777216.0,
                    0.001 * c.frequency * clock / 16777216.0);
    }
}

// Below 128 the index is 64 * 3OFF + 8 * routing + mode. A voice taken off the mixer, by routing
// or by 3OFF, costs one step u, and voice 3 counts once when both apply. All three routed:
// 4.0355539 - 3 * 0.0067281723 = 4.0153694. From 128 on, the checked values are u per mode bit
// set, so mode 5 has 2 u; 3OFF adds 8 to the index there.
TEST(SIDEmu, BuiltinDcTableFollowsItsRule) {
    const float* t = SIDEmu::builtinDcTable();
    const double u = 0.0067281723;
    struct Case {
        int index;
        double value;
    };
    const Case cases[] = {
        {0, 4.0355539},              // nothing routed, no mode
        {56, 4.0153694},             // all routed: the volume pivot
        {7, 4.0402546},              // mode row end
        {1 * 8 + 3, 4.0347543 - u},  // voice 1 routed
        {4 * 8 + 0, 4.0355539 - u},  // voice 3 routed
        {64 + 0, 4.0355539 - u},     // 3OFF counts like voice 3 routed
        {64 + 4 * 8 + 2, 4.040154 - u},
        {64 + 3 * 8 + 5, 4.0356545 - 3 * u},
        {128 + 0, 0.0},
        {128 + 5, 2 * u},
        {128 + 7, 3 * u},
        {136 + 0, 0.0},  // 3OFF alone feeds nothing to the filter
        {136 + 6, 2 * u},
    };
    for (const Case& c : cases) EXPECT_NEAR(t[c.index], c.value, 1e-6) << "entry " << c.index;
}

// The output is pivot + (mix - pivot) * volume / 15. At volume 5 that is 4.0153694 + 0.0201845 / 3
// = 4.0220976 V. The bias parameter is taken off the pivot, so 0.5 at volume 0 leaves 3.5153694 V.
// No gate is opened, which leaves plain DC to measure.
TEST(SIDEmu, VolumeScalesAboutThePivot) {
    const double w = 4.0153694;
    struct Case {
        uint8_t reg23, reg24;
        float dcBias;
        double level;  // expected output in volts
    };
    const Case cases[] = {
        {0x00, 0x00, 0.0f, w},                          // volume 0: the pivot alone
        {0x00, 0x0F, 0.0f, 4.0355539},                  // full volume: the mixer DC
        {0x00, 0x05, 0.0f, w + (4.0355539 - w) / 3.0},  // a third of the way
        {0x00, 0x00, 0.5f, w - 0.5},                    // "Volume DC Bias" moves the pivot
        {0x00, 0x8F, 0.0f, 4.0355539 - 0.0067281723},   // 3OFF
        {0x00, 0x4F, 0.0f, 4.0410542},                  // high-pass alone adds nothing
    };
    for (const Case& c : cases) {
        auto chip = makeChip();
        chip->setChipParameter(SIDEmu::kVolumeDCBias, c.dcBias);
        const std::vector<int32_t> out =
            renderScript(*chip, {{0, 23, c.reg23}, {0, 24, c.reg24}}, 2000, 256);
        // Around 4 V neighbouring floats are half a count apart, so 2 counts leave room for a few
        // rounding steps.
        EXPECT_NEAR(out.back(), c.level * 1048576.0, 2.0)
            << "23=" << int(c.reg23) << " 24=" << int(c.reg24) << " bias " << c.dcBias;
    }
}

// All three modes, all three routes and resonance 15 are on, so the mixer and the filter have
// something to contribute. At volume 0 none of it may reach the output, from the first sample on
// and with no tolerance.
TEST(SIDEmu, VolumeZeroOnASilentChipGivesTheExactPivot) {
    auto chip = makeChip();
    // floor(W * 2^20 + 0.5) with W = 4.0153694 as a float: 4210419.97 rounds to 4210420
    const std::vector<int32_t> out = renderScript(*chip, {{0, 24, 0x70}, {0, 23, 0xF7}}, 5000, 256);
    for (int32_t v : out) ASSERT_EQ(v, 4210420);
    EXPECT_FLOAT_EQ(chip->currentVolumePivot(), 4.0153694f);
}

// Between floor - 0.1 and floor + 0.1 the curve is floor + 0.1 + e * (2.5 * e + 1) with e = mix -
// floor - 0.1. At floor + 0.05, e = -0.05 adds -0.04375 and gives 3.15625. At the lower end e =
// -0.2 adds -0.1, which is the floor, with slope 5 * e + 1 = 0; at the top e = 0 and the slope is
// 1. So the curve meets both straight parts without a corner.
TEST(SIDEmu, ClippingKneeOf8580Output) {
    const float ceiling = 7.29f, floor = 3.1f;
    struct Case {
        float mix;
        float expected;
    };
    const float e = 0.05f - 0.1f;  // a point inside the knee
    const Case cases[] = {
        {50.0f, ceiling},  // far above: held at the ceiling
        {7.3f, ceiling},
        {6.0f, 6.0f},                  // the linear middle
        {floor + 0.1f, floor + 0.1f},  // the knee's top is the identity
        {floor + 0.05f, floor + e * (2.5f * e + 1.0f) + 0.1f},
        {floor - 0.2f, floor},  // below the knee: exactly the floor
        {-100.0f, floor},
    };
    for (const Case& c : cases) {
        // Volume 15 and pivot 0 hand the mix straight to the clipper.
        const float mix[1] = {c.mix};
        SIDOutputArgs args{mix, 0.0f, 1.0f, ceiling, floor};
        // Starting from 100 shows that the kernel adds to the buffer instead of replacing what it
        // holds.
        int32_t out[1] = {100};
        sidOutputKernel(true)(args, out, 1);
        EXPECT_NEAR(out[0], 100 + std::floor(double(c.expected) * 1048576.0 + 0.5), 1.0) << c.mix;
    }
    // The knee is continuous at both ends.
    const float mix[2] = {floor - 0.1f + 1e-6f, floor + 0.1f - 1e-6f};
    SIDOutputArgs args{mix, 0.0f, 1.0f, ceiling, floor};
    int32_t out[2] = {};
    sidOutputKernel(true)(args, out, 2);
    // The two points lie 1e-6 V, about one count, inside the ends. A limit of 8 counts leaves room
    // for float rounding and still shows a step in the curve.
    EXPECT_NEAR(out[0], floor * 1048576.0, 8.0);
    EXPECT_NEAR(out[1], (floor + 0.1) * 1048576.0, 8.0);
}

// Without clipping the kernel adds floor(v * 2^20 + 0.5). Half a count above zero becomes 1, half
// a count below becomes floor(0) = 0, and -1.75 counts become floor(-1.25) = -2. Converting a NaN
// or a float beyond the integer range is undefined in C++, so such input has to be brought into
// range before the conversion: NaN ends at the low end, 1e30 at the high end.
TEST(SIDEmu, OutputStageRoundsHalfUpAndSurvivesNonsense) {
    const float mix[6] = {
        0.0f, 0.5f / 1048576.0f, -0.5f / 1048576.0f, -1.75f / 1048576.0f, std::nanf(""), 1e30f};
    SIDOutputArgs args{mix, 0.0f, 1.0f, 7.29f, 3.1f};
    int32_t out[6] = {};
    sidOutputKernel(false)(args, out, 6);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], -2);
    EXPECT_LT(out[4], -2000000000);  // NaN goes to the floor of the range
    EXPECT_GT(out[5], 2000000000);
}

// The 11-bit cutoff takes its upper eight bits from register 22 and its lower three from register
// 21, whose other bits do not count: 0xAB and 0xFF give 171 * 8 + 7 = 1375. A write to one half
// keeps the other, so 0xFF in register 22 then gives 2047. The linear filter has to hold the same
// value without a render in between.
TEST(SIDEmu, RegisterEdgeCases) {
    auto chip = makeChip();
    chip->writeRegister(22, 0xAB);
    chip->writeRegister(21, 0xFF);
    EXPECT_EQ(chip->filterCutoff(), (0xAB << 3) | 7);
    EXPECT_EQ(chip->linearFilter().cutoff, (0xAB << 3) | 7);
    chip->writeRegister(22, 0xFF);
    EXPECT_EQ(chip->filterCutoff(), 0x7FF);

    // The high nibble is the resonance and the low bits are the routes; 0xF0 shows that one does
    // not spill into the other.
    chip->writeRegister(23, 0xF0);
    EXPECT_EQ(chip->linearFilter().resonance, 15);
    EXPECT_EQ(chip->routing(), 0u);

    // Numbers past 31 drive the bus but never another register's mirror.
    chip->writeRegister(5, 0x12);
    // If the number were masked with 31, 37 would land in register 5 and 0xFFFF in register 31, so
    // those two mirrors are the ones to check. Reading a write-only register returns the last
    // value on the bus.
    chip->writeRegister(37, 0x99);
    EXPECT_EQ(chip->registerValue(5), 0x12);
    EXPECT_EQ(chip->readRegister(0), 0x99);
    chip->writeRegister(0xFFFF, 0x77);
    EXPECT_EQ(chip->registerValue(31), 0);
    EXPECT_EQ(chip->readRegister(12), 0x77);
}

// `e` refers into the chip, so it shows each write at once, without a render. For v = 2 the writes
// are 0x9C and 0x3A: attack 9, decay 12, sustain 3, release 10. Decay and release differ per
// voice, which exposes a write that reaches the wrong one.
TEST(SIDEmu, VoiceRegistersReachTheEnvelopes) {
    auto chip = makeChip();
    for (int v = 0; v < 3; ++v) {
        const uint16_t base = uint16_t(7 * v);
        chip->writeRegister(base + 5, uint8_t(0x9A + v));
        chip->writeRegister(base + 6, uint8_t(0x3C - v));
        chip->writeRegister(base + 4, 0x41);
        const SIDEnvelope& e = chip->voice(v).envelope;
        EXPECT_EQ(e.attack, 9);
        EXPECT_EQ(e.decay, 10 + v);
        EXPECT_EQ(e.sustain, 3);
        EXPECT_EQ(e.release, 12 - v);
        EXPECT_TRUE(e.gate);
        chip->writeRegister(base + 4, 0x40);
        EXPECT_FALSE(e.gate);
    }
}

// The pairs fit (256 - round(value / 5)) mod 256: 500 gives 256 - 100 = 156, 12.4 and 12.5 are
// 2.48 and 2.5 steps and give 254 and 253, and 0 wraps from 256 to 0. Inputs 23 and 24 feed
// registers 25 and 26, which read 255 until an input is set.
TEST(SIDEmu, PaddlesAndBusValueDecay) {
    auto chip = makeChip();
    EXPECT_EQ(chip->readRegister(25), 255);
    EXPECT_EQ(chip->readRegister(26), 255);
    struct Case {
        float value;
        uint8_t reg;
    };
    const Case cases[] = {{500.0f, 156}, {0.0f, 0},    {-5.0f, 1},
                          {12.4f, 254},  {12.5f, 253}, {1275.0f, 1}};
    for (const Case& c : cases) {
        chip->setInput(23, c.value);
        EXPECT_EQ(chip->readRegister(25), c.reg) << c.value;
        chip->setInput(24, c.value);
        EXPECT_EQ(chip->readRegister(26), c.reg) << c.value;
    }
    // A NaN, and an input number that belongs to neither paddle, must leave the register at the 1
    // set by the last case.
    chip->setInput(24, std::nanf(""));
    chip->setInput(22, 100.0f);
    EXPECT_EQ(chip->readRegister(26), 1);

    std::vector<int32_t> sink(256);
    int32_t* outputs[1] = {sink.data()};
    chip->writeRegister(0, 0x5A);
    // A written value stays readable for 499711 cycles and is gone one cycle later. The loop
    // renders 1951 blocks of 256, which is 499456 cycles, and the call after it the other 255, so
    // the two reads fall on the last cycle that still holds the value.
    uint64_t rendered = 0;
    while (rendered + 256 <= 499711) {
        chip->render(outputs, 256);
        rendered += 256;
    }
    chip->render(outputs, 499711 - rendered);
    EXPECT_EQ(chip->readRegister(0), 0x5A);  // reads do not restart the count
    EXPECT_EQ(chip->readRegister(0), 0x5A);
    chip->render(outputs, 1);
    EXPECT_EQ(chip->readRegister(0), 0);
}

// Voice 3 has its registers from 14 to 20. The envelope settings go in while TEST still holds the
// phase, and the write that releases TEST also opens the gate, so phase and envelope start on the
// same cycle. OSC3 shows the upper eight of the twelve waveform bits, so step 999 reads as 999 >>
// 4 = 62.
TEST(SIDEmu, Osc3AndEnv3FollowVoiceThree) {
    auto chip = makeChip(1024);
    std::vector<int32_t> sink(1024);
    int32_t* outputs[1] = {sink.data()};
    chip->writeRegister(14, 0x00);
    chip->writeRegister(15, 0x10);  // 0x1000: the sawtooth climbs one step a cycle
    chip->writeRegister(18, 0x28);  // TEST holds the phase at 0
    chip->render(outputs, 10);
    EXPECT_EQ(chip->readRegister(28), 0);
    chip->writeRegister(19, 0x00);
    chip->writeRegister(20, 0xF0);
    chip->writeRegister(18, 0x21);
    chip->render(outputs, 1000);
    // The 8580 output lags one cycle: the last sample is phase step 999.
    EXPECT_EQ(chip->readRegister(27), 999 >> 4);
    EXPECT_GT(chip->readRegister(28), 0);
    EXPECT_EQ(chip->readRegister(28), chip->voice(2).envelope.outputLevel());
    EXPECT_TRUE(chip->isChannelActive(2));
    EXPECT_FALSE(chip->isChannelActive(0));
    // There are three voices, 0 to 2; a number past them reads as inactive.
    EXPECT_FALSE(chip->isChannelActive(3));
}

// Bit 7 of register 24 cuts voice 3's direct path alone, so the voice is heard again once it is
// routed and a filter mode is on. Routed with no mode it comes out on neither path. At 0x0400 a
// period is 16384 cycles, so the 40000 measured cycles hold more than two.
TEST(SIDEmu, Voice3OffAndTheFilterRoute) {
    // Voice 3 sawtooth; the filter wide open as a low-pass.
    const std::vector<Write> base =
        voiceOn(2, 0x0400, 2, 0) + std::vector<Write>{{0, 21, 7}, {0, 22, 0xFF}};
    struct Case {
        uint8_t reg23, reg24;
        bool heard;
    };
    const Case cases[] = {{0x00, 0x0F, true},
                          {0x00, 0x8F, false},
                          {0x04, 0x9F, true},
                          {0x04, 0x8F, false}};  // routed, but no filter mode selected
    for (const Case& c : cases) {
        auto chip = makeChip();
        const std::vector<int32_t> out = renderScript(
            *chip, base + std::vector<Write>{{0, 23, c.reg23}, {0, 24, c.reg24}}, 60000, 256);
        const double rms = acRms(out, 20000);
        if (c.heard)
            EXPECT_GT(rms, 20000.0) << int(c.reg23) << " " << int(c.reg24);
        else
            EXPECT_LT(rms, 1.0) << int(c.reg23) << " " << int(c.reg24);
    }
}

// Register 29 lowers the level of voice 1: the gain is (255 - level) / 255, so 128 gives 127 / 255
// = 0.498. Without synth mode the value is stored and reads back but does not change the sound.
// Gains are relative to a chip playing the same tone with no write to 29, which cancels the
// waveform's own level.
TEST(SIDEmu, ExtendedLevelRegistersOnSynthVoicesOnly) {
    struct Case {
        bool synth;
        uint8_t level;
        double gain;  // expected amplitude relative to full level
    };
    const Case cases[] = {
        {true, 0, 1.0}, {true, 255, 0.0}, {true, 128, 127.0 / 255.0}, {false, 255, 1.0}};
    auto fullChip = makeChip();
    const std::vector<Write> tone = voiceOn(0, 0x0800, 2, 0) + std::vector<Write>{{0, 24, 0x0F}};
    const double full = acRms(renderScript(*fullChip, tone, 40000, 256), 10000);
    for (const Case& c : cases) {
        auto chip = makeChip();
        chip->setSynthVoice(c.synth);
        const std::vector<int32_t> out =
            renderScript(*chip, tone + std::vector<Write>{{0, 29, c.level}}, 40000, 256);
        EXPECT_NEAR(acRms(out, 10000) / full, c.gain, 0.01) << c.synth << " " << int(c.level);
        EXPECT_EQ(chip->registerValue(29), c.level);
    }
}

TEST(SIDEmu, OffUnlessFilteredOnSynthVoices) {
    // Register 27 bits 0 and 1 silence unrouted voices 1 and 2 of a synth voice.
    const std::vector<Write> tone = voiceOn(0, 0x0800, 2, 0) + voiceOn(1, 0x0C00, 1, 0) +
                                    std::vector<Write>{{0, 24, 0x0F}, {0, 27, 0x03}};
    // The same writes must stay loud on a media chip; otherwise silence on the synth voice would
    // not show that register 27 caused it.
    auto media = makeChip();
    EXPECT_GT(acRms(renderScript(*media, tone, 30000, 256), 10000), 20000.0);
    auto synth = makeChip();
    synth->setSynthVoice(true);
    EXPECT_LT(acRms(renderScript(*synth, tone, 30000, 256), 10000), 1.0);
}

// The parameter is an exponent: the factor is 16 to the power of the gain, so 0.25 gives 2, 1
// gives 16 and -0.5 gives 0.25. Clipping is off because a level raised sixteen times can run into
// the ceiling and spoil the ratio. The runs measure the same stretch, 50000 cycles of a
// 32768-cycle period, so the incomplete period cancels out.
TEST(SIDEmu, FilterGainScalesTheFilterOutput) {
    // Voice 1 through the low-pass with the cutoff at its top; no clipping.
    const std::vector<Write> tone =
        voiceOn(0, 0x0200, 1, 0) +
        std::vector<Write>{{0, 21, 7}, {0, 22, 0xFF}, {0, 23, 0x01}, {0, 24, 0x1F}};
    auto render = [&](float gain) {
        auto chip = makeChip();
        chip->setChipParameter(SIDEmu::kEmulate8580Clipping, 0.0f);
        chip->setChipParameter(SIDEmu::kFilterGain, gain);
        return acRms(renderScript(*chip, tone, 80000, 256), 30000);
    };
    const double unity = render(0.0f);
    EXPECT_GT(unity, 20000.0);
    EXPECT_NEAR(render(0.25f) / unity, 2.0, 0.005);
    EXPECT_NEAR(render(1.0f) / unity, 16.0, 0.04);
    EXPECT_NEAR(render(-0.5f) / unity, 0.25, 0.001);
}

// The tone sets volume 0, so without digi mute it could not be heard at all. With it the volume
// counts as 15 whatever register 24 says. The second block hears the voice, which shows that the
// silence in the first comes from the voice mute.
TEST(SIDEmu, MutesSilenceVoicesAndDigiMuteHoldsTheVolume) {
    const std::vector<Write> tone = voiceOn(1, 0x0800, 2, 0) + std::vector<Write>{{0, 24, 0x00}};
    {
        auto chip = makeChip();
        chip->setChipParameter(SIDEmu::kVoice2Mute, 1.0f);
        chip->setChipParameter(SIDEmu::kDigiMute, 1.0f);  // volume held at full
        const std::vector<int32_t> out = renderScript(*chip, tone, 20000, 256);
        EXPECT_LT(acRms(out, 5000), 1.0);
        EXPECT_NEAR(out.back(), 4.0355539 * 1048576.0, 2.0);  // the full-volume mixer DC
    }
    {
        auto chip = makeChip();
        chip->setChipParameter(SIDEmu::kDigiMute, 1.0f);
        EXPECT_GT(acRms(renderScript(*chip, tone, 20000, 256), 5000), 20000.0);
    }
}

// Runs without init, so the description must be complete for a chip that has just been
// constructed. With the gain of 1 / 2097153 a sample of 2 V, 2097152 counts, scales to just below
// 1.
TEST(SIDEmu, ChipInfoDescribesTheSid) {
    SIDEmu chip;
    const ChipInfo* info = chip.getChipInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->outputCount, 2u);
    EXPECT_EQ(info->inputCount, 0u);
    EXPECT_EQ(info->clockDivider, 1u);
    EXPECT_STREQ(info->chipName, "6581");
    EXPECT_STREQ(info->familyName, "SID");
    const std::vector<double> clocks = {985248.0, 1000000.0, 1022727.0, 1789772.7272727,
                                        894886.36363636};
    ASSERT_EQ(info->clocks.size(), clocks.size());
    for (size_t k = 0; k < clocks.size(); ++k) EXPECT_NEAR(info->clocks[k], clocks[k], 1e-6);
    EXPECT_FLOAT_EQ(info->outputGains[0], 1.0f / 2097153.0f);
    EXPECT_FLOAT_EQ(info->outputGains[1], 1.0f / 2097153.0f);
    EXPECT_FLOAT_EQ(info->outputGains[2], 1.0f / 256.0f);
    EXPECT_FLOAT_EQ(info->outputGains[3], 1.0f / 256.0f);
}

// The position in the list is the parameter's index, checked against m_index, so an entry put in
// the middle would renumber the ones behind it. Names in a value list are split at '|' and may
// contain commas. The maximum is the position of the last name: 31 for the 32 wave modes, 4 for
// the five ADSR modes.
TEST(SIDEmu, ChipParameterList) {
    using tolvar::ParameterInfo;
    struct Case {
        const char* name;
        int32_t type;
        float minimum, maximum, defaultValue;
        const char* list;
    };
    const Case cases[] = {
        {"SID Model", 3, 0, 0, 0, "GENERIC8580"},
        {"Filter Dist Gain", 0, -1, 1, 0, nullptr},
        {"Filter Filter DC", 0, -1, 1, 0, nullptr},
        {"Filter Cutoff Offset", 0, -1, 1, 0, nullptr},
        {"Filter Gain", 0, -1, 1, 0, nullptr},
        {"Volume DC Bias", 0, -1, 1, 0, nullptr},
        {"SID_FUTURE2", 0, 0, 1, 0, nullptr},
        {"Emulate 8580 Clipping", 3, 0, 1, 1, "Off|On"},
        {"ch0 mute", 2, 0, 1, 0, nullptr},
        {"ch1 mute", 2, 0, 1, 0, nullptr},
        {"ch2 mute", 2, 0, 1, 0, nullptr},
        {"digi mute", 2, 0, 1, 0, nullptr},
        {"ADSR Behavior", 3, 0, 4, 0,
         "Lin DR|Lin DR, Fast A0|Exp DR, HW Bugs|Exp DR|Exp DR, Fast A0"},
        {"SID Combine Wave", 3, 0, 31, 0,
         "Normal|AND|AND2|MIX|JOIN|POPCNT|FRACRPT|BITMASH|OCTAVE|STEP|2.5|ICE|REED|SINE|ORGAN|"
         "FRACMIX|NOISY|CURVY|WSINE|FLAKY|XOR|PLUCK|EDGY|VOCAL|TEEBEY|SINESEG|SINESEG2|SEGMENT|"
         "INVERT|SCREAM|CEEZEY|WOODY"},
        {"Filter Pops", 3, 0, 1, 1, "Full emu|Mods only"},
        {"Osc Leak", 3, 0, 1, 0, "Off|On"},
        {"Filter 6", 0, -1, 1, 0, nullptr},
        {"Filter 7", 0, -1, 1, 0, nullptr},
        {"Filter 8", 0, -1, 1, 0, nullptr},
        {"Filter 9", 0, -1, 1, 0, nullptr},
        {"Filter 10", 0, -1, 1, 0, nullptr},
        {"Filter 11", 0, -1, 1, 0, nullptr},
    };
    SIDEmu chip;
    const std::vector<ParameterInfo>& params = chip.getChipInfo()->parameters;
    ASSERT_EQ(params.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const ParameterInfo& p = params[i];
        EXPECT_EQ(p.m_magic, 2121);
        const char* name = p.m_name;  // packed record: copy the pointers out
        const char* list = p.m_valueList;
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(p.m_valueType, c.type) << c.name;
        EXPECT_EQ(p.m_minimum, c.minimum) << c.name;
        EXPECT_EQ(p.m_maximum, c.maximum) << c.name;
        EXPECT_EQ(p.m_default, c.defaultValue) << c.name;
        EXPECT_EQ(p.m_index, int16_t(i));
        EXPECT_EQ(p.m_flags & 3, 3) << c.name;
        EXPECT_EQ(p.m_layerMask, -1);
        EXPECT_EQ(p.m_displayMode, 0u);
        EXPECT_EQ(p.m_factor, 1.0f);
        EXPECT_EQ(p.m_offset, 0.0f);
        if (c.list)
            EXPECT_STREQ(list, c.list);
        else
            EXPECT_EQ(list, nullptr) << c.name;
    }
    char text[32];
    params[0].toString(text, 0.0f, sizeof text);
    EXPECT_STREQ(text, "GENERIC8580");
    // Index 12 is the ADSR list, and value 2 picks its third name, counting from 0.
    params[12].toString(text, 2.0f, sizeof text);
    EXPECT_STREQ(text, "Exp DR, HW Bugs");
}

// Modes 0 and 1 decay linearly, 1 and 4 set the fast attack from zero, and of the five listed
// modes 2 alone is not fast. Mode 9 lies past the list and ends up like 2, and so do the modes
// tried on a chip that is no synth voice.
TEST(SIDEmu, AdsrBehaviorSetsTheEnvelopeModes) {
    struct Case {
        bool synth;
        float mode;
        bool fast, fastA0, linear;
    };
    const Case cases[] = {
        {true, 0, true, false, true},    {true, 1, true, true, true},
        {true, 2, false, false, false},  {true, 3, true, false, false},
        {true, 4, true, true, false},    {false, 1, false, false, false},
        {false, 4, false, false, false}, {true, 9, false, false, false},
    };
    for (const Case& c : cases) {
        auto chip = makeChip();
        chip->setSynthVoice(c.synth);
        chip->setChipParameter(SIDEmu::kADSRBehavior, c.mode);
        for (int v = 0; v < 3; ++v) {
            const SIDEnvelope& e = chip->voice(v).envelope;
            EXPECT_EQ(e.fastMode, c.fast) << c.synth << " " << c.mode;
            EXPECT_EQ(e.fastAttackFromZero, c.fastA0) << c.synth << " " << c.mode;
            EXPECT_EQ(e.linearDecay, c.linear) << c.synth << " " << c.mode;
            EXPECT_EQ(e.catchShortGates, c.fast) << c.synth << " " << c.mode;
        }
    }
    // A chip left alone keeps the constructed modes.
    auto plain = makeChip();
    // None of the cases above gives this pair, fastMode off with catchShortGates on, so it shows
    // that neither construction nor init applies one of the modes.
    EXPECT_FALSE(plain->voice(0).envelope.fastMode);
    EXPECT_TRUE(plain->voice(0).envelope.catchShortGates);
}

// Registers 0 to 24 go back to 0 by ordinary writes, so the cutoff and the bus value follow. The
// extended registers tested, 27 and 29, keep their values, the filter's memory is cleared and the
// phase returns to 0x555555. Playing a filtered voice first gives reset something to clear.
TEST(SIDEmu, ResetClearsSoundRegistersAndKeepsTheExtendedOnes) {
    auto chip = makeChip();
    chip->setSynthVoice(true);
    const std::vector<Write> setup =
        voiceOn(0, 0x1234, 2, 0x345) +
        std::vector<Write>{
            {0, 22, 0x77}, {0, 23, 0xF5}, {0, 24, 0x3F}, {0, 29, 0x80}, {0, 27, 0x01}};
    renderScript(*chip, setup, 5000, 256);
    chip->reset();
    for (int reg = 0; reg <= 24; ++reg) EXPECT_EQ(chip->registerValue(reg), 0) << reg;
    EXPECT_EQ(chip->registerValue(29), 0x80);
    EXPECT_EQ(chip->registerValue(27), 0x01);
    EXPECT_EQ(chip->filterCutoff(), 0);
    EXPECT_EQ(chip->linearFilter().lpState, 0.0f);
    EXPECT_EQ(chip->linearFilter().bpState, 0.0f);
    EXPECT_EQ(chip->voice(0).frequency, 0);
    EXPECT_EQ(chip->voice(0).accumulator, 0x555555u);
    EXPECT_EQ(chip->readRegister(0), 0);  // the last of the clearing writes left 0 on the bus
    // Silent again: volume 0 puts out the pivot.
    const std::vector<int32_t> out = renderScript(*chip, {}, 1000, 256);
    EXPECT_EQ(out.back(), 4210420);
}

namespace {

// A 6581-type profile with flat DAC tables and a simple filter model.
struct Measured6581 {
    // Chips keep pointers into the voice tables in here and do not copy them, so an instance has
    // to be declared before the chips that use it and stay where it is while they live.
    SIDChipProfile profile;
    SIDFilterModel model;

    Measured6581() {
        profile.is8580 = 0;
        profile.mixPivot = 2.5f;
        profile.mixLevel = 0.9f;
        profile.mixPolarity = -1.0f;
        profile.hasDcTable = 1;
        // The low three bits of the index are the filter mode. Routing and 3OFF make no difference
        // to the mixer DC in this profile.
        for (int k = 0; k < 128; ++k) profile.dcTable[size_t(k)] = 3.0f + 0.01f * float(k % 8);
        for (int k = 128; k < 144; ++k) profile.dcTable[size_t(k)] = 0.02f * float(k - 128);
        profile.voices.resize(3);
        // The wave table climbs in a straight line from -1024 to 1023, the envelope table from 0
        // to 65280.
        for (SIDVoiceTables& v : profile.voices) {
            for (int i = 0; i < 4096; ++i) v.waveDac[size_t(i)] = int16_t(i / 2 - 1024);
            for (int i = 0; i < 256; ++i) v.envelopeDac[size_t(i)] = i * 256;
        }
        for (float& t : model.aug2Table) t = 1.0f;
        for (int r = 0; r < 16; ++r) model.inverseQ[size_t(r)] = 0.8f;
    }
};

}  // namespace

// With the profile the voices read its own tables, which the equal data pointers show, and lose
// the one-cycle output lag of the 8580. At volume 0 the output is the profile's pivot, 2.5 * 2^20
// = 2621440 counts. The tone starts on the filter, gets the band-pass added at 3000 and leaves the
// filter at 5000, so the block sizes are compared on both paths.
TEST(SIDEmu, A6581ProfileUsesItsDcTableAndTableFilter) {
    Measured6581 m;
    auto chip = makeChip();
    chip->applyProfile(m.profile, &m.model);
    EXPECT_FALSE(chip->is8580());
    EXPECT_EQ(chip->voice(0).envelope.waveDac, m.profile.voices[0].waveDac.data());
    EXPECT_FALSE(chip->voice(1).oneCycleDelay);
    EXPECT_FLOAT_EQ(chip->currentVolumePivot(), 2.5f);

    const std::vector<int32_t> silent = renderScript(*chip, {{0, 24, 0x00}}, 500, 256);
    EXPECT_EQ(silent.back(), int32_t(std::floor(2.5 * 1048576.0 + 0.5)));

    // A routed voice goes through the table filter; block size still does not matter.
    const std::vector<Write> tone =
        voiceOn(0, 0x0900, 2, 0) +
        std::vector<Write>{
            {0, 22, 0x60}, {0, 23, 0x31}, {0, 24, 0x1F}, {3000, 24, 0x3F}, {5000, 23, 0x30}};
    std::vector<std::vector<int32_t>> runs;
    for (uint64_t block : {1u, 7u, 256u}) {
        auto c = makeChip();
        c->applyProfile(m.profile, &m.model);
        runs.push_back(renderScript(*c, tone, 8000, block));
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(runs[0], runs[2]);
    EXPECT_GT(acRms(runs[0], 1000), 1000.0);
}

// Each change has to reach all three voices. A value past the last mode and a negative one both
// end at mode 31. The 0 comes last because it must bring the built-in tables back after other
// modes were in use.
TEST(SIDEmu, CombineWaveModeRetablesEveryVoice) {
    auto chip = makeChip();
    const SIDVoice& v = chip->voice(1);
    const SIDCombinedTableSet builtin = combinedTablesOf(builtinCombinedWaves(4));
    for (int k = 0; k < 4; ++k) EXPECT_EQ(v.combinedTables[k], builtin[size_t(k)]);

    struct Case {
        float value;
        uint64_t mode;  // set expected, 0 for the built-in tables
    };
    const Case cases[] = {{1, 1}, {20, 20}, {31, 31}, {40, 31}, {-3, 31}, {0, 0}};
    for (const Case& c : cases) {
        chip->setChipParameter(SIDEmu::kCombineWave, c.value);
        for (int voice = 0; voice < 3; ++voice) {
            const SIDVoice& each = chip->voice(voice);
            EXPECT_EQ(each.combineMode, c.mode != 0) << c.value;
            EXPECT_FALSE(each.pulseSawFold);
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(each.combinedTables[k],
                          c.mode ? combineWaveTable(c.mode, k) : builtin[size_t(k)])
                    << c.value << " table " << k;
        }
    }
}

TEST(SIDEmu, AndModeTurnsPulseTriangleIntoTriangle) {
    // "AND" gives waveform 5 the pure triangle; with the pulse gate held open
    // (width 0) it must sound exactly like waveform 1.
    auto render = [](uint8_t waveform, float mode) {
        auto chip = makeChip();
        chip->setChipParameter(SIDEmu::kCombineWave, mode);
        return renderScript(
            *chip, voiceOn(0, 0x1234, waveform, 0) + std::vector<Write>{{0, 24, 0x0F}}, 20000, 256);
    };
    // Waveform 5 is triangle plus pulse. The last check shows that the built-in tables give it
    // another shape, so the match before it is the work of mode 1.
    const std::vector<int32_t> triangle = render(1, 0);
    EXPECT_EQ(render(5, 1), triangle);
    EXPECT_NE(render(5, 0), triangle);
}

// Full level scales the wave by 65280 and the leak by 33, so the leak should measure 33 / 65280,
// about 0.0005 of the full tone, within 5 percent. Both scripts use frequency 0x1000 and the
// sawtooth, so the level is what differs between them. With the leak off, level 0 has to be
// silent.
TEST(SIDEmu, OscLeakKeepsASilentVoiceFaintlyAudible) {
    // A sawtooth whose gate never opens: level 0 all the time.
    const std::vector<Write> ungated = {{0, 0, 0x00}, {0, 1, 0x10}, {0, 4, 0x20}, {0, 24, 0x0F}};
    auto rms = [&](const std::vector<Write>& script, bool leak) {
        auto chip = makeChip();
        chip->setChipParameter(SIDEmu::kOscLeak, leak ? 1.0f : 0.0f);
        return acRms(renderScript(*chip, script, 40000, 256), 10000);
    };
    EXPECT_LT(rms(ungated, false), 1.0);
    const double full = rms(voiceOn(0, 0x1000, 2, 0) + std::vector<Write>{{0, 24, 0x0F}}, false);
    // Leak offset 33 against the envelope DAC's 65280 at full level.
    EXPECT_NEAR(rms(ungated, true) / full, 33.0 / 65280.0, 0.05 * 33.0 / 65280.0);
}

// swallowFilterPop asks the table filter for a reseed whatever the setting.
// swallowFilterPopIfModsOnly does nothing at setting 0, and at 1 it reaches both filter models.
// Both flags are read on the same 6581-type chip, since a chip holds both models.
TEST(SIDEmu, FilterPopRequestsReseedTheRightModels) {
    struct Case {
        float filterPops;
        bool modsOnlyCall;
        bool tableReseed, svfReseed;
    };
    const Case cases[] = {{0, false, true, false},
                          {1, false, true, false},
                          {0, true, false, false},
                          {1, true, true, true}};
    for (const Case& c : cases) {
        Measured6581 m;
        auto chip = makeChip();
        chip->applyProfile(m.profile, &m.model);
        renderScript(*chip, {}, 10, 10);  // a render settles the reseed that init leaves
        // A flag still set from before would pass for the effect of the call, so the case stops
        // here if it is not clear.
        ASSERT_FALSE(chip->tableModelFilter().reseedPending);
        chip->setChipParameter(SIDEmu::kFilterPops, c.filterPops);
        if (c.modsOnlyCall)
            chip->swallowFilterPopIfModsOnly();
        else
            chip->swallowFilterPop();
        EXPECT_EQ(chip->tableModelFilter().reseedPending, c.tableReseed) << c.filterPops;
        EXPECT_EQ(chip->linearFilter().reseedPending, c.svfReseed) << c.filterPops;
    }
}

// The listener reads the pivot inside the callback, which is how the test sees the order: if the
// switch came first, the new profile's value would show there. Model 18 twice gives one notice,
// and -4 is taken as 0, so the 0 after it is no change either.
TEST(SIDEmu, ModelChangesAreToldToThePopListenerFirst) {
    struct Listener : SwallowPopListener {
        std::vector<int64_t> told;
        const SIDEmu* chip = nullptr;
        std::vector<float> pivotWhenTold;
        void swallowPop(int64_t model) override {
            told.push_back(model);
            pivotWhenTold.push_back(chip->currentVolumePivot());
        }
    };
    // Must live as long as the chip: after the switch to `other8580`, which has no voice tables,
    // the voices still point into this profile.
    Measured6581 m;
    SIDChipProfile other8580;
    other8580.is8580 = 1;
    other8580.mixPivot = 3.75f;
    auto chip = makeChip();
    Listener listener;
    listener.chip = chip.get();
    chip->setPopListener(&listener);

    chip->selectModel(18, m.profile, &m.model);
    chip->selectModel(18, m.profile, &m.model);  // the same model: no second notice
    chip->selectModel(-4, other8580, nullptr);   // negative counts as model 0
    chip->selectModel(0, other8580, nullptr);
    EXPECT_EQ(listener.told, (std::vector<int64_t>{18, 0}));
    // Told before the switch: the old chip's pivot was still in place.
    EXPECT_FLOAT_EQ(listener.pivotWhenTold[0], 4.0153694f);
    EXPECT_FLOAT_EQ(listener.pivotWhenTold[1], 2.5f);
    EXPECT_TRUE(chip->is8580());
    EXPECT_FLOAT_EQ(chip->currentVolumePivot(), 3.75f);
    EXPECT_TRUE(chip->voice(0).oneCycleDelay);
    // The 8580 profile's curve went into the linear filter.
    EXPECT_FLOAT_EQ(chip->linearFilter().points[3].cutoff, 10000.0f);
    EXPECT_FLOAT_EQ(chip->linearFilter().inverseQ[15], 0.5f);
    // A profile without voice tables leaves the ones in use.
    EXPECT_EQ(chip->voice(2).envelope.waveDac, m.profile.voices[2].waveDac.data());
}

namespace {

// A 6581-type chip whose filter model has shape everywhere: conductance
// tables that vary along and across the cutoff points, bleeds, quirks and a
// curve clip, with DAC tables that are not straight lines.
struct Shaped6581 {
    SIDChipProfile profile;
    SIDFilterModel model;

    Shaped6581() {
        profile.is8580 = 0;
        profile.mixPivot = 2.75f;
        profile.mixLevel = 0.85f;
        profile.mixPolarity = -1.0f;
        profile.hasDcTable = 1;
        profile.filterInDcScale = 1.25f;
        profile.fdcbBias = 0.015f;
        profile.fvobBias = -0.02f;
        // The legacy and the tuned gains differ in all three places, so taking one set for the
        // other changes the samples.
        profile.legacyFilterOutputGains = {0.6f, 0.45f, 0.3f};
        profile.tunedFilterOutputGains = {0.8f, 0.55f, 0.4f};
        for (int k = 0; k < 128; ++k)
            profile.dcTable[size_t(k)] = 2.9f + 0.013f * float(k % 8) - 0.007f * float(k / 8 % 8);
        // The filter's part of the table depends on the mode alone; 3OFF, which selects its second
        // half, changes nothing here. In the mixer part above, both the mode and the routing move
        // the DC.
        for (int k = 128; k < 144; ++k) profile.dcTable[size_t(k)] = 0.017f * float(k % 8) + 0.1f;
        profile.voices.resize(3);
        // The wave table is a piece of a sine, raised by 3 per voice so that tables swapped
        // between voices would show. The envelope table bends upward and ends at 255 * 250 + 1625
        // = 65375.
        for (size_t v = 0; v < 3; ++v) {
            for (int i = 0; i < 4096; ++i)
                profile.voices[v].waveDac[size_t(i)] =
                    int16_t(std::lround(1500.0 * std::sin((i - 1900) / 1400.0) + 3.0 * double(v)));
            for (int i = 0; i < 256; ++i)
                profile.voices[v].envelopeDac[size_t(i)] = int32_t(i * 250 + (i * i) / 40);
        }
        // A cutoff point has 4096 entries, and here its second 2048 repeat the first. The values
        // stay above 0: the constant part is at least 0.35 and the wave takes off at most 0.3.
        for (size_t i = 0; i < model.aug2Table.size(); ++i) {
            const double point = double(i / 4096), pos = double(i % 2048);
            model.aug2Table[i] =
                float(0.35 + 0.05 * point + 0.3 * std::sin(pos / 300.0) * std::cos(point / 3.0));
        }
        // Cutoffs rise from point to point, from 150 at p = 0 to 150 + 10500 + 4500 = 15150 at p =
        // 15, while inverseQ falls from 1.1 to 0.2.
        for (int p = 0; p < 16; ++p) {
            SIDResonancePoint& r = model.resonancePoints[size_t(p)];
            r.cutoff = 150.0f + 700.0f * float(p) + 20.0f * float(p * p);
            r.baseInverseQ = 0.3f + 0.02f * float(p);
            r.bleedHpf = 0.01f * float(p % 3);
            r.bleedBpf = -0.005f * float(p % 4);
            model.inverseQ[size_t(p)] = 1.1f - 0.06f * float(p);
        }
        model.bleedOffsetBpf = 0.02f;
        model.bleedOffsetHpf = -0.03f;
        model.quirkFlag = 1;
        model.quirkOffsetA = 0.02f;
        model.quirkOffsetB = 0.005f;
        model.adjustInputGain = 1.1f;
        model.adjustInputBias = 0.05f;
        model.adjustOutputLpfBias = 0.01f;
        model.adjustOutputGain = 0.9f;
        model.curveClip = 9.5f;
    }
};

// One step of a long register and parameter script.
struct ScriptStep {
    // Register writes and parameter changes share one list, so their order within a cycle is kept.
    // Register values stay within 0 to 255, which a float holds exactly.
    uint64_t cycle;
    int target;  // register number, or kParameterBase + chip parameter index
    float value;
};
// Lies above 31, the highest register number the scripts write, so `target` alone tells the two
// kinds of step apart.
constexpr int kParameterBase = 100;

// Random but repeatable: every voice register with gates, TEST, couplings,
// combined and noise waveforms, filter settings and chip parameters. A loud
// script keeps every voice on the filter with high resonance at full volume.
std::vector<ScriptStep> randomScript(uint32_t seed, uint64_t total, bool loud) {
    std::mt19937 rng(seed);
    // The standard fixes the sequence of mt19937, while a std::uniform_int_distribution may map it
    // differently in each library. Each call draws a number, so one draw added or removed changes
    // the steps after it and with them the expected checksums.
    auto pick = [&](uint32_t n) { return rng() % n; };
    const uint8_t waveforms[] = {1, 2, 4, 8, 3, 5, 6, 7, 9, 12, 0, 1, 2, 4, 4, 14};
    std::vector<ScriptStep> steps;
    for (uint64_t cycle = 0; cycle < total;) {
        const int voice = int(pick(3));
        const int base = voice * 7;
        const uint32_t action = pick(100);
        auto write = [&](int reg, uint32_t value) {
            steps.push_back({cycle, reg, float(value & 0xFF)});
        };
        auto parameter = [&](int index, float value) {
            steps.push_back({cycle, kParameterBase + index, value});
        };
        if (action < 30) {
            // The waveform takes the upper four bits. The gate is set in seven of ten writes, sync
            // and ring in one of ten each, TEST in one of 25.
            uint32_t control = uint32_t(waveforms[pick(16)]) << 4;
            if (pick(10) < 7) control |= 1;
            if (pick(10) == 0) control |= 2;
            if (pick(10) == 0) control |= 4;
            if (pick(25) == 0) control |= 8;
            write(base + 4, control);
        } else if (action < 45) {
            write(base + int(pick(2)), rng());
        } else if (action < 53) {
            write(base + 2 + int(pick(2)), rng());
        } else if (action < 63) {
            // Mostly quick rates, so that envelopes move within the script.
            write(base + 5 + int(pick(2)), rng() & (pick(2) ? 0x77 : 0xFF));
        } else if (action < 73) {
            write(21 + int(pick(2)), rng());
        } else if (action < 79) {
            // The OR with 0xC7 routes all three voices and keeps the resonance at 12 or more.
            write(23, loud ? rng() | 0xC7 : rng());
        } else if (action < 87) {
            // 0x1F means volume 15 with the low-pass on. A loud script uses it in each write to
            // register 24, the others in three of four; the rest get a random volume and whatever
            // modes the upper bits bring.
            write(24, (rng() & 0xF0) | (loud || pick(4) ? 0x1F : (rng() & 0x0F)));
        } else if (action < 91) {
            const int regs[] = {27, 29, 30, 31};
            // Half of these writes are 0, which for register 29 is full level, so a synth voice is
            // not turned down most of the time.
            write(regs[pick(4)], pick(2) ? 0 : rng());
        } else {
            switch (pick(12)) {
                case 0:
                case 1:
                    // One of four neighbouring filter parameters, set from -1 to 1 in quarters.
                    parameter(int(SIDEmu::kFilterDistGain + pick(4)),
                              float(int(pick(9)) - 4) / 4.0f);
                    break;
                case 2:
                    parameter(SIDEmu::kVolumeDCBias, float(int(pick(5)) - 2) / 20.0f);
                    break;
                case 3:
                    parameter(SIDEmu::kEmulate8580Clipping, float(pick(2)));
                    break;
                case 4:
                    parameter(int(SIDEmu::kVoice1Mute + pick(3)), float(pick(3) == 0));
                    break;
                case 5:
                    parameter(SIDEmu::kDigiMute, float(pick(3) == 0));
                    break;
                case 6:
                case 7:
                    parameter(SIDEmu::kADSRBehavior, float(pick(5)));
                    break;
                case 8:
                    parameter(SIDEmu::kCombineWave, pick(3) ? 0.0f : float(pick(32)));
                    break;
                case 9:
                    parameter(SIDEmu::kOscLeak, float(pick(2)));
                    break;
                default:
                    parameter(SIDEmu::kFilterPops, float(pick(2)));
                    break;
            }
        }
        // Nine gaps in ten are 1 to 700 cycles and one in ten is 2000 to 7999, about 815 on
        // average, so 150000 cycles hold around 180 steps. A gap is at least 1, so the loop ends
        // and no two steps share a cycle.
        cycle += pick(10) == 0 ? 2000 + pick(6000) : 1 + pick(700);
    }
    return steps;
}

// FNV-1a over the samples of a script rendered in ragged blocks, some of
// them longer than the chip's buffer.
uint64_t renderChecksum(SIDEmu& chip, const std::vector<ScriptStep>& script, uint64_t total,
                        uint32_t seed) {
    std::mt19937 rng(seed ^ 0x5EED);
    std::vector<int32_t> out(total, 0);
    int32_t* outputs[2] = {out.data(), nullptr};
    uint64_t now = 0;
    size_t next = 0;
    while (now < total) {
        while (next < script.size() && script[next].cycle <= now) {
            const ScriptStep& s = script[next++];
            if (s.target >= kParameterBase)
                chip.setChipParameter(uint64_t(s.target - kParameterBase), s.value);
            else
                chip.writeRegister(uint16_t(s.target), uint8_t(s.value));
        }
        // Three blocks in four are at most 40 cycles long and the rest at most 400, which goes
        // past the buffer of 256 that the checksum test sets up. The next step still cuts a block
        // short.
        uint64_t end = std::min(total, now + 1 + rng() % (rng() % 4 ? 40 : 400));
        if (next < script.size()) end = std::min(end, script[next].cycle);
        chip.render(outputs, end - now);
        outputs[0] += end - now;
        now = end;
    }
    uint64_t hash = 14695981039346656037ull;
    for (int32_t v : out) {
        // The bytes are taken low first by shifting, not read from memory, so the hash does not
        // depend on the machine's byte order.
        for (int byte = 0; byte < 4; ++byte) {
            hash ^= (uint32_t(v) >> (8 * byte)) & 0xFF;
            hash *= 1099511628211ull;
        }
    }
    return hash;
}

}  // namespace

// The render is tuned for speed stage by stage; none of that may move a single
// sample. These checksums were taken from the plain one-pass-per-stage render
// (floats are IEEE single precision without fused multiply-add, as on the
// x86-64 baseline). A deliberate change of the sound renews them.
TEST(SIDEmu, LongRandomScriptsKeepTheirExactOutput) {
    struct Case {
        const char* name;
        bool shaped6581;
        bool synthVoice;
        int32_t compatVersion;
        float filterGain;  // loud enough to reach the 8580 clipping
        uint32_t seed;
        uint64_t checksum;
    };
    const Case cases[] = {
        {"built-in 8580", false, false, 1010, 0.0f, 11, 0x47f601d1026a195a},
        {"built-in 8580, synth voice", false, true, 1010, 0.0f, 12, 0xce2d726439c2bf89},
        {"built-in 8580 into its clipping", false, false, 1010, 1.0f, 15, 0x0fbdc4cfbff0c61f},
        {"6581 table filter", true, false, 1010, 0.0f, 13, 0xcd350593e976866a},
        {"6581 table filter, legacy gains, synth voice", true, true, 1000, 0.5f, 14,
         0x80c0dc0ea793c264},
    };
    constexpr uint64_t kTotal = 150000;
    for (const Case& c : cases) {
        Shaped6581 shaped;
        auto chip = std::make_unique<SIDEmu>();
        ASSERT_EQ(chip->init(256, nullptr, c.compatVersion), 1);
        // What an ADSR mode does depends on whether the chip is a synth voice, so the envelope
        // modes are worked out after that is set and before the first render.
        chip->setSynthVoice(c.synthVoice);
        chip->updateADSRBehavior();
        if (c.shaped6581) chip->applyProfile(shaped.profile, &shaped.model);
        chip->setChipParameter(SIDEmu::kFilterGain, c.filterGain);
        // The loud case starts with all voices routed, resonance 15 and volume 15, without waiting
        // for the script's first writes to registers 23 and 24.
        if (c.filterGain > 0.75f) {
            chip->writeRegister(23, 0xF7);
            chip->writeRegister(24, 0x3F);
        }
        const uint64_t sum = renderChecksum(
            *chip, randomScript(c.seed, kTotal, c.filterGain > 0.75f), kTotal, c.seed);
        // A mismatch prints the new sum in hex next to the case name, in the form the table above
        // uses.
        EXPECT_EQ(sum, c.checksum) << c.name << std::hex << ": 0x" << sum;
    }
}

TEST(SIDEmu, ChipsRenderedTogetherGiveTheSamplesOfEachRenderedAlone) {
    // Two sets of the same chips: built-in 8580s on both outputs, a 6581-type chip, chips with
    // different buffer sizes and one never set up.
    constexpr int kChips = 7;
    constexpr uint64_t kTotal = 60000;
    // A joint render may cover up to 600 cycles, more than any of these sizes, and chips with
    // different sizes are handed in together.
    const uint64_t bufferCycles[kChips] = {256, 256, 100, 37, 256, 256, 300};
    Shaped6581 shaped;
    std::array<std::vector<std::unique_ptr<SIDEmu>>, 2> sets;
    std::array<std::vector<ScriptStep>, kChips> scripts;
    for (auto& set : sets) {
        for (int c = 0; c < kChips; ++c) {
            auto chip = std::make_unique<SIDEmu>();
            // Chip 5 gets writes and parameters like the rest but no init, so it must add nothing
            // in either set.
            if (c != 5) chip->init(bufferCycles[c], nullptr, 1010);
            if (c == 4) chip->applyProfile(shaped.profile, &shaped.model);
            chip->setOutputChannel(uint64_t(c % 2));
            chip->setChipParameter(SIDEmu::kFilterGain, 0.25f);
            set.push_back(std::move(chip));
        }
    }
    for (int c = 0; c < kChips; ++c)
        scripts[size_t(c)] = randomScript(uint32_t(40 + c), kTotal, c == 1);
    // Collects plain pointers for renderChips. The sets keep the ownership and have to outlive
    // them.
    auto order = [](std::vector<std::unique_ptr<SIDEmu>>& set) {
        std::vector<SIDEmu*> chips;
        for (auto& chip : set) chips.push_back(chip.get());
        return chips;
    };
    const std::vector<SIDEmu*> together = order(sets[0]);
    const std::vector<SIDEmu*> alone = order(sets[1]);

    std::array<std::vector<int32_t>, 2> outTogether, outAlone;
    for (auto* outs : {&outTogether, &outAlone})
        for (auto& o : *outs) o.assign(kTotal, 0);
    std::array<size_t, kChips> next{};
    std::mt19937 rng(99);
    for (uint64_t now = 0; now < kTotal;) {
        // One cut serves all chips: `end` is pulled in to the earliest next step of any script,
        // because no write can be applied in the middle of a joint render. Steps that are due go
        // to the same chip in both sets before either set renders.
        uint64_t end = std::min<uint64_t>(kTotal, now + 1 + rng() % 600);
        for (int c = 0; c < kChips; ++c) {
            const std::vector<ScriptStep>& script = scripts[size_t(c)];
            size_t& i = next[size_t(c)];
            for (; i < script.size() && script[i].cycle <= now; ++i) {
                for (auto& set : sets) {
                    if (script[i].target >= kParameterBase)
                        set[size_t(c)]->setChipParameter(
                            uint64_t(script[i].target - kParameterBase), script[i].value);
                    else
                        set[size_t(c)]->writeRegister(uint16_t(script[i].target),
                                                      uint8_t(script[i].value));
                }
            }
            if (i < script.size()) end = std::min(end, script[i].cycle);
        }
        // Chips on the same output add into one buffer, so the test compares sums and not single
        // chips. Each side has its own pair of buffers.
        int32_t* a[2] = {outTogether[0].data() + now, outTogether[1].data() + now};
        int32_t* b[2] = {outAlone[0].data() + now, outAlone[1].data() + now};
        SIDEmu::renderChips(together, a, end - now);
        for (SIDEmu* chip : alone) chip->render(b, end - now);
        now = end;
    }
    for (int channel = 0; channel < 2; ++channel)
        for (uint64_t k = 0; k < kTotal; ++k)
            ASSERT_EQ(outTogether[size_t(channel)][k], outAlone[size_t(channel)][k])
                << "output " << channel << " cycle " << k;
    // Both outputs carry sound, so the comparison saw every kind of chip at work.
    EXPECT_GT(acRms(outAlone[0], 0), 1000.0);
    EXPECT_GT(acRms(outAlone[1], 0), 1000.0);
}

namespace {

// A random script with long idle stretches: every gate closes with a quick release, then the chip
// waits while frequencies, pulse widths, waveforms (noise too), the filter and the volume keep
// changing, now and then with TEST, sync or ring on a silent voice; then notes play again.
std::vector<ScriptStep> scriptWithIdleStretches(uint32_t seed, uint64_t total) {
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return rng() % n; };
    std::vector<ScriptStep> steps = randomScript(seed, total, false);
    std::vector<ScriptStep> out;
    // Idle time is inserted, not laid over the notes: `shift` is the idle time so far and delays
    // all later steps. With the first cut at 20000 and 50000 idle cycles, a step due at 21000
    // comes out at 71000, so the result runs longer than `total`.
    uint64_t shift = 0;
    size_t next = 0;
    // The first playing stretch lasts 20000 cycles, the later ones 40000 to 99999. After the last
    // steps are copied the body still runs to its end, so the script closes with an idle stretch.
    for (uint64_t cycle = 20000; next < steps.size(); cycle += 40000 + pick(60000)) {
        for (; next < steps.size() && steps[next].cycle < cycle; ++next)
            out.push_back({steps[next].cycle + shift, steps[next].target, steps[next].value});
        const uint64_t idle = 30000 + pick(200000);
        uint64_t at = cycle + shift;
        const uint8_t waveforms[] = {0, 1, 2, 4, 8, 3, 5, 6, 1, 4, 8};
        for (int v = 0; v < 3; ++v) {
            // Release 0 to 2 goes in before the control write that closes the gate, so the
            // envelope falls at the quick rate from its first step.
            out.push_back({at, v * 7 + 6, float(pick(16) << 4 | pick(3))});
            out.push_back({at, v * 7 + 4, float(waveforms[pick(11)] << 4)});
        }
        for (uint64_t t = at + 1 + pick(3000); t < at + idle; t += 1 + pick(9000)) {
            const int v = int(pick(3));
            switch (pick(9)) {
                case 0:
                case 1:
                    out.push_back({t, v * 7 + int(pick(2)), float(rng() & 0xFF)});
                    break;
                case 2:
                    out.push_back({t, v * 7 + 2 + int(pick(2)), float(rng() & 0xFF)});
                    break;
                case 3: {
                    // A silent voice changes its waveform, now and then with TEST, sync or ring.
                    uint32_t control = uint32_t(waveforms[pick(11)]) << 4;
                    // This adds 2, 4 or 8, which are sync, ring and TEST. Bit 0 stays clear, so no
                    // step of an idle stretch opens a gate.
                    if (pick(6) == 0) control |= 2u << pick(3);
                    out.push_back({t, v * 7 + 4, float(control)});
                    break;
                }
                case 4:
                    out.push_back({t, 21 + int(pick(2)), float(rng() & 0xFF)});
                    break;
                case 5:
                    out.push_back({t, 23, float(rng() & 0xFF)});
                    break;
                case 6:
                    out.push_back({t, 24, float(rng() & 0xFF)});
                    break;
                case 7:
                    out.push_back({t, kParameterBase + int(SIDEmu::kOscLeak), float(pick(4) == 0)});
                    break;
                default:
                    out.push_back({t, kParameterBase + int(SIDEmu::kVolumeDCBias),
                                   float(int(pick(5)) - 2) / 20.0f});
                    break;
            }
        }
        // Back to a quiet leak, so that the next stretch can settle.
        out.push_back({at + idle, kParameterBase + int(SIDEmu::kOscLeak), 0.0f});
        shift += idle;
    }
    // Stable, so that steps of one cycle keep the order in which they were added: the leak reset
    // stays ahead of a script step due at the same cycle.
    std::stable_sort(out.begin(), out.end(),
                     [](const ScriptStep& a, const ScriptStep& b) { return a.cycle < b.cycle; });
    return out;
}

// Everything of an oscillator that carries from block to block.
std::vector<int64_t> oscillatorState(const SIDVoice& v) {
    // Widened to one type, so a single comparison covers the whole state. A new voice field that
    // lasts from block to block belongs in this list too, or the idle test will not notice when it
    // differs.
    return {v.accumulator,  v.accumulatorPrev, v.accumulatorPrev2, v.noiseShift,
            v.noiseLatch,   v.noiseOutput,     v.noiseResetCount,  v.noisePhase,
            v.noiseClocked, v.testPrev,        v.pendingOutput,    v.lastOutput};
}

}  // namespace

// The shortcuts of blocks that no voice is heard in against the per-cycle path: the same samples,
// the same OSC3 and ENV3 reads after every render call, over long scripts that go idle and wake
// up again, on the built-in 8580 as media chip and as synth voice and on a 6581-type chip.
TEST(SIDEmu, IdleBlocksGiveTheSamplesOfThePerCyclePath) {
    struct Case {
        const char* name;
        bool shaped6581;
        bool synthVoice;
        uint32_t seed;
    };
    const Case cases[] = {
        {"built-in 8580", false, false, 71},
        {"built-in 8580, synth voice", false, true, 72},
        {"6581 table filter", true, false, 73},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ScriptStep> script = scriptWithIdleStretches(c.seed, 600000);
        // Goes 50000 cycles past the last step, so that what the script leaves behind is compared
        // as well.
        const uint64_t total = script.back().cycle + 50000;
        Shaped6581 shaped;
        std::array<std::unique_ptr<SIDEmu>, 2> chips;
        for (int k = 0; k < 2; ++k) {
            chips[k] = std::make_unique<SIDEmu>();
            chips[k]->init(2048, nullptr, 1010);
            chips[k]->setSynthVoice(c.synthVoice);
            chips[k]->updateADSRBehavior();
            if (c.shaped6581) chips[k]->applyProfile(shaped.profile, &shaped.model);
        }
        // Chip 0 keeps the shortcuts; chip 1 goes cycle by cycle and is the reference. Setup,
        // writes and cuts are otherwise the same for both.
        chips[1]->setIdleShortcuts(false);
        std::array<std::vector<int32_t>, 2> out;
        for (auto& o : out) o.assign(total, 0);
        std::mt19937 rng(c.seed);
        size_t next = 0;
        for (uint64_t now = 0; now < total;) {
            for (; next < script.size() && script[next].cycle <= now; ++next) {
                const ScriptStep& s = script[next];
                for (auto& chip : chips) {
                    if (s.target >= kParameterBase)
                        chip->setChipParameter(uint64_t(s.target - kParameterBase), s.value);
                    else
                        chip->writeRegister(uint16_t(s.target), uint8_t(s.value));
                }
            }
            // Three blocks in four are at most 600 cycles and the rest at most 9000, which goes
            // past the buffer of 2048 when no step cuts them short.
            uint64_t end = std::min(total, now + 1 + rng() % (rng() % 4 ? 600 : 9000));
            if (next < script.size()) end = std::min(end, script[next].cycle);
            for (int k = 0; k < 2; ++k) {
                int32_t* outputs[1] = {out[k].data() + now};
                chips[k]->render(outputs, end - now);
            }
            // Compared after each render and not just at the end: phase and noise state can drift
            // unheard while a voice is silent. A failure here names the end of the first block in
            // which it shows.
            ASSERT_EQ(chips[0]->readRegister(27), chips[1]->readRegister(27)) << "OSC3 at " << end;
            ASSERT_EQ(chips[0]->readRegister(28), chips[1]->readRegister(28)) << "ENV3 at " << end;
            for (int v = 0; v < 3; ++v)
                ASSERT_EQ(oscillatorState(chips[0]->voice(v)), oscillatorState(chips[1]->voice(v)))
                    << "voice " << v << " at " << end;
            now = end;
        }
        for (uint64_t k = 0; k < total; ++k) ASSERT_EQ(out[0][k], out[1][k]) << "cycle " << k;
        // The shortcuts did most of the idle work, and the comparison saw sound as well.
        EXPECT_GT(chips[0]->settledCycleCount(), total / 4);
        // Zero confirms that the reference took no shortcut.
        EXPECT_EQ(chips[1]->settledCycleCount(), 0u);
        EXPECT_GT(acRms(out[1], 0), 1000.0);
    }
}

// Chips rendered together with the shortcuts against each chip rendered alone cycle by cycle:
// settled chips add their values once per output, summed, and give the same samples.
TEST(SIDEmu, IdleChipsRenderedTogetherAddUpAsEachAlone) {
    constexpr int kChips = 5;
    // The scripts run longer than this because of the inserted idle time; steps due later are left
    // out.
    constexpr uint64_t kTotal = 400000;
    std::array<std::vector<ScriptStep>, kChips> scripts;
    std::array<std::array<std::unique_ptr<SIDEmu>, kChips>, 2> sets;
    for (int c = 0; c < kChips; ++c)
        scripts[size_t(c)] = scriptWithIdleStretches(uint32_t(90 + c), kTotal);
    for (int s = 0; s < 2; ++s) {
        for (int c = 0; c < kChips; ++c) {
            auto chip = std::make_unique<SIDEmu>();
            chip->init(2048, nullptr, 1010);
            // Odd chips are synth voices and chip 4 is the one on output 1. Output 0 therefore
            // sums four chips, which settle and wake at different times, while output 1 carries a
            // single one.
            chip->setSynthVoice(c % 2 == 1);
            chip->updateADSRBehavior();
            chip->setOutputChannel(uint64_t(c == 4));
            chip->setIdleShortcuts(s == 0);
            sets[size_t(s)][size_t(c)] = std::move(chip);
        }
    }
    std::vector<SIDEmu*> together;
    for (auto& chip : sets[0]) together.push_back(chip.get());
    std::array<std::array<std::vector<int32_t>, 2>, 2> out;
    for (auto& set : out)
        for (auto& o : set) o.assign(kTotal, 0);
    std::array<size_t, kChips> next{};
    std::mt19937 rng(5);
    for (uint64_t now = 0; now < kTotal;) {
        uint64_t end = std::min<uint64_t>(kTotal, now + 1 + rng() % 6000);
        for (int c = 0; c < kChips; ++c) {
            const std::vector<ScriptStep>& script = scripts[size_t(c)];
            size_t& i = next[size_t(c)];
            for (; i < script.size() && script[i].cycle <= now; ++i) {
                for (auto& set : sets) {
                    SIDEmu& chip = *set[size_t(c)];
                    if (script[i].target >= kParameterBase)
                        chip.setChipParameter(uint64_t(script[i].target - kParameterBase),
                                              script[i].value);
                    else
                        chip.writeRegister(uint16_t(script[i].target), uint8_t(script[i].value));
                }
            }
            if (i < script.size()) end = std::min(end, script[i].cycle);
        }
        int32_t* a[2] = {out[0][0].data() + now, out[0][1].data() + now};
        int32_t* b[2] = {out[1][0].data() + now, out[1][1].data() + now};
        SIDEmu::renderChips(together, a, end - now);
        for (auto& chip : sets[1]) chip->render(b, end - now);
        now = end;
    }
    for (int channel = 0; channel < 2; ++channel)
        for (uint64_t k = 0; k < kTotal; ++k)
            ASSERT_EQ(out[0][size_t(channel)][k], out[1][size_t(channel)][k])
                << "output " << channel << " cycle " << k;
    // Checked chip by chip, so that one that hardly settles is not hidden by the others.
    for (auto& chip : sets[0]) EXPECT_GT(chip->settledCycleCount(), kTotal / 10);
}

// One voice held at its sustain level off the filter, the others silent: the blocks go through
// the held voice's output table, pulse samples four at a time. Against the per-cycle path over
// pulse-width, waveform, TEST and volume changes between blocks of every length.
TEST(SIDEmu, HeldVoiceBlocksGiveTheSamplesOfThePerCyclePath) {
    struct Case {
        const char* name;
        bool synthVoice;
        uint32_t seed;
    };
    const Case cases[] = {{"media chip", false, 81}, {"synth voice", true, 82}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<std::unique_ptr<SIDEmu>, 2> chips;
        for (int k = 0; k < 2; ++k) {
            chips[k] = std::make_unique<SIDEmu>();
            chips[k]->init(2048, nullptr, 1010);
            chips[k]->setSynthVoice(c.synthVoice);
            chips[k]->updateADSRBehavior();
        }
        chips[1]->setIdleShortcuts(false);
        auto write = [&](uint16_t reg, uint8_t value) {
            for (auto& chip : chips) chip->writeRegister(reg, value);
        };
        // Frequency 0x2137, width 0x800, attack and decay 0. Sustain 10 stands for level 10 * 17 =
        // 170, which the envelope reaches soon after the last write opens the gate and then holds,
        // as the held-voice path needs.
        write(0, 0x37);
        write(1, 0x21);
        write(2, 0x00);
        write(3, 0x08);
        write(5, 0x00);
        write(6, 0xA0);  // sustain 170
        write(24, 0x0F);
        write(4, 0x41);
        std::mt19937 rng(c.seed);
        auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
        constexpr uint64_t kTotal = 1'500'000;
        std::array<std::vector<int32_t>, 2> out;
        for (auto& o : out) o.assign(kTotal, 0);
        // Pulses mostly, now and then a waveform with other sample values, TEST or a pulse of
        // width 0 or 4095 (always high, always low).
        const uint8_t controls[] = {0x41, 0x41, 0x41, 0x49, 0x11, 0x21, 0x51, 0x41, 0x81};
        for (uint64_t now = 0; now < kTotal;) {
            switch (pick(6)) {
                case 0:
                    // The control values all have the gate bit set, so the envelope stays at its
                    // sustain level through these changes.
                    write(4, controls[pick(sizeof controls)]);
                    break;
                case 1:
                    write(2, uint8_t(rng()));
                    write(3, uint8_t(pick(3) == 0 ? (pick(2) ? 0x00 : 0x0F) : rng() & 0x0F));
                    break;
                case 2:
                    // Volume 8 to 15 with the mode bits clear. Register 23 is not written in this
                    // test, so the voice stays off the filter.
                    write(24, uint8_t(0x08 + pick(8)));
                    break;
                case 3:
                    write(0, uint8_t(rng()));
                    break;
                default:
                    break;  // the same settings again: the table is reused
            }
            // A quarter of the blocks are 1 to 7 cycles long, which covers the samples left over
            // after groups of four: 7 is one group and 3 more. The others run up to 5000, past the
            // buffer.
            const uint64_t n = std::min(kTotal - now, uint64_t(1 + pick(pick(4) ? 5000 : 7)));
            for (int k = 0; k < 2; ++k) {
                int32_t* outputs[1] = {out[k].data() + now};
                chips[k]->render(outputs, n);
            }
            now += n;
        }
        for (uint64_t k = 0; k < kTotal; ++k) ASSERT_EQ(out[0][k], out[1][k]) << "cycle " << k;
        // More than half of the cycles must have gone through the shortcuts, or the comparison
        // above would mostly set the per-cycle path against itself.
        EXPECT_GT(chips[0]->settledCycleCount(), kTotal / 2);
        EXPECT_GT(acRms(out[1], 0), 1000.0);
    }
}
