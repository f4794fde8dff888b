// Small helpers shared by the tests.
#ifndef KIV_TESTS_TEST_UTIL_H
#define KIV_TESTS_TEST_UTIL_H

#include "kiv/kiv.h"
#include "support/sf2_writer.h"

#include <memory>
#include <string>
#include <vector>

namespace kivtest {

struct FontCloser {
    void operator()(kiv *f) const { kiv_close(f); }
};
using FontPtr = std::unique_ptr<kiv, FontCloser>;

inline FontPtr load(const std::vector<uint8_t> &bytes) {
    return FontPtr(kiv_load_memory(bytes.data(), static_cast<int32_t>(bytes.size())));
}
inline FontPtr load(const sf2::Font &font) { return load(sf2::write(font)); }

// Everything a load produced, as text: presets, their regions byte for byte
// and the samples the regions reach; "null" for no font.
std::string fingerprint(const kiv *f);

// Paths of real fonts that Debian packages install; empty when not installed.
std::string fluidR3Path();
std::string timGm6mbPath();
// SF3 fonts (Ogg Vorbis samples): MuseScore_General_Lite.sf3 and FluidR3Mono_GM.sf3.
std::string museScoreLitePath();
std::string fluidR3MonoPath();
// The project's example font.
std::string exampleFontPath();

// length 16-bit samples of a sine of the given period in samples, amplitude 16000.
std::vector<int16_t> sine(int period, int length);

} // namespace kivtest

#endif
