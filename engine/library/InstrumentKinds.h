#pragma once

// The instrument kinds this library builds, for the exports and for tests that build an instance
// the way the engine gets it.

#include "engine/plugin/ChipWrap.h"
#include "engine/plugin/OdunEntry.h"

#include <memory>
#include <span>
#include <vector>

namespace tolvar::library {

// The SID instrument controller over an instance's chips.
std::unique_ptr<ChipController> makeSIDController(const std::vector<ChipEmu*>* chips,
                                                  ChipControllerListener* listener,
                                                  SwallowPopListener* popListener);

std::span<const EnginePluginSDK::InstrumentKind> instrumentKinds();

}  // namespace tolvar::library
