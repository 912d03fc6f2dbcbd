#include "plugins/vst3/PlugProcessor.h"

#include "common/MidiValues.h"
#include "plugins/binding/EnginePieces.h"
#include "plugins/binding/EngineTransport.h"
#include "plugins/vst3/ClassIds.h"
#include "plugins/vst3/HolderRegistry.h"
#include "plugins/vst3/NoteExpression.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace tolvar::vst3plug {

using namespace vst3;

namespace {

constexpr ProductDescriptor kDescriptor = makeProductDescriptor();
constexpr uint32_t kListCapacity = kEngineEventListCapacity;

// Registered only while the engine starts: the engine may call back before the controller has
// installed its own callback.
int32_t placeholderHostCallback(int32_t, void*, void*, int32_t, int32_t, int32_t, float, void*) {
  return 0;
}

uint32_t bigEndian32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint32_t littleEndian32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The largest state taken from a stream: a 176-byte header and the largest chunk the engine
// accepts.
constexpr size_t kMaxStateBytes = (size_t{64} << 20) + 176;

// Reads a stream from its start until it ends: hosts hand streams that deliver their data in
// several short reads. A stream that cannot seek is read from where it stands. False when it
// holds more than any state.
bool readStream(IBStream* stream, std::vector<uint8_t>& bytes) {
  constexpr int32 kPiece = 1 << 16;
  stream->seek(0, kIBSeekSet, nullptr);
  bytes.clear();
  for (;;) {
    if (bytes.size() > kMaxStateBytes) return false;
    const size_t before = bytes.size();
    bytes.resize(before + size_t(kPiece));
    int32 got = 0;
    const tresult result = stream->read(bytes.data() + before, kPiece, &got);
    if (result != kResultOk || got <= 0 || got > kPiece) got = 0;
    bytes.resize(before + size_t(got));
    if (got == 0) return true;
  }
}

// Writes all of buffer, also to a stream that takes it in pieces.
bool writeAll(IBStream* stream, const void* buffer, int32 size) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  int32 done = 0;
  while (done < size) {
    int32 written = 0;
    if (stream->write(const_cast<uint8_t*>(bytes + done), size - done, &written) != kResultOk ||
        written <= 0 || written > size - done)
      return false;
    done += written;
  }
  return true;
}

}  // namespace

PlugProcessor::PlugProcessor() {
  m_gathered.reserve(kListCapacity);
  m_scratch.reserve(kListCapacity);
  std::memset(&m_eventList, 0, sizeof m_eventList);
  m_eventList.count = 0;
  m_eventList.tag = 1;
  std::memset(&m_pieceEvents, 0, sizeof m_pieceEvents);
  m_pieceEvents.tag = 1;
  registerHolder(this);
}

PlugProcessor::~PlugProcessor() {
  reportAudioThreadNotes();
  unregisterHolder(this);
  if (m_peer) m_peer->release();
  if (m_hostContext) m_hostContext->release();
}

