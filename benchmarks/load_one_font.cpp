// Loads one font once, with kiv or with FluidSynth, and prints the load's wall
// time in milliseconds. scripts/bench_sf3_load.sh runs it in fresh processes
// to compare load time and peak memory side by side.
//
//   load-one-font kiv|fluidsynth FONT
//   load-one-font kiv-none|fluidsynth-none FONT   sets up everything but loads nothing
#include "kiv/kiv.h"

#include <fluidsynth.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: load-one-font kiv|fluidsynth|kiv-none|fluidsynth-none FONT\n");
        return 2;
    }
    const std::string engine = argv[1];
    const char *path = argv[2];
    if (engine == "kiv" || engine == "kiv-none") {
        double start = nowMs();
        kiv *f = engine == "kiv" ? kiv_load_filename(path) : nullptr;
        double ms = nowMs() - start;
        if (engine == "kiv" && !f) {
            std::fprintf(stderr, "load-one-font: kiv cannot load %s\n", path);
            return 1;
        }
        std::printf("%s %.1f\n", engine.c_str(), ms);
        kiv_close(f);
        return 0;
    }
    if (engine == "fluidsynth" || engine == "fluidsynth-none") {
        fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
        fluid_settings_t *settings = new_fluid_settings();
        fluid_settings_setint(settings, "synth.dynamic-sample-loading", 0);
        fluid_synth_t *synth = new_fluid_synth(settings);
        double start = nowMs();
        int id = engine == "fluidsynth" ? fluid_synth_sfload(synth, path, 0) : 0;
        double ms = nowMs() - start;
        if (id < 0) {
            std::fprintf(stderr, "load-one-font: FluidSynth cannot load %s\n", path);
            return 1;
        }
        std::printf("%s %.1f\n", engine.c_str(), ms);
        delete_fluid_synth(synth);
        delete_fluid_settings(settings);
        return 0;
    }
    std::fprintf(stderr, "load-one-font: unknown engine %s\n", engine.c_str());
    return 2;
}
