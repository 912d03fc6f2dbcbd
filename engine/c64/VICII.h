#pragma once

// The MOS 6569 (PAL) / 6567 (NTSC) VIC-II video chip, emulated cycle by cycle: its memory
// accesses, the BA line that holds the processor off the bus, the raster and collision
// interrupts, and eight pixels a cycle drawn into a pixel canvas that is flushed once a frame.

#include <cstdint>

namespace tolvar {
class EmuScreen;
}

class VICII;

class VICIIListener {
 public:
  virtual ~VICIIListener() = default;
  virtual void setIRQ(VICII& vic, int level) = 0;
  // 1 holds the processor off the bus, 0 releases it.
  virtual void setCPUStalled(int level) = 0;
  virtual void spare() {}
  virtual void frameDone() {}
};

// The chip's memory and listener slots. VICII implements them.
class VIC {
 public:
  virtual ~VIC() = default;
  // 14-bit address in the current bank.
  virtual uint8_t fetch(uint16_t address) = 0;
  virtual uint8_t fetchSpriteData(uint16_t address) { return fetch(address); }
  virtual uint8_t fetchColor(uint16_t address) = 0;
  virtual void setIRQ(int level) = 0;
  virtual void setBA(int level) = 0;
  virtual void frameDone() = 0;
};

class VICII final : public VIC {
 public:
  static constexpr int kPalCycles = 63;
  static constexpr int kPalLines = 312;
  static constexpr int kNtscCycles = 65;
  static constexpr int kNtscLines = 263;

  // Nothing is owned. The screen may be null (nothing is drawn). Its palette becomes the
  // first table.
  VICII(VICIIListener* listener, const uint8_t* colorRAM, const uint8_t* ram,
        tolvar::EmuScreen* screen, bool ntsc);

  // Takes the other chip's whole state (a saved machine). Listener, memory, screen and the lazy
  // switch stay this chip's; the canvas row is looked up again in this chip's screen.
  void copyStateFrom(const VICII& other);

  void clock(uint64_t cycles) {
    if (m_lazy) {
      m_owed += cycles;
      if (m_owed > m_quiet) catchUp();
      return;
    }
    for (uint64_t i = 0; i < cycles; ++i) clockOne();
  }
  // Lazy running: clock() only counts the cycles while nothing outside could tell the
  // difference (no interrupt, BA or frame change due), and the chip catches up in longer runs
  // when it is looked at. The owner must call sync() before it changes memory the chip reads.
  void setLazy(bool lazy);
  bool lazy() const { return m_lazy; }
  void sync() {
    if (m_owed != 0) catchUp();
  }
  // Cycles that clock() can still take without any listener call.
  uint64_t quietRoom() const { return m_quiet - m_owed; }
  // Whether a write at this processor address could change what the chip fetches.
  bool sees(uint16_t address) const {
    if (m_ultimax) return address < 0x3000;
    return (address & 0xC000) == m_bankStart;
  }
  void writeRegister(uint16_t address, uint8_t value);
  uint8_t readRegister(uint16_t address);
  void reset();

  // bank: CIA2 port A bits 0-1 as written (0 selects $C000-$FFFF).
  void setBank(int bank);
  void setUltimax(const uint8_t* romh);
  void clearUltimax();

  // 16 RGB triples; flag set: the first table.
  static const uint8_t* getPalette(int& count, bool flag);

  uint8_t fetch(uint16_t address) override;
  uint8_t fetchColor(uint16_t address) override { return m_colorRAM[address & 0x3FF] & 0x0F; }
  void setIRQ(int level) override;
  void setBA(int level) override;
  void frameDone() override;

  int rasterLine() {
    sync();
    return m_raster;
  }
  int cycle() {
    sync();
    return m_cycle;
  }
  int cyclesPerLine() const { return m_cyclesPerLine; }
  int linesPerFrame() const { return m_linesPerFrame; }
  bool badLine() {
    sync();
    return m_badLine;
  }
  bool displayState() {
    sync();
    return m_displayState;
  }
  int ba() {
    sync();
    return m_ba;
  }
  bool irqLine() {
    sync();
    return (m_latch & 0x80) != 0;
  }
  uint8_t spriteDMA() {
    sync();
    return m_spriteDMA;
  }
  uint8_t spriteDisplay() {
    sync();
    return m_spriteDisplay;
  }

 private:
  struct Sprite {
    uint16_t x = 0;
    uint8_t y = 0;
    uint8_t colour = 0;
    bool xExpand = false;
    bool yExpand = false;
    bool multicolour = false;
    bool behind = false;
    uint8_t mc = 0;
    uint8_t mcBase = 0;
    bool expandFlop = true;  // stays set while Y-expansion is off
    uint16_t dataPointer = 0;
    uint32_t shift = 0;
    bool shifting = false;
    uint8_t count = 0;
    uint8_t half = 0;
  };

