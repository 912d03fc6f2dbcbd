#include "engine/sid/SIDVoice.h"

#include <cassert>
#include <cstring>

#include "engine/sid/SIDWaveKernelTable.h"
#include "engine/sid/SIDWaveKernels.h"

void SIDVoice::resetOscillator() {
  accumulator = accumulatorPrev = accumulatorPrev2 = kResetAccumulator;
  frequency = 0;
  pulseWidth = 0;
  control = 0;
  waveform = 0;
  noiseShift = noiseLatch = kResetNoise;
  noiseOutput = 0;
  testPrev = noiseClocked = noisePhase = false;
  noiseResetCount = 0;
  lastOutput = 0;
  pendingOutput = 0;
}

void SIDVoice::allocateBuffers(uint32_t cycles) {
  outputBuffer = std::make_unique<int32_t[]>(cycles);
  phaseHistory = std::make_unique<uint16_t[]>(static_cast<size_t>(cycles) + 4);
  bufferCycles = cycles;
}

void SIDVoice::writeRegister(int reg, uint8_t value) {
  switch (reg) {
    case 0:
      frequency = static_cast<uint16_t>((frequency & 0xFF00) | value);
      break;
    case 1:
      frequency = static_cast<uint16_t>((frequency & 0x00FF) | (value << 8));
      break;
    case 2:
      pulseWidth = static_cast<uint16_t>((pulseWidth & 0xF00) | value);
      break;
    case 3:
      pulseWidth = static_cast<uint16_t>(((value << 8) | (pulseWidth & 0xFF)) & 0xFFF);
      break;
    case 4:
      control = value;
      if (value & kTest) accumulator = 0;
      waveform = value >> 4;
      break;
    default:
      break;
  }
}

void SIDVoice::runWaveKernel(int32_t* buffer, uint64_t cycles, bool hasSource,
                             uint32_t sourceAccumulator, uint32_t sourceFrequency,
                             uint32_t sourceBit23) {
  const int w = kernelWaveform();
  const int ps = (w == 6 && pulseSawFold) ? 1 : 0;
  const int index = selectWaveKernel(w, (control & kTest) ? 1 : 0, ps, oneCycleDelay ? 1 : 0,
                                     hasSource ? 1 : 0, (control & kRing) ? 1 : 0,
                                     (control & kSync) ? 1 : 0);
  uint32_t accumulatorCopy = sourceAccumulator;
  const uint32_t frequencyCopy = sourceFrequency;
  uint8_t bit23 = static_cast<uint8_t>(sourceBit23 & 1);
  SIDWaveKernelTable::instance().waveKernel(index)(*this, buffer, cycles, &accumulatorCopy,
                                                   &frequencyCopy, &bit23);
  updateAfterKernel(bit23);
}

void SIDVoice::runCrossVoiceKernel(int32_t* buffer, uint64_t cycles, const uint16_t* phases,
                                   const uint16_t* sourcePhases) {
  const int index = selectCrossVoiceKernel(kernelWaveform(), (control & kTest) ? 1 : 0,
                                           oneCycleDelay ? 1 : 0, (control & kRing) ? 1 : 0);
  SIDWaveKernelTable::instance().crossVoiceKernel(index)(*this, buffer, cycles, phases,
                                                         sourcePhases);
  const int64_t lastCycle = static_cast<int64_t>(cycles) - 1;
  updateAfterKernel((sourcePhases[lastCycle] >> 11) & 1);
}

// The pre-image of the final accumulator, for the first cycle of the next block when the output
// lags a cycle; the fold is judged with the source's final bit 23.
void SIDVoice::updateAfterKernel(uint32_t sourceBit23) {
  testPrev = (control & kTest) != 0;
  uint32_t p = (accumulator >> 12) & 0xFFF;
  if (!(kernelWaveform() & 2)) {
    const uint32_t r = (control & kRing) ? (sourceBit23 ^ 1) : 0;
    if (((accumulator >> 23) & 1) != r) p ^= sidwave::kFoldMark;
  }
  pendingOutput = p;
}

