#include "engine/plugin/ChipHWHook.h"

#include "engine/plugin/ChipControllerListener.h"

void stopHook(ChipHWHook* hook) {
  if (hook == nullptr) {
    return;
  }
  int32_t done = 0;
  hook->stop(&done);
  if (done == 0) {
    delete hook;
  }
}

ChipHWHookEngineSDK::ChipHWHookEngineSDK(ChipControllerListener* listener)
    : ChipHWHook(false, nullptr), m_listener(listener) {}

void ChipHWHookEngineSDK::pushWrite(int32_t reg, int32_t value, uint8_t extra, uint64_t) {
  EngineMidiEvent event{};
  event.magic = kEngineRecordMagic;
  event.kind = 0;
  event.length = 4;
  event.port = 0;
  event.bytes[0] = extra;
  event.bytes[1] = static_cast<uint8_t>(reg);
  event.bytes[2] = static_cast<uint8_t>(value);
  send(event);
}

void ChipHWHookEngineSDK::pushBytes(const uint8_t* bytes, uint64_t length) {
  EngineMidiEvent event{};
  event.magic = kEngineRecordMagic;
  event.kind = 1;
  event.length = static_cast<int64_t>(length);
  event.port = m_port;
  event.data = bytes;
  send(event);
}

void ChipHWHookEngineSDK::stop(int32_t* done) {
  if (done != nullptr) {
    *done = 0;
  }
}

void ChipHWHookEngineSDK::send(const EngineMidiEvent& event) {
  if (m_listener != nullptr) {
    m_listener->sendMidiEvent(&event);
  }
}
