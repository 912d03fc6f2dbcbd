#pragma once

// Sound servers that keep real time without a sound card, each started in an environment of its
// own for one test and stopped afterwards: PulseAudio with a null sink (reached through ALSA's
// "pulse" device) and a JACK server on its dummy driver.

#include "common/TestSupport.h"
#include "common/TestTiming.h"
#include "standalone/host/Module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <vector>
#include <string>
#include <thread>

namespace tolvar::testing {

// A server that has not started by the deadline, or that gave up, is not there.
inline bool waitForFile(const std::string& path, pid_t pid) {
  bool gone = false;
  struct stat st {};
  waitUntil(
      [&] {
        gone = gone || waitpid(pid, nullptr, WNOHANG) == pid;
        return gone || stat(path.c_str(), &st) == 0;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(20));
  return !gone && stat(path.c_str(), &st) == 0;
}

inline bool installed(const char* program) {
  const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { stop(); }
  void stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }
  bool ready() const { return m_ready; }

 protected:
  pid_t m_pid = -1;
  bool m_ready = false;
};

class NullSinkServer : public ServerProcess {
 public:
  NullSinkServer()
      : m_env("XDG_RUNTIME_DIR", m_folder.path().c_str()), m_home("HOME", m_folder.path().c_str()) {
    chmod(m_folder.path().c_str(), 0700);
    m_pid = fork();
    if (m_pid == 0) {
      execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
             "--use-pid-file=no", "-L", "module-null-sink", "-L", "module-native-protocol-unix",
             "-L", "module-always-sink", static_cast<char*>(nullptr));
      _exit(127);
    }
    m_ready = m_pid > 0 && waitForFile(m_folder.path() + "/pulse/native", m_pid);
  }
  ~NullSinkServer() { stop(); }

 private:
  ScratchFolder m_folder;
  ScopedEnv m_env;
  ScopedEnv m_home;  // the server keeps its cookie here, not in the user's home
};

// An exclusive lock on a file every process of the machine can name, held while the object
// lives; whether it was taken before the deadline.
class MachineLock {
 public:
  explicit MachineLock(const char* path)
      : m_fd(open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (m_fd < 0) m_fd = open(path, O_RDONLY | O_CLOEXEC);
    m_held = m_fd >= 0 && waitUntil([&] { return flock(m_fd, LOCK_EX | LOCK_NB) == 0; },
                                    std::chrono::seconds(180), std::chrono::milliseconds(10));
  }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;
  ~MachineLock() {
    if (m_fd >= 0) close(m_fd);
  }
  bool held() const { return m_held; }

 private:
  int m_fd;
  bool m_held = false;
};

