#pragma once

// Shared pieces of the machine tests: a recording receiver, a canvas, and a folder of small
// ROM images of our own (the KERNAL's reset vector points at the key-wait address, so a boot
// ends at once).

#include "engine/c64/C64Emu.h"
#include "engine/plugin/MediaCallback.h"
#include "engine/support/EmuScreen.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace c64test {

struct Write {
  uint32_t id;
  uint64_t delta;
  uint32_t reg;
  int32_t value;
};

struct Recorder : MediaCallback {
  std::vector<Write> writes;
  std::vector<uint64_t> frames;
  std::vector<uint32_t> opened;
  uint64_t advanced = 0;
  int resets = 0;
  void writeRegister(uint32_t id, uint64_t cycles, uint32_t, uint32_t reg, int32_t value) override {
    writes.push_back({id, cycles, reg, value});
  }
  void advanceTime(uint32_t, uint64_t cycles) override { advanced += cycles; }
  void markFrame(uint64_t at) override { frames.push_back(at); }
  void reset() override { ++resets; }
  void openChip(uint32_t id, int32_t, uint64_t) override { opened.push_back(id); }
  int32_t readRegister(uint32_t, int32_t, int32_t, uint32_t reg) override {
    return static_cast<int32_t>(reg);
  }
};

struct Canvas {
  Canvas() : pixels(384 * 280) {
    target.red = red;
    target.green = green;
    target.blue = blue;
    target.pixels = pixels.data();
    target.width = 384;
    target.height = 280;
    screen.attach(&target, "C64");
  }
  uint8_t red[256] = {}, green[256] = {}, blue[256] = {};
  std::vector<uint8_t> pixels;
  PixelCanvas target;
  tolvar::EmuScreen screen;
};

inline void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// BASIC filled with $60, CHARGEN with its offsets' low bytes, and a KERNAL whose reset vector
// waits at $E5CD (JMP $E5CD) and whose interrupt vectors point at an RTI; and player-identification
// files.
// The folder goes with the process: a test run leaves nothing behind in the temporary folder.
struct RomFolder {
  std::string path;
  ~RomFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline const std::string& romFolder() {
  static const RomFolder folder{[] {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tolvar-c64-roms-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<uint8_t> basic(8192, 0x60);
    std::vector<uint8_t> chargen(4096);
    for (size_t i = 0; i < chargen.size(); ++i) chargen[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> kernal(8192, 0xEA);
    kernal[0x0000] = 0x40;                                                // $E000: RTI
    kernal[0x05CD] = 0x4C, kernal[0x05CE] = 0xCD, kernal[0x05CF] = 0xE5;  // $E5CD: JMP $E5CD
    kernal[0x1FFA] = 0x00, kernal[0x1FFB] = 0xE0;                         // NMI
    kernal[0x1FFC] = 0xCD, kernal[0x1FFD] = 0xE5;                         // RESET
    kernal[0x1FFE] = 0x00, kernal[0x1FFF] = 0xE0;                         // IRQ
    writeFile(dir / "basic", basic);
    writeFile(dir / "chargen.rom", chargen);
    writeFile(dir / "kernal", std::vector<uint8_t>(100, 0));  // too short: the next name wins
    writeFile(dir / "kernal.rom", kernal);
    writeText(dir / "sidid.cfg",
              "Tolvar_Test_Player\nA9 ?? 8D ?? 10 END\n\nZulu_Player\nA2 18 AND 60 END\n");
    writeText(dir / "sidid.nfo",
              "Tolvar_Test_Player\n     NAME: Tolvar Test Player\n   AUTHOR: Tolvar\n"
              "REFERENCE: https://example.invalid/player\n");
    return dir.string();
  }()};
  return folder.path;
}

// A PSID file: the header fields given, the data behind it.
struct TuneFile {
  uint16_t version = 2;
  char magic = 'P';
  uint16_t load = 0x1000, init = 0x1000, play = 0x1003, songs = 1, start = 1;
  uint32_t speed = 0;
  uint16_t flags = 0;
  uint8_t second = 0, third = 0;
  std::vector<uint8_t> data;
  std::vector<uint8_t> bytes() const {
    const size_t header = version == 1 ? 0x76 : 0x7C;
    std::vector<uint8_t> f(header, 0);
    f[0] = static_cast<uint8_t>(magic);
    f[1] = 'S', f[2] = 'I', f[3] = 'D';
    auto be = [&](size_t at, uint16_t v) {
      f[at] = static_cast<uint8_t>(v >> 8);
      f[at + 1] = static_cast<uint8_t>(v);
    };
    be(4, version);
    be(6, static_cast<uint16_t>(header));
    be(8, load);
    be(10, init);
    be(12, play);
    be(14, songs);
    be(16, start);
    be(18, static_cast<uint16_t>(speed >> 16));
    be(20, static_cast<uint16_t>(speed));
    const char name[] = "Test tune";
    for (size_t i = 0; i < sizeof name - 1; ++i) f[0x16 + i] = static_cast<uint8_t>(name[i]);
    if (version != 1) {
      be(0x76, flags);
      f[0x7A] = second;
      f[0x7B] = third;
    }
    f.insert(f.end(), data.begin(), data.end());
    return f;
  }
};

}  // namespace c64test
