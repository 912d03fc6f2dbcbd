#include "engine/vgm/VGMVisualizer.h"

#include "common/TextEncoding.h"
#include "engine/support/PixelCanvas.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace VGM {

namespace {

constexpr uint64_t kGlyph = 8;
constexpr size_t kMostStreams = 4;

// The sixteen colours the pages bring along, for a canvas that has no palette yet.
constexpr uint8_t kPalette[16][3] = {
    {0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF}, {0x88, 0x39, 0x32}, {0x67, 0xB6, 0xBD},
    {0x8B, 0x3F, 0x96}, {0x55, 0xA0, 0x49}, {0x40, 0x31, 0x8D}, {0xBF, 0xCE, 0x72},
    {0x8B, 0x54, 0x29}, {0x57, 0x42, 0x00}, {0xB8, 0x69, 0x62}, {0x50, 0x50, 0x50},
    {0x78, 0x78, 0x78}, {0x94, 0xE0, 0x89}, {0x78, 0x69, 0xC4}, {0x9F, 0x9F, 0x9F}};

bool isSID(const tvgstring& name) { return name == "6581" || name == "SID" || name == "8580"; }

bool showsRegisters(uint32_t code) { return code == 4 || code == 5 || code == 30 || code == 62; }

}  // namespace

Visualizer::Visualizer(PixelCanvas* target, void* pageDrawer)
    : m_target(target),
      m_font(tolvar::BitmapFont::builtin()),
      m_drawer(static_cast<PageDrawer*>(pageDrawer)) {
  static const char* kNames[] = {"VGMXVisualizerInfo", "VGMXVisualizerRegs", "VGMXMisc"};
  for (uint32_t p = 0; p < 3; ++p) {
    auto screen = std::make_unique<tolvar::EmuScreen>(target);
    for (int c = 0; c < 16; ++c) {
      screen->m_red[c] = kPalette[c][0];
      screen->m_green[c] = kPalette[c][1];
      screen->m_blue[c] = kPalette[c][2];
    }
    screen->attach(target, kNames[p]);
    m_pages[p] = std::move(screen);
  }
}

Visualizer::~Visualizer() = default;

tolvar::EmuScreen* Visualizer::page(uint32_t number) const {
  auto it = m_pages.find(number);
  return it == m_pages.end() ? nullptr : it->second.get();
}

void Visualizer::flushIfCurrent(uint32_t number) {
  if (m_page != number) return;
  if (tolvar::EmuScreen* p = page(number)) p->flush();
}

void Visualizer::reset() {
  m_shownSeconds = 0;
  m_elapsed.fill(0.0);
}

void Visualizer::setPosition(double seconds) {
  m_shownSeconds = 0;
  m_elapsed.fill(seconds);
}

void Visualizer::openChip(uint32_t code, int32_t, uint64_t rate) {
  if (rate != 0) m_secondsPerTick = 1.0 / double(rate);
  m_shownSeconds = 0;
  if (code < kCodeSlots) m_elapsed[code] = 0.0;
  for (auto& bank : m_mirror) bank.fill(0);
  if (code == 4 || code == 30) {
    for (uint32_t first : {0x00u, 0x10u, 0x20u, 0x30u}) {
      const uint32_t last = first == 0 ? 0x0F : first + 8;
      for (uint32_t r = first; r <= last; ++r) drawCell(r, 0);
    }
  }
}

void Visualizer::writeRegister(uint32_t code, uint64_t delta, uint32_t port, uint32_t reg,
                               int32_t value) {
  // Only codes the time table holds keep a time; other sources (a CIA, say) draw no time.
  if (delta != 0 && code < kCodeSlots) {
    m_elapsed[code] += double(delta) * m_secondsPerTick;
    if (m_page == 0) {
      const auto s = int32_t(std::min(std::floor(m_elapsed[code] + 0.5), 2147483647.0));
      if (s > m_shownSeconds) {
        drawTimeLine(s);
        m_shownSeconds = s;
      }
    }
  }
  if (!showsRegisters(code)) return;
  uint8_t& mirrored = m_mirror[port & 1][reg & 0xFF];
  const auto v = uint8_t(value);
  if (mirrored == v) return;
  mirrored = v;
  drawCell(reg & 0xFF, v);
}

void Visualizer::drawCell(uint32_t reg, uint8_t value) {
  if (m_page == 1) {
    tolvar::EmuScreen* p = page(1);
    if (p == nullptr) return;
    char cell[4];
    std::snprintf(cell, sizeof cell, "%02X", value);
    text(1, cell, 8 + 20 * (reg % 16), 8 + 16 * (reg / 16), false, kColourText);
    p->flush();
  } else if (m_page == 2 && m_drawer != nullptr) {
    tolvar::EmuScreen* p = page(2);
    if (p == nullptr) return;
    m_drawer->draw(p->pixels(), p->m_red, p->m_green, p->m_blue);
    p->markDirty();
    p->flush();
  }
}

