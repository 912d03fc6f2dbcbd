#include "standalone/host/PortMidiInput.h"

#include "standalone/host/LeakCheckPause.h"
#include "standalone/host/MIDIFactoryThread.h"

#include <portmidi.h>

#include <cstddef>

namespace tolvar {

static_assert(sizeof(MIDIDevice::PortMidiEvent) == sizeof(PmEvent));
static_assert(offsetof(MIDIDevice::PortMidiEvent, message) == offsetof(PmEvent, message));
static_assert(offsetof(MIDIDevice::PortMidiEvent, timestamp) == offsetof(PmEvent, timestamp));

std::map<int, MIDIGlobalEntry> buildMIDIDeviceTable(const std::vector<PortMidiDevice>& devices) {
  std::multimap<tvgstring, const PortMidiDevice*> outputs, inputs;
  for (const PortMidiDevice& d : devices) {
    if (d.output)
      outputs.emplace(d.name, &d);
    else if (d.input)
      inputs.emplace(d.name, &d);
  }
  std::map<int, MIDIGlobalEntry> table;
  int t = 0;
  for (const auto& [name, d] : outputs)
    table[t++] = MIDIGlobalEntry{d->index, name, "", false, true, true};
  for (const auto& [name, d] : inputs)
    table[t++] = MIDIGlobalEntry{d->index, name, "", true, false, true};
  return table;
}

namespace MIDIDevice {

namespace {

class LibraryPortMidi : public PortMidiApi {
 public:
  int initialize() override {
    LeakCheckPause pause;
    return Pm_Initialize();
  }
  int terminate() override { return Pm_Terminate(); }
  int countDevices() override { return Pm_CountDevices(); }
  bool deviceInfo(int index, tvgstring& name, bool& input, bool& output) override {
    const PmDeviceInfo* info = Pm_GetDeviceInfo(index);
    if (!info || !info->name) return false;
    name = info->name;
    input = info->input != 0;
    output = info->output != 0;
    return true;
  }
  int openInput(void** stream, int index, int32_t bufferSize) override {
    PortMidiStream* made = nullptr;
    const PmError error = Pm_OpenInput(&made, index, nullptr, bufferSize, nullptr, nullptr);
    *stream = made;
    return error;
  }
  int openOutput(void** stream, int index, int32_t bufferSize) override {
    PortMidiStream* made = nullptr;
    const PmError error = Pm_OpenOutput(&made, index, nullptr, bufferSize, nullptr, nullptr, 0);
    *stream = made;
    return error;
  }
  int read(void* stream, PortMidiEvent* buffer, int32_t length) override {
    return Pm_Read(static_cast<PortMidiStream*>(stream), reinterpret_cast<PmEvent*>(buffer),
                   length);
  }
  int close(void* stream) override { return Pm_Close(static_cast<PortMidiStream*>(stream)); }
};

}  // namespace

PortMidiApi* libraryPortMidiApi() {
  static LibraryPortMidi library;
  return &library;
}

}  // namespace MIDIDevice
}  // namespace tolvar