tresult PlugProcessor::queryInterface(const TUID iid, void** obj) {
  if (!obj) return kInvalidArgument;
  if (answer<IComponent>(iid, this, obj) || answer<IAudioProcessor>(iid, this, obj) ||
      answer<IProcessContextRequirements>(iid, this, obj) ||
      answer<IConnectionPoint>(iid, this, obj))
    return kResultOk;
  if (IPluginBase::iid() == iid || FUnknown::iid() == iid) {
    *obj = static_cast<IComponent*>(this);
    addRef();
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

tresult PlugProcessor::initialize(FUnknown* context) {
  if (m_hostContext) return kResultFalse;
  if (context) {
    m_hostContext = context;
    context->addRef();
    if (Ref<IHostApplication> app = query<IHostApplication>(context)) {
      String128 name{};
      std::string text;
      if (app->getName(name) == kResultOk) {
        const bool converted = toUtf8(name, 128, text);
        m_noteIds = !(converted && text == "Reason");
      }
    }
  }

  delete m_binding;
  m_binding = new ODUNWrapper(kDescriptor.parameterCount, kHostFormatVST3);
  delete m_transport;
  m_transport = new EngineTransport{};
  m_transport->tempo = 120.0;
  m_transport->timeSigNumerator = 4;
  m_transport->timeSigDenominator = 4;
  m_transport->update(256, nullptr, 1, 44100.0);

  m_binding->setHostCallback(placeholderHostCallback, this, kRegistrationVST3Placeholder);
  if (!m_binding->init(44100, 1024, &kDescriptor, 0)) {
    delete m_binding;
    m_binding = nullptr;
    return kResultFalse;
  }
  m_binding->removeHostCallback(placeholderHostCallback, this);

  m_buses.clear();
  if (kDescriptor.audioInput)
    m_buses.push_back({"Stereo Input", kAudio, kInput, 2, kSpeakerStereo, true});
  m_buses.push_back({"Stereo Output", kAudio, kOutput, 2, kSpeakerStereo, true});
  m_buses.push_back({"MIDI Input", kEvent, kInput, 16, 0, true});
  return kResultOk;
}

tresult PlugProcessor::terminate() {
  reportAudioThreadNotes();
  m_buses.clear();
  if (m_peer) {
    // A host that did not disconnect us: let the peer drop its side too.
    IConnectionPoint* peer = m_peer;
    m_peer = nullptr;
    peer->disconnect(this);
    peer->release();
  }
  if (m_hostContext) {
    m_hostContext->release();
    m_hostContext = nullptr;
  }
  return kResultOk;
}

tresult PlugProcessor::getControllerClassId(TUID classId) {
  std::memcpy(classId, kControllerClassId.data(), 16);
  return kResultOk;
}

const PlugProcessor::Bus* PlugProcessor::findBus(MediaType type, BusDirection dir,
                                                 int32 index) const {
  int32 n = 0;
  for (const Bus& b : m_buses)
    if (b.type == type && b.direction == dir && n++ == index) return &b;
  return nullptr;
}

PlugProcessor::Bus* PlugProcessor::findBus(MediaType type, BusDirection dir, int32 index) {
  return const_cast<Bus*>(static_cast<const PlugProcessor*>(this)->findBus(type, dir, index));
}

int32 PlugProcessor::getBusCount(MediaType type, BusDirection dir) {
  int32 n = 0;
  for (const Bus& b : m_buses)
    if (b.type == type && b.direction == dir) ++n;
  return n;
}

tresult PlugProcessor::getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& info) {
  const Bus* bus = findBus(type, dir, index);
  if (!bus) return kInvalidArgument;
  std::memset(&info, 0, sizeof info);
  info.mediaType = bus->type;
  info.direction = bus->direction;
  info.channelCount = bus->channels;
  toUtf16(bus->name, info.name, 128);
  info.busType = kMain;
  info.flags = BusInfo::kDefaultActive;
  return kResultOk;
}

tresult PlugProcessor::setActive(TBool) {
  reportAudioThreadNotes();
  return kResultOk;
}

tresult PlugProcessor::activateBus(MediaType type, BusDirection dir, int32 index, TBool state) {
  Bus* bus = findBus(type, dir, index);
  if (!bus) return kInvalidArgument;
  bus->active = state != 0;
  return kResultOk;
}

tresult PlugProcessor::setBusArrangements(SpeakerArrangement* inputs, int32 numIns,
                                          SpeakerArrangement* outputs, int32 numOuts) {
  if (!m_binding || numIns != 1 || numOuts != 1 || !inputs || !outputs || inputs[0] != outputs[0])
    return kResultFalse;
  uint64_t channels = 0;
  if (inputs[0] == kSpeakerStereo) {
    ODUNWrapper::log("setBusArrangements kStereo", 1);
    channels = 2;
  } else if (inputs[0] == kSpeakerMono) {
    ODUNWrapper::log("setBusArrangements kMono", 1);
    channels = 1;
  } else {
    ODUNWrapper::log("setBusArrangements other", 1);
    return kResultFalse;
  }
  m_binding->setAudioConfiguration(m_sampleRate, uint64_t(m_engineBlock), channels, channels);
  // The base accepts an arrangement only for buses that exist.
  Bus* in = findBus(kAudio, kInput, 0);
  Bus* out = findBus(kAudio, kOutput, 0);
  if (!in || !out) return kResultFalse;
  in->arrangement = out->arrangement = inputs[0];
  in->channels = out->channels = int32(channels);
  return kResultOk;
}

tresult PlugProcessor::getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) {
  const Bus* bus = findBus(kAudio, dir, index);
  if (!bus) return kInvalidArgument;
  arr = bus->arrangement;
  return kResultOk;
}

