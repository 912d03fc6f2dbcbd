// The rendering thread's share of the device layer allocates nothing: the MIDI poll through the
// factory thread into the drivers' rings, the ring reads and the play-state reports.

#include "standalone/host/DeviceManager.h"
#include "standalone/host/HostTestFakes.h"
#include "standalone/host/MIDIFactoryThread.h"
#include "standin_engine/MallocCounter.h"

#include <gtest/gtest.h>

namespace tolvar {
namespace {

// A library that has 32 notes waiting at every read.
struct BusyPortMidi : MIDIDevice::PortMidiApi {
  int initialize() override { return 0; }
  int terminate() override { return 0; }
  int countDevices() override { return 0; }
  bool deviceInfo(int, tvgstring&, bool&, bool&) override { return false; }
  int openInput(void** stream, int, int32_t) override { return *stream = &m_stream, 0; }
  int openOutput(void** stream, int, int32_t) override { return *stream = &m_stream, 0; }
  int read(void*, MIDIDevice::PortMidiEvent* buffer, int32_t length) override {
    int n = 0;
    for (; n < 32 && n < length; ++n) buffer[n] = {0x7F0090 | (n << 8), 0};
    return n;
  }
  int close(void*) override { return 0; }

 private:
  int m_stream = 0;
};

TEST(DeviceNoAllocation, PollReadAndReportsPerBlock) {
  BusyPortMidi library;
  MIDIDevice::setPortMidiApi(&library);
  Instance context;
  context.init();
  auto* midi = new testing::FakeMIDISource;
  midi->add(0, "Keys", true);
  midi->add(1, "Pads", true);
  DeviceManager* devices = DeviceManager::instance();
  devices->setBackends(std::make_unique<testing::FakeAudioBackend>(),
                       std::unique_ptr<MIDIDeviceSource>(midi));
  devices->init();
  devices->addInstance(&context);
  std::vector<std::unique_ptr<MIDIDeviceModule>> modules;
  for (int id : {0, 1}) {
    modules.push_back(std::make_unique<MIDIDeviceModule>("MidiInput", id, 1, 0, 0, "in"));
    ASSERT_TRUE(modules.back()->init(&context, context.getDSPInfo()));
    devices->setMIDIDeviceModule(id, modules.back().get());
    modules.back()->acquire();
  }
  std::vector<MIDIEvent> events;
  events.reserve(1024);
  long allocations = 0;
  {
    malloc_counter::Counting counting;
    for (int block = 0; block < 100; ++block) {
      events.clear();
      devices->pollMIDIInputs(&context);
      for (auto& m : modules) m->readEvents(events);
      devices->addRenderedFrames(&context);
      devices->setCPULoad(&context, 0.1f);
    }
    allocations = malloc_counter::g_allocations.load();
  }
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(events.size(), 64u);  // the open input's driver keeps each block's notes
  EXPECT_EQ(devices->getRenderedFrames(&context), 100 * 512);
  modules.clear();
  DeviceManager::destroy();
  MIDIDriver::terminate();
  MIDIDevice::setPortMidiApi(nullptr);
}

}  // namespace
}  // namespace tolvar
