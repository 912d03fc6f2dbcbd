#pragma once

// The SID synth's sound program: three oscillator layers, the digi layer and the chip-wide
// filter and volume settings.

#include "engine/synth/LayerManager.h"

#include <cstdint>
#include <memory>

// The SID voice settings of one layer (oscillator n of every voice chip for layer n - 1).
struct SIDChanData {
  uint16_t pulseWidth = 2048;  // 0-4095
  uint8_t attack = 0;          // 0-15 each
  uint8_t decay = 0;
  uint8_t sustain = 15;
  uint8_t release = 0;
  uint8_t waveform = 4;  // the "Wave" list index: 1 tri, 2 saw, 4 pulse, 8 noise and their sums
  bool gate = false;
  bool sync = false;
  bool ring = false;
  bool stall = false;  // the TEST bit held
  bool toFilter = false;
  uint32_t reserved = 0;
  bool phaseReset = true;  // hard restart on every note start
};

class SIDCTRLLayer : public VXS::LayerBase, public SIDChanData {
 public:
  SIDCTRLLayer() = default;
  // A new layer of the SID synth: slot number n, all voices, full key range, inactive.
  explicit SIDCTRLLayer(uint64_t number) { layerNumber = number; }
};

class SIDCTRLPatch : public VXS::PatchBase {
 public:
  SIDCTRLPatch() = default;

  // Layer slot i as a SID layer; null for an empty slot. Slots 0-3 hold SID layers.
  SIDCTRLLayer* sidLayer(size_t i) const {
    return i < VXS::kPatchLayerSlots ? static_cast<SIDCTRLLayer*>(layers[i].get()) : nullptr;
  }

  uint16_t filterCutoff = 2047;  // 11 bits, registers 21 and 22
  uint8_t resonance = 0;         // 0-15, high nibble of register 23
  bool lowPass = false;
  bool bandPass = false;
  bool highPass = false;
  bool osc3Mute = false;
  uint8_t volume = 15;
};

// The controller's initial patch "Base": four SID layers numbered 0-3, only layer 0 active.
std::unique_ptr<SIDCTRLPatch> makeDefaultSIDPatch();
