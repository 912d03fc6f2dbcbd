#include "engine/sid/SIDEnvelope.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int kDacShift = 9;

// The built-in wave DAC models the chip's 12-bit R-2R ladder. Its 2R legs are 0.05 % short of
// twice R, which bows the transfer curve up by a fraction of a level in the middle while it
// stays monotonic; levels are whole numbers truncated toward zero, so the step through zero
// is five codes wide. Scaled to run from -380 to 1279. The three numbers below are fitted to the
// given anchors (-380 and 1279 at the ends, 0 at codes 937 to 941, 449 at code 2048).
constexpr double kLadderLegRatio = 1.999;  // 2R / R, also the termination
constexpr double kWaveDacOffset = -380.82;
constexpr double kWaveDacSpan = 1660.6;

std::array<int16_t, SIDEnvelope::kWaveDacSize> makeBuiltinWaveDac() {
    // Bit weights at the ladder's top node, one bit driven at a time, by folding the ladder
    // from its terminated bottom into a Thevenin source node by node.
    constexpr int kBits = 12;
    std::array<double, kBits> weight{};
    double total = 0.0;
    for (int bit = 0; bit < kBits; ++bit) {
        double r = kLadderLegRatio / 2.0;  // leg and termination in parallel
        double v = bit == 0 ? 0.5 : 0.0;
        for (int node = 1; node < kBits; ++node) {
            const double series = r + 1.0;
            const double drive = node == bit ? 1.0 : 0.0;
            v = (v * kLadderLegRatio + drive * series) / (series + kLadderLegRatio);
            r = series * kLadderLegRatio / (series + kLadderLegRatio);
        }
        weight[bit] = v;
        total += v;
    }
    std::array<int16_t, SIDEnvelope::kWaveDacSize> table{};
    const double gain = kWaveDacSpan / total;
    for (int code = 0; code < SIDEnvelope::kWaveDacSize; ++code) {
        double x = 0.0;
        for (int bit = 0; bit < kBits; ++bit)
            if (code & (1 << bit)) x += weight[bit];
        table[code] = static_cast<int16_t>(std::trunc(kWaveDacOffset + gain * x));
    }
    return table;
}

constexpr std::array<int32_t, SIDEnvelope::kEnvelopeDacSize> kBuiltinEnvelopeDac = [] {
    std::array<int32_t, SIDEnvelope::kEnvelopeDacSize> t{};
    for (int level = 0; level < SIDEnvelope::kEnvelopeDacSize; ++level) t[level] = level * 256;
    return t;
}();

// One output sample: wave DAC level times envelope gain, in 64 bits so that no measured
// table can overflow the product.
inline int32_t voiceOut(const int16_t* waveDac, int32_t sample, int64_t gain) {
    return static_cast<int32_t>((waveDac[sample & 0xFFF] * gain) >> kDacShift);
}

// Where a render puts what it computes, given the level that drives the envelope DAC in a
// cycle or a run of cycles: the voice output in place of the waveform samples, or only the level,
// for a caller that applies the DACs later.
struct ApplyInPlace {
    int32_t* samples;
    const int16_t* waveDac;
    const int32_t* envelopeDac;
    int64_t leak;

    void one(int32_t i, uint8_t level) {
        samples[i] = voiceOut(waveDac, samples[i], envelopeDac[level] + leak);
    }
    void run(int32_t i, int32_t n, uint8_t level) {
        const int64_t gain = envelopeDac[level] + leak;
        for (int32_t k = i; k < i + n; ++k) samples[k] = voiceOut(waveDac, samples[k], gain);
    }
};

// Writes nothing while the level holds: a block spent at one level leaves the buffer untouched
// and reports that level instead.
struct LevelsOnly {
    uint8_t* levels;
    int first = -1;
    bool moved = false;

    // Cycles i .. i+n-1 at level; every call continues where the last one ended.
    void put(int32_t i, int32_t n, uint8_t level) {
        if (!moved) {
            if (first < 0) first = level;
            if (level == first) return;
            moved = true;
            std::memset(levels, first, size_t(i));
        }
        std::memset(levels + i, level, size_t(n));
    }
    void one(int32_t i, uint8_t level) { put(i, 1, level); }
    void run(int32_t i, int32_t n, uint8_t level) {
        if (n > 0) put(i, n, level);
    }
};

