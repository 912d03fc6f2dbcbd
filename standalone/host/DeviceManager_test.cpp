/*
 * Checks the tables a DeviceManager builds, with in-memory audio and MIDI backends standing in for
 * the real ones. A test fills a fake, hands it over, runs init, then compares the records by id
 * and searches the text written to the log. The table cases use the fixture's manager; the module
 * cases go through the shared DeviceManager::instance() and destroy it at the end, so no table
 * carries over to the next test. One case runs on the machine's own PortAudio and checks just the
 * rules that hold for whatever hardware is present.
 */
#include "standalone/host/DeviceManager.h"
#include "standalone/host/MIDIDriver.h"

#include "common/Log.h"
#include "common/TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace tolvar {
namespace {

// Answers from plain fields that a test sets before init. The manager owns the object after
// setBackends; tests keep the raw pointer to read the fields later.
struct FakeAudio : AudioBackend {
  struct Device {
    AudioBackendDevice info;
    bool present = true;
    bool throws = false;
  };
  std::vector<Device> devices;
  std::map<int, AudioBackendHostApi> apis;
  int count = -2;  // -2: the number of devices
  int initResult = 0;
  int terminated = 0;
  tvgstring versionText() override { return "FakeAudio V1"; }
  int initialize() override { return initResult; }
  int terminate() override { return ++terminated, 0; }
  tvgstring errorText(int error) override { return "error " + std::to_string(error); }
  // A set count overrides the list: -9999 comes back as an error result, while the untouched -2
  // gives devices.size(), so 0 for an empty list.
  int deviceCount() override { return count == -2 ? static_cast<int>(devices.size()) : count; }
  bool deviceInfo(int index, AudioBackendDevice& out) override {
    // The throw is tested before present, so an entry reaches the exception path whatever its
    // present flag says. The index is not range-checked.
    if (devices[index].throws) throw std::runtime_error("broken");
    if (!devices[index].present) return false;
    out = devices[index].info;
    return true;
  }
  bool hostApiInfo(int hostApi, AudioBackendHostApi& out) override {
    // An index missing from apis gets a default entry and still reports success, so a test must
    // list each host API its devices refer to.
    out = apis[hostApi];
    return true;
  }
};

// order fixes the sequence in which ids are listed, which a map alone could not, since entries
// iterates by key. An id in order without an entry makes getDeviceInfo return false.
struct FakeMIDI : MIDIDeviceSource {
  std::vector<int> order;
  std::map<int, MIDIGlobalEntry> entries;
  std::vector<int> listDeviceIds() override { return order; }
  bool getDeviceInfo(int id, MIDIGlobalEntry& out) override {
    auto it = entries.find(id);
    if (it == entries.end()) return false;
    out = it->second;
    return true;
  }
};

AudioBackendDevice device(const char* name, int api, int inputs, int outputs) {
  AudioBackendDevice d;
  d.name = name;
  d.hostApi = api;
  d.maxInputChannels = inputs;
  d.maxOutputChannels = outputs;
  d.defaultSampleRate = 48000;
  return d;
}

class DeviceTables : public ::testing::Test {
 protected:
  void SetUp() override { logger.open(folder.file("devices.log")); }
  std::string log() const { return testing::readAll(folder.file("devices.log")); }
  // Takes ownership of both raw pointers; a caller may go on using them only while the manager
  // holds the backends.
  void build(FakeAudio* audio, FakeMIDI* midi) {
    manager.setBackends(std::unique_ptr<AudioBackend>(audio),
                        std::unique_ptr<MIDIDeviceSource>(midi));
    manager.init();
  }
  // Declaration order matters: members are destroyed in reverse, so the manager goes first, while
  // the logger and the folder holding its file still exist.
  testing::ScratchFolder folder;
  ConsoleLogger logger;
  DeviceManager manager;
};

TEST(HostApiCodes, MapPortAudioTypes) {
  // Each pair is PortAudio host-API type, then the expected code. The last three types are
  // unsupported and give -1.
  const std::pair<int, int> cases[] = {{1, 1},  {2, 0},  {3, 2},  {5, 3},  {8, 5},  {12, 7},
                                       {13, 4}, {16, 6}, {7, -1}, {0, -1}, {14, -1}};
  for (auto [type, code] : cases) EXPECT_EQ(hostApiCode(type), code) << type;
}

TEST_F(DeviceTables, AudioEntriesByChannelsAndHostApi) {
  auto* audio = new FakeAudio;
  // Keys are the host-API indexes the devices name; the first value is the PortAudio type. So
  // "duplex" on index 0 has type 12, which becomes code 7.
  audio->apis = {{0, {12, "JACK Audio Connection Kit"}},
                 {1, {8, "ALSA"}},
                 {2, {16, "PulseAudio"}},
                 {3, {7, "OSS"}}};
  audio->devices = {
      {device("duplex", 0, 2, 8)},
      {device("capture", 1, 2, 0)},
      {device("mono", 1, 0, 1)},
      {device("stereo", 2, 0, 2)},
      {device("oss", 3, 2, 2)},
      {device("dead", 1, 0, 0)},
      {{}, false},
      {{}, true, true},
  };
  build(audio, new FakeMIDI);
  // Skipped devices keep their slot, so a record's id stays equal to its PortAudio index.
  ASSERT_EQ(manager.getAudioDeviceCount(), 8);
  struct Expect {
    const char* name;
    int direction, apiCode, inputIndex, outputIndex;
    bool usable, offered;
  };
  // Direction is 0 for input only, 1 for output only and 2 for both. Usable and offered differ:
  // "capture" is usable but has no outputs to offer, and "mono" with its single output is neither.
  // The skipped entries, 4, 6 and 7, keep the record's defaults, hence the empty name and the -1
  // indexes.
  const Expect expected[] = {
      {"duplex", 2, 7, 0, 0, true, true},  {"capture", 0, 5, 1, -1, true, false},
      {"mono", 1, 5, -1, 2, false, false}, {"stereo", 1, 6, -1, 3, true, true},
      {"", 0, 0, -1, -1, false, false},    {"dead(BAD)", 0, 5, -1, -1, true, false},
      {"", 0, 0, -1, -1, false, false},    {"", 0, 0, -1, -1, false, false},
  };
  for (int i = 0; i < 8; ++i) {
    const AudioDeviceRecord* r = manager.getAudioDeviceInfo(i);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name, expected[i].name) << i;
    EXPECT_EQ(r->direction, expected[i].direction) << i;
    EXPECT_EQ(r->apiCode, expected[i].apiCode) << i;
    EXPECT_EQ(r->inputIndex, expected[i].inputIndex) << i;
    EXPECT_EQ(r->outputIndex, expected[i].outputIndex) << i;
    EXPECT_EQ(r->usable, expected[i].usable) << i;
    EXPECT_EQ(r->offered, expected[i].offered) << i;
  }
  EXPECT_EQ(manager.getAudioDeviceInfo(8), nullptr);
  const std::string text = log();
  EXPECT_NE(text.find("Using FakeAudio V1"), std::string::npos);
  EXPECT_NE(text.find("mono output device, do not use!"), std::string::npos);
  EXPECT_NE(text.find("Dev:4 unsupported host API(7) skipping"), std::string::npos);
  EXPECT_NE(text.find("Dev:6 pointer is null! skipping device"), std::string::npos);
  EXPECT_NE(text.find("This device is way screwed up!"), std::string::npos);
  EXPECT_NE(text.find(" has caused an unknown exception while fetching info from it"),
            std::string::npos);
  EXPECT_NE(text.find("Name = duplex Max Inputs   = 2, Max Outputs = 8"), std::string::npos);
}

