#include "standalone/app/PreferencesDialog.h"

#include "common/Log.h"
#include "common/MessageBox.h"
#include "standalone/app/DeviceListRecords.h"
#include "standalone/app/EngineCommands.h"
#include "standalone/app/ProductNames.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace tolvar {

PreferencesDialog::PreferencesDialog(EngineCommandFunction command, MessageFunction message)
    : m_command(command ? command : &engineCommand), m_message(std::move(message)) {
  if (!m_message)
    m_message = [](const std::string& text) { showErrorMessage(nullptr, productName(), text); };
  bool playing = false;
  send(TE_ENGINE_AUDIO_ISPLAYING, &playing);
  if (playing) send(TE_ENGINE_AUDIO_STOP);
  // Closing always starts audio, also when it was not playing on opening.
  m_restart = true;
}

PreferencesDialog::~PreferencesDialog() {
  if (m_restart && send(TE_ENGINE_AUDIO_START) != TE_ENGINE_OK) {
    // Silence with no word would leave the user guessing.
    int bound = -1, rate = 0, size = 0;
    send(TE_ENGINE_AUDIODEVICE_GET, &bound);
    send(TE_ENGINE_AUDIODEVICE_SETTINGS_GET, &rate, &size);
    const std::string device = bound < 0 ? "no audio device" : deviceLabel(bound);
    logLine('E', "audio could not start on ", device, " at ", rate, " Hz, ", size, " frames");
    m_message("The sound could not start on " + device + " at " + std::to_string(rate) +
              " Hz with blocks of " + std::to_string(size) +
              " frames.\n\nChoose another audio device, sample rate or buffer size in "
              "Preferences; the log tells what the device answered.");
  }
  for (auto* i : m_midiItems) delete i;
  for (auto* i : m_audioItems) delete i;
  for (auto* i : m_rateItems) delete i;
  for (auto* i : m_sizeItems) delete i;
}

int PreferencesDialog::send(int code, void* p, int* out, int a, int b, int e) {
  return m_command(code, p, out, a, b, e, 0.0f);
}

int PreferencesDialog::run() {
  Gtk::Dialog dialog("Audio/MIDI Preferences", true);
  Gtk::Box* area = dialog.get_content_area();
  area->set_margin_top(10);
  area->set_margin_left(10);
  area->set_margin_bottom(10);
  area->set_margin_right(10);
  Gtk::MenuButton midiButton, audioButton, rateButton, sizeButton;
  Gtk::Menu midiMenu, audioMenu, rateMenu, sizeMenu;
  m_rateMenu = &rateMenu;
  m_sizeMenu = &sizeMenu;
  const std::pair<Gtk::MenuButton*, Gtk::Menu*> menus[] = {{&midiButton, &midiMenu},
                                                           {&audioButton, &audioMenu},
                                                           {&rateButton, &rateMenu},
                                                           {&sizeButton, &sizeMenu}};
  const char* labels[] = {"MIDI Devices", "Audio Device", "Sample Rate", "Buffer Size"};
  for (int i = 0; i < 4; ++i) {
    menus[i].first->set_label(labels[i]);
    if (i == 0) fillMIDIDeviceMenu(*menus[i].second);
    if (i == 1) fillAudioDeviceMenu(*menus[i].second);
    if (i == 2) fillSampleRateMenu(*menus[i].second);
    if (i == 3) fillBufferSizeMenu(*menus[i].second);
    menus[i].second->show_all();
    menus[i].first->set_popup(*menus[i].second);
    area->pack_start(*menus[i].first, Gtk::PACK_EXPAND_PADDING, 10);
    menus[i].first->show();
  }
  dialog.add_button("OK", 32);
  const int response = dialog.run();
  // The menus die with this frame; the items stay until the destructor.
  for (Gtk::Menu* m : {&midiMenu, &audioMenu, &rateMenu, &sizeMenu})
    for (Gtk::Widget* child : m->get_children()) m->remove(*child);
  m_rateMenu = nullptr;
  m_sizeMenu = nullptr;
  return response;
}

Gtk::RadioButtonGroup& PreferencesDialog::newRadioGroup(
    std::vector<Gtk::RadioButtonGroup>& groups) {
  groups.emplace_back();
  Gtk::RadioButtonGroup& group = groups.back();
  // The first member of a group starts active; this one is never shown.
  m_placeholders.push_back(std::make_unique<Gtk::RadioMenuItem>(group, ""));
  m_placeholders.back()->set_active(true);
  return group;
}