inline int32_t periodFor(const SIDEnvelope& e) {
    return SIDEnvelope::ratePeriod(e.attacking ? e.attack : e.gate ? e.decay : e.release);
}

// Fast modes: whole runs at one level between rate-period boundaries.
template <bool Linear, class Out>
void renderFast(SIDEnvelope& e, Out& out, int32_t count) {
    const bool gate = e.gate;
    const int32_t sustain = e.sustain * 17;
    int32_t period = periodFor(e);
    int32_t level = e.level;
    int32_t counter = e.rateCounter;
    int32_t expCounter = e.expCounter;
    int32_t expPeriod = e.expPeriod;
    bool attacking = e.attacking;

    // The end of a rate period: one step of the level or the divider.
    auto periodEnd = [&] {
        counter = 1;
        if (attacking && gate) {
            if (level == 255) {
                attacking = false;
                period = SIDEnvelope::ratePeriod(e.decay);
                expPeriod = 1;
                expCounter = 0;
                return;
            }
            ++level;
            expCounter = 0;
        } else if (!Linear) {
            if (expCounter + 1 < expPeriod) {
                ++expCounter;
            } else {
                expCounter = 0;
                if (level > sustain || !gate) {
                    if (level == 0) {
                        expPeriod = 1;
                        return;
                    }
                    --level;
                }
            }
        } else {
            if (expPeriod > expCounter) {
                ++expCounter;
            } else if (level > sustain || !gate) {
                if (level == 0) {
                    expPeriod = 1;
                    return;
                }
                --level;
            }
        }
        if (const uint8_t next = SIDEnvelope::kExpPeriods[level]) expPeriod = next;
    };

    for (int32_t done = 0; done < count;) {
        const int32_t n = std::clamp(period - counter + 1, 1, count - done);
        out.run(done, n, uint8_t(level));
        done += n;
        counter += n - 1;
        if (counter < period) {
            ++counter;
            continue;
        }
        const int32_t levelBefore = level, expCounterBefore = expCounter,
                      expPeriodBefore = expPeriod;
        const bool attackingBefore = attacking;
        periodEnd();
        if (level == levelBefore && expCounter == expCounterBefore &&
            expPeriod == expPeriodBefore && attacking == attackingBefore) {
            // A period end that changed nothing is repeated by every later one (a held sustain,
            // an idle voice at 0): the rest of the block is one run.
            const int32_t rest = count - done;
            if (rest > 0) {
                out.run(done, rest, uint8_t(level));
                counter = 1 + rest % period;
            }
            break;
        }
    }

    e.level = static_cast<uint8_t>(level);
    e.rateCounter = counter;
    e.expCounter = static_cast<uint8_t>(expCounter);
    e.expPeriod = static_cast<uint8_t>(expPeriod);
    e.attacking = attacking;
}

// The period the chip compares with at block entry. A gate edge written since the last block
// takes effect only in the first cycle's edge step: until then the period of the phase before
// the edge is in force (release for a pending gate-on, attack or decay for a pending gate-off).
// Choosing by the new gate instead would miss a match due in that cycle and wait a whole
// counter wrap (33 ms) for the attack.
inline int32_t periodInForce(const SIDEnvelope& e) {
    return SIDEnvelope::ratePeriod(e.attacking ? e.attack : e.gateSeen ? e.decay : e.release);
}

// Rate matches that only count the exponential divider up, from a divider at x of period e
// (just before a match, nothing pending): every match ahead of the one that reaches e.
inline int32_t countingMatches(uint8_t x, uint8_t e, bool attacking) {
    if (attacking || e <= 1 || e > 31 || x > 31) return 0;
    return x < e ? e - 1 - x : 32 - x + e - 1;
}

// The divider after j more matches (j at most countingMatches, or any number when the level
// cannot move): a match that reaches the period restarts it from 0 two cycles later, well before
// the next match.
inline uint8_t dividerAfter(uint8_t x, uint8_t e, bool attacking, int32_t j) {
    if (j == 0) return x;
    if (attacking || e == 1) return 0;
    if (x > e) {
        const int32_t toZero = 32 - x;
        if (j < toZero) return uint8_t(x + j);
        j -= toZero;
        x = 0;
    }
    return uint8_t((x + j) % e);
}

