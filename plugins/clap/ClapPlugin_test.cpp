#include "plugins/clap/ClapPlugin.h"

#include "common/ParameterInfo.h"
#include "common/TestTiming.h"
#include "engine/support/SignalTest.h"
#include "plugins/clap/ClapFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

// Last: Xlib's macros clash with the test framework.
#include <X11/Xlib.h>

namespace tolvar::clap_testing {
namespace {

const clap_plugin_factory_t* factory() {
  clapEntryInit("");
  return static_cast<const clap_plugin_factory_t*>(clapEntryGetFactory(CLAP_PLUGIN_FACTORY_ID));
}

// ---- entry, factory, descriptor (no engine needed)

TEST(ClapEntry, FactoryOnlyForItsExactId) {
  clapEntryInit(nullptr);
  EXPECT_NE(clapEntryGetFactory("clap.plugin-factory"), nullptr);
  for (const char* id :
       {"clap.plugin-factory.", "CLAP.PLUGIN-FACTORY", "clap.preset-discovery-factory/2", ""})
    EXPECT_EQ(clapEntryGetFactory(id), nullptr) << id;
  EXPECT_EQ(clapEntryGetFactory(nullptr), nullptr);
}

TEST(ClapEntry, OneInstrumentDescribedByTheProductRecord) {
  const clap_plugin_factory_t* f = factory();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->get_plugin_count(f), 1u);
  const clap_plugin_descriptor_t* d = f->get_plugin_descriptor(f, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(f->get_plugin_descriptor(f, 7), d);
  EXPECT_EQ(d->clap_version.major, 1u);
  EXPECT_EQ(d->clap_version.minor, 1u);
  EXPECT_EQ(d->clap_version.revision, 8u);
  EXPECT_STREQ(d->id, "com.Tolvarco.kelvatone C64");
  EXPECT_STREQ(d->name, "kelvatone C64");
  EXPECT_STREQ(d->vendor, "Tolvarco");
  EXPECT_STREQ(d->version, "2.1.2.4");
  EXPECT_STREQ(d->description, "Classic 8bit computer of the muricas");
  EXPECT_STREQ(d->url, d->support_url);
  ASSERT_TRUE(d->features);
  EXPECT_STREQ(d->features[0], "instrument");
  EXPECT_EQ(d->features[1], nullptr);
}

TEST(ClapEntry, CreateRefusesOtherIdsAndPreReleaseHosts) {
  const clap_plugin_factory_t* f = factory();
  const char* id = f->get_plugin_descriptor(f, 0)->id;
  struct Case {
    clap_version_t version;
    const char* id;
    bool created;
  } cases[] = {
      {{0, 9, 0}, id, false},
      {{1, 1, 8}, "com.Tolvarco.other product", false},
      {{1, 1, 8}, "com.Tolvarco.kelvatone C6", false},
      {{1, 1, 8}, nullptr, false},
      {{1, 0, 0}, id, true},
      {{1, 2, 2}, id, true},
  };
  for (const Case& c : cases) {
    Host host(c.version);
    const clap_plugin_t* p = f->create_plugin(f, host.host(), c.id);
    EXPECT_EQ(p != nullptr, c.created)
        << c.version.major << "." << c.version.minor << " " << (c.id ? c.id : "null");
    if (p) {
      EXPECT_EQ(p->desc, f->get_plugin_descriptor(f, 0));
      // Not initialised: nothing was asked of the host yet, and without an engine the life
      // cycle refuses to start.
      EXPECT_TRUE(host.asked().empty());
      EXPECT_FALSE(p->activate(p, 48000, 1, 512));
      EXPECT_FALSE(p->start_processing(p));
      p->deactivate(p);
      p->destroy(p);
    }
  }
}

TEST(ClapEntry, StaticExtensionsDescribeTheInstrumentsPorts) {
  const clap_plugin_factory_t* f = factory();
  Host host;
  const clap_plugin_t* p = f->create_plugin(f, host.host(), f->get_plugin_descriptor(f, 0)->id);
  ASSERT_TRUE(p);
  auto* audio =
      static_cast<const clap_plugin_audio_ports_t*>(p->get_extension(p, CLAP_EXT_AUDIO_PORTS));
  auto* notes =
      static_cast<const clap_plugin_note_ports_t*>(p->get_extension(p, CLAP_EXT_NOTE_PORTS));
  ASSERT_TRUE(audio && notes);
  EXPECT_EQ(audio->count(p, true), 0u);
  EXPECT_EQ(audio->count(p, false), 1u);
  clap_audio_port_info_t a{};
  EXPECT_FALSE(audio->get(p, 0, true, &a));
  EXPECT_FALSE(audio->get(p, 1, false, &a));
  ASSERT_TRUE(audio->get(p, 0, false, &a));
  EXPECT_EQ(a.id, 0u);
  EXPECT_STREQ(a.name, "main");
  EXPECT_EQ(a.flags, CLAP_AUDIO_PORT_IS_MAIN);
  EXPECT_EQ(a.channel_count, 2u);
  EXPECT_STREQ(a.port_type, "stereo");
  EXPECT_EQ(a.in_place_pair, CLAP_INVALID_ID);

  EXPECT_EQ(notes->count(p, true), 1u);
  EXPECT_EQ(notes->count(p, false), 0u);
  clap_note_port_info_t n{};
  EXPECT_FALSE(notes->get(p, 0, false, &n));
  EXPECT_FALSE(notes->get(p, 1, true, &n));
  ASSERT_TRUE(notes->get(p, 0, true, &n));
  EXPECT_EQ(n.supported_dialects, 0xFu);
  EXPECT_EQ(n.preferred_dialect, CLAP_NOTE_DIALECT_CLAP);
  EXPECT_STREQ(n.name, "My Port Name");

  auto* latency = static_cast<const clap_plugin_latency_t*>(p->get_extension(p, CLAP_EXT_LATENCY));
  ASSERT_TRUE(latency);
  EXPECT_EQ(latency->get(p), 0u);
  auto* voices =
      static_cast<const clap_plugin_voice_info_t*>(p->get_extension(p, CLAP_EXT_VOICE_INFO));
  clap_voice_info_t v{};
  ASSERT_TRUE(voices && voices->get(p, &v));
  EXPECT_EQ(v.voice_count, 12u);
  EXPECT_EQ(v.voice_capacity, 12u);
  EXPECT_EQ(v.flags, CLAP_VOICE_INFO_SUPPORTS_OVERLAPPING_NOTES);

  auto* gui = static_cast<const clap_plugin_gui_t*>(p->get_extension(p, CLAP_EXT_GUI));
  ASSERT_TRUE(gui);
  EXPECT_TRUE(gui->is_api_supported(p, "x11", false));
  EXPECT_TRUE(gui->is_api_supported(p, "x11", true));
  EXPECT_FALSE(gui->is_api_supported(p, "wayland", false));
  EXPECT_FALSE(gui->is_api_supported(p, "win32", false));
  const char* api = nullptr;
  bool floating = true;
  EXPECT_TRUE(gui->get_preferred_api(p, &api, &floating));
  EXPECT_STREQ(api, "x11");
  EXPECT_FALSE(floating);
  EXPECT_FALSE(gui->can_resize(p));
  EXPECT_FALSE(gui->set_size(p, 100, 100));
  clap_gui_resize_hints_t hints{};
  EXPECT_FALSE(gui->get_resize_hints(p, &hints));
  EXPECT_FALSE(gui->set_transient(p, nullptr));

  for (const char* id :
       {"clap.latency", "clap.audio-ports", "clap.note-ports", "clap.params", "clap.state",
        "clap.gui", "clap.voice-info", "clap.posix-fd-support", "clap.timer-support"})
    EXPECT_NE(p->get_extension(p, id), nullptr) << id;
  for (const char* id : {"clap.render", "clap.note-name", "clap.params.", "clap.tail", ""})
    EXPECT_EQ(p->get_extension(p, id), nullptr) << id;
  p->destroy(p);
}

TEST(ClapEntry, RawMidiCopyKeepsOnlyFlaggedEventsUpTo1024) {
  auto list = std::make_unique<EngineHostEventList>();
  list->count = 2048;
  for (uint32_t i = 0; i < 2048; ++i) {
    EngineEvent& e = list->events[i];
    e.flags = (i % 2 == 0) ? 1 : 0;
    e.status = 0x90;
    e.data1 = static_cast<uint8_t>(i & 0x7F);
    e.data2 = 100;
    e.offset = i;
  }
  std::vector<uint8_t> block(16392, 0xEE);
  my_plug_t::copyMidiEvents(*list, block.data());
  uint64_t count = 0;
  std::memcpy(&count, block.data(), 8);
  EXPECT_EQ(count, 1024u);
  for (uint64_t r : {uint64_t(0), uint64_t(1), uint64_t(1023)}) {
    const uint8_t* rec = block.data() + 8 + 16 * r;
    EXPECT_EQ(rec[0], 0x90);
    EXPECT_EQ(rec[1], static_cast<uint8_t>((2 * r) & 0x7F));
    EXPECT_EQ(rec[2], 100);
    EXPECT_EQ(rec[3], 0);
    int32_t offset = 0;
    std::memcpy(&offset, rec + 4, 4);
    EXPECT_EQ(offset, static_cast<int32_t>(2 * r));
    for (int b = 8; b < 16; ++b) EXPECT_EQ(rec[b], 0);
  }
}

// ---- with the stand-in engine

struct Plugin : ClapMachine {
  void SetUp() override {
    ClapMachine::SetUp();
    f = factory();
    ASSERT_TRUE(engine.entry);
  }
  void TearDown() override {
    engine.fail(-1, 0);
    for (const clap_plugin_t* p : plugins) p->destroy(p);
    ClapMachine::TearDown();
  }
  const clap_plugin_t* create(Host& h) {
    const clap_plugin_t* p = f->create_plugin(f, h.host(), f->get_plugin_descriptor(f, 0)->id);
    if (p) plugins.push_back(p);
    return p;
  }
  // Created, initialised, activated at rate and started.
  const clap_plugin_t* running(Host& h, double rate = 48000, uint32_t block = 512) {
    const clap_plugin_t* p = create(h);
    if (!p || !p->init(p) || !p->activate(p, rate, 1, block) || !p->start_processing(p)) {
      ADD_FAILURE() << "plug-in did not start";
      return p;
    }
    return p;
  }
  template <typename T>
  const T* ext(const clap_plugin_t* p, const char* id) {
    return static_cast<const T*>(p->get_extension(p, id));
  }
  static my_plug_t* inner(const clap_plugin_t* p) { return my_plug_t::from(p); }
  // Events of a params flush, left in the plug-in's list for the next block.
  const EngineHostEventList& flushed(const clap_plugin_t* p, const EventList& events) {
    OutputList out;
    ext<clap_plugin_params_t>(p, CLAP_EXT_PARAMS)->flush(p, events.input(), out.output());
    return inner(p)->eventList();
  }
  uint32_t firstParameter(const clap_plugin_t* p) {
    auto* params = ext<clap_plugin_params_t>(p, CLAP_EXT_PARAMS);
    clap_param_info_t info{};
    EXPECT_TRUE(params->get_info(p, 0, &info));
    return info.id;
  }

