#pragma once

// The register view: draws what a stream reader plays on the instance's screen canvas. Page 0
// lists the song and its streams with the playing time, page 1 is a grid of register values,
// page 2 belongs to an optional drawer.

#include "common/Types.h"
#include "engine/plugin/MediaCallback.h"
#include "engine/support/EmuScreen.h"
#include "engine/vgm/VGMX.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>

struct PixelCanvas;

namespace VGM {

// Draws page 2 from the register traffic; none of the system's controllers supplies one.
class PageDrawer {
 public:
  virtual void draw(uint8_t* pixels, const uint8_t* red, const uint8_t* green,
                    const uint8_t* blue) = 0;

 protected:
  ~PageDrawer() = default;
};

class Visualizer : public MediaCallback {
 public:
  static constexpr uint8_t kColourText = 1;
  static constexpr uint8_t kColourWarning = 2;
  static constexpr uint8_t kColourOther = 12;
  static constexpr uint8_t kColourSID = 13;

  // The drawer may be null (then page 2 stays empty).
  Visualizer(PixelCanvas* target, void* pageDrawer);
  virtual ~Visualizer();
  Visualizer(const Visualizer&) = delete;
  Visualizer& operator=(const Visualizer&) = delete;

  void reset() override;
  void setPosition(double seconds) override;
  void openChip(uint32_t code, int32_t model, uint64_t rate) override;
  void writeRegister(uint32_t code, uint64_t delta, uint32_t port, uint32_t reg,
                     int32_t value) override;

  void setPage(uint32_t page);
  // Makes the page current without showing it: for a view that is not on the canvas yet.
  void choosePage(uint32_t page) { m_page = page; }
  void setTitle(const tvgstring& title) { m_title = title; }
  // Draws page 0 and shows it when it is current; true when a listed stream is a SID.
  bool drawStreamList(uint64_t song, uint64_t songCount, const VGMX& document);
  // Draws page 0 into the view's own pages only, so that a view can be made ready away from
  // the thread that shows it; setPage() shows it later.
  bool composeStreamList(uint64_t song, uint64_t songCount, const VGMX& document);
  void copyToMiscPage(const uint8_t* bytes, size_t count);

  tolvar::EmuScreen* page(uint32_t number) const;
  uint32_t currentPage() const { return m_page; }

 private:
  void drawTimeLine(int32_t seconds, bool show = true);
  void drawCell(uint32_t reg, uint8_t value);
  // Draws a text cut into lines of the page's column count; returns the next y.
  uint64_t drawWrapped(const tvgstring& text, uint64_t y);
  void text(uint32_t page, const tvgstring& text, uint64_t x, uint64_t y, bool over, uint8_t colour,
            uint64_t rowStep = 1);
  void flushIfCurrent(uint32_t page);

  std::map<uint32_t, std::unique_ptr<tolvar::EmuScreen>> m_pages;
  std::array<std::array<uint8_t, 256>, 2> m_mirror{};
  std::array<double, kCodeSlots> m_elapsed{};
  PixelCanvas* m_target;
  uint32_t m_page = 0;
  const tolvar::BitmapFont& m_font;
  PageDrawer* m_drawer;
  int32_t m_shownSeconds = 0;
  double m_secondsPerTick = 1.0;
  uint64_t m_timeRow = 24;
  uint64_t m_columns = 0;
  tvgstring m_title = "SID Register Playback";
};

}  // namespace VGM
