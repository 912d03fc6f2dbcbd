#include "standalone/host/PortMidiInput.h"

#include "standalone/host/MIDIFactoryThread.h"

#include <gtest/gtest.h>

namespace tolvar {
namespace {

TEST(MIDIDeviceTable, OutputsFirstThenInputsEachInNameOrder) {
  const std::vector<PortMidiDevice> devices = {
      {0, "T", true, false}, {1, "T", false, true}, {2, "K", true, false}, {3, "K", false, true}};
  const auto table = buildMIDIDeviceTable(devices);
  ASSERT_EQ(table.size(), 4u);
  const std::pair<int, bool> expected[] = {{3, false}, {1, false}, {2, true}, {0, true}};
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(table.at(t).deviceId, expected[t].first) << t;
    EXPECT_EQ(table.at(t).input, expected[t].second) << t;
    EXPECT_NE(table.at(t).input, table.at(t).output) << t;
    EXPECT_TRUE(table.at(t).valid);
    EXPECT_TRUE(table.at(t).interfaceName.empty());
  }
}

TEST(MIDIDeviceTable, RealPortMidiListsEveryIdItAccepts) {
  std::vector<int> ids;
  MIDIDriver::listDeviceIds(ids);
  for (int id : ids) EXPECT_NE(MIDIDriver::getDeviceInfo(id), nullptr) << id;
  EXPECT_EQ(MIDIDriver::getDeviceInfo(-1), nullptr);
  MIDIDevice::Factory* factory = MIDIDevice::Factory::existing();
  ASSERT_NE(factory, nullptr);
  EXPECT_FALSE(factory->openInput(9999));
  EXPECT_EQ(factory->openIndex(), -1);
  factory->readInput();  // nothing open: nothing happens
  EXPECT_TRUE(MIDIDriver::terminate());
  EXPECT_EQ(MIDIDevice::Factory::existing(), nullptr);
}

}  // namespace
}  // namespace tolvar
