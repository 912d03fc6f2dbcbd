#include "plugins/clap/ClapPlugin.h"

#include "common/Log.h"
#include "common/ParameterInfo.h"
#include "plugins/binding/EnginePieces.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tolvar {

void (*g_clapBeforeEngineStart)() = nullptr;

namespace {

constexpr ProductDescriptor kProduct = makeProductDescriptor();

my_plug_t* self(const clap_plugin_t* plugin) { return my_plug_t::from(plugin); }

// ---- clap_plugin functions

bool pluginInit(const clap_plugin_t* p) { return self(p)->init(); }
void pluginDestroy(const clap_plugin_t* p) { self(p)->destroy(); }
bool pluginActivate(const clap_plugin_t* p, double rate, uint32_t minFrames, uint32_t maxFrames) {
  return self(p)->activate(rate, minFrames, maxFrames);
}
void pluginDeactivate(const clap_plugin_t* p) { self(p)->deactivate(); }
bool pluginStartProcessing(const clap_plugin_t* p) { return self(p)->startProcessing(); }
void pluginStopProcessing(const clap_plugin_t* p) { self(p)->stopProcessing(); }
void pluginReset(const clap_plugin_t* p) { self(p)->reset(); }
clap_process_status pluginProcess(const clap_plugin_t* p, const clap_process_t* process) {
  return self(p)->process(process);
}
const void* pluginGetExtension(const clap_plugin_t* p, const char* id) {
  return self(p)->getExtension(id);
}
void pluginOnMainThread(const clap_plugin_t*) {}

// ---- extensions

uint32_t latencyGet(const clap_plugin_t*) { return 0; }
const clap_plugin_latency_t kLatency{latencyGet};

uint32_t audioPortsCount(const clap_plugin_t*, bool isInput) { return isInput ? 0 : 1; }
bool audioPortsGet(const clap_plugin_t*, uint32_t index, bool isInput,
                   clap_audio_port_info_t* info) {
  if (index != 0 || isInput || !info) return false;
  std::memset(info, 0, sizeof *info);
  info->id = 0;
  std::strcpy(info->name, "main");
  info->flags = CLAP_AUDIO_PORT_IS_MAIN;
  info->channel_count = 2;
  info->port_type = CLAP_PORT_STEREO;
  info->in_place_pair = CLAP_INVALID_ID;
  return true;
}
const clap_plugin_audio_ports_t kAudioPorts{audioPortsCount, audioPortsGet};

uint32_t notePortsCount(const clap_plugin_t*, bool isInput) { return isInput ? 1 : 0; }
bool notePortsGet(const clap_plugin_t*, uint32_t index, bool isInput, clap_note_port_info_t* info) {
  if (index != 0 || !isInput || !info) return false;
  std::memset(info, 0, sizeof *info);
  info->id = 0;
  info->supported_dialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI |
                             CLAP_NOTE_DIALECT_MIDI_MPE | CLAP_NOTE_DIALECT_MIDI2;
  info->preferred_dialect = CLAP_NOTE_DIALECT_CLAP;
  std::strcpy(info->name, "My Port Name");
  return true;
}
const clap_plugin_note_ports_t kNotePorts{notePortsCount, notePortsGet};

uint32_t paramsCount(const clap_plugin_t* p) { return self(p)->paramsCount(); }
bool paramsGetInfo(const clap_plugin_t* p, uint32_t index, clap_param_info_t* info) {
  return self(p)->paramsGetInfo(index, info);
}
bool paramsGetValue(const clap_plugin_t* p, clap_id id, double* value) {
  return self(p)->paramsGetValue(id, value);
}
bool paramsValueToText(const clap_plugin_t* p, clap_id id, double value, char* buffer,
                       uint32_t capacity) {
  return self(p)->paramsValueToText(id, value, buffer, capacity);
}
bool paramsTextToValue(const clap_plugin_t*, clap_id, const char*, double*) { return false; }
void paramsFlush(const clap_plugin_t* p, const clap_input_events_t* in,
                 const clap_output_events_t* out) {
  self(p)->paramsFlush(in, out);
}
const clap_plugin_params_t kParams{paramsCount,       paramsGetInfo,     paramsGetValue,
                                   paramsValueToText, paramsTextToValue, paramsFlush};

bool stateSave(const clap_plugin_t* p, const clap_ostream_t* stream) {
  return self(p)->stateSave(stream);
}
bool stateLoad(const clap_plugin_t* p, const clap_istream_t* stream) {
  return self(p)->stateLoad(stream);
}
const clap_plugin_state_t kState{stateSave, stateLoad};

bool guiIsApiSupported(const clap_plugin_t*, const char* api, bool) {
  return api && std::strcmp(api, CLAP_WINDOW_API_X11) == 0;
}
bool guiGetPreferredApi(const clap_plugin_t*, const char** api, bool* floating) {
  if (api) *api = CLAP_WINDOW_API_X11;
  if (floating) *floating = false;
  return true;
}
bool guiCreate(const clap_plugin_t*, const char*, bool) { return true; }
void guiDestroy(const clap_plugin_t* p) { self(p)->guiDestroy(); }
bool guiSetScale(const clap_plugin_t*, double) { return true; }
bool guiGetSize(const clap_plugin_t* p, uint32_t* width, uint32_t* height) {
  return self(p)->guiGetSize(width, height);
}
bool guiCanResize(const clap_plugin_t*) { return false; }
bool guiGetResizeHints(const clap_plugin_t*, clap_gui_resize_hints_t*) { return false; }
bool guiAdjustSize(const clap_plugin_t*, uint32_t*, uint32_t*) { return false; }
bool guiSetSize(const clap_plugin_t*, uint32_t, uint32_t) { return false; }
bool guiSetParent(const clap_plugin_t* p, const clap_window_t* window) {
  return self(p)->guiSetParent(window);
}
bool guiSetTransient(const clap_plugin_t*, const clap_window_t*) { return false; }
void guiSuggestTitle(const clap_plugin_t*, const char*) {}
bool guiShow(const clap_plugin_t*) { return true; }
bool guiHide(const clap_plugin_t*) { return true; }
const clap_plugin_gui_t kGui{
    guiIsApiSupported, guiGetPreferredApi, guiCreate,         guiDestroy,    guiSetScale,
    guiGetSize,        guiCanResize,       guiGetResizeHints, guiAdjustSize, guiSetSize,
    guiSetParent,      guiSetTransient,    guiSuggestTitle,   guiShow,       guiHide};

bool voiceInfoGet(const clap_plugin_t* p, clap_voice_info_t* info) {
  return self(p)->voiceInfo(info);
}
const clap_plugin_voice_info_t kVoiceInfo{voiceInfoGet};

void fdOnFd(const clap_plugin_t* p, int fd, uint32_t) { self(p)->onFD(fd); }
const clap_plugin_posix_fd_support_t kFDSupport{fdOnFd};

void timerOnTimer(const clap_plugin_t* p, clap_id id) { self(p)->onTimer(id); }
const clap_plugin_timer_support_t kTimerSupport{timerOnTimer};

template <typename T>
const T* hostExtension(const clap_host_t* host, const char* id) {
  if (!host || !host->get_extension) return nullptr;
  return static_cast<const T*>(host->get_extension(host, id));
}

// An event of the core space whose declared size covers the record it claims to be.
template <typename T>
const T* eventAs(const clap_event_header_t* header) {
  if (header->size < sizeof(T)) return nullptr;
  return reinterpret_cast<const T*>(header);
}

// An engine event of the fields that notes, expressions and parameters share.
EngineEvent engineEvent(int32_t kind, int32_t id, double value, int16_t channel, int16_t port,
                        int32_t noteId, uint32_t offset) {
  EngineEvent e{};
  e.kind = kind;
  e.id = id;
  e.value = static_cast<float>(value);
  e.channel = channel;
  e.port = port;
  e.noteId = noteId;
  e.offset = offset;
  return e;
}

}  // namespace

