#include "engine/sid/SIDEmu.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "engine/sid/SIDMixKernels.h"
#include "engine/sid/SIDWaveTables.h"

namespace {

// Filters are tuned for 1 MHz whatever the chip clock (given).
constexpr float kFilterRate = 1000000.0f;
constexpr double kFilterRateD = 1000000.0;

// Renders are cut into pieces of at most this many cycles, whatever init is asked for: the
// per-block buffers stay small (a few tens of kilobytes a chip) and in cache. Chosen on the
// instance benchmark (1024 to 4096 render alike).
constexpr uint64_t kMaxBufferCycles = 2048;

// Envelope leak ("Osc Leak"): how much of a voice stays audible at level 0 (given).
constexpr float kLeak8580 = 0.0005f;
constexpr float kLeak6581 = 1.0f / 184.0f;

// Fixed voice-to-volt scale: an enveloped DAC sample of 2^19 is one unit (given).
constexpr float kVoiceScale = 1.0f / 524288.0f;

// Compatibility version from which 6581-type chips use their tuned filter gains (given).
constexpr int32_t kTunedGainsVersion = 1006;

// float to int for parameter values, without undefined behaviour on NaN or
// values past the integer range.
int64_t toInt(float v) {
    if (!(v == v)) return 0;
    if (v >= 9.2e18f) return INT64_MAX;
    if (v <= -9.2e18f) return INT64_MIN;
    return static_cast<int64_t>(v);
}

int32_t toInt32(float v) {
    return static_cast<int32_t>(std::clamp<int64_t>(toInt(v), INT32_MIN, INT32_MAX));
}

struct BuiltinDcTable {
    float entries[SIDEmu::kDcTableSize];

    BuiltinDcTable() {
        // Each voice hung on the filter bus lowers the mixer's DC by U; the
        // filter's own input rises by the same step. U and the row of mixer
        // levels by filter mode are the generic 8580's (given).
        const double u = 0.0067281723;
        const double modeRow[8] = {4.0355539, 4.0301542, 4.040154, 4.0347543,
                                   4.0410542, 4.0356545, 4.045654, 4.0402546};
        for (int off3 = 0; off3 < 2; ++off3) {
            for (int routing = 0; routing < 8; ++routing) {
                const int routed = (routing & 1) + ((routing >> 1) & 1) + ((routing >> 2) & 1);
                const int k =
                    (routing & 1) + ((routing >> 1) & 1) + ((routing & 4) || off3 ? 1 : 0);
                for (int mode = 0; mode < 8; ++mode)
                    entries[off3 * 64 + routing * 8 + mode] = float(modeRow[mode] - u * k);
                entries[128 + off3 * 8 + routing] = float(u * routed);
            }
        }
    }
};

const BuiltinDcTable builtinDc;

}  // namespace

const float* SIDEmu::builtinDcTable() { return builtinDc.entries; }

SIDEmu::SIDEmu() {
    info.version = 1;
    info.inputCount = 0;
    info.outputCount = 2;
    info.clockDivider = 1;
    info.clocks = {985248.0, 1000000.0, 1022727.0, 19687500.0 / 11.0, 9843750.0 / 11.0};
    info.reservedValue = 0;
    std::strcpy(info.chipName, "6581");
    std::strcpy(info.familyName, "SID");
    info.outputGains[0] = info.outputGains[1] = 1.0f / 2097153.0f;
    info.outputGains[2] = info.outputGains[3] = 1.0f / 256.0f;
    buildParameters();
    for (SIDVoice& v : voices) useBuiltinWaveTables(v);
}

SIDEmu::~SIDEmu() = default;

