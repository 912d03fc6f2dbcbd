#include "engine/sid/SIDCombinedWaveModel.h"

#include "engine/sid/SIDWaveTables.h"

namespace {

int triPart(int i) { return (((i & 0x800) ? (i ^ 0xFFF) : i) << 1) & 0xFFE; }

// Provisional: the parts ANDed, a bit surviving only with its lower neighbour set.
int combine(int wf, int i)
{
    int x = 0xFFF;
    if (wf & 1) x &= triPart(i);
    if (wf & 2) x &= i;
    if (wf & 8) x = 0;
    if ((wf & 7) == 3 || (wf & 7) >= 5)
        x &= (x << 1) | 1;
    return x & 0xFF0;
}

}  // namespace

std::vector<uint16_t> buildBuiltinCombinedWaves(int /*set*/)
{
    std::vector<uint16_t> out(kSIDWaveSetEntries);
    for (int wf = 1; wf <= 8; ++wf)
        for (int i = 0; i < kSIDWaveTableEntries; ++i)
            out[(wf - 1) * kSIDWaveTableEntries + i] = static_cast<uint16_t>(combine(wf, i));
    return out;
}