TEST_F(DeviceTables, NoDevicesAndCountErrors) {
  auto* audio = new FakeAudio;
  build(audio, new FakeMIDI);
  EXPECT_EQ(manager.getAudioDeviceCount(), 0);
  EXPECT_NE(log().find("Found 0 :"), std::string::npos);
  DeviceManager failing;
  auto* broken = new FakeAudio;
  // A failed initialize does not end init: the count is still asked for, so both error messages
  // are expected below.
  broken->initResult = -9999;
  broken->count = -9999;
  failing.setBackends(std::unique_ptr<AudioBackend>(broken), nullptr);
  failing.init();
  EXPECT_EQ(failing.getAudioDeviceCount(), 0);
  const std::string text = log();
  EXPECT_NE(text.find("Pa_Initialize Error number: -9999 Error message: error -9999"),
            std::string::npos);
  EXPECT_NE(text.find("ERROR: Pa_CountDevices returned -9999"), std::string::npos);
  failing.close();
  EXPECT_EQ(broken->terminated, 1);
  // A second close must not terminate the backend again, so the counter stays at 1.
  failing.close();
  EXPECT_EQ(broken->terminated, 1);
}

TEST_F(DeviceTables, MIDINamesAreUniquePerDirection) {
  auto* midi = new FakeMIDI;
  // Deliberately not sorted: names are handed out in this order, but records are stored and logged
  // by id. Device 9 is named first, yet it is logged last, as MIDI_4.
  midi->order = {9, 2, 5, 4, 7};
  midi->entries = {
      {2, {2, "Keys", "ALSA", true, false, true}}, {4, {4, "Keys", "ALSA", true, false, true}},
      {5, {5, "Keys", "ALSA", false, true, true}}, {7, {7, "Keys", "ALSA", true, false, false}},
      {9, {9, "Pads", "JACK", true, false, true}},
  };
  build(new FakeAudio, midi);
  struct Expect {
    int id;
    const char* unique;
    const char* name;
    int direction;
  };
  // Inputs are named in list order: 9 Pads, 2 Keys, 4 Keys_1, 7 Keys_2; the output keeps "Keys".
  const Expect expected[] = {{2, "Keys", "Keys(in)", 0},
                             {4, "Keys_1", "Keys_1(in)", 0},
                             {5, "Keys", "Keys(out)", 1},
                             {7, "Keys_2", "Keys_2(in)", 0},
                             {9, "Pads", "Pads(in)", 0}};
  for (const Expect& e : expected) {
    const MIDIDeviceRecord* r = manager.getMIDIDeviceInfo(e.id);
    ASSERT_NE(r, nullptr) << e.id;
    EXPECT_EQ(r->uniqueName, e.unique) << e.id;
    EXPECT_EQ(r->name, e.name) << e.id;
    EXPECT_EQ(r->direction, e.direction) << e.id;
    EXPECT_EQ(r->deviceId, e.id);
  }
  // An unusable device still gets a record and takes up a name, here Keys_2.
  EXPECT_FALSE(manager.getMIDIDeviceInfo(7)->usable);
  EXPECT_EQ(manager.getMIDIDeviceInfo(3), nullptr);
  const std::string text = log();
  EXPECT_NE(text.find("MIDI_0 interf:*ALSA* Keys(in)"), std::string::npos);
  EXPECT_NE(text.find("MIDI_4 interf:*JACK* Pads(in)"), std::string::npos);
  manager.markMIDIDeviceUsed(4);
  EXPECT_FALSE(manager.getMIDIDeviceInfo(4)->available);
  manager.releaseMIDIDevice(4);
  EXPECT_TRUE(manager.getMIDIDeviceInfo(4)->available);
  EXPECT_NE(log().find("DeviceManager : Keys_1(in) was deallocated"), std::string::npos);
  manager.releaseMIDIDevice(3);  // unknown: nothing
  std::vector<MIDIDeviceRecord*> records;
  manager.listMIDIDeviceRecords(records);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records.front()->deviceId, 2);
}

}  // namespace
}  // namespace tolvar