void SIDEmu::buildParameters() {
    using tolvar::ParameterInfo;
    struct Spec {
        const char* name;
        int32_t type;
        float minimum, maximum, defaultValue;
        const char* list;
    };
    constexpr int32_t kCont = ParameterInfo::kContinuous;
    constexpr int32_t kOnOff = ParameterInfo::kOnOff;
    constexpr int32_t kList = ParameterInfo::kListIndex;
    const Spec specs[kParameterCount] = {
        {"SID Model", kList, 0, 0, 0, nullptr},
        {"Filter Dist Gain", kCont, -1, 1, 0, nullptr},
        {"Filter Filter DC", kCont, -1, 1, 0, nullptr},
        {"Filter Cutoff Offset", kCont, -1, 1, 0, nullptr},
        {"Filter Gain", kCont, -1, 1, 0, nullptr},
        {"Volume DC Bias", kCont, -1, 1, 0, nullptr},
        {"SID_FUTURE2", kCont, 0, 1, 0, nullptr},
        {"Emulate 8580 Clipping", kList, 0, 1, 1, "Off|On"},
        {"ch0 mute", kOnOff, 0, 1, 0, nullptr},
        {"ch1 mute", kOnOff, 0, 1, 0, nullptr},
        {"ch2 mute", kOnOff, 0, 1, 0, nullptr},
        {"digi mute", kOnOff, 0, 1, 0, nullptr},
        {"ADSR Behavior", kList, 0, 4, 0,
         "Lin DR|Lin DR, Fast A0|Exp DR, HW Bugs|Exp DR|Exp DR, Fast A0"},
        {"SID Combine Wave", kList, 0, 31, 0, kSIDCombineWaveNames},
        {"Filter Pops", kList, 0, 1, 1, "Full emu|Mods only"},
        {"Osc Leak", kList, 0, 1, 0, "Off|On"},
        {"Filter 6", kCont, -1, 1, 0, nullptr},
        {"Filter 7", kCont, -1, 1, 0, nullptr},
        {"Filter 8", kCont, -1, 1, 0, nullptr},
        {"Filter 9", kCont, -1, 1, 0, nullptr},
        {"Filter 10", kCont, -1, 1, 0, nullptr},
        {"Filter 11", kCont, -1, 1, 0, nullptr},
    };
    info.parameters.clear();
    info.parameters.reserve(kParameterCount);
    for (int i = 0; i < int(kParameterCount); ++i) {
        const Spec& s = specs[i];
        ParameterInfo& p = info.parameters.emplace_back(s.name, s.type, 0, 0, s.minimum, s.maximum,
                                                        s.defaultValue);
        if (s.list) p.setValueList(s.list);
        p.m_flags |= ParameterInfo::kFlagHost | ParameterInfo::kFlagHostAutomate;
        p.m_index = int16_t(i);
    }
    // A one-item list does not pass setValueList, yet the model parameter
    // names the built-in chip until a database brings its list.
    ParameterInfo& model = info.parameters[kModel];
    static const char kGeneric[] = "GENERIC8580";
    model.m_valueList = new char[sizeof kGeneric];
    std::memcpy(model.m_valueList, kGeneric, sizeof kGeneric);
}

int SIDEmu::init(uint64_t cycles, const char* dataPath, int32_t newCompatVersion) {
    compatVersion = newCompatVersion;
    bufferCycles = uint32_t(std::clamp<uint64_t>(cycles, 1, kMaxBufferCycles));
    for (SIDVoice& v : voices) {
        v.allocateBuffers(bufferCycles);
        v.resetOscillator();
        v.envelope.reset();
        v.oneCycleDelay = is8580Model;
    }

    dcTable = builtinDc.entries;
    svfFilter.setSampleRate(kFilterRate);
    tableFilter.reset();
    tableFilter.setSampleRate(kFilterRateD);
    tableFilter.recomputeCutoff();
    tableFilter.recomputeResonance();

    // Without a chip database, at the data path or beside the library, the chip is the
    // generic 8580.
    loadDatabase(dataPath);
    if (!databaseLoaded) {
        for (SIDVoice& v : voices) {
            useBuiltinWaveTables(v);
            v.pulseSawFold = false;
        }
        filterInputDCScale = 1.0f;
        volumePivotBase = dcTable[56];
    }

    if (!heldVoiceTable) {
        heldVoiceTable = std::make_unique<SIDHeldVoiceTable>();
        heldVoiceTable->output =
            std::make_unique_for_overwrite<int32_t[]>(SIDEnvelope::kWaveDacSize);
    }
    // Every block writes these before it reads them.
    directBuffer = std::make_unique_for_overwrite<float[]>(bufferCycles);
    filterInputBuffer = std::make_unique_for_overwrite<float[]>(bufferCycles);
    levelBuffer = std::make_unique_for_overwrite<uint8_t[]>(size_t(bufferCycles) * voices.size());
    updateVolumePivot();
    return 1;
}

