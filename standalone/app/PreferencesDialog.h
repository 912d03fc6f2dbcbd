#pragma once

// "Audio/MIDI Preferences": MIDI inputs, audio device, sample rate and block size, each choice
// sent at once through the engine commands. Audio is stopped while the dialog is up and started
// when it goes. Also the About box.

#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tolvar {

using EngineCommandFunction = int (*)(int code, void* p, int* out, int a, int b, int e, float x);

class PreferencesDialog {
 public:
  // Shows a message to the user; the default is an error box.
  using MessageFunction = std::function<void(const std::string& text)>;
  // command defaults to engineCommand; tests hand in their own, and their own message.
  explicit PreferencesDialog(EngineCommandFunction command = nullptr,
                             MessageFunction message = nullptr);
  ~PreferencesDialog();
  PreferencesDialog(const PreferencesDialog&) = delete;
  PreferencesDialog& operator=(const PreferencesDialog&) = delete;

  int run();
  void fillMIDIDeviceMenu(Gtk::Menu& menu);
  void fillAudioDeviceMenu(Gtk::Menu& menu);
  void fillSampleRateMenu(Gtk::Menu& menu);
  void fillBufferSizeMenu(Gtk::Menu& menu);
  void onMIDIDeviceToggled(int id, bool active);
  void onAudioDeviceToggled(int id, bool active);
  void onSampleRateToggled(int rate, bool active);
  void onBufferSizeToggled(int size, bool active);
  // Prepared for a stereo pair control the dialog does not offer; nothing calls them.
  void resetOutputStereoPair();
  void queryOutputStereoPair();

  const std::vector<Gtk::CheckMenuItem*>& midiItems() const { return m_midiItems; }
  const std::vector<Gtk::RadioMenuItem*>& audioItems() const { return m_audioItems; }
  const std::vector<Gtk::RadioMenuItem*>& rateItems() const { return m_rateItems; }
  const std::vector<Gtk::RadioMenuItem*>& sizeItems() const { return m_sizeItems; }
  void setMenus(Gtk::Menu* rateMenu, Gtk::Menu* sizeMenu) {
    m_rateMenu = rateMenu;
    m_sizeMenu = sizeMenu;
  }

 private:
  int send(int code, void* p = nullptr, int* out = nullptr, int a = 0, int b = 0, int e = 0);
  void fillIntegerMenu(Gtk::Menu& menu, int listCode, bool rates);
  // The values of a rate or size list as the layer gives them; false when it gives no list.
  bool listValues(int listCode, std::vector<int32_t>& values);
  // A hidden first member of a new radio group: it holds the selection while no listed value
  // is the current one, so no item claims to be chosen and every item can still be picked.
  Gtk::RadioButtonGroup& newRadioGroup(std::vector<Gtk::RadioButtonGroup>& groups);

  // After a device change: a rate the new device does not offer would leave it silent, so it
  // gets one it offers.
  void keepARateTheDeviceOffers(int id);
  std::string deviceLabel(int id) const;

  EngineCommandFunction m_command;
  MessageFunction m_message;
  std::map<int, std::string> m_audioLabels;
  std::unique_ptr<Gtk::MenuItem> m_noMIDIItem;
  std::vector<Gtk::CheckMenuItem*> m_midiItems;
  std::vector<Gtk::RadioButtonGroup> m_audioGroups;
  std::vector<Gtk::RadioMenuItem*> m_audioItems;
  std::vector<int32_t> m_stereoPairCounts;
  std::vector<Gtk::RadioButtonGroup> m_rateGroups;
  std::vector<Gtk::RadioMenuItem*> m_rateItems;
  std::vector<Gtk::RadioButtonGroup> m_sizeGroups;
  std::vector<Gtk::RadioMenuItem*> m_sizeItems;
  bool m_restart = false;
  Gtk::Menu* m_rateMenu = nullptr;
  Gtk::Menu* m_sizeMenu = nullptr;
  std::vector<std::unique_ptr<Gtk::RadioMenuItem>> m_placeholders;
};

// Builds, runs and destroys the About box.
void runAboutDialog();

}  // namespace tolvar
