#include "engine/support/SpeexProvider.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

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

}  // namespace

SpeexProvider::~SpeexProvider() { destroyResampler(); }

void SpeexProvider::destroyResampler() {
    if (m_resampler) speex_resampler_destroy(m_resampler);
    if (m_reference) speex_resampler_destroy(m_reference);
    m_resampler = nullptr;
    m_reference = nullptr;
    m_phaseKnown = false;
    m_behind.fill(false);
}

void SpeexProvider::setRates(uint64_t channels, uint64_t inputRate, uint64_t outputRate,
                             int32_t quality, int32_t skipZeros) {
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
}

void SpeexProvider::reserve(uint64_t channels, uint64_t maxInputRate, uint64_t outputRate) {
    // The longest filter belongs to the best quality at the largest down-sampling ratio.
    constexpr int32_t kBestQuality = 10;
    m_reserving = true;
    setRates(channels, std::max(maxInputRate, outputRate), outputRate, kBestQuality, 0);
    m_reserving = false;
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
    // The resampler takes its input in chunks of its buffer size; within a chunk it puts out
    // frames while their position lies inside the chunk and there is room, then consumes the
    // chunk up to the next output's position.
    uint32_t inLeft = inputFrames, outLeft = outputFrames;
    while (inLeft != 0 && outLeft != 0) {
        uint32_t chunk = std::min(inLeft, chunkFrames);
        uint32_t made = 0;
        while (phase.next < int64_t(chunk) && made < outLeft) {
            ++made;
            phase.next += m_intAdvance;
            phase.fraction += m_fracAdvance;
            if (phase.fraction >= m_ratioDen) {
                phase.fraction -= m_ratioDen;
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
    if (!m_channels || !m_resampler) {
        *inputFrames = 0;
        *outputFrames = 0;
        return;
    }
    const spx_uint32_t inCount = toResamplerCount(*inputFrames);
    const spx_uint32_t outCount = toResamplerCount(*outputFrames);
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
}

}  // namespace tolvar
