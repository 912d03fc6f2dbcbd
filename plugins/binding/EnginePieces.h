#pragma once

// A host block longer than the engine's is rendered in engine-sized pieces, each with the events
// that fall into it (at their frame within the piece) and the transport moved on to its start.
// The same for every plug-in format; runs on the audio thread, in room the caller owns.

#include "plugins/binding/MorvaneRecords.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tolvar {

// Calls run(start, n) for each piece of frames, at most piece long, with pieceEvents holding the
// piece's events; events at or past the block's end go with the last piece. The transport is
// left as the host gave it for the whole block.
template <typename RunPiece>
void renderInPieces(uint32_t frames, uint32_t piece, EngineTransport& t, double rate,
                    const EngineHostEventList& events, EngineHostEventList& pieceEvents,
                    RunPiece&& run) {
  const EngineTransport atStart = t;
  for (uint32_t start = 0; start < frames;) {
    const uint32_t n = std::min(piece, frames - start);
    const bool last = start + n == frames;
    if (start > 0) {
      if (t.playing && rate > 0.0) {
        t.samplePosition = atStart.samplePosition + start;
        t.quarterNotePosition = atStart.quarterNotePosition + t.tempo / 60.0 / rate * start;
      }
      t.update(static_cast<int16_t>(n), nullptr, 1, rate);
    }
    pieceEvents.count = 0;
    for (uint32_t i = 0; i < events.count; ++i) {
      const EngineEvent& e = events.events[i];
      if (e.offset < start || (!last && e.offset >= start + n)) continue;
      EngineEvent& copy = pieceEvents.events[pieceEvents.count++];
      copy = e;
      copy.offset = e.offset - start;
    }
    run(start, n);
    start += n;
  }
  std::memset(pieceEvents.events, 0, sizeof(EngineEvent) * pieceEvents.count);
  pieceEvents.count = 0;
  // A following block without transport starts from what the host gave for this one.
  t = atStart;
}

}  // namespace tolvar
