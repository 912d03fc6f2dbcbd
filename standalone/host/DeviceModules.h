#pragma once

// The device modules as the graph and the device manager see them: the bound audio device and
// the enabled MIDI ports.

#include "standalone/host/MIDIDriver.h"
#include "standalone/host/Module.h"

#include <vector>

namespace tolvar {

class AudioDevice : public Module {
 public:
  ~AudioDevice() override = default;
  virtual int getDeviceId() const = 0;
  // Opens and starts the stream and waits for its first callback; true when playing.
  virtual bool onPlay() = 0;
  // Closes the stream; false when it was not started.
  virtual bool onStop() = 0;
  // Marks the device used; starts it at once when the context is playing.
  virtual void acquire() = 0;
  virtual void release() = 0;
  virtual bool isStarted() const = 0;
  virtual int getInputDeviceIndex() const = 0;
  virtual int getOutputDeviceIndex() const = 0;
  virtual bool listAvailableSampleRates(std::vector<int>& out) = 0;
  virtual bool listBufferSizes(std::vector<int>& out) = 0;
  virtual bool getLatency(double* milliseconds) = 0;
  virtual bool setOutputStereoPair(unsigned pair) = 0;
  virtual int getOutputStereoPair() const = 0;
};

}  // namespace tolvar