void SIDEmu::updateVolumePivot() {
    volumePivot = volumePivotBase + volumeBiasOffset + profile->fdcbBias + profile->fvobBias;
}

void SIDEmu::reset() {
    for (uint16_t reg = 0; reg <= 24; ++reg) writeRegister(reg, 0);
    for (SIDVoice& v : voices) {
        v.resetOscillator();
        v.envelope.reset();
    }
    tableFilter.reset();
    svfFilter.cutoff = 0;
    svfFilter.resonance = 0;
    svfFilter.update();
    svfFilter.clearState();
}

void SIDEmu::setInput(uint64_t index, float value) {
    if (index != 23 && index != 24) return;
    if (!std::isfinite(value)) return;  // a broken controller value leaves the paddle where it is
    // Five input units a paddle step (given); the clamp only keeps the conversion defined.
    const double steps = std::floor(std::clamp(double(value), -1e12, 1e12) / 5.0 + 0.5);
    const uint8_t position = uint8_t(-static_cast<int64_t>(steps));
    (index == 23 ? paddleX : paddleY) = position;
}

void SIDEmu::writeRegister(uint16_t reg, uint8_t value) {
    busValue = value;
    busAge = 0;
    // Numbers past the chip's 32 registers only drive the bus: folding them
    // onto a lower number would overwrite that register's mirror.
    if (reg > 31) return;
    registers[reg] = value;
    if (reg <= 20) {
        voices[reg / 7].writeRegister(reg % 7, value);
        return;
    }
    switch (reg) {
        case 21:
        case 22:
            if (reg == 21)
                cutoff = uint16_t((cutoff & ~7u) | (value & 7u));
            else
                cutoff = uint16_t(((value << 3) | (cutoff & 7u)) & 0x7FFu);
            tableFilter.setCutoff(cutoff);
            svfFilter.setCutoff(cutoff);
            break;
        case 23:
            tableFilter.setResonance(value >> 4);
            svfFilter.setResonance(value >> 4);
            filterRouting = value & 7u;
            externalToFilter = (value & 8u) != 0;
            break;
        case 24:
            volume = value & 15u;
            offUnlessFiltered[2] = (value & 0x80u) != 0;
            filterMode = (value >> 4) & 7u;
            break;
        case 27:
            if (synthVoice) {
                offUnlessFiltered[0] = (value & 1u) != 0;
                offUnlessFiltered[1] = (value & 2u) != 0;
            }
            break;
        case 29:
        case 30:
        case 31:
            if (synthVoice) voiceLevel[reg - 29] = float(255 - value) / 255.0f;
            break;
        default:
            break;
    }
}

uint8_t SIDEmu::readRegister(uint16_t reg) {
    switch (reg) {
        case 25:
            busValue = paddleX;
            break;
        case 26:
            busValue = paddleY;
            break;
        case 27:
            busValue = uint8_t(voices[2].lastOutput >> 4);
            break;
        case 28:
            busValue = voices[2].envelope.outputLevel();
            break;
        default:
            break;
    }
    return busValue;
}

