// The built module as a host sees it: opened with the dynamic loader, entered through
// clap_entry alone.

#include "engine/c64/C64MediaFixtures.h"
#include "engine/support/SignalTest.h"
#include "plugins/clap/ClapFixture.h"
#include "plugins/clap/ClapTestHost.h"
#include "plugins/clap/ClapPlugin.h"
#include "common/ParameterInfo.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

// Last: Xlib's macros clash with the test framework.
#include <X11/Xlib.h>
#include "standin_engine/EditorControls.h"
#include "standin_engine/XdndTestSource.h"

namespace tolvar::clap_testing {
namespace {

TEST(ClapModule, ExportsTheEntryUnderItsVersionAndNothingElse) {
  Module module(CLAP_MODULE_FILE);
  ASSERT_TRUE(module.entry()) << module.error();
  EXPECT_EQ(dlvsym(module.handle(), "clap_entry", "CLAP_ABI_1.0"), module.entry());
  EXPECT_EQ(dlvsym(module.handle(), "clap_entry", "CLAP_ABI_2.0"), nullptr);
  // The module's own code stays inside it.
  for (const char* name :
       {"_ZN6tolvar13clapEntryInitEPKc", "_ZN6tolvar11ODUNWrapper4initEmmPK17ProductDescriptori",
        "_ZN6tolvar19setSystemConfigRootERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
        "clapEntryInit", "g_clapBeforeEngineStart"})
    EXPECT_EQ(dlsym(module.handle(), name), nullptr) << name;
  const clap_plugin_entry_t* entry = module.entry();
  EXPECT_EQ(entry->clap_version.major, 1u);
  EXPECT_EQ(entry->clap_version.minor, 1u);
  EXPECT_EQ(entry->clap_version.revision, 8u);
  ASSERT_TRUE(entry->init(CLAP_MODULE_FILE));
  EXPECT_EQ(entry->get_factory("clap.plugin-factory-x"), nullptr);
  auto* factory =
      static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
  ASSERT_TRUE(factory);
  EXPECT_EQ(factory->get_plugin_count(factory), 1u);
  const clap_plugin_descriptor_t* d = factory->get_plugin_descriptor(factory, 0);
  EXPECT_STREQ(d->id, "com.Tolvarco.kelvatone C64");
  EXPECT_STREQ(d->features[0], "instrument");
  Host old({0, 9, 0});
  EXPECT_EQ(factory->create_plugin(factory, old.host(), d->id), nullptr);
  entry->deinit();
}

// The test build of the module, pointed at this machine's configuration by its environment.
struct ModuleMachine : ClapMachine {
  void SetUp() override {
    ClapMachine::SetUp();
    ASSERT_TRUE(module.entry()) << module.error();
    ASSERT_TRUE(module.entry()->init(CLAP_TEST_MODULE_FILE));
    factory = static_cast<const clap_plugin_factory_t*>(
        module.entry()->get_factory(CLAP_PLUGIN_FACTORY_ID));
    ASSERT_TRUE(factory);
  }
  void TearDown() override {
    for (const clap_plugin_t* p : plugins) p->destroy(p);
    plugins.clear();
    module.entry()->deinit();
    ClapMachine::TearDown();
  }
  const clap_plugin_t* start(Host& host) {
    const clap_plugin_t* p = factory->create_plugin(factory, host.host(),
                                                    factory->get_plugin_descriptor(factory, 0)->id);
    if (!p) return nullptr;
    plugins.push_back(p);
    if (!p->init(p) || !p->activate(p, 44100, 1, 256) || !p->start_processing(p)) return nullptr;
    return p;
  }
  std::vector<float> play(const clap_plugin_t* p, int key, std::vector<float>* right = nullptr) {
    Runner run(p, 256);
    EventList on, none;
    on.add(noteEvent(CLAP_EVENT_NOTE_ON, 17, static_cast<int16_t>(key), 3, 0.8));
    run.block(256, on);
    for (int b = 1; b < 44100 / 256; ++b) run.block(256, none);
    if (right) *right = run.right;
    return run.left;
  }

