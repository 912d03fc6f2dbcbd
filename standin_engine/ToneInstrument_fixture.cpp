// A tiny instrument library of our own for the stand-in's tests: one sine voice per note,
// parameter echoes, and a MIDI message sent back on every note-on. Built with the same entry
// points and symbol version as the real instrument.

#include "engine/plugin/OdunEntry.h"

#include <array>
#include <cmath>
#include <cstring>

namespace {

using namespace tolvar::EnginePluginSDK;

class ToneInstrument final : public InstrumentPlugin {
 public:
  explicit ToneInstrument(EngineHostCallback* callback) : InstrumentPlugin(callback) {
    m_outputCount = 2;
  }
  int32_t setup(const char*, int32_t) override { return 7; }
  void settingsMessage(const EngineSettingsMessage&) override {}
  void copyParameterEvents(EngineEventList& destination) override {
    std::memset(&destination, 0, sizeof destination);
    destination.count = 1;
    destination.events[0].kind = 176;
    destination.events[0].id = 300;
    destination.events[0].value = 0.25f;
  }
  int32_t attachBlock(const EngineBlockAttach* attach) override {
    return attach && attach->block ? 1 : -1;
  }
  void process(float** outputs, int32_t frames, const EngineEventList* input,
               EngineEventList* output, const EngineTransport*) override {
    if (frames > m_maxPiece) m_maxPiece = frames;
    uint64_t pending = 0;
    size_t next = 0;
    for (int32_t i = 0; i < frames; ++i) {
      while (next < input->count && input->events[next].offset <= static_cast<uint32_t>(i)) {
        apply(input->events[next++], output, pending);
      }
      const float v = m_level * static_cast<float>(std::sin(m_phase));
      m_phase += m_step;
      outputs[0][i] = v;
      outputs[1][i] = v;
    }
    while (next < input->count) apply(input->events[next++], output, pending);
    if (output && pending) output->count = pending;
  }

 private:
  void apply(const EngineEvent& e, EngineEventList* output, uint64_t& pending) {
    if (e.kind == 912) {
      const double hz = getNoteFrequency(e.id);
      m_step = 2.0 * M_PI * hz / audioSettings().sampleRate;
      m_phase = 0.0;
      m_level = 0.5f * e.value;
      EngineMidiEvent midi{};
      midi.length = 4;
      midi.bytes[0] = 0x90;
      midi.bytes[1] = static_cast<uint8_t>(e.id);
      midi.bytes[2] = 100;
      hostSendMidiEvent(&midi);
    } else if (e.kind == 1152) {
      m_level = 0.0f;
    } else if (e.kind == 256 && output && pending < kEngineEventListCapacity) {
      EngineEvent report{};
      report.kind = 176;
      report.id = e.id;
      report.value = e.value;
      report.offset = static_cast<uint32_t>(m_maxPiece);  // lets the test see the piece size
      output->events[pending++] = report;
    }
  }
  double m_phase = 0.0, m_step = 0.0;
  float m_level = 0.0f;
  int32_t m_maxPiece = 0;
};

EffectPlugin* makeTone(EngineHostCallback* callback, const char*, size_t) {
  return new ToneInstrument(callback);
}

constexpr std::array<InstrumentKind, 1> kKinds{{{kInstrumentKindName, &makeTone}}};

}  // namespace

#define ODUN_EXPORT extern "C" __attribute__((visibility("default")))

ODUN_EXPORT int32_t getNumOdunPlugins() { return odunPluginCount(); }
ODUN_EXPORT int32_t fillOdunPluginInfo(uint64_t index, EnginePluginInfo* info) {
  return fillOdunInfo(index, info);
}
ODUN_EXPORT EnginePluginInstance* newInstance(const char* identifier, EngineHostCallback* cb) {
  return createOdunInstance(kKinds, identifier, cb);
}
ODUN_EXPORT void deleteInstance(EnginePluginInstance* record) { destroyOdunInstance(record); }
