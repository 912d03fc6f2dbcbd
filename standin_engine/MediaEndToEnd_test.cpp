// Every kind of C64 medium through the installed instrument: the product folder laid out by the
// install script, the render tool playing the medium, the output measured. Each medium plays a
// 440 Hz note that starts every 50 play calls, so the note onsets give the tempo and the note
// itself the pitch.

#include "engine/c64/C64MediaFixtures.h"
#include "engine/sid/compare/FramePartials.h"
#include "engine/sid/compare/LowPassCorner.h"
#include "standin_engine/ToolRun.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace c64fixture;

constexpr double kRate = 48000.0;

using tolvar::testing::ToolRun;

ToolRun run(const std::string& command) { return tolvar::testing::runTool(command); }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The product folder and configuration as the install script lays them out, in a folder of
// the test's own.
class InstalledMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root() = fs::path(testing::TempDir()) / ("tolvar-media-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root());
    fs::create_directories(root());
    const ToolRun r = run("sh " + quoted(INSTALL_SCRIPT) + " " + quoted(BUILD_ROOT) + " " +
                          quoted(product()) + " " + quoted(root() / "system"));
    installed() = r.code == 0;
    if (!installed()) installLog() = r.output;
  }
  static void TearDownTestSuite() {
    if (!getenv("KEEP")) fs::remove_all(root());
  }
  static fs::path& root() {
    static fs::path p;
    return p;
  }
  static fs::path product() { return root() / "product"; }
  static bool& installed() {
    static bool ok = false;
    return ok;
  }
  static std::string& installLog() {
    static std::string text;
    return text;
  }

  // The left channel of the medium rendered for the seconds given, empty on failure.
  std::vector<float> render(const std::string& name, const std::vector<uint8_t>& bytes,
                            double seconds, const std::string& options = "") {
    const fs::path file = root() / name;
    c64test::writeFile(file, bytes);
    const fs::path wav = root() / (name + ".wav");
    // The data folder without a trailing slash, as a user types it.
    const ToolRun r = run(std::string(RENDER_TOOL_FILE) + " --data " + quoted(product()) +
                          " --rate 48000 --seconds " + std::to_string(seconds) + options +
                          " --media " + quoted(file) + " " + quoted(wav));
    EXPECT_EQ(r.code, 0) << r.output;
    return tolvar::testing::readLeft(wav.string());
  }
};

// The tape with a second program behind the first (one that would jam the processor at $C000),
// its directory counting no used entries, as many real tape images do.
std::vector<uint8_t> withSecondProgram(const std::vector<uint8_t>& first) {
  std::vector<uint8_t> t = t64(first);
  t.insert(t.begin() + 0x60, 32, 0);  // room for the second entry
  t[0x22] = 2, t[0x24] = 0;
  t[0x48] = 0x80;
  const std::vector<uint8_t> jam = {0x02, 0x02, 0x02, 0x02};
  uint8_t* e = &t[0x60];
  e[0] = 1, e[1] = 0x82, e[2] = 0x00, e[3] = 0xC0, e[4] = 0x04, e[5] = 0xC0;
  const uint32_t offset = static_cast<uint32_t>(t.size());
  for (int b = 0; b < 4; ++b) e[8 + b] = static_cast<uint8_t>(offset >> (8 * b));
  std::memset(e + 16, 0x20, 16);
  std::memcpy(e + 16, "JAM", 3);
  t.insert(t.end(), jam.begin(), jam.end());
  return t;
}

// The disk with a sequential file listed before its program: bytes that would jam the processor
// if they were loaded at the address their first two spell ($C000) and started.
std::vector<uint8_t> withSequentialFileFirst(std::vector<uint8_t> disk) {
  const size_t directory = size_t(17 * 21 + 1) * 256;                 // track 18, sector 1
  std::memmove(&disk[directory + 32 + 2], &disk[directory + 2], 30);  // the program moves down
  uint8_t* e = &disk[directory + 2];
  std::memset(e, 0, 30);
  e[0] = 0x81, e[1] = 16, e[2] = 0;  // SEQ, data on track 16, sector 0
  std::memset(e + 3, 0xA0, 16);
  std::memcpy(e + 3, "NOTES", 5);
  e[28] = 1;  // one block
  uint8_t* data = &disk[size_t(15 * 21) * 256];
  const uint8_t bytes[] = {0x00, 0xC0, 0x02, 0x02, 0x02, 0x02};
  data[0] = 0, data[1] = static_cast<uint8_t>(1 + sizeof bytes);
  std::memcpy(data + 2, bytes, sizeof bytes);
  return disk;
}

