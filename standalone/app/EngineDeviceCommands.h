#pragma once

// The command layer's device commands: building and tearing down the host layer, offline
// switching, the audio device and its stream, and the MIDI inputs.

namespace tolvar {

class EngineManager;

// Carries out code when it is one of the device commands (handled set true) and answers its
// result; leaves handled false for every other code.
int dispatchDeviceCommand(EngineManager& manager, int code, void* p, int* out, int a, int b, int e,
                          float x, bool& handled);

}  // namespace tolvar
