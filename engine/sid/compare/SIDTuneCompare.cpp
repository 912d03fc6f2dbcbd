// Compares renders of one tune with a reference render, frame by frame (FramePartials.h):
//
//   sid_tune_compare [--frames] [--bands] [--table SECONDS] [--band-table SECONDS] [--lag SAMPLES]
//                    REFERENCE.wav RENDER.wav...
//
// For each render: the share of 50 ms frames whose strongest partial agrees with the
// reference's, the mean spectral distance, the level difference and the lag it was aligned by.
//   --bands   the mean band-level difference per third octave
//   --frames  every frame's strongest partials side by side (the first render's)
//   --table   the reference's three strongest partials per frame for the first SECONDS, as a
//             test's stored figures (C++ initialisers)
//   --band-table  the reference's mean level per third octave over its first SECONDS, as a
//             test's stored figures
//   --lag     aligns every render by the samples given in place of searching
// WAVE files of 16-bit integer or 32-bit float samples; the left channel counts.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "engine/sid/compare/FramePartials.h"
#include "engine/sid/compare/WaveReader.h"

namespace {

using sidcompare::readWave;
using sidcompare::Wave;

// The median of the frames' level differences where the reference sounds: a tune's level is
// what most of it plays at, whatever a few loud or silent moments do.
double levelDifferenceDb(const std::vector<tolvar::sidanalysis::FrameSpectrum>& ours,
                         const std::vector<tolvar::sidanalysis::FrameSpectrum>& reference) {
    std::vector<double> d;
    for (size_t i = 0; i < std::min(ours.size(), reference.size()); ++i)
        if (reference[i].levelDb >= -60.0f) d.push_back(double(ours[i].levelDb - reference[i].levelDb));
    if (d.empty()) return 0.0;
    std::nth_element(d.begin(), d.begin() + long(d.size() / 2), d.end());
    return d[d.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tolvar::sidanalysis;
    bool frames = false, bands = false;
    double tableSeconds = 0.0, bandTableSeconds = 0.0;
    std::optional<long> fixedLag;
    int arg = 1;
    for (; arg < argc && argv[arg][0] == '-'; ++arg) {
        if (std::strcmp(argv[arg], "--frames") == 0) frames = true;
        else if (std::strcmp(argv[arg], "--bands") == 0) bands = true;
        else if (std::strcmp(argv[arg], "--table") == 0 && arg + 1 < argc) tableSeconds = std::atof(argv[++arg]);
        else if (std::strcmp(argv[arg], "--band-table") == 0 && arg + 1 < argc) bandTableSeconds = std::atof(argv[++arg]);
        else if (std::strcmp(argv[arg], "--lag") == 0 && arg + 1 < argc) fixedLag = std::atol(argv[++arg]);
        else break;
    }
    if (argc - arg < 1 || (argc - arg < 2 && tableSeconds <= 0.0 && bandTableSeconds <= 0.0)) {
        std::fprintf(stderr, "usage: sid_tune_compare [--frames] [--bands] [--table SECONDS] [--band-table SECONDS] [--lag SAMPLES] REFERENCE.wav RENDER.wav...\n");
        return 2;
    }
    Wave reference;
    if (!readWave(argv[arg], reference)) {
        std::fprintf(stderr, "%s: not a 16-bit or float WAVE file\n", argv[arg]);
        return 1;
    }
    const std::vector<FrameSpectrum> referenceFrames = frameSpectra(reference.samples, reference.rate);
    if (tableSeconds > 0.0) {
        const size_t count = std::min(referenceFrames.size(), size_t(tableSeconds / kFrameSeconds));
        for (size_t i = 0; i < count; ++i) {
            const FrameSpectrum& f = referenceFrames[i];
            std::printf("%s{%.1f, %.1f, %.1f},%s", i % 3 ? " " : "    ", double(f.partialHz[0]),
                        double(f.partialHz[1]), double(f.partialHz[2]), i % 3 == 2 ? "\n" : "");
        }
        std::printf("\n");
    }
    if (bandTableSeconds > 0.0) {
        const std::vector<FrameSpectrum> first(
            referenceFrames.begin(),
            referenceFrames.begin() + long(std::min(referenceFrames.size(), size_t(bandTableSeconds / kFrameSeconds))));
        const std::array<double, kFrameBands> levels = meanBandLevels(first, first);
        for (size_t b = 0; b < levels.size(); ++b)
            std::printf("%s%.1f,%s", b % 8 ? " " : "    ", levels[b], b % 8 == 7 ? "\n" : "");
    }
    for (int i = arg + 1; i < argc; ++i) {
        Wave ours;
        if (!readWave(argv[i], ours)) {
            std::fprintf(stderr, "%s: not a 16-bit or float WAVE file\n", argv[i]);
            return 1;
        }
        if (ours.rate != reference.rate) {
            std::fprintf(stderr, "%s: rate %.0f, the reference's %.0f\n", argv[i], ours.rate, reference.rate);
            return 1;
        }
        const long lag = fixedLag ? *fixedLag : alignmentLag(ours.samples, reference.samples, reference.rate);
        const std::vector<double> shifted = aligned(ours.samples, lag);
        const size_t span = std::min(shifted.size(), reference.samples.size());
        const std::vector<double> a(shifted.begin(), shifted.begin() + long(span));
        const std::vector<FrameSpectrum> oursFrames = frameSpectra(a, ours.rate);
        const TuneAgreement t = compareFrames(oursFrames, referenceFrames);
        std::printf("%s: agreement %.3f, distance %.2f dB, level %+.2f dB, lag %ld samples, %d frames\n",
                    argv[i], t.agreement, t.distanceDb, levelDifferenceDb(oursFrames, referenceFrames), lag, t.frames);
        if (bands) {
            // Mean band-level difference where the reference sounds: where the spectra part.
            const std::array<double, kFrameBands> o = meanBandLevels(oursFrames, referenceFrames);
            const std::array<double, kFrameBands> r = meanBandLevels(referenceFrames, referenceFrames);
            for (size_t b = 0; b < size_t(kFrameBands); ++b)
                std::printf("%s%.0f Hz %+.1f", b ? ", " : "  bands: ", 50.0 * std::pow(2.0, double(b) / 3.0),
                            o[b] - r[b]);
            std::printf("\n");
        }
        if (frames && i == arg + 1) {
            for (size_t k = 0; k < std::min(oursFrames.size(), referenceFrames.size()); ++k) {
                const FrameSpectrum &o = oursFrames[k], &r = referenceFrames[k];
                std::printf("%6.2f s %c ours %7.1f %7.1f %7.1f (%5.1f dB)  ref %7.1f %7.1f %7.1f (%5.1f dB)\n",
                            double(k) * kFrameSeconds, partialsAgree(o, r) ? ' ' : '*',
                            double(o.partialHz[0]), double(o.partialHz[1]), double(o.partialHz[2]),
                            double(o.levelDb), double(r.partialHz[0]), double(r.partialHz[1]),
                            double(r.partialHz[2]), double(r.levelDb));
            }
        }
    }
    return 0;
}
