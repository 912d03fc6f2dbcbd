#pragma once

// How a chip controller reports to its instrument instance: parameter changes in each parameter
// space, outgoing events and MIDI, texts, pictures, display records, shared blocks and output
// filter settings. Every report has an empty default, so any of them may go to any listener.

#include "common/Types.h"
#include "engine/records/EngineRecords.h"

#include <cstddef>
#include <cstdint>

class ChipControllerListener {
 public:
  virtual void ownParameterChanged(uint32_t /*index*/, float /*value*/) {}
  // mode 0: report to the engine; 1: displayed value; 2: route just bound.
  virtual void chipParameterChanged(uint32_t /*chip*/, uint32_t /*index*/, int32_t /*mode*/,
                                    float /*value*/) {}
  virtual void layerParameterChanged(uint32_t /*layer*/, uint32_t /*index*/, int32_t /*mode*/,
                                     float /*value*/) {}
  virtual void synthParameterChanged(uint32_t /*index*/, int32_t /*mode*/, float /*value*/) {}
  virtual void controllerParameterChanged(uint32_t /*index*/, int32_t /*mode*/, float /*value*/) {}
  virtual void slotParameterChanged(uint32_t /*slot*/, uint32_t /*index*/, int32_t /*mode*/,
                                    float /*value*/) {}
  virtual void sendEvent(int32_t /*channel*/, int32_t /*kind*/, int32_t /*id*/, float /*value*/) {}
  virtual void parameterRangeChanged(int64_t /*unused*/, uint64_t /*first*/, uint64_t /*last*/) {}
  virtual void spareA() {}
  virtual void sendText(const char* /*text*/) {}
  // text may be null.
  virtual void sendText2(const char* /*text*/) {}
  virtual void loadPatchText(const tvgstring* /*text*/) {}
  // loadPatchText for a caller that binds the routes itself (a block: nothing here allocates):
  // shows the text and answers what the synth is to take, null when this listener has no synth;
  // patchTextBound once the routes are bound. The longest text the synth would take is
  // patchTextLimit.
  virtual const char* showPatchText(const char* /*text*/) { return nullptr; }
  virtual void patchTextBound() {}
  virtual size_t patchTextLimit() const { return SIZE_MAX; }
  // bytes may be null.
  virtual void showImage(const uint8_t* /*bytes*/, uint64_t /*length*/) {}
  // header: 128 bytes.
  virtual void sendDisplay(const uint8_t* /*header*/) {}
  virtual void sendBlock(EngineSharedBlock* /*block*/, int32_t /*a*/, int32_t /*b*/) {}
  // The record lives on the caller's stack: copy what is kept.
  virtual void sendMidiEvent(const EngineMidiEvent* /*event*/) {}
  virtual void setOutputGainDivisor(uint64_t /*output*/, int32_t /*n*/) {}
  // Negative cutoff: half the host rate.
  virtual void setOutputLowPass(uint64_t /*output*/, double /*cutoffHz*/) {}
  // Negative cutoff: 5 Hz.
  virtual void setOutputHighPass(uint64_t /*output*/, double /*cutoffHz*/) {}
  // True while the user has chosen no clock: media then run at the clock they name.
  virtual bool clockFollowsMedia() { return false; }
  // The clock a medium names, in Hz; the instance takes it when it follows media and has it.
  virtual void mediaClockNamed(double /*hz*/) {}

 protected:
  // Never deleted through this interface; the listener outlives its controller.
  ~ChipControllerListener() = default;
};
