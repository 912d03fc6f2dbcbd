#pragma once

// The device-module factories: named descriptors for the device manager's table entries, and the
// modules the graph binds for them. Everything here runs on the GTK main thread.

#include "common/Singleton.h"
#include "common/Types.h"
#include "standalone/host/DeviceManager.h"
#include "standalone/host/DeviceModules.h"

#include <cstdint>
#include <exception>
#include <map>
#include <vector>

namespace tolvar {

// Ordered and found by module name alone.
struct ModuleDescriptor {
  tvgstring moduleName;
  tvgstring deviceName;
  bool operator<(const ModuleDescriptor& other) const { return moduleName < other.moduleName; }
};

class InstantiationException : public std::exception {
 public:
  explicit InstantiationException(const tvgstring& message) : m_message(message) {}
  const char* what() const noexcept override { return m_message.c_str(); }

 private:
  tvgstring m_message;
};

class BaseFactory {
 public:
  virtual ~BaseFactory() = default;
  // In module-name order.
  virtual std::vector<ModuleDescriptor> getDescriptors() const = 0;
  virtual Module* createDevice(Instance* instance, const tvgstring& moduleName) = 0;
  virtual Module* createDeviceByDeviceName(Instance* instance, const tvgstring& deviceName) {
    (void)instance, (void)deviceName;
    return nullptr;
  }
  virtual void clearDescriptors() = 0;
};

// Makes the audio device module for a table entry (the PortAudio module in the program).
using AudioDeviceMaker = AudioDevice* (*)(const tvgstring& moduleName, int id, int inputs,
                                          int outputs, int direction);
void setAudioDeviceMaker(AudioDeviceMaker maker);
AudioDeviceMaker audioDeviceMaker();

class AudioDeviceFactory : public BaseFactory {
 public:
  AudioDeviceFactory();

  void buildDescriptors();
  void listDeviceIds(std::vector<int32_t>& out);
  // Throws InstantiationException when the context may not take the device.
  AudioDevice* createDevice(Instance* instance, int32_t id);
  AudioDevice* createDevice(Instance* instance, const tvgstring& moduleName) override;
  AudioDevice* createDeviceByDeviceName(Instance* instance, const tvgstring& deviceName) override;
  std::vector<ModuleDescriptor> getDescriptors() const override;
  void clearDescriptors() override { m_descriptors.clear(); }

 private:
  AudioDevice* create(Instance* instance, const ModuleDescriptor* descriptor);

  std::map<ModuleDescriptor, int32_t> m_descriptors;
};

class MIDIDeviceFactory : public BaseFactory, public Singleton<MIDIDeviceFactory> {
 public:
  MIDIDeviceFactory();

  // filter 0 inputs, 1 outputs, 2 both; any other value lists nothing.
  void listDeviceIds(std::vector<int32_t>& out, int32_t filter);
  MIDIDeviceModule* createDevice(Instance* instance, int32_t id);
  MIDIDeviceModule* createDevice(Instance* instance, const tvgstring& moduleName) override;
  MIDIDeviceModule* createDeviceByDeviceName(Instance* instance,
                                             const tvgstring& deviceName) override;
  void addDevice(int32_t id);
  void removeDevice(int32_t id);
  void getAddedDescriptors(std::vector<ModuleDescriptor>& out) const;
  void getRemovedDescriptors(std::vector<ModuleDescriptor>& out) const;
  void clearAddedDescriptors() { m_addedDescriptors.clear(); }
  void clearRemovedDescriptors() { m_removedDescriptors.clear(); }
  std::vector<ModuleDescriptor> getDescriptors() const override;
  void clearDescriptors() override { m_descriptors.clear(); }

 private:
  tvgstring moduleName(const MIDIDeviceRecord& record, const char* outputPrefix);
  MIDIDeviceModule* create(Instance* instance, const ModuleDescriptor* descriptor);

  std::map<ModuleDescriptor, int32_t> m_descriptors;
  int32_t m_inputCounter = 0;
  int32_t m_outputCounter = 0;
  int32_t m_virtualCounter = 0;
  std::vector<ModuleDescriptor> m_addedDescriptors;
  std::vector<ModuleDescriptor> m_removedDescriptors;
};

// The registry: owns the audio device factory, registers the MIDI device factory, and knows which
// factory makes each descriptor.
class Factory : public Singleton<Factory> {
 public:
  Factory();
  ~Factory() override;
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

  void registerFactory(BaseFactory* factory);
  void refreshFactory(BaseFactory* factory);
  void unregisterFactory(BaseFactory* factory);
  AudioDeviceFactory* getAudioDeviceFactory() const { return m_audioDeviceFactory; }
  bool getDescriptor(const tvgstring& moduleName, ModuleDescriptor& out) const;
  std::vector<ModuleDescriptor> getDescriptors() const;
  Module* createDevice(Instance* instance, const tvgstring& moduleName);
  Module* createDeviceByDeviceName(Instance* instance, const tvgstring& deviceName);

 private:
  void dropDescriptorsOf(BaseFactory* factory);

  std::map<ModuleDescriptor, BaseFactory*> m_factoryMap;
  std::map<tvgstring, ModuleDescriptor> m_descriptorMap;
  AudioDeviceFactory* m_audioDeviceFactory = nullptr;
};

}  // namespace tolvar
