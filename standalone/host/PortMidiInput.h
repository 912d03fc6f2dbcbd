#pragma once

// The global MIDI device table's layout (outputs first, then inputs, each in name order) and the
// PortMidi library behind the MIDI device factory thread's seam.

#include "standalone/host/MIDIDeviceSource.h"

#include <map>
#include <vector>

namespace tolvar {

struct PortMidiDevice {
  int index = -1;
  tvgstring name;
  bool input = false;
  bool output = false;
};

// Table id -> entry; device ids are the PortMidi indexes.
std::map<int, MIDIGlobalEntry> buildMIDIDeviceTable(const std::vector<PortMidiDevice>& devices);

}  // namespace tolvar