  testing::ScopedEnv root{"TOLVAR_TEST_SYSTEM_ROOT", system.path().c_str()};
  testing::ScopedEnv boxes{"TOLVAR_TEST_CONSOLE_BOXES", "1"};
  Module module{CLAP_TEST_MODULE_FILE};
  const clap_plugin_factory_t* factory = nullptr;
  std::vector<const clap_plugin_t*> plugins;
};

TEST_F(ModuleMachine, Note69ComesOutAt440HzOnBothChannelsAlike) {
  Host host;
  const clap_plugin_t* p = start(host);
  ASSERT_TRUE(p);
  std::vector<float> right;
  const std::vector<float> out = play(p, 69, &right);
  for (const std::vector<float>* channel : {&out, static_cast<const std::vector<float>*>(&right)}) {
    const std::vector<float> settled(channel->begin() + 4410, channel->end());
    EXPECT_NEAR(tolvar::test::peakFrequency(settled, 440.0, 20.0, 44100.0), 440.0, 0.88);
    EXPECT_GT(tolvar::test::toneAmplitude(settled, 440.0, 44100.0), 0.01);
  }
  EXPECT_EQ(out, right);
}

// Saved by an instance of this process (its parameters moved as the engine's editor would) and
// loaded into an instance of the module.
TEST_F(ModuleMachine, StateRoundTripRendersTheSameSamples) {
  clapEntryInit("");
  auto* local =
      static_cast<const clap_plugin_factory_t*>(clapEntryGetFactory(CLAP_PLUGIN_FACTORY_ID));
  Host h1, h2, h3;
  const clap_plugin_t* a =
      local->create_plugin(local, h1.host(), local->get_plugin_descriptor(local, 0)->id);
  ASSERT_TRUE(a && a->init(a) && a->activate(a, 44100, 1, 256) && a->start_processing(a));
  plugins.push_back(a);
  const clap_plugin_t* b = start(h2);
  const clap_plugin_t* c = start(h3);
  ASSERT_TRUE(b && c);
  morvane::testing::EngineLibrary engine{MORVANE_ENGINE_FILE};
  ASSERT_EQ(moveSoundParameters(*my_plug_t::from(a)->m_binding, engine), 4);
  auto* sa = static_cast<const clap_plugin_state_t*>(a->get_extension(a, CLAP_EXT_STATE));
  auto* sb = static_cast<const clap_plugin_state_t*>(b->get_extension(b, CLAP_EXT_STATE));
  OutStream saved;
  ASSERT_TRUE(sa->save(a, &saved.stream));
  InStream in(saved.data);
  ASSERT_TRUE(sb->load(b, &in.stream));
  const std::vector<float> played = play(a, 57);
  EXPECT_GT(peak(played), 0.01);
  EXPECT_EQ(played, play(b, 57));
  EXPECT_NE(played, play(c, 57)) << "the state made a difference";
}


// The module's editor in a window of the host's own, run by the host's timer.
struct EditorWindow {
  EditorWindow(const clap_plugin_t* plugin, Host& host) : p(plugin) {
    x = XOpenDisplay(nullptr);
    if (!x) return;
    parent = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 600, 450, 0, 0, 0);
    XMapWindow(x, parent);
    XSync(x, False);
    gui = static_cast<const clap_plugin_gui_t*>(p->get_extension(p, CLAP_EXT_GUI));
    timers = static_cast<const clap_plugin_timer_support_t*>(
        p->get_extension(p, CLAP_EXT_TIMER_SUPPORT));
    if (!gui || !timers || !gui->create(p, "x11", false)) return;
    created = true;
    clap_window_t window{};
    window.api = "x11";
    window.x11 = parent;
    if (!gui->set_parent(p, &window)) return;
    const auto registered = host.callsNamed("timer.register");
    if (registered.empty()) return;
    timer = static_cast<clap_id>(registered.back().b);
    Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(x, parent, &root, &up, &children, &count) && count == 1) editor = children[0];
    if (children) XFree(children);
  }
  ~EditorWindow() {
    if (created) gui->destroy(p);
    if (x) XCloseDisplay(x);
  }
  bool ready() const { return editor != 0; }
  void tick() { timers->on_timer(p, timer); }
  // A left click on one of the editor's buttons, given the editor's height.
  void click(morvane::editor::ButtonId id, int height) {
    int atX = 0, atY = 0;
    morvane::editor::buttonCentre(id, height, atX, atY);
    morvane::testing::sendLeftClick(x, editor, atX, atY);
  }

  const clap_plugin_t* p;
  Display* x = nullptr;
  Window parent = 0;
  Window editor = 0;
  const clap_plugin_gui_t* gui = nullptr;
  const clap_plugin_timer_support_t* timers = nullptr;
  bool created = false;
  clap_id timer = CLAP_INVALID_ID;
};