struct Case {
  const char* name;
  std::vector<uint8_t> bytes;
  uint64_t cyclesPerCall;
  double seconds;  // programs boot first
};

TEST_F(InstalledMedia, EveryMediumKindKeepsTempoAndPitchWithoutDropOuts) {
  ASSERT_TRUE(installed()) << installLog();
  const std::vector<uint8_t> rasterProgram = prg(Interrupt::Raster);
  const std::vector<uint8_t> timerProgram = prg(Interrupt::Timer);
  ASSERT_FALSE(rasterProgram.empty());
  const Case cases[] = {
      {"vbi.sid", psid(false), kFrameCycles, 4.2},
      {"cia.sid", psid(true), kDefaultCIACycles, 3.6},
      {"rsid.sid", rsid(), kFrameCycles, 4.2},
      {"raster.prg", rasterProgram, kFrameCycles, 7.0},
      {"timer.t64", t64(timerProgram), kFrameCycles, 7.0},
      {"two.t64", withSecondProgram(timerProgram), kFrameCycles, 7.0},
      {"raster.d64", d64(rasterProgram), kFrameCycles, 7.0},
      {"notes.d64", withSequentialFileFirst(d64(rasterProgram)), kFrameCycles, 7.0},
      {"timer.crt", crt(), kFrameCycles, 6.0},
      // Raster interrupts, every screen cell used, sprites on, long enough for a drop-out that
      // came back every few seconds to show.
      {"busy.prg", prg(Interrupt::Raster, true), kFrameCycles, 12.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double period = double(c.cyclesPerCall) * kCallsPerNote / kPalClock;
    const Measured m = measureNotes(render(c.name, c.bytes, c.seconds), kRate, period);
    if (m.onsets.size() < 3) {
      ADD_FAILURE() << "too few notes to measure the tempo: " << m.onsets.size();
      continue;
    }
    for (size_t i = 1; i < m.onsets.size(); ++i)
      EXPECT_NEAR(m.onsets[i] - m.onsets[i - 1], period, 0.01 * period) << "note " << i;
    EXPECT_FALSE(m.pitches.empty());
    for (double hz : m.pitches) EXPECT_NEAR(hz, kToneHz, 0.005 * kToneHz);
    for (double gap : m.longestGaps) EXPECT_LT(gap, 0.020) << "a drop-out inside a note";
  }
}

constexpr double kNtscClock = 1022727.0;
constexpr uint64_t kNtscFrameCycles = 65 * 263;
constexpr uint16_t kNtscFlag = 0x08;

// The fixture's VBI tune with its header naming NTSC.
std::vector<uint8_t> ntscPsid() {
  std::vector<uint8_t> tune = psid(false);
  tune[0x77] = kNtscFlag;
  return tune;
}

// An RSID tune naming NTSC that plays from a raster interrupt of its own: one call per frame of
// whatever video timing the machine has.
std::vector<uint8_t> ntscRasterRsid() { return rsid(Interrupt::Raster, kNtscFlag); }

struct ClockCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::string options;
  double notePeriod;  // seconds
  double clock;       // the pitch the fixture's frequency register gives
  double seconds;
};

