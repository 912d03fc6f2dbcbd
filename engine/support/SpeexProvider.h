#pragma once

#include "engine/support/Provider.h"

#include <array>
#include <cstdint>

struct SpeexResamplerState_;

namespace tolvar {

// Sample-rate conversion over the speexdsp resampler; one resampler serves all channels.
//
// Silence is cheap: a channel whose input and whole filter history hold one constant value puts
// out a value that depends only on the fractional phase of each output frame (zero for
// silence), so while that holds it is not run at all. Its phase is followed (the same for
// every channel: all see the same frame counts), the outputs for a constant other than zero are
// measured once at every phase on a one-channel resampler of the same filter, and before the
// channel changes again it is run on its constant up to the stream's phase, which takes at
// most a few periods of the rate ratio's denominator in output frames. The output is the same,
// sample for sample, as with every channel run every time.
class SpeexProvider : public Provider<float> {
public:
    SpeexProvider() = default;
    ~SpeexProvider() override;
    SpeexProvider(const SpeexProvider&) = delete;
    SpeexProvider& operator=(const SpeexProvider&) = delete;

    // Creates the resampler on first use and reconfigures it in place afterwards; only a
    // change of channel count builds a new one. Quality runs 0..10.
    void setRates(uint64_t channels, uint64_t inputRate, uint64_t outputRate, int32_t quality,
                  int32_t skipZeros);
    // Sizes the resampler's tables for every quality and every input rate up to maxInputRate at
    // this output rate, so that later setRates calls within them never allocate (the resampler
    // only ever grows its tables). Call setRates afterwards for the real settings.
    void reserve(uint64_t channels, uint64_t maxInputRate, uint64_t outputRate);

    void process(float** inputs, float** outputs, uint64_t* inputFrames,
                 uint64_t* outputFrames) override;
    uint64_t inputFramesFor(uint64_t outputFrames) override;
    void reset() override;
    int64_t getInputLatency() override { return m_inputLatency; }
    int64_t getOutputLatency() override { return m_outputLatency; }

    double ratio() const { return m_ratio; }
    uint64_t channels() const { return m_channels; }
    const void* resamplerState() const { return m_resampler; }

    // Whether silent channels may be left unrun (on by default). Off, every channel runs on
    // every call, which is the reference the skipping is measured against.
    void setSilenceSkipping(bool on) { m_skipSilence = on; }
    // True while the resampler's phase is followed; every call that runs the resampler checks
    // the frame counts it reports against the followed phase.
    bool followsPhase() const { return m_phaseKnown; }
    // Channel runs left out because the channel was silent or constant, since the resampler
    // was made.
    uint64_t skippedRuns() const { return m_skippedRuns; }
    // Channel runs of the resampler on the caller's input, since it was made.
    uint64_t channelRuns() const { return m_channelRuns; }
    // Constants whose outputs were measured, since the resampler was made.
    uint64_t measuredLevels() const { return m_measuredLevels; }

    // Channels whose silence is followed; a resampler with more runs every channel every time.
    static constexpr uint64_t kMaxSkippingChannels = 8;
    // Largest ratio denominator for which silence is skipped: bringing a channel back costs up
    // to about that many output frames of resampling in one call.
    static constexpr uint32_t kMaxSkippingPeriod = 2500;

private:
    // Where the resampler's next output frame lies: whole input frames after the next input
    // frame it is given, plus a fraction in units of the ratio's denominator.
    struct Phase {
        int64_t next = 0;
        uint32_t fraction = 0;
        bool operator==(const Phase&) const = default;
    };

