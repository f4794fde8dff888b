// interpolation_fluidsynth: kiv's interpolations beside libfluidsynth's on the
// signals of tests/test_interpolation_quality.cpp (see interpolation_measure.h):
// one note at the root key of a one-sample font, pitch ratios 0.749 and 1.498,
// the error energy away from the note's harmonics. The fonts go to temporary
// .sf2 files for FluidSynth, which renders dry (reverb and chorus off) at the
// same rate with each of its interpolations. Prints that table (the full-band
// saw's row at 1.498 is the aliasing of a pitch raised by more than half an
// octave), then the level of three harmonics near the top of the band-limited
// saw against the source's: what each read takes off the passband.
//
// Usage: interpolation_fluidsynth [--model basic|sf2] [--scalar]
//   --model   kiv's synthesis model (default sf2)
//   --scalar  kiv's scalar frame loop in place of its vector lanes
#include "interpolation_measure.h"
#include "voice/voice_lanes.h"

#include <fluidsynth.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct FluidMethod {
    const char *name;
    int method;
};
const FluidMethod kFluidMethods[] = {
    {"linear", FLUID_INTERP_LINEAR}, {"4-point", FLUID_INTERP_4THORDER}, {"7-point", FLUID_INTERP_7THORDER}};
const kiv_interpolation kKivMethods[] = {KIV_INTERPOLATION_LINEAR, KIV_INTERPOLATION_CUBIC, KIV_INTERPOLATION_SINC};

// The font's bytes in a temporary file, removed with the object.
class TempFont {
public:
    explicit TempFont(const std::vector<uint8_t> &bytes) {
        char name[] = "/tmp/kiv-interp-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) return;
        path_ = name;
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fd);
        if (done != bytes.size()) {
            unlink(path_.c_str());
            path_.clear();
        }
    }
    ~TempFont() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    TempFont(const TempFont &) = delete;
    TempFont &operator=(const TempFont &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// kSkip + kMeasured frames of FluidSynth's left channel (the note is centred),
// in its own 64-frame blocks; empty on failure.
std::vector<float> renderFluid(const std::string &path, int method) {
    fluid_settings_t *settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", interp::kOutputRate);
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_synth_t *synth = new_fluid_synth(settings);
    std::vector<float> left;
    if (synth && fluid_synth_sfload(synth, path.c_str(), 1) != FLUID_FAILED &&
        fluid_synth_set_interp_method(synth, -1, method) == FLUID_OK && fluid_synth_noteon(synth, 0, 60, 127) == FLUID_OK) {
        left.resize(interp::kSkip + interp::kMeasured);
        std::vector<float> right(64);
        for (size_t done = 0; done < left.size(); done += 64)
            fluid_synth_write_float(synth, 64, left.data() + done, 0, 1, right.data(), 0, 1);
    }
    if (synth) delete_fluid_synth(synth);
    delete_fluid_settings(settings);
    return left;
}

} // namespace

int main(int argc, char **argv) {
    kiv_model model = KIV_MODEL_SF2;
    bool scalar = false;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--model") == 0 && a + 1 < argc && kiv_model_from_name(argv[a + 1]) >= 0) {
            model = kiv_model_from_name(argv[++a]);
        } else if (std::strcmp(argv[a], "--scalar") == 0) {
            scalar = true;
        } else {
            std::fprintf(stderr, "usage: interpolation_fluidsynth [--model basic|sf2] [--scalar]\n");
            return 1;
        }
    }
    kiv_voice_lanes_force_scalar(scalar);
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_set_log_function(FLUID_DBG, nullptr, nullptr);

    std::printf("error energy away from the harmonics, dB of the output (one note, %d Hz, %d frames after %d);\n"
                "kiv in the %s model (%s), libfluidsynth %s dry\n",
                interp::kOutputRate, interp::kMeasured, interp::kSkip, kiv_model_name(model),
                scalar ? "scalar loop" : "vector lanes where the CPU has them", fluid_version_str());
    std::printf("%-14s %-6s | %-4s %8s %8s %8s | %-11s %8s %8s %8s\n", "signal", "ratio", "kiv", "linear", "cubic",
                "sinc", "fluidsynth", "linear", "4-point", "7-point");
    bool failed = false;
    for (const interp::Signal &s : {interp::kSineEighth, interp::kSine32, interp::kSawBandLimited, interp::kSawFullBand})
        for (const interp::Ratio &r : interp::kRatios) {
            const std::vector<uint8_t> bytes = sf2::write(interp::signalFont(s, r));
            const double f0 = interp::fundamental(s, r);
            std::printf("%-14s %-6s | %-4s", s.name, r.name, "");
            for (kiv_interpolation i : kKivMethods) {
                const std::vector<float> out = interp::renderKiv(bytes, model, i);
                if (out.empty()) failed = true;
                std::printf(" %8.2f", out.empty() ? 0.0 : interp::offHarmonicDb(out, interp::kSkip, f0));
            }
            std::printf(" | %-11s", "");
            const TempFont file(bytes);
            if (file.path().empty()) {
                std::fprintf(stderr, "interpolation_fluidsynth: cannot write a temporary font in /tmp\n");
                return 1;
            }
            for (const FluidMethod &m : kFluidMethods) {
                const std::vector<float> out = renderFluid(file.path(), m.method);
                if (out.empty()) failed = true;
                std::printf(" %8.2f", out.empty() ? 0.0 : interp::offHarmonicDb(out, interp::kSkip, f0));
            }
            std::printf("\n");
            std::fflush(stdout);
        }
    // The passband: harmonics 8, 12 and 15 of the band-limited saw (0.125,
    // 0.1875 and 0.234 of the source rate) against the source.
    std::printf("\npassband: the band-limited saw's harmonics 8, 12 and 15 (0.125, 0.188 and 0.234 of the\n"
                "source rate) against the source's, dB\n");
    std::printf("%-6s %-18s %8s %8s %8s\n", "ratio", "read", "h8", "h12", "h15");
    for (const interp::Ratio &r : interp::kRatios) {
        const std::vector<uint8_t> bytes = sf2::write(interp::signalFont(interp::kSawBandLimited, r));
        const double f0 = interp::fundamental(interp::kSawBandLimited, r);
        auto row = [&](const std::string &name, const std::vector<float> &out) {
            if (out.empty()) failed = true;
            std::printf("%-6s %-18s %8.2f %8.2f %8.2f\n", r.name, name.c_str(),
                        interp::sawDroopDb(out, interp::kSkip, f0, 8), interp::sawDroopDb(out, interp::kSkip, f0, 12),
                        interp::sawDroopDb(out, interp::kSkip, f0, 15));
        };
        for (kiv_interpolation i : kKivMethods)
            row(std::string("kiv ") + kiv_interpolation_name(i), interp::renderKiv(bytes, model, i));
        const TempFont file(bytes);
        for (const FluidMethod &m : kFluidMethods)
            row(std::string("fluidsynth ") + m.name,
                file.path().empty() ? std::vector<float>() : renderFluid(file.path(), m.method));
    }
    if (failed) {
        std::fprintf(stderr, "interpolation_fluidsynth: a render failed (shown as 0.00)\n");
        return 1;
    }
    return 0;
}
