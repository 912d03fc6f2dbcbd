// The engine's shared blocks and the controller's reports.

#include "engine/plugin/ChipWrap.h"

#include "common/Folders.h"
#include "common/Log.h"
#include "common/PlatformTools.h"
#include "engine/plugin/EngineEvents.h"
#include "engine/synth/SynthBase.h"
#include "engine/synth/InstrumentSynth.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include <unistd.h>

namespace vevi {

namespace {

using namespace tolvar::EnginePluginSDK;

constexpr uint64_t kHostIndexChanged = 1;
constexpr uint64_t kHostIndexDisplayValue = 2;

template <class Block>
Block* as(EngineSharedBlock* block) {
  return reinterpret_cast<Block*>(block);
}

// Copies at most the area's limit of a text and terminates it; the length copied.
size_t copyText(char* area, const char* text) {
  const size_t length = strnlen(text, kBlockTextMaxLength);
  std::memcpy(area, text, length);
  area[length] = '\0';
  return length;
}

// A text area the engine filled: never read past its end.
const char* terminatedText(TextBlock* block) {
  block->text[kBlockTextMaxLength] = '\0';
  return block->text;
}

uint32_t textLength(const TextBlock* block) {
  return static_cast<uint32_t>(strnlen(block->text, kBlockTextCapacity));
}

}  // namespace

// ------------------------------------------------------------------------------------------
// Attaching blocks

int32_t ChipWrap::attachBlock(const EngineBlockAttach* attach) {
  if (attach == nullptr) return -1;
  EngineSharedBlock* block = attach->block;
  if (block == nullptr) return -1;
  const uint64_t key = attach->key;
  const uint64_t mode = attach->mode;
  const bool synth = m_synth != nullptr;
  switch (block->type) {
    case kBlockScreenCanvas:
      return attachCanvas(block, mode);
    case kBlockIgnored:
      return 0;
    case kBlockFilePath: {
      tolvar::MutexLock guard(m_lock);
      return attachFilePath(block, key, mode);
    }
    case kBlockKeyedText: {
      tolvar::MutexLock guard(m_lock);
      return attachKeyedText(block, key, mode, attach->extra);
    }
    case kBlockParameterDisplay: {
      if (!synth) return -1;
      tolvar::MutexLock guard(m_lock);
      return attachParameterDisplay(block, mode);
    }
    case kBlockModMatrixText: {
      if (!synth) return -1;
      tolvar::MutexLock guard(m_lock);
      return attachModMatrix(block, mode);
    }
    case kBlockStepTables: {
      if (!synth) return -1;
      tolvar::MutexLock guard(m_lock);
      return attachStepTables(block, key, mode);
    }
    case kBlockEnvelopeCurves: {
      if (!synth) return -1;
      tolvar::MutexLock guard(m_lock);
      return attachCurves(block, key);
    }
    case kBlockSample: {
      if (!synth) return -1;
      tolvar::MutexLock guard(m_lock);
      return attachSample(block, mode);
    }
    default:
      return -1;
  }
}

int32_t ChipWrap::attachCanvas(EngineSharedBlock* block, uint64_t mode) {
  m_canvasBlock = block;
  if (mode == 1 || mode == 2) return 1;
  if (mode != 0) return 0;
  auto* canvas = as<ScreenCanvasBlock>(block);
  std::memset(canvas->pixels, 0, sizeof canvas->pixels);
  block->type = kBlockScreenCanvas;
  block->length = kScreenCanvasLength;
  block->flags = 0;
  PixelCanvas& target = *m_displayTarget;
  target.red = canvas->red;
  target.green = canvas->green;
  target.blue = canvas->blue;
  target.pixels = canvas->pixels;
  target.listener = this;
  if (m_controller) m_controller->attachScreen(&target);
  canvas->width = static_cast<uint16_t>(target.width);
  canvas->height = static_cast<uint16_t>(target.height);
  return 1;
}

int32_t ChipWrap::attachFilePath(EngineSharedBlock* block, uint64_t key, uint64_t mode) {
  block->flags &= ~kBlockFlagBits45;
  if (key == 2) {
    m_imagePathBlock = block;
    return 0;
  }
  if (key > 2 || mode != 1) return 0;
  const auto* pathBlock = as<FilePathBlock>(block);
  const tvgstring path(pathBlock->path, strnlen(pathBlock->path, kPathTextCapacity));
  if (path.empty()) return refuseMedia(path, "no file named");
  if (!tolvar::fileExists(path)) return refuseMedia(path, "no such file");
  if (!m_controller) return refuseMedia(path, "no controller to play it");
  // Every reader below runs under the instance lock: a pipe or a device, which may never end,
  // reaches none of them.
  tvgstring notAFile;
  const int fd = tolvar::openRegularFileForReading(path, &notAFile);
  if (fd < 0) return refuseMedia(path, notAFile);
  ::close(fd);
  try {
    return openMediaPath(path, key);
  } catch (const std::bad_alloc&) {
    // The readers build whole images and event lists; running out of memory is their answer
    // too, never an open that plays silence.
    return refuseMedia(path, "not enough memory to open " + tolvar::getFileName(path));
  }
}

int32_t ChipWrap::openMediaPath(const tvgstring& path, uint64_t key) {
  auto play = [&] { m_controller->setParameter(kCtrlPlay, 1.0); };
  if (m_controller->openMedia(path.c_str())) {
    // A register log with no chip this instrument plays stays open: its screen lists what it
    // holds.
    if (!m_controller->mediaRefusal().empty())
      return refuseMedia(path, m_controller->mediaRefusal());
    play();
    return 0;
  }
  // The stream reader claimed the file by its extension and says why it cannot read it: a
  // damaged register log or archive is no C64 program either. A capture (".vgmx") still goes to
  // the controller's own import.
  const tvgstring streamRefusal = m_controller->mediaRefusal();
  if (!streamRefusal.empty() && tolvar::getExtension(path) != "vgmx")
    return refuseMedia(path, streamRefusal);
  bool handled = false;
  m_controller->openPath(static_cast<int64_t>(key), path.c_str(), handled);
  if (handled) {
    play();
    return 0;
  }
  m_mediaFile = std::make_unique<tolvar::TVGFile>(path);
  if (!m_controller->loadMedia(static_cast<int64_t>(key), *m_mediaFile)) {
    if (m_controller->mediaImported()) return 0;
    tvgstring reason = streamRefusal.empty() ? m_controller->mediaRefusal() : streamRefusal;
    if (reason.empty()) reason = "not a medium this instrument plays";
    return refuseMedia(path, reason);
  }
  play();
  return 0;
}

// The reason goes to the log and, as the medium's text (keyed-text block 1, where a medium's
// title goes), to the engine, which can show it.
int32_t ChipWrap::refuseMedia(const tvgstring& path, const tvgstring& reason) {
  tolvar::logLine('E', "cannot play ", path.empty() ? tvgstring("(no file)") : path, ": ", reason);
  sendTextToKey(1, reason.c_str());
  return -1;
}

int32_t ChipWrap::attachKeyedText(EngineSharedBlock* block, uint64_t key, uint64_t mode,
                                  int32_t extra) {
  const bool published = key == 0 || key == 2;
  EngineSharedBlock*& entry = m_keyedText[key];
  if (entry == nullptr) {
    entry = block;
    if (published) entry->flags |= kBlockFlagBits45;
  }
  auto* text = as<TextBlock>(entry);
  switch (mode) {
    case 0:
      entry->length = kKeyedTextLength;
      entry->tag = kKeyedTextTag;
      entry->flags |= kBlockFlagBits45;
      std::memset(text->text, 0, sizeof text->text);
      if (!published) entry->flags &= ~kBlockFlagBits45;
      return 1;
    case 1:
    case 2:
      if (m_controller) {
        if (key == 0) {
          const char* t = terminatedText(text);
          if (t[0] != '\0') m_controller->textBlockChanged(0, t);
        } else if (key == 2) {
          m_controller->blockChanged(2, entry, static_cast<int64_t>(mode), extra);
        }
      }
      return 1;
    default:
      return 0;
  }
}

int32_t ChipWrap::attachParameterDisplay(EngineSharedBlock* block, uint64_t mode) {
  m_parameterDisplayBlock = block;
  if (mode != 0) return 0;
  resetParameterDisplay();
  block->length = kParameterDisplayLength;
  block->tag = kParameterDisplayTag;
  return 1;
}

void ChipWrap::resetParameterDisplay() {
  if (m_parameterDisplayBlock == nullptr) return;
  auto* display = as<ParameterDisplayBlock>(m_parameterDisplayBlock);
  std::memset(display->marked, 0, sizeof display->marked);
  std::memset(display->values, 0, sizeof display->values);
  display->header.flags = kParameterDisplayFlags;
  display->markedCount = 0;
}

int32_t ChipWrap::attachModMatrix(EngineSharedBlock* block, uint64_t mode) {
  m_modMatrixBlock = block;
  auto* matrix = as<TextBlock>(block);
  switch (mode) {
    case 0:
      std::memset(matrix->text, 0, sizeof matrix->text);
      block->length = kModMatrixLength;
      block->tag = kModMatrixTag;
      block->flags = kModMatrixFlags;
      if (m_synth) m_synth->setModMatrixText(matrix->text, kModMatrixTag);
      notifyBlock(m_parameterDisplayBlock);
      notifyBlock(block);
      return 1;
    case 1:
      if (m_synth)
        m_synth->setModMatrixText(terminatedText(matrix), static_cast<int32_t>(block->tag));
      notifyBlock(m_parameterDisplayBlock);
      return 1;
    case 2:
      resetParameterDisplay();
      if (m_synth)
        m_synth->setModMatrixText(terminatedText(matrix), static_cast<int32_t>(block->tag));
      block->flags |= kBlockFlagBits45;
      block->length = textLength(matrix) + offsetof(TextBlock, text);
      notifyBlock(m_parameterDisplayBlock);
      return 1;
    default:
      return 0;
  }
}

int32_t ChipWrap::attachStepTables(EngineSharedBlock* block, uint64_t key, uint64_t mode) {
  if (mode == 0) {
    auto* tables = as<StepTablesBlock>(block);
    block->type = kBlockStepTables;
    block->length = kStepTablesLength;
    block->flags = (block->flags & ~kBlockFlagBit0) | kBlockFlagBit4;
    tables->range = 0x007F0000;
    tables->dataStart = 32;
    std::memset(tables->steps, 0, sizeof tables->steps);
  }
  m_synth->attachedStepTables().push_back(
      VXS::SharedTableRef{block, static_cast<int64_t>(key), false});
  return 0;
}

int32_t ChipWrap::attachCurves(EngineSharedBlock* block, uint64_t key) {
  block->flags |= kBlockFlagBit4;
  m_synth->attachedCurveTables().push_back(
      VXS::SharedTableRef{block, static_cast<int64_t>(key), false});
  return 0;
}

int32_t ChipWrap::attachSample(EngineSharedBlock* block, uint64_t mode) {
  if (mode == 0) {
    auto* sample = as<SampleBlock>(block);
    block->type = kBlockSample;
    block->length = kSampleLength;
    block->flags = (block->flags & ~kBlockFlagBit0) | kBlockFlagBit4;
    sample->word32 = 0;
    sample->word48 = 0;
    std::memset(sample->samples, 0, sizeof sample->samples);
  }
  if (mode <= 2) m_synth->setSample(block);
  block->flags |= kBlockFlagBit4;
  return 0;
}

EngineSharedBlock* ChipWrap::keyedTextBlock(uint64_t key) const {
  const auto found = m_keyedText.find(key);
  return found != m_keyedText.end() ? found->second : nullptr;
}

void ChipWrap::notifyBlock(EngineSharedBlock* block) {
  if (block != nullptr)
    hostSend(tolvar::EnginePluginSDK::kHostBlockChanged, kHostIndexChanged, block);
}

// ------------------------------------------------------------------------------------------
// Controller reports

void ChipWrap::reportParameter(uint32_t number, int32_t mode, float value) {
  number &= 0xFFFF;
  switch (mode) {
    case 0:
      appendPending(tolvar::makeParameterReport(static_cast<int32_t>(number), value));
      break;
    case 1: {
      if (m_parameterDisplayBlock == nullptr || number >= kDisplayParameterCount) break;
      float& shown = as<ParameterDisplayBlock>(m_parameterDisplayBlock)->values[number];
      const float current = shown;
      if (current == value && !std::isnan(current) && !std::isnan(value)) break;
      shown = value;
      hostSend(tolvar::EnginePluginSDK::kHostBlockChanged, kHostIndexDisplayValue,
               m_parameterDisplayBlock);
      break;
    }
    case 2: {
      if (m_parameterDisplayBlock == nullptr || number >= kDisplayParameterCount) break;
      auto* display = as<ParameterDisplayBlock>(m_parameterDisplayBlock);
      display->values[number] = kDisplayRouteBound;
      // The count is the engine's to keep too: never trust it beyond the list.
      const uint32_t count = std::min<uint32_t>(display->markedCount, kDisplayParameterCount);
      const uint16_t* begin = display->marked;
      display->markedCount = count;
      if (std::find(begin, begin + count, static_cast<uint16_t>(number)) != begin + count) break;
      if (count < kDisplayParameterCount) {
        display->marked[count] = static_cast<uint16_t>(number);
        display->markedCount = count + 1;
      }
      break;
    }
    default:
      break;
  }
}

void ChipWrap::ownParameterChanged(uint32_t index, float value) {
  appendPending(
      tolvar::makeParameterReport(static_cast<int32_t>((kParamOwnFirst + index) & 0xFFFF), value));
}

void ChipWrap::chipParameterChanged(uint32_t chip, uint32_t index, int32_t mode, float value) {
  reportParameter(kParamChipFirst + 16 * chip + index, mode, value);
}

void ChipWrap::layerParameterChanged(uint32_t layer, uint32_t index, int32_t mode, float value) {
  reportParameter(kParamLayerFirst + 16 * layer + index, mode, value);
}

void ChipWrap::synthParameterChanged(uint32_t index, int32_t mode, float value) {
  reportParameter(kParamSynthFirst + index, mode, value);
}

void ChipWrap::controllerParameterChanged(uint32_t index, int32_t mode, float value) {
  reportParameter(kParamControllerFirst + index, mode, value);
}

void ChipWrap::slotParameterChanged(uint32_t slot, uint32_t index, int32_t mode, float value) {
  reportParameter(kParamActionFirst + 16 * slot + index, mode, value);
}

void ChipWrap::sendEvent(int32_t channel, int32_t kind, int32_t id, float value) {
  EngineEvent event{};
  event.kind = kind;
  event.id = id;
  event.value = value;
  event.channel = static_cast<int16_t>(channel);
  appendPending(event);
}

void ChipWrap::parameterRangeChanged(int64_t, uint64_t first, uint64_t last) {
  uint64_t range[2] = {first + kParamSynthFirst, last + kParamSynthFirst};
  hostSend(tolvar::EnginePluginSDK::kHostParameterRange, 0, range);
}

void ChipWrap::sendTextToKey(uint64_t key, const char* text) {
  // Only a block the engine attached can carry the text; no entry is made here, so a report
  // from a rendering block allocates nothing.
  EngineSharedBlock* block = keyedTextBlock(key);
  if (block == nullptr || text == nullptr) return;
  copyText(as<TextBlock>(block)->text, text);
  notifyBlock(block);
}

void ChipWrap::sendText(const char* text) { sendTextToKey(0, text); }

void ChipWrap::sendText2(const char* text) { sendTextToKey(1, text); }

void ChipWrap::loadPatchText(const tvgstring* text) {
  const char* stored = showPatchText(text != nullptr ? text->c_str() : "");
  if (stored == nullptr) return;
  m_synth->setModMatrixText(stored, kModMatrixTag);
  patchTextBound();
}

const char* ChipWrap::showPatchText(const char* text) {
  if (m_synth == nullptr) return nullptr;
  resetParameterDisplay();
  if (m_modMatrixBlock == nullptr) return text;
  auto* matrix = as<TextBlock>(m_modMatrixBlock);
  std::memset(matrix->text, 0, sizeof matrix->text);
  m_modMatrixBlock->tag = kModMatrixTag;
  const size_t length = copyText(matrix->text, text);
  m_modMatrixBlock->flags |= kBlockFlagBit3 | kBlockFlagBits45;
  m_modMatrixBlock->length = static_cast<uint32_t>(length + offsetof(TextBlock, text));
  return matrix->text;
}

void ChipWrap::patchTextBound() {
  notifyBlock(m_modMatrixBlock);
  notifyBlock(m_parameterDisplayBlock);
}

size_t ChipWrap::patchTextLimit() const {
  return m_modMatrixBlock != nullptr ? kBlockTextMaxLength : SIZE_MAX;
}

void ChipWrap::forgetImageFile() {
  if (!m_imagePath.empty()) tolvar::deleteFile(m_imagePath);
  m_imagePath.clear();
}

void ChipWrap::showImage(const uint8_t* bytes, uint64_t length) {
  forgetImageFile();
  if (m_imagePathBlock == nullptr || bytes == nullptr || length == 0) return;
  // Made exclusively: an existing file or link of that name is never written through.
  const tvgstring name = tolvar::getTempFileName(".png");
  if (name.empty()) return;
  if (name.size() >= kPathTextCapacity || !tolvar::binFileExternalize(name, bytes, length)) {
    tolvar::deleteFile(name);
    return;
  }
  auto* pathBlock = as<FilePathBlock>(m_imagePathBlock);
  std::memcpy(pathBlock->path, name.c_str(), name.size() + 1);
  notifyBlock(m_imagePathBlock);
  m_imagePath = name;
}

void ChipWrap::sendDisplay(const uint8_t* header) {
  if (header == nullptr) return;
  std::memcpy(m_display->header, header, 128);
  hostSend(tolvar::EnginePluginSDK::kHostDisplayRecord, sizeof(DisplayRecord), m_display.get());
}

void ChipWrap::sendBlock(EngineSharedBlock* block, int32_t a, int32_t b) {
  const uint64_t index =
      (static_cast<uint64_t>(static_cast<uint32_t>(b)) << 32) | static_cast<uint32_t>(a);
  hostSend(tolvar::EnginePluginSDK::kHostBlockChanged, static_cast<int64_t>(index), block);
}

void ChipWrap::sendMidiEvent(const EngineMidiEvent* event) {
  if (event != nullptr) hostSendMidiEvent(event);
}

void ChipWrap::setOutputGainDivisor(uint64_t output, int32_t n) {
  // A divisor of zero or below would give an infinite or negative gain.
  if (output >= kMaxOutputs || n < 0) return;
  m_outputGains[output] = 1.0f / (static_cast<float>(n) + 1.0f);
}

void ChipWrap::setOutputLowPass(uint64_t output, double cutoffHz) {
  if (output >= kMaxOutputs || std::isnan(cutoffHz)) return;
  m_lowPass[output].m_cutoff = cutoffHz < 0.0 ? hostRate() / 2.0 : cutoffHz;
  m_lowPass[output].update();
}

void ChipWrap::setOutputHighPass(uint64_t output, double cutoffHz) {
  if (output >= kMaxOutputs || std::isnan(cutoffHz)) return;
  m_highPass[output].m_cutoff = cutoffHz < 0.0 ? 5.0 : cutoffHz;
  m_highPass[output].update();
}

void ChipWrap::canvasChanged() { notifyBlock(m_canvasBlock); }

void ChipWrap::swallowPop(int64_t) { m_prime = true; }

}  // namespace vevi
