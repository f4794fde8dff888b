// How closely each interpolation reproduces a looped signal, from the output
// alone: the error energy away from the note's harmonics (see
// peer/interpolation_measure.h) for sines at fs/8 and fs/32 and two saws, one
// note at pitch ratios 0.749 and 1.498, every interpolation in both models.
// The full table is printed; tests/peer/interpolation_fluidsynth.cpp puts
// libfluidsynth's figures beside it.
#include "peer/interpolation_measure.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <tuple>

namespace {

using interp::Ratio;
using interp::Signal;

const Signal kSignals[] = {interp::kSineEighth, interp::kSine32, interp::kSawBandLimited, interp::kSawFullBand};
const kiv_model kModels[] = {KIV_MODEL_BASIC, KIV_MODEL_SF2};
const kiv_interpolation kInterpolations[] = {KIV_INTERPOLATION_LINEAR, KIV_INTERPOLATION_CUBIC,
                                             KIV_INTERPOLATION_SINC};

using Key = std::tuple<std::string, std::string, kiv_model, kiv_interpolation>; // signal, ratio, model, interpolation

// Every figure, measured once for all the tests here, and printed.
const std::map<Key, double> &table() {
    static const std::map<Key, double> figures = [] {
        std::map<Key, double> t;
        std::printf("error energy away from the harmonics, dB of the output (%d frames after %d)\n",
                    interp::kMeasured, interp::kSkip);
        std::printf("%-14s %-6s | %-8s %8s %8s %8s | %-6s %8s %8s %8s\n", "signal", "ratio", "basic", "linear",
                    "cubic", "sinc", "sf2", "linear", "cubic", "sinc");
        for (const Signal &s : kSignals)
            for (const Ratio &r : interp::kRatios) {
                const std::vector<uint8_t> bytes = sf2::write(interp::signalFont(s, r));
                std::printf("%-14s %-6s |", s.name, r.name);
                for (kiv_model m : kModels) {
                    std::printf(" %-8s", m == KIV_MODEL_BASIC ? "" : "|");
                    for (kiv_interpolation i : kInterpolations) {
                        const std::vector<float> out = interp::renderKiv(bytes, m, i);
                        const double db =
                            out.empty() ? 0.0 : interp::offHarmonicDb(out, interp::kSkip, interp::fundamental(s, r));
                        t[Key(s.name, r.name, m, i)] = db;
                        std::printf(" %8.2f", db);
                    }
                }
                std::printf("\n");
            }
        std::fflush(stdout);
        return t;
    }();
    return figures;
}

double figure(const Signal &s, const Ratio &r, kiv_model m, kiv_interpolation i) {
    return table().at(Key(s.name, r.name, m, i));
}

// The measure itself on a mixture worked out by hand: a fundamental of
// amplitude 1, its third harmonic at 0.5 and a constant 0.2 are the signal;
// a cosine of amplitude 0.001 at 7001 cycles over the stretch is off the
// grid (the fundamental makes 5992). Energies per frame 0.5 + 0.125 + 0.04
// and 0.5e-6.
TEST(InterpolationQuality, MeasureSeparatesHarmonicsFromTheRest) {
    const double f0 = interp::fundamental(interp::kSineEighth, interp::kRatios[0]);
    const double g = 7001.0 / interp::kMeasured;
    std::vector<float> x(interp::kSkip + interp::kMeasured);
    for (size_t n = 0; n < x.size(); ++n) {
        const double t = static_cast<double>(n);
        x[n] = static_cast<float>(std::sin(2.0 * interp::kPi * f0 * t + 0.3) +
                                  0.5 * std::sin(2.0 * interp::kPi * 3.0 * f0 * t) + 0.2 +
                                  1e-3 * std::cos(2.0 * interp::kPi * g * t));
    }
    EXPECT_NEAR(interp::offHarmonicDb(x, interp::kSkip, f0), 10.0 * std::log10(0.5e-6 / 0.6650005), 0.01);
    // Float rounding of the pure harmonics alone stays some 140 dB down.
    for (size_t n = 0; n < x.size(); ++n) {
        const double t = static_cast<double>(n);
        x[n] = static_cast<float>(std::sin(2.0 * interp::kPi * f0 * t + 0.3) + 0.2);
    }
    EXPECT_LT(interp::offHarmonicDb(x, interp::kSkip, f0), -130.0);
}

TEST(InterpolationQuality, CubicAndSincMeetTheirFloors) {
    for (kiv_model m : kModels)
        for (const Ratio &r : interp::kRatios) {
            SCOPED_TRACE(std::string(kiv_model_name(m)) + " model, ratio " + r.name);
            EXPECT_LE(figure(interp::kSineEighth, r, m, KIV_INTERPOLATION_CUBIC), -43.0);
            for (const Signal &s : {interp::kSineEighth, interp::kSine32, interp::kSawBandLimited})
                EXPECT_LE(figure(s, r, m, KIV_INTERPOLATION_SINC), -80.0) << s.name;
            // Each step up in the number of points lowers the error on every
            // signal, but for the full-band saw pitched up: there the error is
            // what folds back, and the cubic's flatter passband lets as much
            // through as the line does (SincCutsWhatPitchingUpFoldsBack).
            for (const Signal &s : kSignals) {
                if (s.maxHarmonic < s.period / 4 || r.value < 1.0) {
                    EXPECT_LT(figure(s, r, m, KIV_INTERPOLATION_CUBIC), figure(s, r, m, KIV_INTERPOLATION_LINEAR))
                        << s.name;
                }
                EXPECT_LT(figure(s, r, m, KIV_INTERPOLATION_SINC), figure(s, r, m, KIV_INTERPOLATION_CUBIC))
                    << s.name;
            }
        }
}

// A loop inside the sample is read through its seam (and in the vector
// lanes), a loop over the whole sample point by point; the signal around both
// is the same, so are the values read, but for the last bit of a fraction
// where the positions' rounding differs.
TEST(InterpolationQuality, SeamReadsAsTheLoopOverTheWholeSample) {
    for (const Signal &s : {interp::kSineEighth, interp::kSawFullBand})
        for (const Ratio &r : interp::kRatios)
            for (kiv_interpolation i : {KIV_INTERPOLATION_CUBIC, KIV_INTERPOLATION_SINC}) {
                SCOPED_TRACE(std::string(s.name) + ", ratio " + r.name + ", " + kiv_interpolation_name(i));
                const std::vector<float> inside =
                    interp::renderKiv(sf2::write(interp::signalFont(s, r, interp::Loop::inside)), KIV_MODEL_BASIC, i);
                const std::vector<float> whole = interp::renderKiv(
                    sf2::write(interp::signalFont(s, r, interp::Loop::wholeSample)), KIV_MODEL_BASIC, i);
                ASSERT_EQ(inside.size(), whole.size());
                ASSERT_FALSE(inside.empty());
                size_t worst = 0;
                for (size_t n = 1; n < inside.size(); ++n)
                    if (std::fabs(inside[n] - whole[n]) > std::fabs(inside[worst] - whole[worst])) worst = n;
                EXPECT_LE(std::fabs(inside[worst] - whole[worst]), 1e-5f) << "frame " << worst;
            }
}

// Read a step of 1.498 at a time, a full-band saw's harmonics above 0.334 of
// the source rate fold back below the output's Nyquist frequency; the sinc's
// cut-off follows the step and removes them first.
TEST(InterpolationQuality, SincCutsWhatPitchingUpFoldsBack) {
    const Ratio &up = interp::kRatios[1];
    for (kiv_model m : kModels) {
        SCOPED_TRACE(std::string(kiv_model_name(m)) + " model");
        EXPECT_LE(figure(interp::kSawFullBand, up, m, KIV_INTERPOLATION_SINC),
                  figure(interp::kSawFullBand, up, m, KIV_INTERPOLATION_LINEAR) - 30.0);
    }
}

// Real fonts, with loops of every length and placement: one note of every
// preset in each interpolation. The reads differ where a sample holds much
// above the passband (noise, bells pitched up: the cubic lets more images and
// fold-back through), so they are held only to what a misread point would
// break: finite values, a peak and a level near the line's.
TEST(InterpolationQuality, RealFontsPlayInEveryInterpolation) {
    int fonts = 0;
    for (const std::string &path : {kivtest::fluidR3Path(), kivtest::timGm6mbPath()}) {
        if (path.empty()) continue;
        ++fonts;
        kivtest::FontPtr f(kiv_load_filename(path.c_str()));
        ASSERT_TRUE(f) << path;
        kiv_set_model(f.get(), KIV_MODEL_SF2);
        kiv_set_output(f.get(), KIV_MONO, 44100, 0.0f);
        double worstLevel = 0.0, worstPeak = 0.0;
        std::string worstLevelAt, worstPeakAt;
        std::vector<float> out(64 * 256); // 0.37 s
        for (int p = 0; p < kiv_get_presetcount(f.get()); ++p) {
            double energy[3] = {0.0, 0.0, 0.0}, peak[3] = {0.0, 0.0, 0.0};
            bool finite = true;
            for (int k = 0; k < 3; ++k) {
                kiv_note_off_all(f.get());
                while (kiv_active_voice_count(f.get()) > 0) kiv_render_float(f.get(), out.data(), 64, 0);
                kiv_set_interpolation(f.get(), kInterpolations[k]);
                kiv_note_on(f.get(), p, 60, 1.0f);
                for (size_t done = 0; done < out.size(); done += 64) kiv_render_float(f.get(), out.data() + done, 64, 0);
                for (float v : out) {
                    finite = finite && std::isfinite(v);
                    energy[k] += static_cast<double>(v) * v;
                    peak[k] = std::max(peak[k], static_cast<double>(std::fabs(v)));
                }
            }
            const std::string at = std::string(kiv_get_presetname(f.get(), p)) + " in " + path;
            EXPECT_TRUE(finite) << at;
            if (energy[0] < 1e-6 * out.size()) continue; // silent at key 60 (below -60 dB)
            for (int k : {1, 2}) {
                const double level = std::fabs(10.0 * std::log10(energy[k] / energy[0]));
                const double peakDb = 20.0 * std::log10(peak[k] / peak[0]);
                if (level > worstLevel) worstLevel = level, worstLevelAt = at;
                if (peakDb > worstPeak) worstPeak = peakDb, worstPeakAt = at;
            }
        }
        std::printf("%s: cubic and sinc levels within %.2f dB of linear's (%s), peaks at most %.2f dB above (%s)\n",
                    path.c_str(), worstLevel, worstLevelAt.c_str(), worstPeak, worstPeakAt.c_str());
        EXPECT_LT(worstLevel, 6.0) << worstLevelAt;
        EXPECT_LT(worstPeak, 4.0) << worstPeakAt;
    }
    if (fonts == 0) GTEST_SKIP() << "no General MIDI font is installed";
}

} // namespace