my_plug_t* my_plug_t::from(const clap_plugin_t* plugin) {
  return static_cast<my_plug_t*>(plugin->plugin_data);
}

my_plug_t::my_plug_t(const clap_host_t* host, const clap_plugin_descriptor_t* descriptor)
    : m_host(host) {
  m_plugin.desc = descriptor;
  m_plugin.plugin_data = this;
  m_plugin.init = pluginInit;
  m_plugin.destroy = pluginDestroy;
  m_plugin.activate = pluginActivate;
  m_plugin.deactivate = pluginDeactivate;
  m_plugin.start_processing = pluginStartProcessing;
  m_plugin.stop_processing = pluginStopProcessing;
  m_plugin.reset = pluginReset;
  m_plugin.process = pluginProcess;
  m_plugin.get_extension = pluginGetExtension;
  m_plugin.on_main_thread = pluginOnMainThread;
  m_events.tag = 1;
  m_pieceEvents.tag = 1;
  std::fill(std::begin(m_noteEndSlots), std::end(m_noteEndSlots), int16_t{-1});
  m_queue.reserve(64);
}

my_plug_t::~my_plug_t() = default;

// ------------------------------------------------------------------------------------------
// Life cycle

bool my_plug_t::init() {
  m_hostLog = hostExtension<clap_host_log_t>(m_host, CLAP_EXT_LOG);
  m_hostThreadCheck = hostExtension<clap_host_thread_check_t>(m_host, CLAP_EXT_THREAD_CHECK);
  m_hostLatency = hostExtension<clap_host_latency_t>(m_host, CLAP_EXT_LATENCY);
  m_hostVoiceInfo = hostExtension<clap_host_voice_info_t>(m_host, CLAP_EXT_VOICE_INFO);
  m_hostState = hostExtension<clap_host_state_t>(m_host, CLAP_EXT_STATE);
  m_hostParams = hostExtension<clap_host_params_t>(m_host, CLAP_EXT_PARAMS);
  m_hostGui = hostExtension<clap_host_gui_t>(m_host, CLAP_EXT_GUI);
  m_hostFD = hostExtension<clap_host_posix_fd_support_t>(m_host, CLAP_EXT_POSIX_FD_SUPPORT);
  m_hostTimer = hostExtension<clap_host_timer_support_t>(m_host, CLAP_EXT_TIMER_SUPPORT);

  if (g_clapBeforeEngineStart) g_clapBeforeEngineStart();
  // A second init replaces the binding (and with it the engine instance).
  if (m_binding) m_binding->removeHostCallback(&my_plug_t::hostCallback, this);
  delete m_binding;
  m_binding = new ODUNWrapper(kEngineParameters, kHostFormatCLAP);
  m_binding->setHostCallback(&my_plug_t::hostCallback, this, kRegistrationPlugin);
  if (!m_binding->init(44100, 1024, &kProduct, 0)) return false;

  auto* transport = new EngineTransport{};
  transport->tempo = 120.0;
  transport->timeSigNumerator = 4;
  transport->timeSigDenominator = 4;
  transport->update(256, 0, nullptr, 1, 44100.0);
  delete m_transport;
  m_transport = transport;
  return true;
}