tresult PlugProcessor::canProcessSampleSize(int32 size) {
  return size == kSample32 ? kResultTrue : kResultFalse;
}

uint32 PlugProcessor::getLatencySamples() {
  if (!m_binding) return 0;
  EngineLatencyInfo info{kEngineLatencyTag, 0, 0};
  m_binding->getLatency(&info);
  return uint32(info.latency);
}

tresult PlugProcessor::setupProcessing(ProcessSetup& setup) {
  reportAudioThreadNotes();
  if (!m_binding) return kResultFalse;
  m_sampleRate = setup.sampleRate > 0 ? uint64_t(setup.sampleRate) : 0;
  m_maxBlock = setup.maxSamplesPerBlock;
  // The engine takes blocks up to its own limit; process() cuts longer host blocks.
  m_engineBlock = std::clamp<int64_t>(m_maxBlock, 1, kMaxEngineBlock);
  ODUNWrapper::log("setupProcessing", 1);
  if (!ODUNWrapper::acceptHostRate(setup.sampleRate, "setupProcessing")) return kResultFalse;
  EngineLatencyInfo info{kEngineLatencyTag, 0, 0};
  const bool offline = setup.processMode != kRealtime;
  if (!m_binding->startProcessing(m_sampleRate, uint64_t(m_engineBlock), offline, &info))
    return kResultFalse;
  return setup.symbolicSampleSize == kSample32 ? kResultOk : kResultFalse;
}

tresult PlugProcessor::setProcessing(TBool) {
  reportAudioThreadNotes();
  if (m_binding) ODUNWrapper::log("setProcessing", 1);
  return kResultOk;
}

void PlugProcessor::copyProcessContext(const ProcessContext& c, EngineTransport& t) {
  const uint32 s = c.state;
  t.samplePosition = double(c.projectTimeSamples);
  t.sampleRate = c.sampleRate;
  t.systemTime = (s & ProcessContext::kSystemTimeValid) ? double(c.systemTime) : 0.0;
  t.quarterNotePosition = (s & ProcessContext::kProjectTimeMusicValid) ? c.projectTimeMusic : 0.0;
  t.tempo = (s & ProcessContext::kTempoValid) ? c.tempo : 120.0;
  t.barStart = (s & ProcessContext::kBarPositionValid) ? c.barPositionMusic : 0.0;
  const bool cycle = s & ProcessContext::kCycleValid;
  t.loopStart = cycle ? c.cycleStartMusic : 0.0;
  t.loopEnd = cycle ? c.cycleEndMusic : 0.0;
  const bool signature = s & ProcessContext::kTimeSigValid;
  t.timeSigNumerator = signature ? c.timeSigNumerator : 4;
  t.timeSigDenominator = signature ? c.timeSigDenominator : 4;
  t.samplesToNextClock = (s & ProcessContext::kClockValid) ? c.samplesToNextClock : 0xFFFFFF;
  t.playing = (s & ProcessContext::kPlaying) ? 1 : 0;
  t.recording = (s & ProcessContext::kRecording) ? 1 : 0;
  t.loopActive = (s & ProcessContext::kCycleActive) ? 1 : 0;
  t.reserved87 = 0;
}

void PlugProcessor::reportAudioThreadNotes() {
  // One line for all the blocks since the last call: a host that stays bypassed with events
  // fills the list in every block.
  if (m_overfullBlocks.exchange(0, std::memory_order_relaxed) > 0)
    ODUNWrapper::log("Too many events!", 2);
  m_carry.logDropped();
}

