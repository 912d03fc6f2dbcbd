#include "engine/support/SpeexProvider.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace tolvar {

namespace {

spx_uint32_t toResamplerCount(uint64_t n) {
    return spx_uint32_t(std::min<uint64_t>(n, std::numeric_limits<spx_uint32_t>::max()));
}

// The inverse of a modulo m, or 0 when there is none (or m is 1).
uint32_t inverseModulo(uint32_t a, uint32_t m) {
    if (m <= 1) return 0;
    int64_t t = 0, newT = 1, r = m, newR = a % m;
    while (newR != 0) {
        const int64_t q = r / newR;
        t = std::exchange(newT, t - q * newT);
        r = std::exchange(newR, r - q * newR);
    }
    if (r != 1) return 0;
    return uint32_t(t < 0 ? t + m : t);
}

// A sample's bits, with both zeros as +0: the resampler puts out +0 for a window of zeros of
// either sign.
uint32_t levelOf(float v) {
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    return (bits & 0x7FFFFFFFu) == 0 ? 0u : bits;
}

// Every sample at that level. Blocks of 64 keep the test vectorised and still stop early.
bool allAt(const float* samples, uint64_t n, uint32_t level) {
    const uint32_t mask = level == 0 ? 0x7FFFFFFFu : 0xFFFFFFFFu;
    uint64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        uint32_t bits = 0;
        for (uint64_t j = 0; j < 64; ++j) bits |= std::bit_cast<uint32_t>(samples[i + j]) ^ level;
        if ((bits & mask) != 0) return false;
    }
    uint32_t bits = 0;
    for (; i < n; ++i) bits |= std::bit_cast<uint32_t>(samples[i]) ^ level;
    return (bits & mask) == 0;
}

constexpr uint64_t kLongRun = std::numeric_limits<uint64_t>::max() / 2;

// Quotient and remainder rounded towards minus infinity.
int64_t floorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

// Frames the history ring keeps beyond the two longest half filters: room for the builder to
// lag behind the writer.
constexpr uint64_t kRingSlack = 1u << 16;
constexpr uint64_t kMaxRingSize = 1u << 21;
// Input frames the builder feeds per resampler call.
constexpr uint32_t kBuildPiece = 4096;
constexpr uint32_t kBuildRoom = 512;

void destroyState(SpeexResamplerState_*& state) {
    if (state) speex_resampler_destroy(state);
    state = nullptr;
}

}  // namespace

SpeexProvider::~SpeexProvider() {
    stopBuilder();
    destroyResampler();
}

void SpeexProvider::destroyResampler() {
    if (m_resampler) speex_resampler_destroy(m_resampler);
    if (m_reference) speex_resampler_destroy(m_reference);
    m_resampler = nullptr;
    m_reference = nullptr;
    m_phaseKnown = false;
    m_behind.fill(false);
    cancelReplacement();
    m_ringValidFrom = m_ringWritten;
}

void SpeexProvider::setRates(uint64_t channels, uint64_t inputRate, uint64_t outputRate,
                             int32_t quality, int32_t skipZeros) {
    m_wantedQuality = quality;
    // Another quality is built beside the resampler in force, which keeps its own.
    if (m_resampler && m_started && m_build != QualityBuild::InPlace && channels == m_channels &&
        m_quality >= 0)
        quality = m_quality;
    if (channels != m_channels || inputRate != m_inputRate || outputRate != m_outputRate ||
        quality != m_quality)
        cancelReplacement();
    // A rate change acts on the phase the channels left out should have reached.
    if (m_resampler) catchUpAll();
    // A resampler has exactly the channels it was made with; processing more would run
    // past its per-channel state, so another count gets a fresh one.
    if (m_resampler && channels != m_channels) destroyResampler();
    m_channels = channels;
    if (!m_resampler) {
        int err = RESAMPLER_ERR_SUCCESS;
        // Made for the widest ratio first, then set to the real one.
        m_resampler =
            channels ? speex_resampler_init(spx_uint32_t(channels), 1024, 192000, quality, &err)
                     : nullptr;
        if (!m_resampler) {
            m_channels = 0;  // process then reports nothing done
            m_ratio = 1.0;
            m_inputLatency = m_outputLatency = 0;
            return;
        }
        m_longestFilter = 0;
        m_chunkLive.fill(true);
        noteFilterLength();
        speex_resampler_set_rate(m_resampler, 192000, 1024);
        noteFilterLength();
        // A fresh resampler sits at the start of a silent stream.
        m_started = false;
        m_phaseKnown = true;
        m_stream = Phase{};
        m_phase.fill(Phase{});
        m_behind.fill(false);
        m_level.fill(0);
        m_levelRun.fill(kLongRun);
        m_quality = quality;
        m_inputRate = m_outputRate = 0;
    } else {
        speex_resampler_set_quality(m_resampler, quality);
        noteFilterLength();
    }
    speex_resampler_set_rate(m_resampler, toResamplerCount(inputRate),
                             toResamplerCount(outputRate));
    noteFilterLength();
    for (LevelOutputs& l : m_levels) l.ready = false;
    // Before the first run a change only rebuilds the filter over a cleared history; after it,
    // the resampler carries its phase and history over in ways not followed here.
    const bool changed =
        quality != m_quality || inputRate != m_inputRate || outputRate != m_outputRate;
    if (changed && m_started) m_phaseKnown = false;
    // The reference is made once, for the first settings that are not a reservation (made
    // then, it builds only that filter); other settings later would have it rebuild its filter,
    // perhaps growing it where no allocation may happen, so constants are then run as sound.
    if (!m_reference && !m_reserving) {
        int err = RESAMPLER_ERR_SUCCESS;
        m_reference = speex_resampler_init(1, toResamplerCount(inputRate),
                                           toResamplerCount(outputRate), quality, &err);
        m_referenceKnown = m_reference != nullptr;
        m_referencePhase = Phase{};
        m_referenceQuality = quality;
        m_referenceInputRate = inputRate;
        m_referenceOutputRate = outputRate;
    }
    if (m_reference && (quality != m_referenceQuality || inputRate != m_referenceInputRate ||
                        outputRate != m_referenceOutputRate))
        m_referenceKnown = false;
    m_quality = quality;
    m_inputRate = inputRate;
    m_outputRate = outputRate;

    spx_uint32_t num = 0, den = 0;
    speex_resampler_get_ratio(m_resampler, &num, &den);
    if (num == 0 || den == 0) {
        m_phaseKnown = false;
        den = 1;
    }
    m_ratioDen = den;
    m_intAdvance = num / den;
    m_fracAdvance = num % den;
    m_fracInverse = inverseModulo(m_fracAdvance, den);
    if (den > 1 && m_fracInverse == 0) m_phaseKnown = false;

    m_ratio = outputRate ? double(inputRate) / double(outputRate) : 1.0;
    m_inputLatency = speex_resampler_get_input_latency(m_resampler);
    m_outputLatency = speex_resampler_get_output_latency(m_resampler);
    if (skipZeros) {
        speex_resampler_skip_zeros(m_resampler);
        // The first output is centred on the first input frame.
        m_stream = Phase{m_inputLatency, m_stream.fraction};
        m_phase.fill(m_stream);
    }
    if (m_wantedQuality != m_quality && !m_reserving) setQuality(m_wantedQuality);
}

