#include "engine/plugin/ChipHWHook.h"

#include "engine/plugin/ChipControllerListener.h"
#include "engine/plugin/StubInstrument.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::array<unsigned char, 44>;

// An engine that keeps the bytes of every outgoing MIDI record it is handed.
struct MidiCapturingHost {
  EngineHostCallback callback{&MidiCapturingHost::call};
  struct Sent {
    int32_t opcode;
    int64_t index;
    Bytes bytes;
  };
  std::vector<Sent> sent;

  static intptr_t call(EngineHostCallback* self, int32_t opcode, int64_t index, void* ptr) {
    auto* host = reinterpret_cast<MidiCapturingHost*>(self);
    Sent s{opcode, index, {}};
    std::memcpy(s.bytes.data(), ptr, s.bytes.size());
    host->sent.push_back(s);
    return 0;
  }
};

// The instrument side: passes the hook's records on to the engine, as the instance does.
struct ForwardingInstance : StubInstrument, ChipControllerListener {
  explicit ForwardingInstance(EngineHostCallback* cb) : StubInstrument(cb) {}
  void sendMidiEvent(const EngineMidiEvent* event) override { hostSendMidiEvent(event); }
};

Bytes record(int64_t kind, int64_t length, int64_t port, const void* data,
             std::array<unsigned char, 4> tail) {
  Bytes b{};
  const int64_t magic = 2123;
  std::memcpy(b.data() + 0, &magic, 8);
  std::memcpy(b.data() + 8, &kind, 8);
  std::memcpy(b.data() + 16, &length, 8);
  std::memcpy(b.data() + 24, &port, 8);
  std::memcpy(b.data() + 32, &data, 8);
  std::memcpy(b.data() + 40, tail.data(), 4);
  return b;
}

TEST(ChipHWHook, RegisterWritesLeaveAsShortMidiRecords) {
  struct Case {
    int32_t reg, value;
    uint8_t extra;
    std::array<unsigned char, 4> expected;
  } cases[] = {
      {0x18, 0x1F, 0, {0x00, 0x18, 0x1F, 0x00}},
      {0x04, 0x41, 0xF0, {0xF0, 0x04, 0x41, 0x00}},
      {0x118, 0x21F, 0x7F, {0x7F, 0x18, 0x1F, 0x00}},  // cut to 8 bits
      {-1, -2, 0, {0x00, 0xFF, 0xFE, 0x00}},
  };
  MidiCapturingHost host;
  ForwardingInstance instance(&host.callback);
  ChipHWHookEngineSDK hook(&instance);
  hook.setPort(3);  // short messages keep port 0
  for (const Case& c : cases) {
    hook.pushWrite(c.reg, c.value, c.extra, 123456);
  }
  ASSERT_EQ(host.sent.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(host.sent[i].opcode, 12);
    EXPECT_EQ(host.sent[i].index, 44);
    EXPECT_EQ(host.sent[i].bytes, record(0, 4, 0, nullptr, cases[i].expected)) << "case " << i;
  }
}

TEST(ChipHWHook, ByteBlocksCarryTheHooksPortAndTheCallersBytes) {
  MidiCapturingHost host;
  ForwardingInstance instance(&host.callback);
  ChipHWHookEngineSDK hook(&instance);
  const uint8_t sysex[] = {0xF0, 0x2D, 0x4C, 0xF7};
  hook.pushBytes(sysex, sizeof sysex);
  hook.setPort(3);
  hook.pushBytes(sysex, 2);
  ASSERT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sent[0].bytes, record(1, 4, 0, sysex, {0, 0, 0, 0}));
  EXPECT_EQ(host.sent[1].bytes, record(1, 2, 3, sysex, {0, 0, 0, 0}));
}

TEST(ChipHWHook, StopAnswersAtOnceAndLeavesReleaseToTheOwner) {
  ChipHWHookEngineSDK hook(nullptr);
  int32_t done = 7;
  hook.stop(&done);
  EXPECT_EQ(done, 0);
  hook.stop(nullptr);
  EXPECT_EQ(hook.spareB(), -1);
  // Without a listener the records go nowhere.
  hook.pushWrite(0, 0, 0, 0);
  hook.pushBytes(nullptr, 0);

  // A hook without a thread is freed by stopHook (the sanitizer build checks the leak).
  stopHook(new ChipHWHookEngineSDK(nullptr));
  stopHook(nullptr);
}

}  // namespace