void Visualizer::setPage(uint32_t number) {
  m_page = number;
  if (tolvar::EmuScreen* p = page(number)) {
    p->markDirty();
    p->flush();
  }
}

void Visualizer::text(uint32_t number, const tvgstring& t, uint64_t x, uint64_t y, bool over,
                      uint8_t colour, uint64_t rowStep) {
  if (tolvar::EmuScreen* p = page(number))
    p->drawText(m_font, over, t.data(), t.size(), x, y, 1, rowStep, colour);
}

uint64_t Visualizer::drawWrapped(const tvgstring& raw, uint64_t y) {
  const tvgstring t = tolvar::convertToUTF8(raw, tolvar::Encoding::WINDOWS_LATIN);
  const uint64_t columns = std::max<uint64_t>(m_columns, 1);
  for (size_t at = 0; at < t.size(); at += columns) {
    text(0, t.substr(at, columns), 8, y, true, kColourText);
    y += 16;
  }
  return y;
}

void Visualizer::drawTimeLine(int32_t seconds, bool show) {
  tolvar::EmuScreen* p = page(0);
  if (p == nullptr) return;
  char line[48];
  std::snprintf(line, sizeof line, "Time:  %d:%02d", seconds / 60, seconds % 60);
  const uint64_t y = kGlyph * m_timeRow;
  // The band is cleared to the right edge: a shorter time must not leave digits behind.
  for (uint64_t row = y; row < y + kGlyph && row < p->height(); ++row) {
    for (uint64_t col = kGlyph; col < p->width(); ++col) p->setPixel(int32_t(row), int32_t(col), 0);
  }
  text(0, line, kGlyph, y, true, kColourText);
  if (show) flushIfCurrent(0);
}

bool Visualizer::drawStreamList(uint64_t song, uint64_t songCount, const VGMX& doc) {
  const bool anySID = composeStreamList(song, songCount, doc);
  if (m_page == 0) {
    if (tolvar::EmuScreen* info = page(0)) {
      info->markDirty();
      info->flush();
    }
  }
  return anySID;
}

bool Visualizer::composeStreamList(uint64_t song, uint64_t songCount, const VGMX& doc) {
  tolvar::EmuScreen* info = page(0);
  if (info == nullptr) return false;
  for (auto& [n, p] : m_pages) p->clear(0);
  m_columns = info->width() / kGlyph >= 2 ? info->width() / kGlyph - 2 : 0;
  m_timeRow = info->height() / kGlyph >= 2 ? info->height() / kGlyph - 2 : 0;

  text(0, m_title, 8, 8, true, kColourText, 2);
  uint64_t y = drawWrapped(doc.systemName, 40);

  bool anySID = false;
  bool dacListed = false;
  size_t listed = 0;
  char line[128];
  for (const auto& [code, chip] : doc.chips) {
    if (listed >= kMostStreams) break;
    const bool sid = isSID(chip.name);
    const bool dac = chip.name == "DAC";
    if (dac && dacListed) continue;
    const tvgstring& shown = dac ? chip.family : chip.name;
    // Megahertz from a million on: a SID at 985248 Hz reads "985.2kHz", a 3579545 Hz chip
    // "3.58MHz".
    const bool mega = chip.clock > 999999;
    const double value = mega ? chip.clock / 1000000.0 : chip.clock / 1000.0;
    if (sid) {
      std::snprintf(line, sizeof line,
                    mega ? "Stream %d:%9s (%2.2fMHz)" : "Stream %d:%9s (%3.1fkHz)", int(listed),
                    shown.c_str(), value);
    } else {
      std::snprintf(line, sizeof line,
                    mega ? "Stream %d:%9s (%2.2fMHz) -N/A-" : "Stream %d:%9s (%3.1fkHz) -N/A-",
                    int(listed), shown.c_str(), value);
    }
    y += 16;
    text(0, line, 8, y, true, sid ? kColourSID : kColourOther);
    anySID |= sid;
    dacListed |= dac;
    ++listed;
  }
  y += 32;
  y = drawWrapped(doc.gameName, y);
  std::snprintf(line, sizeof line, "Song %2d / %2d", int(song), int(songCount));
  text(0, line, 8, y, true, kColourText);
  y += 16;
  y = drawWrapped(doc.trackName, y);
  y = drawWrapped(doc.author, y);
  if (!anySID) {
    y += 32;
    text(0, "* No suitable data found! *", 8, y, true, kColourWarning);
  } else if (m_page == 0) {
    drawTimeLine(0, false);
  }
  return anySID;
}

void Visualizer::copyToMiscPage(const uint8_t* bytes, size_t count) {
  auto& slot = m_pages[2];
  if (!slot) {
    slot = std::make_unique<tolvar::EmuScreen>(m_target);
    slot->attach(m_target, "VGMXMisc");
  }
  if (slot->pixels() == nullptr || bytes == nullptr) return;
  std::copy_n(bytes, std::min<size_t>(count, slot->width() * slot->height()), slot->pixels());
  slot->markDirty();
}

}  // namespace VGM
