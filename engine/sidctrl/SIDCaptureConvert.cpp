// Captured SID frames rebuilt as a synth program: the patch of the first frame, and a step
// sequence with its modulation route for every setting that changes from frame to frame.

#include "common/StringTools.h"
#include "engine/plugin/ChipControllerListener.h"
#include "engine/sidctrl/SIDCtrl.h"
#include "engine/sidctrl/SIDParameters.h"
#include "engine/sidctrl/StepSequences.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

constexpr uint64_t kLastSequencer = 14;
constexpr float kNoReference = 99999.0f;

#pragma pack(push, 1)
struct VoiceStepFrame {
  uint16_t pulseWidth;
  uint8_t attack, decay, sustain, release, waveform, gate, sync, ring, test, filter;
  uint8_t reserved[4];
  int16_t semitones;
  int8_t cents;
  uint8_t voiceOff;
  uint16_t cutoff;
  uint8_t resonance, volume;
  uint8_t lowPass, bandPass, highPass, externalInput;
};
#pragma pack(pop)
static_assert(sizeof(VoiceStepFrame) == 28);

// The working state of one conversion.
struct Conversion {
  uint64_t next = 0;  // the next sequencer number
  tvgstring routes;

  uint64_t take(const char* destination, const char* math, const char* amount = "1.0") {
    char line[192];
    std::snprintf(line, sizeof line, "source=STEP%lu;destination=%s;MATH=%s;AMOUNT=%s;OFFSET=0.0\n",
                  static_cast<unsigned long>(next), destination, math, amount);
    routes += line;
    return next++;
  }
};

template <class Get>
std::vector<int32_t> column(const std::vector<SIDFrameAnalysis>& records, Get get) {
  std::vector<int32_t> out(records.size());
  for (size_t i = 0; i < records.size(); ++i) out[i] = int32_t(get(records[i]));
  return out;
}

struct Spread {
  int32_t low, high;
  bool monotonic;
};

Spread spreadOf(const std::vector<int32_t>& x) {
  Spread s{x[0], x[0], true};
  bool rises = false, falls = false;
  for (size_t i = 0; i < x.size(); ++i) {
    s.low = std::min(s.low, x[i]);
    s.high = std::max(s.high, x[i]);
    if (i > 0) {
      rises |= x[i] > x[i - 1];
      falls |= x[i] < x[i - 1];
    }
  }
  s.monotonic = !(rises && falls);
  return s;
}

// D[0] = 0, D[i] = x[i] - x[i - 1] for i up to last.
std::vector<int32_t> deltas(const std::vector<int32_t>& x, size_t last) {
  std::vector<int32_t> d(last + 1, 0);
  for (size_t i = 1; i <= last; ++i) d[i] = x[i] - x[i - 1];
  return d;
}

}  // namespace