// A host that destroys its window before it closes the editor, with Xlib's default (fatal) error
// handler in place, lives on.
TEST_F(ModuleMachine, ClosingTheEditorAfterTheHostsWindowIsGoneKeepsTheHostAlive) {
  morvane::testing::VirtualDisplay display;
  if (!display.running()) GTEST_SKIP() << "no Xvfb could start";
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        XSetErrorHandler(nullptr);
        Host host;
        const clap_plugin_t* p = start(host);
        if (!p) std::_Exit(3);
        {
          EditorWindow window(p, host);
          if (!window.ready()) std::_Exit(4);
          window.tick();
          XDestroyWindow(window.x, window.parent);
          XSync(window.x, False);
          window.tick();
        }
        p->destroy(p);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A PSID dropped on the editor window plays: its 440 Hz note, one every 50 frames of PAL video.
TEST_F(ModuleMachine, APsidDroppedOnTheEditorPlaysAtItsPitchAndTempo) {
  morvane::testing::VirtualDisplay display;
  if (!display.running()) GTEST_SKIP() << "no Xvfb could start";
  morvane::testing::EngineLibrary engine{MORVANE_ENGINE_FILE};
  Host host;
  const clap_plugin_t* p = start(host);
  ASSERT_TRUE(p);
  EditorWindow window(p, host);
  ASSERT_TRUE(window.ready());
  const std::vector<uint8_t> bytes = c64fixture::psid(false);
  const std::string tune =
      product.write("dropped tune.sid", std::string(bytes.begin(), bytes.end()));
  morvane::testing::XdndSource source;
  ASSERT_TRUE(source.ready());
  const auto out = source.drop(window.editor, "file://" + product.path() + "/dropped%20tune.sid\r\n",
                               [&] { window.tick(); });
  EXPECT_TRUE(out.statusAccepts);
  ASSERT_TRUE(out.finished);
  EXPECT_TRUE(out.finishedAccepted);
  EXPECT_EQ(engine.editorStatus(window.editor), "Test tune (dropped tune.sid)");

  constexpr double kRate = 44100.0;
  Runner run(p, 256);
  EventList none;
  for (int b = 0; b < int(4.2 * kRate) / 256; ++b) run.block(256, none);
  EXPECT_EQ(run.left, run.right);
  const double period =
      double(c64fixture::kFrameCycles) * c64fixture::kCallsPerNote / c64fixture::kPalClock;
  const c64fixture::Measured m = c64fixture::measureNotes(run.left, kRate, period);
  ASSERT_GE(m.onsets.size(), 3u) << "too few notes to measure the tempo";
  for (size_t i = 1; i < m.onsets.size(); ++i)
    EXPECT_NEAR(m.onsets[i] - m.onsets[i - 1], period, 0.01 * period) << "note " << i;
  ASSERT_FALSE(m.pitches.empty());
  for (double hz : m.pitches) EXPECT_NEAR(hz, c64fixture::kToneHz, 0.005 * c64fixture::kToneHz);
}

// A file the instrument cannot play: the drop is finished as refused, the editor says why, and
// the instance stays silent.
TEST_F(ModuleMachine, ARefusedDropShowsItsReasonInTheEditor) {
  morvane::testing::VirtualDisplay display;
  if (!display.running()) GTEST_SKIP() << "no Xvfb could start";
  morvane::testing::EngineLibrary engine{MORVANE_ENGINE_FILE};
  Host host;
  const clap_plugin_t* p = start(host);
  ASSERT_TRUE(p);
  EditorWindow window(p, host);
  ASSERT_TRUE(window.ready());
  const std::string bad = product.write(
      "none.sid", "PSID" + std::string("\x00\x02\x00\x7C", 4) + std::string(0x7C + 20, '\0'));
  morvane::testing::XdndSource source;
  ASSERT_TRUE(source.ready());
  const auto out = source.drop(window.editor, "file://" + bad + "\r\n", [&] { window.tick(); });
  ASSERT_TRUE(out.finished);
  EXPECT_FALSE(out.finishedAccepted);
  EXPECT_EQ(engine.editorStatus(window.editor),
            "cannot play none.sid: SID tune refused: no songs");
  Runner run(p, 256);
  EventList none;
  for (int b = 0; b < 44100 / 256; ++b) run.block(256, none);
  EXPECT_LT(peak(run.left), 1e-4);
}

// The editor's capture bar while a tune plays: its buttons step through the segments, convert
// one and export it through the save dialog, and the status line tells each result.
TEST_F(ModuleMachine, TheEditorsCaptureButtonsStepConvertAndExport) {
  morvane::testing::VirtualDisplay display;
  if (!display.running()) GTEST_SKIP() << "no Xvfb could start";
  morvane::testing::EngineLibrary engine{MORVANE_ENGINE_FILE};
  ASSERT_TRUE(engine.dialogPrograms);
  Host host;
  const clap_plugin_t* p = start(host);
  ASSERT_TRUE(p);
  EditorWindow window(p, host);
  ASSERT_TRUE(window.ready());
  const std::vector<uint8_t> bytes = c64fixture::psid(false);
  product.write("tune.sid", std::string(bytes.begin(), bytes.end()));
  morvane::testing::XdndSource source;
  ASSERT_TRUE(source.ready());
  const auto dropped = source.drop(window.editor, "file://" + product.path() + "/tune.sid\r\n",
                                   [&] { window.tick(); });
  ASSERT_TRUE(dropped.finishedAccepted);
  // Four seconds of the tune: its gate opens every 50 frames, so each segment is one note.
  Runner run(p, 256);
  EventList none;
  for (int b = 0; b < 4 * 44100 / 256; ++b) run.block(256, none);

  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(window.x, window.editor, &attributes));
  auto status = [&] { return engine.editorStatus(window.editor); };
  // Clicks a button and ticks the host's timer until the status line starts with `wanted`.
  auto press = [&](morvane::editor::ButtonId id, const std::string& wanted) {
    window.click(id, attributes.height);
    const tolvar::testing::Deadline deadline(std::chrono::seconds(30));
    while (status().rfind(wanted, 0) != 0 && !deadline.passed()) window.tick();
    return status();
  };
  using namespace morvane::editor;
  EXPECT_EQ(press(kForward, "segment 2"), "segment 2: 00:01 - 50 Frames [75:124] CH:1");
  EXPECT_EQ(press(kForwardTen, "segment 12"), "segment 12: Not a full frame!");
  EXPECT_EQ(press(kBackTen, "segment 2:"), "segment 2: 00:01 - 50 Frames [75:124] CH:1");
  EXPECT_EQ(press(kBack, "segment 1"), "segment 1: 00:00 - 50 Frames [25:74] CH:1");
  EXPECT_EQ(press(kConvert, "segment 1 "), "segment 1 converted into step sequences");

  // The save dialog names the file; the export writes the selected segment there, one delay
  // for each of its 50 frames besides the opening and closing ones.
  const std::string answer = product.file("answer");
  const std::string dialog =
      product.write("zenity", "#!/bin/sh\ncat '" + answer + "'\n");
  chmod(dialog.c_str(), 0755);
  engine.dialogPrograms(dialog.c_str(), product.file("no-kdialog").c_str());
  const std::string exported = product.file("first note.vgmx");
  std::ofstream(answer) << exported << "\n";
  EXPECT_EQ(press(kExport, "exported"), "exported the capture to " + exported);
  const std::string document = testing::readAll(exported);
  size_t delays = 0;
  for (size_t at = document.find("<D "); at != std::string::npos; at = document.find("<D ", at + 1))
    ++delays;
  EXPECT_EQ(delays, 52u);
  EXPECT_NE(document.find("</VGM>"), std::string::npos);

  const std::string nowhere = product.path() + "/no such folder/x.vgmx";
  std::ofstream(answer) << nowhere << "\n";
  EXPECT_EQ(press(kExport, "cannot export"),
            "cannot export the capture to " + nowhere + ": No such file or directory");
  engine.dialogPrograms("", "");

  EXPECT_EQ(press(kAsidOutput, "ASID output"),
            "ASID output of media SID 1 (chip 13), but the CLAP host carries no System Exclusive");
  EXPECT_EQ(press(kAsidInput, "ASID input"),
            "ASID input on, but the CLAP host carries no System Exclusive");
  EXPECT_EQ(press(kSecondSid, "second"),
            "second media SID at $D420 for programs opened from now on");
  EXPECT_EQ(press(kClear, "capture cleared"), "capture cleared");
  // The tune stopped with the conversion: the capture stays empty, and converting it is refused.
  EXPECT_EQ(press(kConvert, "cannot convert"), "cannot convert segment 1: it holds no note");
}

