#include "standalone/host/MIDIDriver.h"

#include "common/Log.h"
#include "standalone/host/DeviceManager.h"
#include "standalone/host/MIDIFactoryThread.h"
#include "standalone/host/PortMidiInput.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace tolvar {

namespace {
std::atomic<MIDIInputHub*> g_hub{nullptr};
std::map<int, MIDIGlobalEntry> g_table;
bool g_tableNeedsBuild = true;

void buildTableOnce() {
  if (!g_tableNeedsBuild) return;
  MIDIDriver::buildDeviceTable();
  g_tableNeedsBuild = false;
}
}  // namespace

MIDIInputHub* midiInputHub(bool create) {
  if (MIDIInputHub* hub = g_hub.load()) return hub;
  return create ? MIDIDevice::Factory::instance() : MIDIDevice::Factory::existing();
}
void setMIDIInputHub(MIDIInputHub* hub) { g_hub.store(hub); }

void MIDIDriver::buildDeviceTable() {
  std::vector<PortMidiDevice> devices;
  if (MIDIDevice::Factory* factory = MIDIDevice::Factory::instance()) {
    factory->enumerate();
    for (const auto& [name, index] : factory->outputDevices())
      devices.push_back(PortMidiDevice{index, name, false, true});
    for (const auto& [name, index] : factory->inputDevices())
      devices.push_back(PortMidiDevice{index, name, true, false});
  }
  g_table = buildMIDIDeviceTable(devices);
}

void MIDIDriver::listDeviceIds(std::vector<int>& out) {
  buildTableOnce();
  for (const auto& [id, entry] : g_table) out.push_back(id);
}

const MIDIGlobalEntry* MIDIDriver::getDeviceInfo(int tableId) {
  buildTableOnce();
  auto it = g_table.find(tableId);
  return it == g_table.end() ? nullptr : &it->second;
}

bool MIDIDriver::terminate() {
  g_table.clear();
  g_tableNeedsBuild = true;
  if (MIDIDevice::Factory* factory = MIDIDevice::Factory::existing()) {
    // Forgotten first: nothing reaches the object while its thread winds it down.
    MIDIDevice::Factory::clear();
    int32_t done = 0;
    factory->die(&done);
  }
  return true;
}

std::vector<int> GlobalMIDIDeviceTable::listDeviceIds() {
  std::vector<int> ids;
  MIDIDriver::listDeviceIds(ids);
  return ids;
}

bool GlobalMIDIDeviceTable::getDeviceInfo(int id, MIDIGlobalEntry& out) {
  const MIDIGlobalEntry* entry = MIDIDriver::getDeviceInfo(id);
  if (!entry) return false;
  out = *entry;
  return true;
}

MIDIDriver::MIDIDriver(int portMidiIndex) : m_index(portMidiIndex) {
  if (MIDIInputHub* hub = midiInputHub(true)) {
    hub->openInput(portMidiIndex);
    hub->addListener(this);
  }
}

MIDIDriver::~MIDIDriver() {
  if (MIDIInputHub* hub = midiInputHub()) {
    hub->removeListener(this);
    // Only the input this driver opened: another enabled input stays open.
    if (hub->openIndex() == m_index) hub->closeInput();
  }
}

void MIDIDriver::onMIDIMessage(uint32_t message) {
  // Every driver hears the one open input; only its own device's driver keeps the message, so
  // two enabled inputs never deliver it twice.
  if (MIDIInputHub* hub = midiInputHub(); hub && hub->openIndex() != m_index) return;
  const int32_t next = m_writeIndex + 1 > kRingSize - 1 ? 0 : m_writeIndex + 1;
  // A full ring keeps what it holds: overwriting would make it read as empty and lose all.
  if (next == m_readIndex) return;
  m_ring[m_writeIndex] = message;
  m_writeIndex = next;
}

bool MIDIDriver::readMessage(uint8_t* status, uint8_t* data1, uint8_t* data2) {
  if (m_writeIndex == m_readIndex) return false;
  const uint32_t m = m_ring[m_readIndex];
  m_readIndex = m_readIndex + 1 > kRingSize - 1 ? 0 : m_readIndex + 1;
  *status = static_cast<uint8_t>(m & 0xFF);
  *data1 = static_cast<uint8_t>((m >> 8) & 0x7F);
  *data2 = static_cast<uint8_t>((m >> 16) & 0x7F);
  return true;
}

