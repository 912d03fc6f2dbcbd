// The library's entry points. The linker version script keeps exactly these four visible.

#include "engine/plugin/OdunEntry.h"

#include <array>

namespace {

using tolvar::EnginePluginSDK::InstrumentKind;

// The kinds this library can build. The announced kind joins once its instance can be built.
constexpr std::array<InstrumentKind, 0> kKinds{};

}  // namespace

#define ODUN_EXPORT extern "C" __attribute__((visibility("default")))

ODUN_EXPORT int32_t getNumOdunPlugins() { return tolvar::EnginePluginSDK::odunPluginCount(); }

ODUN_EXPORT int32_t fillOdunPluginInfo(uint64_t index, EnginePluginInfo* info) {
  return tolvar::EnginePluginSDK::fillOdunInfo(index, info);
}

ODUN_EXPORT EnginePluginInstance* newInstance(const char* identifier,
                                              EngineHostCallback* callback) {
  return tolvar::EnginePluginSDK::createOdunInstance(kKinds, identifier, callback);
}

ODUN_EXPORT void deleteInstance(EnginePluginInstance* record) {
  tolvar::EnginePluginSDK::destroyOdunInstance(record);
}