// The gathering vector never grows past the room reserved for it: a full one is handed on and
// gathering goes on.
void PlugProcessor::gather(const EngineEvent& e) {
  if (m_gathered.size() >= kListCapacity) deliverGathered();
  m_gathered.push_back(e);
}

// Sorted by offset into the list; what the list has no room for goes with the next blocks.
void PlugProcessor::deliverGathered() {
  sortGathered();
  for (const EngineEvent& e : m_gathered) {
    if (m_eventList.count >= kListCapacity) m_overfull = true;
    m_carry.add(m_eventList, e);
  }
  m_gathered.clear();
}

void PlugProcessor::appendRaw(uint8_t status, uint8_t data1, uint8_t data2, int32 offset) {
  EngineEvent e{};
  e.status = status;
  e.data1 = data1;
  e.data2 = data2;
  e.flags = 1;
  e.offset = uint32_t(offset);
  gather(e);
}

void PlugProcessor::gatherParameters(IParameterChanges* changes) {
  if (!changes) return;
  const int32_t editTag = std::atomic_ref<int32_t>(m_editTag).load(std::memory_order_relaxed);
  const int32 count = changes->getParameterCount();
  for (int32 i = 0; i < count; ++i) {
    IParamValueQueue* queue = changes->getParameterData(i);
    if (!queue) continue;
    const int32 points = queue->getPointCount();
    int32 offset = 0;
    ParamValue v = 0;
    if (points <= 0 || queue->getPoint(points - 1, offset, v) != kResultOk) continue;
    const ParamID id = queue->getParameterId();
    if (id >= kControlChangeBase && id < kAftertouchBase) {
      const uint32 n = id - kControlChangeBase;
      appendRaw(uint8_t(0xB0 + n / 128), uint8_t(n % 128), uint8_t(doubleToMidi7(v)), offset);
    } else if (id >= kAftertouchBase && id < kAftertouchBase + 16) {
      appendRaw(uint8_t(0xD0 + (id - kAftertouchBase)), uint8_t(doubleToMidi7(v)), 0, offset);
    } else if (id >= kPitchBendBase && id < kPitchBendBase + 16) {
      const uint16_t bend = doubleToMidi14(2.0 * v - 1.0);
      appendRaw(uint8_t(0xE0 + (id - kPitchBendBase)), uint8_t(bend & 0x7F),
                uint8_t((bend >> 7) & 0x7F), offset);
    } else if (id >= kProgramChangeBase && id < kProgramChangeBase + 16) {
      appendRaw(uint8_t(0xC0 + (id - kProgramChangeBase)), uint8_t(doubleToMidi7(v)), 0, offset);
    } else if (id == kPressureId) {
      appendRaw(0xD0, uint8_t(doubleToMidi7(v)), 0, offset);
    } else if (id == kPitchBendId) {
      const uint16_t bend = doubleToMidi14(2.0 * v - 1.0);
      appendRaw(0xE0, uint8_t(bend & 0x7F), uint8_t((bend >> 7) & 0x7F), offset);
    } else if (id == kBypassId) {
      m_bypass = v > 0.5;
    } else if (int32_t(id) == editTag) {
      // The engine's own edit coming back from the host.
    } else if (m_binding) {
      m_binding->setParameter(id & 0xFFFF, true, float(v));
    }
  }
}

