#pragma once

// Reply records of the command layer's device lists.

#include <cstddef>
#include <cstdint>

namespace tolvar {

struct AudioDeviceListEntry {
  int32_t id;
  int32_t api;
  char name[128];
  uint8_t controlPanel;
  uint8_t unused[3];
  int32_t defaultSampleRate;
  int32_t maxOutputs;
};
static_assert(sizeof(AudioDeviceListEntry) == 148);
static_assert(offsetof(AudioDeviceListEntry, api) == 4);
static_assert(offsetof(AudioDeviceListEntry, name) == 8);
static_assert(offsetof(AudioDeviceListEntry, controlPanel) == 136);
static_assert(offsetof(AudioDeviceListEntry, defaultSampleRate) == 140);
static_assert(offsetof(AudioDeviceListEntry, maxOutputs) == 144);

struct MIDIDeviceListEntry {
  int32_t id;
  char name[256];
};
static_assert(sizeof(MIDIDeviceListEntry) == 260);
static_assert(offsetof(MIDIDeviceListEntry, name) == 4);

}  // namespace tolvar