  const clap_plugin_factory_t* f = nullptr;
  morvane::testing::EngineLibrary engine{MORVANE_ENGINE_FILE};
  std::vector<const clap_plugin_t*> plugins;
};

TEST_F(Plugin, InitAsksForTheHostExtensionsInOrder) {
  Host host;
  const clap_plugin_t* p = create(host);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->init(p));
  const std::vector<std::string> expected{
      "clap.log",          "clap.thread-check", "clap.latency", "clap.voice-info",
      "clap.state",        "clap.params",       "clap.gui",     "clap.posix-fd-support",
      "clap.timer-support"};
  EXPECT_EQ(host.asked(), expected);
  EngineTransport* t = inner(p)->m_transport;
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tempo, 120.0);
  EXPECT_EQ(t->timeSigNumerator, 4);
  EXPECT_EQ(t->timeSigDenominator, 4);
  EXPECT_EQ(t->blockFrames, 256);
  EXPECT_TRUE(p->activate(p, 48000.7, 32, 777));
  EXPECT_EQ(inner(p)->sampleRate(), 48000u);
  EXPECT_EQ(inner(p)->maxBlock(), 777u);
  EXPECT_TRUE(inner(p)->active());
  EXPECT_TRUE(p->start_processing(p));
  p->stop_processing(p);
  p->reset(p);
  p->deactivate(p);
  EXPECT_FALSE(inner(p)->active());
}

