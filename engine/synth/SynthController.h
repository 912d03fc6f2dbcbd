#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/synth/ChannelMap.h"
#include "engine/synth/InstrumentSynth.h"
#include "engine/synth/LayerManager.h"
#include "engine/synth/ModAction.h"
#include "engine/synth/ModSources.h"
#include "engine/synth/ModulationRoute.h"
#include "engine/synth/RPNParser.h"
#include "engine/synth/SynthBase.h"
#include "engine/synth/VoiceManager.h"

namespace VXS {

// Channel modes: how raw MIDI and host note events reach the four parts.
enum ChannelMode : int32_t {
    kChannelModeOff = 0,     // raw MIDI ignored; host notes play in part 0
    kChannelModeOmni = 1,    // every channel to part 0
    kChannelModeOmni2 = 2,   // as 1
    kChannelModeParts = 3,   // channels 1-4 to parts 0-3; host notes pick the part by channel
    kChannelModeParts0 = 4,  // as 3, but host notes play in part 0
    kChannelModeMpe = 5,     // MPE zones
};

// The last note of a part, for the layer manager's glide.
struct PartLastNote {
    int64_t lastVoice = 0;
    uint8_t lastKey = 128;  // 128: none
};

// A modulation-matrix text made ready away from the audio thread, so that a block can put it in
// without allocating, locking or logging: parsed (prepareModMatrix, no lock), surveyed
// (surveyModMatrix, under the lock: its action instances listed and room made in the route and
// listener lists), its instances made (makeModActions, no lock), then installed
// (installModMatrix, in a block). What the block replaced stays here, to be freed by the caller.
struct PreparedMatrix {
    struct Instance {
        uint64_t part = 0;
        size_t slot = 0;
        size_t voices = 0;
        EngineSharedBlock* table = nullptr;
        bool bipolar = false;
        std::array<size_t, kMaxVoices> listeners{};  // routes that each voice feeds
        std::unique_ptr<ModAction> action;
    };
    tvgstring text;
    int32_t tag = 0;
    std::vector<ModulationRoute> routes;
    std::vector<Instance> instances;
    std::vector<std::pair<ParameterAction*, size_t>> routeRoom;
    std::vector<std::pair<Modulator*, size_t>> listenerRoom;
    std::vector<std::unique_ptr<ModAction>> retired;
    std::vector<size_t> unknown;  // routes whose destination was not found
    // False when the install met something the survey did not foresee (the synth changed in
    // between): the text must then be bound again where allocating is allowed.
    bool complete = true;
};

// The generic polyphonic synth core: four parts, each a voice manager with its
// modulation-source block and the patch layers assigned to it. Raw MIDI
// reaches the parts through the channel mode and the channel map, host note
// events by note id; voice events start and stop layers and modulation
// actions; the modulation-matrix text binds sources to destinations.
//
// Everything here runs inside the instrument instance's lock; the MIDI, note
// and voice-event paths run on the audio thread and allocate nothing.
class SynthController : public SynthBase,
                        public VoiceListener,
                        public XRPNListener,
                        public InstrumentSynth {
public:
    static constexpr size_t kLayerParts = kLayerCount;  // patch layers that take a part

    SynthController();
    ~SynthController() override;
    SynthController(const SynthController&) = delete;
    SynthController& operator=(const SynthController&) = delete;

    // --- Raw MIDI and channel modes ---
    void processMidi(uint8_t status, uint8_t data1, uint8_t data2) override;
    void onReservedHook() override {}
    // Stores the mode and rebuilds the channel map (stopping every voice); the
    // modulation text is parsed again only when the mode changed.
    void setChannelMode(int32_t mode) override;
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
    virtual void onProgramChange(uint64_t part, uint8_t program);
    virtual void onSystemMessage(uint8_t status, uint8_t data1);
    virtual void onControlChange(uint64_t part, uint8_t controller, uint8_t value);
    // Publishes the pressure to the aftertouch source of the voice playing the key.
    virtual void polyAftertouch(uint64_t part, uint8_t key, uint8_t pressure);

    // --- Set-up ---
    // Binds the parameter destinations, the action settings and the layers,
    // rebuilds the channel map and queues the layer manager. Answers 1.
    int initLayers(ParameterActionListener* parameterListener, LayerListener* layerListener,
                   AutomSlotListener* automListener, int32_t mode);

    // --- Host note events; the channel field selects the part in mode 3 only ---
    void setSample(const EngineSharedBlock* block) override { (void)block; }
    void noteOnWithId(uint64_t channel, uint32_t noteId, uint16_t key, float velocity,
                      float tuning) override;
    void noteOffWithId(uint64_t channel, uint32_t noteId, uint16_t key) override;
    void onNoteParameter(uint64_t channel, uint32_t noteId, uint16_t parameter,
                         float value) override;
    void noteExpression(uint64_t channel, uint32_t noteId, int32_t type, float value) override;

    // --- The frame's view (InstrumentSynth) ---
    SynthParams& synthParams() override { return *this; }
    MasterSettingsListener& masterSettings() override { return *this; }
    std::vector<SharedTableRef>& attachedStepTables() override { return stepTables(); }
    std::vector<SharedTableRef>& attachedCurveTables() override { return curveTables(); }

    // --- Master settings, applied to all four voice managers ---
    void setPitchBendRange(float cents) override;
    void setMasterTune(float cents) override;
    void setPolyphony(uint64_t voiceCount) override;
    void setMonoRetrigger(bool on) override;
    void setMonoVelocityRetrigger(bool on) override;
    void setVelocitySensitivity(float sensitivity) override;
    void setNoteTuningSource(NoteTuningSource* source) override;
    void setFixedFreqKey(uint8_t key) override;
    void setPartPolyphony(uint64_t part, uint64_t voiceCount);
    // A part's voice count was set (also when it did not change).
    virtual void onPolyphonyChanged(uint64_t part);

    // --- Queries ---
    int64_t getHeldNoteCount(uint64_t part) override;
    uint64_t getPolyphony(uint64_t part) override;
    uint64_t getActiveVoiceCount(uint64_t part) override;
    float getVoicePitch(uint64_t part, uint64_t voice) override;

    // --- Voice events of the four voice managers ---
    void voiceRestart(uint64_t part, uint64_t voice, uint8_t key, uint8_t velocity) override;
    void voiceKill(uint64_t part, uint64_t voice, uint8_t key) override;
    void voiceRelease(uint64_t part, uint64_t voice, uint8_t key, uint8_t releaseVelocity) override;
    void voicePitch(uint64_t part, uint64_t voice) override;
    void voiceAmplitude(uint64_t part, uint64_t voice) override;
    void voiceStart(uint64_t part, uint64_t voice, uint8_t key, uint8_t velocity,
                    uint8_t newNote) override;
    // Restarts, resumes or re-times the enabled actions of the part for a started voice.
    void retriggerActions(uint64_t part, uint64_t voice);

    // --- Layers, as the concrete synth's layer listener asks ---
    // Changed answers whether the frequency differs from the last one reported.
    bool layerVoiceFrequency(uint64_t voice, uint64_t layer, float& frequency);
    // Makes the next frequency of every voice and layer count as a change: called whenever the
    // cycles-per-Hz mapping changes or the chips are rebuilt.
    void forgetLayerFrequencies();
    bool layerVoiceAmplitude(uint64_t voice, uint64_t layer, float& amplitude);

    // --- Modulation actions, host parameter ids 1280 + 16 x action + slot ---
    void setModActionParameter(uint64_t action, uint16_t slot, float value) override;
    void setModActionParameterAndNotify(uint64_t action, uint16_t slot, float value);
    float getModActionParameter(uint64_t action, uint16_t slot) override;
    void collectModActionParameters(std::vector<ParameterInfo>& list) override;
    void collectVoiceParameters(std::vector<ParameterInfo>& list) override;
    void setModActionEnabled(uint64_t action, bool enabled);

    // --- Modulation-matrix text ---
    // Replaces the text, parses and binds it, then resets the step tables and
    // curves that no route plays. text may be null.
    void setModMatrixText(const char* text, int32_t tag) override;
    // Resets all modulation, binds every route of the stored text, re-arms the actions.
    void parseText();
    uint8_t bindModulationRoute(const ModulationRoute& route) override;
    void resetModulation() override;
    // Binds one route to one destination list in one modulation-source block.
    void bindStepSource(uint64_t block, std::vector<ParameterAction>& destinations,
                        const ModulationRoute& route);

    // The steps of PreparedMatrix. installModMatrix does what setModMatrixText does, but logs
    // nothing (unknown destinations are listed) and answers prepared.complete.
    static void prepareModMatrix(const char* text, int32_t tag, PreparedMatrix& prepared);
    void surveyModMatrix(PreparedMatrix& prepared);
    static void makeModActions(PreparedMatrix& prepared);
    bool installModMatrix(PreparedMatrix& prepared);
    static void logUnknownDestinations(const PreparedMatrix& prepared);

    // Stops every voice of every part at once. Answers 1.
    int allVoicesOff();
    int activate() { return 1; }

    // Store, activate and notify (onActivation, then update, in list order).
    static void publishSource(Modulator& source, float value) { source.publish(value); }

    const ChannelMap& channelMap() const { return m_channelMap; }
    const RPNParser& rpnParser() const { return m_rpnParser; }
    VoiceManager& voiceManager(uint64_t part) { return m_voiceManagers[foldPart(part)]; }
    LayerManager& layerManager() override { return m_layerManager; }
    const PartLastNote& partLastNote(uint64_t part) const { return m_lastNotes[part & 15]; }
    uint8_t fixedFreqKey() const { return m_fixedFreqKey.load(std::memory_order_relaxed); }
    int32_t initFlags() const { return m_initFlags; }

protected:
    // Binds a route to a synth parameter or a modulation-action parameter; 0
    // when the destination names neither.
    uint8_t bindParameterRoute(const ModulationRoute& route);
    // The part of a host note event, or -1 when the event names none.
    int64_t partOfHostEvent(uint64_t channel) const;
    void assignPart(size_t index, uint64_t part);
    void setLayerPart(size_t layer, uint64_t part);
    // The sources every voice start publishes, in their fixed order.
    void publishVoiceStart(uint64_t part, uint64_t voice, uint8_t key, uint8_t velocity);
    // Calls fn(action number, instance) for every enabled action instance of the part.
    template <typename Fn>
    void forEachEnabledAction(uint64_t part, Fn&& fn);
    void rearmActions();
    void resetUnusedTables();
    void unscheduleAllActions();
    // Route binding as set-up does it, or a survey of a prepared text, or its install.
    enum class BindMode { Bind, Survey, Install };
    void routeBound(int32_t kind, uint64_t index, int64_t extra,
                    std::vector<ParameterAction>* destinations);
    void addBoundRoute(ParameterAction& destination, const BoundRoute& route, uint8_t math);
    // Counts one more use of item in room.
    template <class T>
    static void noteRoom(std::vector<std::pair<T*, size_t>>& room, T* item);
    BindMode m_bindMode = BindMode::Bind;
    PreparedMatrix* m_prepared = nullptr;

    ChannelMap m_channelMap;
    std::array<PartLastNote, 16> m_lastNotes{};
    std::array<VoiceManager, kPartCount> m_voiceManagers;
    LayerManager m_layerManager;
    RPNParser m_rpnParser;
    std::atomic<uint8_t> m_fixedFreqKey{36};
    std::array<std::array<float, kLayerCount>, kMaxVoices> m_lastLayerFrequency{};
    int32_t m_initFlags = 0;
    AutomSlotListener* m_automListener = nullptr;
};

template <typename Fn>
inline void SynthController::forEachEnabledAction(uint64_t part, Fn&& fn)
{
    for (size_t n = 0; n < kModActionCount; ++n) {
        ModAction* action = modAction(part, n);
        // An instance made for a block of the wrong type has no voices to drive.
        if (action && action->voiceCount() > 0 && m_automSlots[n].isActive()) fn(n, *action);
    }
}

}  // namespace VXS