void my_plug_t::destroy() {
  if (m_binding) {
    ODUNWrapper::log("close()", 1);
    m_binding->removeHostCallback(&my_plug_t::hostCallback, this);
  }
  delete this;
}

bool my_plug_t::activate(double sampleRate, uint32_t, uint32_t maxFrames) {
  m_active = true;
  m_sampleRate =
      sampleRate > 0.0 && std::isfinite(sampleRate) ? static_cast<uint64_t>(sampleRate) : 0;
  m_maxBlock = maxFrames;
  m_engineBlock = std::clamp<uint32_t>(maxFrames, 1, kMaxEngineBlock);
  if (!m_binding) return false;
  ODUNWrapper::log("activate()", 1);
  if (!ODUNWrapper::acceptHostRate(sampleRate, "activate()")) {
    m_active = false;
    return false;
  }
  return m_binding->setAudioConfiguration(m_sampleRate, std::min<uint64_t>(m_maxBlock, kMaxEngineBlock),
                                          0, 2);
}

void my_plug_t::deactivate() {
  m_active = false;
  if (m_binding) ODUNWrapper::log("deactivate()", 1);
  m_carry.logDropped();  // counted on the audio thread
  if (m_rescanPending.exchange(false) && m_hostParams)
    m_hostParams->rescan(m_host, CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_ALL);
}

bool my_plug_t::startProcessing() {
  if (!m_binding) return false;
  ODUNWrapper::log("start_processing()", 1);
  return m_binding->startProcessing(m_sampleRate, std::min<uint64_t>(m_maxBlock, kMaxEngineBlock),
                                   false, nullptr);
}

void my_plug_t::stopProcessing() {
  if (!m_binding) return;
  ODUNWrapper::log("stop_processing()", 1);
  m_binding->stopProcessing();
}

void my_plug_t::reset() {
  if (!m_binding) return;
  ODUNWrapper::log("reset()", 1);
  stopProcessing();
}

const void* my_plug_t::getExtension(const char* id) const {
  if (!id) return nullptr;
  struct Entry {
    const char* id;
    const void* table;
  };
  static const Entry kExtensions[] = {
      {CLAP_EXT_LATENCY, &kLatency},
      {CLAP_EXT_AUDIO_PORTS, &kAudioPorts},
      {CLAP_EXT_NOTE_PORTS, &kNotePorts},
      {CLAP_EXT_PARAMS, &kParams},
      {CLAP_EXT_STATE, &kState},
      {CLAP_EXT_GUI, &kGui},
      {CLAP_EXT_VOICE_INFO, &kVoiceInfo},
      {CLAP_EXT_POSIX_FD_SUPPORT, &kFDSupport},
      {CLAP_EXT_TIMER_SUPPORT, &kTimerSupport},
  };
  for (const Entry& e : kExtensions)
    if (std::strcmp(e.id, id) == 0) return e.table;
  return nullptr;
}

// ------------------------------------------------------------------------------------------
// Processing

void my_plug_t::addVoice(int16_t key, int32_t noteId) {
  if (!validKey(key)) return;
  KeyVoices& voices = m_keyVoices[key];
  if (voices.count == kVoicesPerKey) {
    // A host that never releases this key: forget its oldest voice.
    std::memmove(voices.noteIds, voices.noteIds + 1, sizeof(int32_t) * (kVoicesPerKey - 1));
    --voices.count;
    --m_voiceUsed;
  }
  voices.noteIds[voices.count++] = noteId;
  ++m_voiceUsed;
}

