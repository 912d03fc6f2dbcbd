#pragma once

#include <string_view>

#include "common/Types.h"
#include "engine/sid/SIDFilterModel.h"

// Per-chip override texts that adjust a measured chip's filter: one
// "key,index,value" line per setting, later lines winning. A 6581-type chip
// takes every key into its filter model; an 8580-type chip takes only the
// cutoff, base inverse-Q and inverse-Q keys into its profile's curve.
void applyFilterOverrideText(std::string_view text, bool is8580, SIDChipProfile& profile,
                             SIDFilterModel& model);

// Reads the override file at `path` and applies it. Returns false when the
// file cannot be read; nothing changes then.
bool applyFilterOverrideFile(const tvgstring& path, bool is8580, SIDChipProfile& profile,
                             SIDFilterModel& model);
