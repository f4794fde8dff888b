// Damaged SoundFont 2 files, made with the project's writer: the seed corpus of
// the fuzzers and, one test per file, a regression suite for the loader and the
// voices. Each file is damaged in one way that a careless reader trips over
// (sizes that lie, indices that point nowhere, truncation, extreme generator
// amounts); a few are intact, as references.
#ifndef KIV_TESTS_DAMAGED_FONTS_H
#define KIV_TESTS_DAMAGED_FONTS_H

#include "support/sf2_writer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kivtest {

struct DamagedFont {
    std::string name;           // usable as a file name: letters, digits, '_' and '-'
    std::vector<uint8_t> bytes; // the whole file
    bool heavy = false;         // takes a large share of a second to load and play: kept out of fuzz seeds
};

// Every damaged file, in a fixed order, with distinct names.
std::vector<DamagedFont> damagedFonts();

// An intact font of three presets (one in bank 128), two instruments with a
// global zone, exclusive classes, a loop and modulation: the font that the
// damaged files start from.
sf2::Font damageBaseFont();

// A font of a few hundred kilobytes: several presets, instruments and samples,
// as a real font has them, for fault injection.
sf2::Font sizeableFont();

// About 400 bytes whose "smpl" chunk claims 2 GiB (the RIFF size claims nearly
// 4 GiB); the hydra comes first and is intact.
std::vector<uint8_t> lyingSampleChunkFont();

#if KIV_TEST_VORBIS
// A small intact SF3 font: a looped tone and a short click, each one Ogg
// Vorbis stream in "smpl", with one preset each.
sf2::Font sf3BaseFont();
#endif

} // namespace kivtest

#endif