void my_plug_t::addNoteEnd(int32_t noteId, int16_t key) {
  uint32_t slot = (static_cast<uint32_t>(noteId) * 2654435761u) % kNoteEndSlots;
  for (;; slot = (slot + 1) % kNoteEndSlots) {
    const int16_t index = m_noteEndSlots[slot];
    if (index < 0) break;
    if (m_noteEnds[index].noteId == noteId) {
      m_noteEnds[index].key = key;
      return;
    }
  }
  if (m_noteEndUsed == kMaxNoteEnds) return;
  m_noteEndSlots[slot] = static_cast<int16_t>(m_noteEndUsed);
  m_noteEnds[m_noteEndUsed++] = {noteId, key};
}

void my_plug_t::noteOff(int16_t key, int32_t noteId) {
  if (noteId != -1) addNoteEnd(noteId, key);
  if (!validKey(key)) return;
  KeyVoices& voices = m_keyVoices[key];
  if (noteId == -1)
    for (uint32_t i = 0; i < voices.count; ++i) addNoteEnd(voices.noteIds[i], key);
  m_voiceUsed -= voices.count;
  voices.count = 0;
}

void my_plug_t::convertTransport(const clap_event_transport_t& t, uint32_t frames) {
  if (!m_transport) return;
  EngineTransport& r = *m_transport;
  const double rate = static_cast<double>(m_sampleRate);
  if (t.flags & CLAP_TRANSPORT_HAS_BEATS_TIMELINE)
    r.quarterNotePosition = static_cast<double>(t.song_pos_beats) / CLAP_BEATTIME_FACTOR;
  if (t.flags & CLAP_TRANSPORT_HAS_SECONDS_TIMELINE)
    r.samplePosition = static_cast<double>(t.song_pos_seconds) / CLAP_SECTIME_FACTOR * rate;
  if (t.flags & CLAP_TRANSPORT_HAS_TEMPO) r.tempo = t.tempo;
  if (t.flags & CLAP_TRANSPORT_HAS_TIME_SIGNATURE) {
    r.timeSigNumerator = t.tsig_num;
    r.timeSigDenominator = t.tsig_denom;
  }
  r.playing = (t.flags & CLAP_TRANSPORT_IS_PLAYING) ? 1 : 0;
  r.recording = (t.flags & CLAP_TRANSPORT_IS_RECORDING) ? 1 : 0;
  r.loopActive = (t.flags & CLAP_TRANSPORT_IS_LOOP_ACTIVE) ? 1 : 0;
  if (r.loopActive) {
    r.loopStart = static_cast<double>(t.loop_start_beats) / CLAP_BEATTIME_FACTOR;
    r.loopEnd = static_cast<double>(t.loop_end_beats) / CLAP_BEATTIME_FACTOR;
  }
  // The derived values are those of the first piece the engine renders of a long block.
  r.update(static_cast<int16_t>(std::min(frames, m_engineBlock)), 0, nullptr, 1, rate);
}