bool PlugProcessor::gatherEvents(IEventList* events) {
  if (!events) return false;
  bool any = false;
  const int32 count = events->getEventCount();
  for (int32 i = 0; i < count; ++i) {
    Event e{};
    if (events->getEvent(i, e) != kResultOk) continue;
    EngineEvent r{};
    r.offset = uint32_t(e.sampleOffset);
    switch (e.type) {
      case Event::kNoteOnEvent:
        if (m_noteIds && e.noteOn.noteId != -1) {
          r.kind = e.noteOn.velocity > 0.0f ? 912 : 1152;
          r.id = e.noteOn.pitch;
          r.value = e.noteOn.velocity;
          r.channel = e.noteOn.channel;
          r.noteId = e.noteOn.noteId;
          r.tuning = e.noteOn.tuning;
          gather(r);
        } else {
          appendRaw(uint8_t(0x90 + (e.noteOn.channel & 0x0F)), uint8_t(e.noteOn.pitch & 0x7F),
                    uint8_t(floatToMidi7(e.noteOn.velocity)), e.sampleOffset);
        }
        any = true;
        break;
      case Event::kNoteOffEvent:
        if (m_noteIds && e.noteOff.noteId != -1) {
          r.kind = 1152;
          r.id = e.noteOff.pitch;
          r.value = e.noteOff.velocity;
          r.channel = e.noteOff.channel;
          r.noteId = e.noteOff.noteId;
          r.tuning = e.noteOff.tuning;
          gather(r);
        } else {
          appendRaw(uint8_t(0x80 + (e.noteOff.channel & 0x0F)), uint8_t(e.noteOff.pitch & 0x7F),
                    uint8_t(floatToMidi7(e.noteOff.velocity)), e.sampleOffset);
        }
        any = true;
        break;
      case Event::kPolyPressureEvent:
        appendRaw(uint8_t(0xA0 + (e.polyPressure.channel & 0x0F)),
                  uint8_t(e.polyPressure.pitch & 0x7F),
                  uint8_t(floatToMidi7(e.polyPressure.pressure)), e.sampleOffset);
        any = true;
        break;
      case Event::kNoteExpressionValueEvent:
        if (noteExpressionToEngine(e.noteExpressionValue, e.sampleOffset, r)) {
          gather(r);
          any = true;
        }
        break;
      default:
        break;
    }
  }
  return any;
}

// Stable merge sort by offset into preallocated room: the audio thread must not allocate, and
// std::stable_sort takes a temporary buffer from the heap.
void PlugProcessor::sortGathered() {
  const size_t n = m_gathered.size();
  bool sorted = true;
  for (size_t i = 1; i < n && sorted; ++i)
    sorted = m_gathered[i - 1].offset <= m_gathered[i].offset;
  if (sorted) return;
  if (m_scratch.size() < n) m_scratch.resize(n);  // grows only past the reserved 2048
  EngineEvent* from = m_gathered.data();
  EngineEvent* to = m_scratch.data();
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t a = lo, b = mid, k = lo;
      while (a < mid && b < hi) to[k++] = from[b].offset < from[a].offset ? from[b++] : from[a++];
      while (a < mid) to[k++] = from[a++];
      while (b < hi) to[k++] = from[b++];
    }
    std::swap(from, to);
  }
  if (from != m_gathered.data()) std::copy(from, from + n, m_gathered.data());
}

void PlugProcessor::silenceOutputs(ProcessData& data, int32 frames) {
  if (!data.outputs) return;
  for (int32 b = 0; b < data.numOutputs; ++b) {
    AudioBusBuffers& bus = data.outputs[b];
    if (!bus.channelBuffers32 || bus.numChannels <= 0) continue;
    for (int32 c = 0; c < bus.numChannels; ++c)
      if (bus.channelBuffers32[c])
        std::memset(bus.channelBuffers32[c], 0, sizeof(float) * size_t(frames));
    bus.silenceFlags = bus.numChannels >= 64 ? ~uint64(0) : (uint64(1) << bus.numChannels) - 1;
  }
}

