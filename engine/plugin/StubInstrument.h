#pragma once

// Test double: an instrument that provides only what every plug-in must, doing nothing.

#include "engine/plugin/EnginePluginSDK.h"

struct StubInstrument : tolvar::EnginePluginSDK::InstrumentPlugin {
  explicit StubInstrument(EngineHostCallback* callback = nullptr) : InstrumentPlugin(callback) {}
  int32_t setup(const char*, int32_t) override { return 0; }
  void copyParameterEvents(EngineEventList&) override {}
  void process(float**, int32_t, const EngineEventList*, EngineEventList*,
               const EngineTransport*) override {}
  void settingsMessage(const EngineSettingsMessage&) override {}
};