    void destroyResampler();
    // Follows one resampler run over inputFrames and outputFrames (as clamped for the
    // resampler) taken in chunks of that many frames; the frames it would consume and produce.
    void advance(Phase& phase, uint32_t inputFrames, uint32_t outputFrames, uint32_t chunk,
                 uint32_t& consumed, uint32_t& produced) const;
    // Notes the resampler's filter length after a call that may have rebuilt the filter.
    void noteFilterLength();
    // Output and input frames of zeros that take a silent channel from one phase to another.
    bool planCatchUp(const Phase& from, const Phase& to, uint64_t& outputs, uint64_t& inputs) const;
    // Runs a channel that was left out on zeros up to the stream's phase.
    void catchUp(uint64_t channel);
    void catchUpAll();
    bool historySettled(uint64_t channel) const;
    void noteConsumed(uint64_t channel, const float* input, uint64_t consumed);
    // The outputs for a constant input at every fractional phase, measured on the reference
    // resampler when not at hand; null when they cannot be had.
    const float* levelOutputs(uint32_t level);
    bool measureLevel(uint32_t level, float* outputs);
    void resetReference();

    double m_ratio = 1.0;
    uint64_t m_channels = 0;
    int64_t m_inputLatency = 0;
    int64_t m_outputLatency = 0;
    SpeexResamplerState_* m_resampler = nullptr;

    // The settings in force, to tell a real change from a repeat.
    uint64_t m_inputRate = 0;
    uint64_t m_outputRate = 0;
    int32_t m_quality = -1;

    bool m_skipSilence = true;
    bool m_phaseKnown = false;
    bool m_started = false;  // the resampler has run (it treats later rate changes differently)
    uint32_t m_ratioDen = 1;
    uint32_t m_intAdvance = 0;
    uint32_t m_fracAdvance = 0;
    uint32_t m_fracInverse = 0;                         // of m_fracAdvance modulo m_ratioDen
    Phase m_stream;                                     // the phase of a channel run on every call
    std::array<Phase, kMaxSkippingChannels> m_phase{};  // of each channel's resampler
    std::array<bool, kMaxSkippingChannels> m_behind{};
    // The value (its bits; either zero as +0) of the frames at the end of what each channel
    // consumed, and how many there are: the filter history is settled once they cover it.
    std::array<uint32_t, kMaxSkippingChannels> m_level{};
    std::array<uint64_t, kMaxSkippingChannels> m_levelRun{};
    uint64_t m_skippedRuns = 0;
    uint64_t m_measuredLevels = 0;
    uint64_t m_channelRuns = 0;

    // The resampler's buffer size in frames: it takes longer input in chunks of at least that
    // size, so a catch-up run no longer than that is one chunk.
    static constexpr uint32_t kResamplerChunk = 160;
    // The chunk is the buffer size plus whatever its memory grew by for a longer filter made
    // earlier; resampler versions differ in whether that growth outlives a rebuild before the
    // first run. Both candidates are followed until a run tells them apart.
    static constexpr int kChunkCandidates = 2;
    std::array<uint32_t, kChunkCandidates> m_chunk{};
    std::array<bool, kChunkCandidates> m_chunkLive{};
    uint32_t m_filterLength = 0;
    uint32_t m_longestFilter = 0;
    static constexpr uint32_t kCatchUpRoom = 256;
    std::array<float, kResamplerChunk> m_piece{};
    std::array<float, kCatchUpRoom> m_scratch{};

    // One channel of the same filter, run on constants to measure their outputs.
    SpeexResamplerState_* m_reference = nullptr;
    bool m_referenceKnown = false;
    bool m_reserving = false;
    int32_t m_referenceQuality = -1;
    uint64_t m_referenceInputRate = 0;
    uint64_t m_referenceOutputRate = 0;
    Phase m_referencePhase;
    // The outputs of the last constants measured, indexed by fractional phase.
    struct LevelOutputs {
        uint32_t level = 0;
        bool ready = false;
        std::array<float, kMaxSkippingPeriod> byPhase{};
    };
    std::array<LevelOutputs, 2> m_levels{};
    uint32_t m_nextLevel = 0;
    std::array<bool, kMaxSkippingPeriod> m_seen{};
};

}  // namespace tolvar
