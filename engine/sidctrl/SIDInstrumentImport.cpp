// Tracker instrument files into the SID patch and step sequences, and the step-sequence writer
// that the capture conversion shares.

#include "engine/plugin/ChipControllerListener.h"
#include "engine/sidctrl/SIDCtrl.h"
#include "engine/sidctrl/SIDParameters.h"
#include "engine/sidctrl/StepSequences.h"
#include "engine/support/VirtualFile.h"
#include "engine/synth/ActionTables.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kMagicV1 = 0x21495447;  // "GTI!"
constexpr uint32_t kMagicV2 = 0x32495447;  // "GTI2"
constexpr uint32_t kMagicV3 = 0x33495447;  // "GTI3"
constexpr uint32_t kMagicV4 = 0x34495447;  // "GTI4"; bit 24 ignored, so "GTI5" as well
constexpr uint64_t kMinimumSize = 32;
// The key of the tracker's note 0, C-0.
constexpr int32_t kTrackerNoteZeroKey = 12;
constexpr size_t kStepHighestAt = 38;

bool acceptedMagic(uint32_t magic) {
  return magic == kMagicV1 || magic == kMagicV2 || magic == kMagicV3 ||
         (magic & ~0x01000000u) == kMagicV4;
}

tvgstring routeLine(uint64_t q, const char* destination, const char* math) {
  char line[160];
  std::snprintf(line, sizeof line, "source=STEP%lu;destination=%s;MATH=%s;AMOUNT=1.0;OFFSET=0.0\n",
                static_cast<unsigned long>(q), destination, math);
  return line;
}

// The rows of an instrument's wave table as three step sequences. A jump back to an earlier row
// makes the elements from that row's first on repeat for as long as the note sounds.
struct WaveRows {
  std::vector<int32_t> notes, fixed, waves;
  bool loops = false;
  size_t loopIn = 0;
  // Every element an absolute note: no element follows the played key (also for no elements).
  bool allFixed() const {
    return std::all_of(fixed.begin(), fixed.end(), [](int32_t f) { return f != 0; });
  }
};

// Note bytes as the tracker reads them: 00-5F up, 60-7F down (-32 to -1), 81-DF absolute. 80 keeps
// the frequency as it is (the first form reads it as the absolute C-0); E0-FF change nothing.
void decodeNote(uint8_t n, bool firstFormat, int32_t& note, bool& fixed) {
  if (n < 0x60) {
    note = n;
    fixed = false;
  } else if (n < 0x80) {
    note = int32_t(n) - 0x80;
    fixed = false;
  } else if (n == 0x80) {
    if (firstFormat) {
      note = 0;
      fixed = true;
    }
  } else if (n < 0xE0) {
    note = int32_t(n) - 0x80;
    fixed = true;
  }
}

// Walks the rows from the first: FF 00 ends the walk, FF xx goes on at row xx (counted from 1,
// as the instrument's table starts there); a row already walked closes a loop.
WaveRows walkWaveTable(const std::vector<uint8_t>& wave, const std::vector<uint8_t>& note,
                       bool firstFormat) {
  WaveRows rows;
  if (wave.empty()) return rows;
  // Until a row sets a note, the played key sounds.
  int32_t waveform = wave[0] / 16, current = 0;
  bool fixed = false;
  auto append = [&] {
    rows.notes.push_back(current);
    rows.fixed.push_back(fixed ? 1 : 0);
    rows.waves.push_back(waveform);
  };
  constexpr size_t kNotWalked = SIZE_MAX;
  std::vector<size_t> firstElement(wave.size(), kNotWalked);
  for (size_t i = 0; i < wave.size();) {
    firstElement[i] = rows.notes.size();
    const uint8_t w = wave[i], n = note[i];
    if (w >= 0x01 && w <= 0x0F) {
      for (uint8_t k = 0; k < w; ++k) append();
      ++i;
      continue;
    }
    if (w == 0xFF) {
      const size_t target = size_t(n) - 1;
      if (n == 0 || target >= wave.size()) break;
      if (firstElement[target] != kNotWalked) {
        rows.loopIn = firstElement[target];
        rows.loops = rows.loopIn < rows.notes.size();
        break;
      }
      i = target;
      continue;
    }
    if (w >= 0xF0) {
      append();  // a command step: its right side is the command's parameter, not a note
      ++i;
      continue;
    }
    if (w >= 0xE0)
      waveform = 0;
    else if (w >= 0x10)
      waveform = w / 16;
    decodeNote(n, firstFormat, current, fixed);
    append();
    ++i;
  }
  return rows;
}

}  // namespace

