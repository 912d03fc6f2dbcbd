#pragma once

// The CLAP module's plug-in instance: one engine binding per instance, the CLAP life cycle and
// extensions mapped onto it, per-block event and transport conversion, and the engine's calls
// back into the host.

#include "common/Threads.h"
#include "plugins/binding/EventCarry.h"
#include "plugins/binding/ODUNWrapper.h"
#include "plugins/clap/abi/ClapAbi.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

namespace tolvar {

// A record the engine's callback queues for the host: kind 5 value, 7 gesture begin, 8 end.
struct ClapQueuedParameter {
  int32_t kind;
  int32_t index;
  float value;
};
static_assert(sizeof(ClapQueuedParameter) == 12);

enum : int32_t {
  kQueuedValue = 5,
  kQueuedGestureBegin = 7,
  kQueuedGestureEnd = 8,
};

class my_plug_t : public ODUNWrapperHolder {
 public:
  static constexpr uint32_t kEngineParameters = 256;
  static constexpr uint32_t kVoiceCapacity = 12;
  // Largest state accepted by load: the engine refuses anything larger anyway.
  static constexpr uint64_t kMaxStateSize = 64u << 20;
  // Fixed tables keep the audio thread free of allocation and bound a block's work: the
  // sounding voices per key (the oldest of a key is forgotten when it is full) and the notes to
  // report as ended.
  static constexpr uint32_t kKeys = 128;
  static constexpr uint32_t kVoicesPerKey = 32;
  static constexpr uint32_t kMaxVoices = kKeys * kVoicesPerKey;
  static constexpr uint32_t kMaxNoteEnds = 4096;
  // The longest block the engine is given: a longer host block is rendered in pieces.
  static constexpr uint32_t kMaxEngineBlock = 8192;

  my_plug_t(const clap_host_t* host, const clap_plugin_descriptor_t* descriptor);
  ~my_plug_t() override;

  const clap_plugin_t* plugin() const { return &m_plugin; }
  static my_plug_t* from(const clap_plugin_t* plugin);

  // Life cycle.
  bool init();
  void destroy();
  bool activate(double sampleRate, uint32_t minFrames, uint32_t maxFrames);
  void deactivate();
  bool startProcessing();
  void stopProcessing();
  void reset();
  clap_process_status process(const clap_process_t* process);
  const void* getExtension(const char* id) const;

  // Parameters.
  uint32_t paramsCount();
  bool paramsGetInfo(uint32_t index, clap_param_info_t* info);
  bool paramsGetValue(clap_id id, double* value);
  bool paramsValueToText(clap_id id, double value, char* buffer, uint32_t capacity);
  void paramsFlush(const clap_input_events_t* in, const clap_output_events_t* out);

  // State.
  bool stateSave(const clap_ostream_t* stream);
  bool stateLoad(const clap_istream_t* stream);

  // GUI, descriptors and timers.
  void guiDestroy();
  bool guiGetSize(uint32_t* width, uint32_t* height);
  bool guiSetParent(const clap_window_t* window);
  void onFD(int fd);
  void onTimer(clap_id timerId);
  bool voiceInfo(clap_voice_info_t* info) const;

  // The engine's callback (registered with this instance as user pointer).
  static int32_t hostCallback(int32_t code, void* p1, void* p2, int32_t a, int32_t b, int32_t c,
                              float value, void* user);
  int32_t onEngineCall(int32_t code, void* p1, int32_t a, int32_t b, int32_t c, float value);

  // Never called by the module: the raw-MIDI events of a list as 16-byte records behind a 64-bit
  // count, at most 1024 of them, in a 16392-byte block.
  static void copyMidiEvents(const EngineHostEventList& list, void* block);

  // Read access for tests.
  const EngineHostEventList& eventList() const { return m_events; }
  uint32_t voiceCount() const { return m_voiceCount; }
  int32_t gestureParameter() const { return m_gesture.load(); }
  bool active() const { return m_active; }
  bool rescanPending() const { return m_rescanPending; }
  const std::map<uint32_t, int32_t>& timers() const { return m_timers; }
  size_t voiceEntries() const { return m_voiceUsed; }
  size_t noteEndEntries() const { return m_noteEndUsed; }
  uint64_t sampleRate() const { return m_sampleRate; }
  uint64_t maxBlock() const { return m_maxBlock; }
  uint32_t engineBlock() const { return m_engineBlock; }
  Mutex& queueLock() { return m_queueLock; }

