#pragma once

#include <cstdint>

namespace morvane {

// An indexed picture (palette: 256 reds, 256 greens, 256 blues) drawn into the top areaHeight rows
// of a width-wide 0xRRGGBB image, aspect kept and centred.
void drawScaledCanvas(uint32_t* out, int width, int areaHeight, int cw, int ch,
                      const uint8_t* palette, const uint8_t* pixels);

}  // namespace morvane
