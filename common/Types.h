#pragma once

#include <string>

// The text type of every interface: a byte string holding UTF-8. Paths are such texts too.
using tvgstring = std::string;

namespace tolvar {
const char* buildVersionString();
}
