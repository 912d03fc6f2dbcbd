// Compares a chip of the database with reference renders of the same register stream: per
// section, the distance between third-octave band levels, the loudest frequency and the level
// of the first two harmonics of a 220 Hz tone.
//
//   sid_chip_compare DATABASE SLOT STREAM.txt REFERENCE.wav [SECOND_OPINION.wav]
//
// The stream and a tune playing it come from make_stream.py; the references are 16-bit mono
// WAVE files rendered from that tune, through the C64 board's output filters. Our chip runs one
// sample per cycle, taken as the PAL clock, so pitches match the tune's, and its render passes
// the same board filters before the two are compared.

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/sid/SIDDatabase.h"
#include "engine/sid/SIDEmu.h"
#include "engine/sid/compare/FFT.h"
#include "engine/sid/compare/LowPassCorner.h"
#include "engine/sid/compare/WaveReader.h"

namespace {

constexpr double kPalClock = 985248.0;

using Signal = sidcompare::Wave;

struct Stream {
    int tickCycles = 0;
    int endTick = 0;
    std::vector<std::pair<int, std::string>> sections;
    std::vector<std::array<int, 3>> writes;  // tick, register, value
};

Stream readStream(const char* path) {
    Stream s;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "tick_cycles") words >> s.tickCycles;
        if (key == "end") words >> s.endTick;
        if (key == "section") {
            int tick = 0;
            words >> tick;
            std::string name;
            std::getline(words, name);
            const size_t first = name.find_first_not_of(' ');
            s.sections.emplace_back(tick, first == std::string::npos ? "" : name.substr(first));
        }
        if (key == "write") {
            std::array<int, 3> w{};
            words >> w[0] >> w[1] >> w[2];
            s.writes.push_back(w);
        }
    }
    // Writes in tick order; a stream of more than ten minutes or odd ticks is not ours.
    std::stable_sort(s.writes.begin(), s.writes.end(),
                     [](const auto& a, const auto& b) { return a[0] < b[0]; });
    if (s.tickCycles <= 0 || s.tickCycles > 100000 || s.endTick <= 0 ||
        double(s.endTick) * s.tickCycles > 600.0 * kPalClock)
        s.sections.clear();
    std::sort(s.sections.begin(), s.sections.end());
    return s;
}

using sidcompare::readWave;

Signal renderOurs(const char* database, int slot, const Stream& s) {
    SIDEmu emu;
    emu.init(4096, database, 1006);
    emu.setChipParameter(SIDEmu::kModel, float(slot));
    Signal out;
    out.rate = kPalClock;
    out.samples.reserve(size_t(s.endTick) * size_t(s.tickCycles));
    std::vector<int32_t> block(size_t(s.tickCycles));
    size_t next = 0;
    for (int tick = 0; tick < s.endTick; ++tick) {
        for (; next < s.writes.size() && s.writes[next][0] == tick; ++next)
            emu.writeRegister(uint16_t(s.writes[next][1]), uint8_t(s.writes[next][2]));
        std::fill(block.begin(), block.end(), 0);
        int32_t* outs[1] = {block.data()};
        emu.render(outs, block.size());
        for (int32_t v : block) out.samples.push_back(v / double(1 << 20));
    }
    return out;
}

// The C64 board between the chip and the audio socket: a one-pole low-pass (10 kOhm, 1 nF,
// 15.9 kHz) and the coupling capacitor's one-pole high-pass (10 uF into 1 kOhm, 15.9 Hz). The
// reference renders carry both; our chip alone has neither, so our render gets them before
// the two are compared.
void boardOutput(Signal& s) {
    const double lp = 1.0 - std::exp(-2.0 * M_PI * 15915.0 / s.rate);
    const double hp = std::exp(-2.0 * M_PI * 15.915 / s.rate);
    double low = s.samples.empty() ? 0.0 : s.samples[0], high = 0.0;
    for (double& x : s.samples) {
        const double before = low;
        low += lp * (x - low);
        high = hp * (high + low - before);
        x = high;
    }
}

