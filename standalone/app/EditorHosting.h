#pragma once

// Pieces of the instrument slot's editor hosting: the file-dialog manager polled from the slot's
// 1000 ms timer, and the map between the GLib timers started for the engine and the engine's own
// timer ids.

#include "common/FileDialog.h"
#include "standalone/app/Application.h"

#include <map>

namespace tolvar {

constexpr int kDialogPollPeriodMs = 1000;

class FileDialogPoll : public PFileDialogManager {
 public:
  bool isDialogIdle(const char*, const char*, const tvgstring&, bool, void*) override {
    return m_dialog == nullptr;
  }
  void runDialog(FileDialogProcess* dialog, FileDialogCompletion* completion) override;
  void cancelDialog() override;
  // One tick of the poll timer: a finished dialog hands its selection to the completion.
  void poll();
  bool running() const { return m_dialog != nullptr; }

 private:
  FileDialogProcess* m_dialog = nullptr;
  FileDialogCompletion m_completion;
};

class EngineTimers {
 public:
  // Starts a GLib timer for the engine's timer engineId; answers the host id.
  int start(TimerListener* listener, int engineId, int periodMs);
  // Stops the first timer (in host-id order) of that engine id; nothing when there is none.
  void stop(TimerListener* listener, int engineId);
  // Stops every timer in the map.
  void stopAll(TimerListener* listener);
  bool engineIdFor(int hostId, int& engineId) const;
  size_t size() const { return m_map.size(); }

 private:
  std::map<int, int> m_map;  // host id -> engine id
};

}  // namespace tolvar
