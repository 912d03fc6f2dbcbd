#include "standalone/app/PortAudioDevice.h"

#include "common/Alloc.h"
#include "common/Log.h"
#include "standalone/app/GraphManager.h"
#include "standalone/host/DeviceManager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tolvar {

PortAudioDevice::PortAudioDevice(const tvgstring& moduleName, int id, int inputs, int outputs,
                                 int direction)
    : m_id(id), m_inputs(inputs), m_outputs(outputs) {
  (void)moduleName;
  (void)direction;  // the stream plays only; see onPlay
  inputChannels = outputs;
  outputChannels = inputs;
  if (AudioDeviceRecord* record = DeviceManager::instance()->getAudioDeviceInfo(id)) {
    m_inputIndex = record->inputIndex;
    m_outputIndex = record->outputIndex;
    m_name = record->name;
    m_apiCode = record->apiCode;
  }
  logTrace(m_name, " id:", id, " ins:", inputs, " outs:", outputs, " allocated!");
  logTrace(m_name, " ctor out");
}

PortAudioDevice::~PortAudioDevice() {
  if (m_started) onStop();
  free_2d(m_inputBuffers);
  free_2d(m_outputBuffers);
  if (DeviceManager* manager = DeviceManager::existing()) {
    if (AudioDeviceRecord* record = manager->getAudioDeviceInfo(m_id))
      if (record->module == this) record->module = nullptr;
    manager->releaseAudioDevice(getInstance(), m_id);
  }
}

AudioDevice* PortAudioDevice::make(const tvgstring& moduleName, int id, int inputs, int outputs,
                                   int direction) {
  return new PortAudioDevice(moduleName, id, inputs, outputs, direction);
}

void PortAudioDevice::acquire() {
  DeviceManager* manager = DeviceManager::instance();
  manager->markAudioDeviceUsed(m_id);
  logLine('I', m_name, " is now acquired");
  if (manager->isPlaying(getInstance(), false))
    onPlay();
  else
    m_started = false;
}

void PortAudioDevice::release() {
  if (DeviceManager* manager = DeviceManager::existing())
    manager->releaseAudioDevice(getInstance(), m_id);
  logLine('I', m_name, " is now released");
  if (m_started) onStop();
}

void PortAudioDevice::fillParameters() {
  const double latency = m_dspInfo ? m_dspInfo->blockDuration : 0.0;
  if (m_outputs > 0)
    m_outputParameters = {m_outputIndex, streamOutputChannels(), paFloat32 | paNonInterleaved,
                          latency, nullptr};
}

int PortAudioDevice::streamOutputChannels() const {
  return std::min(m_outputs, std::max(2 * m_pair + 2, 2));
}

void PortAudioDevice::initialize() {
  logTrace(m_name, "::initialize in");
  const int frames = m_dspInfo ? std::max(m_dspInfo->blockSize, 1) : 1;
  free_2d(m_inputBuffers);
  free_2d(m_outputBuffers);
  m_inputBuffers = m_inputs > 0 ? alloc_2d<float>(size_t(m_inputs), size_t(frames)) : nullptr;
  m_outputBuffers = m_outputs > 0 ? alloc_2d<float>(size_t(m_outputs), size_t(frames)) : nullptr;
  m_bufferFrames = frames;
  m_startSemaphore = std::make_unique<Semaphore>("AudioDevice", 0, 1);
  logTrace(m_name, "::initialize out");
}

void PortAudioDevice::setDSPInfo(DSPInfo* info) {
  m_dspInfo = info;
  const int frames = std::max(info->blockSize, 1);
  if (m_inputBuffers) {
    free_2d(m_inputBuffers);
    m_inputBuffers = alloc_2d<float>(size_t(m_inputs), size_t(frames));
  }
  if (m_outputBuffers) {
    free_2d(m_outputBuffers);
    m_outputBuffers = alloc_2d<float>(size_t(m_outputs), size_t(frames));
  }
  m_bufferFrames = frames;
  fillParameters();
}

void PortAudioDevice::reportError(const char* call, int error) {
  logLine('I', tvgstring(79, '-'));
  logLine('E', m_name);
  logLine('E', call, ": Error number: ", error, " message: ", Pa_GetErrorText(error));
  logLine('I', tvgstring(79, '-'));
}

void PortAudioDevice::reportCPULoad() {
  const float load = m_stream ? static_cast<float>(Pa_GetStreamCpuLoad(m_stream)) : 0.0f;
  if (DeviceManager* manager = DeviceManager::existing()) manager->setCPULoad(getInstance(), load);
}

