#pragma once

// The standalone's background disk writer: the rendering thread copies samples into pooled
// requests and hands them over; the streamer's own thread writes them and closes files.

#include "common/Singleton.h"
#include "common/Threads.h"
#include "common/Types.h"

#include <atomic>
#include <cstdint>
#include <deque>

namespace tolvar {

class IORequest;

// A file the streamer writes; the streamed WAVE writer is its implementation.
class AudioFile {
 public:
  virtual void applyIORequest(IORequest* request) = 0;
  virtual void close() = 0;
  virtual void flush() = 0;
  virtual ~AudioFile() = default;

  virtual bool isFloatingPoint() const { return true; }
  Mutex& getMutex() { return m_mutex; }
  const tvgstring& path() const { return m_path; }
  uint32_t bytesPerSample() const { return m_bytesPerSample; }
  bool isClosing() const { return m_closing; }
  void setClosing() { m_closing = true; }

 protected:
  explicit AudioFile(const tvgstring& path) : m_mutex(path), m_path(path) {}

  Mutex m_mutex;
  uint32_t m_bytesPerSample = 4;
  uint32_t m_sampleRate = 0;
  uint32_t m_channels = 0;
  tvgstring m_path;
  uint64_t m_samplesPerRequest = 0;
  std::atomic<bool> m_closing{false};
};

enum IOOperation : int32_t { IO_WRITE = 0, IO_CLOSE = 1 };

class IORequest {
 public:
  IORequest() = default;
  virtual ~IORequest();
  IORequest(const IORequest&) = delete;
  IORequest& operator=(const IORequest&) = delete;

  virtual int32_t getIOOperation() const { return m_operation; }
  virtual AudioFile* getFile() const { return m_file; }

  // An empty write request for `samples` samples; null when the file is closing.
  static IORequest* getWriteRequest(AudioFile* file, uint64_t samples);
  static IORequest* createWriteRequest(AudioFile* file, const void* samples, uint64_t count);
  // Marks the file closing and returns a close request for it.
  static IORequest* createCloseRequest(AudioFile* file);
  // Back to its pool; false when the pool is full (the caller deletes the request).
  static bool release(IORequest* request);
  static void drainPools();
  static size_t pooledWriteRequests();

  uint64_t sampleCount = 0;
  uint64_t bufferCapacity = 0;  // bytes
  uint8_t* buffer = nullptr;

 private:
  bool reserveBytes(uint64_t bytes);

  AudioFile* m_file = nullptr;
  int32_t m_operation = IO_WRITE;
};

class Streamer : public Singleton<Streamer>, public ThreadDetached {
 public:
  Streamer();
  ~Streamer() override;

  // Ownership of the request passes to the streamer.
  void addToRequestQueue(IORequest* request);
  // Flushes the file, then closes and deletes it at once (now) or after its queued requests.
  void closeFile(AudioFile* file, bool now);
  void doCloseFile(AudioFile* file);
  // Stops the thread after it has finished every request; returns when it has.
  void die(int* done);
  float getLoad() const;

 protected:
  void* entry() override;
  void onExit() override;

 private:
  void moveAddedRequests();
  void handle(IORequest* request);
  void wake();
  // Waits until woken or the time-out; a wake that came before the wait is not lost.
  bool waitForWork(int milliseconds);

  class WakeCondition : public Condition {
   public:
    using Condition::Condition;
    bool waitUnlessPending(int milliseconds, bool& pending);
  };

  std::deque<IORequest*> m_working;
  std::deque<IORequest*> m_toAdd;
  Mutex m_requestMutex{"StreamerReqs"};
  Mutex m_requestsToAddMutex{"StreamerReqsA"};
  WakeCondition m_wake{"StreamerWake"};
  bool m_wakePending = false;  // guarded by m_wake's mutex
  std::atomic<int> m_die{0};
  std::atomic<int*> m_out{nullptr};
  std::atomic<bool> m_dieWoken{false};
  // Written by the streamer thread, read by getLoad on any thread.
  std::atomic<float> m_load[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  int m_loadIndex = 0;
};

}  // namespace tolvar