void my_plug_t::convertEvent(const clap_event_header_t* header, uint32_t frames) {
  if (!header || header->space_id != CLAP_CORE_EVENT_SPACE_ID) return;
  switch (header->type) {
    case CLAP_EVENT_NOTE_ON:
    case CLAP_EVENT_NOTE_OFF: {
      const auto* n = eventAs<clap_event_note_t>(header);
      if (!n) return;
      const bool on = header->type == CLAP_EVENT_NOTE_ON;
      // A note-on dropped in a flood never reaches the engine: it is not booked either, so that
      // a flood of notes costs no more than the notes kept. A note-off is never dropped.
      if (!deliver(engineEvent(on ? kEngineNoteOn : kEngineNoteOff, n->key, n->velocity,
                               n->channel, n->port_index, n->note_id == -1 ? n->key : n->note_id,
                               header->time)))
        return;
      if (on)
        addVoice(n->key, n->note_id);
      else
        noteOff(n->key, n->note_id);
      return;
    }
    case CLAP_EVENT_NOTE_EXPRESSION: {
      const auto* x = eventAs<clap_event_note_expression_t>(header);
      if (!x) return;
      float value = static_cast<float>(x->value);
      if (x->expression_id == CLAP_NOTE_EXPRESSION_TUNING)
        value = static_cast<float>(x->value * 100.0);
      auto fill = [&](int32_t noteId) {
        deliver(engineEvent(kEngineNoteExpression, x->expression_id, value, x->channel,
                            x->port_index, noteId, header->time));
      };
      if (x->note_id != -1) {
        fill(x->note_id);
      } else if (validKey(x->key)) {
        const KeyVoices& voices = m_keyVoices[x->key];
        for (uint32_t i = 0; i < voices.count; ++i) fill(voices.noteIds[i]);
      }
      return;
    }
    case CLAP_EVENT_PARAM_VALUE: {
      if (const auto* v = eventAs<clap_event_param_value_t>(header))
        deliver(engineEvent(kEngineParameterValue, static_cast<int32_t>(v->param_id), v->value,
                            v->channel, v->port_index, v->note_id, header->time));
      return;
    }
    case CLAP_EVENT_PARAM_MOD: {
      if (const auto* m = eventAs<clap_event_param_mod_t>(header))
        deliver(engineEvent(kEngineParameterModulation, static_cast<int32_t>(m->param_id),
                            m->amount, m->channel, m->port_index, m->note_id, header->time));
      return;
    }
    case CLAP_EVENT_TRANSPORT:
      if (const auto* t = eventAs<clap_event_transport_t>(header)) convertTransport(*t, frames);
      return;
    case CLAP_EVENT_MIDI: {
      const auto* m = eventAs<clap_event_midi_t>(header);
      if (!m) return;
      EngineEvent e{};
      e.kind = kEngineRawMidi;
      e.status = m->data[0];
      e.data1 = m->data[1];
      e.data2 = m->data[2];
      e.flags = 1;
      e.offset = header->time;
      deliver(e);
      return;
    }
    case CLAP_EVENT_MIDI2: {
      const auto* m = eventAs<clap_event_midi2_t>(header);
      if (!m) return;
      EngineEvent e{};
      static_assert(offsetof(EngineEvent, channel) == 16);
      std::memcpy(&e, m->data, sizeof m->data);
      e.channel = static_cast<int16_t>(m->port_index);
      e.port = 0;
      e.tuning = std::numeric_limits<float>::infinity();
      e.offset = header->time;
      deliver(e);
      return;
    }
    default:
      return;  // choke, note end, gestures, SysEx and unknown types
  }
}

void my_plug_t::emitNoteEnds(const clap_output_events_t* out) {
  if (m_noteEndUsed == 0) return;
  std::sort(m_noteEnds, m_noteEnds + m_noteEndUsed,
            [](const NoteEnd& a, const NoteEnd& b) { return a.noteId < b.noteId; });
  for (uint32_t i = 0; i < m_noteEndUsed; ++i) {
    clap_event_note_t e{};
    e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_END, 0};
    e.note_id = m_noteEnds[i].noteId;
    e.port_index = 0;
    e.channel = 0;
    e.key = m_noteEnds[i].key;
    e.velocity = 0.0;
    if (out && out->try_push) out->try_push(out, &e.header);
  }
  m_noteEndUsed = 0;
  std::fill(std::begin(m_noteEndSlots), std::end(m_noteEndSlots), int16_t{-1});
}

void my_plug_t::emitQueue(const clap_output_events_t* out) {
  for (const ClapQueuedParameter& q : m_queue) {
    ParameterInfo* info = nullptr;
    if (!m_binding || !m_binding->getParameterInfo(static_cast<uint32_t>(q.index), &info) || !info)
      continue;
    if (q.kind == kQueuedValue) {
      clap_event_param_value_t e{};
      e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
      e.param_id = static_cast<clap_id>(q.index);
      e.cookie = info;
      e.note_id = -1;
      e.port_index = -1;
      e.channel = -1;
      e.key = -1;
      e.value = q.value;
      if (out && out->try_push) out->try_push(out, &e.header);
    } else if (q.kind == kQueuedGestureBegin || q.kind == kQueuedGestureEnd) {
      clap_event_param_gesture_t e{};
      e.header = {
          sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID,
          static_cast<uint16_t>(q.kind == kQueuedGestureBegin ? CLAP_EVENT_PARAM_GESTURE_BEGIN
                                                              : CLAP_EVENT_PARAM_GESTURE_END),
          0};
      e.param_id = static_cast<clap_id>(q.index);
      if (out && out->try_push) out->try_push(out, &e.header);
    }
  }
  m_queue.clear();
}