 private:
  struct KeyVoices {
    int32_t noteIds[kVoicesPerKey];  // in order of note-on
    uint32_t count;
  };
  struct NoteEnd {
    int32_t noteId;
    int16_t key;
  };

  void buildParameterList();
  void convertEvent(const clap_event_header_t* header, uint32_t frames);
  void convertTransport(const clap_event_transport_t& transport, uint32_t frames);
  void runEngine(uint32_t frames);
  void runEnginePiece(float** outputs, uint32_t frames, const EngineHostEventList& events);
  static bool validKey(int16_t key) { return key >= 0 && key < static_cast<int16_t>(kKeys); }
  // Into the list, or kept for a later block when it is full; false when the event was dropped.
  bool deliver(const EngineEvent& e) { return m_carry.add(m_events, e); }
  void addVoice(int16_t key, int32_t noteId);
  void noteOff(int16_t key, int32_t noteId);
  void addNoteEnd(int32_t noteId, int16_t key);
  void emitNoteEnds(const clap_output_events_t* out);
  // Caller holds the queue lock.
  void emitQueue(const clap_output_events_t* out);
  void queue(int32_t kind, int32_t index, float value);
  void beginEdit(int32_t index);
  void endEdit(int32_t index);
  void edited(int32_t index, float value, int32_t quiet);

  std::map<uint32_t, int32_t> m_timers;  // host timer id -> engine timer id
  std::vector<ClapQueuedParameter> m_queue;
  Mutex m_queueLock{"CLAPParameterQueue"};
  clap_plugin_t m_plugin{};
  const clap_host_t* m_host;
  const clap_host_log_t* m_hostLog = nullptr;
  const clap_host_thread_check_t* m_hostThreadCheck = nullptr;
  const clap_host_latency_t* m_hostLatency = nullptr;
  const clap_host_voice_info_t* m_hostVoiceInfo = nullptr;
  const clap_host_state_t* m_hostState = nullptr;
  const clap_host_params_t* m_hostParams = nullptr;
  const clap_host_gui_t* m_hostGui = nullptr;
  const clap_host_posix_fd_support_t* m_hostFD = nullptr;
  const clap_host_timer_support_t* m_hostTimer = nullptr;
  EngineHostEventList m_events{};
  // What the list had no room for: it goes with the next blocks.
  EventCarry m_carry;
  std::vector<uint32_t> m_parameters;
  NoteEnd m_noteEnds[kMaxNoteEnds];
  uint32_t m_noteEndUsed = 0;
  // Note id -> index into m_noteEnds (-1 free): open addressing at half load at most.
  static constexpr uint32_t kNoteEndSlots = 2 * kMaxNoteEnds;
  int16_t m_noteEndSlots[kNoteEndSlots];
  KeyVoices m_keyVoices[kKeys]{};
  uint32_t m_voiceUsed = 0;
  // The events of one piece of a block longer than the engine's block.
  EngineHostEventList m_pieceEvents{};
  uint64_t m_sampleRate = 44100;
  uint64_t m_maxBlock = 1024;
  uint32_t m_engineBlock = 1024;
  uint32_t m_latency = 0;
  std::atomic<uint32_t> m_voiceCount{12};
  std::atomic<int32_t> m_gesture{-1};
  std::atomic<bool> m_active{false};
  std::atomic<bool> m_rescanPending{false};
  float* m_outputs[2] = {nullptr, nullptr};
  float* m_pieceOutputs[2] = {nullptr, nullptr};
};

// The descriptor and the plug-in entry (the module exports the entry as clap_entry).
const clap_plugin_descriptor_t& clapDescriptor();
bool clapEntryInit(const char* pluginPath);
void clapEntryDeinit();
const void* clapEntryGetFactory(const char* factoryId);
// A test build of the module sets this to prepare its environment before an engine starts.
extern void (*g_clapBeforeEngineStart)();

}  // namespace tolvar