// A note held while the capture bar's Convert and Export run on a long capture: the audio thread
// hands the segment over at a block's start, and the rest is done with every lock free, so the
// note plays on while the file is written. A block that finds the instance locked is silent to the
// last sample; a sounding note never is.
TEST_F(ModuleMachine, AHeldNotePlaysOnWhileTheCaptureIsConvertedAndExported) {
  morvane::testing::VirtualDisplay display;
  if (!display.running()) GTEST_SKIP() << "no Xvfb could start";
  morvane::testing::EngineLibrary engine{MORVANE_ENGINE_FILE};
  ASSERT_TRUE(engine.dialogPrograms);
  Host host;
  const clap_plugin_t* p = start(host);
  ASSERT_TRUE(p);
  void* engineInstance = my_plug_t::from(p)->m_binding->engineInstance();
  EditorWindow window(p, host);
  ASSERT_TRUE(window.ready());
  const std::vector<uint8_t> bytes = c64fixture::psid(false);
  product.write("tune.sid", std::string(bytes.begin(), bytes.end()));
  morvane::testing::XdndSource source;
  ASSERT_TRUE(source.ready());
  ASSERT_TRUE(
      source
          .drop(window.editor, "file://" + product.path() + "/tune.sid\r\n", [&] { window.tick(); })
          .finishedAccepted);
  // 40 seconds of the tune: 2,000 frames. Past its last segment the selection is all of them.
  Runner run(p, 256);
  EventList none;
  for (int b = 0; b < 40 * 44100 / 256; ++b) run.block(256, none);
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(window.x, window.editor, &attributes));
  auto status = [&] { return engine.editorStatus(window.editor); };
  auto press = [&](morvane::editor::ButtonId id, const std::string& wanted) {
    window.click(id, attributes.height);
    const tolvar::testing::Deadline deadline(std::chrono::seconds(60));
    while (status().find(wanted) == std::string::npos && !deadline.passed()) window.tick();
    return status();
  };
  using namespace morvane::editor;
  for (int i = 0; i < 5; ++i) press(kForwardTen, "segment " + std::to_string(10 * i + 11));
  ASSERT_EQ(status(), "segment 51: Not a full frame!");

  // The audio thread plays the held note block after block, a little faster than real time.
  std::atomic<bool> stop{false}, measuring{false};
  enum Phase { kConverting, kExporting, kAfter };
  std::atomic<int> blocks{0}, measured{0}, phase{kAfter};
  std::atomic<int> silent[3] = {0, 0, 0};
  std::thread audio([&] {
    Runner held(p, 256);
    EventList on;
    on.add(noteEvent(CLAP_EVENT_NOTE_ON, 0, 69, 1, 0.8));
    held.block(256, on);
    while (!stop.load()) {
      held.left.clear();
      held.right.clear();
      held.out.clear();
      held.block(256, none);
      if (measuring.load()) {
        ++measured;
        if (peak(held.left) == 0.0) ++silent[phase.load()];
      }
      ++blocks;
      // A host that leaves little time between blocks.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  const tolvar::testing::Deadline settle(std::chrono::seconds(30));
  while (blocks.load() < 40 && !settle.passed())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const uint64_t busyBefore = engine.counts(engineInstance).busyBlocks;
  measuring = true;
  const std::string answer = product.file("answer");
  const std::string dialog = product.write("zenity", "#!/bin/sh\ncat '" + answer + "'\n");
  chmod(dialog.c_str(), 0755);
  engine.dialogPrograms(dialog.c_str(), product.file("no-kdialog").c_str());
  const std::string exported = product.file("whole capture.vgmx");
  std::ofstream(answer) << exported << "\n";
  std::vector<std::string> said;
  constexpr int kPresses = 3;  // of each button
  for (int round = 0; round < kPresses; ++round) {
    phase = kConverting;
    said.push_back(press(kConvert, "converted"));
    phase = kExporting;
    said.push_back(press(kExport, "exported the capture to " + exported));
    phase = kAfter;
    std::remove(exported.c_str());
  }
  const int before = measured.load();
  const tolvar::testing::Deadline after(std::chrono::seconds(30));
  while (measured.load() < before + 20 && !after.passed())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  audio.join();
  engine.dialogPrograms("", "");
  for (const std::string& text : said)
    EXPECT_TRUE(text.find("converted") != std::string::npos ||
                text == "exported the capture to " + exported)
        << text;
  EXPECT_GT(measured.load(), 20);
  // The audio thread itself takes the segment at a block's start and puts the converted
  // sequences in at another, and the editor's picture comes with a block: an export meets no
  // lock. A conversion takes the lock only for a survey of its routes (microseconds), as a block
  // ends. That is real time, measured in the normal build.
  if (!tolvar::testing::kSanitizedBuild) {
    EXPECT_EQ(silent[kConverting].load(), 0) << "silent blocks, of " << measured.load();
  }
  EXPECT_EQ(silent[kExporting].load(), 0) << "silent blocks, of " << measured.load();
  EXPECT_EQ(silent[kAfter].load(), 0) << "silent blocks, of " << measured.load();
  EXPECT_EQ(engine.counts(engineInstance).busyBlocks - busyBefore, uint64_t{0});
}

}  // namespace
}  // namespace tolvar::clap_testing