TEST_F(InstalledMedia, NTSCMediaPlayOnAWholeNTSCMachineAndAChosenClockBuildsOneOfItsKind) {
  ASSERT_TRUE(installed()) << installLog();
  const ClockCase cases[] = {
      {"ntsc-vbi.sid", ntscPsid(), "", kCallsPerNote * 17097.0 / kNtscClock, kNtscClock, 4.2},
      {"ntsc-raster.sid", ntscRasterRsid(), "", kCallsPerNote * kNtscFrameCycles / kNtscClock,
       kNtscClock, 4.2},
      // The NTSC clock chosen for a PAL program: NTSC frames too, set before the medium opens.
      {"chosen-ntsc.prg", prg(Interrupt::Raster), " --param 256=2",
       kCallsPerNote * kNtscFrameCycles / kNtscClock, kNtscClock, 7.0},
      // PAL chosen for the NTSC tune: PAL frames and pitch, though PAL is what plays unasked.
      {"chosen-pal-raster.sid", ntscRasterRsid(), " --param 256=0",
       kCallsPerNote * kFrameCycles / kPalClock, kPalClock, 4.2},
      // The PAL tune, for comparison.
      {"pal-vbi.sid", psid(false), "", kCallsPerNote * kFrameCycles / kPalClock, kPalClock, 4.2},
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Measured m =
        measureNotes(render(c.name, c.bytes, c.seconds, c.options), kRate, c.notePeriod);
    if (m.onsets.size() < 3) {
      ADD_FAILURE() << "too few notes to measure the tempo: " << m.onsets.size();
      continue;
    }
    for (size_t i = 1; i < m.onsets.size(); ++i)
      EXPECT_NEAR(m.onsets[i] - m.onsets[i - 1], c.notePeriod, 0.01 * c.notePeriod) << "note " << i;
    const double hz = kFrequencyRegister * c.clock / 16777216.0;
    EXPECT_FALSE(m.pitches.empty());
    for (double pitch : m.pitches) EXPECT_NEAR(pitch, hz, 0.002 * hz);
  }
}

// Files the instrument cannot play fail the render with their reason in the tool's one error
// line, and leave no output behind.
TEST_F(InstalledMedia, FilesThatCannotPlayAreRefusedWithTheirReason) {
  ASSERT_TRUE(installed()) << installLog();
  c64test::TuneFile mus;
  mus.flags = 0x0001;
  mus.load = mus.init = mus.play = 0;
  mus.data = {0x00, 0x09, 0x10, 0x00, 0x20, 0x00, 0x30, 0x00};
  const std::vector<uint8_t> cartridge = crt();
  std::vector<uint8_t> unsupported = cartridge;
  unsupported[0x17] = 4;
  const std::vector<uint8_t> headerOnly(cartridge.begin(), cartridge.begin() + 0x40);
  const std::string text = "Remember: the disk is in the drawer.\nNothing here plays.\n";
  const std::string tail = ", not a SID tune, program, tape, disk or cartridge image";
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string reason;
  } cases[] = {
      {"mus.sid", mus.bytes(),
       "SID tune refused: it holds Sidplayer MUS data, which this instrument cannot play"},
      {"mapper.crt", unsupported, "cartridge hardware type 4 is not supported"},
      {"header.crt", headerOnly, "the cartridge image holds no ROM data (no CHIP packet)"},
      {"notes.txt", std::vector<uint8_t>(text.begin(), text.end()), "a text file" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root() / c.name;
    c64test::writeFile(file, c.bytes);
    const fs::path wav = root() / (std::string(c.name) + ".wav");
    const ToolRun r = run(std::string(RENDER_TOOL_FILE) + " --data " + quoted(product()) +
                          " --seconds 1 --media " + quoted(file) + " " + quoted(wav));
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_EQ(r.output,
              "tolvar-render: error: cannot play " + file.string() + ": " + c.reason + "\n");
    EXPECT_FALSE(fs::exists(wav));
  }
}

// The PAL PSID tune at $1000 of an assembled "init" and "play"; speed 1 plays from CIA 1's timer.
std::vector<uint8_t> palTune(Assembler& a, uint32_t speed) {
  c64test::TuneFile t;
  t.data = a.finish();
  t.load = 0x1000;
  t.init = a.labels.at("init");
  t.play = a.labels.at("play");
  t.speed = speed;
  t.flags = 0x04;
  return t.bytes();
}

// A CIA-timed tune that sets its own latch (the high byte first when told): every play call flips
// the volume, so the output is a square wave of two timer periods, each the latch + 1 cycles. A
// slow play routine first spends about 720 cycles.
std::vector<uint8_t> ownLatchPsid(uint16_t latch, bool highFirst, bool slow) {
  Assembler a(0x1000);
  a.label("init");
  if (highFirst) {
    a.store(static_cast<uint8_t>(latch >> 8), 0xDC05).store(static_cast<uint8_t>(latch), 0xDC04);
  } else {
    a.store(static_cast<uint8_t>(latch), 0xDC04).store(static_cast<uint8_t>(latch >> 8), 0xDC05);
  }
  a.op({0xA9, 0x00, 0x85, 0xFB, 0x60});
  a.label("play");
  if (slow) a.op({0xA2, 0x8C, 0xCA, 0xD0, 0xFD});  // LDX #140: DEX: BNE *-1
  a.op({0xA5, 0xFB, 0x49, 0x0F, 0x85, 0xFB}).abs(0x8D, 0xD418).op({0x60});
  return palTune(a, 1);
}

