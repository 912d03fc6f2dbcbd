#include "standalone/app/GraphManager.h"

#include "common/Alloc.h"
#include "common/Log.h"
#include "common/TextEncoding.h"
#include "standalone/app/MIDIFilePlayer.h"

#include <algorithm>
#include <cstring>

namespace tolvar {

namespace {

float** allocStereo(int frames) {
  return alloc_2d<float>(2, static_cast<size_t>(std::max(frames, 1)));
}

}  // namespace

GraphManager::~GraphManager() {
  delete m_audioDevice;
  for (auto& [slot, module] : m_instruments) delete module;
  for (auto& [slot, gain] : m_slotGains) delete gain;
  m_slotEvents.clear();
  for (auto& [id, entry] : m_midiInputs) delete entry.module;
  for (auto& [id, entry] : m_midiOutputs) delete entry.module;
  free_2d(m_slotBuffer);
  free_2d(m_sumBuffer);
  delete m_rightMeter;
  delete m_leftMeter;
  delete m_player;
  delete m_recorder;
  delete m_masterGain;
}

void GraphManager::init(Instance* instance, DSPInfo* info) {
  m_instance = instance;
  m_dspInfo = info;
  free_2d(m_slotBuffer);
  free_2d(m_sumBuffer);
  m_slotBuffer = allocStereo(info->blockSize);
  m_sumBuffer = allocStereo(info->blockSize);
  delete m_masterGain;
  m_masterGain = new StereoGainModule();
  m_masterGain->init(instance, info);
  m_masterGain->setGain(1.0f);
  delete m_recorder;
  m_recorder = new StereoFileOutputModule();
  m_recorder->init(instance, info);
  delete m_player;
  m_player = new MIDIFilePlayer();
  m_player->init(instance, info);
  delete m_leftMeter;
  delete m_rightMeter;
  m_leftMeter = new AudioStatKeeper();
  m_rightMeter = new AudioStatKeeper();
}

void GraphManager::resetDSP(DSPInfo* info) {
  m_dspInfo = info;
  if (m_audioDevice) m_audioDevice->setDSPInfo(info);
  if (m_player) m_player->setDSPInfo(info);
  for (auto& [id, entry] : m_midiInputs) entry.module->setDSPInfo(info);
  for (auto& [id, entry] : m_midiOutputs) entry.module->setDSPInfo(info);
  for (auto& [slot, module] : m_instruments) module->setDSPInfo(info);
  for (auto& [slot, gain] : m_slotGains) gain->setDSPInfo(info);
  if (m_masterGain) m_masterGain->setDSPInfo(info);
  if (m_recorder) m_recorder->setDSPInfo(info);
  if (m_slotBuffer) {
    free_2d(m_slotBuffer);
    m_slotBuffer = allocStereo(info->blockSize);
  }
  if (m_sumBuffer) {
    free_2d(m_sumBuffer);
    m_sumBuffer = allocStereo(info->blockSize);
  }
}

void GraphManager::setAudioDevice(AudioDevice* device) {
  MutexLock lock(m_lock);
  delete m_audioDevice;
  m_audioDevice = device;
}

void GraphManager::addMIDIDevice(int id, MIDIDeviceModule* module, int value) {
  MutexLock lock(m_lock);
  auto& map = module && module->getDirection() != 0 ? m_midiOutputs : m_midiInputs;
  map[id] = MIDIEntry{module, value};
}

void GraphManager::removeMIDIDevice(int id) {
  MutexLock lock(m_lock);
  for (auto* map : {&m_midiInputs, &m_midiOutputs}) {
    auto it = map->find(id);
    if (it == map->end()) continue;
    delete it->second.module;
    map->erase(it);
    return;
  }
}

MIDIDeviceModule* GraphManager::getMIDIDevice(int id) const {
  for (const auto* map : {&m_midiInputs, &m_midiOutputs}) {
    auto it = map->find(id);
    if (it != map->end()) return it->second.module;
  }
  return nullptr;
}

void GraphManager::listUsedMIDIDevices(std::vector<std::pair<int, int>>* out, int which) const {
  if (!out) return;
  auto append = [out](const std::map<int, MIDIEntry>& map) {
    for (const auto& [id, entry] : map)
      out->emplace_back(entry.module ? entry.module->getDeviceId() : id, entry.value);
  };
  if (which == 0 || which == 2) append(m_midiInputs);
  if (which == 1 || which == 2) append(m_midiOutputs);
}

void GraphManager::startModules() {
  for (auto& [slot, module] : m_instruments) module->start();
  for (auto& [id, entry] : m_midiInputs) entry.module->start();
  for (auto& [id, entry] : m_midiOutputs) entry.module->start();
}

void GraphManager::stopModules() {
  for (auto& [slot, module] : m_instruments) module->stop();
  for (auto& [id, entry] : m_midiInputs) entry.module->stop();
  for (auto& [id, entry] : m_midiOutputs) entry.module->stop();
}

bool GraphManager::addInstrument(int slot, Module* module) {
  if (m_instruments.count(slot)) {
    logLine('E', "GraphManager::addInstrument, already an instrument in slot: ", slot);
    return false;
  }
  auto* gain = new StereoGainModule();
  gain->init(m_instance, m_dspInfo);
  gain->setGain(1.0f);
  MutexLock lock(m_lock);
  m_instruments[slot] = module;
  m_slotGains[slot] = gain;
  m_slotEvents[slot] = {};
  return true;
}

bool GraphManager::removeInstrument(int slot) {
  if (!findInstrument(slot, "GraphManager::removeInstrument")) return false;
  MutexLock lock(m_lock);
  delete m_instruments[slot];
  m_instruments.erase(slot);
  auto gain = m_slotGains.find(slot);
  if (gain != m_slotGains.end()) {
    delete gain->second;
    m_slotGains.erase(gain);
  }
  m_slotEvents.erase(slot);
  return true;
}

Module* GraphManager::findInstrument(int slot, const char* operation) {
  auto it = m_instruments.find(slot);
  if (it != m_instruments.end()) return it->second;
  logLine('E', operation, ", no instrument in slot: ", slot);
  return nullptr;
}

int GraphManager::showInstrumentUI(int slot, void* parent) {
  Module* module = findInstrument(slot, "GraphManager::showInstrumentUI");
  return module ? module->showUI(parent) : 0;
}

int GraphManager::closeInstrumentUI(int slot) {
  Module* module = findInstrument(slot, "GraphManager::closeInstrumentUI");
  return module ? module->closeUI(true) : 0;
}

bool GraphManager::isInstrumentUIShown(int slot, bool* shown) {
  Module* module = findInstrument(slot, "GraphManager::isInstrumentUIShown");
  if (shown) *shown = module ? module->isUIShown() : false;
  return module != nullptr;
}

int GraphManager::saveInstrumentChunk(int slot, void** data, uint32_t* size) {
  Module* module = findInstrument(slot, "GraphManager::saveInstrumentChunk");
  return module ? module->getChunk(data, size) : 0;
}

int GraphManager::saveInstrumentChunkEnd(int slot) {
  Module* module = findInstrument(slot, "GraphManager::saveInstrumentChunkEnd");
  return module ? module->getChunkEnd() : 0;
}

int GraphManager::loadInstrumentChunk(int slot, const void* data, uint32_t size) {
  Module* module = findInstrument(slot, "GraphManager::loadInstrumentChunk");
  return module ? module->setChunk(data, size) : 0;
}

bool GraphManager::setInstrumentDryGain(int slot, float gain) {
  auto it = m_slotGains.find(slot);
  if (it == m_slotGains.end()) {
    logLine('E', "GraphManager::setInstrumentDryGain, no instrument in slot: ", slot);
    return false;
  }
  it->second->setGain(gain);
  return true;
}

bool GraphManager::getInstrumentDryGain(int slot, float* gain) {
  auto it = m_slotGains.find(slot);
  if (it == m_slotGains.end()) {
    logLine('E', "GraphManager::getInstrumentDryGain, no instrument in slot: ", slot);
    return false;
  }
  if (gain) *gain = it->second->getGain();
  return true;
}

void GraphManager::setMasterGain(float gain) {
  if (m_masterGain) m_masterGain->setGain(gain);
}

float GraphManager::getMasterGain() const { return m_masterGain ? m_masterGain->getGain() : 0.0f; }

bool GraphManager::getAudioStatForChannel(int channel, bool* clipped, float* peak, float* hold,
                                          float* peakSample) {
  if (channel != 0 && channel != 1) {
    logLine('E', "GraphManager::getAudioStatForChannel bad channel number : ", channel);
    return false;
  }
  AudioStatKeeper* meter = channel == 0 ? m_leftMeter : m_rightMeter;
  return meter && meter->read(clipped, peak, hold, peakSample);
}

bool GraphManager::setRecordingFile(const tvgstring& path, int fileType, int formatValue,
                                    int bits) {
  return m_recorder && m_recorder->setFile(path, fileType, formatValue, bits);
}
bool GraphManager::startRecording() { return m_recorder && m_recorder->startRecording(); }
bool GraphManager::stopRecording() { return m_recorder && m_recorder->stopRecording(); }
bool GraphManager::isRecording() const { return m_recorder && m_recorder->isRecording(); }
uint64_t GraphManager::getRecordingProgress(uint64_t* sizeKiB, uint64_t* seconds) {
  return m_recorder ? m_recorder->getProgress(sizeKiB, seconds) : 0;
}

bool GraphManager::playMIDIFile() { return m_player && m_player->play(); }
bool GraphManager::stopMIDIFile() { return m_player && m_player->stopPlaying(); }
bool GraphManager::isMIDIFilePlaying() const { return m_player && m_player->isPlaying(); }
bool GraphManager::seekMIDIFile(float position) {
  if (m_player) m_player->seek(static_cast<double>(position));
  return true;
}
double GraphManager::getMIDIFilePosition() const {
  return m_player ? m_player->getPosition() : 0.0;
}
bool GraphManager::loadMIDIFile(const char* path) {
  if (!m_player || !path) return false;
  return m_player->load(convertToUTF8(tvgstring(path), TextEncoding{0}));
}

void GraphManager::process(float** out, uint32_t frames) {
  if (!m_lock.tryLock()) return;
  // A module that throws costs its block, never the lock: a graph left locked would skip every
  // later block and hang the next structural change.
  struct Unlock {
    Mutex& lock;
    ~Unlock() { lock.unlock(); }
  } unlock{m_lock};
  if (!m_sumBuffer || !m_slotBuffer || !m_dspInfo || !out) return;
  // The scratch buffers hold one block of the current format; never run past them.
  frames = std::min<uint32_t>(frames, static_cast<uint32_t>(std::max(m_dspInfo->blockSize, 1)));
  const size_t bytes = frames * sizeof(float);
  std::memset(m_sumBuffer[0], 0, bytes);
  std::memset(m_sumBuffer[1], 0, bytes);
  for (auto& [slot, module] : m_instruments) {
    std::vector<MIDIEvent>& events = m_slotEvents[slot];
    events.clear();  // what a failed block left is not played again
    for (auto& [id, entry] : m_midiInputs)
      if (entry.module) entry.module->readEvents(events);
    if (m_player) {
      m_player->renderBlock();
      m_player->takeEvents(events);
      if (m_dspInfo->offline && m_player->getPosition() == 1.0 && m_recorder &&
          !m_recorder->isAutoStopArmed())
        m_recorder->setAutoStop(true);
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const MIDIEvent& a, const MIDIEvent& b) { return a.offset < b.offset; });
    std::memset(m_slotBuffer[0], 0, bytes);
    std::memset(m_slotBuffer[1], 0, bytes);
    // Modules that keep the base class's versions do nothing in them.
    module->setTimeInfo(&m_timeInfo, 0.0);
    module->processEvents(&events, nullptr, m_slotBuffer, frames);
    events.clear();
    m_slotGains[slot]->process(m_slotBuffer, m_sumBuffer, frames, true);
  }
  m_masterGain->process(m_sumBuffer, out, frames, false);
  m_recorder->process(out, nullptr, frames, false);
  m_leftMeter->process(out[0], static_cast<int>(frames), m_dspInfo->sampleRate,
                       m_dspInfo->blockDuration);
  m_rightMeter->process(out[1], static_cast<int>(frames), m_dspInfo->sampleRate,
                        m_dspInfo->blockDuration);
}

}  // namespace tolvar
