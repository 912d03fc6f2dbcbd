#pragma once
// The audio half of the VST3 module: owns the engine instance of one plug-in instance and turns
// the host's processor calls into engine calls.

#include "engine/records/EngineRecords.h"
#include "plugins/binding/EventCarry.h"
#include "plugins/binding/ODUNWrapper.h"
#include "plugins/vst3/abi/Helpers.h"

#include <atomic>
#include <string>
#include <vector>

namespace tolvar::vst3plug {

class PlugProcessor : public vst3::IComponent,
                      public vst3::IAudioProcessor,
                      public vst3::IProcessContextRequirements,
                      public vst3::IConnectionPoint,
                      public ODUNWrapperHolder {
 public:
  PlugProcessor();

  // FUnknown
  vst3::tresult queryInterface(const vst3::TUID iid, void** obj) override;
  VST3_REFCOUNT

  // IPluginBase
  vst3::tresult initialize(vst3::FUnknown* context) override;
  vst3::tresult terminate() override;

  // IComponent
  vst3::tresult getControllerClassId(vst3::TUID classId) override;
  vst3::tresult setIoMode(vst3::IoMode) override { return vst3::kNotImplemented; }
  vst3::int32 getBusCount(vst3::MediaType type, vst3::BusDirection dir) override;
  vst3::tresult getBusInfo(vst3::MediaType type, vst3::BusDirection dir, vst3::int32 index,
                           vst3::BusInfo& bus) override;
  vst3::tresult getRoutingInfo(vst3::RoutingInfo&, vst3::RoutingInfo&) override {
    return vst3::kNotImplemented;
  }
  vst3::tresult activateBus(vst3::MediaType type, vst3::BusDirection dir, vst3::int32 index,
                            vst3::TBool state) override;
  vst3::tresult setActive(vst3::TBool state) override;
  vst3::tresult setState(vst3::IBStream* state) override;
  vst3::tresult getState(vst3::IBStream* state) override;

  // IAudioProcessor
  vst3::tresult setBusArrangements(vst3::SpeakerArrangement* inputs, vst3::int32 numIns,
                                   vst3::SpeakerArrangement* outputs, vst3::int32 numOuts) override;
  vst3::tresult getBusArrangement(vst3::BusDirection dir, vst3::int32 index,
                                  vst3::SpeakerArrangement& arr) override;
  vst3::tresult canProcessSampleSize(vst3::int32 size) override;
  vst3::uint32 getLatencySamples() override;
  vst3::tresult setupProcessing(vst3::ProcessSetup& setup) override;
  vst3::tresult setProcessing(vst3::TBool state) override;
  vst3::tresult process(vst3::ProcessData& data) override;
  vst3::uint32 getTailSamples() override { return 0; }

  // IProcessContextRequirements
  vst3::uint32 getProcessContextRequirements() override { return 0; }

  // IConnectionPoint
  vst3::tresult connect(vst3::IConnectionPoint* other) override;
  vst3::tresult disconnect(vst3::IConnectionPoint* other) override;
  vst3::tresult notify(vst3::IMessage* message) override;

  // Any text from the peer: answered with the handle message.
  void receiveText(const char* text);
  void sendHandleMessage();
  // Writes the log lines the audio thread could not write itself (it must not allocate); runs
  // on the main thread with every processor call there.
  void reportAudioThreadNotes();

  // Tests watch each engine block just before it is sent.
  using BlockObserver = void (*)(const EngineProcessBlock& block, void* user);
  void setBlockObserver(BlockObserver observer, void* user) {
    m_observer = observer;
    m_observerUser = user;
  }

  // Read access for tests.
  bool noteIds() const { return m_noteIds; }
  const EngineHostEventList& eventList() const { return m_eventList; }
  static void copyProcessContext(const vst3::ProcessContext& context, EngineTransport& transport);

  // The longest block the engine is given: a longer host block is rendered in pieces.
  static constexpr int64_t kMaxEngineBlock = 8192;

 private:
  struct Bus {
    std::string name;
    vst3::MediaType type;
    vst3::BusDirection direction;
    vst3::int32 channels;
    vst3::SpeakerArrangement arrangement;
    bool active;
  };

  virtual ~PlugProcessor();
  vst3::IMessage* allocateMessage();
  vst3::tresult loadEngineChunk(const uint8_t* chunk, int64_t length, int64_t available,
                                bool bypass);
  void silenceOutputs(vst3::ProcessData& data, vst3::int32 frames);
  void gatherParameters(vst3::IParameterChanges* changes);
  bool gatherEvents(vst3::IEventList* events);
  void sortGathered();
  void gather(const EngineEvent& e);
  void deliverGathered();
  void runEngine(EngineProcessBlock& block, vst3::int32 frames);
  void appendRaw(uint8_t status, uint8_t data1, uint8_t data2, vst3::int32 offset);
  const Bus* findBus(vst3::MediaType type, vst3::BusDirection dir, vst3::int32 index) const;
  Bus* findBus(vst3::MediaType type, vst3::BusDirection dir, vst3::int32 index);

  std::vector<EngineEvent> m_gathered;
  std::vector<EngineEvent> m_scratch;
  EngineHostEventList m_eventList;
  // What the list had no room for: it goes with the next blocks.
  EventCarry m_carry;
  // The events of one piece of a block longer than the engine's block.
  EngineHostEventList m_pieceEvents;
  uint64_t m_sampleRate = 44100;
  int64_t m_maxBlock = 2048;
  int64_t m_engineBlock = 2048;
  bool m_overfull = false;
  bool m_noteIds = true;
  std::atomic<uint32_t> m_overfullBlocks{0};
  BlockObserver m_observer = nullptr;
  void* m_observerUser = nullptr;
  std::vector<Bus> m_buses;
  vst3::FUnknown* m_hostContext = nullptr;
  vst3::IConnectionPoint* m_peer = nullptr;
};

}  // namespace tolvar::vst3plug
