#pragma once

// MIDI input from the MIDI layer into the graph: a driver per enabled device with a 4096-slot
// ring, and the graph module that turns the ring into the block's MIDIEvent records.

#include "common/Types.h"
#include "standalone/host/MIDIDeviceSource.h"
#include "standalone/host/Module.h"

#include <cstdint>
#include <vector>

namespace tolvar {

namespace MIDIDevice {
class Listener {
 public:
  virtual ~Listener() = default;
  // One short message as PortMidi packs it: status in the low byte, then the two data bytes.
  virtual void onMIDIMessage(uint32_t message) = 0;
  virtual void onInput1() = 0;
  virtual void onInput2(uintptr_t first, uintptr_t second) = 0;
  virtual void onSelection1() {}
  virtual void onSelection2() {}
};
}  // namespace MIDIDevice

// The one open MIDI input and the listeners that receive what it delivers (the MIDI factory
// thread in the program, a fake in tests).
class MIDIInputHub {
 public:
  virtual ~MIDIInputHub() = default;
  virtual bool openInput(int portMidiIndex) = 0;
  virtual void closeInput() = 0;
  // The PortMidi index of the open input; -1 when none is open.
  virtual int openIndex() const = 0;
  virtual void addListener(MIDIDevice::Listener* listener) = 0;
  virtual void removeListener(MIDIDevice::Listener* listener) = 0;
  // Reads what the open input holds and hands each message to every listener.
  virtual void readInput() = 0;
};
// The hub set for tests, else the MIDI device factory thread (made when create is true).
MIDIInputHub* midiInputHub(bool create = false);
void setMIDIInputHub(MIDIInputHub* hub);

class MIDIDriver : private MIDIDevice::Listener, protected virtual Contextual {
 public:
  static constexpr int kRingSize = 4096;
  explicit MIDIDriver(int portMidiIndex);
  ~MIDIDriver() override;
  MIDIDriver(const MIDIDriver&) = delete;
  MIDIDriver& operator=(const MIDIDriver&) = delete;

  // The global MIDI device table, built from the factory thread's device lists on first use.
  static void buildDeviceTable();
  static void listDeviceIds(std::vector<int>& out);
  // Null when the table id is unknown.
  static const MIDIGlobalEntry* getDeviceInfo(int tableId);
  // Frees the table and ends the factory thread once its streams are closed.
  static bool terminate();

  bool readMessage(uint8_t* status, uint8_t* data1, uint8_t* data2);
  void reset() { m_writeIndex = m_readIndex = 0; }
  void pollFactory();
  void stop() {}
  bool sendMessage(const uint8_t* message, int offset) {
    (void)message, (void)offset;
    return false;
  }
  void setContext(Instance* instance) { setInstance(instance); }
  // The ring write, as the hub delivers each message.
  void onMIDIMessage(uint32_t message) override;
  void onInput1() override {}
  void onInput2(uintptr_t, uintptr_t) override {}

 private:
  uint32_t m_ring[kRingSize] = {};
  int32_t m_writeIndex = 0;
  int32_t m_readIndex = 0;
  int m_index;
};

// The device manager's view of the global MIDI device table.
class GlobalMIDIDeviceTable : public MIDIDeviceSource {
 public:
  std::vector<int> listDeviceIds() override;
  bool getDeviceInfo(int id, MIDIGlobalEntry& out) override;
};

class MIDIDeviceModule : public Module {
 public:
  MIDIDeviceModule(const tvgstring& moduleName, int deviceId, int hasInput, int hasOutput,
                   int direction, const tvgstring& deviceName);
  ~MIDIDeviceModule() override;

  bool init(Instance* instance, DSPInfo* info) override;
  void setDSPInfo(DSPInfo* info) override;
  void start() override;
  void stop() override;
  void acquire();
  void release();
  virtual int getDeviceId() const { return m_deviceId; }
  virtual int getDirection() const { return m_direction; }
  void poll();
  // Appends at most eventLimit messages, offsets 0, 1, 2 ... capped at the last frame.
  virtual void readEvents(std::vector<MIDIEvent>& events);
  // Output modules hand each event to the driver until it refuses one (nothing is sent out).
  void writeEvents(const std::vector<MIDIEvent>& events);
  uint32_t eventLimit() const { return m_eventLimit; }
  bool reduceJitter() const { return m_reduceJitter; }
  MIDIDriver* driver() const { return m_driver; }

 private:
  void computeLimits();

  int32_t m_deviceId;
  int32_t m_hasInput;
  int32_t m_hasOutput;
  tvgstring m_moduleName;
  tvgstring m_deviceName;
  int32_t m_direction;
  uint32_t m_eventLimit = 64;
  MIDIDriver* m_driver = nullptr;
  bool m_reduceJitter = true;
};

}  // namespace tolvar
