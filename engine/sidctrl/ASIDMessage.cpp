#include "engine/sidctrl/ASIDMessage.h"

namespace asid {

bool buildSingleWrite(uint8_t reg, uint8_t value, std::array<uint8_t, kSingleWriteLength>& out) {
  if (reg > 24)
    return false;
  out = {0xF0, kManufacturer, kRegisterFrame, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF7};
  const unsigned pos = kRegisterFramePosition[reg];
  const uint8_t bit = uint8_t(1u << (pos % 7));
  out[3 + pos / 7] = bit;
  if (value & 0x80)
    out[7 + pos / 7] = bit;
  out[11] = value & 0x7F;
  return true;
}

std::array<uint8_t, kFullFrameLength> buildFullFrame(const uint8_t* registers25) {
  std::array<uint8_t, kFullFrameLength> out{};
  out[0] = 0xF0;
  out[1] = kManufacturer;
  out[2] = kRegisterFrame;
  out[3] = out[4] = out[5] = 0x7F;
  out[6] = 0x0F;
  for (unsigned pos = 0; pos < 25; ++pos) {
    const uint8_t value = registers25[kFrameRegister[pos]];
    if (value & 0x80)
      out[7 + pos / 7] = uint8_t(out[7 + pos / 7] | (1u << (pos % 7)));
    out[11 + pos] = value & 0x7F;
  }
  out[36] = 0xF7;
  return out;
}

}  // namespace asid