// Our render taken to the reference's sample rate (windowed-sinc low-pass at 0.45 of the new
// rate), so that both are analysed on the same frequency grid: a tone's leakage into the
// neighbouring bands depends on where the grid samples the window's response.
Signal resampled(const Signal& in, double rate) {
    if (!(rate > 0.0) || rate >= in.rate) return in;
    const double step = in.rate / rate;  // input samples per output sample
    const double cutoff = 0.45 / step;   // cycles per input sample
    const int zeroCrossings = 16;
    const double halfWidth = zeroCrossings * step;
    constexpr int kPhases = 16;  // table points per input sample
    const int taps = int(std::ceil(halfWidth));
    std::vector<double> kernel(size_t(2 * taps * kPhases + 2));
    for (size_t k = 0; k < kernel.size(); ++k) {
        const double t = double(k) / kPhases - taps;
        const double x = 2.0 * cutoff * t;
        const double sinc = std::abs(x) < 1e-12 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
        const double w = std::abs(t) >= halfWidth ? 0.0
                                                  : 0.42 + 0.5 * std::cos(M_PI * t / halfWidth) +
                                                        0.08 * std::cos(2.0 * M_PI * t / halfWidth);
        kernel[k] = 2.0 * cutoff * sinc * w;
    }
    Signal out;
    out.rate = rate;
    const size_t count = size_t(double(in.samples.size()) / step);
    out.samples.resize(count);
    const long long last = (long long)in.samples.size() - 1;
    for (size_t i = 0; i < count; ++i) {
        const double centre = double(i) * step;
        const long long first = (long long)std::ceil(centre - taps);
        double sum = 0.0;
        for (long long j = first; j <= (long long)(centre + taps); ++j) {
            const double pos = (double(j) - centre + taps) * kPhases;
            const size_t at = size_t(pos);
            const double frac = pos - double(at);
            if (at + 1 >= kernel.size()) continue;
            const double h = kernel[at] * (1.0 - frac) + kernel[at + 1] * frac;
            sum += h * in.samples[size_t(std::clamp(j, 0LL, last))];
        }
        out.samples[i] = sum;
    }
    return out;
}

using tolvar::sidanalysis::fft;

// Welch power spectral density (per hertz) of samples [from, to) with Hann windows of the same
// duration at every sample rate (so that both renders are seen at the same resolution), each
// zero-padded to a power of two.
constexpr double kWindowSeconds = 4096.0 / 44100.0;

struct Spectrum {
    std::vector<double> density;
    double binHz = 0.0;
    double powerIn(double lo, double hi) const {
        double sum = 0.0;
        for (size_t k = size_t(std::ceil(lo / binHz)); k < density.size() && k * binHz < hi; ++k)
            sum += density[k] * binHz;
        return sum;
    }
};

Spectrum welch(const Signal& s, double fromSeconds, double toSeconds) {
    const size_t length = size_t(std::lround(kWindowSeconds * s.rate));
    size_t n = 1;
    while (n < length) n <<= 1;
    Spectrum sp;
    sp.binHz = s.rate / double(n);
    sp.density = tolvar::sidanalysis::powerDensity(s.samples, size_t(fromSeconds * s.rate),
                                                   size_t(toSeconds * s.rate), length, n);
    // One-sided, per hertz: the window's power and the sample rate taken out.
    double norm = 0.0;
    for (double w : tolvar::sidanalysis::hannWindow(length)) norm += w * w;
    for (double& d : sp.density) d *= 2.0 / (norm * s.rate);
    return sp;
}

constexpr int kBands = 24;  // third octaves from 50 Hz to 12.5 kHz
double bandCentre(int b) { return 50.0 * std::pow(2.0, b / 3.0); }

std::vector<double> bandLevels(const Spectrum& sp) {
    std::vector<double> db(kBands);
    double top = -400.0;
    for (int b = 0; b < kBands; ++b) {
        const double c = bandCentre(b);
        db[size_t(b)] = 10.0 * std::log10(sp.powerIn(c / std::pow(2.0, 1.0 / 6), c * std::pow(2.0, 1.0 / 6)) + 1e-30);
        top = std::max(top, db[size_t(b)]);
    }
    // Bands far below the section's loudest are noise floors that no listener compares.
    for (double& d : db) d = std::max(d, top - 50.0);
    return db;
}

