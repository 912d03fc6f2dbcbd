#pragma once

#include <array>
#include <cstdint>

struct SIDChipProfile;

// Combined triangle/sawtooth/pulse waveforms. A table holds 4096 levels (0..4095) indexed by
// the 12-bit phase; a set holds eight tables, the one for waveform w at (w - 1) * 4096, of
// which voices read those of waveforms 3, 5, 6 and 7.

constexpr int kSIDWaveTableEntries = 4096;
constexpr int kSIDWaveSetEntries = 8 * kSIDWaveTableEntries;
constexpr int kSIDCombineWaveModes = 32;
constexpr int kSIDWaveformKinds = 5;

// The tables of waveforms 3, 5, 6 and 7, the four a voice points at.
using SIDCombinedTableSet = std::array<const uint16_t*, 4>;

// Value list of the "SID Combine Wave" chip parameter, index = mode.
extern const char* const kSIDCombineWaveNames;

// Built-in set of a waveform kind (0 to 4; kinds 2 and 3 share one); null for other kinds.
const uint16_t* builtinCombinedWaves(int32_t kind);

// Tables of waveforms 3, 5, 6 and 7 of a whole set.
SIDCombinedTableSet combinedTablesOf(const uint16_t* set);

// Table index (0 to 3 for waveforms 3, 5, 6, 7) of a "SID Combine Wave" mode; modes above
// 31 give mode 31's, indices above 3 give index 3's.
const uint16_t* combineWaveTable(uint64_t mode, int index);

// What a chip's three voices get: their tables and the two oscillator flags.
struct SIDWaveTableChoice {
    SIDCombinedTableSet tables{};
    bool pulseSawFold = false;
    bool combineMode = false;
};

// The choice SIDEmu::chooseWaveTables applies to every voice, from the chip's combine mode
// (chip parameter 13, negative counting as above 31), whether a database is loaded, and the
// selected profile. Never yields a missing table: a kind without built-in set uses kind 4,
// and profile data with a level outside 0..4095 is passed over for the built-in set.
SIDWaveTableChoice chooseWaveTableSet(int64_t combineWaveMode, bool databaseLoaded,
                                      const SIDChipProfile& profile);

// Whether a set's four voice tables are all within 0..4095.
bool combinedWavesInRange(const int16_t* set);
