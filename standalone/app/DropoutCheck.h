#pragma once

// Listens to a recording of a stream for drop-outs: from where the sound begins (after a short
// settling time) through a whole window, every stale sample (one off the waveform's smooth curve)
// and every stretch where the signal stands still (the sink played silence, or held a value,
// while the stream was starved) counts. A tone never stands still for 10 ms.
//
// The window is the stretch a test measures, and any drop-out in it fails: a busy machine gets
// no second chance, since a stream that starves now and then is the fault these checks are for.
// Heard for 11 s, a stream that starves every 10 s or sooner for a moment cannot hide its gap.

#include <cmath>
#include <cstddef>
#include <vector>

namespace tolvar::testing {

struct DropoutCheck {
  double rate = 48000;         // samples a second
  double settleSeconds = 0.1;  // skipped after the sound begins
  double windowSeconds = 11;   // listened to, whole
  float soundLevel = 0.01f;    // the sound has begun at the first sample this loud
  float jump = 0.02f;          // a second difference above this is a stale sample
  double gapSeconds = 0.01;    // standing still this long is a drop-out
};

struct Heard {
  bool started = false;     // the sound began
  bool complete = false;    // the recording holds the whole window
  size_t start = 0;         // first sample of the sound
  size_t from = 0, to = 0;  // the window: [from, to)
  size_t stray = 0;         // stale samples in the window
  size_t gaps = 0;          // drop-outs in the window
  double longestGapSeconds = 0;
  size_t longestGapEnd = 0;  // the sample where the longest one ended
};

// Standing still: no change beyond the sink's 16-bit step.
inline bool standsStill(float before, float now) {
  return std::fabs(now - before) < 1.0f / 32768.0f;
}

// Listens from sample `after` on.
inline Heard listenForDropouts(const std::vector<float>& samples, const DropoutCheck& check,
                               size_t after = 0) {
  Heard heard;
  const size_t gapLength = static_cast<size_t>(check.gapSeconds * check.rate);
  const size_t settle = static_cast<size_t>(check.settleSeconds * check.rate);
  // The sound begins at the first loud sample that the settling time after it keeps moving: a
  // click when the device opens, followed by silence until the medium plays, is no start.
  size_t candidate = samples.size(), still = 0;
  for (size_t i = after + 1; i < samples.size() && !heard.started; ++i) {
    still = standsStill(samples[i - 1], samples[i]) ? still + 1 : 0;
    if (still >= gapLength) candidate = samples.size();
    if (candidate == samples.size() && std::fabs(samples[i]) >= check.soundLevel) candidate = i;
    if (candidate != samples.size() && i - candidate >= settle) {
      heard.started = true;
      heard.start = candidate;
    }
  }
  if (!heard.started) return heard;
  heard.from = heard.start + settle;
  heard.to = heard.from + static_cast<size_t>(check.windowSeconds * check.rate);
  heard.complete = heard.from > 0 && heard.to + 1 <= samples.size();
  const size_t end =
      heard.to + 1 <= samples.size() ? heard.to : (samples.size() ? samples.size() - 1 : 0);
  still = 0;
  for (size_t i = heard.from; i < end; ++i) {
    const float a = samples[i - 1], b = samples[i], c = samples[i + 1];
    heard.stray += std::fabs(a - 2 * b + c) > check.jump;
    if (standsStill(a, b)) {
      if (++still == gapLength) ++heard.gaps;
      if (still / check.rate > heard.longestGapSeconds) {
        heard.longestGapSeconds = still / check.rate;
        heard.longestGapEnd = i + 1;
      }
    } else {
      still = 0;
    }
  }
  return heard;
}

}  // namespace tolvar::testing