SIDCtrl::StepSequencePlan SIDCtrl::planStepSequences(const std::vector<SIDFrameAnalysis>& records,
                                                     uint64_t voiceMask, float speed) const {
  StepSequencePlan plan;
  const size_t n = records.size();
  if (n == 0) return plan;

  // 1. The reference: the smallest of the selected voices' most frequent non-zero frequencies.
  bool selected[3], active[3];
  float reference = kNoReference;
  for (int v = 0; v < 3; ++v) {
    selected[v] = (voiceMask >> v) & 1;
    if (!selected[v]) continue;
    std::map<float, size_t> counts;
    for (const SIDFrameAnalysis& r : records) {
      const float hz = r.voices[v].frequency;  // a copy: the record is packed
      if (hz != 0.0f) ++counts[hz];
    }
    size_t best = 0;
    float winner = kNoReference;
    for (const auto& [hz, count] : counts)
      if (count > best) {
        best = count;
        winner = hz;
      }
    reference = std::min(reference, winner);
  }
  if (reference == kNoReference) return plan;

  // 2. A voice that is not selected still plays when the voice it modulates uses it.
  for (int v = 0; v < 3; ++v) {
    active[v] = selected[v];
    if (active[v]) continue;
    const int modulated = (v + 1) % 3;
    for (const SIDFrameAnalysis& r : records) {
      const SIDVoiceAnalysis& m = r.voices[modulated];
      if (m.sync || (m.ring && (m.waveform & 1))) active[v] = true;
    }
  }

  // 3. The patch starts afresh.
  plan.ready = true;
  for (int v = 0; v < 3; ++v) {
    StepSequencePlan::Layer& l = plan.layers[size_t(v)];
    l.active = active[v];
    l.transpose = 0;
    l.detune = 0;
    l.pulseWidth = 2048;
    l.attack = l.decay = l.release = 0;
    l.sustain = 15;
    l.waveform = 4;
    l.gate = l.sync = l.ring = l.stall = l.toFilter = false;
    if (!selected[v]) {
      l.waveform = 0;
      l.stall = true;
      l.sustain = 0;
    }
  }
  plan.osc3Mute = !selected[2];
  auto writeStepSequence = [&](uint64_t q, const int32_t* values, size_t last, int playMode,
                               size_t loopIn, size_t loopOut, int32_t low, int32_t high,
                               float rate) {
    plan.sequences.push_back({q, std::vector<int32_t>(values, values + last + 1), last, playMode,
                              loopIn, loopOut, low, high, rate});
  };

  Conversion c;
  bool someVaries = false, filterDone = false;
  auto nameOf = [&](uint16_t id) { return m_registry[id].name(); };
  auto rangeOf = [&](uint16_t id) {
    return std::pair<int32_t, int32_t>(int32_t(m_registry[id].m_minimum),
                                       int32_t(m_registry[id].m_maximum));
  };
  // Byte and bit routes: a replaced parameter.
  auto parameterRoute = [&](const std::vector<int32_t>& x, uint16_t id, int hint) {
    if (c.next == kLastSequencer + 1) return;
    const stepseq::ConstantTest test = stepseq::constantTest(x);
    if (test.constant) return;
    const uint64_t q = c.take(nameOf(id), "REPLACE");
    if (q > kLastSequencer) return;
    const stepseq::Loop loop = stepseq::findLoop(x.data(), test.settle);
    const auto [low, high] = rangeOf(id);
    if (hint == 1 && loop.found)
      writeStepSequence(q, x.data(), test.settle - 1, 1, loop.in, loop.out, low, high, speed);
    else
      writeStepSequence(q, x.data(), loop.out, 2, loop.in, loop.out, low, high, speed);
  };
  auto wideWriter = [&](uint64_t q, const std::vector<int32_t>& x, size_t last, bool holdAtEnd) {
    if (q > kLastSequencer) return;
    const stepseq::Loop loop = stepseq::findLoop(x.data(), last);
    if (loop.found)
      writeStepSequence(q, x.data(), loop.out, 2, loop.in, loop.out, -128, 127, speed);
    else
      writeStepSequence(q, x.data(), last, holdAtEnd ? 0 : 2, loop.in, loop.out, -128, 127, speed);
  };

  for (int v = 0; v < 3; ++v) {
    if (!active[v]) continue;
    StepSequencePlan::Layer& layer = plan.layers[size_t(v)];
    const unsigned long layerNumber = static_cast<unsigned long>(v + 1);

    // 5. Step frames and pitch against the reference.
    std::vector<VoiceStepFrame> frames(n);
    for (size_t i = 0; i < n; ++i) {
      const SIDVoiceAnalysis& a = records[i].voices[v];
      VoiceStepFrame& f = frames[i];
      std::memset(&f, 0, sizeof f);
      f.pulseWidth = a.pulseWidth;
      f.attack = a.attack;
      f.decay = a.decay;
      f.sustain = a.sustain;
      f.release = a.release;
      f.waveform = a.waveform;
      f.gate = a.gate;
      f.sync = a.sync;
      f.ring = a.ring;
      f.test = a.test;
      f.filter = a.filter;
      if (a.frequency != 0.0f) {
        const double cents = 3986.313713864835 * std::log10(double(a.frequency / reference));
        if (cents > 100.0 || cents < -100.0) {
          const double semitones = std::floor(cents / 100.0 + 0.5);
          f.semitones = int16_t(std::clamp(semitones, -32768.0, 32767.0));
          f.cents = int8_t(std::floor(cents - 100.0 * semitones + 0.5));
        } else {
          f.cents = int8_t(std::floor(cents + 0.5));
        }
      }
      f.voiceOff = v == 2 ? a.voiceOff : 0;
      f.cutoff = uint16_t(records[i].cutoff);
      f.resonance = uint8_t(records[i].resonance);
      f.volume = uint8_t(records[i].volume);
      f.lowPass = records[i].lowPass;
      f.bandPass = records[i].bandPass;
      f.highPass = records[i].highPass;
      f.externalInput = records[i].externalInput;
      if (std::memcmp(&f, &frames[0], sizeof f) != 0) someVaries = true;
    }

    // 6. Pitch.
    std::vector<int32_t> pitch(n);
    bool inRange = true;
    for (size_t i = 0; i < n; ++i) {
      pitch[i] = frames[i].semitones;
      inRange &= pitch[i] >= -128 && pitch[i] <= 127;
    }
    const stepseq::ConstantTest pitchTest = stepseq::constantTest(pitch);
    char destination[64];
    if (pitchTest.constant) {
      layer.transpose = int8_t(std::clamp(pitch[0], -128, 127));
    } else if (inRange) {
      std::snprintf(destination, sizeof destination, "L0%lu Transpose", layerNumber);
      const uint64_t q = c.take(destination, "OFFSET");
      if (q <= kLastSequencer) {
        const stepseq::Loop loop = stepseq::findLoop(pitch.data(), pitchTest.settle);
        writeStepSequence(q, pitch.data(), loop.out, 2, loop.in, loop.out, -128, 127, speed);
      }
    } else {
      const std::vector<int32_t> d = deltas(pitch, pitchTest.settle);
      const size_t f = stepseq::finalRunStart(d.data(), pitchTest.settle);
      const auto [dmin, dmax] = std::minmax_element(d.begin(), d.end());
      if (*dmax <= 127 && *dmin >= -128) {
        std::snprintf(destination, sizeof destination, "L0%lu Transpose", layerNumber);
        const uint64_t q = c.take(destination, "ACCUM");
        if (q <= kLastSequencer) {
          const stepseq::Loop loop = stepseq::findLoop(d.data(), f);
          writeStepSequence(q, d.data(), loop.out, loop.found ? 2 : 0, loop.in, loop.out, -128, 127,
                            speed);
        }
      }
    }

    // 7. Detune.
    const std::vector<int32_t> cents = [&] {
      std::vector<int32_t> x(n);
      for (size_t i = 0; i < n; ++i) x[i] = frames[i].cents;
      return x;
    }();
    const stepseq::ConstantTest centsTest = stepseq::constantTest(cents);
    if (centsTest.constant || centsTest.settle == 1) {
      layer.detune = int8_t(cents[0]);
    } else {
      std::snprintf(destination, sizeof destination, "L0%lu Detune", layerNumber);
      const uint64_t q = c.take(destination, "OFFSET");
      if (q <= kLastSequencer) {
        const stepseq::Loop loop = stepseq::findLoop(cents.data(), centsTest.settle);
        writeStepSequence(q, cents.data(), loop.out, 2, loop.in, loop.out, -100, 100, speed);
      }
    }

    if (!selected[v]) continue;

    // 8. The voice's own settings.
    const VoiceStepFrame& first = frames[0];
    layer.pulseWidth = first.pulseWidth;
    layer.attack = first.attack;
    layer.decay = first.decay;
    layer.sustain = first.sustain;
    layer.release = first.release;
    layer.waveform = first.waveform;
    layer.gate = first.gate;
    layer.sync = first.sync;
    layer.ring = first.ring;
    layer.stall = first.test;
    layer.toFilter = first.filter;
    const unsigned osc = unsigned(v);
    auto voiceColumn = [&](auto get) {
      return column(records, [&](const SIDFrameAnalysis& r) { return get(r.voices[v]); });
    };
    const std::vector<int32_t> waves =
        voiceColumn([](const SIDVoiceAnalysis& a) { return a.waveform; });
    parameterRoute(waves, sidparams::oscillatorId(osc, SID_sub::kWaveform), 2);
    parameterRoute(voiceColumn([](const SIDVoiceAnalysis& a) { return a.sync; }),
                   sidparams::oscillatorId(osc, SID_sub::kSync), 2);
    bool triangle = false, ring = false, pulse = false, filtered = false;
    for (const SIDFrameAnalysis& r : records) {
      triangle |= r.voices[v].waveform & 1;
      ring |= r.voices[v].ring != 0;
      pulse |= (r.voices[v].waveform & 4) != 0;
      filtered |= r.voices[v].filter != 0;
    }
    if (triangle && ring)
      parameterRoute(voiceColumn([](const SIDVoiceAnalysis& a) { return a.ring; }),
                     sidparams::oscillatorId(osc, SID_sub::kRing), 2);
    parameterRoute(voiceColumn([](const SIDVoiceAnalysis& a) { return a.test; }),
                   sidparams::oscillatorId(osc, SID_sub::kStall), 2);

    if (pulse && c.next <= kLastSequencer) {
      const uint16_t id = sidparams::oscillatorId(osc, SID_sub::kPulseWidth);
      const std::vector<int32_t> widths =
          voiceColumn([](const SIDVoiceAnalysis& a) { return a.pulseWidth; });
      const stepseq::ConstantTest test = stepseq::constantTest(widths);
      if (!test.constant) {
        const Spread s = spreadOf(widths);
        const int32_t range = s.high - s.low;
        const std::vector<int32_t> d = deltas(widths, test.settle);
        const size_t t = stepseq::finalRunStart(d.data(), test.settle);
        const auto [dmin, dmax] = std::minmax_element(d.begin(), d.end());
        const bool narrowWobble = range <= 256 && !s.monotonic;
        if (*dmax > 128 || *dmin < -128 || narrowWobble) {
          const int32_t mid = s.low + range / 2;
          layer.pulseWidth = uint16_t(mid);
          const double scale = range > 256 ? 256.0 / double(m_registry[id].m_maximum) : 1.0;
          std::vector<int32_t> offsets(n);
          for (size_t i = 0; i < n; ++i)
            offsets[i] = int32_t(std::floor(double(widths[i] - mid) * scale + 0.5));
          const tvgstring amount = tolvar::doubleToString(narrowWobble ? 1.0 : 0.5, false);
          const uint64_t q = c.take(nameOf(id), "OFFSET", amount.c_str());
          if (q <= kLastSequencer) {
            const stepseq::Loop loop = stepseq::findLoop(offsets.data(), test.settle);
            writeStepSequence(q, offsets.data(), loop.out, 2, loop.in, loop.out, -128, 127, speed);
          }
        } else {
          wideWriter(c.take(nameOf(id), "ACCUM"), d, t, false);
        }
      }
    }

    if (filtered) {
      parameterRoute(voiceColumn([](const SIDVoiceAnalysis& a) { return a.filter; }),
                     sidparams::oscillatorId(osc, SID_sub::kToFilter), 2);
      if (!filterDone) {
        filterDone = true;
        plan.filterSet = true;
        if (c.next <= kLastSequencer) {
          plan.cutoffSet = true;
          plan.filterCutoff = uint16_t(records[0].cutoff);
          const std::vector<int32_t> cutoffs =
              column(records, [](const SIDFrameAnalysis& r) { return r.cutoff; });
          const stepseq::ConstantTest test = stepseq::constantTest(cutoffs);
          if (!test.constant) {
            const Spread s = spreadOf(cutoffs);
            const int32_t range = s.high - s.low;
            const std::vector<int32_t> d = deltas(cutoffs, test.settle);
            const size_t t = stepseq::finalRunStart(d.data(), test.settle);
            const auto [dmin, dmax] = std::minmax_element(d.begin(), d.end());
            if (range <= 256 && !s.monotonic) {
              // a narrow wobble of the cutoff is left out
            } else if (*dmax > 128 || *dmin < -128) {
              plan.filterCutoff = 1024;
              std::vector<int32_t> offsets(n);
              for (size_t i = 0; i < n; ++i)
                offsets[i] = int32_t(std::floor(double(cutoffs[i]) / 2048.0 * 256.0 - 128.0 + 0.5));
              wideWriter(c.take(nameOf(sidparams::kFilterCutoff), "OFFSET", "0.5"), offsets,
                         test.settle, false);
            } else {
              wideWriter(c.take(nameOf(sidparams::kFilterCutoff), "ACCUM"), d, t, true);
            }
          }
        }
        plan.resonance = uint8_t(records[0].resonance);
        parameterRoute(column(records, [](const SIDFrameAnalysis& r) { return r.resonance; }),
                       sidparams::kFilterResonance, 2);
        plan.lowPass = records[0].lowPass;
        parameterRoute(column(records, [](const SIDFrameAnalysis& r) { return r.lowPass; }),
                       sidparams::kFilterLowPass, 1);
        plan.bandPass = records[0].bandPass;
        parameterRoute(column(records, [](const SIDFrameAnalysis& r) { return r.bandPass; }),
                       sidparams::kFilterBandPass, 1);
        plan.highPass = records[0].highPass;
        parameterRoute(column(records, [](const SIDFrameAnalysis& r) { return r.highPass; }),
                       sidparams::kFilterHighPass, 1);
      }
    }
  }

  if (someVaries) plan.routes = c.routes;
  return plan;
}

