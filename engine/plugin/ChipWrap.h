#pragma once

// The instrument instance the engine creates: sixteen emulated chips and the controller that
// plays them, the audio block with its event slicing, filters and rate conversion, the 1792
// parameter descriptors, the engine's shared blocks and the controller's reports.

#include "common/ParameterInfo.h"
#include "common/Threads.h"
#include "common/Types.h"
#include "engine/plugin/ChipController.h"
#include "engine/plugin/ChipControllerListener.h"
#include "engine/plugin/EnginePluginSDK.h"
#include "engine/plugin/Repackager.h"
#include "engine/plugin/SharedBlocks.h"
#include "engine/sid/SwallowPopListener.h"
#include "engine/support/Filter.h"
#include "engine/support/PixelCanvas.h"
#include "engine/support/SpeexProvider.h"
#include "engine/support/VirtualFile.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class ChipEmu;
struct ChipInfo;

namespace VXS {
class InstrumentSynth;
class LayerManager;
}  // namespace VXS

namespace vevi {

// The controller the factory builds over an instance's chips, with its synth side when it plays
// notes (the same object seen through the frame's synth interface).
struct ControllerParts {
  std::unique_ptr<ChipController> controller;
  VXS::InstrumentSynth* synth = nullptr;
};

// How the library builds the parts of a "C64" instance. The chips come first, each given the
// instance as its pop listener; the instance owns and deletes them. The controller follows, over
// the instance's chip list, with the instance as both listeners.
struct InstrumentFactory {
  void (*makeChips)(std::vector<ChipEmu*>& chips, SwallowPopListener* popListener);
  ControllerParts (*makeController)(const std::vector<ChipEmu*>* chips,
                                    ChipControllerListener* listener,
                                    SwallowPopListener* popListener);
};

// Chip cycles one render call may ask of a chip, from the audio settings in force at set-up:
// about four host blocks at 4.8 MHz, in whole multiples of 16. Bounded so that odd settings
// neither starve nor exhaust memory; rendering is cut into pieces that fit.
uint32_t chipBufferCycles(double hostRate, int32_t blockSize);

class ChipWrap : public tolvar::EnginePluginSDK::InstrumentPlugin,
                 public tolvar::EnginePluginSDK::SRCSubRenderer<float>,
                 public ChipControllerListener,
                 public PixelCanvasListener,
                 public SwallowPopListener {
 public:
  static constexpr size_t kChipCount = 16;
  static constexpr size_t kVoiceChipCount = 12;
  static constexpr size_t kMaxOutputs = 4;
  static constexpr size_t kParameterCount = 1792;
  static constexpr size_t kEventCapacity = kEngineEventListCapacity;
  static constexpr uint32_t kChunkGrid = 4;
  static constexpr uint64_t kChunkMaxFrames = 256;
  static constexpr int32_t kMidiAfterWalkVersion = 2113;  // above it, MIDI of 0-frame blocks waits
  static constexpr uint32_t kMinChipBufferCycles = 1024;
  static constexpr uint32_t kMaxChipBufferCycles = 1u << 18;
  // Clock tune is held within an octave either way: beyond, renders slow to a crawl.
  static constexpr double kMaxClockTuneCents = 1200.0;
  // Host rates the instrument renders for; audio settings outside are refused.
  static constexpr double kMinHostRate = 8000.0;
  static constexpr double kMaxHostRate = 384000.0;

  // Parameter numbers.
  static constexpr int32_t kParamPitchBend = 128;
  static constexpr int32_t kParamOwnFirst = 256;
  static constexpr int32_t kParamRenderRate = 262;
  static constexpr int32_t kParamControllerFirst = 384;
  static constexpr int32_t kParamVoiceFirst = 416;
  static constexpr int32_t kParamLayerFirst = 512;
  static constexpr int32_t kParamSynthFirst = 768;
  static constexpr int32_t kParamChipFirst = 1024;
  static constexpr int32_t kParamMediaChipFirst = 1216;
  static constexpr int32_t kParamActionFirst = 1280;

  // Own parameters (number - 256).
  enum OwnParameter : uint64_t {
    kOwnClockIndex = 0,
    kOwnHighPass = 1,
    kOwnLowPass = 2,
    kOwnClockTune = 3,
    kOwnOutputFilter = 4,
    kOwnConverterQuality = 5,
    // Which of the values tunes may name the user chose (kChoicesMarker + the Choice bits), so
    // that a saved state brings back a followed value as followed. 0, as states saved before it
    // hold, chooses what the state changes.
    kOwnChoices = 7,
  };
  static constexpr uint32_t kChoiceClock = 1;             // then one bit a media chip's model
  static constexpr uint32_t kChoiceMediaModelShift = 1;
  static constexpr uint32_t kChoiceBits = 0x1F;
  static constexpr uint32_t kChoicesMarker = 64;

  // The display record sent with host opcode 11.
#pragma pack(push, 1)
  struct DisplayRecord {
    int32_t magic;
    uint8_t header[256];
    uint8_t data[32768];
  };
#pragma pack(pop)
  static_assert(sizeof(DisplayRecord) == 33028);

  // name: the kind name ("C64" builds chips and controller through the factory; any other name
  // an empty instance).
  ChipWrap(EngineHostCallback* callback, const char* name, size_t nameLength,
           const InstrumentFactory* factory);
  ~ChipWrap() override;

  // --- Dispatcher ---
  int32_t setup(const char* dataPath, int32_t compatVersion) override;
  void setAudioSettings(const EngineProcessSetup& settings) override;
  void activate() override;
  void allVoicesOff() override;
  void copyParameterEvents(EngineEventList& destination) override;
  const tolvar::ParameterInfo* getParameterTable(uint64_t& count) override;
  int32_t checkOutputConfig(const EngineIOConfig& request) override;
  int32_t attachBlock(const EngineBlockAttach* attach) override;
  void settingsMessage(const EngineSettingsMessage& message) override;
  void midiInput(const EngineMidiEvent& event) override;
  void setText(const char* text) override;
  int32_t exportCapture(int64_t mode, const char* path) override;
  int32_t loadMediaFile(int64_t mode, const char* path) override;
  void hostCommand27() override;
  void hostCommand28() override;

  // --- The audio block (audio thread; never waits, never allocates) ---
  void process(float** outputs, int32_t frames, const EngineEventList* input,
               EngineEventList* output, const EngineTransport* transport) override;
  void renderSubBlock(float** buffers, uint64_t frames) override;

  // --- Parameters ---
  void setChipParameter(uint64_t index, float value);
  void setOwnParameter(uint64_t n, double value);
  void updateRenderRate(bool force);
  // The kChoice bits in effect.
  uint32_t choices() const;

  // --- Controller reports ---
  void ownParameterChanged(uint32_t index, float value) override;
  void chipParameterChanged(uint32_t chip, uint32_t index, int32_t mode, float value) override;
  void layerParameterChanged(uint32_t layer, uint32_t index, int32_t mode, float value) override;
  void synthParameterChanged(uint32_t index, int32_t mode, float value) override;
  void controllerParameterChanged(uint32_t index, int32_t mode, float value) override;
  void slotParameterChanged(uint32_t slot, uint32_t index, int32_t mode, float value) override;
  void sendEvent(int32_t channel, int32_t kind, int32_t id, float value) override;
  void parameterRangeChanged(int64_t unused, uint64_t first, uint64_t last) override;
  void spareA() override {}
  void sendText(const char* text) override;
  void sendText2(const char* text) override;
  void loadPatchText(const tvgstring* text) override;
  const char* showPatchText(const char* text) override;
  void patchTextBound() override;
  size_t patchTextLimit() const override;
  void showImage(const uint8_t* bytes, uint64_t length) override;
  void sendDisplay(const uint8_t* header) override;
  void sendBlock(EngineSharedBlock* block, int32_t a, int32_t b) override;
  void sendMidiEvent(const EngineMidiEvent* event) override;
  void setOutputGainDivisor(uint64_t output, int32_t n) override;
  void setOutputLowPass(uint64_t output, double cutoffHz) override;
  void setOutputHighPass(uint64_t output, double cutoffHz) override;
  bool clockFollowsMedia() override { return !m_clockChosen; }
  void mediaClockNamed(double hz) override;

  void canvasChanged() override;
  void swallowPop(int64_t newModel) override;

  // --- Views for the engine's tests and the benchmarks ---
  const tvgstring& name() const { return m_name; }
  ChipController* controller() const { return m_controller.get(); }
  const std::vector<ChipEmu*>& chips() const { return m_chips; }
  const ChipInfo* chipInfo() const { return m_chipInfo; }
  uint32_t chipBufferSize() const { return m_chipBufferCycles; }
  double renderRate() const { return m_renderRate; }
  double converterRatio() const { return m_converterRatio; }
  uint64_t clockIndex() const { return m_clockIndex; }
  int32_t converterQuality() const { return m_converterQuality; }
  int64_t outputFilterMode() const { return m_outputFilterMode; }
  float outputGain(size_t output) const { return m_outputGains[output % kMaxOutputs]; }
  const tolvar::LPFilter& lowPass(size_t output) const { return m_lowPass[output % kMaxOutputs]; }
  const tolvar::HPFilter& highPass(size_t output) const { return m_highPass[output % kMaxOutputs]; }
  const tolvar::SIDOutputFilter& outputFilter(size_t output) const {
    return m_outputFilters[output % kMaxOutputs];
  }
  bool primed() const { return m_prime; }
  size_t pendingEventCount() const { return m_pendingCount; }
  // Events kept from blocks that could not take the instance lock, for the next block.
  size_t deferredEventCount() const { return m_deferredCount; }
  // Events dropped because more than a list's capacity was waiting (never a note-off while
  // another kind could make room).
  uint64_t droppedEventCount() const { return m_droppedEvents; }
  const EngineEventList& parameterSnapshot() const { return *m_snapshot; }
  const tolvar::EnginePluginSDK::Repackager<float>* repackager() const {
    return m_repackager.get();
  }
  tolvar::Mutex& instanceLock() { return m_lock; }
  const tvgstring& imagePath() const { return m_imagePath; }
  EngineSharedBlock* keyedTextBlock(uint64_t key) const;
  const DisplayRecord& displayRecord() const { return *m_display; }
  VXS::InstrumentSynth* synth() const { return m_synth; }
  const tolvar::SpeexProvider* converter() const { return m_converter.get(); }
  tolvar::SpeexProvider* converter() { return m_converter.get(); }
  // Offline renders: a converter quality change is then built in the block that asks for it
  // and takes over at once, rather than built beside the audio thread and taking over a
  // twentieth of a second later. Both repeat sample for sample. Not on the audio thread.
  void setOfflineRendering(bool offline);
  bool offlineRendering() const { return m_offline; }
  // Whether the converter may leave silent outputs unrun (on by default; the samples are the
  // same either way).
  void setSilenceSkipping(bool on);

 private:
  using ParameterDisplayBlock = tolvar::EnginePluginSDK::ParameterDisplayBlock;
  using TextBlock = tolvar::EnginePluginSDK::TextBlock;

  void createChipsAndController(const InstrumentFactory& factory);
  void collectParameters();
  // Converter, re-blocker and filters take the render and host rates.
  void applyRates();
  double hostRate() const { return m_audioSettings.sampleRate; }
  uint64_t hostRateHz() const;
  // The render rate of the fastest clock at the highest tune, rounded up.
  uint64_t maxRenderRateHz() const;

  // The block.
  void applyEvent(const EngineEvent& event, bool keepMidi);
  void applyParameter(int32_t number, float value);
  void appendPending(const EngineEvent& event);
  // A set of a value tunes may name (`bit` of kChoiceBits); `changed` when it differs from the
  // value in effect. True when it counts as a choice.
  bool countChoice(uint32_t bit, bool changed);
  void setChoices(uint32_t mask);
  void restoreChoices(double value);
  void beginChoiceBlock();
  void endChoiceBlock();
  // Appends to a store of kEventCapacity events; when full, a note-off replaces the latest event
  // that is none. False when the event was dropped.
  bool keepEvent(EngineEvent* store, size_t& count, const EngineEvent& event);
  void deferEvents(const EngineEventList* input);
  // Deferred events, then the block's own sorted by offset and placed within the block, into
  // m_incoming; their count.
  size_t gatherEvents(const EngineEventList* input, int32_t frames);
  void runOutputFilters(float** outputs, int32_t frames);

  // Reports.
  void reportParameter(uint32_t number, int32_t mode, float value);
  void sendTextToKey(uint64_t key, const char* text);
  // Logs why a file offered through a path block cannot play and publishes the reason; -1.
  int32_t refuseMedia(const tvgstring& path, const tvgstring& reason);
  void resetParameterDisplay();
  void notifyBlock(EngineSharedBlock* block);
  void forgetImageFile();

  // Shared blocks, one attach handler per type.
  int32_t attachCanvas(EngineSharedBlock* block, uint64_t mode);
  int32_t attachFilePath(EngineSharedBlock* block, uint64_t key, uint64_t mode);
  // The readers' turn once the path names a regular file; may throw std::bad_alloc.
  int32_t openMediaPath(const tvgstring& path, uint64_t key);
  int32_t attachKeyedText(EngineSharedBlock* block, uint64_t key, uint64_t mode, int32_t extra);
  int32_t attachParameterDisplay(EngineSharedBlock* block, uint64_t mode);
  int32_t attachModMatrix(EngineSharedBlock* block, uint64_t mode);
  int32_t attachStepTables(EngineSharedBlock* block, uint64_t key, uint64_t mode);
  int32_t attachCurves(EngineSharedBlock* block, uint64_t key);
  int32_t attachSample(EngineSharedBlock* block, uint64_t mode);

  std::unique_ptr<DisplayRecord> m_display;
  std::unique_ptr<tolvar::SpeexProvider> m_converter;
  bool m_freshConverter = false;  // no rates set since set-up made it
  bool m_skipSilence = true;
  bool m_offline = false;
  std::unique_ptr<tolvar::EnginePluginSDK::Repackager<float>> m_repackager;
  tvgstring m_name;
  int32_t m_converterQuality = 0;
  int64_t m_outputFilterMode = 0;
  uint64_t m_clockIndex = 0;
  // Set when the user chooses the clock: media no longer choose it.
  bool m_clockChosen = false;
  // How the sets of a block count as choices: a saved state's values arrive in one block, and
  // what it says was chosen decides for all of them.
  enum class ChoiceRule { EverySet, StateSays, OnlyChanges };
  ChoiceRule m_choiceRule = ChoiceRule::EverySet;
  uint32_t m_choicesAtBlockStart = 0;
  uint32_t m_changedInBlock = 0;
  int64_t m_reportedChoices = -1;
  double m_lastChipClock = -1.0;
  double m_clockTune = 0.0;
  double m_converterRatio = 1.0;
  double m_renderRate = 0.0;
  double m_lastHostRate = 0.0;
  std::vector<ChipEmu*> m_chips;  // owned
  uint32_t m_compatVersion = 0;
  const ChipInfo* m_chipInfo = nullptr;
  std::unique_ptr<ChipController> m_controller;
  std::unique_ptr<tolvar::TVGFile> m_mediaFile;
  VXS::InstrumentSynth* m_synth = nullptr;
  VXS::LayerManager* m_layerManager = nullptr;
  std::array<float, kMaxOutputs> m_outputGains{};
  std::array<tolvar::LPFilter, kMaxOutputs> m_lowPass;
  std::array<tolvar::HPFilter, kMaxOutputs> m_highPass;
  bool m_prime = true;
  std::array<tolvar::SIDOutputFilter, kMaxOutputs> m_outputFilters;
  tolvar::Mutex m_lock;
  std::unique_ptr<EngineEventList> m_snapshot;
  std::vector<tolvar::ParameterInfo> m_parameters;
  std::map<uint64_t, EngineSharedBlock*> m_keyedText;

  // Fixed-size stores, so that a block never allocates.
  std::array<EngineEvent, kEventCapacity> m_pending{};
  size_t m_pendingCount = 0;
  std::array<EngineEvent, kEventCapacity> m_incoming{};
  std::array<EngineEvent, kEventCapacity> m_deferred{};
  size_t m_deferredCount = 0;
  uint64_t m_droppedEvents = 0;
  std::array<std::array<uint8_t, 3>, kEventCapacity> m_keptMidi{};
  size_t m_keptMidiCount = 0;

  // Chip-rate integer output of one sub-block, one row per output.
  int32_t** m_chipOutput = nullptr;
  uint32_t m_chipBufferCycles = 0;

  tvgstring m_imagePath;
  std::unique_ptr<PixelCanvas> m_displayTarget;
  EngineSharedBlock* m_canvasBlock = nullptr;
  EngineSharedBlock* m_imagePathBlock = nullptr;
  EngineSharedBlock* m_modMatrixBlock = nullptr;
  EngineSharedBlock* m_parameterDisplayBlock = nullptr;
};

}  // namespace vevi