// Rising crossings of the mean over [from, to) seconds: the mean frequency between the first and
// the last.
double crossingHz(const std::vector<float>& s, double from, double to) {
  const size_t a = size_t(from * kRate), b = std::min(s.size(), size_t(to * kRate));
  double mean = 0.0;
  for (size_t i = a; i < b; ++i) mean += s[i];
  mean /= double(b - a);
  double first = -1.0, last = -1.0;
  int count = 0;
  for (size_t i = a + 1; i < b; ++i) {
    const double p = s[i - 1] - mean, q = s[i] - mean;
    if (p < 0.0 && q >= 0.0) {
      last = double(i - 1) + p / (p - q);
      if (first < 0.0) first = last;
      ++count;
    }
  }
  return count > 1 ? (count - 1) * kRate / (last - first) : 0.0;
}

// A play routine longer than the timer period loses the calls due while it runs: it plays on
// every second period, as Debian's sidplayfp plays it (500.5 Hz for latch 491).
TEST_F(InstalledMedia, ATuneSettingItsOwnTimerPlaysAtTheLatchPlusOneCycles) {
  ASSERT_TRUE(installed()) << installLog();
  const struct {
    uint16_t latch;
    bool highFirst, slow;
  } cases[] = {{491, false, false},
               {4000, false, false},
               {19655, false, false},
               {4000, true, false},
               {491, false, true}};
  for (const auto& [latch, highFirst, slow] : cases) {
    SCOPED_TRACE(::testing::Message()
                 << latch << (highFirst ? " high byte first" : "") << (slow ? " slow play" : ""));
    const std::vector<float> s = render(
        "latch" + std::to_string(latch) + (highFirst ? "h" : "") + (slow ? "s" : "") + ".sid",
        ownLatchPsid(latch, highFirst, slow), 8.0);
    const double want = kPalClock / (2.0 * (latch + 1) * (slow ? 2 : 1));
    EXPECT_NEAR(crossingHz(s, 1.0, 8.0), want, 2e-4 * want);
  }
}

// Noise on voice 1 with the filter's low-pass at resonance 0, routed through the filter or not.
std::vector<uint8_t> noisePsid(uint16_t cutoff, bool filtered) {
  Assembler a(0x1000);
  a.label("init");
  a.store(0xFF, 0xD400).store(0xFF, 0xD401).store(0x00, 0xD405).store(0xF0, 0xD406);
  a.store(cutoff & 7, 0xD415).store(static_cast<uint8_t>(cutoff >> 3), 0xD416);
  a.store(filtered ? 0x01 : 0x00, 0xD417).store(0x1F, 0xD418).store(0x81, 0xD404);
  a.op({0x60});
  a.label("play");
  a.op({0x60});
  return palTune(a, 0);
}

// The modelled 6581 (chip slot 18) heard through the whole instrument: the low-pass corner at
// resonance 0 within 15% of a reference emulation's (its figures measured with the chip
// comparison tool on the same registers).
TEST_F(InstalledMedia, TheModelled6581LowPassCornerHoldsThroughTheInstrument) {
  ASSERT_TRUE(installed()) << installLog();
  using namespace tolvar::sidanalysis;
  const struct {
    uint16_t cutoff;
    double referenceHz;
  } cases[] = {{0x300, 5495.0}, {0x500, 12967.0}};
  constexpr size_t kLength = 2048;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cutoff);
    const std::string name = "noise" + std::to_string(c.cutoff);
    auto density = [&](bool filtered) {
      const std::vector<float> s = render(name + (filtered ? "lp.sid" : ".sid"),
                                          noisePsid(c.cutoff, filtered), 4.0, " --param 1216=18");
      const std::vector<double> d(s.begin(), s.end());
      return powerDensity(d, size_t(kRate), d.size(), kLength);
    };
    const double corner =
        lowPassCornerHz(density(true), density(false), kRate / kLength, 1000.0, 2500.0, 22000.0);
    EXPECT_NEAR(corner, c.referenceHz, 0.15 * c.referenceHz);
  }
}