void SpeexProvider::reserve(uint64_t channels, uint64_t maxInputRate, uint64_t outputRate) {
    // The longest filter belongs to the best quality at the largest down-sampling ratio.
    constexpr int32_t kBestQuality = 10;
    m_reserving = true;
    const QualityBuild build = m_build;
    m_build = QualityBuild::InPlace;
    setRates(channels, std::max(maxInputRate, outputRate), outputRate, kBestQuality, 0);
    m_build = build;
    m_reserving = false;
    // The ring holds what the longest filter needs behind the stream, for the old resampler's
    // window and the new one's.
    waitForBuilder();
    m_reservedFilterLength = std::max(m_reservedFilterLength, m_filterLength);
    m_reservedInputRate = std::max({m_reservedInputRate, maxInputRate, outputRate});
    m_ringSize =
        std::min(std::bit_ceil(2 * uint64_t(m_reservedFilterLength) + kRingSlack), kMaxRingSize);
    m_ring.assign(m_ringSize * channels, 0.0f);
    m_ringWritten = 0;
    m_ringHead.store(0, std::memory_order_release);
    m_ringValidFrom = 0;
    m_pendingFrom = 0;
    m_discard = 0;
    ++m_generation;
}

void SpeexProvider::noteFilterLength() {
    m_filterLength = uint32_t(2 * std::max(speex_resampler_get_input_latency(m_resampler), 0));
    // Only the chunks before the first run matter: later rebuilds lose the phase anyway.
    if (m_started) return;
    m_longestFilter = std::max(m_longestFilter, m_filterLength);
    m_chunk[0] = kResamplerChunk;
    m_chunk[1] = kResamplerChunk + (m_longestFilter - m_filterLength);
}

void SpeexProvider::advance(Phase& phase, uint32_t inputFrames, uint32_t outputFrames,
                            uint32_t chunkFrames, uint32_t& consumed, uint32_t& produced) const {
    Lattice lattice;
    lattice.intAdvance = m_intAdvance;
    lattice.fracAdvance = m_fracAdvance;
    lattice.den = m_ratioDen;
    advanceOn(lattice, phase, inputFrames, outputFrames, chunkFrames, consumed, produced);
}

void SpeexProvider::advanceOn(const Lattice& lattice, Phase& phase, uint32_t inputFrames,
                              uint32_t outputFrames, uint32_t chunkFrames, uint32_t& consumed,
                              uint32_t& produced) {
    // The resampler takes its input in chunks of its buffer size; within a chunk it puts out
    // frames while their position lies inside the chunk and there is room, then consumes the
    // chunk up to the next output's position.
    uint32_t inLeft = inputFrames, outLeft = outputFrames;
    while (inLeft != 0 && outLeft != 0) {
        uint32_t chunk = std::min(inLeft, chunkFrames);
        uint32_t made = 0;
        while (phase.next < int64_t(chunk) && made < outLeft) {
            ++made;
            phase.next += lattice.intAdvance;
            phase.fraction += lattice.fracAdvance;
            if (phase.fraction >= lattice.den) {
                phase.fraction -= lattice.den;
                ++phase.next;
            }
        }
        if (phase.next < int64_t(chunk)) chunk = uint32_t(phase.next);
        phase.next -= chunk;
        inLeft -= chunk;
        outLeft -= made;
    }
    consumed = inputFrames - inLeft;
    produced = outputFrames - outLeft;
}

bool SpeexProvider::planCatchUp(const Phase& from, const Phase& to, uint64_t& outputs,
                                uint64_t& inputs) const {
    if (from == to) {
        outputs = inputs = 0;
        return true;
    }
    // The fraction fixes the output count modulo the denominator; the input count then follows
    // from the positions. Every output must lie inside the input given, and the last input
    // frame must be needed (the resampler consumes no further than the next output).
    const uint64_t den = m_ratioDen;
    uint64_t m = (uint64_t((to.fraction + den - from.fraction) % den) * m_fracInverse) % den;
    for (int attempt = 0; attempt < 4; ++attempt, m += den) {
        const uint64_t total = uint64_t(from.fraction) + m * m_fracAdvance;
        const int64_t end = from.next + int64_t(m * m_intAdvance + total / den);
        const int64_t in = end - to.next;
        if (in < 0) continue;
        if (m != 0) {
            const uint64_t before = uint64_t(from.fraction) + (m - 1) * m_fracAdvance;
            const int64_t lastStep = int64_t(m_intAdvance + total / den - before / den);
            if (to.next >= lastStep) continue;
        }
        outputs = m;
        inputs = uint64_t(in);
        return true;
    }
    return false;
}

