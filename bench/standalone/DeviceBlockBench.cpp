// What the device manager does on the rendering thread once per block: poll the enabled MIDI
// inputs and count the rendered frames.

#include "standalone/host/DeviceManager.h"
#include "standalone/host/MIDIDriver.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace tolvar;

struct SilentHub : MIDIInputHub {
  int open = -1;
  bool openInput(int index) override { return open = index, true; }
  void closeInput() override { open = -1; }
  int openIndex() const override { return open; }
  void addListener(MIDIDevice::Listener*) override {}
  void removeListener(MIDIDevice::Listener*) override {}
  void readInput() override { benchmark::ClobberMemory(); }
};

struct TwoInputs : MIDIDeviceSource {
  std::vector<int> listDeviceIds() override { return {0, 1}; }
  bool getDeviceInfo(int id, MIDIGlobalEntry& out) override {
    out = MIDIGlobalEntry{id, id ? "Pads" : "Keys", "", true, false, true};
    return true;
  }
};

// Contexts need a record where the play state keeps one.
template <typename Manager>
void addContext(Manager& devices, Instance* context) {
  if constexpr (requires { devices.addInstance(context); }) devices.addInstance(context);
}

void BM_DeviceManagerBlock(benchmark::State& state) {
  SilentHub hub;
  setMIDIInputHub(&hub);
  Instance context;
  context.init();
  DeviceManager* devices = DeviceManager::instance();
  devices->setBackends(nullptr, std::make_unique<TwoInputs>());
  devices->enumerateMIDIDevices();
  addContext(*devices, &context);
  DSPInfo* info = context.getDSPInfo();
  std::vector<std::unique_ptr<MIDIDeviceModule>> modules;
  for (int id : {0, 1}) {
    modules.push_back(
        std::make_unique<MIDIDeviceModule>("MidiInput_" + std::to_string(id), id, 1, 0, 0, "in"));
    modules.back()->init(&context, info);
    devices->setMIDIDeviceModule(id, modules.back().get());
    modules.back()->acquire();
  }
  for (auto _ : state) {
    devices->pollMIDIInputs(&context);
    devices->addRenderedFrames(&context);
  }
  benchmark::DoNotOptimize(devices->getRenderedFrames(&context));
  modules.clear();
  DeviceManager::destroy();
  setMIDIInputHub(nullptr);
}
BENCHMARK(BM_DeviceManagerBlock);

}  // namespace
