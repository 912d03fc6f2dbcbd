// The library's entry points. The linker version script keeps exactly these four visible.

#include "engine/library/InstrumentKinds.h"
#include "engine/plugin/OdunEntry.h"

#define ODUN_EXPORT extern "C" __attribute__((visibility("default")))

ODUN_EXPORT int32_t getNumOdunPlugins() { return tolvar::EnginePluginSDK::odunPluginCount(); }

ODUN_EXPORT int32_t fillOdunPluginInfo(uint64_t index, EnginePluginInfo* info) {
  return tolvar::EnginePluginSDK::fillOdunInfo(index, info);
}

ODUN_EXPORT EnginePluginInstance* newInstance(const char* identifier,
                                              EngineHostCallback* callback) {
  return tolvar::EnginePluginSDK::createOdunInstance(tolvar::library::instrumentKinds(), identifier,
                                                     callback);
}

ODUN_EXPORT void deleteInstance(EnginePluginInstance* record) {
  tolvar::EnginePluginSDK::destroyOdunInstance(record);
}
