#pragma once

// The voice driver of one SID oscillator of a voice chip: note on and off, pitch, level and
// every oscillator setting become writes of that oscillator's registers.

#include "engine/sidctrl/ChipSubController.h"

#include <cstdint>

class ChipSubWriter;
class SID_shadow;

class SID_sub : public ChipSubController {
 public:
  // Oscillator fields of the synth parameters (parameter id = 16 x oscillator + field).
  enum Field : uint32_t {
    kPulseWidth = 0,
    kGate = 1,
    kWaveform = 2,
    kStall = 3,
    kRing = 5,
    kSync = 6,
    kAttack = 7,
    kDecay = 8,
    kSustain = 9,
    kRelease = 10,
    kToFilter = 11,
    kPhaseReset = 12,
  };

  static constexpr uint8_t kGateBit = 0x01;
  static constexpr uint8_t kSyncBit = 0x02;
  static constexpr uint8_t kRingBit = 0x04;
  static constexpr uint8_t kTestBit = 0x08;
  static constexpr uint8_t kResonanceRouting = 23;

  // voice: SID voice 0 to 2 of the chip; mirror: that chip's register mirror.
  SID_sub(ChipSubWriter& writer, uint64_t chip, uint8_t voice, SID_shadow& mirror);

  void setClock(float clockHz) override;
  void noteOn(uint8_t key, float velocityGain) override;
  void noteOff() override;
  void retrigger(uint8_t key) override;
  void setVelocityLevel(float velocityGain) override;
  void setFrequency(float hz) override;
  void setAmplitude(float amplitude) override;
  void setParameter(uint32_t field, int32_t value, float exact) override;

  // 255 - level for gain g and amplitude a: 255 (silence) when either is 0, else level
  // round(g x g x a x 255), at least 1.
  static uint8_t levelRegisterValue(float velocityGain, float amplitude);
  // round(hz x factor), clamped to the 16-bit register.
  static uint16_t frequencyRegisterValue(float hz, float frequencyFactor);

  uint64_t chip() const { return m_chip; }
  uint8_t voice() const { return m_voice; }
  float frequencyFactor() const { return m_frequencyFactor; }
  bool hardRestart() const { return m_hardRestart; }
  float amplitude() const { return m_amplitude; }
  float velocityGain() const { return m_velocityGain; }

  uint8_t frequencyLowRegister() const { return uint8_t(7 * m_voice); }
  uint8_t pulseLowRegister() const { return uint8_t(7 * m_voice + 2); }
  uint8_t controlRegister() const { return uint8_t(7 * m_voice + 4); }
  uint8_t attackDecayRegister() const { return uint8_t(7 * m_voice + 5); }
  uint8_t sustainReleaseRegister() const { return uint8_t(7 * m_voice + 6); }
  uint8_t levelRegister() const { return uint8_t(29 + m_voice); }

 private:
  void write(uint8_t reg, uint8_t value);
  void writeLevel();
  void startGate();
  void setControlBit(uint8_t bit, bool on);
  void setHighNibble(uint8_t reg, int32_t value);
  void setLowNibble(uint8_t reg, int32_t value);
  uint8_t mirrored(uint8_t reg) const;

  ChipSubWriter& m_writer;
  uint64_t m_chip;
  uint8_t m_voice;
  SID_shadow& m_mirror;
  float m_frequencyFactor = 1.0f;
  bool m_hardRestart = true;
  float m_amplitude = 1.0f;
  float m_velocityGain = 1.0f;
};
