#pragma once

// The driver of one sound element of a voice chip (a SID oscillator or the chip's digi
// channel). The controller turns the synth's layer calls of a voice into these operations.

#include <cstdint>

class ChipSubTimerListener {
 public:
  virtual ~ChipSubTimerListener() = default;
};

class ChipSubController : public ChipSubTimerListener {
 public:
  virtual void spareA() {}
  virtual bool spareB() { return true; }
  virtual bool init() { return true; }
  virtual void setClock(float clockHz) = 0;
  // key: the MIDI key; velocityGain 0 to 1.
  virtual void noteOn(uint8_t key, float velocityGain) = 0;
  virtual void noteOff() = 0;
  virtual void retrigger(uint8_t key) = 0;
  virtual void setVelocityLevel(float velocityGain) = 0;
  virtual void setFrequency(float hz) = 0;
  virtual void spareC() {}
  virtual void setAmplitude(float amplitude) = 0;
  // field: the oscillator field or digi parameter number; value rounded, exact the float.
  virtual void setParameter(uint32_t field, int32_t value, float exact) = 0;
  virtual void spareD() {}
  virtual void spareE() {}
};