tresult PlugProcessor::process(ProcessData& data) {
  if (!m_binding || !m_transport) return kResultOk;
  const int32 frames = std::max<int32>(0, data.numSamples);
  m_frameCounter += frames;
  if (data.processContext) {
    copyProcessContext(*data.processContext, *m_transport);
    if (frames > 0)
      m_transport->update(int16_t(std::min<int32>(frames, 32767)), nullptr, 1,
                          data.processContext->sampleRate);
  }

  // Events earlier blocks had no room for go first.
  m_carry.moveInto(m_eventList);
  m_overfull = false;
  gatherParameters(data.inputParameterChanges);
  const bool hostEvents = gatherEvents(data.inputEvents);
  deliverGathered();
  if (m_overfull) m_overfullBlocks.fetch_add(1, std::memory_order_relaxed);

  EngineProcessBlock block{};
  block.version = 2;
  block.events = &m_eventList;
  block.unused16 = nullptr;
  block.inputs = (data.numInputs > 0 && data.inputs) ? data.inputs[0].channelBuffers32 : nullptr;
  // The engine writes both channels of its stereo output: a host that hands fewer gets the
  // missing ones as null pointers instead of having its pointer array read past its end.
  float* padded[2] = {nullptr, nullptr};
  block.outputs = nullptr;
  if (frames > 0 && data.numOutputs > 0 && data.outputs && data.outputs[0].channelBuffers32) {
    const AudioBusBuffers& bus = data.outputs[0];
    if (bus.numChannels >= 2) {
      block.outputs = bus.channelBuffers32;
    } else if (bus.numChannels == 1) {
      padded[0] = bus.channelBuffers32[0];
      block.outputs = padded;
    }
  }
  // Records past the count are always zero (the list starts zeroed and every clear zeroes what
  // was used), so zeroing the used ones leaves the whole list cleared.
  auto clearList = [this] {
    std::memset(m_eventList.events, 0, sizeof(EngineEvent) * m_eventList.count);
    m_eventList.count = 0;
  };
  if (!m_bypass && frames > 0) {
    block.transport = m_transport;
    runEngine(block, frames);
    clearList();
  } else {
    // No engine block: the host hears silence rather than whatever its buffers held.
    if (frames > 0) silenceOutputs(data, frames);
    for (uint32_t i = 0; i < m_eventList.count; ++i) m_eventList.events[i].offset = 0;
    if (!hostEvents) {
      block.transport = nullptr;
      block.frames = 0;
      if (m_observer) m_observer(block, m_observerUser);
      m_binding->process(&block);
      clearList();
    }
  }
  return kResultOk;
}

// A block longer than the engine's is rendered in engine-sized pieces.
void PlugProcessor::runEngine(EngineProcessBlock& block, int32 frames) {
  const int32 piece = int32(m_engineBlock);
  if (frames <= piece) {
    block.frames = frames;
    if (m_observer) m_observer(block, m_observerUser);
    m_binding->process(&block);
    return;
  }
  float** outputs = block.outputs;
  float** inputs = block.inputs;
  float* pieceOutputs[2] = {nullptr, nullptr};
  block.events = &m_pieceEvents;
  // An input the engine would read is not handed on: this instrument has no audio input.
  block.inputs = nullptr;
  renderInPieces(uint32_t(frames), uint32_t(piece), *m_transport, double(m_sampleRate),
                 m_eventList, m_pieceEvents, [&](uint32_t start, uint32_t n) {
                   if (outputs)
                     for (int c = 0; c < 2; ++c)
                       pieceOutputs[c] = outputs[c] ? outputs[c] + start : nullptr;
                   block.outputs = outputs ? pieceOutputs : nullptr;
                   block.frames = int32(n);
                   if (m_observer) m_observer(block, m_observerUser);
                   m_binding->process(&block);
                 });
  block.events = &m_eventList;
  block.outputs = outputs;
  block.inputs = inputs;
}

tresult PlugProcessor::getState(IBStream* stream) {
  reportAudioThreadNotes();
  if (!stream || !m_binding) return kResultFalse;
  void* chunk = nullptr;
  const int64_t n = m_binding->getChunk(&chunk);
  // An engine that gives no state has not been saved: report it rather than write an empty one
  // that no load accepts.
  if (n <= 0 || n > 0x7FFFFFFF || !chunk) return kResultFalse;
  int32_t bypass = m_bypass ? 1 : 0;
  int32_t length = int32_t(n);
  if (!writeAll(stream, &bypass, 4) || !writeAll(stream, &length, 4) ||
      !writeAll(stream, chunk, length))
    return kResultFalse;
  return kResultOk;
}