void SpeexProvider::catchUp(uint64_t channel) {
    m_behind[channel] = false;
    uint64_t outputs = 0, inputs = 0;
    if (!planCatchUp(m_phase[channel], m_stream, outputs, inputs)) {
        m_phaseKnown = false;
        return;
    }
    // In pieces of its constant no longer than one resampler chunk, each consumed whole:
    // outputs lie below the end of the input, and past the last one the resampler consumes to
    // its end.
    m_piece.fill(std::bit_cast<float>(m_level[channel]));
    Phase phase = m_phase[channel];
    while (inputs != 0) {
        const uint32_t in = uint32_t(std::min<uint64_t>(inputs, kResamplerChunk));
        const uint32_t room = uint32_t(std::clamp<uint64_t>(outputs, 1, kCatchUpRoom));
        spx_uint32_t consumed = in, produced = room;
        speex_resampler_process_float(m_resampler, spx_uint32_t(channel), m_piece.data(), &consumed,
                                      m_scratch.data(), &produced);
        uint32_t expectConsumed = 0, expectProduced = 0;
        advance(phase, in, room, kResamplerChunk, expectConsumed, expectProduced);
        if (consumed != expectConsumed || produced != expectProduced || consumed != in ||
            produced > outputs) {
            m_phaseKnown = false;
            break;
        }
        inputs -= consumed;
        outputs -= produced;
    }
    if (inputs != 0 || outputs != 0 || !(phase == m_stream)) m_phaseKnown = false;
    m_phase[channel] = m_stream;
}

void SpeexProvider::catchUpAll() {
    const uint64_t tracked = std::min(m_channels, kMaxSkippingChannels);
    for (uint64_t ch = 0; ch < tracked; ++ch)
        if (m_behind[ch]) catchUp(ch);
}

bool SpeexProvider::historySettled(uint64_t channel) const {
    return m_levelRun[channel] >= std::max<uint64_t>(m_filterLength, 1);
}

void SpeexProvider::noteConsumed(uint64_t channel, const float* input, uint64_t consumed) {
    if (consumed == 0) return;
    const uint32_t last = levelOf(input[consumed - 1]);
    uint64_t run = 1;
    while (run < consumed && levelOf(input[consumed - 1 - run]) == last) ++run;
    if (run == consumed && last == m_level[channel]) {
        m_levelRun[channel] = std::min(m_levelRun[channel] + consumed, kLongRun);
    } else {
        m_level[channel] = last;
        m_levelRun[channel] = run;
    }
}

const float* SpeexProvider::levelOutputs(uint32_t level) {
    for (const LevelOutputs& l : m_levels)
        if (l.ready && l.level == level) return l.byPhase.data();
    LevelOutputs& l = m_levels[m_nextLevel];
    m_nextLevel = (m_nextLevel + 1) % m_levels.size();
    l.level = level;
    l.ready = measureLevel(level, l.byPhase.data());
    if (!l.ready) return nullptr;
    ++m_measuredLevels;
    return l.byPhase.data();
}

bool SpeexProvider::measureLevel(uint32_t level, float* outputs) {
    if (!m_reference || !m_referenceKnown || m_ratioDen > kMaxSkippingPeriod || m_intAdvance == 0)
        return false;
    // Run on the constant until its history is full of it, then until the outputs have met
    // every fractional phase (consecutive outputs step through all of them).
    m_piece.fill(std::bit_cast<float>(level));
    std::fill_n(m_seen.begin(), m_ratioDen, false);
    uint32_t found = 0;
    uint64_t fed = 0;
    const uint64_t limit = 4 * uint64_t(m_ratioDen) + 64 + m_filterLength / kResamplerChunk;
    for (uint64_t run = 0; run < limit && found < m_ratioDen; ++run) {
        const Phase before = m_referencePhase;
        spx_uint32_t consumed = kResamplerChunk, produced = kCatchUpRoom;
        speex_resampler_process_float(m_reference, 0, m_piece.data(), &consumed, m_scratch.data(),
                                      &produced);
        uint32_t expectConsumed = 0, expectProduced = 0;
        advance(m_referencePhase, kResamplerChunk, kCatchUpRoom, kResamplerChunk, expectConsumed,
                expectProduced);
        if (consumed != expectConsumed || produced != expectProduced) {
            m_referenceKnown = false;
            return false;
        }
        if (fed + 1 >= m_filterLength) {
            uint32_t fraction = before.fraction;
            for (uint32_t k = 0; k < produced; ++k) {
                if (!m_seen[fraction]) {
                    m_seen[fraction] = true;
                    outputs[fraction] = m_scratch[k];
                    ++found;
                }
                fraction += m_fracAdvance;
                if (fraction >= m_ratioDen) fraction -= m_ratioDen;
            }
        }
        fed += consumed;
    }
    return found == m_ratioDen;
}