// A JACK server under a name of its own; clients of this process reach it through
// JACK_DEFAULT_SERVER. Servers of one machine still share JACK's registry and metadata files in
// /dev/shm, and a server starting or stopping clears entries that a client of another one is
// opening at that moment: test servers of any process (other test runs, other clones) therefore
// run one at a time.
class JackServer : public ServerProcess {
 public:
  JackServer(int rate, int period)
      : m_lock("/tmp/tolvar-test-jack-server.lock"),
        m_name("tolvar" + std::to_string(getpid())),
        m_server("JACK_DEFAULT_SERVER", m_name.c_str()),
        m_reservation("JACK_NO_AUDIO_RESERVATION", "1") {
    if (!m_lock.held()) return;  // another test run's server outlived the wait
    const std::string r = std::to_string(rate), p = std::to_string(period);
    m_pid = fork();
    if (m_pid == 0) {
      execlp("jackd", "jackd", "--no-realtime", "-n", m_name.c_str(), "-d", "dummy", "-r",
             r.c_str(), "-p", p.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    m_ready = m_pid > 0 &&
              waitForFile("/dev/shm/jack_" + m_name + "_" + std::to_string(getuid()) + "_0", m_pid);
  }
  ~JackServer() { stop(); }
  // Whether another test's server held the machine's turn for longer than the wait.
  bool turnMissed() const { return !m_lock.held(); }

 private:
  MachineLock m_lock;  // released after the server has stopped
  std::string m_name;
  ScopedEnv m_server;
  ScopedEnv m_reservation;
};

// A stream's pace against a reference count over the same windows of two seconds (counted
// units per reference unit): what the stream does each time the reference advances, whatever
// pace a busy machine lets the reference keep. A window within 2% of `expected` ends the
// search, else the closest of the windows until the deadline (at least three): a busy machine
// can starve the stream for a moment.
template <typename Count, typename Reference>
double measuredRatio(Count count, Reference reference, double expected) {
  double best = 0;
  const Deadline deadline(std::chrono::seconds(30));
  for (int window = 0; window < 3 || !deadline.passed(); ++window) {
    const double c0 = static_cast<double>(count()), r0 = static_cast<double>(reference());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double c1 = static_cast<double>(count()), r1 = static_cast<double>(reference());
    if (r1 <= r0) continue;  // the reference stood still: nothing to compare with
    const double ratio = (c1 - c0) / (r1 - r0);
    if (std::fabs(ratio - expected) < std::fabs(best - expected)) best = ratio;
    if (std::fabs(best - expected) <= 0.02 * expected) break;
  }
  return best;
}

// A stream's rate in counted units a second (callbacks, frames), over windows of two seconds of
// the steady clock: its pace against the clock's seconds.
template <typename Count>
double measuredRate(Count count, double expectedPerSecond) {
  const auto seconds = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  return measuredRatio(count, seconds, expectedPerSecond);
}

// A second client of the JACK server of this process (JACK_DEFAULT_SERVER) that counts the
// frames of the cycles the server runs. A non-real-time server on a busy machine runs fewer
// cycles than its nominal rate; a stream that keeps pace with the server keeps pace with this.
// libjack is loaded at run time, as the sound library itself does: no build needs its headers.
class JackFrameCounter {
 public:
  JackFrameCounter() {
    m_library = dlopen("libjack.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!m_library) return;
    using Open = void* (*)(const char*, int, int*, ...);
    using SetProcess = int (*)(void*, int (*)(uint32_t, void*), void*);
    using Activate = int (*)(void*);
    const auto open = reinterpret_cast<Open>(dlsym(m_library, "jack_client_open"));
    const auto setProcess =
        reinterpret_cast<SetProcess>(dlsym(m_library, "jack_set_process_callback"));
    const auto activate = reinterpret_cast<Activate>(dlsym(m_library, "jack_activate"));
    m_close = reinterpret_cast<Close>(dlsym(m_library, "jack_client_close"));
    if (!open || !setProcess || !activate || !m_close) return;
    int status = 0;
    m_client = open("tolvar-cycle-counter", 0x01 /* JackNoStartServer */, &status);
    if (!m_client) return;
    m_running = setProcess(m_client, &JackFrameCounter::process, this) == 0 &&
                activate(m_client) == 0;
  }
  JackFrameCounter(const JackFrameCounter&) = delete;
  JackFrameCounter& operator=(const JackFrameCounter&) = delete;
  ~JackFrameCounter() {
    if (m_client) m_close(m_client);
    if (m_library) dlclose(m_library);
  }
  bool running() const { return m_running; }
  int64_t frames() const { return m_frames.load(); }

 private:
  using Close = int (*)(void*);
  static int process(uint32_t frames, void* self) {
    static_cast<JackFrameCounter*>(self)->m_frames += frames;
    return 0;
  }
  void* m_library = nullptr;
  void* m_client = nullptr;
  Close m_close = nullptr;
  bool m_running = false;
  std::atomic<int64_t> m_frames{0};
};

// A 440 Hz sine at half scale on both channels (48 kHz): what a recording of a live stream must
// hold.
class SineInstrument : public tolvar::Module {
 public:
  void processEvents(std::vector<::MIDIEvent>*, float**, float** out, uint32_t frames) override {
    for (uint32_t i = 0; i < frames; ++i) {
      out[0][i] = out[1][i] = 0.5f * static_cast<float>(std::sin(m_phase));
      m_phase += 2 * M_PI * 440.0 / 48000.0;
    }
  }

 private:
  double m_phase = 0;
};

}  // namespace tolvar::testing