// Cycle-exact mode. Cycles in which only the rate counter and the DAC pipeline move are run
// in stretches up to the next rate match; a stretch also takes in whole matches that cannot
// move the level (the divider counting towards its period, or a level frozen at zero or held at
// the sustain level, where the pending steps come to nothing). Every other cycle goes through
// the full step.
template <class Out>
void renderExact(SIDEnvelope& e, Out& out, int32_t count) {
    constexpr int32_t kWrap = SIDEnvelope::kRateCounterWrap;
    // Cycles from a match (counting it) until everything it set off is over: the divider counts
    // in the next cycle, a divider at its period restarts in the one after and the step that
    // comes to nothing is the fourth. The rate counter then reads 4, below every period.
    constexpr int32_t kSettle = 4;
    const bool gate = e.gate;
    const int32_t sustain = e.sustain * 17;
    int32_t period = periodInForce(e);
    uint8_t level = e.level;
    int32_t counter = (e.rateCounter >= 0 && e.rateCounter < kWrap) ? e.rateCounter : 0;
    bool matched = e.rateMatched;
    uint8_t expCounter = e.expCounter;
    uint8_t expPeriod = e.expPeriod;
    bool stepPending = e.stepPending;
    bool holdZero = e.holdZero;
    bool stepped = e.stepped;
    bool attackDone = e.attackDone;
    bool attacking = e.attacking;
    bool gateSeen = e.gateSeen;
    uint8_t dac1 = e.dacLevel1;
    uint8_t dac2 = e.dacLevel2;

    for (int32_t i = 0; i < count;) {
        const uint8_t expAtLevel = SIDEnvelope::kExpPeriods[level];
        const bool quiet = !stepPending && !stepped && !attackDone && !matched &&
                           expCounter != expPeriod && gate == gateSeen && counter != period &&
                           (expAtLevel == 0 || expAtLevel == expPeriod);
        if (quiet) {
            const int32_t toMatch = counter < period ? period - counter : kWrap - counter + period;
            int32_t run = std::min(toMatch, count - i);
            int32_t counterAfter = counter + run >= kWrap ? counter + run - kWrap : counter + run;
            const int32_t room = count - i - toMatch;  // cycles from the next match on
            if (room >= kSettle && expCounter <= 31 && expPeriod >= 1 && expPeriod <= 31) {
                // The rate counter and the divider repeat from match to match, so whole matches
                // are skipped in one step, landing where the last one has settled: then a block
                // that sees no other match is a single stretch.
                const bool held = holdZero || (gate && !attacking && level == sustain);
                const int32_t matches =
                    std::min(held ? INT32_MAX : countingMatches(expCounter, expPeriod, attacking),
                             (room - kSettle) / period + 1);
                if (matches > 0) {
                    run = toMatch + (matches - 1) * period + kSettle;
                    expCounter = dividerAfter(expCounter, expPeriod, attacking, matches);
                    counterAfter = kSettle;
                }
            }
            out.one(i, dac2);
            if (run > 1) {
                out.one(i + 1, dac1);
                out.run(i + 2, run - 2, level);
                dac2 = level;
            } else {
                dac2 = dac1;
            }
            dac1 = level;
            counter = counterAfter;
            i += run;
            continue;
        }

        const uint8_t startLevel = level;
        const bool steppedBefore = stepped;
        const bool attackDoneBefore = attackDone;
        out.one(i, dac2);

        bool match = false;
        if (counter == period) {
            counter = 1;
            match = true;
        } else if (++counter >= kWrap) {
            counter = 0;
        }

        attackDone = steppedBefore && startLevel == 255;

        bool step = false;
        if (stepPending && !holdZero) {
            if (attacking) {
                level = static_cast<uint8_t>(startLevel + 1);
                step = true;
            } else if (!gate || startLevel != sustain) {
                level = static_cast<uint8_t>(startLevel - 1);
                step = true;
            }
        }
        stepped = step;

        if (expCounter == expPeriod) {
            expCounter = 0;
            stepPending = true;
        } else if (matched && (expPeriod == 1 || attacking)) {
            expCounter = 0;
            stepPending = true;
        } else {
            if (matched) expCounter = (expCounter + 1) & 31;
            stepPending = false;
        }

        if (gate && !gateSeen) {
            attacking = true;
            gateSeen = true;
            period = SIDEnvelope::ratePeriod(e.attack);
            holdZero = false;
        } else if (!gate && gateSeen) {
            attacking = false;
            gateSeen = false;
            period = SIDEnvelope::ratePeriod(e.release);
        }
        if (steppedBefore && startLevel == 0) holdZero = true;
        if (attackDoneBefore) {
            attacking = false;
            period = SIDEnvelope::ratePeriod(gate ? e.decay : e.release);
        }
        if (const uint8_t next = SIDEnvelope::kExpPeriods[startLevel]) expPeriod = next;

        dac2 = dac1;
        dac1 = startLevel;
        matched = match;
        ++i;
    }

    e.level = level;
    e.rateCounter = counter;
    e.rateMatched = matched;
    e.expCounter = expCounter;
    e.expPeriod = expPeriod;
    e.stepPending = stepPending;
    e.holdZero = holdZero;
    e.stepped = stepped;
    e.attackDone = attackDone;
    e.attacking = attacking;
    e.gateSeen = gateSeen;
    e.dacLevel1 = dac1;
    e.dacLevel2 = dac2;
}