void SpeexProvider::process(float** inputs, float** outputs, uint64_t* inputFrames,
                            uint64_t* outputFrames) {
    uint64_t in = *inputFrames, out = *outputFrames;
    processPart(inputs, outputs, &in, &out);
    if (!m_waiting || m_switchOutputs != 0 || out >= *outputFrames || !m_resampler) {
        *inputFrames = in;
        *outputFrames = out;
        return;
    }
    // The old resampler made its last output: the new one takes over within the same call.
    for (uint64_t ch = 0; ch < m_channels; ++ch) {
        inputs[ch] += in;
        outputs[ch] += out;
    }
    uint64_t moreIn = *inputFrames - in, moreOut = *outputFrames - out;
    processPart(inputs, outputs, &moreIn, &moreOut);
    for (uint64_t ch = 0; ch < m_channels; ++ch) {
        inputs[ch] -= in;
        outputs[ch] -= out;
    }
    *inputFrames = in + moreIn;
    *outputFrames = out + moreOut;
}

void SpeexProvider::processPart(float** inputs, float** outputs, uint64_t* inputFrames,
                                uint64_t* outputFrames) {
    if (m_build == QualityBuild::Background)
        pollReplacement();
    else if (m_build == QualityBuild::Synchronous && m_resampler && m_wantedQuality != m_quality &&
             !inTransition() && !m_waiting)
        setQuality(m_wantedQuality);  // asked for while the last take-over was under way
    if (!m_channels || !m_resampler) {
        *inputFrames = 0;
        *outputFrames = 0;
        return;
    }
    if (m_waiting && m_switchOutputs == 0) {
        // The old resampler made every output before the new one's first: it takes over.
        takeReplacement(m_job);
        releaseJob();
    }
    if (inTransition()) {
        uint64_t in = *inputFrames, out = *outputFrames;
        processTransition(inputs, outputs, &in, &out);
        if (inTransition() || in != 0 || out >= *outputFrames) {
            *inputFrames = in;
            *outputFrames = out;
            return;
        }
        // The rest of the call runs as usual, behind the outputs the ring's input made.
        for (uint64_t ch = 0; ch < m_channels; ++ch) outputs[ch] += out;
        uint64_t rest = *outputFrames - out;
        processPart(inputs, outputs, inputFrames, &rest);
        for (uint64_t ch = 0; ch < m_channels; ++ch) outputs[ch] -= out;
        *outputFrames = out + rest;
        return;
    }
    const spx_uint32_t inCount = toResamplerCount(*inputFrames);
    // Before a take-over, the old resampler stops at the new one's first output.
    const spx_uint32_t outCount = toResamplerCount(
        m_waiting ? std::min<uint64_t>(*outputFrames, m_switchOutputs) : *outputFrames);
    // The run as each chunk size still possible would have it.
    std::array<Phase, kChunkCandidates> next{};
    std::array<uint32_t, kChunkCandidates> consumed{}, produced{};
    bool agree = true;
    int first = -1;
    if (m_phaseKnown) {
        for (int k = 0; k < kChunkCandidates; ++k) {
            if (!m_chunkLive[k]) continue;
            next[k] = m_stream;
            advance(next[k], inCount, outCount, m_chunk[k], consumed[k], produced[k]);
            if (first < 0)
                first = k;
            else if (consumed[k] != consumed[first] || produced[k] != produced[first])
                agree = false;
        }
        if (first < 0) m_phaseKnown = false;
    }
    const bool follow = m_phaseKnown;
    const bool mayLeaveOut = follow && agree && m_skipSilence && m_started &&
                             m_channels <= kMaxSkippingChannels &&
                             m_ratioDen <= kMaxSkippingPeriod && m_intAdvance >= 1;

    spx_uint32_t lastConsumed = follow ? consumed[first] : 0;
    spx_uint32_t lastProduced = follow ? produced[first] : 0;
    for (uint64_t ch = 0; ch < m_channels; ++ch) {
        const bool tracked = ch < kMaxSkippingChannels;
        if (mayLeaveOut && historySettled(ch) && allAt(inputs[ch], inCount, m_level[ch])) {
            uint64_t catchUpOutputs = 0, catchUpInputs = 0;
            // Left out only while it can still be brought back to the stream's phase.
            const bool silent = m_level[ch] == 0;
            const float* byPhase = nullptr;
            if (planCatchUp(m_phase[ch], next[first], catchUpOutputs, catchUpInputs) &&
                (silent || (byPhase = levelOutputs(m_level[ch])) != nullptr)) {
                float* out = outputs[ch];
                if (silent) {
                    std::fill(out, out + produced[first], 0.0f);
                } else {
                    uint32_t fraction = m_stream.fraction;
                    for (uint32_t k = 0; k < produced[first]; ++k) {
                        out[k] = byPhase[fraction];
                        fraction += m_fracAdvance;
                        if (fraction >= m_ratioDen) fraction -= m_ratioDen;
                    }
                }
                m_behind[ch] = true;
                m_levelRun[ch] = std::min(m_levelRun[ch] + consumed[first], kLongRun);
                ++m_skippedRuns;
                continue;
            }
        }
        if (tracked && m_behind[ch]) catchUp(ch);
        spx_uint32_t used = inCount, made = outCount;
        speex_resampler_process_float(m_resampler, spx_uint32_t(ch), inputs[ch], &used, outputs[ch],
                                      &made);
        if (inCount != 0 && outCount != 0) m_started = true;
        ++m_channelRuns;
        if (m_phaseKnown) {
            // The run tells which chunk sizes are still possible.
            first = -1;
            for (int k = 0; k < kChunkCandidates; ++k) {
                if (!m_chunkLive[k]) continue;
                if (used != consumed[k] || made != produced[k])
                    m_chunkLive[k] = false;
                else if (first < 0)
                    first = k;
            }
            if (first < 0) m_phaseKnown = false;
        }
        lastConsumed = used;
        lastProduced = made;
        if (tracked) {
            if (m_phaseKnown) m_phase[ch] = next[first];
            noteConsumed(ch, inputs[ch], used);
        }
    }
    if (m_phaseKnown) m_stream = next[first];
    remember(inputs, lastConsumed);
    if (m_waiting) m_switchOutputs -= std::min<uint64_t>(lastProduced, m_switchOutputs);
    *inputFrames = lastConsumed;
    *outputFrames = lastProduced;
}

