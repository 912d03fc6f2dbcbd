// Register capture of the first media SID, the capture commands, and the capture's exchange
// with files.

#include "common/Threads.h"
#include "engine/plugin/ChipControllerListener.h"
#include "engine/plugin/SharedBlocks.h"
#include "engine/sidctrl/SIDCtrl.h"
#include "engine/vgm/VGMReader.h"
#include "engine/support/VirtualFile.h"
#include "engine/vgm/VGMX.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Records the registers of media chip 12 once per player frame while a medium is open, and turns a
// selected segment of that recording into playback, step sequences or a VGMX file. markFrame
// appends the snapshots; the stepping, convert and export commands first freeze the capture and
// stop the medium, then select the segment at m_capturePosition. Convert and export do their long
// work on a copy with the lock free, filled by handOverCapture. Import runs the other way, from a
// file's events to frames to step sequences, and leaves the recorded frames alone. Segment times
// and sequence speed both derive from m_captureInterval, the clock cycles between two frames.
enum CaptureCommand : uint64_t {
  kPrevious = 0,
  kBackTen = 1,
  kNext = 2,
  kForwardTen = 3,
  kConvertSegment = 4,
  kClearCapture = 5,
  // The commands above act on a value above 0 as a press; this one reads the value itself as a
  // chip number.
  kHardwareOutput = 10,
};

// The fractional rates serve only the conversion to seconds; captureClock() gives the whole-number
// clocks used for analysis and files.
constexpr double kNtscRate = 1022727.2727272727;
constexpr double kPalRate = 985248.6111111111;

}  // namespace

// An interval of 19656 cycles at the PAL rate gives about 0.01995 s; before an interval is known
// the result is 0.
double SIDCtrl::secondsPerFrame() const {
  return double(m_captureInterval) / (m_clockIndex == 2 ? kNtscRate : kPalRate);
}

void SIDCtrl::clearCapture() {
  m_captureFrames.clear();
  m_capturePosition = 0;
}

// A time stamp before the last one (ASID input marks with 0) or an interval beyond 32 bits
// keeps the last interval.
void SIDCtrl::markFrame(uint64_t timeStamp) {
  if (!m_mediaReader) return;
  SID_shadow& media = m_shadows[kFirstMediaChip];
  // A full capture ignores further frames rather than dropping the oldest, and a frozen one also
  // keeps its interval and last time stamp.
  if (!m_captureFrozen && m_captureFrames.size() < RegisterCapture::kMaxFrames) {
    if (timeStamp >= m_captureLastTime) {
      // Rounded to the nearest cycle: stamps 40000 and 59656 at a rate of 1 give 19656.
      const double interval =
          std::floor(double(timeStamp - m_captureLastTime) * m_mediaReader->rate() + 0.5);
      if (interval >= 0.0 && interval <= double(std::numeric_limits<int32_t>::max()))
        m_captureInterval = int64_t(interval);
    }
    // Taken over even when the stamp went backwards, so the next interval is measured from the new
    // position.
    m_captureLastTime = timeStamp;
    m_captureFrames.push_back(media);
  }
  // Cleared after the copy, so each stored frame holds the gate changes since the previous mark.
  // This happens while frozen or full too, or old changes would pile up in the mirror.
  media.gateChanged.fill(0);
}

void SIDCtrl::freezeAndStop() {
  // Set before anything is replayed: markFrame would otherwise append the frames of a replayed
  // segment to the capture it came from.
  m_captureFrozen = true;
  // The qualified name picks the chip controller's parameters; SIDCtrl's own setParameter takes
  // synth parameters.
  ChipController::setParameter(kCtrlStop, 1.0);
}