TEST_F(Plugin, LifeCycleCallsAreLoggedInOrder) {
  Host host;
  const clap_plugin_t* p = create(host);
  ASSERT_TRUE(p->init(p));
  ASSERT_TRUE(p->activate(p, 48000, 1, 512));
  ASSERT_TRUE(p->start_processing(p));
  ext<clap_plugin_params_t>(p, CLAP_EXT_PARAMS)->count(p);
  p->stop_processing(p);
  p->reset(p);
  p->deactivate(p);
  plugins.clear();
  p->destroy(p);
  const std::string log = testing::readAll(
      home.path() + "/.config/Tolvar/kelvatone C64/kelvatone C64_CLAP_clap_tests.log");
  size_t at = 0;
  for (const char* line :
       {"activate()", "start_processing()", "prepHostParams()", "stop_processing()", "reset()",
        "stop_processing()", "deactivate()", "close()"}) {
    const size_t found = log.find(std::string(":") + line + "\n", at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found + 1;
  }
}

// Events dropped in a flood (never a note-off) are counted on the audio thread and written to
// the log on the main thread, once, when the plug-in is deactivated.
TEST_F(Plugin, EventsDroppedInAFloodAreLoggedOnDeactivation) {
  Host host;
  const clap_plugin_t* p = running(host);
  Runner run(p, 512);
  EventList events;
  const int pressure = 7000;
  for (int i = 0; i < pressure; ++i) events.add(midiEvent(uint32_t(i / 14), 0xA0, 20, 0));
  run.block(512, events);
  p->stop_processing(p);
  p->deactivate(p);
  const std::string log = testing::readAll(
      home.path() + "/.config/Tolvar/kelvatone C64/kelvatone C64_CLAP_clap_tests.log");
  const uint32_t kept = kEngineEventListCapacity + EventCarry::kCapacity;
  const std::string line =
      "Too many events: " + std::to_string(pressure - kept) + " dropped (no note-off among them)";
  const size_t found = log.find(line);
  EXPECT_NE(found, std::string::npos) << log;
  EXPECT_EQ(log.find("Too many events", found + 1), std::string::npos) << "logged once";
}

TEST_F(Plugin, AFailedEngineStartFailsInitAndTheLifeCycleStaysOff) {
  Host host;
  engine.fail(kMorvaneCreate, 0);
  const clap_plugin_t* p = create(host);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(p->init(p));
  ::testing::internal::GetCapturedStdout();
  engine.fail(-1, 0);
  EXPECT_EQ(inner(p)->m_transport, nullptr);
  EXPECT_FALSE(p->activate(p, 48000, 1, 512));
  EXPECT_FALSE(p->start_processing(p));
  // A host that processes anyway gets silence, not a crash.
  EventList events;
  events.add(noteEvent(CLAP_EVENT_NOTE_ON, 0, 69, 1));
  Runner run(p, 512);
  std::fill(run.left.begin(), run.left.end(), 1.0f);
  EXPECT_EQ(run.block(512, events), CLAP_PROCESS_CONTINUE);
  for (float s : run.left) ASSERT_EQ(s, 0.0f);
}

TEST_F(Plugin, Note69SoundsAt440HzAndItsEndIsReported) {
  Host host;
  const clap_plugin_t* p = running(host);
  ASSERT_TRUE(p);
  Runner run(p, 512);
  EventList on, none, off;
  on.add(noteEvent(CLAP_EVENT_NOTE_ON, 0, 69, 42, 100.0 / 127.0));
  off.add(noteEvent(CLAP_EVENT_NOTE_OFF, 100, 69, 42, 0.0));
  EXPECT_EQ(run.block(512, on), CLAP_PROCESS_CONTINUE);
  for (int b = 1; b < 48000 / 512; ++b) run.block(512, none);
  const std::vector<float> settled(run.left.begin() + 4800, run.left.end());
  EXPECT_NEAR(tolvar::test::peakFrequency(settled, 440.0, 20.0, 48000.0), 440.0, 0.88);
  EXPECT_GT(tolvar::test::toneAmplitude(settled, 440.0, 48000.0), 0.01);
  EXPECT_TRUE(run.out.events().empty());

  run.block(512, off);
  EXPECT_TRUE(run.out.events().empty()) << "the end is reported at the next block";
  run.block(512, none);
  ASSERT_EQ(run.out.events().size(), 1u);
  const auto end = run.out.at<clap_event_note_t>(0);
  EXPECT_EQ(end.header.type, CLAP_EVENT_NOTE_END);
  EXPECT_EQ(end.header.size, 40u);
  EXPECT_EQ(end.header.time, 0u);
  EXPECT_EQ(end.header.space_id, CLAP_CORE_EVENT_SPACE_ID);
  EXPECT_EQ(end.header.flags, 0u);
  EXPECT_EQ(end.note_id, 42);
  EXPECT_EQ(end.key, 69);
  EXPECT_EQ(end.port_index, 0);
  EXPECT_EQ(end.channel, 0);
  EXPECT_EQ(end.velocity, 0.0);
  run.block(512, none);
  EXPECT_EQ(run.out.events().size(), 1u) << "reported once";
}

TEST_F(Plugin, NoteEndsFollowTheVoiceBookkeeping) {
  struct Note {
    bool on;
    int16_t key;
    int32_t id;
  };
  struct Case {
    const char* name;
    std::vector<Note> notes;
    std::vector<std::pair<int32_t, int16_t>> ended;  // in note-id order
    size_t voicesLeft;
  } cases[] = {
      {"release without id ends every voice of the key",
       {{true, 60, 5}, {true, 60, 6}, {true, 64, 9}, {false, 60, -1}},
       {{5, 60}, {6, 60}},
       1},
      {"release with an id ends that id, forgets the key",
       {{true, 60, 5}, {false, 60, 7}},
       {{7, 60}},
       0},
      {"a voice without id ends as -1", {{true, 62, -1}, {false, 62, -1}}, {{-1, 62}}, 0},
      {"note ids come out sorted",
       {{true, 70, 30}, {true, 71, 3}, {false, 70, 30}, {false, 71, 3}},
       {{3, 71}, {30, 70}},
       0},
      {"an id released twice is reported once with its last key",
       {{false, 50, 8}, {false, 52, 8}},
       {{8, 52}},
       0},
  };
  for (const Case& c : cases) {
    Host host;
    const clap_plugin_t* p = running(host);
    Runner run(p, 512);
    EventList events, none;
    uint32_t t = 0;
    for (const Note& n : c.notes)
      events.add(noteEvent(n.on ? CLAP_EVENT_NOTE_ON : CLAP_EVENT_NOTE_OFF, t++, n.key, n.id));
    run.block(512, events);
    EXPECT_EQ(inner(p)->voiceEntries(), c.voicesLeft) << c.name;
    run.block(512, none);
    ASSERT_EQ(run.out.events().size(), c.ended.size()) << c.name;
    for (size_t i = 0; i < c.ended.size(); ++i) {
      const auto e = run.out.at<clap_event_note_t>(i);
      EXPECT_EQ(e.header.type, CLAP_EVENT_NOTE_END) << c.name;
      EXPECT_EQ(e.note_id, c.ended[i].first) << c.name;
      EXPECT_EQ(e.key, c.ended[i].second) << c.name;
    }
  }
}

TEST_F(Plugin, EventsConvertToTheEnginesRecords) {
  Host host;
  const clap_plugin_t* p = running(host);
  EventList events;
  events.add(noteEvent(CLAP_EVENT_NOTE_ON, 3, 60, 11, 0.5, 2, 1));
  events.add(noteEvent(CLAP_EVENT_NOTE_ON, 4, 61, -1, 0.25, 3, 0));
  events.add(noteEvent(CLAP_EVENT_NOTE_OFF, 5, 60, -1, 0.75, 2, 1));
  events.add(paramValueEvent(6, 17, 0.125, 44, 5, 2));
  events.add(paramModEvent(7, 18, -0.5, 45, 6, 3));
  events.add(midiEvent(8, 0xB1, 7, 99, 3));
  events.add(midi2Event(9, 4, 0x40903C00, 0x7F000000, 0x11223344, 0x55667788));
  events.add(expressionEvent(10, CLAP_NOTE_EXPRESSION_PRESSURE, 61, 12, 0.5, 1, 0));
  const EngineHostEventList& list = flushed(p, events);
  ASSERT_EQ(list.count, 8u);
  struct Row {
    int32_t kind, id;
    float value;
    int16_t channel, port;
    int32_t noteId;
    uint32_t offset;
  } rows[] = {
      {912, 60, 0.5f, 2, 1, 11, 3},   {912, 61, 0.25f, 3, 0, 61, 4}, {1152, 60, 0.75f, 2, 1, 60, 5},
      {256, 17, 0.125f, 5, 2, 44, 6}, {512, 18, -0.5f, 6, 3, 45, 7}, {0, 0, 0.0f, 0, 0, 0, 8},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const EngineEvent& e = list.events[i];
    EXPECT_EQ(e.kind, rows[i].kind) << i;
    EXPECT_EQ(e.id, rows[i].id) << i;
    EXPECT_EQ(e.value, rows[i].value) << i;
    EXPECT_EQ(e.channel, rows[i].channel) << i;
    EXPECT_EQ(e.port, rows[i].port) << i;
    EXPECT_EQ(e.noteId, rows[i].noteId) << i;
    EXPECT_EQ(e.offset, rows[i].offset) << i;
    EXPECT_EQ(e.tuning, 0.0f) << i;
    if (i != 5) {
      EXPECT_EQ(e.flags, 0) << i;
    }
  }
  const EngineEvent& midi = list.events[5];
  EXPECT_EQ(midi.status, 0xB1);
  EXPECT_EQ(midi.data1, 7);
  EXPECT_EQ(midi.data2, 99);
  EXPECT_EQ(midi.flags, 1);

  const EngineEvent& m2 = list.events[6];
  uint32_t words[4];
  std::memcpy(words, &m2, 16);
  EXPECT_EQ(words[0], 0x40903C00u);
  EXPECT_EQ(words[1], 0x7F000000u);
  EXPECT_EQ(words[2], 0x11223344u);
  EXPECT_EQ(words[3], 0x55667788u);
  EXPECT_EQ(m2.channel, 4);
  EXPECT_EQ(m2.port, 0);
  EXPECT_EQ(m2.noteId, 0);
  uint32_t tuningBits = 0;
  std::memcpy(&tuningBits, &m2.tuning, 4);
  EXPECT_EQ(tuningBits, 0x7F800000u);
  EXPECT_EQ(m2.offset, 9u);

  const EngineEvent& x = list.events[7];
  EXPECT_EQ(x.kind, 1280);
  EXPECT_EQ(x.id, CLAP_NOTE_EXPRESSION_PRESSURE);
  EXPECT_EQ(x.value, 0.5f);
  EXPECT_EQ(x.noteId, 12);
  EXPECT_EQ(x.channel, 1);
  EXPECT_EQ(x.offset, 10u);
}

TEST_F(Plugin, IgnoredEventsAddNothing) {
  Host host;
  const clap_plugin_t* p = running(host);
  EventList events;
  events.add(noteEvent(CLAP_EVENT_NOTE_CHOKE, 0, 60, 1));
  events.add(noteEvent(CLAP_EVENT_NOTE_END, 0, 60, 1));
  clap_event_param_gesture_t g{{sizeof g, 0, 0, CLAP_EVENT_PARAM_GESTURE_BEGIN, 0}, 3};
  events.add(g);
  g.header.type = CLAP_EVENT_PARAM_GESTURE_END;
  events.add(g);
  uint8_t sysexBytes[] = {0xF0, 0x7E, 0xF7};
  clap_event_midi_sysex_t sysex{{sizeof sysex, 0, 0, CLAP_EVENT_MIDI_SYSEX, 0}, 0, sysexBytes, 3};
  events.add(sysex);
  clap_event_note_t other = noteEvent(CLAP_EVENT_NOTE_ON, 0, 60, 1);
  other.header.space_id = 7;  // another event space: not ours to read
  events.add(other);
  clap_event_note_t shortOn = noteEvent(CLAP_EVENT_NOTE_ON, 0, 60, 1);
  shortOn.header.size = 16;  // claims to be a note, too short to be one
  events.add(shortOn);
  clap_event_note_t unknown = noteEvent(CLAP_EVENT_NOTE_ON, 0, 60, 1);
  unknown.header.type = 99;
  events.add(unknown);
  EXPECT_EQ(flushed(p, events).count, 0u);
  EXPECT_EQ(inner(p)->voiceEntries(), 0u);
}

TEST_F(Plugin, ExpressionsScaleTuningAndReachEveryVoiceOfAKey) {
  Host host;
  const clap_plugin_t* p = running(host);
  EventList events;
  events.add(noteEvent(CLAP_EVENT_NOTE_ON, 0, 60, 5));
  events.add(noteEvent(CLAP_EVENT_NOTE_ON, 0, 60, 6));
  events.add(noteEvent(CLAP_EVENT_NOTE_ON, 0, 62, 7));
  events.add(expressionEvent(1, CLAP_NOTE_EXPRESSION_TUNING, 60, 5, 0.5));
  events.add(expressionEvent(2, CLAP_NOTE_EXPRESSION_VOLUME, 60, 5, 0.5));
  events.add(expressionEvent(3, CLAP_NOTE_EXPRESSION_BRIGHTNESS, 60, -1, 0.25));
  events.add(expressionEvent(4, CLAP_NOTE_EXPRESSION_TUNING, 64, -1, 1.0));  // no voice: nothing
  events.add(expressionEvent(5, CLAP_NOTE_EXPRESSION_TUNING, 62, -1, -2.5));
  const EngineHostEventList& list = flushed(p, events);
  ASSERT_EQ(list.count, 3u + 1u + 1u + 2u + 1u);
  EXPECT_EQ(list.events[3].value, 50.0f);
  EXPECT_EQ(list.events[3].id, CLAP_NOTE_EXPRESSION_TUNING);
  EXPECT_EQ(list.events[4].value, 0.5f);
  EXPECT_EQ(list.events[5].noteId, 5);
  EXPECT_EQ(list.events[6].noteId, 6);
  EXPECT_EQ(list.events[5].value, 0.25f);
  EXPECT_EQ(list.events[6].offset, 3u);
  EXPECT_EQ(list.events[7].noteId, 7);
  EXPECT_EQ(list.events[7].value, -250.0f);
}

TEST_F(Plugin, EventsPastTheListGoWithTheNextBlockAndAreBooked) {
  Host host;
  const clap_plugin_t* p = running(host);
  void* engineInstance = inner(p)->m_binding->engineInstance();
  EventList events;
  // 2099 note-ons on distinct ids, then a note-off past the list's capacity: it waits for the
  // next block, and the host is told of the key's voices that ended.
  for (int i = 0; i < 2099; ++i)
    events.add(noteEvent(CLAP_EVENT_NOTE_ON, 0, static_cast<int16_t>(i % 128), 1000 + i));
  events.add(noteEvent(CLAP_EVENT_NOTE_OFF, 0, 5, -1));
  const EngineHostEventList& list = flushed(p, events);
  EXPECT_EQ(list.count, 2048u);
  EXPECT_EQ(list.events[2047].noteId, 1000 + 2047);
  // Key 5 held ids 1005, 1133, ... up to 1005 + 2048: all of them end.
  std::vector<int32_t> expected;
  for (int i = 5; i < 2099; i += 128) expected.push_back(1000 + i);
  EXPECT_EQ(inner(p)->voiceEntries(), 2099u - expected.size());
  Runner run(p, 512);
  EventList none;
  run.block(512, none);
  EXPECT_EQ(inner(p)->eventList().count, 0u) << "the list is emptied after the block";
  EXPECT_EQ(engine.counts(engineInstance).notesOn, 2048u);
  EXPECT_EQ(engine.counts(engineInstance).notesOff, 0u);
  run.block(512, none);
  EXPECT_EQ(engine.counts(engineInstance).notesOn, 2099u);
  EXPECT_EQ(engine.counts(engineInstance).notesOff, 1u);
  std::vector<int32_t> ended;
  for (size_t i = 0; i < run.out.events().size(); ++i)
    ended.push_back(run.out.at<clap_event_note_t>(i).note_id);
  EXPECT_EQ(ended, expected);
}

// A flood of notes costs no more than the room kept for it: past the list and the room that
// waits for the next blocks, note-ons are dropped and only note-offs are booked.
TEST_F(Plugin, AFloodOfNoteEventsIsHandledInAFractionOfABlock) {
  Host host;
  const clap_plugin_t* p = running(host);
  EventList events;
  for (int i = 0; i < 100000; ++i)
    events.add(noteEvent(i % 2 ? CLAP_EVENT_NOTE_OFF : CLAP_EVENT_NOTE_ON, 0,
                         static_cast<int16_t>((i / 2) % 128), i / 2));
  const auto started = tolvar::testing::threadCpuTime();
  const EngineHostEventList& list = flushed(p, events);
  const auto spent = tolvar::testing::threadCpuTime() - started;
  EXPECT_EQ(list.count, 2048u);
  EXPECT_EQ(inner(p)->voiceEntries(), 0u) << "every kept note-on had its kept note-off";
  EXPECT_EQ(inner(p)->noteEndEntries(), size_t{my_plug_t::kMaxNoteEnds});
  // It took 0.87 s when every dropped note ran the bookkeeping of a full voice table.
  EXPECT_LT(spent, tolvar::testing::scaled(std::chrono::milliseconds(250)));
}

TEST_F(Plugin, AHostThatNeverReleasesFillsAFixedVoiceTable) {
  Host host;
  const clap_plugin_t* p = running(host);
  Runner run(p, 64);
  EventList none;
  // 5000 note-ons on 100 keys without a release: each key keeps its newest voices.
  for (int b = 0; b < 5; ++b) {
    EventList events;
    for (int i = 0; i < 1000; ++i) {
      const int n = b * 1000 + i;
      events.add(noteEvent(CLAP_EVENT_NOTE_ON, 0, static_cast<int16_t>(n % 100), n));
    }
    run.block(64, events);
  }
  EXPECT_EQ(inner(p)->voiceEntries(), 100 * my_plug_t::kVoicesPerKey);
  EventList off;
  off.add(noteEvent(CLAP_EVENT_NOTE_OFF, 0, 99, -1));
  run.block(64, off);
  run.out.clear();
  run.block(64, none);
  // Key 99 held ids 99, 199 ... 4999; its newest 32 end.
  std::vector<int32_t> ended;
  for (size_t i = 0; i < run.out.events().size(); ++i)
    ended.push_back(run.out.at<clap_event_note_t>(i).note_id);
  std::vector<int32_t> expected;
  for (int n = 99; n < 5000; n += 100)
    if (n >= 5000 - 100 * static_cast<int>(my_plug_t::kVoicesPerKey)) expected.push_back(n);
  EXPECT_EQ(ended, expected);
  EXPECT_EQ(inner(p)->voiceEntries(), 99 * my_plug_t::kVoicesPerKey);
}

// Blocks of more events than the engine's list holds, a note-off among the last: every note
// ends and the instrument falls silent.
TEST_F(Plugin, NoNoteHangsAfterABlockOfMoreEventsThanTheListHolds) {
  struct Case {
    const char* name;
    std::function<void(EventList&)> fill;
    uint64_t notes;
  } cases[] = {
      {"a held note, 2998 pressure messages, its note-off last",
       [](EventList& e) {
         e.add(noteEvent(CLAP_EVENT_NOTE_ON, 0, 69, 1));
         for (int i = 0; i < 2998; ++i) e.add(midiEvent(uint32_t(i / 6), 0xA0, 20, 0));
         e.add(noteEvent(CLAP_EVENT_NOTE_OFF, 500, 69, 1));
       },
       1},
      {"1500 short notes",
       [](EventList& e) {
         for (int i = 0; i < 1500; ++i) {
           const auto key = int16_t(40 + i % 40);
           e.add(noteEvent(CLAP_EVENT_NOTE_ON, uint32_t(i / 3), key, 10 + i));
           e.add(noteEvent(CLAP_EVENT_NOTE_OFF, uint32_t(i / 3), key, 10 + i));
         }
       },
       1500},
      {"7000 events: past the room kept for the next blocks",
       [](EventList& e) {
         e.add(noteEvent(CLAP_EVENT_NOTE_ON, 0, 69, 1));
         e.add(noteEvent(CLAP_EVENT_NOTE_ON, 0, 57, -1));
         for (int i = 0; i < 6996; ++i) e.add(midiEvent(uint32_t(i / 14), 0xA0, 20, 0));
         e.add(noteEvent(CLAP_EVENT_NOTE_OFF, 510, 69, 1));
         e.add(midiEvent(511, 0x80, 57, 0));
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    const clap_plugin_t* p = running(host);
    void* engineInstance = inner(p)->m_binding->engineInstance();
    Runner run(p, 512);
    EventList events, none;
    c.fill(events);
    run.block(512, events);
    int quiet = 0, blocks = 0;
    for (; quiet < 40 && blocks < 2000; ++blocks) {
      run.left.clear();
      run.block(512, none);
      quiet = peak(run.left) < 1e-4 ? quiet + 1 : 0;
    }
    EXPECT_EQ(quiet, 40) << "the instrument never fell silent: a note is hanging";
    const auto counts = engine.counts(engineInstance);
    EXPECT_EQ(counts.notesOn, c.notes);
    EXPECT_EQ(counts.notesOff, c.notes);
  }
}

// The host loads a state every few milliseconds on another thread while notes play (a load
// holds the engine instance, so blocks meet it busy): every note-on reaches the instrument with
// its note-off, and nothing is left sounding.
TEST_F(Plugin, EveryNoteEndsWhileTheHostLoadsStatesEveryFewMilliseconds) {
  Host host;
  const clap_plugin_t* p = running(host, 48000, 256);
  void* engineInstance = inner(p)->m_binding->engineInstance();
  auto* state = ext<clap_plugin_state_t>(p, CLAP_EXT_STATE);
  OutStream saved;
  ASSERT_TRUE(state->save(p, &saved.stream));
  Runner run(p, 256);
  auto block = [&](int onKey, int onId, int offKey, int offId) {
    EventList events;
    if (onKey >= 0) events.add(noteEvent(CLAP_EVENT_NOTE_ON, 7, int16_t(onKey), onId));
    if (offKey >= 0) events.add(noteEvent(CLAP_EVENT_NOTE_OFF, 9, int16_t(offKey), offId));
    run.left.clear();
    run.right.clear();
    run.out.clear();
    run.block(256, events);
    EXPECT_EQ(run.left, run.right);
    return peak(run.left);
  };
  morvane::testing::ControlStorm storm([&] {
    InStream in(saved.data);
    state->load(p, &in.stream);
  });
  std::string why;
  ASSERT_TRUE(morvane::testing::playNotesUnderStorm(
      100, storm, block, [&] { return engine.counts(engineInstance).busyBlocks < 20; }, why))
      << why;
  const auto counts = engine.counts(engineInstance);
  EXPECT_GE(counts.busyBlocks, 20u);
  EXPECT_EQ(counts.notesOn, 100u);
  EXPECT_EQ(counts.notesOff, 100u);
}

// Hosts save the state on a timer while a note is held: no save costs the audio a block, so the
// note never drops out.
TEST_F(Plugin, AHeldNoteNeverDropsOutWhileTheHostSavesItsState) {
  Host host;
  const clap_plugin_t* p = running(host, 48000, 256);
  void* engineInstance = inner(p)->m_binding->engineInstance();
  auto* state = ext<clap_plugin_state_t>(p, CLAP_EXT_STATE);
  Runner run(p, 256);
  auto block = [&](const EventList& events) {
    run.left.clear();
    run.right.clear();
    run.out.clear();
    run.block(256, events);
    return peak(run.left);
  };
  EventList on, none;
  on.add(noteEvent(CLAP_EVENT_NOTE_ON, 0, 69, 1));
  block(on);
  for (int b = 0; b < 40; ++b) block(none);
  const double held = block(none);
  ASSERT_GT(held, 0.01);
  std::atomic<int> saves{0}, failed{0};
  morvane::testing::ControlStorm storm([&] {
    OutStream out;
    if (state->save(p, &out.stream) && out.data.size() > 16)
      ++saves;
    else
      ++failed;
  });
  const testing::Deadline deadline(std::chrono::seconds(60));
  int blocks = 0, quiet = 0;
  while (saves.load() < 40 && !deadline.passed()) {
    quiet += block(none) < held * 0.25;
    ++blocks;
  }
  storm.stop();
  EXPECT_GE(saves.load(), 40);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(quiet, 0) << "blocks that dropped out, of " << blocks;
  EXPECT_EQ(engine.counts(engineInstance).busyBlocks, 0u);
}

// Short notes whose note-on and note-off both come in blocks that meet a busy engine sound as
// long as the same notes in blocks that run.
TEST_F(Plugin, ShortNotesOfBusyBlocksSoundForTheirLength) {
  Host hosts[2];
  std::vector<std::vector<float>> runs[2];
  for (const bool busy : {false, true}) {
    const clap_plugin_t* p = running(hosts[busy], 48000, 256);
    void* engineInstance = inner(p)->m_binding->engineInstance();
    Runner run(p, 256);
    auto block = [&](int onKey, int offKey, std::vector<float>& out) {
      EventList events;
      if (onKey >= 0) events.add(noteEvent(CLAP_EVENT_NOTE_ON, 64, int16_t(onKey), onKey));
      if (offKey >= 0) events.add(noteEvent(CLAP_EVENT_NOTE_OFF, 64, int16_t(offKey), offKey));
      run.left.clear();
      run.right.clear();
      run.out.clear();
      run.block(256, events);
      out.insert(out.end(), run.left.begin(), run.left.end());
    };
    runs[busy] = morvane::testing::playShortNotes(
        100, 60, busy, block, [&](bool on) { EXPECT_EQ(engine.hold(engineInstance, on), 0); });
    if (busy) {
      EXPECT_EQ(engine.counts(engineInstance).busyBlocks, 300u);
    }
  }
  std::string why;
  EXPECT_EQ(morvane::testing::notesThatLostTheirLength(runs[0], runs[1], why), 0) << why;
}

// A host may hand a block longer than any the engine takes: it is rendered whole, in pieces,
// each event in its own piece at its own frame.
TEST_F(Plugin, ABlockOf40000FramesRenders40000FramesOfSound) {
  Host host;
  const clap_plugin_t* p = running(host, 48000, 40000);
  EXPECT_EQ(inner(p)->engineBlock(), my_plug_t::kMaxEngineBlock);
  Runner run(p, 40000);
  EventList events;
  events.add(noteEvent(CLAP_EVENT_NOTE_ON, 0, 69, 1));
  events.add(noteEvent(CLAP_EVENT_NOTE_ON, 30000, 81, 2));  // in the fourth piece
  const clap_event_transport_t transport = transportEvent(
      0, CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE | CLAP_TRANSPORT_IS_PLAYING,
      4.0, 0.0, 120.0, 4, 4);
  engine.record(1);
  run.block(40000, events, &transport);
  std::vector<morvane::RecordedCall> calls(16);
  calls.resize(size_t(std::min(engine.recorded(calls.data(), 16), 16)));
  engine.record(0);
  std::vector<int32_t> pieces;
  for (const morvane::RecordedCall& c : calls) {
    EngineProcessBlock b{};
    std::memcpy(&b, c.bytes, sizeof b);
    if (c.opcode == kMorvaneProcess) pieces.push_back(b.frames);
  }
  EXPECT_EQ(pieces, (std::vector<int32_t>{8192, 8192, 8192, 8192, 7232}));
  ASSERT_EQ(run.left.size(), 40000u);
  EXPECT_EQ(run.left, run.right);
  // Sound in every stretch of the block, none silent where a piece was left out.
  for (size_t at = 2000; at + 2000 <= 40000; at += 2000) {
    const std::vector<float> stretch(run.left.begin() + long(at),
                                     run.left.begin() + long(at) + 2000);
    EXPECT_GT(peak(stretch), 0.01) << "frames " << at;
  }
  const std::vector<float> first(run.left.begin() + 2000, run.left.begin() + 29000);
  const std::vector<float> second(run.left.begin() + 32000, run.left.end());
  EXPECT_NEAR(tolvar::test::peakFrequency(first, 440.0, 20.0, 48000.0), 440.0, 0.88);
  EXPECT_LT(tolvar::test::toneAmplitude(first, 880.0, 48000.0),
            0.1 * tolvar::test::toneAmplitude(first, 440.0, 48000.0));
  EXPECT_GT(tolvar::test::toneAmplitude(second, 880.0, 48000.0), 0.01);
  // The next block without a transport starts from what the host gave.
  EXPECT_EQ(inner(p)->m_transport->quarterNotePosition, 4.0);
}

TEST_F(Plugin, BlocksWithoutUsableBuffersOrEventsStillRun) {
  Host host;
  const clap_plugin_t* p = running(host);
  std::vector<float> mono(256, 1.0f);
  float* channel[1] = {mono.data()};
  clap_audio_buffer_t one{channel, nullptr, 1, 0, 0};
  clap_input_events_t nulls{
      nullptr, [](const clap_input_events_t*) { return 3u; },
      [](const clap_input_events_t*, uint32_t) -> const clap_event_header_t* { return nullptr; }};
  struct Case {
    const char* name;
    clap_audio_buffer_t* outputs;
    uint32_t count;
    const clap_input_events_t* in;
  } cases[] = {
      {"no output port", nullptr, 0, nullptr},
      {"a port count without ports", nullptr, 1, &nulls},
      {"one channel", &one, 1, &nulls},
  };
  for (const Case& c : cases) {
    clap_process_t process{0, 256, nullptr, nullptr, c.outputs, 0, c.count, c.in, nullptr};
    EXPECT_EQ(p->process(p, &process), CLAP_PROCESS_CONTINUE) << c.name;
  }
  EXPECT_EQ(p->process(p, nullptr), CLAP_PROCESS_CONTINUE);
  EXPECT_EQ(mono[0], 0.0f) << "the one channel was rendered";
}

TEST_F(Plugin, TransportFieldsFollowTheirFlags) {
  Host host;
  const clap_plugin_t* p = running(host, 48000, 512);
  EngineTransport& t = *inner(p)->m_transport;
  Runner run(p, 512);
  EventList none;
  const uint32_t all = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE |
                       CLAP_TRANSPORT_HAS_SECONDS_TIMELINE | CLAP_TRANSPORT_HAS_TIME_SIGNATURE |
                       CLAP_TRANSPORT_IS_PLAYING | CLAP_TRANSPORT_IS_LOOP_ACTIVE;
  clap_event_transport_t tr = transportEvent(0, all, 8.5, 2.0, 140.0, 3, 8, 4.0, 12.0);
  run.block(256, none, &tr);
  EXPECT_DOUBLE_EQ(t.quarterNotePosition, 8.5);
  EXPECT_DOUBLE_EQ(t.samplePosition, 96000.0);
  EXPECT_DOUBLE_EQ(t.tempo, 140.0);
  EXPECT_EQ(t.timeSigNumerator, 3);
  EXPECT_EQ(t.timeSigDenominator, 8);
  EXPECT_EQ(t.playing, 1);
  EXPECT_EQ(t.recording, 0);
  EXPECT_EQ(t.loopActive, 1);
  EXPECT_DOUBLE_EQ(t.loopStart, 4.0);
  EXPECT_DOUBLE_EQ(t.loopEnd, 12.0);
  EXPECT_EQ(t.blockFrames, 256);
  EXPECT_DOUBLE_EQ(t.sampleRate, 48000.0);
  EXPECT_DOUBLE_EQ(t.quarterNotesPerBar, 1.5);

  // Only the play flags: every field without its flag keeps its value.
  tr = transportEvent(0, CLAP_TRANSPORT_IS_RECORDING, 99.0, 99.0, 60.0, 7, 16, 1.0, 2.0);
  run.block(128, none, &tr);
  EXPECT_DOUBLE_EQ(t.quarterNotePosition, 8.5);
  EXPECT_DOUBLE_EQ(t.samplePosition, 96000.0);
  EXPECT_DOUBLE_EQ(t.tempo, 140.0);
  EXPECT_EQ(t.timeSigNumerator, 3);
  EXPECT_EQ(t.playing, 0);
  EXPECT_EQ(t.recording, 1);
  EXPECT_EQ(t.loopActive, 0);
  EXPECT_DOUBLE_EQ(t.loopStart, 4.0);
  EXPECT_EQ(t.blockFrames, 128);

  // A transport event inside the block is converted with the block's frame count; in a flush
  // with none.
  EventList events;
  events.add(transportEvent(10, CLAP_TRANSPORT_HAS_TEMPO, 0, 0, 90.0, 4, 4));
  run.block(64, events);
  EXPECT_DOUBLE_EQ(t.tempo, 90.0);
  EXPECT_EQ(t.blockFrames, 64);
  EventList flushEvents;
  flushEvents.add(transportEvent(0, CLAP_TRANSPORT_HAS_TEMPO, 0, 0, 100.0, 4, 4));
  flushed(p, flushEvents);
  EXPECT_DOUBLE_EQ(t.tempo, 100.0);
  EXPECT_EQ(t.blockFrames, 0);
}

TEST_F(Plugin, ParametersAreTheEnginesHostParameters) {
  Host host;
  const clap_plugin_t* p = running(host);
  auto* params = ext<clap_plugin_params_t>(p, CLAP_EXT_PARAMS);
  const uint32_t count = params->count(p);
  ASSERT_GT(count, 0u);
  EXPECT_LE(count, 256u);
  clap_param_info_t info{};
  EXPECT_FALSE(params->get_info(p, count, &info));
  uint32_t previous = 0;
  for (uint32_t i = 0; i < count; ++i) {
    ASSERT_TRUE(params->get_info(p, i, &info)) << i;
    if (i > 0) {
      EXPECT_GT(info.id, previous);
    }
    previous = info.id;
    const auto* record = static_cast<const ParameterInfo*>(info.cookie);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->m_flags & (ParameterInfo::kFlagHost | ParameterInfo::kFlagHostAutomate));
    EXPECT_STREQ(info.name, record->m_name);
    EXPECT_EQ(info.module[0], '\0');
    uint32_t flags = (record->m_flags & ParameterInfo::kFlagPerVoice) ? 0x8C20u : 0x8020u;
    if (record->m_valueType == ParameterInfo::kStepped ||
        record->m_valueType == ParameterInfo::kListIndex)
      flags |= CLAP_PARAM_IS_STEPPED;
    EXPECT_EQ(info.flags, flags) << info.name;
    EXPECT_EQ(info.min_value, record->m_minimum);
    EXPECT_EQ(info.max_value, record->m_maximum);
    float def = record->m_default;
    record->pack01OnOff(def);
    EXPECT_EQ(info.default_value, def);
    double value = -1;
    EXPECT_TRUE(params->get_value(p, info.id, &value));
    if (record->m_valueType == ParameterInfo::kOnOff) {
      EXPECT_TRUE(value == 0.0 || value == 1.0);
    }
    char text[64] = {};
    EXPECT_TRUE(params->value_to_text(p, info.id, value, text, sizeof text));
    char expected[64] = {};
    record->toString(expected, static_cast<float>(value), sizeof expected);
    EXPECT_STREQ(text, expected);
    double parsed = 0;
    EXPECT_FALSE(params->text_to_value(p, info.id, text, &parsed));
  }
  char text[8];
  EXPECT_FALSE(params->value_to_text(p, 4000, 0.0, text, sizeof text));
  EXPECT_EQ(params->count(p), count) << "the list is kept";
}

TEST_F(Plugin, EventsFlushedWhileIdleReachTheEngineWithTheNextBlock) {
  Host host;
  const clap_plugin_t* p = running(host);
  EventList events;
  events.add(paramValueEvent(0, firstParameter(p), 0.5));
  events.add(noteEvent(CLAP_EVENT_NOTE_ON, 0, 69, 1, 0.8));
  EXPECT_EQ(flushed(p, events).count, 2u);
  Runner run(p, 512);
  EventList none;
  for (int b = 0; b < 48000 / 512; ++b) run.block(512, none);
  EXPECT_EQ(inner(p)->eventList().count, 0u);
  const std::vector<float> settled(run.left.begin() + 4800, run.left.end());
  EXPECT_NEAR(tolvar::test::peakFrequency(settled, 440.0, 20.0, 48000.0), 440.0, 0.88);
  EXPECT_GT(tolvar::test::toneAmplitude(settled, 440.0, 48000.0), 0.01);
}

// A host may edit a plug-in it has deactivated (or never activated) and save it before any
// block runs: the flushed value is the plug-in's value at once, and the state holds it.
TEST_F(Plugin, AValueFlushedWhileInactiveIsReadBackAndSaved) {
  for (bool everActive : {false, true}) {
    SCOPED_TRACE(everActive ? "deactivated" : "never activated");
    Host host, other;
    const clap_plugin_t* p = create(host);
    ASSERT_TRUE(p->init(p));
    if (everActive) {
      ASSERT_TRUE(p->activate(p, 48000, 1, 512));
      ASSERT_TRUE(p->start_processing(p));
      p->stop_processing(p);
      p->deactivate(p);
    }
    auto* params = ext<clap_plugin_params_t>(p, CLAP_EXT_PARAMS);
    clap_param_info_t info{};
    bool found = false;
    for (uint32_t i = 0; i < params->count(p) && !found; ++i)
      found = params->get_info(p, i, &info) && std::string(info.name) == "Filter Cutoff";
    ASSERT_TRUE(found);
    double before = 0;
    ASSERT_TRUE(params->get_value(p, info.id, &before));
    const double wanted = std::round(info.min_value + 0.3 * (info.max_value - info.min_value));
    ASSERT_NE(wanted, before);
    EventList edit;
    edit.add(paramValueEvent(0, info.id, wanted));
    OutputList out;
    params->flush(p, edit.input(), out.output());
    double now = 0;
    ASSERT_TRUE(params->get_value(p, info.id, &now));
    EXPECT_EQ(now, wanted);
    OutStream saved;
    ASSERT_TRUE(ext<clap_plugin_state_t>(p, CLAP_EXT_STATE)->save(p, &saved.stream));
    const clap_plugin_t* fresh = running(other);
    InStream in(saved.data);
    ASSERT_TRUE(ext<clap_plugin_state_t>(fresh, CLAP_EXT_STATE)->load(fresh, &in.stream));
    double loaded = 0;
    ASSERT_TRUE(params->get_value(fresh, info.id, &loaded));
    EXPECT_EQ(loaded, wanted);
  }
}

// The engine's calls back, straight through the registered callback.
struct Callback : Plugin {
  int32_t call(const clap_plugin_t* p, int32_t code, int32_t a = 0, int32_t b = 0, int32_t c = 0,
               float value = 0.0f, void* p1 = nullptr) {
    return my_plug_t::hostCallback(code, p1, nullptr, a, b, c, value, inner(p));
  }
  ParameterInfo* record(const clap_plugin_t* p, uint32_t id) {
    ParameterInfo* info = nullptr;
    inner(p)->m_binding->getParameterInfo(id, &info);
    return info;
  }
};

TEST_F(Callback, UnknownCodesAndAMissingInstanceAreNotHandled) {
  Host host;
  const clap_plugin_t* p = running(host);
  for (int32_t code : {0x200A, 0x200B, 0x2001, 0x2010, 0x1000, 0, -1})
    EXPECT_EQ(call(p, code), 2) << std::hex << code;
  EXPECT_EQ(my_plug_t::hostCallback(0x2009, nullptr, nullptr, 0, 3, 0, 0, nullptr), 2);
  EXPECT_EQ(call(p, 0x2004), 0);
  EXPECT_EQ(call(p, 0x2005), 0);
}

TEST_F(Callback, AnEditNotifiedOutsideAGestureArrivesAsBeginValueEnd) {
  Host host;
  const clap_plugin_t* p = running(host);
  const uint32_t id = firstParameter(p);
  ParameterInfo* info = record(p, id);
  ASSERT_TRUE(info);
  host.clearCalls();
  EXPECT_EQ(call(p, 0x2003, 0, static_cast<int32_t>(id), 0, 0.75f, info), 0);
  EXPECT_EQ(host.callsNamed("params.request_flush").size(), 3u);
  EXPECT_EQ(call(p, 0x2003, 0, static_cast<int32_t>(id), 1, 0.5f, info), 0);  // not to be told
  EXPECT_EQ(call(p, 0x2003, 1, static_cast<int32_t>(id), 0, 0.5f, info), 0);  // a != 0: ignored
  Runner run(p, 512);
  EventList none;
  run.block(512, none);
  ASSERT_EQ(run.out.types(),
            (std::vector<uint16_t>{CLAP_EVENT_PARAM_GESTURE_BEGIN, CLAP_EVENT_PARAM_VALUE,
                                   CLAP_EVENT_PARAM_GESTURE_END}));
  const auto begin = run.out.at<clap_event_param_gesture_t>(0);
  EXPECT_EQ(begin.header.size, 20u);
  EXPECT_EQ(begin.param_id, id);
  const auto value = run.out.at<clap_event_param_value_t>(1);
  EXPECT_EQ(value.header.size, 56u);
  EXPECT_EQ(value.param_id, id);
  EXPECT_EQ(value.cookie, info);
  EXPECT_EQ(value.note_id, -1);
  EXPECT_EQ(value.port_index, -1);
  EXPECT_EQ(value.channel, -1);
  EXPECT_EQ(value.key, -1);
  float expected = 0.75f;
  info->pack01OnOff(expected);
  EXPECT_EQ(value.value, expected);
  EXPECT_EQ(run.out.at<clap_event_param_gesture_t>(2).param_id, id);
  run.out.clear();
  run.block(512, none);
  EXPECT_TRUE(run.out.events().empty());
}

TEST_F(Callback, GesturesFromTheEngineOpenAndCloseOnce) {
  Host host;
  const clap_plugin_t* p = running(host);
  auto* params = ext<clap_plugin_params_t>(p, CLAP_EXT_PARAMS);
  ASSERT_GE(params->count(p), 2u);
  clap_param_info_t i0{}, i1{};
  params->get_info(p, 0, &i0);
  params->get_info(p, 1, &i1);
  const auto a = static_cast<int32_t>(i0.id), b = static_cast<int32_t>(i1.id);
  call(p, 0x2007, 0, a);                      // begin a
  call(p, 0x2007, 0, a);                      // again: nothing
  call(p, 0x2003, 0, a, 0, 0.0f, i0.cookie);  // value, end
  call(p, 0x2003, 0, a, 0, 0.0f, i0.cookie);  // begin, value, end
  call(p, 0x2008, 0, a);                      // no open gesture: nothing
  call(p, 0x2007, 0, a);                      // begin a
  call(p, 0x2007, 0, b);                      // end a, begin b
  call(p, 0x2008, 0, a);                      // not the open one: nothing
  call(p, 0x2008, 0, b);                      // end b
  EXPECT_EQ(inner(p)->gestureParameter(), -1);
  OutputList out;
  params->flush(p, EventList().input(), out.output());
  using V = std::vector<std::pair<uint16_t, uint32_t>>;
  V got;
  for (size_t i = 0; i < out.events().size(); ++i)
    got.push_back({out.types()[i], out.at<clap_event_param_gesture_t>(i).param_id});
  const uint16_t B = CLAP_EVENT_PARAM_GESTURE_BEGIN, E = CLAP_EVENT_PARAM_GESTURE_END,
                 S = CLAP_EVENT_PARAM_VALUE;
  const uint32_t ua = i0.id, ub = i1.id;
  EXPECT_EQ(got, (V{{B, ua},
                    {S, ua},
                    {E, ua},
                    {B, ua},
                    {S, ua},
                    {E, ua},
                    {B, ua},
                    {E, ua},
                    {B, ub},
                    {E, ub}}));
}

TEST_F(Callback, AQueueHeldElsewhereWaitsForALaterBlockInOrder) {
  Host host;
  const clap_plugin_t* p = running(host);
  const uint32_t id = firstParameter(p);
  call(p, 0x2003, 0, static_cast<int32_t>(id), 0, 0.25f, record(p, id));
  Runner run(p, 512);
  EventList none;
  {
    // Held by another thread, as the engine's thread would.
    Mutex& lock = inner(p)->queueLock();
    std::atomic<int> stage{0};
    std::thread holder([&] {
      lock.lock();
      stage = 1;
      while (stage != 2) std::this_thread::yield();
      lock.unlock();
    });
    while (stage != 1) std::this_thread::yield();
    run.block(512, none);
    EXPECT_TRUE(run.out.events().empty());
    OutputList flushOut;  // an active plug-in's flush runs on the audio thread: no waiting either
    ext<clap_plugin_params_t>(p, CLAP_EXT_PARAMS)->flush(p, none.input(), flushOut.output());
    EXPECT_TRUE(flushOut.events().empty());
    stage = 2;
    holder.join();
  }
  run.block(512, none);
  EXPECT_EQ(run.out.types(),
            (std::vector<uint16_t>{CLAP_EVENT_PARAM_GESTURE_BEGIN, CLAP_EVENT_PARAM_VALUE,
                                   CLAP_EVENT_PARAM_GESTURE_END}));
}

TEST_F(Callback, AHostThatFlushesInsideItsFlushRequestGetsTheEvents) {
  Host host;
  const clap_plugin_t* p = running(host);
  p->stop_processing(p);
  p->deactivate(p);
  host.flushAtOnce = p;
  const uint32_t id = firstParameter(p);
  call(p, 0x2003, 0, static_cast<int32_t>(id), 0, 0.25f, record(p, id));
  EXPECT_EQ(host.flushedTypes,
            (std::vector<uint16_t>{CLAP_EVENT_PARAM_GESTURE_BEGIN, CLAP_EVENT_PARAM_VALUE,
                                   CLAP_EVENT_PARAM_GESTURE_END}));
}

TEST_F(Callback, WithoutTheParamsExtensionEditsStillArriveButNoFlushIsAsked) {
  Host host;
  host.offer(CLAP_EXT_PARAMS, false);
  const clap_plugin_t* p = running(host);
  const uint32_t id = firstParameter(p);
  call(p, 0x2003, 0, static_cast<int32_t>(id), 0, 0.25f, record(p, id));
  call(p, 0x2002);
  Runner run(p, 512);
  EventList none;
  run.block(512, none);
  EXPECT_EQ(run.out.events().size(), 3u);
  EXPECT_TRUE(host.callsNamed("params.request_flush").empty());
  EXPECT_TRUE(host.callsNamed("params.rescan").empty());
  EXPECT_TRUE(host.callsNamed("request_restart").empty());
}

TEST_F(Callback, ParameterSetChangesRescanNowOrAfterDeactivate) {
  Host host;
  const clap_plugin_t* p = create(host);
  ASSERT_TRUE(p->init(p));
  host.clearCalls();
  call(p, 0x2002);
  EXPECT_EQ(host.calls(), (std::vector<HostCall>{{"state.mark_dirty"}, {"params.rescan", 9}}));

  ASSERT_TRUE(p->activate(p, 48000, 1, 512));
  const uint32_t id = firstParameter(p);
  call(p, 0x2007, 0, static_cast<int32_t>(id));  // an open gesture is closed by the change
  host.clearCalls();
  call(p, 0x2002);
  EXPECT_EQ(
      host.calls(),
      (std::vector<HostCall>{{"state.mark_dirty"}, {"params.request_flush"}, {"request_restart"}}));
  EXPECT_TRUE(inner(p)->rescanPending());
  EXPECT_EQ(inner(p)->gestureParameter(), -1);
  host.clearCalls();
  p->deactivate(p);
  EXPECT_EQ(host.calls(), (std::vector<HostCall>{{"params.rescan", 9}}));
  EXPECT_FALSE(inner(p)->rescanPending());
  host.clearCalls();
  p->deactivate(p);
  EXPECT_TRUE(host.calls().empty());
}

TEST_F(Callback, WindowVoicesAndDescriptorsReachTheirHostExtensions) {
  Host host;
  const clap_plugin_t* p = running(host);
  host.clearCalls();
  call(p, 0x2006, 640, 480);
  call(p, 0x2009, 0, 7);
  call(p, 0x200C, 23);
  call(p, 0x200D, 23);
  EXPECT_EQ(host.calls(), (std::vector<HostCall>{{"gui.request_resize", 640, 480},
                                                 {"voice_info.changed"},
                                                 {"fd.register", 23, 7},
                                                 {"fd.unregister", 23}}));
  clap_voice_info_t v{};
  ext<clap_plugin_voice_info_t>(p, CLAP_EXT_VOICE_INFO)->get(p, &v);
  EXPECT_EQ(v.voice_count, 7u);
  EXPECT_EQ(v.voice_capacity, 12u);

  // Switched off one by one: the call is skipped, the code still handled.
  for (const char* id : {CLAP_EXT_GUI, CLAP_EXT_VOICE_INFO, CLAP_EXT_POSIX_FD_SUPPORT}) {
    Host partial;
    partial.offer(id, false);
    const clap_plugin_t* q = running(partial);
    partial.clearCalls();
    EXPECT_EQ(call(q, 0x2006, 640, 480), 0);
    EXPECT_EQ(call(q, 0x2009, 0, 5), 0);
    EXPECT_EQ(call(q, 0x200C, 23), 0);
    EXPECT_EQ(call(q, 0x200D, 23), 0);
    EXPECT_EQ(partial.calls().size(), std::string(id) == CLAP_EXT_POSIX_FD_SUPPORT ? 2u : 3u) << id;
  }
}

TEST_F(Callback, TimersMapHostIdsToEngineIds) {
  Host host;
  const clap_plugin_t* p = running(host);
  auto* timer = ext<clap_plugin_timer_support_t>(p, CLAP_EXT_TIMER_SUPPORT);
  host.clearCalls();
  host.nextTimerId = 500;
  call(p, 0x200E, 3, 40);
  call(p, 0x200E, 4, 16);
  call(p, 0x200E, 3, 10);  // a second host timer for the same engine timer
  EXPECT_EQ(inner(p)->timers(), (std::map<uint32_t, int32_t>{{500, 3}, {501, 4}, {502, 3}}));
  host.refuseTimers = true;
  call(p, 0x200E, 9, 40);
  EXPECT_EQ(inner(p)->timers().size(), 3u) << "a refused registration keeps no id";
  timer->on_timer(p, 777);  // never started: nothing
  timer->on_timer(p, 501);
  call(p, 0x200F, 3);
  EXPECT_EQ(inner(p)->timers(), (std::map<uint32_t, int32_t>{{501, 4}, {502, 3}}));
  call(p, 0x200F, 8);  // unknown engine timer
  EXPECT_EQ(host.callsNamed("timer.unregister"),
            (std::vector<HostCall>{{"timer.unregister", 500}}));
  EXPECT_EQ(host.callsNamed("timer.register").size(), 3u);
  EXPECT_EQ(host.callsNamed("timer.register")[1], (HostCall{"timer.register", 16, 501}));
}

// ---- state

struct State : Plugin {
  const clap_plugin_state_t* state(const clap_plugin_t* p) {
    return ext<clap_plugin_state_t>(p, CLAP_EXT_STATE);
  }
  void tweak(const clap_plugin_t* p, Runner& run) {
    ASSERT_EQ(moveSoundParameters(*inner(p)->m_binding, engine), 4);
    run.block(512, EventList());
  }
  std::vector<float> play(const clap_plugin_t* p) {
    Runner run(p, 512);
    EventList on, none;
    on.add(noteEvent(CLAP_EVENT_NOTE_ON, 0, 64, 1, 0.9));
    run.block(512, on);
    for (int b = 0; b < 30; ++b) run.block(512, none);
    return run.left;
  }
};

TEST_F(State, SavedByOneInstanceLoadedIntoAnotherRendersTheSameSamples) {
  Host h1, h2, h3;
  const clap_plugin_t* first = running(h1);
  {
    Runner run(first, 512);
    tweak(first, run);
  }
  OutStream saved;
  saved.piece = 1000;  // the stream takes it in pieces
  ASSERT_TRUE(state(first)->save(first, &saved.stream));
  ASSERT_GT(saved.data.size(), 16u);
  EXPECT_EQ(saved.data.substr(0, 4), "MVN1") << "the engine's chunk without a header";

  const clap_plugin_t* second = running(h2);
  InStream in(saved.data);
  in.piece = 100;  // and hands it back in pieces
  ASSERT_TRUE(state(second)->load(second, &in.stream));
  EXPECT_GT(in.reads, 2);
  const clap_plugin_t* fresh = running(h3);
  // Both render as many frames before the note as the saved instance did.
  for (const clap_plugin_t* p : {second, fresh}) {
    Runner run(p, 512);
    run.block(512, EventList());
  }
  const std::vector<float> a = play(first), b = play(second), c = play(fresh);
  EXPECT_GT(peak(a), 0.01);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c) << "the state made a difference";
  EXPECT_FALSE(h2.callsNamed("state.mark_dirty").empty()) << "the load announced its parameters";
}

TEST_F(State, StreamFailuresAreReportedNotSwallowed) {
  Host host;
  const clap_plugin_t* p = running(host);
  OutStream full;
  ASSERT_TRUE(state(p)->save(p, &full.stream));
  struct SaveCase {
    const char* name;
    int64_t failAfter;
  } saves[] = {{"fails at once", 0}, {"fails midway", 20}};
  for (const SaveCase& c : saves) {
    OutStream out;
    out.failAfter = c.failAfter;
    out.piece = 16;
    EXPECT_FALSE(state(p)->save(p, &out.stream)) << c.name;
  }
  EXPECT_FALSE(state(p)->save(p, nullptr));
  EXPECT_FALSE(state(p)->load(p, nullptr));

  InStream failing(full.data.substr(0, 10));
  failing.fail = true;
  EXPECT_FALSE(state(p)->load(p, &failing.stream)) << "a read error";
  ::testing::internal::CaptureStderr();
  InStream truncated(full.data.substr(0, full.data.size() / 2));
  EXPECT_FALSE(state(p)->load(p, &truncated.stream)) << "the engine refused a cut state";
  InStream garbage(std::string(600000, 'x'));
  EXPECT_FALSE(state(p)->load(p, &garbage.stream)) << "not a state";
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(garbage.position, 600000u) << "read to its end, not cut at 524288 bytes";
  InStream empty("");
  EXPECT_TRUE(state(p)->load(p, &empty.stream)) << "nothing to restore";
  InStream whole(full.data);
  EXPECT_TRUE(state(p)->load(p, &whole.stream));
}

TEST_F(State, NoChunkSavesNothingAndSucceeds) {
  Host host;
  const clap_plugin_t* p = running(host);
  engine.fail(kMorvaneGetChunk, 0);
  OutStream out;
  EXPECT_TRUE(state(p)->save(p, &out.stream));
  EXPECT_TRUE(out.data.empty());
}

TEST_F(Plugin, EditorSizeIsKnownBeforeItHasAParent) {
  Host host;
  const clap_plugin_t* p = running(host);
  auto* gui = ext<clap_plugin_gui_t>(p, CLAP_EXT_GUI);
  EXPECT_TRUE(gui->create(p, "x11", false));
  EXPECT_TRUE(gui->set_scale(p, 2.0));
  uint32_t w = 0, h = 0;
  EXPECT_TRUE(gui->get_size(p, &w, &h));
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 200u);
  EXPECT_NE(inner(p)->m_binding->editorInstance(), nullptr);
  EXPECT_FALSE(gui->set_parent(p, nullptr));
  EXPECT_TRUE(gui->show(p));
  EXPECT_TRUE(gui->hide(p));
  gui->suggest_title(p, "x");
  gui->destroy(p);
  EXPECT_EQ(inner(p)->m_binding->editorInstance(), nullptr);
}