uint64_t SpeexProvider::inputFramesFor(uint64_t outputFrames) {
    const uint64_t n = uint64_t(m_ratio * double(outputFrames));
    return n ? n : 1;
}

void SpeexProvider::reset() {
    if (!m_resampler) return;
    catchUpAll();
    speex_resampler_reset_mem(m_resampler);
    // What a reset does to the phase differs between resampler versions: no more skipping.
    m_phaseKnown = false;
    m_levelRun.fill(0);
    // The history starts again from silence.
    cancelReplacement();
    m_ringValidFrom = m_ringWritten;
}

// ------------------------------------------------------------------------------------------
// Quality changes

void SpeexProvider::setQualityBuild(QualityBuild build) {
    if (build != QualityBuild::Background) stopBuilder();
    if (build == QualityBuild::Background && !m_builder.joinable()) {
        m_stopBuilder.store(false, std::memory_order_relaxed);
        m_builder = std::thread([this] { builderMain(); });
    }
    m_build = build;
}

bool SpeexProvider::replacementReady() const {
    return m_jobState.load(std::memory_order_acquire) == kDone && m_job.resampler != nullptr;
}

void SpeexProvider::setQuality(int32_t quality) {
    m_wantedQuality = quality;
    if (!m_resampler || quality == m_quality) return;
    const bool history = !m_ring.empty() && m_channels * m_ringSize <= m_ring.size();
    // Before the first run nothing is lost by rebuilding in place.
    if (m_build == QualityBuild::InPlace || !history || !m_started) {
        const QualityBuild build = m_build;
        m_build = QualityBuild::InPlace;
        setRates(m_channels, m_inputRate, m_outputRate, quality, 0);
        m_build = build;
        return;
    }
    if (m_build == QualityBuild::Background) {
        pollReplacement();
        return;
    }
    // Built here and now: the same request gives the same samples every time.
    if (m_waiting && m_job.quality == quality) return;
    if (m_jobState.load(std::memory_order_relaxed) == kDone) releaseJob();
    if (inTransition() || !postReplacement()) return;
    buildReplacement(m_job);
    discardGarbage(m_job);
    m_jobState.store(kDone, std::memory_order_relaxed);
    if (m_job.resampler && scheduleReplacement() && m_waiting) return;
    releaseJob();
}

void SpeexProvider::cancelReplacement() {
    ++m_generation;
    if (m_jobState.load(std::memory_order_relaxed) == kPosted)
        m_cancel.store(true, std::memory_order_relaxed);
    // A take-over half done is given up: the rest of its ring input is left out.
    m_pendingFrom = m_ringWritten;
    m_discard = 0;
    m_takingOver = false;
    m_waiting = false;
    m_switchOutputs = 0;
}

bool SpeexProvider::postReplacement() {
    Replacement& job = m_job;
    if (m_wantedQuality < 0 || m_ringSize == 0 || m_channels * m_ringSize > m_ring.size())
        return false;
    job.channels = m_channels;
    job.inputRate = m_inputRate;
    job.outputRate = m_outputRate;
    job.reservedInputRate = m_reservedInputRate;
    job.quality = m_wantedQuality;
    job.lattice.intAdvance = m_intAdvance;
    job.lattice.fracAdvance = m_fracAdvance;
    job.lattice.den = m_ratioDen;
    job.lattice.num = m_intAdvance * m_ratioDen + m_fracAdvance;
    job.oldFilterLength = m_filterLength;
    job.generation = m_generation;
    job.origin = m_ringWritten;
    // Where the old grid stands; not followed, its next output is taken as due at once.
    const Phase phase = m_phaseKnown ? m_stream : Phase{};
    job.oldCentre =
        (phase.next - int64_t(m_filterLength / 2)) * int64_t(m_ratioDen) + int64_t(phase.fraction);
    // Outputs from the old grid's next one on see no input older than both half filters before
    // it; older frames only reach outputs that are thrown away, and may be overwritten.
    const int64_t needed = job.origin - int64_t(m_filterLength / 2) -
                           int64_t(std::max(m_reservedFilterLength, m_filterLength) / 2) - 8;
    const int64_t oldestKept = job.origin - int64_t(m_ringSize) + 1;
    job.validFrom = std::max({m_ringValidFrom, needed, oldestKept});
    job.synchronous = m_build == QualityBuild::Synchronous;
    job.resampler = nullptr;
    job.reference = nullptr;
    m_ringReader.store(job.validFrom, std::memory_order_release);
    m_cancel.store(false, std::memory_order_relaxed);
    return true;
}

void SpeexProvider::pollReplacement() {
    uint32_t state = m_jobState.load(std::memory_order_acquire);
    if (state == kPosted) {
        // A quality asked for meanwhile waits: under automation the quality in force follows,
        // a build behind, rather than never changing.
        if (m_job.generation != m_generation) m_cancel.store(true, std::memory_order_relaxed);
        return;
    }
    if (state == kDone) {
        if (m_waiting && m_job.generation == m_generation) return;
        m_waiting = false;
        const bool usable = m_job.resampler != nullptr && m_job.generation == m_generation &&
                            m_job.quality != m_quality && !inTransition() &&
                            (m_job.quality == m_wantedQuality || m_quality != m_wantedQuality);
        if (usable && scheduleReplacement()) {
            if (m_waiting) return;
        }
        releaseJob();
        state = kIdle;
    }
    const bool wanted = m_resampler && m_wantedQuality != m_quality && !inTransition();
    const bool garbage = std::any_of(m_garbage.begin(), m_garbage.end(),
                                     [](SpeexResamplerState_* s) { return s != nullptr; });
    if (!wanted && !garbage) return;
    if (!wanted || !postReplacement()) m_job.quality = -1;  // only frees
    m_job.garbage = std::exchange(m_garbage, {});
    m_jobState.store(kPosted, std::memory_order_release);
    m_wake.fetch_add(1, std::memory_order_release);
    m_wake.notify_one();
}

