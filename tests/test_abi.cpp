// The layout of the public records is part of kiv's interface: firmware
// initializes kiv_preset and kiv by field name with another toolchain, and a
// host built with one compiler links a library built with another. The sizes
// and offsets below are worked out by hand for x86-64 (LP64, natural
// alignment); the test also compares every record with the C99 compiler's
// view of it (header_c99.c).
#include "kiv/kiv.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <type_traits>

extern "C" {
struct kiv_layout_entry {
    const char *name;
    size_t value;
};
const kiv_layout_entry *kiv_header_c99_layout(size_t *count);
}

#if defined(__x86_64__) && defined(__LP64__)
// kiv_envelope: eight floats.
static_assert(sizeof(kiv_envelope) == 32 && alignof(kiv_envelope) == 4, "kiv_envelope");
// kiv_stream: three pointers.
static_assert(sizeof(kiv_stream) == 24 && offsetof(kiv_stream, skip) == 16, "kiv_stream");
// kiv_region: 4 + 4, four bytes of key and velocity range, then 4-byte cells up to
// the envelopes at 56 and 88, and 12 more cells after them: 120 + 48 = 168.
static_assert(sizeof(kiv_region) == 168 && alignof(kiv_region) == 4, "kiv_region");
static_assert(offsetof(kiv_region, loKey) == 8 && offsetof(kiv_region, hiVel) == 11, "kiv_region keys");
static_assert(offsetof(kiv_region, exclusiveClass) == 12 && offsetof(kiv_region, loopEnd) == 28, "kiv_region");
static_assert(offsetof(kiv_region, pan) == 52 && offsetof(kiv_region, ampEnv) == 56, "kiv_region");
static_assert(offsetof(kiv_region, modEnv) == 88 && offsetof(kiv_region, initialFilterQ) == 120, "kiv_region");
static_assert(offsetof(kiv_region, vibLfoToPitch) == 164, "kiv_region");
// kiv_voice_envelope: 12 bytes, two int16, the 32-byte parameters at 16, two
// bools at 48 and 49, padded to 52.
static_assert(sizeof(kiv_voice_envelope) == 52 && alignof(kiv_voice_envelope) == 4, "kiv_voice_envelope");
static_assert(offsetof(kiv_voice_envelope, segment) == 12 && offsetof(kiv_voice_envelope, params) == 16,
              "kiv_voice_envelope");
static_assert(offsetof(kiv_voice_envelope, isAmpEnv) == 49, "kiv_voice_envelope");
// kiv_voice_lowpass: seven doubles and a bool, padded to 64.
static_assert(sizeof(kiv_voice_lowpass) == 64 && alignof(kiv_voice_lowpass) == 8, "kiv_voice_lowpass");
static_assert(offsetof(kiv_voice_lowpass, active) == 56, "kiv_voice_lowpass");
static_assert(sizeof(kiv_voice_lfo) == 12, "kiv_voice_lfo");
// kiv_voice: three int32, padding, the region pointer at 16, three doubles at
// 24..47, six 4-byte cells at 48..71, envelopes at 72 and 124, the filter at
// 176 (already 8-aligned), the LFOs at 240 and 252: 264 bytes.
static_assert(sizeof(kiv_voice) == 264 && alignof(kiv_voice) == 8, "kiv_voice");
static_assert(offsetof(kiv_voice, region) == 16 && offsetof(kiv_voice, gainDB) == 48, "kiv_voice");
static_assert(offsetof(kiv_voice, ampEnv) == 72 && offsetof(kiv_voice, modEnv) == 124, "kiv_voice");
static_assert(offsetof(kiv_voice, lowpass) == 176 && offsetof(kiv_voice, vibLfo) == 252, "kiv_voice");
// kiv_channel: eight uint16 and four floats.
static_assert(sizeof(kiv_channel) == 32 && offsetof(kiv_channel, panOffset) == 16, "kiv_channel");
static_assert(sizeof(kiv_channels) == 24 && offsetof(kiv_channels, channelNum) == 16, "kiv_channels");
// kiv_preset: the 20-byte name, two uint16, the region pointer at 24, the count
// at 32, padded to 40.
static_assert(sizeof(kiv_preset) == 40 && alignof(kiv_preset) == 8, "kiv_preset");
static_assert(offsetof(kiv_preset, preset) == 20 && offsetof(kiv_preset, bank) == 22, "kiv_preset");
static_assert(offsetof(kiv_preset, regions) == 24 && offsetof(kiv_preset, regionNum) == 32, "kiv_preset");
// kiv: five pointers, then eight 4-byte cells.
static_assert(sizeof(kiv) == 72 && alignof(kiv) == 8, "kiv");
static_assert(offsetof(kiv, presetNum) == 40 && offsetof(kiv, voicePlayIndex) == 56, "kiv");
static_assert(offsetof(kiv, outputmode) == 60 && offsetof(kiv, globalGainDB) == 68, "kiv");
#endif

// Platform-independent: the widths the header promises.
static_assert(sizeof(kiv_output_mode) == 4 && std::is_signed<kiv_output_mode>::value, "kiv_output_mode");
static_assert(sizeof(kiv_preset::presetName) == 20, "presetName");
static_assert(std::is_same<decltype(kiv_preset::preset), uint16_t>::value, "preset");
static_assert(std::is_same<decltype(kiv_voice::samplePosition), double>::value, "samplePosition");
static_assert(std::is_same<decltype(kiv::outSampleRate), float>::value, "outSampleRate");
static_assert(KIV_STEREO_INTERLEAVED == 0 && KIV_STEREO_SEPARATE == 1 && KIV_MONO == 2, "output modes");
static_assert(KIV_LOOP_NONE == 0 && KIV_LOOP_CONTINUOUS == 1 && KIV_LOOP_UNTIL_RELEASE == 2, "loop modes");
static_assert(KIV_SEGMENT_NONE == 0 && KIV_SEGMENT_SUSTAIN == 5 && KIV_SEGMENT_DONE == 7, "segments");

namespace {

#define KIV_SIZE(type) {"sizeof " #type, sizeof(type)}, {"alignof " #type, alignof(type)}
#define KIV_FIELD(type, field) {#type "." #field, offsetof(type, field)}

// The same entries as header_c99.c, from the C++ compiler.
const std::map<std::string, size_t> &cxxLayout() {
    static const std::map<std::string, size_t> layout = {
#include "abi_layout_entries.h"
    };
    return layout;
}

} // namespace

TEST(Abi, CAndCxxLayTheRecordsOutAlike) {
    size_t count = 0;
    const kiv_layout_entry *c = kiv_header_c99_layout(&count);
    const auto &cxx = cxxLayout();
    ASSERT_EQ(count, cxx.size()) << "header_c99.c and test_abi.cpp list different entries";
    for (size_t i = 0; i < count; ++i) {
        auto it = cxx.find(c[i].name);
        ASSERT_NE(it, cxx.end()) << c[i].name << " is measured in C only";
        EXPECT_EQ(c[i].value, it->second) << c[i].name;
    }
}
