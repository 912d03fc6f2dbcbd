#pragma once

// The audio device module: one PortAudio stream on a device of the device manager's table whose
// callback renders every block through the graph.

#include "common/Threads.h"
#include "standalone/host/DeviceModules.h"

#include <portaudio.h>

#include <memory>
#include <vector>

namespace tolvar {

class PortAudioDevice : public AudioDevice {
 public:
  PortAudioDevice(const tvgstring& moduleName, int id, int inputs, int outputs, int direction);
  ~PortAudioDevice() override;

  void initialize() override;
  void setDSPInfo(DSPInfo* info) override;
  bool onPlay() override;
  bool onStop() override;
  void acquire() override;
  void release() override;
  bool isStarted() const override { return m_started; }
  int getInputDeviceIndex() const override { return m_inputIndex; }
  int getOutputDeviceIndex() const override { return m_outputIndex; }
  bool getLatency(double* milliseconds) override;
  // Channels the stream is opened with: the chosen stereo pair and those below it.
  int streamOutputChannels() const;
  bool setOutputStereoPair(unsigned pair) override;
  int getOutputStereoPair() const override { return m_pair; }
  bool listAvailableSampleRates(std::vector<int>& out) override;
  bool listBufferSizes(std::vector<int>& out) override;
  int getDeviceId() const override { return m_id; }
  void reportError(const char* call, int error);
  // The stream parameter fill and the callback's load report on their own; no callers.
  void updateStreamParameters() { fillParameters(); }
  void reportCPULoad();
  const PaStreamParameters& outputParameters() const { return m_outputParameters; }
  const PaStreamParameters& inputParameters() const { return m_inputParameters; }
  int processCallback(const float* const* input, float** output, unsigned long frames);
  uint64_t callbacks() const { return m_callbacks.load(); }
  // The module the audio device factory makes in the program.
  static AudioDevice* make(const tvgstring& moduleName, int id, int inputs, int outputs,
                           int direction);
  // The longest wait for the first callback (5000 ms; tests shorten it).
  void setStartTimeout(int milliseconds) { m_startTimeout = milliseconds; }

 private:
  static int streamCallback(const void* input, void* output, unsigned long frames,
                            const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags,
                            void* user);
  void fillParameters();

  bool m_started = false;
  int m_id;
  PaStream* m_stream = nullptr;
  PaStreamParameters m_outputParameters{};
  int m_apiCode = 0;
  int m_inputIndex = -1;
  int m_outputIndex = -1;
  int m_pair = 0;
  // Output channels of the stream: up to the chosen stereo pair, not every channel the device
  // offers (PulseAudio's ALSA devices offer 32, which it maps to no speaker at all).
  int m_streamOutputs = 0;
  int m_inputs;
  int m_outputs;
  float** m_outputBuffers = nullptr;
  float** m_inputBuffers = nullptr;
  int m_bufferFrames = 0;
  std::atomic<bool> m_firstCallback{true};
  tvgstring m_name;
  std::unique_ptr<Semaphore> m_startSemaphore;
  std::atomic<uint64_t> m_callbacks{0};
  int m_startTimeout = 5000;
};

}  // namespace tolvar