void SpeexProvider::releaseJob() {
    // What was not taken is freed by the builder, or here when there is none.
    const bool builder = m_build == QualityBuild::Background;
    for (SpeexResamplerState_** s : {&m_job.resampler, &m_job.reference}) {
        if (!*s) continue;
        auto slot = std::find(m_garbage.begin(), m_garbage.end(), nullptr);
        if (builder && slot != m_garbage.end())
            *slot = std::exchange(*s, nullptr);
        else
            destroyState(*s);
    }
    if (!builder)
        for (SpeexResamplerState_*& g : m_garbage) destroyState(g);
    m_waiting = false;
    m_switchOutputs = 0;
    m_ringReader.store(kNoReader, std::memory_order_release);
    m_jobState.store(kIdle, std::memory_order_relaxed);
}

bool SpeexProvider::scheduleReplacement() {
    Replacement& job = m_job;
    const int64_t den = m_ratioDen;
    const int64_t num = std::max<int64_t>(job.lattice.num, 1);
    const Phase phase = m_phaseKnown ? m_stream : Phase{};
    // The old resampler's next output centre, in 1/den frames from the job's origin.
    const int64_t oldCentre =
        (m_ringWritten - job.origin + phase.next - int64_t(m_filterLength / 2)) * den +
        phase.fraction;
    const int64_t ahead = job.switchAt - oldCentre;
    if (ahead < 0 || m_ringWritten - job.consumedTo > int64_t(m_ringSize)) return false;
    if (m_phaseKnown && ahead % num != 0) return false;  // not on the grid
    m_switchOutputs = uint64_t((ahead + num - 1) / num);
    m_waiting = m_switchOutputs != 0;
    if (!m_waiting) takeReplacement(job);
    return true;
}

void SpeexProvider::takeReplacement(Replacement& job) {
    const int64_t written = m_ringWritten;
    const int64_t den = m_ratioDen;
    const int64_t num = std::max<int64_t>(job.lattice.num, 1);
    const Phase phase = m_phaseKnown ? m_stream : Phase{};
    // Both next outputs' centres, in 1/den input frames from the next frame the old one takes.
    const int64_t oldCentre = (phase.next - int64_t(m_filterLength / 2)) * den + phase.fraction;
    const int64_t newCentre =
        (job.consumedTo - written + job.phase.next - int64_t(job.filterLength / 2)) * den +
        job.phase.fraction;
    const int64_t gap = oldCentre - newCentre;
    if (m_phaseKnown && (gap < 0 || gap % num != 0)) return;  // not on the grid: not taken
    if (written - job.consumedTo > int64_t(m_ringSize)) return;

    auto slot = m_garbage.begin();
    for (SpeexResamplerState_** s : {&m_resampler, &m_reference}) {
        slot = std::find(slot, m_garbage.end(), nullptr);
        if (slot != m_garbage.end())
            *slot = std::exchange(*s, nullptr);
        else
            destroyState(*s);
    }
    m_resampler = std::exchange(job.resampler, nullptr);
    m_reference = std::exchange(job.reference, nullptr);
    m_quality = job.quality;
    m_filterLength = job.filterLength;
    m_inputLatency = speex_resampler_get_input_latency(m_resampler);
    m_outputLatency = speex_resampler_get_output_latency(m_resampler);
    m_chunk = job.chunk;
    m_chunkLive = job.chunkLive;
    m_started = true;
    m_phaseKnown = true;
    m_stream = job.phase;
    m_phase.fill(job.phase);
    m_behind.fill(false);
    m_takingOver = true;
    m_pendingFrom = job.consumedTo;
    m_discard = uint64_t(std::max<int64_t>(floorDiv(gap + num - 1, num), 0));
    for (LevelOutputs& l : m_levels) l.ready = false;
    m_referenceKnown = m_reference != nullptr;
    m_referencePhase = Phase{};
    m_referenceQuality = m_quality;
    m_referenceInputRate = m_inputRate;
    m_referenceOutputRate = m_outputRate;
    ++m_replacements;
}

void SpeexProvider::discardGarbage(Replacement& job) {
    for (SpeexResamplerState_*& g : job.garbage) destroyState(g);
}

float SpeexProvider::historyAt(uint64_t channel, int64_t frame, int64_t validFrom) const {
    if (frame < validFrom || frame < 0) return 0.0f;
    return m_ring[channel * m_ringSize + (uint64_t(frame) & (m_ringSize - 1))];
}

void SpeexProvider::remember(float** inputs, uint64_t frames) {
    if (frames == 0 || m_ringSize == 0 || m_channels * m_ringSize > m_ring.size()) return;
    const int64_t reader = m_ringReader.load(std::memory_order_acquire);
    if (reader != kNoReader && m_ringWritten + int64_t(frames) - reader > int64_t(m_ringSize)) {
        // The builder fell that far behind: its frames stay untouched, and it starts again.
        m_cancel.store(true, std::memory_order_relaxed);
        m_ringWritten += int64_t(frames);
        m_ringValidFrom = m_ringWritten;
        m_ringHead.store(m_ringWritten, std::memory_order_release);
        return;
    }
    const uint64_t at = uint64_t(m_ringWritten) & (m_ringSize - 1);
    const uint64_t first = std::min(frames, m_ringSize - at);
    for (uint64_t ch = 0; ch < m_channels; ++ch) {
        float* ring = m_ring.data() + ch * m_ringSize;
        std::memcpy(ring + at, inputs[ch], first * sizeof(float));
        std::memcpy(ring, inputs[ch] + first, (frames - first) * sizeof(float));
    }
    m_ringWritten += int64_t(frames);
    m_ringHead.store(m_ringWritten, std::memory_order_release);
}