void SIDEmu::setChipParameter(uint64_t index, float value) {
    switch (index) {
        case kModel:
            // Only a loaded database has models to choose from.
            if (databaseLoaded) selectDatabaseModel(toInt(value));
            break;
        case kFilterDistGain:
        case kFilterFilterDC:
        case kFilterCutoffOffset:
        case kFilterGain:
            tableFilter.setParameter(index - 1, value);
            svfFilter.setParameter(index - 1, value);
            break;
        case kVolumeDCBias:
            volumeBiasOffset = -value;
            updateVolumePivot();
            break;
        case kEmulate8580Clipping:
            emulate8580Clipping = toInt32(value);
            break;
        case kVoice1Mute:
        case kVoice2Mute:
        case kVoice3Mute:
            voiceMute[index - kVoice1Mute] = value > 0.0f;
            break;
        case kDigiMute:
            digiMute = value > 0.0f;
            break;
        case kADSRBehavior:
            adsrBehavior = toInt32(value);
            updateADSRBehavior();
            break;
        case kCombineWave:
            combineWaveMode = toInt(value);
            chooseWaveTables();
            break;
        case kFilterPops:
            popsModsOnly = value > 0.0f;
            break;
        case kOscLeak:
            oscLeak = value > 0.0f;
            break;
        default:
            break;  // "SID_FUTURE2", the spare filter slots and unknown indices
    }
}

void SIDEmu::updateADSRBehavior() {
    struct Flags {
        bool fast, fastAttackFromZero, linear;
    };
    // "Lin DR", "Lin DR, Fast A0", "Exp DR, HW Bugs", "Exp DR", "Exp DR, Fast A0"
    static constexpr Flags kModes[5] = {{true, false, true},
                                        {true, true, true},
                                        {false, false, false},
                                        {true, false, false},
                                        {true, true, false}};
    Flags flags{false, false, false};
    if (synthVoice && adsrBehavior >= 0 && adsrBehavior < 5) flags = kModes[adsrBehavior];
    for (SIDVoice& v : voices) {
        v.envelope.fastMode = flags.fast;
        v.envelope.fastAttackFromZero = flags.fastAttackFromZero;
        v.envelope.linearDecay = flags.linear;
        v.envelope.catchShortGates = flags.fast;
    }
}

void SIDEmu::swallowFilterPop() { tableFilter.reseed(); }

void SIDEmu::swallowFilterPopIfModsOnly() {
    if (!popsModsOnly) return;
    tableFilter.reseed();
    svfFilter.reseed();
}

bool SIDEmu::isChannelActive(uint64_t voice) const {
    return voice < 3 && voices[voice].envelope.level != 0;
}

void SIDEmu::selectModel(int64_t index, const SIDChipProfile& newProfile,
                         const SIDFilterModel* filterModel) {
    index = std::max<int64_t>(index, 0);
    if (index != currentModel) {
        if (popListener) popListener->swallowPop(index);
        currentModel = index;
        // The filter state left by the other chip means nothing to this one: both filters
        // start settled on their next input instead of ringing towards the new levels.
        tableFilter.reseed();
        svfFilter.reseed();
    }
    applyProfile(newProfile, filterModel);
}

void SIDEmu::applyProfile(const SIDChipProfile& newProfile, const SIDFilterModel* filterModel) {
    profile = &newProfile;
    chooseWaveTables();
    is8580Model = newProfile.is8580 != 0;
    if (is8580Model) {
        svfFilter.setCurve(newProfile.inverseQ.data(), newProfile.resonancePoints.data());
    } else {
        tableFilter.setModel(filterModel);
        tableFilter.recomputeCutoff();
        tableFilter.recomputeResonance();
    }
    // A profile without voice tables keeps the ones in use.
    if (newProfile.voices.size() == voices.size()) {
        for (size_t k = 0; k < voices.size(); ++k) {
            voices[k].envelope.waveDac = newProfile.voices[k].waveDac.data();
            voices[k].envelope.envelopeDac = newProfile.voices[k].envelopeDac.data();
        }
    }
    volumePivotBase = newProfile.mixPivot;
    for (SIDVoice& v : voices) v.oneCycleDelay = is8580Model;
    filterInputDCScale = newProfile.filterInDcScale;
    dcTable = newProfile.dcTable.data();
    updateVolumePivot();
}