void MIDIDriver::pollFactory() {
  if (MIDIInputHub* hub = midiInputHub()) hub->readInput();
}

MIDIDeviceModule::MIDIDeviceModule(const tvgstring& moduleName, int deviceId, int hasInput,
                                   int hasOutput, int direction, const tvgstring& deviceName)
    : m_deviceId(deviceId),
      m_hasInput(hasInput),
      m_hasOutput(hasOutput),
      m_moduleName(moduleName),
      m_deviceName(deviceName),
      m_direction(direction) {
  logLine('I', "MIDIDevice: ", " id:", deviceId, " ins:", hasInput, " outs:", hasOutput,
          " name:", deviceName, " allocated!");
}

MIDIDeviceModule::~MIDIDeviceModule() {
  // The device manager lets go of the module first, so the rendering thread's poll can no longer
  // reach the driver deleted next.
  if (DeviceManager* manager = DeviceManager::existing()) manager->releaseMIDIDevice(m_deviceId);
  delete m_driver;
}

void MIDIDeviceModule::computeLimits() {
  if (!m_dspInfo) return;
  const double rate = m_dspInfo->sampleRate;
  const double block = m_dspInfo->blockSize;
  const double limit = rate > 0 && block > 0 ? 1042.0 / (rate / block) : 0.0;
  m_eventLimit = std::max<uint32_t>(64, static_cast<uint32_t>(std::min(limit, 1e6)));
  m_reduceJitter = m_dspInfo->blockDuration >= 0.012;
}

bool MIDIDeviceModule::init(Instance* instance, DSPInfo* info) {
  try {
    setInstance(instance);
    m_dspInfo = info;
    delete m_driver;
    m_driver = new MIDIDriver(m_deviceId);
    computeLimits();
    logLine('I', "MIDI Dev:", m_deviceId, " init reduceJitter:", m_reduceJitter ? 1 : 0);
    return true;
  } catch (const std::exception& e) {
    logLine('E', "MIDIDevice::init()", e.what());
  } catch (...) {
    logLine('E', "ERROR: init Of MIDIDevice ", m_deviceName);
  }
  return false;
}

void MIDIDeviceModule::setDSPInfo(DSPInfo* info) {
  m_dspInfo = info;
  computeLimits();
  logLine('I', "MIDI Dev:", m_deviceId, " setDSPInfo reduceJitter:", m_reduceJitter ? 1 : 0);
}

void MIDIDeviceModule::start() {
  logLine('I', "MIDIDevice::start()");
  try {
    if (m_driver) m_driver->setContext(getInstance());
  } catch (...) {
    logLine('E', "MidiDevice: ", m_moduleName, " unknown exception in start");
  }
}

void MIDIDeviceModule::stop() {
  logLine('I', "MIDIDevice::stop()");
  if (m_driver) m_driver->stop();
}

void MIDIDeviceModule::acquire() {
  if (DeviceManager* manager = DeviceManager::existing()) manager->markMIDIDeviceUsed(m_deviceId);
  logLine('I', "MIDIDevice: ", m_moduleName, " is acquired");
}

void MIDIDeviceModule::release() {
  if (DeviceManager* manager = DeviceManager::existing()) manager->releaseMIDIDevice(m_deviceId);
  logLine('I', "MIDIDevice: ", m_moduleName, " is released");
}

void MIDIDeviceModule::poll() {
  if (m_driver) m_driver->pollFactory();
}

void MIDIDeviceModule::writeEvents(const std::vector<MIDIEvent>& events) {
  if (m_hasOutput != 1 || !m_driver) return;
  for (const MIDIEvent& e : events) {
    const uint8_t message[3] = {e.status, e.data1, e.data2};
    if (!m_driver->sendMessage(message, e.offset)) break;
  }
}

void MIDIDeviceModule::readEvents(std::vector<MIDIEvent>& events) {
  if (m_hasInput != 1 || !m_driver) return;
  if (m_dspInfo && m_dspInfo->offline) m_driver->reset();
  const int32_t last = m_dspInfo ? std::max(m_dspInfo->blockSize - 1, 0) : 0;
  for (uint32_t i = 0; i < m_eventLimit; ++i) {
    MIDIEvent e{};
    if (!m_driver->readMessage(&e.status, &e.data1, &e.data2)) break;
    e.offset = std::min<int32_t>(static_cast<int32_t>(i), last);
    events.push_back(e);
  }
}

}  // namespace tolvar