void SpeexProvider::processTransition(float** inputs, float** outputs, uint64_t* inputFrames,
                                      uint64_t* outputFrames) {
    const uint32_t inCount = toResamplerCount(*inputFrames);
    const uint32_t outCount = toResamplerCount(*outputFrames);
    Lattice lattice;
    lattice.intAdvance = m_intAdvance;
    lattice.fracAdvance = m_fracAdvance;
    lattice.den = m_ratioDen;
    bool exact = m_phaseKnown;
    Phase endPhase{};
    uint64_t endDiscard = 0;
    int64_t endFrom = 0;
    uint32_t endUsed = 0, endMade = 0;
    for (uint64_t ch = 0; ch < m_channels; ++ch) {
        Phase phase = m_stream;
        uint64_t discard = m_discard;
        uint32_t made = 0;
        // Feeds input, throwing away the outputs the old resampler made already.
        auto feed = [&](const float* in, uint32_t length) {
            uint32_t used = 0;
            while (used < length) {
                const bool dropping = discard != 0;
                const uint32_t room = dropping ? uint32_t(std::min<uint64_t>(discard, kCatchUpRoom))
                                               : outCount - made;
                if (room == 0) break;
                spx_uint32_t taken = length - used, given = room;
                std::array<Phase, kChunkCandidates> expect{};
                std::array<uint32_t, kChunkCandidates> expectTaken{}, expectGiven{};
                for (int k = 0; k < kChunkCandidates; ++k) {
                    expect[k] = phase;
                    if (m_chunkLive[k])
                        advanceOn(lattice, expect[k], taken, given, m_chunk[k], expectTaken[k],
                                  expectGiven[k]);
                }
                speex_resampler_process_float(m_resampler, spx_uint32_t(ch), in + used, &taken,
                                              dropping ? m_scratch.data() : outputs[ch] + made,
                                              &given);
                // The run tells which chunk sizes are still possible.
                int first = -1;
                for (int k = 0; k < kChunkCandidates; ++k) {
                    if (m_chunkLive[k] && (taken != expectTaken[k] || given != expectGiven[k]))
                        m_chunkLive[k] = false;
                    if (m_chunkLive[k] && first < 0) first = k;
                }
                if (first < 0) {
                    exact = false;
                    m_chunkLive[0] = true;  // followed no more; keeps the arrays in use
                    first = 0;
                }
                phase = expect[first];
                used += taken;
                if (dropping)
                    discard -= std::min<uint64_t>(given, discard);
                else
                    made += given;
                if (taken == 0 && given == 0) break;
            }
            return used;
        };
        int64_t from = m_pendingFrom;
        while (from < m_ringWritten) {
            const uint64_t at = uint64_t(from) & (m_ringSize - 1);
            const uint32_t length =
                uint32_t(std::min<uint64_t>(uint64_t(m_ringWritten - from), m_ringSize - at));
            const uint32_t used = feed(m_ring.data() + ch * m_ringSize + at, length);
            from += used;
            if (used < length) break;
        }
        // Outputs still to throw away come from the caller's input; otherwise the caller's
        // input goes the usual way, channels left out included.
        const uint32_t used = from == m_ringWritten && discard != 0 ? feed(inputs[ch], inCount) : 0;
        ++m_channelRuns;
        if (ch == 0) {
            endPhase = phase;
            endDiscard = discard;
            endFrom = from;
            endUsed = used;
            endMade = made;
        } else if (!(phase == endPhase) || discard != endDiscard || from != endFrom ||
                   used != endUsed || made != endMade) {
            exact = false;
        }
        if (ch < kMaxSkippingChannels) noteConsumed(ch, inputs[ch], used);
    }
    m_phaseKnown = exact;
    m_stream = endPhase;
    m_phase.fill(endPhase);
    m_discard = endDiscard;
    const bool ringDone = endFrom == m_ringWritten;
    remember(inputs, endUsed);
    m_pendingFrom = ringDone ? m_ringWritten : endFrom;
    m_takingOver = !ringDone || m_discard != 0;
    *inputFrames = endUsed;
    *outputFrames = endMade;
}