void PreferencesDialog::fillMIDIDeviceMenu(Gtk::Menu& menu) {
  int count = 0;
  if (send(TE_ENGINE_MIDIDEVICE_LIST, nullptr, &count, 0, 0) != TE_ENGINE_OK || count <= 0) {
    // An empty popup says nothing; this says why there is nothing to choose.
    m_noMIDIItem = std::make_unique<Gtk::MenuItem>("No MIDI input found");
    m_noMIDIItem->set_sensitive(false);
    menu.append(*m_noMIDIItem);
    return;
  }
  std::vector<std::pair<int32_t, int32_t>> used;
  send(TE_ENGINE_MIDIDEVICE_GETUSED, &used, nullptr, 0);
  std::vector<MIDIDeviceListEntry> entries(static_cast<size_t>(count));
  std::fill(entries.begin(), entries.end(), MIDIDeviceListEntry{});
  int filled = 0;
  if (send(TE_ENGINE_MIDIDEVICE_LIST, entries.data(), &filled, count, 0) != TE_ENGINE_OK) return;
  filled = std::clamp(filled, 0, count);
  for (int i = 0; i < filled; ++i) {
    const MIDIDeviceListEntry& e = entries[static_cast<size_t>(i)];
    // A name that fills its field has no terminator of its own.
    auto* item = new Gtk::CheckMenuItem(std::string(e.name, strnlen(e.name, sizeof e.name)));
    m_midiItems.push_back(item);
    const int id = e.id;
    if (std::any_of(used.begin(), used.end(), [&](const auto& u) { return u.first == id; }))
      item->set_active(true);
    item->signal_toggled().connect(
        [this, item, id] { onMIDIDeviceToggled(id, item->get_active()); });
    menu.append(*item);
  }
}

void PreferencesDialog::onMIDIDeviceToggled(int id, bool active) {
  send(TE_ENGINE_MIDIDEVICE_ENABLE, nullptr, nullptr, id, active ? 1 : -1, 1);
}

void PreferencesDialog::fillAudioDeviceMenu(Gtk::Menu& menu) {
  m_stereoPairCounts.clear();
  int count = 0;
  if (send(TE_ENGINE_AUDIODEVICE_LIST, nullptr, &count) != TE_ENGINE_OK || count <= 0) return;
  Gtk::RadioButtonGroup& group = newRadioGroup(m_audioGroups);
  int bound = -1;
  send(TE_ENGINE_AUDIODEVICE_GET, &bound);
  std::vector<AudioDeviceListEntry> entries(static_cast<size_t>(count));
  std::fill(entries.begin(), entries.end(), AudioDeviceListEntry{});
  int filled = 0;
  if (send(TE_ENGINE_AUDIODEVICE_LIST, entries.data(), &filled, count) != TE_ENGINE_OK) return;
  filled = std::clamp(filled, 0, count);
  for (int i = 0; i < filled; ++i) {
    const AudioDeviceListEntry& e = entries[static_cast<size_t>(i)];
    m_stereoPairCounts.push_back(e.maxOutputs / 2);
    const char* prefix = e.api == 20   ? "ALSA "
                         : e.api == 21 ? "PulseAudio "
                         : e.api == 22 ? "JACK "
                                       : "something ";
    auto* item =
        new Gtk::RadioMenuItem(group, prefix + std::string(e.name, strnlen(e.name, sizeof e.name)));
    m_audioItems.push_back(item);
    const int id = e.id;
    m_audioLabels[id] = item->get_label();
    if (id == bound) item->set_active(true);
    item->signal_toggled().connect(
        [this, item, id] { onAudioDeviceToggled(id, item->get_active()); });
    menu.append(*item);
  }
}

std::string PreferencesDialog::deviceLabel(int id) const {
  const auto it = m_audioLabels.find(id);
  return it != m_audioLabels.end() ? it->second : "audio device " + std::to_string(id);
}

bool PreferencesDialog::listValues(int listCode, std::vector<int32_t>& values) {
  values.clear();
  int count = 0;
  if (send(listCode, nullptr, &count) != TE_ENGINE_OK || count <= 0) return false;
  values.assign(static_cast<size_t>(count), 0);
  int filled = 0;
  if (send(listCode, values.data(), &filled, count) != TE_ENGINE_OK) return false;
  values.resize(static_cast<size_t>(std::clamp(filled, 0, count)));
  return true;
}