// A tracker's resonant filter sweep: a sawtooth bass (a four-note figure, a note every 32 play
// calls) through the filter at resonance 15 in the mode given, its cutoff swept up and down over
// registers 0 to 504 (high byte 0 to 63, one step a call), or with `cutoffShift` 2 over the whole
// range (high byte 0 to 252, four steps a call). Which partial is strongest in a frame
// depends on where the resonant peak sits and how high it stands. With `doubled`, voice 2 plays
// the same notes unfiltered at a lower level, as trackers double a filtered bass; where the two
// share partials they add or cancel by the filter's polarity.
std::vector<uint8_t> filterSweepPsid(uint8_t modeAndVolume, bool doubled = false,
                                     int cutoffShift = 0) {
  Assembler a(0x1000);
  a.label("init");
  a.store(0x00, 0xD415).store(0x00, 0xD416).store(0xF1, 0xD417).store(modeAndVolume, 0xD418);
  a.store(0xA9, 0xD400).store(0x03, 0xD401).store(0x00, 0xD405).store(0xF0, 0xD406);
  a.store(0x21, 0xD404);
  if (doubled) {
    a.store(0xA9, 0xD407).store(0x03, 0xD408).store(0x00, 0xD40C).store(0x90, 0xD40D);
    a.store(0x21, 0xD40B);
  }
  a.op({0xA9, 0x00, 0x85, 0xFB, 0x60});
  a.label("play");
  a.op({0xE6, 0xFB, 0xA5, 0xFB, 0x29, 0x40}).branch(0xD0, "down");  // INC, LDA, AND #$40, BNE
  a.op({0xA5, 0xFB, 0x29, 0x3F}).abs(0x4C, "set");                  // rising: counter & 63
  a.label("down");
  a.op({0xA5, 0xFB, 0x29, 0x3F, 0x49, 0x3F});                       // falling: 63 - that
  a.label("set");
  for (int i = 0; i < cutoffShift; ++i) a.op({0x0A});  // ASL
  a.abs(0x8D, 0xD416);
  a.op({0xA5, 0xFB, 0x4A, 0x4A, 0x4A, 0x4A, 0x4A, 0x29, 0x03, 0xAA});  // X = (counter >> 5) & 3
  a.abs(0xBD, "low").abs(0x8D, 0xD400).abs(0xBD, "high").abs(0x8D, 0xD401);
  if (doubled) a.abs(0xBD, "low").abs(0x8D, 0xD407).abs(0xBD, "high").abs(0x8D, 0xD408);
  a.op({0x60});
  // 55, 65.4, 73.4 and 49 Hz.
  a.label("low");
  a.op({0xA9, 0x5A, 0xE2, 0x42});
  a.label("high");
  a.op({0x03, 0x04, 0x04, 0x03});
  return palTune(a, 0);
}

// The reference player's 6581 on the sweeps (sid_tune_compare --table, from its render at
// 48 kHz with no power-on delay, which starts these tunes 75 samples after ours).
constexpr float kLowBandReference[][3] = {
#include "standin_engine/FilterSweepLowBandReference.inc"
};
constexpr float kHighPassReference[][3] = {
#include "standin_engine/FilterSweepHighPassReference.inc"
};
constexpr float kFullBandPassReference[][3] = {
#include "standin_engine/FilterSweepFullBandPassReference.inc"
};
constexpr float kFullHighPassReference[][3] = {
#include "standin_engine/FilterSweepFullHighPassReference.inc"
};
constexpr long kSweepLag = -75;
// The reference player's 6581 on the high-pass sweep: its long-term balance, per third octave.
constexpr double kHighPassBands[tolvar::sidanalysis::kFrameBands] = {
#include "standin_engine/FilterSweepHighPassBands.inc"
};

