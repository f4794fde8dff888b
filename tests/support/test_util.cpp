/*
 * Gives tests a comparable string for a loaded font, paths of font files to load, and generated
 * sine data. The path functions for installed fonts try fixed locations, while the example font's
 * path is built from KIV_SOURCE_DIR without checking that it exists.
 */
#include "support/test_util.h"

#include <cmath>

#include <fstream>

namespace kivtest {

namespace {
std::string firstExisting(std::initializer_list<const char *> paths) {
    // Order is preference: the first path that opens for reading wins.
    for (const char *p : paths)
        if (std::ifstream(p).good()) return p;
    return "";
}
} // namespace

std::string fingerprint(const kiv *f) {
    if (!f) return "null";
    std::string out = std::to_string(f->presetNum) + " presets;";
    uint32_t samplesUsed = 0;
    for (int32_t p = 0; p < f->presetNum; ++p) {
        const kiv_preset &preset = f->presets[p];
        out += std::string(preset.presetName) + "/" + std::to_string(preset.bank) + "/" +
               std::to_string(preset.preset) + "/" + std::to_string(preset.regionNum) + ";";
        for (int32_t r = 0; r < preset.regionNum; ++r) {
            const kiv_region &region = preset.regions[r];
            // Raw bytes can include zeros, so compare the result as a std::string, not as a C
            // string.
            out.append(reinterpret_cast<const char *>(&region), sizeof region);
            if (region.end > samplesUsed) samplesUsed = region.end;
        }
    }
    // The highest region end is the sample count: ends of 1000 and 1500 append 1500 floats.
    out.append(reinterpret_cast<const char *>(f->fontSamples), samplesUsed * sizeof(float));
    return out;
}

std::string fluidR3Path() {
    return firstExisting({"/usr/share/sounds/sf2/FluidR3_GM.sf2"});
}

std::string timGm6mbPath() {
    return firstExisting({"/usr/share/sounds/sf2/TimGM6mb.sf2", "/usr/share/sounds/sf2/timgm6mb.sf2"});
}

std::string museScoreLitePath() { return firstExisting({"/usr/share/sounds/sf3/MuseScore_General_Lite.sf3"}); }

std::string fluidR3MonoPath() {
    return firstExisting({"/usr/share/sounds/sf3/FluidR3Mono_GM.sf3",
                          "/usr/share/fluidr3mono-gm-soundfont/FluidR3Mono_GM.sf3"});
}

std::string exampleFontPath() { return std::string(KIV_SOURCE_DIR) + "/kiv/examples/velmora-subset.sf2"; }

// A period of 100 gives 16000 at index 25 and -16000 at index 75; period must not be 0 nor length
// negative.
std::vector<int16_t> sine(int period, int length) {
    std::vector<int16_t> data(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
        data[static_cast<size_t>(i)] = static_cast<int16_t>(lround(16000.0 * std::sin(2.0 * M_PI * i / period)));
    return data;
}

} // namespace kivtest