namespace tolvar {
namespace {

TEST_F(DeviceTables, RealPortAudioTableHoldsOnlySupportedOfferedEntries) {
  // No setBackends call, so init opens the real layers. The hardware is unknown, and a count of 0
  // passes too.
  manager.init();
  const int count = manager.getAudioDeviceCount();
  EXPECT_GE(count, 0);
  for (int i = 0; i < count; ++i) {
    const AudioDeviceRecord* r = manager.getAudioDeviceInfo(i);
    ASSERT_NE(r, nullptr);
    if (r->offered) {
      EXPECT_TRUE(r->usable) << r->name;
      EXPECT_GE(r->maxOutputs, 2) << r->name;
      EXPECT_EQ(r->outputIndex, i) << r->name;
    }
  }
  EXPECT_NE(log().find("Using PortAudio"), std::string::npos);
  MIDIDriver::terminate();  // the MIDI table's factory thread
}

}  // namespace
}  // namespace tolvar

#include "standalone/host/MIDIDriver.h"
#include "standalone/host/MIDIFactoryThread.h"

namespace tolvar {
namespace {

// Stands in for the MIDI input and counts reads, so a test can tell whether a poll got through to
// the hub.
struct CountingHub : MIDIInputHub {
  int open = -1, reads = 0;
  bool openInput(int index) override { return open = index, true; }
  void closeInput() override { open = -1; }
  int openIndex() const override { return open; }
  void addListener(MIDIDevice::Listener*) override {}
  void removeListener(MIDIDevice::Listener*) override {}
  void readInput() override { ++reads; }
};

TEST_F(DeviceTables, PollReachesEnabledInputsAndForgetsDeletedOnes) {
  CountingHub hub;
  setMIDIInputHub(&hub);
  auto* midi = new FakeMIDI;
  midi->order = {0, 1};
  // The list ids 0 and 1 differ from the ids inside the entries, 3 and 4. The table is looked up
  // by the latter.
  midi->entries = {{0, {3, "Keys", "", true, false, true}},
                   {1, {4, "Synth", "", false, true, true}}};
  // The module is not handed a manager, so the test uses the shared instance, where acquiring and
  // deleting the module take effect, rather than the fixture's.
  DeviceManager& devices = *DeviceManager::instance();
  devices.setBackends(std::make_unique<FakeAudio>(), std::unique_ptr<MIDIDeviceSource>(midi));
  devices.init();
  DSPInfo info(44100, 512);
  auto* input = new MIDIDeviceModule("MidiInput_0", 3, 1, 0, 0, "Keys(in)");
  ASSERT_TRUE(input->init(nullptr, &info));
  devices.setMIDIDeviceModule(3, input);
  devices.pollMIDIInputs(nullptr);
  EXPECT_EQ(hub.reads, 0);  // not polled before it is acquired
  input->acquire();
  devices.pollMIDIInputs(nullptr);
  EXPECT_EQ(hub.reads, 1);
  delete input;  // gives the entry back, so the next poll does not reach it
  EXPECT_EQ(devices.getMIDIDeviceInfo(3)->module, nullptr);
  devices.pollMIDIInputs(nullptr);
  EXPECT_EQ(hub.reads, 1);
  // The hub lives on this stack frame, so it is uninstalled before the frame ends.
  setMIDIInputHub(nullptr);
  DeviceManager::destroy();
}

TEST_F(DeviceTables, ReleasingTheMIDIModulesGivesTheirEntriesBackAndKeepsTheModules) {
  auto* midi = new FakeMIDI;
  midi->order = {0, 1};
  midi->entries = {{0, {3, "Keys", "", true, false, true}},
                   {1, {4, "Synth", "", false, true, true}}};
  DeviceManager& devices = *DeviceManager::instance();
  devices.setBackends(std::make_unique<FakeAudio>(), std::unique_ptr<MIDIDeviceSource>(midi));
  devices.init();
  auto input = std::make_unique<MIDIDeviceModule>("MidiInput_0", 3, 1, 0, 0, "Keys(in)");
  auto output = std::make_unique<MIDIDeviceModule>("MIDIOuput_0", 4, 0, 1, 1, "Synth(out)");
  devices.setMIDIDeviceModule(3, input.get());
  devices.setMIDIDeviceModule(4, output.get());
  input->acquire();
  output->acquire();
  // Shows that acquire took the entry, so the available check after the release proves a change.
  EXPECT_FALSE(devices.getMIDIDeviceInfo(3)->available);
  devices.releaseMIDIDeviceModules();
  for (int id : {3, 4}) {
    EXPECT_EQ(devices.getMIDIDeviceInfo(id)->module, nullptr) << id;
    EXPECT_TRUE(devices.getMIDIDeviceInfo(id)->available) << id;
  }
  // An output module hands nothing anywhere and an input module writes nothing.
  const std::vector<MIDIEvent> events = {{0x90, 60, 100, 0, 0, 0, 0.0f}};
  output->writeEvents(events);
  input->writeEvents(events);
  // Both modules go before the manager, because deleting a module gives its entry back to the
  // table. Here the entries were already released, so this also covers deletion after release.
  input.reset();
  output.reset();
  DeviceManager::destroy();
}

}  // namespace
}  // namespace tolvar
