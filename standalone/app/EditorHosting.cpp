#include "standalone/app/EditorHosting.h"

namespace tolvar {

void FileDialogPoll::runDialog(FileDialogProcess* dialog, FileDialogCompletion* completion) {
  m_dialog = dialog;
  m_completion = completion ? *completion : FileDialogCompletion();
}

void FileDialogPoll::cancelDialog() {
  m_dialog = nullptr;
  m_completion = nullptr;
}

void FileDialogPoll::poll() {
  if (!m_dialog) return;
  std::vector<tvgstring> selection;
  if (m_dialog->poll(&selection)) return;
  // The process object is gone; the completion may start the next dialog.
  m_dialog = nullptr;
  FileDialogCompletion completion = std::move(m_completion);
  m_completion = nullptr;
  if (completion) completion(selection);
}

int EngineTimers::start(TimerListener* listener, int engineId, int periodMs) {
  const int hostId = Application::instance().addTimer(listener, periodMs);
  m_map[hostId] = engineId;
  return hostId;
}

void EngineTimers::stop(TimerListener* listener, int engineId) {
  for (auto it = m_map.begin(); it != m_map.end(); ++it) {
    if (it->second != engineId) continue;
    Application::instance().removeTimer(listener, it->first);
    m_map.erase(it);
    return;
  }
}

void EngineTimers::stopAll(TimerListener* listener) {
  for (const auto& [hostId, engineId] : m_map)
    Application::instance().removeTimer(listener, hostId);
  m_map.clear();
}

bool EngineTimers::engineIdFor(int hostId, int& engineId) const {
  auto it = m_map.find(hostId);
  if (it == m_map.end()) return false;
  engineId = it->second;
  return true;
}

}  // namespace tolvar