int SIDEmu::render(int32_t** outputs, uint64_t cycles) {
    if (!dcTable) return -1;
    int32_t* out = outputs ? outputs[outputChannel] : nullptr;
    while (cycles > 0) {
        const uint32_t n = uint32_t(std::min<uint64_t>(cycles, bufferCycles));
        renderBlock(out, n);
        if (out) out += n;
        cycles -= n;
    }
    return 0;
}

SIDBlockPlan SIDEmu::startBlock(uint32_t n) {
    busAge += n;
    if (busAge > kBusDecayCycles) busValue = 0;

    // The envelopes leave their levels; the mixer applies the DACs sample by sample. They go
    // first, so that the oscillators know whether anyone will hear their samples.
    int heldLevels[3];
    for (size_t k = 0; k < voices.size(); ++k) {
        uint8_t* levels = levelBuffer.get() + k * bufferCycles;
        heldLevels[k] = voices[k].envelope.renderLevels(levels, int32_t(n));
    }

    const unsigned t = offUnlessFiltered[2] ? 64 : 0;
    const unsigned u = offUnlessFiltered[2] ? 8 : 0;
    const unsigned r = unsigned(filterRouting);
    const unsigned m = unsigned(filterMode);
    const float mixDc = dcTable[t + r * 8 + m];
    const float filterDc = dcTable[128 + u + r] * filterInputDCScale;

    float lpGain = 1.0f, bpGain = 1.0f, hpGain = 1.0f;
    float unroutedGain = 1.0f, routedGain = 1.0f;
    float hpBleed = 0.0f, bpBleed = 0.0f;
    float g = filterDc;
    if (!is8580Model) {
        const auto& gains = compatVersion < kTunedGainsVersion ? profile->legacyFilterOutputGains
                                                               : profile->tunedFilterOutputGains;
        lpGain = gains[0];
        bpGain = gains[1];
        hpGain = gains[2];
        unroutedGain = profile->mixLevel;
        routedGain = profile->mixPolarity;
        const SIDFilter_table::Bleeds bleeds = tableFilter.outputBleeds();
        hpBleed = bleeds.hp;
        bpBleed = bleeds.bp;
        g = tableFilter.inputDcGain() * filterDc;
    }
    if (!(m & 1)) lpGain = 0.0f;
    if (!(m & 2)) bpGain = 0.0f;
    if (!(m & 4)) hpGain = 0.0f;
    // The mixer's gain falls with every input that loads it: the voices wired straight to it
    // and the filter outputs selected. The filter's outputs also follow the resonance setting.
    unsigned straight = 0;
    for (size_t i = 0; i < 3; ++i)
        if (((r >> i) & 1u) == 0 && !offUnlessFiltered[i]) ++straight;
    const unsigned selected = (m & 1u) + ((m >> 1) & 1u) + ((m >> 2) & 1u);
    const float mixerGain = profile->mixerLoadGains[straight * 4 + selected];
    const float filterGain =
        mixerGain * profile->resonanceOutputGains[size_t(tableFilter.resonance & 15)];
    unroutedGain *= mixerGain;
    lpGain *= filterGain;
    bpGain *= filterGain;
    hpGain *= filterGain;

    // The table filter integrates its input, so a step in the input DC (a
    // routing or mode change) is handed to it as a state shift instead of
    // being left to ring out.
    if (is8580Model) {
        dcTrackingReset = true;
    } else {
        const float d = -g - lastFilterDC;
        if (d != 0.0f && !dcTrackingReset) tableFilter.addInputDcChange(d);
        dcTrackingReset = false;
    }
    lastFilterDC = -g;

    const float direct =
        profile->fdcbBias + mixDc + g * (lpGain + bpGain * hpBleed + hpGain * bpBleed * hpBleed);
    SIDBlockPlan plan;
    plan.mix = voiceMix(direct, filterDc, unroutedGain, routedGain, heldLevels);
    SIDVoice::renderOscillators(std::span<SIDVoice, 3>(voices), n, is8580Model,
                                idleShortcuts ? plan.mix.heard : 7u);
    plan.gains = SIDFilterGains{lpGain, bpGain, hpGain};
    plan.output = outputArgs();
    plan.clip = is8580Model && emulate8580Clipping != 0;
    return plan;
}

