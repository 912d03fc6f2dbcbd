// Parsing a 10 MB VGM log: a YM2612 and an SN76489 song with the usual mix of register writes
// and short waits.

#include "engine/support/VirtualFile.h"
#include "engine/vgm/VGMTestSupport.h"
#include "engine/vgm/VGMReader.h"
#include "engine/vgm/VGMX.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

std::vector<uint8_t> makeSong(size_t bytes) {
  VGM::test::VGMBuilder b;
  b.set32(0x0C, 3579545).set32(0x2C, 7670453);
  std::mt19937 rng(7);
  while (b.size() < bytes) {
    const unsigned pick = rng() % 16;
    if (pick < 9) {
      b.bytes({0x52 + int(rng() % 2), int(0x30 + rng() % 0x80), int(rng() & 0xFF)});
    } else if (pick < 12) {
      b.bytes({0x50, int(rng() & 0xFF)});
    } else if (pick < 14) {
      b.bytes({0x70 + int(rng() % 16)}).counted(0);
    } else if (pick < 15) {
      b.wait(rng() % 2000 + 1);
    } else {
      b.bytes({0x62});
    }
  }
  return b.finish();
}

void BM_ParseVGM10MB(benchmark::State& state) {
  const auto song = makeSong(10u << 20);
  for (auto _ : state) {
    VGM::VGMX doc;
    tolvar::VirtualRAMFile file(song.data(), song.size());
    benchmark::DoNotOptimize(doc.parseVGM(file, true));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(song.size()));
}
BENCHMARK(BM_ParseVGM10MB)->Unit(benchmark::kMillisecond);

// The stream player on the audio thread: a SID stream of register writes 20 ticks apart played
// through the timer queue at the chip clock, the way the controller's render loop drives it.
struct Sink : MediaCallback {
  uint64_t writes = 0;
  void writeRegister(uint32_t, uint64_t, uint32_t, uint32_t, int32_t) override { ++writes; }
};

void BM_StreamSIDEvents(benchmark::State& state) {
  VGM::VGMX doc;
  VGM::Chip sid(77, 985248, "SID", "");
  for (int i = 0; i < 100000; ++i) sid.addEvent(20, uint8_t(i), 0, uint8_t(i % 25), 'W');
  doc.addChip(sid, false);
  Sink sink;
  VGM::Reader reader(&sink, nullptr, nullptr);
  reader.openVGMX(doc);
  reader.selectSong(0);
  tolvar::QuantumManager queue;
  queue.setFrameRate(985248);
  reader.attach(queue);
  for (auto _ : state) {
    // One 512-frame block at 44.1 kHz is about 11,440 chip cycles.
    uint64_t left = 11440;
    while (left > 0) {
      const uint64_t n = queue.advance(left);
      left -= std::min(n, left);
    }
  }
  state.SetItemsProcessed(int64_t(sink.writes));
}
BENCHMARK(BM_StreamSIDEvents);

// Selecting a song on the audio thread: with the song built ahead (1, what the reader's
// preparation thread does) the selection swaps it in; without (0) it is recorded and handed to
// the preparation thread, which builds it away from the caller.
void BM_SelectSong(benchmark::State& state) {
  const bool prepared = state.range(0) != 0;
  const auto bytes = makeSong(1u << 20);
  VGM::VGMX doc;
  tolvar::VirtualRAMFile file(bytes.data(), bytes.size());
  doc.parseVGM(file, true);
  Sink sink;
  VGM::Reader reader(&sink, nullptr, nullptr, false);
  reader.openVGMX(doc);
  reader.selectSong(0);
  for (auto _ : state) {
    state.PauseTiming();
    if (prepared) reader.prepareNow();
    state.ResumeTiming();
    benchmark::DoNotOptimize(reader.selectSong(0));
  }
}
BENCHMARK(BM_SelectSong)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
