#pragma once

// The one way the program gives up during start-up: a one-line reason on standard error, the
// same line in the log, and a non-zero exit status, so scripts and service managers see it.

#include "common/Types.h"

namespace tolvar {

constexpr int kStartupFailureStatus = 1;

// Ends the process at once: the GTK start-up may be half done, so nothing is torn down.
[[noreturn]] void endStartup(const tvgstring& reason, int status = kStartupFailureStatus);

}  // namespace tolvar
