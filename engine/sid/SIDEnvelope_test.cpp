#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "engine/sid/SIDEnvelope.h"
#include "engine/sid/SIDVoice.h"

namespace {

constexpr int kPeriods[16] = {9,   32,  63,   95,   149,  220,   267,   313,
                              392, 977, 1954, 3126, 3907, 11720, 19532, 31251};

// A wave DAC of 512 everywhere makes each output sample equal the envelope DAC value
// (level * 256 with the built-in table), so the level driving the DAC can be read back.
const int16_t* flatWaveDac() {
    static const std::array<int16_t, 4096> t = [] {
        std::array<int16_t, 4096> a{};
        a.fill(512);
        return a;
    }();
    return t.data();
}

// Renders n cycles and returns the level that drove the DAC in each of them.
std::vector<int> renderLevels(SIDEnvelope& e, int n) {
    std::vector<int32_t> s(n, 0);
    e.render(s.data(), n, 0.0f);
    std::vector<int> levels(n);
    for (int i = 0; i < n; ++i) levels[i] = s[i] / 256;
    return levels;
}

// Runs n cycles whose output does not matter.
void advance(SIDEnvelope& e, int n) {
    std::vector<int32_t> s(n, 0);
    e.render(s.data(), n, 0.0f);
}

// Cycles (from the start of the rendered run) in which the driving level changed.
std::vector<int> changeCycles(const std::vector<int>& levels, int first) {
    std::vector<int> at;
    int prev = first;
    for (size_t i = 0; i < levels.size(); ++i) {
        if (levels[i] != prev) at.push_back(static_cast<int>(i));
        prev = levels[i];
    }
    return at;
}

SIDEnvelope flatEnvelope(bool fast, bool linear = false) {
    SIDEnvelope e;
    e.waveDac = flatWaveDac();
    e.fastMode = fast;
    e.linearDecay = linear;
    return e;
}

// ---------------------------------------------------------------------------------------------
// Slow reference: the generator cycle by cycle, step by step, as the chip does it. No runs,
// no skipping, no shared code with the implementation.
struct RefEnvelope {
    int attack = 0, decay = 0, sustain = 0, release = 0;
    bool attacking = false, gate = false, gateSeen = false;
    int level = 0, rateCounter = 0;
    bool rateMatched = false;
    int expCounter = 0, expPeriod = 1;
    bool stepPending = false, holdZero = true, stepped = false, attackDone = false;
    int dacLevel1 = 0, dacLevel2 = 0;
    bool fastMode = false, catchShortGates = true, fastAttackFromZero = false, linearDecay = false;
    const int16_t* waveDac = nullptr;
    const int32_t* envelopeDac = nullptr;
    // What the script went through, so a test can tell it reached the rare paths.
    int counterWraps = 0, freezes = 0, caughtGates = 0, levelWraps = 0, attackFreezes = 0;

    static int expTable(int l) {
        switch (l) {
            case 255:
                return 1;
            case 93:
                return 2;
            case 54:
                return 4;
            case 26:
                return 8;
            case 14:
                return 16;
            case 6:
                return 30;
            case 0:
                return 1;
            default:
                return 0;
        }
    }

    void writeGate(bool on) {
        if (fastMode) {
            if (gate && !on) attacking = false;
            if (!gate && on) {
                attacking = true;
                if (attack == 0 && fastAttackFromZero) level = 255;
            }
        } else if (catchShortGates) {
            if (on != gate && gate != gateSeen) {
                ++caughtGates;
                if (gateSeen) {
                    attacking = false;
                    gateSeen = false;
                } else {
                    attacking = true;
                    gateSeen = true;
                    holdZero = false;
                }
            }
        }
        gate = on;
    }

    int out(int sample, int e, int g) const {
        return static_cast<int>((static_cast<int64_t>(waveDac[sample]) * (e + g)) >> 9);
    }

    void render(int32_t* s, int n, int g) {
        // Cycle-exact: a gate edge not yet acted on leaves the period of the phase before it.
        const bool sustained = fastMode ? gate : gateSeen;
        int P = kPeriods[attacking ? attack : (sustained ? decay : release)];
        const int S = sustain * 17;
        for (int i = 0; i < n; ++i) {
            if (fastMode)
                fastCycle(s[i], g, P, S);
            else
                exactCycle(s[i], g, P, S);
        }
    }

    // One cycle of the fast modes: hold the level for the period, then step.
    void fastCycle(int32_t& sample, int g, int& P, int S) {
        sample = out(sample, envelopeDac[level], g);
        if (rateCounter < P) {
            ++rateCounter;
            return;
        }
        rateCounter = 1;
        bool updatePeriod = true;
        if (attacking && gate) {
            if (level == 255) {
                attacking = false;
                P = kPeriods[decay];
                expPeriod = 1;
                expCounter = 0;
                updatePeriod = false;
            } else {
                level += 1;
                expCounter = 0;
            }
        } else {
            bool fall = false;
            if (!linearDecay) {
                if (expCounter + 1 < expPeriod) {
                    expCounter += 1;
                } else {
                    expCounter = 0;
                    fall = level > S || !gate;
                }
            } else {
                if (expPeriod > expCounter)
                    expCounter += 1;
                else
                    fall = level > S || !gate;
            }
            if (fall) {
                if (level == 0) {
                    expPeriod = 1;
                    updatePeriod = false;
                } else {
                    level -= 1;
                }
            }
        }
        if (updatePeriod && expTable(level) != 0) expPeriod = expTable(level);
    }