void SIDCtrl::runCommand(uint64_t index, tolvar::Mutex& lock, double value) {
  const bool press = value > 0.0;
  // Handled before the lock is taken, because the conversion takes and releases the lock itself in
  // several steps.
  if (index == kConvertSegment) {
    if (press) convertWithBlocksRunning(lock);
    return;
  }
  const bool locked = lock.lock();
  switch (index) {
    case kPrevious:
    case kBackTen:
    case kNext:
    case kForwardTen:
      if (!press) break;
      freezeAndStop();
      // The position is unsigned, so the lower end is tested before subtracting: ten back from 7
      // gives 0 instead of wrapping to a huge number.
      if (index == kPrevious)
        m_capturePosition = m_capturePosition == 0 ? 0 : m_capturePosition - 1;
      else if (index == kBackTen)
        m_capturePosition = m_capturePosition < 10 ? 0 : m_capturePosition - 10;
      else
        m_capturePosition += index == kNext ? 1 : 10;
      playCaptureSegment(m_capturePosition);
      break;
    case kClearCapture:
      if (!press) break;
      clearCapture();
      // With the recording gone, the sequences are rebuilt from what the media chip's registers
      // hold now.
      convertMediaRegisters();
      break;
    case kHardwareOutput: {
      // Chips 1 to 16 by number, 0 to close; other values name no chip and change nothing.
      const double n = std::floor(value + 0.5);
      // A value of 3.2 rounds to 3 and opens the output for chip index 2; 16 is the last chip,
      // index 15. NaN fails both comparisons and changes nothing.
      if (n >= 0.0 && n <= double(kChipCount))
        openAsidOutput(n != 0.0, n == 0.0 ? kNoHookChip : uint64_t(n) - 1);
      break;
    }
    default:
      break;
  }
  if (locked) lock.unlock();
}

// The segment is taken at a block's start and analysed with the lock free; the result is put in at
// another block's start, made ready beforehand so that the block allocates nothing.
void SIDCtrl::convertWithBlocksRunning(tolvar::Mutex& lock) {
  m_conversionByBlock = false;
  CaptureHandOver taken;
  // The medium is stopped but stays open, unlike for an export.
  const CaptureSegmentCopy segment = takeCaptureSegment(lock, false, taken);
  if (segment.frames.empty()) return;
  const CaptureConversion conversion =
      analyseFrames(segment.frames, segment.clock, segment.voiceMask, taken.interval, taken.ntsc);
  const StepSequencePlan plan =
      planStepSequences(conversion.records, conversion.voiceMask, conversion.speed);
  if (!plan.ready) return;
  VXS::PreparedMatrix prepared;
  prepareModMatrix(plan.routes.c_str(), tolvar::EnginePluginSDK::kModMatrixTag, prepared);
  // The survey takes the lock as a block ends, so that the next block finds it free again.
  auto nothing = [] {};
  handOver().run(lock, nothing);
  {
    tolvar::MutexLock guard(lock);
    if (m_listener && plan.routes.size() > m_listener->patchTextLimit()) {
      // The text is cut where it is kept: bound here, as loadPatchText binds it.
      if (applyStepSequencePatch(plan)) m_listener->loadPatchText(&plan.routes);
      return;
    }
    surveyModMatrix(prepared);
  }
  makeModActions(prepared);
  // Stays true when the plan puts nothing in or there is no listener, since no matrix text is then
  // left to bind.
  bool complete = true;
  auto install = [&] {
    if (!applyStepSequencePatch(plan) || !m_listener) return;
    // A listener that cannot show the text apart (null) takes it whole afterwards.
    const char* stored = m_listener->showPatchText(prepared.text.c_str());
    // A shorter stored text means it was cut, so the prepared matrix would no longer match what is
    // shown. The matrix is installed only when the lengths agree.
    complete = stored != nullptr && std::strlen(stored) == prepared.text.size() &&
               installModMatrix(prepared);
    if (complete) m_listener->patchTextBound();
  };
  handOver().run(lock, install);
  m_conversionByBlock = complete && handOver().lastServedByBlock();
  if (complete) {
    logUnknownDestinations(prepared);
    return;
  }
  // The instrument changed between the survey and the block: bound again where allocating is
  // allowed.
  tolvar::MutexLock guard(lock);
  // Only the matrix text is loaded here; install has already applied the patch settings and
  // sequences.
  if (m_listener) m_listener->loadPatchText(&plan.routes);
}

// Works in place on the live capture and takes no lock, so the caller must keep the instrument
// from changing meanwhile.
void SIDCtrl::convertCaptureSegment(uint64_t position) {
  const CaptureSegmentCopy segment = copyCaptureSegment(position);
  if (!segment.frames.empty()) convertFrames(segment.frames, captureClock(), segment.voiceMask);
}

