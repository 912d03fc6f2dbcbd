#include "engine/plugin/KeyedText.h"

#include "common/StringTools.h"
#include "engine/plugin/SharedBlocks.h"

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

namespace tolvar::EnginePluginSDK {

namespace {

constexpr char kEscapedEquals = 0x01;
constexpr char kEscapedSemicolon = 0x02;

TextBlock* asTextBlock(EngineSharedBlock* block) { return reinterpret_cast<TextBlock*>(block); }
const TextBlock* asTextBlock(const EngineSharedBlock* block) {
  return reinterpret_cast<const TextBlock*>(block);
}

void appendEscaped(tvgstring& out, const tvgstring& value) {
  for (char c : value) {
    if (c == '=') {
      out += kEscapedEquals;
    } else if (c == ';') {
      out += kEscapedSemicolon;
    } else {
      out += c;
    }
  }
}

tvgstring unescaped(std::string_view value) {
  tvgstring out(value);
  for (char& c : out) {
    if (c == kEscapedEquals) {
      c = '=';
    } else if (c == kEscapedSemicolon) {
      c = ';';
    }
  }
  return out;
}

// The pairs of one line; pieces without exactly one '=' are dropped.
std::map<tvgstring, tvgstring> parseLine(std::string_view line) {
  std::map<tvgstring, tvgstring> pairs;
  std::vector<std::string_view> pieces;
  std::vector<std::string_view> parts;
  splitString(line, ";", pieces);
  for (std::string_view piece : pieces) {
    parts.clear();  // splitString appends
    splitString(piece, "=", parts);
    if (parts.size() == 2) {
      pairs[tvgstring(parts[0])] = unescaped(parts[1]);
    }
  }
  return pairs;
}

}  // namespace

void writeKeyedText(EngineSharedBlock* block, const KeyedTextMap& map) {
  TextBlock* target = asTextBlock(block);
  std::memset(target->text, 0, sizeof target->text);
  tvgstring text;
  uint64_t line = 0;
  for (const auto& [number, pairs] : map) {
    while (line < number) {
      text += '\n';
      ++line;
      // Padding alone can outgrow the area: nothing past it would be stored anyway.
      if (text.size() > kBlockTextMaxLength) break;
    }
    if (text.size() > kBlockTextMaxLength) break;
    bool first = true;
    for (const auto& [key, value] : pairs) {
      if (!first) text += ';';
      first = false;
      text += key;
      text += '=';
      appendEscaped(text, value);
    }
    text += '\n';
    line = number + 1;
  }
  if (text.size() <= kBlockTextMaxLength) {
    std::memcpy(target->text, text.data(), text.size());
  }
  target->text[kBlockTextMaxLength] = '\0';
  block->length = static_cast<uint32_t>(std::strlen(target->text) + offsetof(TextBlock, text));
}

void readKeyedText(const EngineSharedBlock* block, KeyedTextMap& map, bool keepEmpty) {
  const TextBlock* source = asTextBlock(block);
  if (source->text[0] == '\0') {
    return;
  }
  const tvgstring text(source->text, strnlen(source->text, kBlockTextCapacity));
  std::vector<tvgstring> lines;
  splitLines(text, lines, false);
  for (size_t n = 0; n < lines.size(); ++n) {
    if (lines[n].empty() && !keepEmpty) {
      continue;
    }
    map[n] = parseLine(lines[n]);
  }
}

bool testKeyedText(EngineSharedBlock* block) {
  const KeyedTextMap sample = {
      {0, {{"NAME", "Lead=1;a"}, {"RATE", "48000"}}},
      {1, {{"MODE", "poly"}}},
  };
  writeKeyedText(block, sample);
  KeyedTextMap readBack;
  readKeyedText(block, readBack, false);
  return readBack == sample;
}

}  // namespace tolvar::EnginePluginSDK
