#pragma once

// Renders the graph block after block with no pacing while an instance is offline.

#include "common/Threads.h"
#include "standalone/host/DeviceManager.h"
#include "standalone/host/Module.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace tolvar {

class OfflineThread : public ThreadDetached, public Contextual, public OfflineRenderer {
 public:
  // Starts the (idle) thread at once; it deletes itself after requestExit.
  OfflineThread();
  ~OfflineThread() override;

  bool start(Instance* instance) override;
  bool stop() override;
  bool isRunning() const override { return m_state.load() & kRunning; }
  void requestExit() override { m_state.store(kExit); }
  // The offline thread the device manager makes when a context goes offline.
  static OfflineRenderer* make() { return new OfflineThread(); }
  using ThreadDetached::start;

  // The wait after start and stop; tests shorten it.
  static void setHandOverMicroseconds(int microseconds);

 protected:
  void* entry() override;
  void onExit() override;

 private:
  static constexpr uint32_t kRunning = 1;
  static constexpr uint32_t kExit = 2;
  std::atomic<uint32_t> m_state{0};
  std::unique_ptr<Condition> m_wake;
  std::atomic<float**> m_buffer{nullptr};
  std::atomic<int32_t> m_bufferFrames{0};
};

}  // namespace tolvar