// Reads only its arguments, which lets convertWithBlocksRunning call it with the lock free.
// Without frames it returns no records and a speed of 1.
SIDCtrl::CaptureConversion SIDCtrl::analyseFrames(const std::vector<SID_shadow>& frames,
                                                  double clock, uint64_t voiceMask,
                                                  int64_t frameInterval, bool ntsc) {
  CaptureConversion conversion;
  conversion.voiceMask = voiceMask;
  if (frames.empty()) return conversion;
  SIDAnalyser analyser;
  analyser.init(clock);
  conversion.records.assign(frames.size(), SIDFrameAnalysis{});
  for (size_t i = 0; i < frames.size(); ++i)
    analyser.analyseFrame(frames[i], conversion.records[i]);
  // Player calls per video frame; an interval of 0 says nothing, so one is assumed.
  const double videoRate = ntsc ? 60.0 : 50.0;
  float speed = 1.0f;
  // At the PAL clock a video frame is about 19705 cycles: an interval of 19656 gives speed 1, and
  // 9828 gives 2. An interval of 50000 rounds to 0 and is raised to 1 below.
  if (frameInterval > 0) speed = float(std::floor(clock / videoRate / double(frameInterval) + 0.5));
  if (!(speed >= 1.0f)) speed = 1.0f;
  conversion.speed = speed;
  return conversion;
}

void SIDCtrl::convertFrames(const std::vector<SID_shadow>& frames, double clock,
                            uint64_t voiceMask) {
  if (frames.empty()) return;
  const CaptureConversion conversion =
      analyseFrames(frames, clock, voiceMask, m_captureInterval, m_clockIndex == 2);
  convertToStepSequences(conversion.records, conversion.voiceMask, conversion.speed);
}

void SIDCtrl::convertMediaRegisters() {
  SIDAnalyser analyser;
  analyser.init(captureClock());
  SIDFrameAnalysis record{};
  analyser.analyseFrame(m_shadows[kFirstMediaChip], record);
  // The same record twice makes a segment of two equal frames, so nothing varies from step to
  // step. Mask 7 takes all three voices.
  convertToStepSequences({record, record}, 7, 1.0f);
}

bool buildCaptureVGMX(uint64_t voiceMask, int32_t clock, const std::vector<SID_shadow>& frames,
                      VGM::VGMX& document, uint64_t frameInterval) {
  std::vector<RegisterCapture::Event> events;
  if (!RegisterCapture::buildEvents(frames, voiceMask, frameInterval, events)) return false;
  VGM::Chip chip(VGM::kCodeFirstSID, uint32_t(clock), "6581", "SID");
  // With the rate equal to the clock, one unit of an event's delta is one clock cycle.
  chip.rate = uint32_t(clock);
  chip.events.reserve(VGM::kReservedEvents);
  for (const RegisterCapture::Event& e : events) chip.addEvent(e.delta, e.value, 0, e.reg, e.kind);
  chip.usesRegister = true;  // register 0 is written too
  document.addChip(std::move(chip), false);
  return document.isValid();
}

// The open medium is closed before the segment is built, so a failure on the way leaves no medium
// open. Play is sent last, once the new reader is installed and set up.
void SIDCtrl::playCaptureSegment(uint64_t position) {
  silenceMediaChips();
  closeMedia();
  std::vector<SID_shadow> frames;
  uint64_t mask = 7;
  tvgstring label;
  RegisterCapture::selectSegment(m_captureFrames, frames, position, mask, &label,
                                 secondsPerFrame());
  auto document = std::make_unique<VGM::VGMX>();
  if (!buildCaptureVGMX(mask, captureClock(), frames, *document,
                        uint64_t(std::max<int64_t>(m_captureInterval, 0))))
    return;
  document->setGameName(label.c_str());
  std::unique_ptr<MediaReader> reader;
  // A capture player from the factories takes precedence over the built-in VGM reader.
  if (m_mediaFactories.capturePlayer) {
    reader = m_mediaFactories.capturePlayer(*this, m_screenRecord, *document);
  } else {
    auto stream = std::make_unique<VGM::Reader>(this, m_screenRecord, nullptr);
    if (stream->openVGMX(*document)) reader = std::move(stream);
  }
  if (!reader) return;
  m_mediaReader = std::move(reader);
  m_mediaReader->setDisplayMode(uint32_t(m_displayMode));
  // A reader that already counts as loaded stays so even if selecting song 0 fails.
  m_mediaReader->setLoaded(m_mediaReader->selectSong(0) || m_mediaReader->isLoaded());
  m_mediaReader->setRate(m_playbackRate);
  ChipController::setParameter(kCtrlPlay, 1.0);
}

SIDCtrl::CaptureSegmentCopy SIDCtrl::copyCaptureSegment(uint64_t position) const {
  CaptureSegmentCopy segment;
  RegisterCapture::selectSegment(m_captureFrames, segment.frames, position, segment.voiceMask,
                                 nullptr, secondsPerFrame());
  segment.clock = captureClock();
  // A negative interval becomes 0; cast directly it would turn into an enormous unsigned value.
  segment.frameInterval = uint64_t(std::max<int64_t>(m_captureInterval, 0));
  return segment;
}