TEST_F(Plugin, TheEditorEmbedsInAHostWindowAndAsksForItsTimer) {
  morvane::testing::VirtualDisplay display;
  if (!display.running()) GTEST_SKIP() << "no Xvfb";
  Host host;
  const clap_plugin_t* p = running(host);
  auto* gui = ext<clap_plugin_gui_t>(p, CLAP_EXT_GUI);
  // A plain X window of the host's own.
  Display* x = XOpenDisplay(nullptr);
  ASSERT_TRUE(x);
  const Window parent = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 400, 300, 0, 0, 0);
  XMapWindow(x, parent);
  XSync(x, False);
  ASSERT_TRUE(gui->create(p, "x11", false));
  clap_window_t window{};
  window.api = "x11";
  window.x11 = parent;
  EXPECT_TRUE(gui->set_parent(p, &window));
  EXPECT_EQ(inner(p)->m_binding->hostView(), inner(p));
  const auto timers = host.callsNamed("timer.register");
  ASSERT_FALSE(timers.empty());
  const auto hostTimer = static_cast<clap_id>(timers[0].b);
  void* editor = inner(p)->m_binding->editorInstance();
  const int32_t before = engine.editorTicks(editor);
  ext<clap_plugin_timer_support_t>(p, CLAP_EXT_TIMER_SUPPORT)->on_timer(p, hostTimer);
  EXPECT_EQ(engine.editorTicks(editor), before + 1);
  gui->destroy(p);
  EXPECT_EQ(host.callsNamed("timer.unregister").size(), 1u);
  EXPECT_TRUE(inner(p)->timers().empty());
  XDestroyWindow(x, parent);
  XCloseDisplay(x);
}

}  // namespace
}  // namespace tolvar::clap_testing