bool SIDCtrl::applyStepSequencePatch(const StepSequencePlan& plan) {
  if (!plan.ready || !m_patch) return false;
  for (size_t i = 0; i < kOscillatorLayers; ++i)
    if (!m_patch->sidLayer(i)) return false;
  for (size_t v = 0; v < plan.layers.size(); ++v) {
    const StepSequencePlan::Layer& from = plan.layers[v];
    SIDCTRLLayer& l = *m_patch->sidLayer(v);
    l.active = from.active;
    l.fixedFreq = false;
    l.transpose = from.transpose;
    l.detune = from.detune;
    l.pulseWidth = from.pulseWidth;
    l.attack = from.attack;
    l.decay = from.decay;
    l.sustain = from.sustain;
    l.release = from.release;
    l.waveform = from.waveform;
    l.gate = from.gate;
    l.sync = from.sync;
    l.ring = from.ring;
    l.stall = from.stall;
    l.toFilter = from.toFilter;
  }
  m_patch->osc3Mute = plan.osc3Mute;
  if (plan.cutoffSet) m_patch->filterCutoff = plan.filterCutoff;
  if (plan.filterSet) {
    m_patch->resonance = plan.resonance;
    m_patch->lowPass = plan.lowPass;
    m_patch->bandPass = plan.bandPass;
    m_patch->highPass = plan.highPass;
  }
  for (const StepSequencePlan::Sequence& s : plan.sequences)
    writeStepSequence(s.q, s.values.data(), s.last, s.playMode, s.loopIn, s.loopOut, s.low, s.high,
                      s.speed);
  // The voice chips keep the model the user chose.
  applyPatchIfBound(m_patch, false);
  return true;
}

void SIDCtrl::convertToStepSequences(const std::vector<SIDFrameAnalysis>& records,
                                     uint64_t voiceMask, float speed) {
  const StepSequencePlan plan = planStepSequences(records, voiceMask, speed);
  if (!applyStepSequencePatch(plan)) return;
  if (m_listener) m_listener->loadPatchText(&plan.routes);
}
