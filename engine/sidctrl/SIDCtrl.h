#pragma once

// The SID instrument controller: the one concrete synth of the synth framework and the chip
// controller of the instrument instance. Voice v of the synth plays voice chip v (0-11): layers
// 0-2 are the chip's three oscillators, layer 3 its digi channel. Chips 12-15 play a medium's
// SIDs 77-80. Every register write of the instrument passes writeChipRegister.

#include "engine/plugin/ChipController.h"
#include "engine/sidctrl/ASIDMessage.h"
#include "engine/sidctrl/RegisterCapture.h"
#include "engine/sidctrl/SIDAnalyser.h"
#include "engine/sidctrl/ChipSubWriter.h"
#include "engine/sidctrl/SIDDACSub.h"
#include "engine/sidctrl/SIDMediaFactories.h"
#include "engine/sidctrl/SIDPatch.h"
#include "engine/sidctrl/SIDShadow.h"
#include "engine/sidctrl/SIDSub.h"
#include "engine/synth/SynthController.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class SIDEmu;
class SwallowPopListener;

namespace VGM {
class VGMX;
}

// Fills an empty document with one SID chip (code 77, type "6581") playing the frames as timed
// register writes, deltas in clock cycles; false when the frame interval cannot hold a frame.
bool buildCaptureVGMX(uint64_t voiceMask, int32_t clock, const std::vector<SID_shadow>& frames,
                      VGM::VGMX& document, uint64_t frameInterval);

