#pragma once
// Two renders of the same tune compared as a listener follows music: per 50 ms frame, the three
// strongest partials and the third-octave band levels. A frame agrees when one render's
// strongest partial lies within 50 cents (octaves folded) of one of the other's three strongest;
// the spectral distance is the mean band-level difference over the frames. Used by the tune
// comparison tool and the instrument's tests.

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <vector>

#include "engine/sid/compare/FFT.h"

namespace tolvar::sidanalysis {

constexpr double kFrameSeconds = 0.05;
constexpr int kFrameBands = 24;  // third octaves from 50 Hz to 10 kHz

struct FrameSpectrum {
    std::array<float, 3> partialHz{};  // strongest first; 0 where the frame has fewer
    std::array<float, kFrameBands> bandDb{};
    float levelDb = -200.0f;  // RMS against full scale
};

// Peaks of the magnitude spectrum (Hann window, four times zero-padded), refined by a parabola
// through the log magnitudes, from 40 Hz to 12 kHz.
inline std::vector<FrameSpectrum> frameSpectra(const std::vector<double>& samples, double rate) {
    std::vector<FrameSpectrum> frames;
    const size_t length = size_t(std::lround(kFrameSeconds * rate));
    if (length < 16 || samples.size() < length) return frames;
    size_t n = 1;
    while (n < 4 * length) n <<= 1;
    std::vector<double> window(length);
    double windowPower = 0.0;
    for (size_t i = 0; i < length; ++i) {
        window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * (double(i) + 0.5) / double(length));
        windowPower += window[i] * window[i];
    }
    const double binHz = rate / double(n);
    std::vector<std::complex<double>> a(n);
    std::vector<double> power(n / 2);
    for (size_t start = 0; start + length <= samples.size(); start += length) {
        FrameSpectrum f;
        double mean = 0.0, square = 0.0;
        for (size_t i = 0; i < length; ++i) mean += samples[start + i];
        mean /= double(length);
        std::fill(a.begin(), a.end(), 0.0);
        for (size_t i = 0; i < length; ++i) {
            const double x = samples[start + i] - mean;
            square += x * x;
            a[i] = x * window[i];
        }
        f.levelDb = float(10.0 * std::log10(square / double(length) + 1e-20));
        fft(a);
        for (size_t k = 0; k < n / 2; ++k) power[k] = std::norm(a[k]) * 2.0 / (windowPower * double(length));
        for (int b = 0; b < kFrameBands; ++b) {
            const double c = 50.0 * std::pow(2.0, b / 3.0);
            const double lo = c / std::pow(2.0, 1.0 / 6), hi = c * std::pow(2.0, 1.0 / 6);
            double sum = 0.0;
            for (size_t k = size_t(std::ceil(lo / binHz)); k < n / 2 && double(k) * binHz < hi; ++k)
                sum += power[k];
            // Each bin holds the window's own spread: a tone adds to n / length bins.
            f.bandDb[size_t(b)] = float(10.0 * std::log10(sum * double(length) / double(n) + 1e-20));
        }
        std::array<double, 3> best{};
        const size_t lo = size_t(40.0 / binHz) + 1, hi = std::min(n / 2 - 1, size_t(12000.0 / binHz));
        for (size_t k = lo; k < hi; ++k) {
            if (!(power[k] > power[k - 1] && power[k] >= power[k + 1])) continue;
            int slot = 3;
            while (slot > 0 && power[k] > best[size_t(slot - 1)]) --slot;
            if (slot == 3) continue;
            for (int s = 2; s > slot; --s) {
                best[size_t(s)] = best[size_t(s - 1)];
                f.partialHz[size_t(s)] = f.partialHz[size_t(s - 1)];
            }
            const double l = std::log(power[k - 1] + 1e-30), m = std::log(power[k] + 1e-30),
                         r = std::log(power[k + 1] + 1e-30);
            const double d = l - 2.0 * m + r;
            const double offset = d < 0.0 ? std::clamp(0.5 * (l - r) / d, -0.5, 0.5) : 0.0;
            best[size_t(slot)] = power[k];
            f.partialHz[size_t(slot)] = float((double(k) + offset) * binHz);
        }
        frames.push_back(f);
    }
    return frames;
}

// Cents between two frequencies with octaves folded away: 0 to 600.
inline double foldedCents(double a, double b) {
    if (!(a > 0.0) || !(b > 0.0)) return 1200.0;
    double c = std::fmod(std::abs(1200.0 * std::log2(a / b)), 1200.0);
    return std::min(c, 1200.0 - c);
}

inline bool partialsAgree(const FrameSpectrum& ours, const FrameSpectrum& reference) {
    for (float hz : reference.partialHz)
        if (foldedCents(ours.partialHz[0], hz) <= 50.0) return true;
    return false;
}