void SIDCtrl::writeStepSequence(uint64_t q, const int32_t* values, size_t last, int playMode,
                                size_t loopIn, size_t loopOut, int32_t low, int32_t high,
                                float speed) {
  EngineSharedBlock* block = q < stepTables().size() ? stepTables()[q].block : nullptr;
  if (block) {
    VXS::ActionTables::resetStepTable(block);
    VXS::ActionTables::setStepRange(block, int16_t(std::max(low, -128)),
                                    int16_t(std::min(high, 127)));
  }
  const uint16_t slots[] = {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  const float settings[] = {1.0f,
                            0.0f,
                            float(playMode),
                            1.0f,
                            float(stepseq::tableLength(last)),
                            speed,
                            1.0f,
                            96.0f,
                            float(loopIn),
                            float(loopOut),
                            0.0f,
                            0.0f,
                            0.0f};
  for (size_t i = 0; i < std::size(slots); ++i)
    setModActionParameterAndNotify(q, slots[i], settings[i]);
  if (!block) return;  // no table attached for this sequencer: its routes bind nothing
  uint16_t highest = 0;
  for (size_t i = 0; i <= last; ++i) {
    const int32_t v = std::clamp(values[i], std::max(low, -128), std::min(high, 127));
    VXS::ActionTables::setStepValue(block, i, int8_t(v));
    highest = std::max<uint16_t>(highest, uint16_t(i & VXS::ActionTables::kStepIndexMask));
  }
  block->flags |= VXS::ActionTables::kFlagStepsWritten;
  std::memcpy(reinterpret_cast<uint8_t*>(block) + kStepHighestAt, &highest, sizeof highest);
  block->length = uint32_t(highest) + 65;
}

bool SIDCtrl::importInstrument(tolvar::VirtualFile& file, tvgstring& name, tvgstring& routes) {
  const uint64_t size = file.getSize();
  if (size < kMinimumSize || !m_patch) return false;
  file.seek(0);
  const uint32_t magic = file.read32();
  const uint8_t attackDecay = file.read8();
  const uint8_t sustainRelease = file.read8();
  if (!acceptedMagic(magic)) return false;
  SIDCTRLLayer* osc1 = m_patch->sidLayer(0);
  if (!osc1) return false;
  for (size_t i = 0; i < kOscillatorLayers; ++i)
    if (SIDCTRLLayer* layer = m_patch->sidLayer(i)) layer->active = i == 0;

  const bool firstFormat = magic == kMagicV1;
  uint64_t nextSequencer = 0;
  char nameBytes[16] = {};
  std::vector<uint8_t> wave, note;
  // Counts never reach past the end of the file.
  auto rowsThatFit = [&](uint64_t wanted, uint64_t bytesPerRow) {
    const uint64_t left = size > file.tell() ? size - file.tell() : 0;
    return size_t(std::min(wanted, left / bytesPerRow));
  };
  if (firstFormat) {
    const uint8_t pulse = file.read8();
    const int32_t width = pulse <= 1 ? 2048 : int32_t(pulse & 0xFE) * 16;
    osc1->pulseWidth = uint16_t(width);
    const int32_t step = file.read8();
    const int32_t lowLimit = int32_t(file.read8()) * 16, highLimit = int32_t(file.read8()) * 16;
    std::vector<int32_t> sweep;
    if (step != 0) {
      for (int32_t v = width; v < highLimit; v += step) sweep.push_back(step);
      for (int32_t v = width; v > lowLimit; v -= step) sweep.push_back(-step);
    }
    if (!sweep.empty()) {
      routes += routeLine(0, m_registry[0].name(), "ACCUM");
      const size_t last = sweep.size() - 1;
      writeStepSequence(0, sweep.data(), last, 2, 0, last, -128, 127, 1.0f);
      nextSequencer = 1;
    }
    file.seekRelative(1);
    const uint8_t tableBytes = file.read8();
    file.read(nameBytes, sizeof nameBytes);
    const size_t rows = rowsThatFit(tableBytes / 2, 2);
    for (size_t i = 0; i < rows; ++i) {
      wave.push_back(file.read8());
      note.push_back(file.read8());
    }
  } else {
    file.seekRelative(7);
    file.read(nameBytes, sizeof nameBytes);
    const size_t waveRows = rowsThatFit(file.read8(), 2);
    wave.resize(waveRows);
    note.resize(waveRows);
    if (waveRows > 0) {
      file.read(wave.data(), waveRows);
      file.read(note.data(), waveRows);
    }
    const size_t pulseRows = rowsThatFit(file.read8(), 2);
    uint8_t left[2] = {};
    for (size_t i = 0; i < pulseRows; ++i) {
      const uint8_t b = file.read8();
      if (i < 2) left[i] = b;
    }
    osc1->pulseWidth = pulseRows == 0 ? 0 : uint16_t(((left[0] * 16) | (left[1] / 16)) & 0xFFF);
  }
  nameBytes[15] = 0;
  name.assign(nameBytes, strnlen(nameBytes, 15));

  osc1->fixedFreq = false;
  osc1->transpose = 0;
  osc1->detune = 0;
  osc1->attack = uint8_t(attackDecay >> 4);
  osc1->decay = uint8_t(attackDecay & 0x0F);
  osc1->sustain = uint8_t(sustainRelease >> 4);
  osc1->release = uint8_t(sustainRelease & 0x0F);
  osc1->waveform = wave.empty() ? 0 : uint8_t(wave[0] / 16);

  WaveRows rows = walkWaveTable(wave, note, firstFormat);
  const bool allFixed = rows.allFixed();
  if (allFixed) osc1->fixedFreq = true;
  // The tracker's note 0 is C-0 (16.35 Hz), key 12; a fixed-frequency layer sounds at the
  // synth's fixed key plus its transpose and the note step. Absolute notes are moved by the
  // difference: through the transpose when every row is absolute, in the rows when relative
  // rows (which follow the played key) share the table.
  const int32_t absoluteShift = kTrackerNoteZeroKey - int32_t(fixedFreqKey());
  if (!allFixed)
    for (size_t i = 0; i < rows.notes.size(); ++i)
      if (rows.fixed[i] != 0) rows.notes[i] = std::clamp(rows.notes[i] + absoluteShift, -128, 127);

  const VXS::ParameterInfo& waveParameter =
      m_registry[sidparams::oscillatorId(0, SID_sub::kWaveform)];
  struct Sequence {
    const std::vector<int32_t>* values;
    tvgstring destination;
    const char* math;
    int32_t low, high;
  };
  const Sequence sequences[] = {
      {&rows.notes, "L01 Transpose", "OFFSET", -128, 127},
      {&rows.fixed, "L01 Fixed Freq", "REPLACE", 0, 1},
      {&rows.waves, waveParameter.name(), "REPLACE", int32_t(waveParameter.m_minimum),
       int32_t(waveParameter.m_maximum)},
  };
  // A table that jumps back repeats its elements from the loop's first on; it keeps its loop when
  // it fits the step table's meaningful steps, else it is read as a table that holds its end.
  const bool looped = rows.loops && rows.notes.size() <= stepseq::kSettleWindow;
  for (const Sequence& s : sequences) {
    const std::vector<int32_t>& values = *s.values;
    const stepseq::ConstantTest test = stepseq::constantTest(values);
    const bool constant = looped ? std::all_of(values.begin(), values.end(),
                                               [&](int32_t v) { return v == values.front(); })
                                 : test.constant;
    if (constant) {
      // One note for the whole sound: the transpose carries it, absolute notes moved to the
      // tracker's key, relative ones (or a mix, already moved in the rows) as they are.
      if (s.values == &rows.notes && !values.empty())
        osc1->transpose =
            int8_t(std::clamp(values.front() + (allFixed ? absoluteShift : 0), -128, 127));
      continue;
    }
    routes += routeLine(nextSequencer, s.destination.c_str(), s.math);
    const stepseq::Loop loop = looped ? stepseq::Loop{true, rows.loopIn, values.size() - 1}
                                      : stepseq::findLoop(values.data(), test.settle);
    writeStepSequence(nextSequencer, values.data(), loop.out, 2, loop.in, loop.out, s.low, s.high,
                      1.0f);
    if (s.values == &rows.notes && allFixed)
      osc1->transpose = int8_t(std::clamp(absoluteShift, -128, 127));
    ++nextSequencer;
  }
  return true;
}