clap_process_status my_plug_t::process(const clap_process_t* process) {
  if (!process) return CLAP_PROCESS_CONTINUE;
  const clap_output_events_t* out = process->out_events;
  if (m_queueLock.tryLock()) {
    emitQueue(out);
    m_queueLock.unlock();
  }
  emitNoteEnds(out);
  const uint32_t frames = process->frames_count;
  m_carry.moveInto(m_events);
  if (process->transport) convertTransport(*process->transport, frames);
  if (const clap_input_events_t* in = process->in_events; in && in->size && in->get) {
    const uint32_t count = in->size(in);
    for (uint32_t i = 0; i < count; ++i) convertEvent(in->get(in, i), frames);
  }

  m_outputs[0] = m_outputs[1] = nullptr;
  if (process->audio_outputs && process->audio_outputs_count > 0 &&
      process->audio_outputs[0].data32) {
    const clap_audio_buffer_t& port = process->audio_outputs[0];
    for (uint32_t c = 0; c < 2 && c < port.channel_count; ++c) m_outputs[c] = port.data32[c];
  }
  if (m_binding && m_transport) {
    runEngine(frames);
  } else {
    for (float* channel : m_outputs)
      if (channel) std::memset(channel, 0, sizeof(float) * frames);
  }
  std::memset(m_events.events, 0, sizeof(EngineEvent) * m_events.count);
  m_events.count = 0;
  return CLAP_PROCESS_CONTINUE;
}

void my_plug_t::runEnginePiece(float** outputs, uint32_t frames, const EngineHostEventList& events) {
  EngineProcessBlock block{};
  block.version = 2;
  block.events = const_cast<EngineHostEventList*>(&events);
  block.outputs = outputs;
  block.transport = m_transport;
  block.frames = static_cast<int32_t>(frames);
  m_binding->process(&block);
}

// A block longer than the engine's is rendered in engine-sized pieces.
void my_plug_t::runEngine(uint32_t frames) {
  const uint32_t piece = std::max<uint32_t>(m_engineBlock, 1);
  if (frames <= piece) {
    runEnginePiece(m_outputs, frames, m_events);
    return;
  }
  renderInPieces(frames, piece, *m_transport, static_cast<double>(m_sampleRate), m_events,
                 m_pieceEvents, [this](uint32_t start, uint32_t n) {
                   for (int c = 0; c < 2; ++c)
                     m_pieceOutputs[c] = m_outputs[c] ? m_outputs[c] + start : nullptr;
                   runEnginePiece(m_pieceOutputs, n, m_pieceEvents);
                 });
}

void my_plug_t::paramsFlush(const clap_input_events_t* in, const clap_output_events_t* out) {
  m_carry.moveInto(m_events);
  if (in && in->size && in->get) {
    const uint32_t count = in->size(in);
    for (uint32_t i = 0; i < count; ++i) {
      const clap_event_header_t* header = in->get(in, i);
      // An inactive instance may see no block before the host reads the value back or saves the
      // state: its values are taken at once.
      if (!m_active && m_binding && header && header->space_id == CLAP_CORE_EVENT_SPACE_ID &&
          header->type == CLAP_EVENT_PARAM_VALUE) {
        if (const auto* v = eventAs<clap_event_param_value_t>(header))
          m_binding->setParameter(v->param_id, false, static_cast<float>(v->value));
        continue;
      }
      convertEvent(header, 0);
    }
  }
  // While active the host flushes on its audio thread, which never waits for the lock: a busy
  // queue goes out with a later block.
  if (m_active) {
    if (!m_queueLock.tryLock()) return;
  } else {
    m_queueLock.lock();
  }
  emitQueue(out);
  m_queueLock.unlock();
}

void my_plug_t::copyMidiEvents(const EngineHostEventList& list, void* block) {
  constexpr size_t kBlockSize = 16392;
  constexpr uint64_t kCapacity = 1024;
  auto* bytes = static_cast<uint8_t*>(block);
  std::memset(bytes, 0, kBlockSize);
  uint64_t count = 0;
  const uint32_t events = std::min(list.count, kEngineEventListCapacity);
  for (uint32_t i = 0; i < events && count < kCapacity; ++i) {
    const EngineEvent& e = list.events[i];
    if (!(e.flags & 1)) continue;
    uint8_t* record = bytes + 8 + 16 * count;
    record[0] = e.status;
    record[1] = e.data1;
    record[2] = e.data2;
    const int32_t offset = static_cast<int32_t>(e.offset);
    std::memcpy(record + 4, &offset, 4);
    ++count;
  }
  std::memcpy(bytes, &count, 8);
}

// ------------------------------------------------------------------------------------------
// Parameters

void my_plug_t::buildParameterList() {
  if (!m_parameters.empty() || !m_binding) return;
  ODUNWrapper::log("prepHostParams()", 1);
  for (uint32_t i = 0; i < kEngineParameters; ++i) {
    ParameterInfo* info = nullptr;
    if (!m_binding->getParameterInfo(i, &info) || !info || !info->m_name || !info->m_name[0])
      continue;
    if (info->m_flags & (ParameterInfo::kFlagHost | ParameterInfo::kFlagHostAutomate))
      m_parameters.push_back(i);
  }
}

uint32_t my_plug_t::paramsCount() {
  buildParameterList();
  return static_cast<uint32_t>(m_parameters.size());
}