  void clockOne();
  void storeRegister(uint16_t address, uint8_t value);
  void catchUp();
  // n cycles, as n clockOne() calls would run them.
  void run(uint64_t n);
  // Cycles 18 to 54 of a line without sprites or pending compare, BA already settled.
  void runMiddle(int n);
  void middleCycle();
  // The accesses of n middle cycles that draw nothing.
  void fetchSpan(int n, bool bad);
  // Cycles 59-63 or 2-11 of a line without sprites or pending compare, BA low.
  void runSide(int n);
  // Cycles 12-17 and 55-58 without sprites; the second returns the cycles it ran.
  void runEntry(int n);
  int runExit(int n);
  // A whole line that only shows the border, from cycle 1 on.
  bool borderLineAhead() const;
  void runBorderLine();
  // How many of the next cycles surely make no listener call.
  uint64_t quietCycles() const;
  bool badLineAhead(int line) const;
  bool readsStack() const;
  void startLine();
  void cycleActions();
  void displayFetches(int cycle);
  void exitFetches(int cycle);
  void updateBA(int level);
  void evaluateBadLine();
  void rasterCompare();
  void updateIRQLine();
  void cAccess();
  void gAccess();
  void idleAccess() { (void)fetchFast(0x3FFF); }
  void updateView();
  uint8_t fetchFast(uint16_t address) const {
    address &= 0x3FFF;
    if (m_ultimax) return address >= 0x3000 ? m_ultimax[address & 0x1FFF] : m_ram[address];
    if (m_charWindow && (address & 0x3000) == 0x1000) return m_charImage[address & 0x0FFF];
    return m_bankBase[address];
  }
  void refresh();
  void spritePointer(int n);
  // spritePointer for a sprite without DMA: only the pointer is fetched.
  void pointerOnly(int n) {
    m_sprites[n].dataPointer =
        static_cast<uint16_t>(fetchFast(static_cast<uint16_t>(m_matrixBase + 0x3F8 + n)) * 64);
  }
  void spriteData(int n);
  void spriteDMAStart();
  void spriteDisplayCheck();
  void rowCounterStep();
  void drawCycle();
  void drawPlain();
  // displayed: the sprites that may draw in this cycle.
  void drawFull(uint8_t displayed);
  uint8_t spritesInCycle() const;
  void drawEdge();
  // The cycle whose eight pixels hold sprite coordinate x (x below 400).
  static int edgeCycle(int x) { return 13 + x / 8; }
  void sequence(uint64_t& colours, uint8_t& foreground);
  uint8_t spritePixel(Sprite& s, int x);
  void collide(uint8_t& reg, uint8_t bits, uint8_t latchBit);

  VICIIListener* m_listener;
  const uint8_t* m_colorRAM;
  const uint8_t* m_ram;
  const uint8_t* m_ultimax = nullptr;
  const uint8_t* m_charImage;
  tolvar::EmuScreen* m_screen;
  int m_bank = 0;
  const uint8_t* m_bankBase = nullptr;  // RAM as the current bank shows it
  bool m_charWindow = false;            // the character image at $1000-$1FFF of the bank
  uint16_t m_bankStart = 0;             // processor address of the bank
  bool m_lazy = false;
  uint64_t m_owed = 0;   // cycles counted but not yet run
  uint64_t m_quiet = 0;  // cycles from the present that surely make no listener call
  bool m_ntsc;
  int m_cyclesPerLine;
  int m_linesPerFrame;
  int m_firstLine;
  int m_lastLine;
  int m_originRow;

  // Registers.
  Sprite m_sprites[8];
  uint8_t m_regs[64] = {};
  uint8_t m_yscroll = 0, m_xscroll = 0;
  bool m_rsel = false, m_csel = false, m_den = false, m_bmm = false, m_ecm = false, m_mcm = false;
  uint16_t m_compare = 0;
  uint16_t m_matrixBase = 0, m_charBase = 0, m_bitmapBase = 0;
  uint8_t m_latch = 0, m_mask = 0;
  uint8_t m_spriteSprite = 0, m_spriteBackground = 0;
  uint8_t m_border = 0;
  uint8_t m_background[4] = {};
  uint8_t m_spriteMC[2] = {};

  // Internal state.
  int m_raster = 0;
  int m_cycle = 1;
  uint16_t m_vc = 0, m_vcBase = 0;
  uint8_t m_rc = 0, m_vmli = 0, m_drawVMLI = 0;
  bool m_displayState = false;
  bool m_badLine = false;
  bool m_denSeen = false;
  uint8_t m_codes[64] = {};
  uint8_t m_colours[64] = {};
  uint8_t m_gData = 0;
  bool m_gValid = false;
  int m_ba = 0;
  uint8_t m_refresh = 0;
  bool m_rasterCheck = false;
  bool m_rasterFired = false;
  uint8_t m_spriteDMA = 0;
  uint8_t m_spriteDisplay = 0;
  bool m_mainBorder = false;
  bool m_verticalBorder = false;
  uint64_t m_delayColours = 0;  // the previous cycle's eight pixels, for XSCROLL
  uint8_t m_delayForeground = 0;
  bool m_newLine = false;
  bool m_drawn = false;
  bool m_lineDrawn = false;
  uint8_t* m_row = nullptr;  // the canvas row of the current line, null when not drawn
  int m_rowWidth = 0;
};