bool SIDEmu::finishSettled(const SIDBlockPlan& plan, int32_t* out, uint32_t n,
                           SIDSettledLevels* levels) {
    if (!idleShortcuts || plan.mix.feedsFilter()) return false;
    const bool settled = is8580Model
                             ? sidRenderSettled(plan.mix, svfFilter, plan.gains, plan.output,
                                                plan.clip, out, n, heldVoiceTable.get(), levels)
                             : sidRenderSettled(plan.mix, tableFilter, plan.gains, plan.output,
                                                plan.clip, out, n, heldVoiceTable.get(), levels);
    if (settled) settledCycles += n;
    return settled;
}

void SIDEmu::finishBlock(const SIDBlockPlan& plan, int32_t* out, uint32_t n) {
    if (finishSettled(plan, out, n, nullptr)) return;
    if (is8580Model)
        sidRenderMix(plan.mix, svfFilter, plan.gains, plan.output, plan.clip, out, n);
    else
        sidRenderMix(plan.mix, tableFilter, plan.gains, plan.output, plan.clip, out, n);
}

void SIDEmu::renderBlock(int32_t* out, uint32_t n) { finishBlock(startBlock(n), out, n); }

void SIDEmu::renderChips(std::span<SIDEmu* const> chips, int32_t** outputs, uint64_t cycles) {
    // Chips are taken in batches small enough for the stack; within a batch, all run each
    // piece of the cycles before any runs the next.
    constexpr size_t kBatch = 16;
    for (size_t first = 0; first < chips.size(); first += kBatch) {
        SIDEmu* batch[kBatch];
        size_t count = 0;
        uint32_t piece = 0;
        for (size_t i = first; i < std::min(chips.size(), first + kBatch); ++i) {
            SIDEmu* chip = chips[i];
            if (!chip || !chip->dcTable) continue;  // not set up: its render adds nothing
            batch[count++] = chip;
            piece = piece == 0 ? chip->bufferCycles : std::min(piece, chip->bufferCycles);
        }
        for (uint64_t done = 0; done < cycles;) {
            const uint32_t n = uint32_t(std::min<uint64_t>(cycles - done, piece));
            renderBatchPiece(std::span<SIDEmu* const>(batch, count), outputs, done, n);
            done += n;
        }
    }
}

void SIDEmu::renderBatchPiece(std::span<SIDEmu* const> chips, int32_t** outputs, uint64_t offset,
                              uint32_t n) {
    SIDSvfJob jobs[4];
    SIDBlockPlan plans[4];
    int pending = 0;
    SIDEmu* pendingChips[4];
    // Chips that add one value a cycle (none of their voices heard, their filters settled) are
    // summed first and added once per output.
    struct Constant {
        int32_t* out;
        uint32_t first, rest;
    };
    Constant constants[4];
    int constantCount = 0;
    auto addConstant = [&](int32_t* out, const SIDSettledLevels& levels) {
        int c = 0;
        while (c < constantCount && constants[c].out != out) ++c;
        if (c == constantCount) {
            if (constantCount == 4) {
                sidAddLevels(out, levels.first, levels.rest, n);
                return;
            }
            constants[constantCount++] = Constant{out, 0, 0};
        }
        constants[c].first += uint32_t(levels.first);
        constants[c].rest += uint32_t(levels.rest);
    };
    for (SIDEmu* chip : chips) {
        // A chip named twice renders twice, one block after the other.
        if (std::find(pendingChips, pendingChips + pending, chip) != pendingChips + pending) {
            sidRenderMixSvfGroup(jobs, pending, n);
            pending = 0;
        }
        int32_t* out = outputs ? outputs[chip->outputChannel] + offset : nullptr;
        SIDBlockPlan plan = chip->startBlock(n);
        // Only a filter with a voice on it runs its whole chain; the others mostly hold still
        // and are cheaper on their own.
        if (!chip->is8580Model || !plan.mix.feedsFilter()) {
            SIDSettledLevels levels;
            if (plan.mix.heard == 0 && chip->finishSettled(plan, out, n, &levels)) {
                if (out && levels.valid) addConstant(out, levels);
                continue;
            }
            chip->finishBlock(plan, out, n);
            continue;
        }
        plans[pending] = plan;
        pendingChips[pending] = chip;
        jobs[pending] = SIDSvfJob{&plans[pending].mix, &chip->svfFilter, plan.gains,
                                  plan.output,         plan.clip,        out};
        if (++pending == 4) {
            sidRenderMixSvfGroup(jobs, pending, n);
            pending = 0;
        }
    }
    if (pending > 0) sidRenderMixSvfGroup(jobs, pending, n);
    for (int c = 0; c < constantCount; ++c)
        sidAddLevels(constants[c].out, int32_t(constants[c].first), int32_t(constants[c].rest), n);
}