bool PortAudioDevice::onPlay() {
  logLine('I', m_name, ", has received Play command...");
  if (!m_dspInfo || !m_startSemaphore) return false;
  fillParameters();
  // Playback only: nothing in the graph reads the device's inputs, and a capture side (all 32
  // channels of PulseAudio's ALSA device) paces the stream so that the server's playback queue
  // runs dry at each of its periods and plays a few stale samples there.
  const PaStreamParameters* input = nullptr;
  PaError error = Pa_IsFormatSupported(input, &m_outputParameters, m_dspInfo->sampleRate);
  if (error != paFormatIsSupported) {
    reportError("Pa_IsFormatSupported", error);
    return false;
  }
  m_firstCallback = true;
  m_streamOutputs = m_outputParameters.channelCount;
  try {
    error = Pa_OpenStream(&m_stream, input, &m_outputParameters, m_dspInfo->sampleRate,
                          static_cast<unsigned long>(m_dspInfo->blockSize), paDitherOff,
                          &PortAudioDevice::streamCallback, this);
  } catch (...) {
    // Host-API plug-ins of some builds are C++ and may throw through the C interface.
    m_stream = nullptr;
    logLine('E', "Unknown Exception calling Pa_OpenStream");
    return false;
  }
  if (error != paNoError) {
    m_stream = nullptr;
    reportError("Pa_OpenStream", error);
    return false;
  }
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  error = Pa_StartStream(m_stream);
  if (error != paNoError) {
    Pa_CloseStream(m_stream);
    m_stream = nullptr;
    reportError("Pa_StartStream", error);
    return false;
  }
  logTrace(m_name, "::onPlay() Pa_StartStream then waiting on stream start");
  if (m_startSemaphore->waitFor(m_startTimeout)) {
    logTrace(m_name, "::onPlay() stream started!");
    m_started = true;
    logLine('I', m_name, ", has started Playing");
    logLine('I', "sound plays on ", m_name, " at ", m_dspInfo->intSampleRate, " Hz, blocks of ",
            m_dspInfo->blockSize, " frames");
    return true;
  }
  logLine('E', "playReq TIMEOUT!!");
  Pa_CloseStream(m_stream);
  m_stream = nullptr;
  logLine('E', m_name, ", has refused to start Playing");
  return false;
}

bool PortAudioDevice::onStop() {
  if (!m_started) {
    logLine('E', m_name, "::onStop() Logic error");
    return false;
  }
  if (m_stream) {
    const PaError error = Pa_CloseStream(m_stream);
    if (error != paNoError) reportError("Pa_CloseStream", error);
    logLine('I', m_name, " has Stopped!");
    m_stream = nullptr;
  } else {
    logLine('E', m_name, "::onStop() no _stream??");
  }
  m_started = false;
  return true;
}

bool PortAudioDevice::getLatency(double* milliseconds) {
  if (!m_stream || !milliseconds) return false;
  const PaStreamInfo* info = Pa_GetStreamInfo(m_stream);
  if (!info) return false;
  *milliseconds = 1000.0 * info->outputLatency;
  return true;
}

bool PortAudioDevice::setOutputStereoPair(unsigned pair) {
  if (m_started || static_cast<uint64_t>(m_outputs) < 2ull * pair + 2) return false;
  m_pair = static_cast<int>(pair);
  return true;
}

bool PortAudioDevice::listAvailableSampleRates(std::vector<int>& out) {
  logTrace("listAvailableSampleRates() in");
  fillParameters();
  PaStreamParameters output = m_outputParameters;
  std::vector<int> rates;
  DSPInfo::supportedSampleRates(rates);
  // The rates of the stream onPlay opens: playback only.
  for (int rate : rates) {
    if (Pa_IsFormatSupported(nullptr, &output, rate) == paFormatIsSupported) out.push_back(rate);
  }
  logTrace("listAvailableSampleRates() out");
  return true;
}

bool PortAudioDevice::listBufferSizes(std::vector<int>& out) {
  for (int size : {128, 256, 512, 1024, 2048, 4096}) out.push_back(size);
  return true;
}

int PortAudioDevice::streamCallback(const void* input, void* output, unsigned long frames,
                                    const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
                                    void* user) {
  return static_cast<PortAudioDevice*>(user)->processCallback(
      static_cast<const float* const*>(input), static_cast<float**>(output), frames);
}

int PortAudioDevice::processCallback(const float* const* input, float** output,
                                     unsigned long frames) {
  // The thread that started the stream logs the start: nothing is written from here.
  if (m_firstCallback.exchange(false)) m_startSemaphore->post();
  // Never past the buffers made for the block size.
  const unsigned long n =
      std::min<unsigned long>(frames, static_cast<unsigned long>(m_bufferFrames));
  if (DeviceManager* manager = DeviceManager::existing()) manager->pollMIDIInputs(getInstance());
  if (input && m_inputBuffers)
    for (int c = 0; c < m_inputs; ++c) std::memcpy(m_inputBuffers[c], input[c], n * sizeof(float));
  if (m_outputBuffers) {
    for (int c = 0; c < m_outputs; ++c) std::memset(m_outputBuffers[c], 0, n * sizeof(float));
    if (m_outputs >= 2) {
      if (GraphManager* graph = GraphManager::existing())
        graph->process(m_outputBuffers, static_cast<uint32_t>(n));
    }
    if (output)
      for (int c = 0; c < m_streamOutputs; ++c) {
        std::memcpy(output[c], m_outputBuffers[c], n * sizeof(float));
        if (frames > n) std::memset(output[c] + n, 0, (frames - n) * sizeof(float));
      }
  }
  if (DeviceManager* manager = DeviceManager::existing()) {
    manager->addRenderedFrames(getInstance());
    manager->setCPULoad(getInstance(), static_cast<float>(Pa_GetStreamCpuLoad(m_stream)));
  }
  ++m_callbacks;
  return paContinue;
}

}  // namespace tolvar