namespace {

bool pulseSawFoldActive(const SIDVoice& v) {
  return v.pulseSawFold && v.waveform == 6 && !v.combineMode;
}

// All three accumulators advance together with hard sync; each voice's history receives its
// phases, then each voice turns them into samples.
void renderCrossVoice(std::span<SIDVoice, 3> voices, uint64_t cycles) {
  uint32_t a[3], a1[3], a2[3], step[3], keep[3], foldLimit[3], sync[3];
  uint16_t* history[3];
  for (int k = 0; k < 3; ++k) {
    SIDVoice& v = voices[k];
    const bool test = (v.control & SIDVoice::kTest) != 0;
    a[k] = v.accumulator;
    a1[k] = v.accumulatorPrev;
    a2[k] = v.accumulatorPrev2;
    step[k] = v.frequency;
    keep[k] = test ? 0 : 0xFFFFFF;
    foldLimit[k] = pulseSawFoldActive(v) ? sidwave::kPulseSawFoldLimit : 0;
    sync[k] = (v.control & SIDVoice::kSync) ? 1 : 0;
    history[k] = v.phaseHistory.get() + 4;
    // Written even for an empty block: the dispatcher reads the source's phase before the block.
    history[k][-2] = static_cast<uint16_t>(v.accumulatorPrev >> 12);
    history[k][-1] = static_cast<uint16_t>(v.accumulator >> 12);
  }
  for (uint64_t j = 0; j < cycles; ++j) {
    uint32_t n[3], rise[3];
    for (int k = 0; k < 3; ++k) {
      n[k] = (a[k] + step[k]) & keep[k];
      n[k] &= n[k] < foldLimit[k] ? 0x7FFFFF : 0xFFFFFF;
      rise[k] = ((~a[k] & n[k]) >> 23) & 1;
    }
    for (int k = 0; k < 3; ++k) {
      n[k] &= (rise[SIDVoice::sourceOf(k)] & sync[k]) - 1;
      history[k][j] = static_cast<uint16_t>(n[k] >> 12);
      a2[k] = a1[k];
      a1[k] = a[k];
      a[k] = n[k];
    }
  }
  for (int k = 0; k < 3; ++k) {
    voices[k].accumulator = a[k];
    voices[k].accumulatorPrev = a1[k];
    voices[k].accumulatorPrev2 = a2[k];
  }
  for (int k = 0; k < 3; ++k) {
    SIDVoice& v = voices[k];
    v.runCrossVoiceKernel(v.outputBuffer.get(), cycles, history[k],
                          history[SIDVoice::sourceOf(k)]);
  }
}

}  // namespace

void SIDVoice::renderOscillators(std::span<SIDVoice, 3> voices, uint64_t cycles, bool is8580Model) {
  assert(cycles <= voices[0].bufferCycles && cycles <= voices[1].bufferCycles &&
         cycles <= voices[2].bufferCycles);
  int coupledCount = 0;
  int modulated = -1;
  bool foldedSource = false;
  for (int k = 0; k < 3; ++k) {
    if (!(voices[k].control & (kRing | kSync))) continue;
    ++coupledCount;
    modulated = k;
    const SIDVoice& source = voices[sourceOf(k)];
    // A private copy of the source's accumulator cannot follow the pulse-saw fold.
    if (source.waveform == 6 && (is8580Model || pulseSawFoldActive(source))) foldedSource = true;
  }

  if (coupledCount >= 2 || foldedSource) {
    renderCrossVoice(voices, cycles);
    return;
  }
  if (coupledCount == 0) {
    for (SIDVoice& v : voices) v.runWaveKernel(v.outputBuffer.get(), cycles, false, 0, 0, 0);
    return;
  }
  // One modulated voice: it carries a copy of its source's accumulator as it stood at the start.
  const SIDVoice& source = voices[sourceOf(modulated)];
  const uint32_t sourceAccumulator = source.accumulator;
  const uint32_t sourceFrequency = source.frequency;
  const uint32_t sourceBit23 = (sourceAccumulator >> 23) & 1;
  for (int k = 0; k < 3; ++k) {
    SIDVoice& v = voices[k];
    v.runWaveKernel(v.outputBuffer.get(), cycles, k == modulated, sourceAccumulator,
                    sourceFrequency, sourceBit23);
  }
}
