#pragma once

// Stand-ins for PortAudio, the MIDI device table, an audio device module and the offline thread,
// for tests of the device manager, the factories and the commands.

#include "standalone/host/AudioBackend.h"
#include "standalone/host/DeviceManager.h"
#include "standalone/host/DeviceModules.h"
#include "standalone/host/MIDIDeviceSource.h"

#include <atomic>
#include <map>
#include <vector>

namespace tolvar::testing {

struct FakeAudioBackend : AudioBackend {
  std::vector<AudioBackendDevice> devices;
  std::map<int, AudioBackendHostApi> apis{{0, {8, "ALSA"}}};
  tvgstring versionText() override { return "FakeAudio V1"; }
  int initialize() override { return 0; }
  int terminate() override { return 0; }
  tvgstring errorText(int error) override { return "error " + std::to_string(error); }
  int deviceCount() override { return static_cast<int>(devices.size()); }
  bool deviceInfo(int index, AudioBackendDevice& out) override {
    if (index < 0 || index >= deviceCount()) return false;
    out = devices[static_cast<size_t>(index)];
    return true;
  }
  bool hostApiInfo(int hostApi, AudioBackendHostApi& out) override {
    auto it = apis.find(hostApi);
    if (it == apis.end()) return false;
    out = it->second;
    return true;
  }
  // hostApi is the key of apis.
  void add(const tvgstring& name, int hostApi, int inputs, int outputs, double rate = 48000) {
    AudioBackendDevice d;
    d.name = name;
    d.hostApi = hostApi;
    d.maxInputChannels = inputs;
    d.maxOutputChannels = outputs;
    d.defaultSampleRate = rate;
    devices.push_back(d);
  }
};

struct FakeMIDISource : MIDIDeviceSource {
  std::map<int, MIDIGlobalEntry> entries;  // keyed by table id
  std::vector<int> listDeviceIds() override {
    std::vector<int> ids;
    for (const auto& [id, entry] : entries) ids.push_back(id);
    return ids;
  }
  bool getDeviceInfo(int id, MIDIGlobalEntry& out) override {
    auto it = entries.find(id);
    if (it == entries.end()) return false;
    out = it->second;
    return true;
  }
  // Table id and device id alike.
  void add(int id, const tvgstring& name, bool input) {
    entries[id] = MIDIGlobalEntry{id, name, "", input, !input, true};
  }
};

// Plays when told to; counts what it was asked.
class FakeAudioDevice : public AudioDevice {
 public:
  FakeAudioDevice(int id, int outputs) : m_id(id), m_outputs(outputs) {}
  ~FakeAudioDevice() override {
    ++destroyed;
    if (DeviceManager* manager = DeviceManager::existing()) {
      if (AudioDeviceRecord* record = manager->getAudioDeviceInfo(m_id))
        if (record->module == this) record->module = nullptr;
      manager->releaseAudioDevice(getInstance(), m_id);
    }
  }
  int getDeviceId() const override { return m_id; }
  bool onPlay() override {
    ++plays;
    m_started = playResult;
    return playResult;
  }
  bool onStop() override {
    ++stops;
    if (!m_started) return false;
    m_started = !stopResult;
    return stopResult;
  }
  void acquire() override {
    DeviceManager* manager = DeviceManager::instance();
    manager->markAudioDeviceUsed(m_id);
    if (manager->isPlaying(getInstance(), false)) onPlay();
  }
  void release() override {}
  bool isStarted() const override { return m_started; }
  int getInputDeviceIndex() const override { return inputIndex; }
  int getOutputDeviceIndex() const override { return outputIndex; }
  bool listAvailableSampleRates(std::vector<int>& out) override {
    if (!listsWork) return false;
    out.insert(out.end(), rates.begin(), rates.end());
    return true;
  }
  bool listBufferSizes(std::vector<int>& out) override {
    if (!listsWork) return false;
    out.insert(out.end(), {128, 256, 512, 1024, 2048, 4096});
    return true;
  }
  bool getLatency(double* milliseconds) override {
    if (!m_started) return false;
    *milliseconds = 12.5;
    return true;
  }
  bool setOutputStereoPair(unsigned pair) override {
    if (m_started || static_cast<uint64_t>(m_outputs) < 2ull * pair + 2) return false;
    m_pair = static_cast<int>(pair);
    return true;
  }
  int getOutputStereoPair() const override { return m_pair; }

  bool playResult = true;
  bool stopResult = true;
  bool listsWork = true;
  std::vector<int> rates{44100, 48000};
  int plays = 0;
  int stops = 0;
  int inputIndex = -1;
  int outputIndex = -1;
  static inline int destroyed = 0;

 private:
  int m_id;
  int m_outputs;
  int m_pair = 0;
  bool m_started = false;
};

// Records the calls the play state makes; deletes itself on requestExit as the real one does.
class FakeOfflineRenderer : public OfflineRenderer {
 public:
  bool start(Instance*) override {
    ++starts;
    m_running = true;
    return true;
  }
  bool stop() override {
    ++stops;
    m_running = false;
    return true;
  }
  bool isRunning() const override { return m_running; }
  void requestExit() override {
    ++exits;
    delete this;
  }
  static OfflineRenderer* make() {
    ++made;
    return new FakeOfflineRenderer();
  }
  static inline int made = 0;
  static inline int starts = 0;
  static inline int stops = 0;
  static inline int exits = 0;
  static void resetCounts() { made = starts = stops = exits = 0; }

 private:
  bool m_running = false;
};

}  // namespace tolvar::testing
