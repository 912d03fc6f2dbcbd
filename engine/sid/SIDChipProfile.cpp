#include "engine/sid/SIDChipProfile.h"

const SIDChipProfile defaultChipProfile{};