bool my_plug_t::paramsGetInfo(uint32_t index, clap_param_info_t* info) {
  buildParameterList();
  if (index >= m_parameters.size() || !info) return false;
  std::memset(info, 0, sizeof *info);
  info->id = m_parameters[index];
  info->max_value = 1.0;
  ParameterInfo* record = nullptr;
  if (!m_binding->getParameterInfo(info->id, &record) || !record) return false;
  info->cookie = record;
  info->flags = CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_REQUIRES_PROCESS;
  if (record->m_flags & ParameterInfo::kFlagPerVoice)
    info->flags = CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_IS_MODULATABLE |
                  CLAP_PARAM_IS_MODULATABLE_PER_NOTE_ID | CLAP_PARAM_REQUIRES_PROCESS;
  if (record->m_valueType == ParameterInfo::kStepped ||
      record->m_valueType == ParameterInfo::kListIndex)
    info->flags |= CLAP_PARAM_IS_STEPPED;
  float defaultValue = record->m_default;
  record->pack01OnOff(defaultValue);
  info->default_value = defaultValue;
  info->min_value = record->m_minimum;
  info->max_value = record->m_maximum;
  if (record->m_name) {
    std::strncpy(info->name, record->m_name, 255);
    info->name[255] = '\0';
  }
  return true;
}

bool my_plug_t::paramsGetValue(clap_id id, double* value) {
  if (!value || !m_binding) return false;
  bool changed = false;
  *value = m_binding->getParameterValue(id, false, &changed);
  return true;
}

bool my_plug_t::paramsValueToText(clap_id id, double value, char* buffer, uint32_t capacity) {
  if (!m_binding || !buffer || capacity == 0) return false;
  ParameterInfo* record = nullptr;
  if (!m_binding->getParameterInfo(id, &record) || !record) return false;
  record->toString(buffer, static_cast<float>(value), capacity);
  return true;
}

// ------------------------------------------------------------------------------------------
// State: exactly the engine's chunk, no header.

bool my_plug_t::stateSave(const clap_ostream_t* stream) {
  if (!stream || !stream->write) return false;
  if (!m_binding) return false;
  void* data = nullptr;
  const int64_t length = m_binding->getChunk(&data);
  if (length <= 0 || !data) return true;
  const auto* bytes = static_cast<const uint8_t*>(data);
  int64_t written = 0;
  // A stream may take the chunk in pieces; a stream that takes nothing or fails is an error.
  while (written < length) {
    const int64_t n =
        stream->write(stream, bytes + written, static_cast<uint64_t>(length - written));
    if (n <= 0 || n > length - written) {
      ODUNWrapper::log("state save: the stream refused the state", 2);
      return false;
    }
    written += n;
  }
  return true;
}

bool my_plug_t::stateLoad(const clap_istream_t* stream) {
  if (!stream || !stream->read) return false;
  std::vector<uint8_t> state;
  constexpr uint64_t kPiece = 0x80000;
  // Read until the stream ends: a state is never cut to the first read.
  for (;;) {
    if (state.size() >= kMaxStateSize) {
      uint8_t probe = 0;
      const int64_t more = stream->read(stream, &probe, 1);
      if (more == 0) break;
      ODUNWrapper::log("state load: state larger than the engine accepts, refused", 2);
      return false;
    }
    const size_t before = state.size();
    const uint64_t piece = std::min<uint64_t>(kPiece, kMaxStateSize - before);
    state.resize(before + piece);
    const int64_t n = stream->read(stream, state.data() + before, piece);
    if (n < 0 || static_cast<uint64_t>(n) > piece) {
      ODUNWrapper::log("state load: the stream failed", 2);
      return false;
    }
    state.resize(before + static_cast<size_t>(n));
    if (n == 0) break;
  }
  if (state.empty()) return true;
  if (!m_binding) return false;
  return m_binding->setChunk(state.data(), static_cast<uint32_t>(state.size())) == 0;
}

// ------------------------------------------------------------------------------------------
// GUI, descriptors, timers, voices

void my_plug_t::guiDestroy() {
  if (m_binding) m_binding->closeEditor();
}

bool my_plug_t::guiGetSize(uint32_t* width, uint32_t* height) {
  int32_t w = 0, h = 0;
  const bool ok = m_binding && m_binding->getEditorSize(&w, &h);
  if (width) *width = ok ? static_cast<uint32_t>(std::max(w, 0)) : 0;
  if (height) *height = ok ? static_cast<uint32_t>(std::max(h, 0)) : 0;
  return ok;
}

bool my_plug_t::guiSetParent(const clap_window_t* window) {
  if (!m_binding || !window) return false;
  uint64_t id = window->x11;
  return m_binding->openEditor(this, &id, false);
}

void my_plug_t::onFD(int fd) {
  if (m_binding) m_binding->onEditorFD(fd);
}

void my_plug_t::onTimer(clap_id timerId) {
  if (!m_binding) return;
  const auto it = m_timers.find(timerId);
  if (it != m_timers.end()) m_binding->onEditorTimer(it->second);
}

