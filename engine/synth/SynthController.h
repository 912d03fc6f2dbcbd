#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "engine/synth/ChannelMap.h"
#include "engine/synth/ModSources.h"
#include "engine/synth/RPNParser.h"
#include "engine/synth/VoiceManager.h"

namespace VXS {

// Channel modes: how raw MIDI and host note events reach the four parts.
enum ChannelMode : int32_t {
    kChannelModeOff = 0,    // raw MIDI ignored; host notes play in part 0
    kChannelModeOmni = 1,   // every channel to part 0
    kChannelModeOmni2 = 2,  // as 1
    kChannelModeParts = 3,  // channels 1-4 to parts 0-3; host notes pick the part by channel
    kChannelModeParts0 = 4, // as 3, but host notes play in part 0
    kChannelModeMpe = 5,    // MPE zones
};

// The last note of a part, for the layer manager's glide.
struct PartLastNote {
    int64_t lastVoice = 0;
    uint8_t lastKey = 128;  // 128: none
};

// The generic polyphonic synth core: four parts, each a voice manager with
// its modulation-source block, fed by raw MIDI through the channel mode and
// the channel map, and by the host's note events.
//
// Everything here runs inside the instrument instance's lock; the MIDI and note
// paths run on the audio thread and allocate nothing.
class SynthController : public VoiceListener, public XRPNListener {
public:
    static constexpr size_t kLayerParts = 4;  // patch layers that take a part

    SynthController();
    ~SynthController() override = default;
    SynthController(const SynthController&) = delete;
    SynthController& operator=(const SynthController&) = delete;

    // Raw MIDI: one message of status and two data bytes.
    virtual void processMidi(uint8_t status, uint8_t data1, uint8_t data2);

    // Stores the mode and rebuilds the channel map (stopping every voice); the
    // modulation text is parsed again only when the mode changed.
    virtual void setChannelMode(int32_t mode);
    void rebuildChannelMap(bool reparse);
    void dispatchChannelMessage(uint64_t part, uint8_t status, uint8_t data1, uint8_t data2);
    void dispatchMpeMessage(uint8_t status, uint8_t data1, uint8_t data2);
    void setLowerZone(uint64_t memberCount);
    void setUpperZone(uint64_t memberCount);
    // The MPE part assignment and both configured zones (mode 5 only).
    void applyMpeZone();

    // Pitch-bend sensitivity (0) and MPE configuration (6) on channels 1 and 16.
    void onRPN(uint8_t channel, int16_t parameter, uint8_t dataMsb, uint8_t dataLsb) override;

    // Hooks for a concrete synth.
    virtual void onControlChange(uint64_t part, uint8_t controller, uint8_t value);
    virtual void onSystemMessage(uint8_t status, uint8_t data1);
    virtual void onProgramChange(uint64_t part, uint8_t program);
    // Publishes the pressure to the aftertouch source of the voice playing the key.
    virtual void polyAftertouch(uint64_t part, uint8_t key, uint8_t pressure);

    // Host note events; the channel field selects the part in mode 3 only.
    virtual void noteOnWithId(uint64_t channel, uint32_t noteId, uint16_t key, float velocity,
                              float tuning);
    virtual void noteOffWithId(uint64_t channel, uint32_t noteId, uint16_t key);
    virtual void onNoteParameter(uint64_t channel, uint32_t noteId, uint16_t parameter, float value);
    virtual void noteExpression(uint64_t channel, uint32_t noteId, int32_t type, float value);

    // Master settings, applied to all four voice managers.
    virtual void setPitchBendRange(float cents);
    virtual void setMasterTune(float cents);
    virtual void setPolyphony(uint64_t voiceCount);
    virtual void setMonoRetrigger(bool on);
    virtual void setMonoVelocityRetrigger(bool on);
    virtual void setVelocitySensitivity(float sensitivity);
    virtual void setNoteTuningSource(NoteTuningSource* source);
    virtual void setFixedFreqKey(uint8_t key);
    void setPartPolyphony(uint64_t part, uint64_t voiceCount);
    // A part's voice count was set (also when it did not change).
    virtual void onPolyphonyChanged(uint64_t part);

    // Voice events of the four voice managers: sources, last notes and voices
    // freed after a release.
    void voiceRestart(uint64_t part, uint64_t voice, uint8_t key, uint8_t velocity) override;
    void voiceStart(uint64_t part, uint64_t voice, uint8_t key, uint8_t velocity, uint8_t newNote) override;
    void voiceRelease(uint64_t part, uint64_t voice, uint8_t key, uint8_t releaseVelocity) override;
    void voiceKill(uint64_t part, uint64_t voice, uint8_t key) override;

    // Queries.
    virtual int64_t getHeldNoteCount(uint64_t part);
    virtual uint64_t getPolyphony(uint64_t part);
    virtual uint64_t getActiveVoiceCount(uint64_t part);
    virtual float getVoicePitch(uint64_t part, uint64_t voice);

    // Stops every voice of every part at once. Answers 1.
    int allVoicesOff();
    int activate() { return 1; }

    // Store, activate and notify (onActivation, then update, in list order).
    static void publishSource(Modulator& source, float value) { source.publish(value); }

    int32_t channelMode() const { return m_channelMode; }
    const ChannelMap& channelMap() const { return m_channelMap; }
    const RPNParser& rpnParser() const { return m_rpnParser; }
    VoiceManager& voiceManager(uint64_t part) { return m_voiceManagers[clampPart(part)]; }
    ModSourceBlock& sourceBlock(uint64_t part) { return m_blocks[clampPart(part)]; }
    MpeSources& mpeSources() { return m_mpe; }
    const PartLastNote& partLastNote(uint64_t part) const { return m_lastNotes[part & 15]; }
    uint8_t fixedFreqKey() const { return m_fixedFreqKey.load(std::memory_order_relaxed); }
    std::array<int64_t, kLayerParts>& mpeLayerPartTable() { return mpeLayerPart; }

protected:
    // Gives patch layer n to a part when the channel map is rebuilt.
    virtual void setLayerPart(size_t layer, uint64_t part);
    // The modulation-matrix text is parsed again (after a channel-mode change).
    virtual void reparseModulation();

    static size_t clampPart(uint64_t part) { return part < kPartCount ? static_cast<size_t>(part) : 0; }
    // The part of a host note event, or -1 when the event names none.
    int64_t partOfHostEvent(uint64_t channel) const;
    void assignPart(size_t index, uint64_t part);
    // The sources every voice start publishes, in their fixed order.
    void publishVoiceStart(uint64_t part, uint64_t voice, uint8_t key, uint8_t velocity);

    // Part of each patch layer in mode 5.
    std::array<int64_t, kLayerParts> mpeLayerPart{};
    std::array<ModSourceBlock, kPartCount> m_blocks;
    MpeSources m_mpe;
    int32_t m_channelMode = kChannelModeOmni;
    ChannelMap m_channelMap;
    std::array<PartLastNote, 16> m_lastNotes{};
    std::array<VoiceManager, kPartCount> m_voiceManagers;
    RPNParser m_rpnParser;
    std::atomic<uint8_t> m_fixedFreqKey{36};
};

}  // namespace VXS