void SpeexProvider::buildReplacement(Replacement& job) {
    job.resampler = nullptr;
    job.reference = nullptr;
    int err = RESAMPLER_ERR_SUCCESS;
    const auto in = toResamplerCount(job.inputRate), out = toResamplerCount(job.outputRate);
    // Made first for a filter at least twice the longest one, with its delay skipped: the new
    // resampler then takes in that half length before its first output, time enough to fill
    // its history without running the filter. Its tables are also big enough for any later
    // rate change on the audio thread.
    constexpr int32_t kBestQuality = 10;
    const uint64_t widest = std::min<uint64_t>(
        2 * std::max({job.reservedInputRate, job.inputRate, job.outputRate}) + job.outputRate / 16,
        std::numeric_limits<spx_uint32_t>::max());
    SpeexResamplerState_* made = speex_resampler_init(
        spx_uint32_t(job.channels), spx_uint32_t(widest), out, kBestQuality, &err);
    if (!made) return;
    speex_resampler_skip_zeros(made);
    const int64_t lead = std::max(speex_resampler_get_input_latency(made), 0);
    const int64_t longest = 2 * lead;
    speex_resampler_set_quality(made, job.quality);
    speex_resampler_set_rate(made, in, out);
    spx_uint32_t num = 0, den = 0;
    speex_resampler_get_ratio(made, &num, &den);
    const int64_t length = 2 * std::max(speex_resampler_get_input_latency(made), 0);
    if (num != job.lattice.num || den != job.lattice.den || num == 0 || lead < length) {
        speex_resampler_destroy(made);
        return;
    }
    const int64_t half = length / 2;
    const int64_t n = num, d = den;
    std::array<uint32_t, 2> chunk = {
        kResamplerChunk, kResamplerChunk + uint32_t(std::max<int64_t>(longest - length, 0))};
    std::array<bool, 2> live = {true, chunk[1] != chunk[0]};

    // Its first output has no fraction: it goes at a point of the old grid that has none, past
    // where the old resampler will be once this is handed over (in real time, a twentieth of
    // a second on).
    const int64_t head =
        job.synchronous ? m_ringWritten : m_ringHead.load(std::memory_order_acquire);
    const int64_t margin = job.synchronous ? 0 : int64_t(job.inputRate / 20);
    const int64_t bound = std::max(
        job.oldCentre, (head - job.origin - int64_t(job.oldFilterLength / 2) + margin) * d);
    const int64_t stepsToWhole =
        n > 1 || d > 1 ? floorMod(-floorMod(job.oldCentre, d) *
                                      int64_t(inverseModulo(uint32_t(n % d), uint32_t(d))),
                                  d)
                       : 0;
    const int64_t minSteps = std::max<int64_t>(floorDiv(bound - job.oldCentre + n - 1, n), 0);
    const int64_t steps = minSteps + floorMod(stepsToWhole - minSteps, d);
    const int64_t switchAt = job.oldCentre + steps * n;
    if (floorMod(switchAt, d) != 0) {
        speex_resampler_destroy(made);
        return;
    }
    const int64_t start = job.origin + switchAt / d + half - lead;

    // Fed the newest input there is: it only fills the history.
    std::vector<float> piece(kBuildPiece), dropped(kBuildRoom);
    Phase phase{lead, 0};
    int64_t at = start;
    bool ok = true;
    // No further than its first output's window needs, which a shorter filter may need
    // before the newest input.
    const int64_t end = std::min(head, start + lead);
    while (ok && at < end) {
        if (m_cancel.load(std::memory_order_relaxed)) {
            ok = false;
            break;
        }
        const uint32_t length = uint32_t(std::min<int64_t>(end - at, kBuildPiece));
        std::array<Phase, 2> next = {phase, phase};
        std::array<uint32_t, 2> taken{}, given{};
        for (int k = 0; k < 2; ++k)
            if (live[k]) advanceOn(job.lattice, next[k], length, 1, chunk[k], taken[k], given[k]);
        spx_uint32_t used = 0, got = 0;
        for (uint64_t ch = 0; ch < job.channels && ok; ++ch) {
            for (uint32_t i = 0; i < length; ++i)
                piece[i] = historyAt(ch, at + int64_t(i), job.validFrom);
            spx_uint32_t chUsed = length, chGot = 1;
            speex_resampler_process_float(made, spx_uint32_t(ch), piece.data(), &chUsed,
                                          dropped.data(), &chGot);
            if (ch == 0) {
                used = chUsed;
                got = chGot;
            }
            ok = chUsed == used && chGot == got && got == 0;
        }
        int first = -1;
        for (int k = 0; k < 2; ++k) {
            if (live[k] && (taken[k] != used || given[k] != got)) live[k] = false;
            if (live[k] && first < 0) first = k;
        }
        if (first < 0 || used == 0) ok = false;
        if (!ok) break;
        phase = next[first];
        at += used;
        if (!job.synchronous)
            m_ringReader.store(std::max(at, job.validFrom), std::memory_order_release);
    }
    if (!ok) {
        speex_resampler_destroy(made);
        return;
    }
    job.resampler = made;
    job.reference = speex_resampler_init(1, in, out, job.quality, &err);
    job.consumedTo = at;
    job.phase = phase;
    job.switchAt = switchAt;
    job.filterLength = uint32_t(length);
    job.chunk = chunk;
    job.chunkLive = live;
}

void SpeexProvider::builderMain() {
    uint32_t seen = m_wake.load(std::memory_order_acquire);
    for (;;) {
        if (m_stopBuilder.load(std::memory_order_acquire)) return;
        if (m_jobState.load(std::memory_order_acquire) == kPosted) {
            discardGarbage(m_job);
            if (m_job.quality >= 0) buildReplacement(m_job);
            m_jobState.store(kDone, std::memory_order_release);
            continue;
        }
        m_wake.wait(seen, std::memory_order_acquire);
        seen = m_wake.load(std::memory_order_acquire);
    }
}

void SpeexProvider::waitForBuilder() {
    if (m_jobState.load(std::memory_order_acquire) == kPosted) {
        m_cancel.store(true, std::memory_order_relaxed);
        while (m_jobState.load(std::memory_order_acquire) == kPosted)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    discardGarbage(m_job);
    destroyState(m_job.resampler);
    destroyState(m_job.reference);
    for (SpeexResamplerState_*& g : m_garbage) destroyState(g);
    m_ringReader.store(kNoReader, std::memory_order_release);
    m_jobState.store(kIdle, std::memory_order_release);
    m_waiting = false;
    m_switchOutputs = 0;
}

void SpeexProvider::stopBuilder() {
    if (m_builder.joinable()) {
        m_cancel.store(true, std::memory_order_relaxed);
        m_stopBuilder.store(true, std::memory_order_release);
        m_wake.fetch_add(1, std::memory_order_release);
        m_wake.notify_all();
        m_builder.join();
    }
    // A job posted to a builder that never ran it is cancelled here.
    if (m_jobState.load(std::memory_order_acquire) == kPosted)
        m_jobState.store(kDone, std::memory_order_release);
    waitForBuilder();
}

}  // namespace tolvar