bool my_plug_t::voiceInfo(clap_voice_info_t* info) const {
  if (!info) return false;
  info->voice_count = m_voiceCount;
  info->voice_capacity = kVoiceCapacity;
  info->flags = CLAP_VOICE_INFO_SUPPORTS_OVERLAPPING_NOTES;
  return true;
}

// ------------------------------------------------------------------------------------------
// The engine's calls back

void my_plug_t::queue(int32_t kind, int32_t index, float value) {
  {
    MutexLock guard(m_queueLock);
    m_queue.push_back({kind, index, value});
  }
  // Asked outside the lock: a host may flush at once from inside request_flush, and that flush
  // takes the lock.
  if (m_hostParams) m_hostParams->request_flush(m_host);
}

void my_plug_t::beginEdit(int32_t index) {
  const int32_t open = m_gesture.load();
  if (open == index) return;
  if (open != -1) queue(kQueuedGestureEnd, open, 0.0f);
  queue(kQueuedGestureBegin, index, 0.0f);
  m_gesture = index;
}

void my_plug_t::endEdit(int32_t index) {
  if (m_gesture.load() != index) return;
  queue(kQueuedGestureEnd, index, 0.0f);
  m_gesture = -1;
}

void my_plug_t::edited(int32_t index, float value, int32_t quiet) {
  if (quiet == 1) {
    m_gesture = -1;
    return;
  }
  const int32_t open = m_gesture.load();
  if (open != -1 && open != index) queue(kQueuedGestureEnd, open, 0.0f);
  if (open != index) queue(kQueuedGestureBegin, index, 0.0f);
  queue(kQueuedValue, index, value);
  queue(kQueuedGestureEnd, index, 0.0f);
  m_gesture = -1;
}

int32_t my_plug_t::hostCallback(int32_t code, void* p1, void*, int32_t a, int32_t b, int32_t c,
                                float value, void* user) {
  if (!user) return kHostNotHandled;
  return static_cast<my_plug_t*>(user)->onEngineCall(code, p1, a, b, c, value);
}

int32_t my_plug_t::onEngineCall(int32_t code, void* p1, int32_t a, int32_t b, int32_t c,
                                float value) {
  switch (code) {
    case TSE_HostParametersChanged: {
      if (m_hostState) m_hostState->mark_dirty(m_host);
      const int32_t open = m_gesture.exchange(-1);
      if (open != -1) queue(kQueuedGestureEnd, open, 0.0f);
      if (m_hostParams) {
        if (m_active) {
          if (m_host->request_restart) m_host->request_restart(m_host);
          m_rescanPending = true;
        } else {
          m_hostParams->rescan(m_host, CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_ALL);
        }
      }
      return kHostHandled;
    }
    case TSE_HostParameterEdited:
      if (a != 0) return kHostHandled;
      if (p1) static_cast<const ParameterInfo*>(p1)->pack01OnOff(value);
      edited(b, value, c);
      return kHostHandled;
    case TSE_HostLatencyChanged:
    case TSE_HostLatencyChanged + 1:
      return kHostHandled;
    case TSE_HostResize:
      if (m_hostGui)
        m_hostGui->request_resize(m_host, static_cast<uint32_t>(a), static_cast<uint32_t>(b));
      return kHostHandled;
    case TSE_HostBeginEdit:
      beginEdit(b);
      return kHostHandled;
    case TSE_HostEndEdit:
      endEdit(b);
      return kHostHandled;
    case TSE_HostVoiceCount:
      m_voiceCount = static_cast<uint32_t>(b);
      if (m_hostVoiceInfo) m_hostVoiceInfo->changed(m_host);
      return kHostHandled;
    case TSE_HostWatchFD:
      if (m_hostFD)
        m_hostFD->register_fd(m_host, a,
                              CLAP_POSIX_FD_READ | CLAP_POSIX_FD_WRITE | CLAP_POSIX_FD_ERROR);
      return kHostHandled;
    case TSE_HostUnwatchFD:
      if (m_hostFD) m_hostFD->unregister_fd(m_host, a);
      return kHostHandled;
    case TSE_HostStartTimer:
      if (m_hostTimer) {
        clap_id id = CLAP_INVALID_ID;
        // A refused registration has no id to keep.
        if (m_hostTimer->register_timer(m_host, static_cast<uint32_t>(b), &id)) m_timers[id] = a;
      }
      return kHostHandled;
    case TSE_HostStopTimer:
      for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
        if (it->second != a) continue;
        if (m_hostTimer) m_hostTimer->unregister_timer(m_host, it->first);
        m_timers.erase(it);
        break;
      }
      return kHostHandled;
    default:
      return kHostNotHandled;
  }
}

}  // namespace tolvar
