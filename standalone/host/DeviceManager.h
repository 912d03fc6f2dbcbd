#pragma once

// The standalone's keeper of devices: the PortAudio device table and the MIDI device table with
// unique display names.

#include "common/Singleton.h"
#include "common/Threads.h"
#include "common/Types.h"
#include "standalone/host/AudioBackend.h"
#include "standalone/host/MIDIDeviceSource.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace tolvar {

class AudioDevice;
class Instance;
class MIDIDeviceModule;

struct AudioDeviceRecord {
  AudioDevice* module = nullptr;
  int32_t direction = 0;
  tvgstring name;
  tvgstring apiName;
  int32_t apiCode = 0;
  double defaultLowInputLatency = 0;
  double defaultLowOutputLatency = 0;
  double defaultHighInputLatency = 0;
  double defaultHighOutputLatency = 0;
  double defaultSampleRate = 0;
  tvgstring portAudioName;
  int32_t inputIndex = -1;
  int32_t outputIndex = -1;
  int32_t maxInputs = 0;
  int32_t maxOutputs = 0;
  bool available = false;
  bool usable = false;
  bool offered = false;
};

struct MIDIDeviceRecord {
  MIDIDeviceModule* module = nullptr;
  int32_t direction = 0;
  tvgstring name;
  tvgstring uniqueName;
  int32_t hasInput = 0;
  int32_t hasOutput = 0;
  int32_t deviceId = -1;
  bool available = false;
  bool usable = false;
  tvgstring interfaceName;
};

// The offline render thread as the play state drives it; it deletes itself once asked to exit.
class OfflineRenderer {
 public:
  virtual ~OfflineRenderer() = default;
  virtual bool start(Instance* instance) = 0;
  virtual bool stop() = 0;
  virtual bool isRunning() const = 0;
  virtual void requestExit() = 0;
};
using OfflineRendererMaker = OfflineRenderer* (*)();

// The command entry the rescan handlers send their enable and disable commands through.
using EngineCommandSender = int (*)(int code, void* p, int* out, int a, int b, int e, float x);

// Per context: whether it plays, the audio device it holds, its offline thread, and the running
// figures the rendering thread reports.
struct PlayState {
  explicit PlayState(Instance* context) : instance(context) {}
  Instance* const instance;
  OfflineRenderer* offlineThread = nullptr;
  bool hasAudioDevice = false;
  std::atomic<int64_t> renderedFrames{0};
  std::atomic<bool> playing{false};
  Mutex mutex{"psr"};
  std::atomic<float> cpuLoad{0.0f};
  int32_t audioDeviceId = 0;
};

// A MIDI device unplugged while in use: {1 for a device with an input, else 0; unique name}.
using DisconnectedDevice = std::pair<int32_t, tvgstring>;

// The standalone's host-API code for a PortAudio host-API type; -1 when unsupported.
int hostApiCode(int portAudioType);

class DeviceManager : public Singleton<DeviceManager> {
 public:
  DeviceManager() = default;
  ~DeviceManager() override;
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // Replaces the PortAudio and MIDI layers (tests); without them init uses PortAudio and the
  // global MIDI device table.
  void setBackends(std::unique_ptr<AudioBackend> audio, std::unique_ptr<MIDIDeviceSource> midi);
  void setOfflineRendererMaker(OfflineRendererMaker maker) { m_offlineMaker = maker; }
  void setCommandSender(EngineCommandSender sender) { m_commandSender = sender; }

  void init();
  int enumerateAudioDevices();
  void enumerateMIDIDevices();
  int getAudioDeviceCount() const { return m_audioDeviceCount; }
  const std::vector<std::unique_ptr<AudioDeviceRecord>>& getAudioDeviceTable() const {
    return m_audioDevices;
  }
  AudioDeviceRecord* getAudioDeviceInfo(int id) const;
  void setAudioDeviceModule(int id, AudioDevice* module);
  void markAudioDeviceUsed(int id);
  MIDIDeviceRecord* getMIDIDeviceInfo(int id) const;
  void setMIDIDeviceModule(int id, MIDIDeviceModule* module);
  void markMIDIDeviceUsed(int id);
  void releaseMIDIDevice(int id);
  // Gives every recorded MIDI module's entry back (the modules stay their owners'); no caller.
  void releaseMIDIDeviceModules();
  void listMIDIDeviceRecords(std::vector<MIDIDeviceRecord*>& out) const;
  void logRenaming(int n, const tvgstring& name);
  void close();

  // Play state, GUI thread.
  void addInstance(Instance* instance);
  void removeInstance(Instance* instance);
  bool allocateAudioDevice(Instance* instance, int32_t id);
  void releaseAudioDevice(Instance* instance, int32_t id);
  bool isPlaying(Instance* instance, bool lock);
  // True when the state changed.
  bool setPlaying(Instance* instance, bool play);
  void setOffline(Instance* instance, bool offline);
  // Null when the context has no record.
  PlayState* getPlayState(Instance* instance) const;

  // Rendering thread, lock-free. The poll lets every acquired MIDI device module read its device;
  // it skips the block while the GUI thread changes which modules the table holds.
  void pollMIDIInputs(Instance* instance);
  void setCPULoad(Instance* instance, float load);
  void addRenderedFrames(Instance* instance);
  float getCPULoad(Instance* instance) const;
  void resetRenderedFrames(Instance* instance);
  int64_t getRenderedFrames(Instance* instance) const;

  // Devices plugged in or unplugged while running.
  void deviceCountChanged();
  bool isDeviceCountChanged() const { return m_deviceCountChanged; }
  void refreshDeviceTables() {}
  void audioDevicesDisconnected(const int32_t* ids, int32_t count);
  void midiDeviceDisconnected(int32_t id);
  void midiDeviceConnected(int32_t id);
  const std::vector<DisconnectedDevice>& disconnectedDevices() const {
    return m_disconnectedDevices;
  }

 private:
  static constexpr int kLiveRecords = 8;
  bool privPlay(PlayState& state);
  bool privStop(PlayState& state);
  // The record as the rendering thread finds it, without touching the map.
  PlayState* liveRecord(Instance* instance) const;
  void fillMIDIRecord(MIDIDeviceRecord& record, const MIDIGlobalEntry& g);
  void endOfflineThread(PlayState& state);

  std::unique_ptr<AudioBackend> m_audio;
  std::unique_ptr<MIDIDeviceSource> m_midi;
  std::vector<std::unique_ptr<AudioDeviceRecord>> m_audioDevices;
  int32_t m_audioDeviceCount = 0;
  std::map<int32_t, std::unique_ptr<MIDIDeviceRecord>> m_midiDevices;
  std::map<tvgstring, int32_t> m_inputNames;
  std::map<tvgstring, int32_t> m_outputNames;
  bool m_closed = false;
  Mutex m_moduleLock{"MIDIModules"};
  std::map<Instance*, std::unique_ptr<PlayState>> m_playStates;
  std::atomic<PlayState*> m_live[kLiveRecords] = {};
  OfflineRendererMaker m_offlineMaker = nullptr;
  EngineCommandSender m_commandSender = nullptr;
  bool m_deviceCountChanged = false;
  std::vector<DisconnectedDevice> m_disconnectedDevices;
};

}  // namespace tolvar