// The default chip heard through the whole instrument plays the sweeps as the reference's 6581
// does: in most frames its strongest partial is one of the reference's three strongest (50
// cents, octaves folded). The reference's other emulation agrees in 1.00 and 0.81 of them over
// the lowest registers, 1.00 and 0.95 over the whole range. Over the lowest registers the
// high-pass sweep's strongest partial is often a near tie across a flat stretch of harmonics,
// so its long-term balance is held against the reference's too: a band-pass bleed into the
// high-pass that grew with the resonance lifted the agreement from 0.59 to 0.67 but left the
// balance 2.8 dB rms from the reference's (3 to 5 dB too much of 0.3 to 1 kHz); without it,
// and with the low-pass integrator opening on loud swings near the FET threshold, 0.71 and
// 1.4 dB; with the band-pass integrator opening too at the lowest points, 0.72 and 1.6 dB.
TEST_F(InstalledMedia, TheDefaultChipSweepsItsResonantFilterAsTheReference6581) {
  ASSERT_TRUE(installed()) << installLog();
  using namespace tolvar::sidanalysis;
  const struct {
    const char* name;
    uint8_t modeAndVolume;
    int cutoffShift;
    const float (*reference)[3];
    size_t frames;
    double agreement;
    const double* bands;  // the reference's mean level per third octave, where stored
    double bandsRmsDb;    // how far ours may stand from it, RMS over the bands
  } cases[] = {
      {"low-pass and band-pass", 0x3F, 0, kLowBandReference, std::size(kLowBandReference), 0.97,
       nullptr, 0.0},
      {"high-pass", 0x4F, 0, kHighPassReference, std::size(kHighPassReference), 0.69,
       kHighPassBands, 1.8},
      {"band-pass, whole range", 0x2F, 2, kFullBandPassReference,
       std::size(kFullBandPassReference), 0.95, nullptr, 0.0},
      {"high-pass, whole range", 0x4F, 2, kFullHighPassReference,
       std::size(kFullHighPassReference), 0.88, nullptr, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> s = render("sweep" + std::to_string(c.modeAndVolume) + "-" +
                                            std::to_string(c.cutoffShift) + ".sid",
                                        filterSweepPsid(c.modeAndVolume, false, c.cutoffShift),
                                        double(c.frames) * kFrameSeconds + 0.2);
    std::vector<FrameSpectrum> ours =
        frameSpectra(aligned(std::vector<double>(s.begin(), s.end()), kSweepLag), kRate);
    ASSERT_GE(ours.size(), c.frames);
    ours.resize(c.frames);
    std::vector<FrameSpectrum> reference(c.frames);
    for (size_t i = 0; i < c.frames; ++i) {
      for (size_t k = 0; k < 3; ++k) reference[i].partialHz[k] = c.reference[i][k];
      reference[i].levelDb = 0.0f;  // every frame of the sweep sounds
    }
    EXPECT_GE(compareFrames(ours, reference).agreement, c.agreement);
    if (c.bands != nullptr) {
      const std::array<double, kFrameBands> levels = meanBandLevels(ours, reference);
      double sum = 0.0;
      for (size_t b = 0; b < size_t(kFrameBands); ++b)
        sum += (levels[b] - c.bands[b]) * (levels[b] - c.bands[b]);
      EXPECT_LE(std::sqrt(sum / kFrameBands), c.bandsRmsDb);
    }
  }
}

// A filtered bass doubled by an unfiltered voice: the filter turns its voice over, so on the
// reference player's 6581 the pair plays 1.0 dB softer than the unfiltered voice alone (its other
// emulation 1.05 dB); a filter in phase with the direct voices made them 8 dB louder.
TEST_F(InstalledMedia, TheDefaultChipsFilteredVoiceCancelsItsUnfilteredDoubleAsTheReference6581) {
  ASSERT_TRUE(installed()) << installLog();
  auto levelDb = [&](const std::string& name, const std::string& options) {
    const std::vector<float> s = render(name, filterSweepPsid(0x1F, true), 12.2, options);
    double power = 0.0;
    const size_t first = size_t(0.2 * kRate);
    for (size_t i = first; i < s.size(); ++i) power += double(s[i]) * s[i];
    return 10.0 * std::log10(power / double(std::max<size_t>(s.size() - first, 1)) + 1e-30);
  };
  const double pair = levelDb("doubled.sid", "");
  const double direct = levelDb("doubled-direct.sid", " --param 1224=1");  // voice 1 muted
  EXPECT_NEAR(pair - direct, -1.0, 2.0);
}
}  // namespace