template <class Out>
using RenderLoop = void (*)(SIDEnvelope&, Out&, int32_t);
template <class Out>
constexpr RenderLoop<Out> kRenderLoops[3] = {renderExact<Out>, renderFast<false, Out>,
                                             renderFast<true, Out>};

int renderMode(const SIDEnvelope& e) { return e.fastMode ? (e.linearDecay ? 2 : 1) : 0; }

}  // namespace

const int16_t* SIDEnvelope::builtinWaveDac() {
    static const std::array<int16_t, kWaveDacSize> table = makeBuiltinWaveDac();
    return table.data();
}

const int32_t* SIDEnvelope::builtinEnvelopeDac() { return kBuiltinEnvelopeDac.data(); }

SIDEnvelope::SIDEnvelope() : waveDac(builtinWaveDac()), envelopeDac(builtinEnvelopeDac()) {}

void SIDEnvelope::reset() {
    SIDEnvelope fresh;
    fresh.fastMode = fastMode;
    fresh.catchShortGates = catchShortGates;
    fresh.fastAttackFromZero = fastAttackFromZero;
    fresh.linearDecay = linearDecay;
    fresh.waveDac = waveDac;
    fresh.envelopeDac = envelopeDac;
    *this = fresh;
}

void SIDEnvelope::writeGate(bool on) {
    if (fastMode) {
        if (!on && gate) {
            attacking = false;
        } else if (on && !gate) {
            attacking = true;
            if (attack == 0 && fastAttackFromZero) level = 255;
        }
    } else if (catchShortGates && on != gate && gate != gateSeen) {
        // The previous change has not been acted on yet: a whole pulse fell between two
        // blocks. Pretend the first edge happened so the next block sees the second one.
        if (gateSeen) {
            attacking = false;
            gateSeen = false;
        } else {
            attacking = true;
            gateSeen = true;
            holdZero = false;
        }
    }
    gate = on;
}

void SIDEnvelope::writeAttackDecay(uint8_t value) {
    attack = value >> 4;
    decay = value & 15;
}

void SIDEnvelope::writeSustainRelease(uint8_t value) {
    sustain = value >> 4;
    release = value & 15;
}

int32_t SIDEnvelope::leakOffset(float leak) {
    // Only tiny leaks are meaningful; anything else (or NaN) must not overflow the gain.
    if (!(leak > -1.0f && leak < 1.0f) || leak == 0.0f) return 0;
    return static_cast<int32_t>(std::floor(static_cast<double>(leak) * 256.0 * 255.0 + 0.5));
}

void SIDEnvelope::render(int32_t* samples, int32_t count, float leak) {
    if (count <= 0) return;
    ApplyInPlace out{samples, waveDac, envelopeDac, leakOffset(leak)};
    kRenderLoops<ApplyInPlace>[renderMode(*this)](*this, out, count);
}

int SIDEnvelope::renderLevels(uint8_t* levels, int32_t count) {
    if (count <= 0) return -1;
    LevelsOnly out{levels};
    kRenderLoops<LevelsOnly>[renderMode(*this)](*this, out, count);
    return out.moved ? -1 : out.first;
}