void PreferencesDialog::keepARateTheDeviceOffers(int id) {
  std::vector<int32_t> rates;
  if (!listValues(TE_ENGINE_AUDIODEVICE_SAMPLERATE_LIST, rates) || rates.empty()) return;
  int rate = 0, size = 0;
  send(TE_ENGINE_AUDIODEVICE_SETTINGS_GET, &rate, &size);
  if (std::find(rates.begin(), rates.end(), rate) != rates.end()) return;
  // The first rate offered, as a start-up with a rate the device does not offer takes it.
  logLine('W', deviceLabel(id), " does not offer ", rate, " Hz, using ", rates.front(), " Hz");
  send(TE_ENGINE_AUDIODEVICE_SETTINGS, nullptr, nullptr, rates.front(), size);
}

void PreferencesDialog::onAudioDeviceToggled(int id, bool active) {
  if (!active) return;
  if (send(TE_ENGINE_AUDIODEVICE_SET, nullptr, nullptr, id) == TE_ENGINE_OK) {
    logLine('I', "audio device chosen: ", deviceLabel(id));
    keepARateTheDeviceOffers(id);
  } else {
    logLine('E', "audio device refused: ", deviceLabel(id));
  }
  if (m_rateMenu) fillSampleRateMenu(*m_rateMenu);
  if (m_sizeMenu) fillBufferSizeMenu(*m_sizeMenu);
}

void PreferencesDialog::fillIntegerMenu(Gtk::Menu& menu, int listCode, bool rates) {
  auto& items = rates ? m_rateItems : m_sizeItems;
  for (Gtk::Widget* child : menu.get_children()) menu.remove(*child);
  for (auto* i : items) delete i;
  items.clear();
  std::vector<int32_t> values;
  if (!listValues(listCode, values)) return;
  int rate = 0, size = 0;
  send(TE_ENGINE_AUDIODEVICE_SETTINGS_GET, &rate, &size);
  Gtk::RadioButtonGroup& group = newRadioGroup(rates ? m_rateGroups : m_sizeGroups);
  const int current = rates ? rate : size;
  for (const int value : values) {
    auto* item = new Gtk::RadioMenuItem(group, std::to_string(value) + (rates ? " Hz" : ""));
    items.push_back(item);
    if (value == current) item->set_active(true);
    if (rates)
      item->signal_toggled().connect(
          [this, item, value] { onSampleRateToggled(value, item->get_active()); });
    else
      item->signal_toggled().connect(
          [this, item, value] { onBufferSizeToggled(value, item->get_active()); });
    menu.append(*item);
  }
  menu.show_all();
}

void PreferencesDialog::fillSampleRateMenu(Gtk::Menu& menu) {
  fillIntegerMenu(menu, TE_ENGINE_AUDIODEVICE_SAMPLERATE_LIST, true);
}

void PreferencesDialog::fillBufferSizeMenu(Gtk::Menu& menu) {
  fillIntegerMenu(menu, TE_ENGINE_AUDIODEVICE_BUFFERSIZE_LIST, false);
}

void PreferencesDialog::onSampleRateToggled(int rate, bool active) {
  if (!active) return;
  int currentRate = 0, size = 0;
  send(TE_ENGINE_AUDIODEVICE_SETTINGS_GET, &currentRate, &size);
  send(TE_ENGINE_AUDIODEVICE_SETTINGS, nullptr, nullptr, rate, size);
}

void PreferencesDialog::onBufferSizeToggled(int size, bool active) {
  if (!active) return;
  int rate = 0, currentSize = 0;
  send(TE_ENGINE_AUDIODEVICE_SETTINGS_GET, &rate, &currentSize);
  send(TE_ENGINE_AUDIODEVICE_SETTINGS, nullptr, nullptr, rate, size);
}

void PreferencesDialog::resetOutputStereoPair() {
  send(TE_ENGINE_AUDIODEVICE_OUTPUTSTEREOPAIR_SET, nullptr, nullptr, 0);
}

void PreferencesDialog::queryOutputStereoPair() {
  int pair = 0;
  send(TE_ENGINE_AUDIODEVICE_OUTPUTSTEREOPAIR_GET, &pair);
}

void runAboutDialog() {
  Gtk::AboutDialog about;
  about.set_version(std::to_string(2124));
  about.set_program_name(productName());
  about.set_comments(
      "This version number is for the standalone application,\nnot the product!\nSee settings "
      "tab for specific details.");
  about.set_copyright(productVendorName());
  about.run();
}

}  // namespace tolvar