    void exactCycle(int32_t& sample, int g, int& P, int S) {
        const int L = level;
        const bool wasStepped = stepped;
        const bool wasAttackDone = attackDone;
        // 1
        sample = out(sample, envelopeDac[dacLevel2], g);
        // 2
        bool match = false;
        if (rateCounter == P) {
            rateCounter = 1;
            match = true;
        } else {
            rateCounter += 1;
            if (rateCounter == 0x7FFF) {
                rateCounter = 0;
                ++counterWraps;
            }
        }
        // 3
        attackDone = wasStepped && L != 0 && L == 255;
        // 4
        bool step = false;
        if (stepPending && !holdZero) {
            if (attacking) {
                level = (L + 1) & 255;
                step = true;
            } else if (!gate) {
                level = (L - 1) & 255;
                levelWraps += L == 0;
                step = true;
            } else if (L != S) {
                level = L - 1;
                step = true;
            }
        }
        stepped = step;
        // 5
        if (expCounter == expPeriod) {
            expCounter = 0;
            stepPending = true;
        } else if (rateMatched) {
            if (expPeriod == 1 || attacking) {
                expCounter = 0;
                stepPending = true;
            } else {
                expCounter = expCounter == 31 ? 0 : expCounter + 1;
                stepPending = false;
            }
        } else {
            stepPending = false;
        }
        // 6
        if (gate && !gateSeen) {
            attacking = true;
            gateSeen = true;
            P = kPeriods[attack];
            holdZero = false;
        } else if (!gate && gateSeen) {
            attacking = false;
            gateSeen = false;
            P = kPeriods[release];
        }
        // 7
        if (wasStepped && L == 0) {
            freezes += !holdZero;
            attackFreezes += attacking && !holdZero;
            holdZero = true;
        }
        // 8
        if (wasAttackDone) {
            attacking = false;
            P = kPeriods[gate ? decay : release];
        }
        // 9
        if (expTable(L) != 0) expPeriod = expTable(L);
        // 10
        dacLevel2 = dacLevel1;
        dacLevel1 = L;
        rateMatched = match;
    }