double loudestHz(const Spectrum& sp) {
    // Smoothed over a sixth of an octave, between 80 Hz and 16 kHz.
    double best = 0.0, bestHz = 0.0;
    for (double hz = 80.0; hz < 16000.0; hz *= std::pow(2.0, 1.0 / 48)) {
        const double p = sp.powerIn(hz / std::pow(2.0, 1.0 / 12), hz * std::pow(2.0, 1.0 / 12)) /
                         (hz * 0.116);
        if (p > best) {
            best = p;
            bestHz = hz;
        }
    }
    return bestHz;
}

double harmonicDb(const Spectrum& sp, double hz) {
    return 10.0 * std::log10(sp.powerIn(hz * 0.97, hz * 1.03) + 1e-30);
}

// Time of the first sound: the stream's first section starts from silence.
double onsetSeconds(const Signal& s) {
    double peak = 0.0;
    const size_t look = std::min(s.samples.size(), size_t(s.rate * 0.5));
    for (size_t i = 0; i < look; ++i) peak = std::max(peak, std::abs(s.samples[i] - s.samples[0]));
    for (size_t i = 0; i < look; ++i)
        if (std::abs(s.samples[i] - s.samples[0]) > 0.1 * peak) return double(i) / s.rate;
    return 0.0;
}

// Per millisecond the spread of the samples about their own mean: a level step (a player's
// power-on click) hardly registers, a tone does.
std::vector<double> loudnessProfile(const Signal& s, double seconds) {
    const size_t block = std::max<size_t>(1, size_t(s.rate / 1000.0));
    const size_t blocks = std::min(s.samples.size(), size_t(seconds * s.rate)) / block;
    std::vector<double> out(blocks);
    for (size_t b = 0; b < blocks; ++b) {
        double mean = 0.0, square = 0.0;
        for (size_t i = 0; i < block; ++i) mean += s.samples[b * block + i];
        mean /= double(block);
        for (size_t i = 0; i < block; ++i) {
            const double d = s.samples[b * block + i] - mean;
            square += d * d;
        }
        out[b] = std::sqrt(square / double(block));
    }
    return out;
}

// When the stream's first section (a held tone) starts sounding: the first millisecond of ten in
// a row whose spread reaches half the median of the first second's, so that a player's
// power-on click before the tune is passed over.
double toneOnsetSeconds(const Signal& s) {
    const std::vector<double> p = loudnessProfile(s, 1.0);
    if (p.empty()) return 0.0;
    std::vector<double> sorted = p;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double threshold = 0.5 * sorted[sorted.size() / 2];
    for (size_t i = 0; i + 10 <= p.size(); ++i) {
        bool held = true;
        for (size_t k = i; k < i + 10 && held; ++k) held = p[k] >= threshold;
        if (held) return double(i) / 1000.0;
    }
    return 0.0;
}

struct Analysed {
    std::vector<std::vector<double>> bands;
    std::vector<double> peakHz, fundamentalDb, secondDb;
    std::vector<Spectrum> spectra;
};

// `onset`: when the stream's first section starts sounding in s.
Analysed analyse(const Signal& s, const Stream& stream, double onset) {
    Analysed a;
    const double tick = stream.tickCycles / kPalClock;
    // The first write lands one tick into the first section.
    const double offset = onset - tick;
    for (size_t i = 0; i < stream.sections.size(); ++i) {
        const double start = offset + stream.sections[i].first * tick;
        const double end = offset + (i + 1 < stream.sections.size() ? stream.sections[i + 1].first
                                                                     : stream.endTick) * tick;
        a.spectra.push_back(welch(s, start + 0.2, end - 0.03));
        const Spectrum& sp = a.spectra.back();
        a.bands.push_back(bandLevels(sp));
        a.peakHz.push_back(loudestHz(sp));
        a.fundamentalDb.push_back(harmonicDb(sp, 220.0));
        a.secondDb.push_back(harmonicDb(sp, 440.0));
    }
    return a;
}