SIDVoiceMix SIDEmu::voiceMix(float direct, float filterInput, float unroutedGain, float routedGain,
                             const int heldLevels[3]) const {
    SIDVoiceMix mix{};
    const float leak = !oscLeak ? 0.0f : (is8580Model ? kLeak8580 : kLeak6581);
    mix.leak = SIDEnvelope::leakOffset(leak);
    mix.direct = directBuffer.get();
    mix.filterInput = filterInputBuffer.get();
    mix.directLevel = direct;
    mix.filterLevel = filterInput;
    for (size_t i = 0; i < voices.size(); ++i) {
        const bool routed = ((filterRouting >> i) & 1) != 0;
        if (voiceMute[i] || (!routed && offUnlessFiltered[i])) continue;
        const int held = heldLevels[i];
        if (held >= 0) {
            mix.held[i] = true;
            mix.heldGain[i] = voices[i].envelope.envelopeDac[held] + mix.leak;
            // A voice held all block at a level whose gain is 0 adds exactly nothing.
            if (mix.heldGain[i] == 0) continue;
        }
        const float s = kVoiceScale * voiceLevel[i];
        mix.heard |= 1u << i;
        mix.samples[i] = voices[i].outputBuffer.get();
        mix.levels[i] = levelBuffer.get() + i * bufferCycles;
        mix.waveDac[i] = voices[i].envelope.waveDac;
        mix.envelopeDac[i] = voices[i].envelope.envelopeDac;
        if (routed)
            mix.filterGains[i] = s * routedGain;
        else
            mix.directGains[i] = s * unroutedGain;
    }
    return mix;
}

SIDOutputArgs SIDEmu::outputArgs() const {
    SIDOutputArgs args{};
    args.pivot = volumePivot;
    args.volume = digiMute ? 1.0f : profile->volumeGains[volume & 15u];
    args.ceiling = profile->clipLevel1;
    args.floor = profile->clipLevel2;
    return args;
}

void SIDEmu::useBuiltinWaveTables(SIDVoice& v) {
    // The generic chip's combined waveforms: the built-in set of kind 4.
    const SIDCombinedTableSet tables = combinedTablesOf(builtinCombinedWaves(4));
    for (size_t k = 0; k < tables.size(); ++k) v.combinedTables[k] = tables[k];
}

void SIDEmu::chooseWaveTables() {
    const SIDWaveTableChoice choice = chooseWaveTableSet(combineWaveMode, databaseLoaded, *profile);
    for (SIDVoice& v : voices) {
        for (size_t k = 0; k < choice.tables.size(); ++k) v.combinedTables[k] = choice.tables[k];
        v.pulseSawFold = choice.pulseSawFold;
        v.combineMode = choice.combineMode;
    }
}