// Uses only the copied segment and no member, so it can build and save while blocks render.
bool SIDCtrl::writeCaptureSegment(const CaptureSegmentCopy& segment, const char* path) {
  if (!path) return false;
  auto document = std::make_unique<VGM::VGMX>();
  if (!buildCaptureVGMX(segment.voiceMask, segment.clock, segment.frames, *document,
                        segment.frameInterval))
    return false;
  return document->save(path);
}

bool SIDCtrl::writeCaptureVGMX(uint64_t position, const char* path) {
  silenceMediaChips();
  closeMedia();
  return writeCaptureSegment(copyCaptureSegment(position), path);
}

// Meant to run inside a block, so it fills storage the caller has sized instead of growing it;
// frames beyond that size are left out.
void SIDCtrl::handOverCapture(CaptureHandOver& out) {
  freezeAndStop();
  if (out.closeMedium) {
    silenceMediaChips();
    // The reader is passed out rather than deleted, which moves the cost of freeing it from the
    // block to the caller.
    out.closed = detachMediaReader();
  }
  out.count = std::min(m_captureFrames.size(), out.frames.size());
  std::copy_n(m_captureFrames.begin(), out.count, out.frames.begin());
  out.position = m_capturePosition;
  out.clock = captureClock();
  out.interval = m_captureInterval;
  out.ntsc = m_clockIndex == 2;
  out.secondsPerFrame = secondsPerFrame();
}

SIDCtrl::CaptureSegmentCopy SIDCtrl::takeCaptureSegment(tolvar::Mutex& lock, bool closeMedium,
                                                        CaptureHandOver& taken) {
  // The capture never holds more frames than this, so the copy always fits.
  taken.frames.resize(RegisterCapture::kMaxFrames);
  taken.closeMedium = closeMedium;
  auto work = [&] { handOverCapture(taken); };
  // The lines below read taken at once, so they rely on the work being finished when run returns.
  handOver().run(lock, work);
  taken.closed.reset();
  // Cuts the storage from the full capture size to the frames really copied, so the selection sees
  // no blank ones.
  taken.frames.resize(taken.count);
  CaptureSegmentCopy segment;
  RegisterCapture::selectSegment(taken.frames, segment.frames, taken.position, segment.voiceMask,
                                 nullptr, taken.secondsPerFrame);
  segment.clock = taken.clock;
  segment.frameInterval = uint64_t(std::max<int64_t>(taken.interval, 0));
  return segment;
}

int32_t SIDCtrl::exportCapture(int64_t kind, const char* path, tolvar::Mutex& lock) {
  if (kind != 0) return 0;
  // Building and saving the document can take a while for a long segment: the blocks render
  // meanwhile.
  CaptureHandOver taken;
  // The segment is taken before the path is looked at: even a null path, which answers 0, freezes
  // the capture and closes the medium.
  return writeCaptureSegment(takeCaptureSegment(lock, true, taken), path) ? 1 : 0;
}

bool SIDCtrl::importCaptureVGMX(tolvar::VirtualFile& file) {
  if (file.getSize() > VGM::kLargestCapture) return false;
  auto document = std::make_unique<VGM::VGMX>();
  if (!document->loadXML(file)) return false;
  VGM::VGMX& song = document->loadSong(0);
  // Only a document with exactly one chip, the first SID, counts as a capture.
  if (song.chips.size() != 1 || song.chips.begin()->first != VGM::kCodeFirstSID) return false;
  const VGM::Chip& chip = song.chips.begin()->second;
  std::vector<RegisterCapture::Event> events;
  events.reserve(chip.events.size());
  // The fields are in a different order from addEvent's arguments, where delta comes first and
  // kind last.
  for (const VGM::Event& e : chip.events) events.push_back({e.kind, e.reg, e.value, e.delta});
  std::vector<SID_shadow> frames;
  uint64_t mask = 0;
  int64_t interval = m_captureInterval;
  RegisterCapture::splitFrames(events, frames, mask, interval);
  // The file was a valid capture but held no frames, so it counts as handled and the instrument
  // stays unchanged.
  if (frames.empty()) return true;
  // Stored before convertFrames, which reads the member to work out the sequence speed.
  m_captureInterval = interval;
  // The capture plays at the clock it was taken at, unless the user chose one.
  if (m_listener && m_listener->clockFollowsMedia())
    m_listener->mediaClockNamed(double(chip.clock));
  // The analysis uses the file's own clock instead of captureClock(). chip refers into document,
  // which must therefore live until here.
  convertFrames(frames, chip.clock, mask);
  return true;
}
