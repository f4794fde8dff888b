// Ogg Vorbis for SF3 test fonts, through libvorbisenc and libvorbisfile:
// available when the tests are built with KIV_TEST_VORBIS.
#ifndef KIV_TESTS_VORBIS_CODEC_H
#define KIV_TESTS_VORBIS_CODEC_H

#include <cstdint>
#include <vector>

namespace kivtest {

// One Ogg Vorbis stream of 16-bit samples (interleaved when channels is 2),
// variable bit rate at the given quality (-0.1 to 1). The same input gives the
// same bytes.
std::vector<uint8_t> encodeVorbis(const std::vector<int16_t> &samples, uint32_t sampleRate, float quality = 0.4f,
                                  int channels = 1);

// The 16-bit samples libvorbisfile decodes from a whole mono stream; empty
// when it is not one.
std::vector<int16_t> decodeVorbis(const std::vector<uint8_t> &stream);

} // namespace kivtest

#endif
