#include "standalone/app/OfflineThread.h"

#include "common/Alloc.h"
#include "common/Log.h"
#include "standalone/app/GraphManager.h"
#include "standalone/host/DeviceManager.h"

#include <algorithm>
#include <exception>

#include <unistd.h>

namespace tolvar {

namespace {
std::atomic<int> g_handOver{250000};
}

void OfflineThread::setHandOverMicroseconds(int microseconds) { g_handOver = microseconds; }

OfflineThread::OfflineThread() : ThreadDetached(false, nullptr) {
  // Made before the thread runs, so that start can wake it without racing its creation.
  m_wake = std::make_unique<Condition>("Offline");
  setPriority(60);
  ThreadDetached::start();
}

OfflineThread::~OfflineThread() { free_2d(m_buffer.exchange(nullptr)); }

bool OfflineThread::start(Instance* instance) {
  setInstance(instance);
  const int32_t frames = std::max(instance->getDSPInfo()->blockSize, 1);
  // The thread is idle or stopped here: it only reads the buffer while running.
  free_2d(m_buffer.exchange(nullptr));
  m_bufferFrames = frames;
  m_buffer = alloc_2d<float>(2, static_cast<size_t>(frames));
  m_state.fetch_or(kRunning);
  m_wake->signal();
  usleep(static_cast<useconds_t>(g_handOver.load()));
  return true;
}

bool OfflineThread::stop() {
  m_state.fetch_and(~kRunning);
  usleep(static_cast<useconds_t>(g_handOver.load()));
  return true;
}

void* OfflineThread::entry() {
  while (!(m_state.load() & kExit)) {
    while (m_state.load() & kRunning) {
      try {
        auto* instance = getInstance();
        DeviceManager::instance()->pollMIDIInputs(instance);
        float** buffer = m_buffer.load();
        // Never more frames than the buffer made at start holds.
        const int32_t frames = std::min(instance->getDSPInfo()->blockSize, m_bufferFrames.load());
        if (buffer && frames > 0)
          GraphManager::instance()->process(buffer, static_cast<uint32_t>(frames));
        DeviceManager::instance()->addRenderedFrames(instance);
      } catch (const std::exception& e) {
        logLine('E', e.what());
      }
      usleep(0);
    }
    if (m_state.load() & kExit) break;
    m_wake->timedWait(1);
  }
  return nullptr;
}

void OfflineThread::onExit() { free_2d(m_buffer.exchange(nullptr)); }

}  // namespace tolvar