struct TuneAgreement {
    double agreement = 0.0;   // share of the sounding frames whose strongest partials agree
    double distanceDb = 0.0;  // mean band-level difference over those frames
    int frames = 0;           // sounding frames compared
};

// Frames where the reference is silent (60 dB below full scale) are left out; bands far below
// a frame's loudest are noise floors nobody compares, so both are held up to 50 dB under it.
inline TuneAgreement compareFrames(const std::vector<FrameSpectrum>& ours,
                                   const std::vector<FrameSpectrum>& reference) {
    TuneAgreement t;
    int agreed = 0;
    double distance = 0.0;
    for (size_t i = 0; i < std::min(ours.size(), reference.size()); ++i) {
        const FrameSpectrum &o = ours[i], &r = reference[i];
        if (r.levelDb < -60.0f) continue;
        ++t.frames;
        agreed += partialsAgree(o, r);
        float top = -400.0f;
        for (float b : r.bandDb) top = std::max(top, b);
        double sum = 0.0;
        for (size_t b = 0; b < size_t(kFrameBands); ++b)
            sum += std::abs(std::max(o.bandDb[b], top - 50.0f) - std::max(r.bandDb[b], top - 50.0f));
        distance += sum / kFrameBands;
    }
    if (t.frames > 0) {
        t.agreement = double(agreed) / t.frames;
        t.distanceDb = distance / t.frames;
    }
    return t;
}

// The mean level of each third octave over the frames where `levels` sounds (60 dB below full
// scale or louder): a render's long-term spectral balance, bass against treble. `levels` may
// be the frames themselves or a reference the frames are held against.
inline std::array<double, kFrameBands> meanBandLevels(const std::vector<FrameSpectrum>& frames,
                                                      const std::vector<FrameSpectrum>& levels) {
    std::array<double, kFrameBands> sum{};
    int count = 0;
    for (size_t k = 0; k < std::min(frames.size(), levels.size()); ++k) {
        if (levels[k].levelDb < -60.0f) continue;
        ++count;
        for (size_t b = 0; b < size_t(kFrameBands); ++b) sum[b] += double(frames[k].bandDb[b]);
    }
    for (double& b : sum) b /= std::max(count, 1);
    return sum;
}

// How many samples `ours` lags `reference` (negative: leads), within maxSeconds either way:
// the lag whose 1 ms level envelopes correlate best over the first ten seconds, refined to the
// sample by the waveforms' correlation within a millisecond. The two players start a tune
// within a few milliseconds of each other; a wider search lets a tune's repeating bars match
// the wrong bar.
inline long alignmentLag(const std::vector<double>& ours, const std::vector<double>& reference,
                         double rate, double maxSeconds = 0.05) {
    const size_t step = std::max<size_t>(1, size_t(0.001 * rate));
    auto envelope = [&](const std::vector<double>& s) {
        std::vector<double> e(std::min(s.size(), size_t(10.0 * rate)) / step);
        for (size_t i = 0; i < e.size(); ++i) {
            double sum = 0.0;
            for (size_t j = 0; j < step; ++j) sum += std::abs(s[i * step + j]);
            e[i] = sum;
        }
        return e;
    };
    const std::vector<double> eo = envelope(ours), er = envelope(reference);
    const long range = long(maxSeconds * rate / double(step));
    long coarse = 0;
    double best = -1.0;
    for (long lag = -range; lag <= range; ++lag) {
        double sum = 0.0, no = 0.0, nr = 0.0;
        for (long i = 0; i < long(er.size()); ++i) {
            const long j = i + lag;
            if (j < 0 || j >= long(eo.size())) continue;
            sum += eo[size_t(j)] * er[size_t(i)];
            no += eo[size_t(j)] * eo[size_t(j)];
            nr += er[size_t(i)] * er[size_t(i)];
        }
        const double c = no > 0.0 && nr > 0.0 ? sum / std::sqrt(no * nr) : 0.0;
        if (c > best) {
            best = c;
            coarse = lag * long(step);
        }
    }
    const size_t span = std::min(reference.size(), size_t(5.0 * rate));
    long fine = coarse;
    double bestSum = -1e300;
    for (long lag = coarse - long(step); lag <= coarse + long(step); ++lag) {
        double sum = 0.0;
        for (size_t i = 0; i < span; ++i) {
            const long j = long(i) + lag;
            if (j >= 0 && j < long(ours.size())) sum += ours[size_t(j)] * reference[i];
        }
        if (sum > bestSum) {
            bestSum = sum;
            fine = lag;
        }
    }
    return fine;
}

// `ours` shifted so that it lines up with the reference.
inline std::vector<double> aligned(const std::vector<double>& ours, long lag) {
    std::vector<double> out(ours.size(), 0.0);
    for (size_t i = 0; i < out.size(); ++i) {
        const long j = long(i) + lag;
        if (j >= 0 && j < long(ours.size())) out[i] = ours[size_t(j)];
    }
    return out;
}

}  // namespace tolvar::sidanalysis