class SIDCtrl : public VXS::SynthController,
                public VXS::LayerListener,
                public VXS::AutomSlotListener,
                public virtual VXS::ParameterActionListener,
                public ChipController,
                public ChipSubWriter,
                public ChanActivityQuerier {
 public:
  static constexpr size_t kVoiceChips = 12;
  static constexpr size_t kChipCount = 16;
  static constexpr size_t kFirstMediaChip = 12;
  static constexpr uint32_t kSidIdToChip = 65;  // SID ids 77-80 are chips 12-15
  static constexpr size_t kOscillatorLayers = 3;
  static constexpr size_t kDigiLayer = 3;
  static constexpr size_t kOverrunRingSize = 65536;
  static constexpr size_t kRenderPiece = 256;
  static constexpr uint64_t kNoHookChip = 16;
  static constexpr int32_t kDigiLayerCapabilities = 19;
  static constexpr int32_t kOscillatorLayerCapabilities = 31;
  static constexpr size_t kPresetCount = 128;
  static constexpr size_t kPresetBytes = 512;
  static constexpr uint32_t kAsidSidId = 80;
  static constexpr uint64_t kScreenWidth = 384;
  static constexpr uint64_t kScreenHeight = 272;
  static constexpr uint32_t kCtrlTunePlayback = 17;
  // Database slots: the model set-up selects (the modelled 6581) and the modelled 8580.
  static constexpr int64_t kSetUpModel = 18;
  static constexpr int64_t kModelled8580 = 19;

  // What the loader makes of a file, by its size and first bytes.
  enum class MediaKind { kPresetBank, kSinglePatch, kInstrument, kIgnored, kC64 };
  static MediaKind classifyMedia(uint64_t size, const uint8_t first[8]);

  // chips: the instance's sixteen chips in chip-list order; neither they nor the listener are
  // owned. The chips are not touched until init.
  SIDCtrl(const std::vector<ChipEmu*>* chips, ChipControllerListener* listener);
  ~SIDCtrl() override;
  SIDCtrl(const SIDCtrl&) = delete;
  SIDCtrl& operator=(const SIDCtrl&) = delete;

  // --- The synth ---
  const VXS::ParameterInfo* findParameter(size_t length, const char* name, uint16_t& id) override;
  // The host's value of synth parameter id: to its parameter actions and into the patch.
  void setParameter(uint16_t id, float value) override;
  void processMidi(uint8_t status, uint8_t data1, uint8_t data2) override;
  void onRouteBound(int32_t kind, uint64_t index, int64_t extra,
                    std::vector<VXS::ParameterAction>* destinations) override;
  void setSample(const EngineSharedBlock* block) override;
  void noteOnWithId(uint64_t channel, uint32_t noteId, uint16_t key, float velocity,
                    float tuning) override;
  void noteOffWithId(uint64_t channel, uint32_t noteId, uint16_t key) override;
  void onPolyphonyChanged(uint64_t part) override;
  void onProgramChange(uint64_t part, uint8_t program) override;
  void setMasterSetting(uint64_t index, tolvar::Mutex& lock, double value) override;
  void runCommand(uint64_t index, tolvar::Mutex& lock, double value) override;

  // --- The chip controller ---
  int32_t init(const char* dataPath, int32_t compatVersion) override;
  int32_t activate() override { return VXS::SynthController::activate(); }
  int32_t allVoicesOff() override { return VXS::SynthController::allVoicesOff(); }
  int32_t setClock(int64_t clockIndex, double renderRate, double chipClock) override;
  void silenceMediaChips() override;
  // The twelve sample channels take chip 0's model flag.
  void voiceChipModelChanged() override;
  void setMediaChipSetting(size_t mediaChip, int32_t value) override;
  // A model the host sets for a media chip other than set-up's rules over what tunes name.
  bool mediaChipModelSet(size_t mediaChip, int32_t model) override;
  uint32_t mediaModelChoices() const override;
  void setMediaModelChoices(uint32_t mask) override;
  // Renders frames chip cycles into outputs[0]; the other outputs are not touched.
  void render(int32_t** outputs, uint64_t outputCount, int32_t frames) override;
  uint64_t nextQuantum(uint64_t limit) override;
  // A ".vgmx" file to the capture import; preset banks, single patches and instrument files to
  // their importers (answering false: no medium opened); anything else to a new C64 reader.
  bool loadMedia(int64_t mode, tolvar::VirtualFile& file) override;
  // Keeps the instance's screen-canvas record (384 x 272) and gives it the PAL colours.
  void attachScreen(PixelCanvas* target) override;
  void receiveSysEx(const uint8_t* data, int64_t length) override;
  void reopenHardwareOutput() override;

  // --- Layers, voice v (0-11) and layer n (0-3) ---
  void updatePitch(uint64_t voice, uint64_t layer) override;
  void updateAmplitude(uint64_t voice, uint64_t layer) override;
  void noteOn(uint64_t voice, uint64_t layer, uint8_t key) override;
  void noteOff(uint64_t voice, uint64_t layer) override;
  void updateLevel(uint64_t voice, uint64_t layer, uint8_t key) override;
  void retrigger(uint64_t voice, uint64_t layer, uint8_t key) override;
  void onLayerDisplay(const uint8_t* keyMap) override;
  int32_t getLayerCapabilities(uint64_t layer) override;
  void onLayerParameterChanged(uint64_t layer, uint16_t type, bool modulated, float value) override;
  void onAutomSlotChanged(uint64_t action, uint16_t kind, uint8_t report, float value) override;

  // --- Register path ---
  // Digi merge, hardware hook, mirror, chip, in that order; bit 28 of the chip id writes the
  // chip alone.
  void writeChipRegister(uint64_t chipId, uint8_t reg, uint8_t value) override;
  // The modulated value of synth parameter id for one voice.
  void onActionValue(uint64_t voice, uint16_t id, bool active, float value) override;
  bool isChannelActive(uint64_t channel, uint64_t chip) override;

  // --- What a medium does to the media chips ---
  void reset() override;
  void streamStopped(uint32_t sidId) override;
  void openChip(uint32_t sidId, int32_t kind, uint64_t clockHz) override;
  void writeRegister(uint32_t sidId, uint64_t cycles, uint32_t port, uint32_t reg,
                     int32_t value) override;
  int32_t readRegister(uint32_t sidId, int32_t unused1, int32_t unused2, uint32_t reg) override;
  void advanceTime(uint32_t sidId, uint64_t cycles) override;
  void mediaRestarted() override;
  void mediaStopped() override {}
  void songSelected(uint64_t song) override;
  // A tune's chip type selects the modelled chip of that type, unless the host chose a model.
  void chipModelNamed(uint32_t sidId, int32_t model) override;
  // Stores a copy of media chip 12's mirror as a capture frame, once per player frame.
  void markFrame(uint64_t timeStamp) override;
  // Kind 0: freezes the capture, stops the medium and writes the selected segment as VGMX;
  // answers whether the file was written. Under the lock only while it takes the segment.
  int32_t exportCapture(int64_t kind, const char* path, tolvar::Mutex& lock) override;

  // --- Register capture ---
  int32_t captureClock() const { return m_clockIndex == 2 ? 1022727 : 985248; }
  double secondsPerFrame() const;
  void playCaptureSegment(uint64_t position);
  bool writeCaptureVGMX(uint64_t position, const char* path);
  // What an export or a conversion takes from the capture: the selected segment's frames, its
  // voices and timing. Taken under the instance lock; the work on it needs no lock.
  struct CaptureSegmentCopy {
    std::vector<SID_shadow> frames;
    uint64_t voiceMask = 7;
    int32_t clock = 985248;
    uint64_t frameInterval = 0;
  };
  CaptureSegmentCopy copyCaptureSegment(uint64_t position) const;
  // What the audio thread hands over at a block's start for an export or a conversion: the
  // capture frozen and its frames copied into storage the caller sized beforehand, the medium
  // stopped (and for an export closed, its reader left for the caller to free).
  struct CaptureHandOver {
    std::vector<SID_shadow> frames;
    size_t count = 0;
    uint64_t position = 0;
    int32_t clock = 985248;
    int64_t interval = 0;
    bool ntsc = false;
    double secondsPerFrame = 0.0;
    bool closeMedium = false;
    std::unique_ptr<MediaReader> closed;
  };
  void handOverCapture(CaptureHandOver& out);
  // The capture frozen and handed over, on the audio thread when blocks run elsewhere; the
  // selected segment of it.
  CaptureSegmentCopy takeCaptureSegment(tolvar::Mutex& lock, bool closeMedium,
                                        CaptureHandOver& taken);
  static bool writeCaptureSegment(const CaptureSegmentCopy& segment, const char* path);
  void convertCaptureSegment(uint64_t position);
  void convertWithBlocksRunning(tolvar::Mutex& lock);
  // Whether the last conversion's sequences were put in by a block (for tests).
  bool lastConversionByBlock() const { return m_conversionByBlock; }
  // The analysis of a segment, done outside the lock; applying it needs the lock.
  struct CaptureConversion {
    std::vector<SIDFrameAnalysis> records;
    uint64_t voiceMask = 7;
    float speed = 1.0f;
  };
  static CaptureConversion analyseFrames(const std::vector<SID_shadow>& frames, double clock,
                                         uint64_t voiceMask, int64_t frameInterval, bool ntsc);
  void convertMediaRegisters();
  void convertFrames(const std::vector<SID_shadow>& frames, double clock, uint64_t voiceMask);
  void convertToStepSequences(const std::vector<SIDFrameAnalysis>& records, uint64_t voiceMask,
                              float speed);
  // What a conversion puts in, worked out without touching the instrument.
  struct StepSequencePlan {
    struct Layer : SIDChanData {
      bool active = false;
      int8_t transpose = 0;
      int8_t detune = 0;
    };
    struct Sequence {
      uint64_t q;
      std::vector<int32_t> values;  // steps 0 to last
      size_t last;
      int playMode;
      size_t loopIn, loopOut;
      int32_t low, high;
      float speed;
    };
    bool ready = false;  // false: nothing to convert
    std::array<Layer, 3> layers;
    bool osc3Mute = false;
    bool cutoffSet = false;
    uint16_t filterCutoff = 0;
    bool filterSet = false;
    uint8_t resonance = 0;
    bool lowPass = false, bandPass = false, highPass = false;
    std::vector<Sequence> sequences;
    tvgstring routes;  // the matrix text: empty when nothing varies
  };
  StepSequencePlan planStepSequences(const std::vector<SIDFrameAnalysis>& records,
                                     uint64_t voiceMask, float speed) const;
  // The plan's patch settings and step sequences, without the matrix text; false (nothing
  // changed) when there is nothing to put in.
  bool applyStepSequencePatch(const StepSequencePlan& plan);
  const std::vector<SID_shadow>& captureFrames() const { return m_captureFrames; }
  uint64_t capturePosition() const { return m_capturePosition; }
  int64_t captureInterval() const { return m_captureInterval; }
  void setCaptureInterval(int64_t interval) { m_captureInterval = interval; }

  // --- Imports ---
  // Entry (program AND 0x7F) of the preset bank into patch; nothing without a bank.
  void decodeBankEntry(uint32_t program, SIDCTRLPatch& patch) const;
  // A tracker instrument file into the patch (oscillator 1) and step sequences; the route
  // lines are appended to routes. False, with nothing changed, for a file it does not take.
  bool importInstrument(tolvar::VirtualFile& file, tvgstring& name, tvgstring& routes);
  // Writes step sequence q: its parameters, then the steps 0 to last clamped to low..high.
  void writeStepSequence(uint64_t q, const int32_t* values, size_t last, int playMode,
                         size_t loopIn, size_t loopOut, int32_t low, int32_t high, float speed);

  // --- ASID ---
  // Opens the hardware output for the writes of chip (0-15), moves it, or closes it.
  void openAsidOutput(bool on, uint64_t chip);
  const ASIDParser& asidParser() const { return m_asidParser; }

  void setMediaFactories(SIDMediaFactories factories) { m_mediaFactories = std::move(factories); }
  const uint8_t* presetBank() const { return m_presetBank.get(); }
  PixelCanvas* screenRecord() const { return m_screenRecord; }
  bool captureFrozen() const { return m_captureFrozen; }

  // --- Patch ---
  void applyPatch(SIDCTRLPatch* patch, bool withGate);
  void applyPatchIfBound(SIDCTRLPatch* patch, bool withGate);
  // To the parameter's actions and to the engine.
  void reportSynthParameter(uint16_t id, float value);
  void swallowVoicePops();

  void setSwallowPopListener(SwallowPopListener* listener) { m_swallowPopListener = listener; }

  SIDCTRLPatch* patch() const { return m_patch; }
  const SID_shadow& shadow(size_t chip) const { return m_shadows[chip % kChipCount]; }
  SID_shadow& shadow(size_t chip) { return m_shadows[chip % kChipCount]; }
  SID_sub& voiceSub(size_t chip, size_t voice) {
    return *m_voiceSubs[chip % kVoiceChips][voice % 3];
  }
  SID_DAC_sub& dacSub(size_t chip) { return *m_dacSubs[chip % kVoiceChips]; }
  bool layerGate(size_t voice, size_t layer) const {
    return m_layerGates[voice % kVoiceChips][layer % 4];
  }
  const std::array<uint16_t, 4>& mediaSidSettings() const { return m_mediaSidSettings; }
  // The rounded value of the last chip parameter the host set for each media chip.
  const std::array<int32_t, 4>& mediaChipSettings() const { return m_mediaChipSettings; }
  bool asidInputEnabled() const { return m_asidInputEnabled; }
  uint32_t compatibilityVersion() const { return m_compatibilityVersion; }
  const tvgstring& dataFolder() const { return m_dataFolder; }
  uint64_t hookChip() const { return m_hookChip; }
  // Samples waiting in the overrun ring, and those dropped because it was full.
  size_t overrunPending() const { return uint16_t(m_overrunWrite - m_overrunRead); }
  uint64_t overrunDropped() const { return m_overrunDropped; }

 protected:
  // Points the register path's hardware hook at one chip (kNoHookChip for none). The hook
  // itself belongs to the chip controller base.
  void setHookChip(uint64_t chip) { m_hookChip = chip; }
  std::unique_ptr<MediaReader> createStreamReader(tolvar::EmuScreen* screen,
                                                  int64_t displayOption) override;

 private:
  void registerParameters();
  void storeInPatch(uint16_t id, int32_t v);
  // Every active chip renders n frames at out.
  void renderActiveChips(int32_t* out, uint64_t n);
  // Renders n frames past the end of the render call into the overrun ring.
  void renderIntoOverrun(uint64_t n);
  void renderCycleDrivenMedium(MediaReader& medium, uint64_t blockFrames);
  float velocityGain(uint64_t voice, uint64_t layer);
  VXS::VoiceManager& partOfLayer(uint64_t layer);
  ChipEmu* chip(size_t index) const;
  SIDEmu* sid(size_t index) const { return index < kChipCount ? m_sids[index] : nullptr; }
  void writeRegisterOf(size_t chipIndex, uint8_t reg, uint8_t value) {
    writeChipRegister(chipIndex, reg, value);
  }
  void resetMediaChipsForLoad();
  void loadPresetBank(tolvar::VirtualFile& file);
  void loadSinglePatch(tolvar::VirtualFile& file, uint64_t size);
  bool loadC64Medium(tolvar::VirtualFile& file);
  // Takes the reader's timers off the queue, then deletes it.
  void replaceMediaReader(std::unique_ptr<MediaReader> reader);
  void copyPalette(bool ntsc);
  bool importCaptureVGMX(tolvar::VirtualFile& file);
  void clearCapture();
  void freezeAndStop();

  std::array<int32_t, kRenderPiece> m_renderScratch{};
  int32_t* m_outputCursor = nullptr;
  std::unique_ptr<int32_t[]> m_overrunRing;
  uint16_t m_overrunRead = 0;
  uint16_t m_overrunWrite = 0;
  int32_t m_framesLeft = 0;
  // Cycles of a cycle-driven medium already rendered while it reported none; its next
  // reports are counted against them.
  uint64_t m_mediumLead = 0;
  uint64_t m_overrunDropped = 0;
  bool m_asidInputEnabled = false;
  uint32_t m_compatibilityVersion = 0;
  SIDCTRLPatch* m_patch = nullptr;  // owned by the layer manager
  std::array<SID_shadow, kChipCount> m_shadows;
  std::array<std::array<std::unique_ptr<SID_sub>, 3>, kVoiceChips> m_voiceSubs;
  std::array<std::unique_ptr<SID_DAC_sub>, kVoiceChips> m_dacSubs;
  std::array<std::array<bool, 4>, kVoiceChips> m_layerGates{};
  std::array<uint16_t, 4> m_mediaSidSettings{0xD400, 0, 0, 0};
  std::array<int32_t, 4> m_mediaChipSettings{};
  // The model each media chip's parameter shows: the one the host chose, or while it chose
  // none, the one the tune plays on (set-up's until a tune names another).
  std::array<int64_t, 4> m_mediaModels{kSetUpModel, kSetUpModel, kSetUpModel, kSetUpModel};
  std::array<bool, 4> m_mediaModelChosen{};
  uint64_t m_hookChip = kNoHookChip;
  tvgstring m_dataFolder;
  SwallowPopListener* m_swallowPopListener = nullptr;
  std::array<SIDEmu*, kChipCount> m_sids{};
  std::unique_ptr<uint8_t[]> m_presetBank;
  ASIDParser m_asidParser;
  PixelCanvas* m_screenRecord = nullptr;
  SIDMediaFactories m_mediaFactories;
  bool m_captureFrozen = false;
  std::vector<SID_shadow> m_captureFrames;
  uint64_t m_capturePosition = 0;
  uint64_t m_captureLastTime = 0;
  int64_t m_captureInterval = 0;
  bool m_conversionByBlock = false;
};