// Per section the RMS band difference after one gain for the whole stream.
std::vector<double> distances(const Analysed& a, const Analysed& ref) {
    double offset = 0.0;
    int count = 0;
    for (size_t i = 0; i < a.bands.size(); ++i)
        for (int b = 0; b < kBands; ++b, ++count) offset += a.bands[i][size_t(b)] - ref.bands[i][size_t(b)];
    offset /= std::max(count, 1);
    std::vector<double> out;
    for (size_t i = 0; i < a.bands.size(); ++i) {
        double sum = 0.0;
        for (int b = 0; b < kBands; ++b) {
            const double d = a.bands[i][size_t(b)] - ref.bands[i][size_t(b)] - offset;
            sum += d * d;
        }
        out.push_back(std::sqrt(sum / kBands));
    }
    return out;
}

// The -3 dB corner of each "low-pass noise ... res 0" section against the "unfiltered noise"
// section, up to 0.45 of the sample rate (0 when it lies above).
std::vector<std::pair<std::string, double>> lowPassCorners(const Analysed& a, const Stream& stream,
                                                           double rate) {
    std::vector<std::pair<std::string, double>> out;
    const auto& sections = stream.sections;
    size_t unfiltered = sections.size();
    for (size_t i = 0; i < sections.size(); ++i)
        if (sections[i].second == "unfiltered noise") unfiltered = i;
    if (unfiltered == sections.size()) return out;
    const std::string prefix = "low-pass noise ", suffix = " res 0";
    for (size_t i = 0; i < sections.size(); ++i) {
        const std::string& name = sections[i].second;
        if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        out.emplace_back(name, tolvar::sidanalysis::lowPassCornerHz(
                                   a.spectra[i].density, a.spectra[unfiltered].density,
                                   a.spectra[i].binHz, 300.0, 1000.0, std::min(0.45 * rate, 20000.0)));
    }
    return out;
}

double mean(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return v.empty() ? 0.0 : s / double(v.size());
}

