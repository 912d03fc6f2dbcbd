#include "engine/plugin/MediaReader.h"

namespace {
constexpr double kSmallestRate = 0.001;
}

bool MediaReader::play() {
  m_playing = true;
  return true;
}

bool MediaReader::stop() {
  m_playing = false;
  return true;
}

void MediaReader::close() {
  m_currentSong = 0;
  m_playing = false;
  m_tempoSource = nullptr;
  m_rate = 1.0;
}

void MediaReader::setRate(double factor) {
  if (factor > kSmallestRate) {
    m_rate = factor;
  }
}

bool MediaReader::restart() { return selectSong(getStartSong()); }

void MediaReader::detach(tolvar::QuantumManager& queue) { queue.removeTimer(this); }

void MediaReader::attach(tolvar::QuantumManager& queue) { queue.schedule(this, 0); }
