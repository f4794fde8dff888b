// make-storm writes a small font whose every note starts a million voices
// (1000 preset zones over one instrument of 1000 zones) and a song of many
// short notes on 16 channels, for scripts/storm.sh: a hostile pair that a
// player must get through within its polyphony's memory, in real time.
//
// Usage: make-storm FONT.sf2 SONG.mid [NOTES] [SECONDS]
#include "smf_writer.h"
#include "support/sf2_writer.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool writeFile(const char *path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path, "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: make-storm FONT.sf2 SONG.mid [NOTES (100000)] [SECONDS (100)]\n");
        return 2;
    }
    const long notes = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 100000;
    const double seconds = argc > 4 ? std::strtod(argv[4], nullptr) : 100.0;
    if (notes < 1 || notes > 10000000 || !(seconds > 0.0 && seconds <= 3600.0)) {
        std::fprintf(stderr, "make-storm: NOTES must be 1..10000000 and SECONDS 0..3600\n");
        return 2;
    }

    sf2::Font font;
    std::vector<int16_t> wave(256);
    for (size_t i = 0; i < wave.size(); ++i) wave[i] = static_cast<int16_t>((i % 64) * 512 - 16384);
    const int sample = font.addSample("saw", wave, 44100, 60);
    sf2::Instrument inst{"thousand", {}};
    for (int z = 0; z < 1000; ++z) inst.zones.push_back(sf2::Zone{{sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::sampleID, sample)}, {}});
    font.instruments.push_back(inst);
    sf2::Preset preset{"million", 0, 0, {}};
    for (int z = 0; z < 1000; ++z) preset.zones.push_back(sf2::Zone{{sf2::Gen(sf2::instrument, 0)}, {}});
    font.presets.push_back(preset);

    // 480 ticks a beat at 120 BPM: 960 ticks a second.
    const double ticksPerNote = seconds * 960.0 / static_cast<double>(notes);
    std::vector<kivmidi::TrackWriter> tracks(1);
    for (long n = 0; n < notes; ++n) {
        const uint64_t at = static_cast<uint64_t>(static_cast<double>(n) * ticksPerNote);
        const int channel = static_cast<int>(n % 16 == 9 ? 0 : n % 16);
        tracks[0].note(at, 48, channel, 36 + static_cast<int>(n % 60), 100);
    }
    if (!writeFile(argv[1], sf2::write(font)) || !writeFile(argv[2], kivmidi::writeMidiFile(0, 480, tracks))) {
        std::perror("make-storm");
        return 1;
    }
    return 0;
}