// The mean over the sections that play no noise. A noise section's band levels scatter with
// its random sequence by about a decibel in the lowest bands: a render that plays the
// reference's own sequence escapes that scatter, one with another sequence does not.
double tonalMean(const std::vector<double>& v, const Stream& stream) {
    std::vector<double> tonal;
    for (size_t i = 0; i < v.size() && i < stream.sections.size(); ++i)
        if (stream.sections[i].second.find("noise") == std::string::npos) tonal.push_back(v[i]);
    return mean(tonal);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s DATABASE SLOT STREAM.txt REFERENCE.wav [SECOND.wav]\n",
                     argv[0]);
        return 2;
    }
    const Stream stream = readStream(argv[3]);
    Signal ref, second;
    if (stream.sections.empty() || !readWave(argv[4], ref)) {
        std::fprintf(stderr, "cannot read the stream or %s\n", argv[4]);
        return 1;
    }
    const bool haveSecond = argc > 5 && readWave(argv[5], second);
    Signal ours = renderOurs(argv[1], std::atoi(argv[2]), stream);
    // With SID_COMPARE_RAW set, our render is written there as raw 32-bit floats at the PAL clock.
    if (const char* raw = std::getenv("SID_COMPARE_RAW")) {
        std::vector<float> f(ours.samples.begin(), ours.samples.end());
        std::ofstream file(raw, std::ios::binary);
        file.write(reinterpret_cast<const char*>(f.data()),
                   std::streamsize(f.size() * sizeof(float)));
        if (!file) std::fprintf(stderr, "cannot write %s\n", raw);
    }
    // With SID_COMPARE_NO_BOARD set, our chip is compared without the board's filters.
    if (std::getenv("SID_COMPARE_NO_BOARD") == nullptr) boardOutput(ours);
    // Ours starts at its first write; a player starts the tune some time after power-on.
    const double onset = onsetSeconds(ours);
    const double refLag = toneOnsetSeconds(ref) - toneOnsetSeconds(ours);
    const double secondLag = haveSecond ? toneOnsetSeconds(second) - toneOnsetSeconds(ours) : 0.0;
    std::printf("the reference plays %.0f ms after ours", refLag * 1000.0);
    if (haveSecond) std::printf(", the second opinion %.0f ms", secondLag * 1000.0);
    std::printf("\n");
    const Analysed a = analyse(resampled(ours, ref.rate), stream, onset),
                   r = analyse(ref, stream, onset + refLag);
    Analysed b;
    if (haveSecond) b = analyse(second, stream, onset + secondLag);
    const std::vector<double> ourDistance = distances(a, r);
    const std::vector<double> secondDistance = haveSecond ? distances(b, r) : std::vector<double>();
    std::printf("%-32s %7s %7s %8s %8s %8s %15s %15s\n", "section", "ours dB", "2nd dB",
                "ours Hz", "ref Hz", "2nd Hz", "h2-h1 ours/ref", "h2-h1 2nd");
    int worse = 0;
    for (size_t i = 0; i < stream.sections.size(); ++i) {
        const double sd = haveSecond ? secondDistance[i] : 0.0;
        if (haveSecond && ourDistance[i] > sd + 1.0) ++worse;
        std::printf("%-32s %7.2f %7.2f %8.0f %8.0f %8.0f %7.1f/%7.1f %7.1f%s\n",
                    stream.sections[i].second.c_str(), ourDistance[i], sd, a.peakHz[i], r.peakHz[i],
                    haveSecond ? b.peakHz[i] : 0.0, a.secondDb[i] - a.fundamentalDb[i],
                    r.secondDb[i] - r.fundamentalDb[i],
                    haveSecond ? b.secondDb[i] - b.fundamentalDb[i] : 0.0,
                    haveSecond && ourDistance[i] > sd + 1.0 ? "  <- over 1 dB worse" : "");
    }
    // With SID_COMPARE_BANDS set, each section's band differences from the reference follow.
    if (std::getenv("SID_COMPARE_BANDS") != nullptr) {
        std::printf("band centres (Hz):");
        for (int k = 0; k < kBands; k += 3) std::printf(" %6.0f  ", bandCentre(k));
        std::printf("\n");
        for (size_t i = 0; i < stream.sections.size(); ++i) {
            std::printf("%-32s", stream.sections[i].second.c_str());
            for (int k = 0; k < kBands; ++k)
                std::printf(" %3.0f", a.bands[i][size_t(k)] - r.bands[i][size_t(k)]);
            std::printf("\n");
        }
        for (size_t i = 0; i < stream.sections.size(); ++i) {
            std::printf("%-26s ours", stream.sections[i].second.c_str());
            for (int k = 0; k < kBands; ++k) std::printf(" %6.1f", a.bands[i][size_t(k)]);
            std::printf("\n%-26s  ref", "");
            for (int k = 0; k < kBands; ++k) std::printf(" %6.1f", r.bands[i][size_t(k)]);
            std::printf("\n");
        }
    }
    const auto ourCorners = lowPassCorners(a, stream, ref.rate),
               refCorners = lowPassCorners(r, stream, ref.rate);
    const auto secondCorners = haveSecond ? lowPassCorners(b, stream, second.rate)
                                          : std::vector<std::pair<std::string, double>>();
    for (size_t i = 0; i < ourCorners.size(); ++i) {
        std::printf("-3 dB corner of %-26s ours %6.0f Hz, ref %6.0f Hz", ourCorners[i].first.c_str(),
                    ourCorners[i].second, refCorners[i].second);
        if (haveSecond) std::printf(", 2nd %6.0f Hz", secondCorners[i].second);
        std::printf("%s\n", ourCorners[i].second == 0.0 || refCorners[i].second == 0.0
                                ? "  (0: above the measured range)"
                                : "");
    }
    std::printf("mean distance: ours %.2f dB", mean(ourDistance));
    if (haveSecond) std::printf(", second opinion %.2f dB, %d sections over 1 dB worse", mean(secondDistance), worse);
    std::printf("\n");
    std::printf("without the noise sections: ours %.2f dB", tonalMean(ourDistance, stream));
    if (haveSecond) std::printf(", second opinion %.2f dB", tonalMean(secondDistance, stream));
    std::printf("\n");
    return 0;
}
