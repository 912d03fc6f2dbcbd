#pragma once

// The standalone's one owner of PortMidi: it lists the devices, holds the one open input and the
// one open output, reads pending input for its listeners, and keeps a worker thread that takes
// outgoing requests and closes the streams when the program shuts down.

#include "common/Singleton.h"
#include "common/Threads.h"
#include "common/Types.h"
#include "standalone/host/MIDIDriver.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace tolvar {
namespace MIDIDevice {

// One event as PortMidi's read hands it over (the layout of PmEvent).
struct PortMidiEvent {
  int32_t message;
  int32_t timestamp;
};

// The PortMidi calls the factory makes: the library in the program, fakes in tests.
class PortMidiApi {
 public:
  virtual ~PortMidiApi() = default;
  virtual int initialize() = 0;
  virtual int terminate() = 0;
  virtual int countDevices() = 0;
  // False when the library has no record, or no name, for the index.
  virtual bool deviceInfo(int index, tvgstring& name, bool& input, bool& output) = 0;
  virtual int openInput(void** stream, int index, int32_t bufferSize) = 0;
  virtual int openOutput(void** stream, int index, int32_t bufferSize) = 0;
  virtual int read(void* stream, PortMidiEvent* buffer, int32_t length) = 0;
  virtual int close(void* stream) = 0;
};
PortMidiApi* libraryPortMidiApi();
// Factories made afterwards use api instead of the library (tests); null restores the library.
void setPortMidiApi(PortMidiApi* api);

// One outgoing request; the factory owns the copy of the bytes each queued request points to.
struct ExternalMIDIData {
  uint64_t size = 0;
  uint8_t* data = nullptr;
  int32_t port = 0;
  int64_t timestamp = 0;
};

class FactoryListener {
 public:
  virtual ~FactoryListener() = default;
  virtual void onFactoryNotification1() = 0;
  virtual void onFactoryNotification2() = 0;
  virtual void onFactoryNotification3() = 0;
  virtual void onFactoryNotification4() = 0;
};

class Factory : public Singleton<Factory>, public ThreadDetached, public MIDIInputHub {
 public:
  static constexpr int32_t kEventBufferSize = 4096;
  static constexpr size_t kMaxQueue = 4096;

  // Starts the worker, which waits for requests until die.
  Factory();
  ~Factory() override;
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

  bool enumerate();
  bool reenumerate();
  const std::map<tvgstring, int32_t>& inputDevices() const { return m_inputDevices; }
  const std::map<tvgstring, int32_t>& outputDevices() const { return m_outputDevices; }

  // Opening closes the input (output) opened before; only one of each is open at a time.
  bool openInput(int index) override;
  void closeInput() override;
  bool openOutput(int index);
  void closeOutput();
  int openIndex() const override { return static_cast<int>(m_inputIndex.load()); }
  int openOutputIndex() const { return static_cast<int>(m_outputIndex.load()); }
  bool getOpenInput(int64_t& index, tvgstring& name);
  bool getOpenOutput(int64_t& index, tvgstring& name);

  // Rendering thread: one read of what the open input holds, handed to every listener. Skips
  // the block, leaving the input pending, while the main thread opens, closes or changes
  // listeners.
  void readInput() override;

  void addListener(Listener* listener) override;
  void removeListener(Listener* listener) override;
  void addSelectionListener(Listener* listener);
  void removeSelectionListener(Listener* listener);
  void addFactoryListener(FactoryListener* listener);
  void removeFactoryListener(FactoryListener* listener);

  void notifyMessage(uint32_t message);
  void notifyInput2(uintptr_t first, uintptr_t second);
  void notifySelection1();
  void notifySelection2();
  void notifyFactoryListeners1();
  void notifyFactoryListeners2();
  void notifyFactoryListeners3();
  void notifyFactoryListeners4();

  void pushToFirstOpened(const ExternalMIDIData* data);
  size_t queuedRequests();

  // Asks the worker to stop and returns once it has closed the streams and let the library go;
  // done must stay valid until then. The object deletes itself on its own thread afterwards.
  void die(int32_t* done);

 protected:
  void* entry() override;
  void onExit() override;

 private:
  // A condition whose marks are tested and waited on under its own mutex, so no wake-up is lost.
  class Wake : public Condition {
   public:
    using Condition::Condition;
    void waitMarked(const std::atomic<int32_t>& die, bool& pending);
  };
  void closeInputLocked();
  void closeOutputLocked();
  static void dropRequests(std::vector<ExternalMIDIData>& requests);
  template <typename List, typename Call>
  void notifyAll(Mutex& lock, List& list, Call call);

  PortMidiApi* m_api;
  std::vector<ExternalMIDIData> m_requestsClient;
  std::vector<ExternalMIDIData> m_workerRequests;
  Mutex m_requestLock{"MIDIDevice::FactoryReqs"};
  Wake m_wake{"MIDIDevice::Factory"};
  bool m_requestPending = false;  // guarded by m_wake
  std::atomic<int32_t> m_die{0};
  bool m_workerStarted = false;
  std::atomic<int32_t*> m_out{nullptr};
  std::map<tvgstring, int32_t> m_inputDevices;
  std::map<tvgstring, int32_t> m_outputDevices;
  Mutex m_listenerLock{"MIDIDevice::Listeners"};
  std::vector<Listener*> m_listeners;
  Mutex m_selectionLock{"MIDIDevice::DeviceSelectionListeners"};
  std::vector<Listener*> m_selectionListeners;
  Mutex m_factoryListenerLock{"MIDIDevice::FactoryListeners"};
  std::vector<FactoryListener*> m_factoryListeners;
  std::atomic<int64_t> m_outputIndex{-1};
  std::atomic<int64_t> m_inputIndex{-1};
  std::atomic<void*> m_outputStream{nullptr};
  std::atomic<void*> m_inputStream{nullptr};
  std::unique_ptr<PortMidiEvent[]> m_events;
};

}  // namespace MIDIDevice
}  // namespace tolvar