// The engine takes the chunk or refuses it as a whole; the bypass flag of the state is taken only
// with it, so that a refused state leaves the instance as it was.
tresult PlugProcessor::loadEngineChunk(const uint8_t* chunk, int64_t length, int64_t available,
                                       bool bypass) {
  if (!m_binding) return kResultFalse;
  ODUNWrapper::log("Processor load chunk", 1);
  if (length <= 0 || length > available || length > 0x7FFFFFFF) return kResultFalse;
  if (m_binding->setChunk(chunk, uint32_t(length)) != 0) {
    ODUNWrapper::log("Processor load chunk: the engine refused the state", 2);
    return kResultFalse;
  }
  m_bypass = bypass;
  return kResultOk;
}

tresult PlugProcessor::setState(IBStream* stream) {
  reportAudioThreadNotes();
  if (!stream) return kResultFalse;
  std::vector<uint8_t> bytes;
  if (!readStream(stream, bytes)) {
    ODUNWrapper::log("setState: the stream holds more than any state", 2);
    return kResultFalse;
  }
  const uint8_t* h = bytes.data();
  const int64_t length = int64_t(bytes.size());
  // Two wrapped forms of older versions, then the saved form.
  if (length > 176 && int32_t(bigEndian32(h + 28)) > 0 && std::memcmp(h, "VstW", 4) == 0 &&
      std::memcmp(h + 16, "CcnK", 4) == 0)
    return loadEngineChunk(h + 176, length - 176, length - 176,
                           int32_t(littleEndian32(h + 12)) > 0);
  if (length > 160 && std::memcmp(h, "CcnK", 4) == 0)
    return loadEngineChunk(h + 160, bigEndian32(h + 156), length - 160, m_bypass);
  if (length < 8) return kResultFalse;
  int32_t bypass = 0, chunkLength = 0;
  std::memcpy(&bypass, h, 4);
  std::memcpy(&chunkLength, h + 4, 4);
  return loadEngineChunk(h + 8, chunkLength, length - 8, bypass > 0);
}

IMessage* PlugProcessor::allocateMessage() {
  Ref<IHostApplication> app = query<IHostApplication>(m_hostContext);
  if (!app) return nullptr;
  TUID iid;
  std::memcpy(iid, IMessage::iid().data(), 16);
  void* obj = nullptr;
  if (app->createInstance(iid, iid, &obj) != kResultOk) return nullptr;
  return static_cast<IMessage*>(obj);
}

void PlugProcessor::sendHandleMessage() {
  if (!m_peer) return;
  IMessage* message = allocateMessage();
  if (!message) return;
  message->setMessageID(kHandleMessage);
  if (IAttributeList* attributes = message->getAttributes())
    attributes->setInt(kHandleAttribute,
                       int64(reinterpret_cast<intptr_t>(static_cast<ODUNWrapperHolder*>(this))));
  m_peer->notify(message);
  message->release();
}

void PlugProcessor::receiveText(const char*) { sendHandleMessage(); }

tresult PlugProcessor::connect(IConnectionPoint* other) {
  if (!other) return kInvalidArgument;
  if (m_peer) return kResultFalse;
  m_peer = other;
  m_peer->addRef();
  sendHandleMessage();
  return kResultOk;
}

tresult PlugProcessor::disconnect(IConnectionPoint* other) {
  if (!m_peer || m_peer != other) return kResultFalse;
  m_peer->release();
  m_peer = nullptr;
  return kResultOk;
}

tresult PlugProcessor::notify(IMessage* message) {
  if (!message || !message->getMessageID()) return kInvalidArgument;
  if (std::strcmp(message->getMessageID(), kTextMessage) != 0) return kResultFalse;
  IAttributeList* attributes = message->getAttributes();
  TChar text[256] = {};
  if (!attributes || attributes->getString(kTextAttribute, text, sizeof text) != kResultOk)
    return kResultFalse;
  receiveText(toUtf8(text, 256).c_str());
  return kResultOk;
}

}  // namespace tolvar::vst3plug
