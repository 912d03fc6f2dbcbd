#pragma once
// Welch power density, and the -3 dB corner of a low-pass measured on noise: the filtered
// noise's power density against that of the same noise unfiltered. Used by the comparison tool
// and the model tests.

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "engine/sid/compare/FFT.h"

namespace tolvar::sidanalysis {

// A Hann window of `length` samples.
inline std::vector<double> hannWindow(size_t length) {
    std::vector<double> window(length);
    for (size_t i = 0; i < length; ++i)
        window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(length));
    return window;
}

// Welch power density (per bin) of samples[from, to) with Hann windows of `length` samples, half
// overlapping, each with its own mean removed and zero-padded to `fftLength` samples (a power of
// two, at least length; 0: length, then a power of two itself).
inline std::vector<double> powerDensity(const std::vector<double>& samples, size_t from, size_t to,
                                        size_t length, size_t fftLength = 0) {
    if (fftLength == 0) fftLength = length;
    const std::vector<double> window = hannWindow(length);
    std::vector<double> density(fftLength / 2, 0.0);
    to = std::min(to, samples.size());
    int frames = 0;
    for (size_t start = from; start + length <= to; start += length / 2, ++frames) {
        double mean = 0.0;
        for (size_t i = 0; i < length; ++i) mean += samples[start + i];
        mean /= double(length);
        std::vector<std::complex<double>> a(fftLength);
        for (size_t i = 0; i < length; ++i) a[i] = (samples[start + i] - mean) * window[i];
        fft(a);
        for (size_t k = 0; k < fftLength / 2; ++k) density[k] += std::norm(a[k]);
    }
    for (double& d : density) d /= std::max(frames, 1);
    return density;
}

// Where the filtered density, against the unfiltered one (each summed over a sixth of an
// octave), first falls to half its mean over the passband [passLoHz, passHiHz] above that
// passband; 0 if it stays above up to maxHz. A resonance bump on the way is passed over.
inline double lowPassCornerHz(const std::vector<double>& filtered,
                              const std::vector<double>& unfiltered, double binHz, double passLoHz,
                              double passHiHz, double maxHz) {
    const size_t bins = std::min(filtered.size(), unfiltered.size());
    auto ratio = [&](double hz) {
        const double lo = hz / std::pow(2.0, 1.0 / 12), hi = hz * std::pow(2.0, 1.0 / 12);
        double f = 0.0, u = 0.0;
        for (size_t k = size_t(std::ceil(lo / binHz)); k < bins && double(k) * binHz < hi; ++k) {
            f += filtered[k];
            u += unfiltered[k];
        }
        return u > 0.0 ? f / u : 0.0;
    };
    const double step = std::pow(2.0, 1.0 / 48);
    double pass = 0.0;
    int count = 0;
    for (double hz = passLoHz; hz <= passHiHz; hz *= step, ++count) pass += ratio(hz);
    if (count == 0 || !(pass > 0.0)) return 0.0;
    const double half = 0.5 * pass / count;
    double previousHz = passHiHz, previous = ratio(passHiHz);
    for (double hz = passHiHz * step; hz <= maxHz; hz *= step) {
        const double r = ratio(hz);
        if (r < half) {
            // Between the two steps, linear in dB against log frequency.
            const double t = (std::log(previous) - std::log(half)) /
                             std::max(std::log(previous) - std::log(std::max(r, 1e-300)), 1e-12);
            return previousHz * std::pow(hz / previousHz, std::clamp(t, 0.0, 1.0));
        }
        previousHz = hz;
        previous = r;
    }
    return 0.0;
}

}  // namespace tolvar::sidanalysis