    int outputLevel() const { return fastMode ? level : dacLevel2; }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

TEST(SIDEnvelopeTables, BuiltinWaveDacMeetsItsAnchors) {
    const int16_t* dac = SIDEnvelope::builtinWaveDac();
    const int16_t first[8] = {-380, -380, -380, -379, -379, -378, -378, -377};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(dac[i], first[i]) << "entry " << i;
    EXPECT_EQ(dac[2048], 449);
    EXPECT_EQ(dac[4095], 1279);
    std::vector<int> zeros;
    for (int i = 0; i < 4096; ++i)
        if (dac[i] == 0) zeros.push_back(i);
    EXPECT_EQ(zeros, (std::vector<int>{937, 938, 939, 940, 941}));
    for (int i = 1; i < 4096; ++i) {
        const int step = dac[i] - dac[i - 1];
        ASSERT_TRUE(step == 0 || step == 1) << "step " << step << " at " << i;
    }
    // The average slope of the ramp.
    EXPECT_NEAR((dac[4095] - dac[0]) / 4095.0, 0.4053, 0.0005);
}

TEST(SIDEnvelopeTables, BuiltinEnvelopeDacAndConstants) {
    const int32_t* env = SIDEnvelope::builtinEnvelopeDac();
    for (int l = 0; l < 256; ++l) ASSERT_EQ(env[l], l * 256);
    for (int r = 0; r < 16; ++r)
        EXPECT_EQ(SIDEnvelope::ratePeriod(static_cast<uint8_t>(r)), kPeriods[r]);
    int nonZero = 0;
    for (int l = 0; l < 256; ++l) {
        EXPECT_EQ(SIDEnvelope::kExpPeriods[l], RefEnvelope::expTable(l)) << "level " << l;
        nonZero += SIDEnvelope::kExpPeriods[l] != 0;
    }
    EXPECT_EQ(nonZero, 7);
}

TEST(SIDEnvelope, ConstructResetAndRegisterWrites) {
    SIDEnvelope e;
    EXPECT_EQ(e.waveDac, SIDEnvelope::builtinWaveDac());
    EXPECT_EQ(e.envelopeDac, SIDEnvelope::builtinEnvelopeDac());
    EXPECT_TRUE(e.holdZero);
    EXPECT_EQ(e.expPeriod, 1);
    EXPECT_TRUE(e.catchShortGates);
    EXPECT_FALSE(e.fastMode);

    e.writeAttackDecay(0x5A);
    e.writeSustainRelease(0xC3);
    EXPECT_EQ(e.attack, 5);
    EXPECT_EQ(e.decay, 10);
    EXPECT_EQ(e.sustain, 12);
    EXPECT_EQ(e.release, 3);

    // A running envelope with changed modes and tables: reset keeps only those.
    e.fastMode = true;
    e.catchShortGates = false;
    e.fastAttackFromZero = true;
    e.linearDecay = true;
    e.waveDac = flatWaveDac();
    static const std::array<int32_t, 256> otherEnv{};
    e.envelopeDac = otherEnv.data();
    e.writeGate(true);
    advance(e, 5000);
    ASSERT_NE(e.level, 0);
    e.reset();
    const SIDEnvelope fresh;
    EXPECT_EQ(e.attack, 0);
    EXPECT_EQ(e.release, 0);
    EXPECT_EQ(e.level, 0);
    EXPECT_EQ(e.rateCounter, 0);
    EXPECT_FALSE(e.gate);
    EXPECT_FALSE(e.gateSeen);
    EXPECT_FALSE(e.attacking);
    EXPECT_TRUE(e.holdZero);
    EXPECT_EQ(e.expPeriod, 1);
    EXPECT_EQ(e.expCounter, 0);
    EXPECT_EQ(e.dacLevel1, 0);
    EXPECT_EQ(e.dacLevel2, 0);
    EXPECT_TRUE(e.fastMode);
    EXPECT_FALSE(e.catchShortGates);
    EXPECT_TRUE(e.fastAttackFromZero);
    EXPECT_TRUE(e.linearDecay);
    EXPECT_EQ(e.waveDac, flatWaveDac());
    EXPECT_EQ(e.envelopeDac, otherEnv.data());
    EXPECT_NE(fresh.waveDac, e.waveDac);
}

TEST(SIDEnvelope, FastAttackZeroStepsEveryNineCyclesThenDecaysOnePeriodAfterTop) {
    SIDEnvelope e = flatEnvelope(true);
    e.writeAttackDecay(0x01);  // attack 0 (9 cycles), decay 1 (32 cycles)
    e.writeSustainRelease(0x00);
    e.writeGate(true);
    const std::vector<int> levels = renderLevels(e, 3000);
    const std::vector<int> at = changeCycles(levels, 0);
    ASSERT_GE(at.size(), 257u);
    EXPECT_EQ(at[0], 10) << "first step 10 cycles after the reset";
    for (int k = 1; k < 255; ++k) ASSERT_EQ(at[k] - at[k - 1], 9) << "step " << k;
    EXPECT_EQ(levels[at[254]], 255);
    // One idle attack period at 255 ends the attack, then decay falls every 32 cycles.
    EXPECT_EQ(at[255] - at[254], 9 + 32);
    EXPECT_EQ(levels[at[255]], 254);
    EXPECT_EQ(at[256] - at[255], 32);
}

TEST(SIDEnvelope, FastAttackFromZeroJumpsToTopAndEnv3ShowsTheLevel) {
    struct Case {
        bool fromZero;
        int attack;
        int expected;
    };
    const Case cases[] = {{true, 0, 255}, {true, 1, 0}, {false, 0, 0}};
    for (const Case& c : cases) {
        SIDEnvelope e = flatEnvelope(true);
        e.fastAttackFromZero = c.fromZero;
        e.writeAttackDecay(static_cast<uint8_t>(c.attack << 4));
        e.writeGate(true);
        EXPECT_EQ(e.level, c.expected);
        EXPECT_EQ(e.outputLevel(), c.expected) << "ENV3 reads the current level in the fast modes";
    }
}

TEST(SIDEnvelope, FastLinearDecayFallsOncePerPeriodWithIdlePeriodsWhereTheDividerGrows) {
    SIDEnvelope e = flatEnvelope(true, true);
    e.fastAttackFromZero = true;
    e.writeAttackDecay(0x00);
    e.writeSustainRelease(0x00);
    e.writeGate(true);
    ASSERT_EQ(e.level, 255);
    // Gate off: release at rate 0, nine cycles a period.
    e.writeGate(false);
    const std::vector<int> levels = renderLevels(e, 20000);
    std::vector<int> at = changeCycles(levels, 255);
    // Idle periods: one to grow the divider to 2 (at 93), 2 more to 4 (54), 4 to 8 (26),
    // 8 to 16 (14), 14 to 30 (6); 255 steps in all.
    ASSERT_EQ(at.size(), 255u);
    std::vector<int> idle;
    for (size_t k = 1; k < at.size(); ++k) {
        const int gap = at[k] - at[k - 1];
        ASSERT_EQ(gap % 9, 0);
        if (gap != 9) idle.push_back(levels[at[k] - 1] * 100 + gap / 9 - 1);
    }
    EXPECT_EQ(idle, (std::vector<int>{93 * 100 + 1, 54 * 100 + 2, 26 * 100 + 4, 14 * 100 + 8,
                                      6 * 100 + 14}));
    EXPECT_EQ(levels.back(), 0);
}

TEST(SIDEnvelope, ExactAttackPipelineFromReset) {
    SIDEnvelope e = flatEnvelope(false);
    e.writeAttackDecay(0x00);
    e.writeSustainRelease(0xF0);
    const uint8_t before = e.outputLevel();
    e.writeGate(true);
    EXPECT_EQ(e.outputLevel(), before) << "ENV3 right after a gate-on still shows the old level";

    // The counter counts from 0 and matches the attack period in cycle 9; the level steps at
    // the end of cycle 11 and drives the DAC (and ENV3) from cycle 14 on.
    SIDEnvelope probe = e;
    advance(probe, 11);
    EXPECT_EQ(probe.level, 0);
    advance(probe, 1);
    EXPECT_EQ(probe.level, 1);
    advance(probe, 1);
    EXPECT_EQ(probe.outputLevel(), 0) << "ENV3 after cycle 12";
    advance(probe, 1);
    EXPECT_EQ(probe.outputLevel(), 1) << "ENV3 after cycle 13 shows what cycle 14 plays";

    const std::vector<int> levels = renderLevels(e, 2400);
    const std::vector<int> at = changeCycles(levels, 0);
    ASSERT_GE(at.size(), 255u);
    EXPECT_EQ(at[0], 14);
    for (int k = 1; k < 255; ++k) ASSERT_EQ(at[k] - at[k - 1], 9) << "step " << k;
    EXPECT_EQ(levels.back(), 255);
}

TEST(SIDEnvelope, ExactDecayStartsOneDecayPeriodAfterTheLastAttackMatch) {
    SIDEnvelope e = flatEnvelope(false);
    e.writeAttackDecay(0x01);  // attack 9 cycles, decay 32 cycles
    e.writeSustainRelease(0x00);
    e.writeGate(true);
    // Attack matches in cycles 9 + 9n; the 255th step lands at the end of cycle 2297.
    advance(e, 2297);
    EXPECT_EQ(e.level, 254);
    advance(e, 1);
    EXPECT_EQ(e.level, 255);
    // The last attack match was cycle 2295; decay's period runs from there: match in cycle
    // 2327, step at the end of 2329.
    advance(e, 2329 - 2298);
    EXPECT_EQ(e.level, 255);
    EXPECT_FALSE(e.attacking);
    advance(e, 1);
    EXPECT_EQ(e.level, 254);
}

TEST(SIDEnvelope, ExactLoweredRateWaitsForTheCounterWrap) {
    struct Case {
        int counterAtWrite;
        int expectedWait;
    };
    // Wait = cycles until the match, then two more until the level moves.
    const Case cases[] = {
        {5000, (0x7FFF - 5000) + 9 + 2},
        {10, (0x7FFF - 10) + 9 + 2},
        {7, 9 - 7 + 2},
    };
    for (const Case& c : cases) {
        SIDEnvelope e = flatEnvelope(false);
        e.writeAttackDecay(0x00);
        e.writeSustainRelease(0xFF);  // sustain at the top, release 15
        e.writeGate(true);
        advance(e, 3000);
        ASSERT_EQ(e.level, 255);
        // Sustaining, the counter cycles through 1..9; release from a count of 5 (no step in
        // the pipeline) so that every tested count comes before release 15's first match.
        while (e.rateCounter != 5) advance(e, 1);
        e.writeGate(false);
        while (e.rateCounter != c.counterAtWrite) advance(e, 1);
        ASSERT_EQ(e.level, 255);
        e.writeSustainRelease(0xF0);  // release 0: 9 cycles
        int waited = 0;
        while (e.level == 255 && waited < 40000) {
            advance(e, 1);
            ++waited;
        }
        EXPECT_EQ(waited, c.expectedWait + 1) << "counter " << c.counterAtWrite;
    }
}

// A gate edge written between two blocks, for every counter phase the old rate allows and every
// pair of old and new rates. The first cycle of the block still compares with the old period
// (the edge acts at its end), later cycles with the new one: a counter at or below the new
// period matches within that period, only a counter past it waits for the 15-bit wrap. The
// level moves two cycles after the match.
TEST(SIDEnvelope, ExactGateEdgeBetweenBlocksStartsOnTheNextMatchOfEveryPhase) {
    constexpr int kWrap = 0x7FFF;
    // Cycles from the start of the block to the first match of the new period.
    auto firstMatch = [&](int counter, int oldPeriod, int newPeriod) {
        if (counter == oldPeriod) return 0;
        const int next = counter + 1;
        return next <= newPeriod ? 1 + newPeriod - next : 1 + kWrap - next + newPeriod;
    };
    std::vector<uint8_t> levels(2 * kWrap + 16);
    struct Edge {
        const char* name;
        bool on;
    };
    for (const Edge edge :
         {Edge{"gate-on from release", true}, Edge{"gate-off from sustain", false}}) {
        int late = 0;
        for (int oldRate = 0; oldRate < 16; ++oldRate) {
            for (int newRate = 0; newRate < 16; ++newRate) {
                const int oldPeriod = kPeriods[oldRate], newPeriod = kPeriods[newRate];
                for (int counter = 0; counter <= oldPeriod; ++counter) {
                    SIDEnvelope e = flatEnvelope(false);
                    // The decay rate differs from the release rate, so that choosing the period by
                    // the written gate instead of the phase in force would show.
                    const int other = 15 - oldRate;
                    if (edge.on) {
                        e.writeAttackDecay(uint8_t(newRate << 4 | other));
                        e.writeSustainRelease(uint8_t(oldRate));
                    } else {
                        e.writeAttackDecay(uint8_t(other << 4 | oldRate));
                        e.writeSustainRelease(uint8_t(0xF0 | newRate));
                        e.gate = e.gateSeen = true;  // sustaining at the top
                        e.holdZero = false;
                        e.level = e.dacLevel1 = e.dacLevel2 = 255;
                    }
                    e.rateCounter = counter;
                    const uint8_t before = e.level;
                    e.writeGate(edge.on);
                    const int m = firstMatch(counter, oldPeriod, newPeriod);
                    late += m > newPeriod;
                    ASSERT_EQ(m > newPeriod, counter != oldPeriod && counter + 1 > newPeriod);
                    ASSERT_EQ(e.renderLevels(levels.data(), m + 2), before)
                        << edge.name << ": rates " << oldRate << " -> " << newRate << ", counter "
                        << counter;
                    ASSERT_EQ(e.level, before) << edge.name << ": rates " << oldRate << " -> "
                                               << newRate << ", counter " << counter;
                    e.renderLevels(levels.data(), 1);
                    ASSERT_EQ(e.level, uint8_t(edge.on ? before + 1 : before - 1))
                        << edge.name << ": rates " << oldRate << " -> " << newRate << ", counter "
                        << counter;
                }
            }
        }
        // The chip's real delay (counter past the new period) is part of the table.
        EXPECT_GT(late, 0) << edge.name;
    }
}

TEST(SIDEnvelope, ExactFreezesAtZeroUntilTheNextGateOn) {
    SIDEnvelope e = flatEnvelope(false);
    e.writeAttackDecay(0x00);
    e.writeSustainRelease(0x00);
    e.writeGate(true);
    advance(e, 3000);  // attack to 255, decay towards sustain 0
    advance(e, 10000);
    ASSERT_EQ(e.level, 0);
    EXPECT_TRUE(e.holdZero);
    // Release and rate changes while frozen: the level never wraps below zero.
    e.writeGate(false);
    for (int release : {0, 7, 0}) {
        e.writeSustainRelease(static_cast<uint8_t>(release));
        const std::vector<int> levels = renderLevels(e, 5000);
        EXPECT_TRUE(std::all_of(levels.begin(), levels.end(), [](int l) { return l == 0; }));
        EXPECT_EQ(e.level, 0);
    }
    e.writeGate(true);
    const std::vector<int> levels = renderLevels(e, 100);
    EXPECT_GT(levels.back(), 0) << "a new gate-on attacks again";
}

TEST(SIDEnvelope, ShortGatesBetweenBlocksAreCaughtOrLost) {
    struct Case {
        bool fast;
        bool catchShort;
        bool offThenOn;
        bool expectAttack;
    };
    const Case cases[] = {
        {false, true, false, true},    // media chip: on-then-off still attacks, then releases
        {false, false, false, false},  // synth voice, cycle-exact: lost
        {false, true, true, true},     // off-then-on while sustaining restarts the attack
        {false, false, true, false},   // ... and is lost without the flag
    };
    for (const Case& c : cases) {
        SIDEnvelope e = flatEnvelope(c.fast);
        e.catchShortGates = c.catchShort;
        e.writeAttackDecay(0x00);
        e.writeSustainRelease(0x80);  // sustain 136, release 0
        if (c.offThenOn) {
            e.writeGate(true);
            advance(e, 6000);
            ASSERT_EQ(e.level, 136);
            e.writeGate(false);
            e.writeGate(true);
        } else {
            e.writeGate(true);
            e.writeGate(false);
        }
        const int start = e.level;
        const std::vector<int> levels = renderLevels(e, 200);
        const bool rose = *std::max_element(levels.begin(), levels.end()) > start;
        EXPECT_EQ(rose, c.expectAttack)
            << "fast " << c.fast << " catch " << c.catchShort << " offThenOn " << c.offThenOn;
        if (c.expectAttack && !c.offThenOn) {
            // After the attack start the release runs: the level comes back down.
            const std::vector<int> later = renderLevels(e, 20000);
            EXPECT_EQ(later.back(), 0);
        }
    }
}

TEST(SIDEnvelope, LeakKeepsTheWaveformAudibleAtLevelZero) {
    struct Case {
        float leak;
        int offset;
        int fullScaleAtZero;
    };
    const Case cases[] = {
        {0.0f, 0, 0}, {0.0005f, 33, (1279 * 33) >> 9}, {1.0f / 184.0f, 355, (1279 * 355) >> 9}};
    for (const Case& c : cases) {
        EXPECT_EQ(SIDEnvelope::leakOffset(c.leak), c.offset);
        for (bool fast : {false, true}) {
            SIDEnvelope e;
            e.fastMode = fast;
            std::vector<int32_t> s(64, 4095);
            e.render(s.data(), 64, c.leak);
            for (int32_t v : s) ASSERT_EQ(v, c.fullScaleAtZero);
        }
    }
    EXPECT_EQ((1279 * 33) >> 9, 82);
    // A negative wave DAC value shifts arithmetically.
    SIDEnvelope e;
    std::vector<int32_t> s(4, 0);
    e.render(s.data(), 4, 0.0005f);
    EXPECT_EQ(s[0], (-380 * 33) >> 9);
    EXPECT_LT(s[0], 0);
}

// ---------------------------------------------------------------------------------------------
// The implementation against the slow reference over random scripts: blocks of random length
// with gate, rate and sustain writes between them, in every mode.

namespace {

struct ScriptMode {
    const char* name;
    bool fast;
    bool linear;
    bool fastA0;
    bool catchShort;
    uint32_t seed;
};

void runScript(const ScriptMode& m) {
    std::mt19937 rng(m.seed);
    SIDEnvelope fast;
    RefEnvelope ref;
    fast.fastMode = ref.fastMode = m.fast;
    fast.linearDecay = ref.linearDecay = m.linear;
    fast.fastAttackFromZero = ref.fastAttackFromZero = m.fastA0;
    fast.catchShortGates = ref.catchShortGates = m.catchShort;
    ref.waveDac = fast.waveDac;
    ref.envelopeDac = fast.envelopeDac;
    // The same envelope leaving its levels for the DACs to be applied afterwards.
    SIDEnvelope byLevels = fast;
    const float leaks[3] = {0.0f, 0.0005f, 1.0f / 184.0f};

    std::vector<int32_t> a, b, waveform;
    std::vector<uint8_t> levels;
    long cycles = 0;
    for (int block = 0; block < 1500; ++block) {
        // Writes before the block, including whole gate pulses.
        const int writes = std::uniform_int_distribution<int>(0, 3)(rng);
        for (int w = 0; w < writes; ++w) {
            const int what = std::uniform_int_distribution<int>(0, 9)(rng);
            // Rates biased low so the levels travel within the script.
            auto rate = [&] {
                return std::min(std::uniform_int_distribution<int>(0, 15)(rng),
                                std::uniform_int_distribution<int>(0, 15)(rng));
            };
            if (what < 3) {
                const bool on = std::uniform_int_distribution<int>(0, 1)(rng) != 0;
                fast.writeGate(on);
                byLevels.writeGate(on);
                ref.writeGate(on);
            } else if (what < 7) {
                const int v = (rate() << 4) | rate();
                fast.writeAttackDecay(static_cast<uint8_t>(v));
                byLevels.writeAttackDecay(static_cast<uint8_t>(v));
                ref.attack = v >> 4;
                ref.decay = v & 15;
            } else {
                const int v = (std::uniform_int_distribution<int>(0, 15)(rng) << 4) | rate();
                fast.writeSustainRelease(static_cast<uint8_t>(v));
                byLevels.writeSustainRelease(static_cast<uint8_t>(v));
                ref.sustain = v >> 4;
                ref.release = v & 15;
            }
        }
        const int shape = std::uniform_int_distribution<int>(0, 9)(rng);
        const int n = shape < 3
                          ? std::uniform_int_distribution<int>(0, 12)(rng)
                          : std::uniform_int_distribution<int>(1, shape < 8 ? 400 : 20000)(rng);
        const float leak = leaks[std::uniform_int_distribution<int>(0, 2)(rng)];
        a.resize(n);
        for (int i = 0; i < n; ++i) a[i] = std::uniform_int_distribution<int>(0, 4095)(rng);
        b = a;
        waveform = a;
        fast.render(a.data(), n, leak);
        ref.render(b.data(), n, SIDEnvelope::leakOffset(leak));
        levels.assign(size_t(n), 0);
        const int held = byLevels.renderLevels(levels.data(), n);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(a[i], b[i]) << m.name << ": block " << block << " cycle " << i << " of " << n
                                  << " (" << cycles + i << " in all)";
        // A level held all block is returned instead of written.
        const int64_t leakGain = SIDEnvelope::leakOffset(leak);
        for (int i = 0; i < n; ++i) {
            const uint8_t level = held >= 0 ? uint8_t(held) : levels[i];
            const int64_t gain = byLevels.envelopeDac[level] + leakGain;
            ASSERT_EQ(static_cast<int32_t>((byLevels.waveDac[waveform[i]] * gain) >> 9), b[i])
                << m.name << ": levels, block " << block << " cycle " << i;
        }
        if (held < 0 && n > 0) {
            ASSERT_FALSE(std::all_of(levels.begin(), levels.end(),
                                     [&](uint8_t l) { return l == levels[0]; }))
                << m.name << ": a held level was not reported, block " << block;
        }
        ASSERT_EQ(byLevels.outputLevel(), ref.outputLevel()) << m.name << " block " << block;
        cycles += n;
        ASSERT_EQ(fast.level, ref.level) << m.name << " block " << block;
        ASSERT_EQ(fast.outputLevel(), ref.outputLevel()) << m.name << " block " << block;
        ASSERT_EQ(fast.rateCounter, ref.rateCounter) << m.name << " block " << block;
        ASSERT_EQ(fast.attacking, ref.attacking) << m.name << " block " << block;
        ASSERT_EQ(fast.holdZero, ref.holdZero) << m.name << " block " << block;
        ASSERT_EQ(fast.expPeriod, ref.expPeriod) << m.name << " block " << block;
        ASSERT_EQ(fast.expCounter, ref.expCounter) << m.name << " block " << block;
    }
    if (!m.fast) {
        EXPECT_GT(ref.counterWraps, 0)
            << m.name << ": the script never waited for the counter wrap";
        EXPECT_GT(ref.freezes, 0) << m.name << ": the script never froze at zero";
        if (m.catchShort) {
            EXPECT_GT(ref.caughtGates, 0) << m.name << ": the script never caught a short gate";
        }
    }
}

}  // namespace

TEST(SIDEnvelope, AgreesWithTheCycleByCycleReferenceOverRandomScripts) {
    const ScriptMode modes[] = {
        {"exact, media chip", false, false, false, true, 1},
        {"exact, media chip", false, false, false, true, 2},
        {"exact, synth voice", false, false, false, false, 3},
        {"exact, synth voice", false, false, false, false, 4},
        {"fast exponential", true, false, false, true, 5},
        {"fast exponential, fast A0", true, false, true, true, 6},
        {"fast linear", true, true, false, true, 7},
        {"fast linear, fast A0", true, true, true, true, 8},
    };
    for (const ScriptMode& m : modes) {
        SCOPED_TRACE(m.name);
        runScript(m);
        if (HasFatalFailure()) return;
    }
}

// ---------------------------------------------------------------------------------------------
// Long scripts against the reference, aimed at the stretches that take in whole rate matches:
// blocks from a few cycles to several counter wraps, writes placed at every phase of a match (the
// match cycle and the step pipeline after it), rates and sustain changed in the middle of a
// segment, and the control register written with TEST and waveform bits beside the gate. The
// level of every cycle, both ways of rendering, and the whole state after every block must agree.

namespace {

int periodInForce(const RefEnvelope& r) {
    return kPeriods[r.attacking ? r.attack : r.gateSeen ? r.decay : r.release];
}

// Cycles until the one in which the rate counter next matches.
int cyclesToMatch(const RefEnvelope& r) {
    const int p = periodInForce(r);
    return r.rateCounter <= p ? p - r.rateCounter : 0x7FFF - r.rateCounter + p;
}

bool levelHeld(const RefEnvelope& r) {
    return r.holdZero || (r.gate && r.gateSeen && !r.attacking && r.level == r.sustain * 17);
}

void expectSameState(const SIDEnvelope& e, const RefEnvelope& r, const char* what, int block) {
    SCOPED_TRACE(testing::Message() << what << ", after block " << block);
    EXPECT_EQ(e.level, r.level);
    EXPECT_EQ(e.rateCounter, r.rateCounter);
    EXPECT_EQ(e.rateMatched, r.rateMatched);
    EXPECT_EQ(e.expCounter, r.expCounter);
    EXPECT_EQ(e.expPeriod, r.expPeriod);
    EXPECT_EQ(e.stepPending, r.stepPending);
    EXPECT_EQ(e.holdZero, r.holdZero);
    EXPECT_EQ(e.stepped, r.stepped);
    EXPECT_EQ(e.attackDone, r.attackDone);
    EXPECT_EQ(e.attacking, r.attacking);
    EXPECT_EQ(e.gate, r.gate);
    EXPECT_EQ(e.gateSeen, r.gateSeen);
    EXPECT_EQ(e.dacLevel1, r.dacLevel1);
    EXPECT_EQ(e.dacLevel2, r.dacLevel2);
    EXPECT_EQ(e.outputLevel(), r.outputLevel());
}

struct LongScriptResult {
    long cycles = 0;
    int heldSpans = 0;      // blocks over three or more matches at a level that cannot move
    int countingSpans = 0;  // blocks over two or more matches of a divider counting up
    int wrapSpans = 0;      // blocks longer than a counter wrap
    RefEnvelope ref;        // the reference at the end, with what it went through
};

LongScriptResult runLongScript(bool catchShort, uint32_t seed, int events) {
    std::mt19937 rng(seed);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Rates mostly low so that levels travel, now and then any.
    auto rate = [&] {
        return uniform(0, 3) == 0 ? uniform(0, 15) : std::min(uniform(0, 15), uniform(0, 15));
    };

    SIDVoice voice;  // the envelope under test, written through the voice's registers
    SIDEnvelope& levelsWay = voice.envelope;
    levelsWay.catchShortGates = catchShort;
    levelsWay.waveDac = flatWaveDac();
    SIDEnvelope inPlace = levelsWay;
    RefEnvelope ref;
    ref.catchShortGates = catchShort;
    ref.waveDac = flatWaveDac();
    ref.envelopeDac = levelsWay.envelopeDac;

    LongScriptResult result;
    std::vector<uint8_t> levels;
    std::vector<int32_t> inPlaceOut, refOut;
    for (int event = 0; event < events; ++event) {
        for (int w = uniform(0, 2); w > 0; --w) {
            const int what = uniform(0, 9);
            if (what < 4) {
                // Gate, TEST, ring, sync and waveform bits: only the gate reaches the envelope.
                const bool gate = uniform(0, 1) != 0;
                const uint8_t control = uint8_t((uniform(0, 127) << 1) | (gate ? 1 : 0));
                voice.writeRegister(4, control);
                inPlace.writeGate(gate);
                ref.writeGate(gate);
            } else if (what < 7) {
                const uint8_t v = uint8_t(rate() << 4 | rate());
                voice.writeRegister(5, v);
                inPlace.writeAttackDecay(v);
                ref.attack = v >> 4;
                ref.decay = v & 15;
            } else {
                // Sustain anywhere, or at, just above or just below the level now.
                int sustain = uniform(0, 15);
                if (uniform(0, 1)) sustain = std::clamp(ref.level / 17 + uniform(-1, 1), 0, 15);
                const uint8_t v = uint8_t(sustain << 4 | rate());
                voice.writeRegister(6, v);
                inPlace.writeSustainRelease(v);
                ref.sustain = v >> 4;
                ref.release = v & 15;
            }
        }

        const int shape = uniform(0, 19);
        int n;
        if (shape < 7) {
            // Up to the next match, then 0 to 6 cycles into it, now and then some periods later.
            n = cyclesToMatch(ref) + uniform(0, 6);
            if (shape < 2) n += uniform(1, 40) * periodInForce(ref);
        } else if (shape < 12) {
            n = uniform(0, 12);
        } else if (shape < 17) {
            n = uniform(1, 3000);
        } else {
            n = uniform(1, 150000);
        }

        const int toMatch = cyclesToMatch(ref), period = periodInForce(ref);
        if (ref.gate == ref.gateSeen && n > toMatch + 3 * period) {
            if (levelHeld(ref))
                ++result.heldSpans;
            else if (!ref.attacking && ref.expPeriod > 1)
                ++result.countingSpans;
        }
        result.wrapSpans += n > 0x7FFF;

        levels.assign(size_t(n), 0);
        inPlaceOut.assign(size_t(n), 0);
        refOut.assign(size_t(n), 0);
        const int held = levelsWay.renderLevels(levels.data(), n);
        inPlace.render(inPlaceOut.data(), n, 0.0f);
        ref.render(refOut.data(), n, 0);
        for (int i = 0; i < n; ++i) {
            const int want = refOut[i] / 256;
            const int got = held >= 0 ? held : levels[i];
            if (got != want || inPlaceOut[i] != refOut[i]) {
                ADD_FAILURE() << "event " << event << ", cycle " << i << " of " << n << " ("
                              << result.cycles + i << " in all): reference level " << want
                              << ", levels " << got << ", in place " << inPlaceOut[i] / 256;
                return result;
            }
        }
        result.cycles += n;
        expectSameState(levelsWay, ref, "levels", event);
        expectSameState(inPlace, ref, "in place", event);
        if (testing::Test::HasFailure()) return result;
    }
    result.ref = ref;
    return result;
}

}  // namespace

TEST(SIDEnvelope, SkippedMatchesAgreeWithTheReferenceOverLongScripts) {
    struct Case {
        bool catchShort;
        uint32_t seed;
    };
    const Case cases[] = {{true, 11}, {false, 12}, {true, 13}, {false, 14}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed);
        const LongScriptResult r = runLongScript(c.catchShort, c.seed, 4000);
        if (HasFailure()) return;
        EXPECT_GT(r.cycles, 20'000'000L);
        EXPECT_GT(r.heldSpans, 100);
        EXPECT_GT(r.countingSpans, 50);
        EXPECT_GT(r.wrapSpans, 20);
        EXPECT_GT(r.ref.counterWraps, 0);
        EXPECT_GT(r.ref.freezes, 0);
        EXPECT_GT(r.ref.levelWraps, 0) << "never released past zero";
        EXPECT_GT(r.ref.attackFreezes, 0) << "never froze an attack at zero";
        if (c.catchShort) {
            EXPECT_GT(r.ref.caughtGates, 0);
        }
    }
}

// The divider holds 5 bits. Left above its period (a state register writes never reach, only one
// set from outside), it counts up through its wrap to 0 before the period can stop it: at a held
// level and while the level falls, with a first block ending in every cycle of the first 45
// periods, against the reference.
TEST(SIDEnvelope, DividerAbovePeriodCountsThroughItsWrap) {
    struct Case {
        bool held;  // sustaining at the level, gate on; else releasing
        int divider, period;
    };
    const Case cases[] = {{true, 5, 2},  {true, 17, 16}, {true, 30, 4},   {true, 31, 2},
                          {false, 5, 2}, {false, 20, 4}, {false, 30, 16}, {false, 31, 8}};
    std::vector<uint8_t> levels;
    std::vector<int32_t> want;
    for (const Case& c : cases) {
        for (int first = 1; first <= 45 * 9; ++first) {
            SIDEnvelope e = flatEnvelope(false);
            e.writeAttackDecay(0x00);
            e.writeSustainRelease(0x20);  // sustain 34, rates 0: nine cycles a period
            e.gate = e.gateSeen = c.held;
            e.holdZero = false;
            e.level = e.dacLevel1 = e.dacLevel2 = c.held ? 34 : 200;
            e.expCounter = uint8_t(c.divider);
            e.expPeriod = uint8_t(c.period);
            e.rateCounter = 3;
            RefEnvelope ref;
            ref.waveDac = e.waveDac;
            ref.envelopeDac = e.envelopeDac;
            ref.sustain = 2;
            ref.gate = ref.gateSeen = c.held;
            ref.holdZero = false;
            ref.level = ref.dacLevel1 = ref.dacLevel2 = e.level;
            ref.expCounter = c.divider;
            ref.expPeriod = c.period;
            ref.rateCounter = 3;
            int done = 0;
            for (const int n : {first, 3000}) {
                levels.assign(size_t(n), 0);
                want.assign(size_t(n), 0);
                const int held = e.renderLevels(levels.data(), n);
                ref.render(want.data(), n, 0);
                for (int i = 0; i < n; ++i)
                    ASSERT_EQ(held >= 0 ? held : levels[i], want[i] / 256)
                        << "held " << c.held << ", divider " << c.divider << ", period " << c.period
                        << ", first block " << first << ", cycle " << done + i;
                done += n;
                ASSERT_EQ(e.expCounter, ref.expCounter)
                    << "divider " << c.divider << ", first block " << first << ", after " << done;
                ASSERT_EQ(e.rateCounter, ref.rateCounter) << "first block " << first;
                ASSERT_EQ(e.level, ref.level) << "first block " << first;
            }
        }
    }
}
