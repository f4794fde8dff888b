// Renders a whole Standard MIDI File through a font into memory with the
// kiv_midi player, set up and called as kiv-render does it, so the samples are
// the ones kiv-render writes.
#ifndef KIV_PYTHON_SONG_RENDER_H
#define KIV_PYTHON_SONG_RENDER_H

#include "midi_player.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivpy {

struct SongOptions {
    PlayerSettings player;
    bool int16 = false;         // 16-bit samples instead of floats
    double tailSeconds = 10.0;  // after the song's end, render until silence, at most this long
    double maxSeconds = 3600.0; // longer songs are refused, as kiv-render's --max-duration does
    bool normalize = false;     // scale the output so that its peak is at -1 dBFS
};

// Rendered samples, interleaved by frame; floats or 16-bit values by the options.
struct SongAudio {
    std::vector<float> floats;   // used unless the song was rendered as 16-bit values
    std::vector<int16_t> shorts;
    uint64_t frames = 0;
    int channels = 2;
    bool int16() const { return isInt16; }
    bool isInt16 = false;
};

// The longest MIDI file taken, as in kiv-render.
constexpr size_t kMaxMidiBytes = KIV_MIDI_MAX_FILE_BYTES;

// Reads a whole file of at most maxBytes; throws Error naming it.
std::vector<uint8_t> readFile(const std::string &path, size_t maxBytes);

// A render stopped through its cancel flag.
struct Cancelled {};

// Throws Error for a song that cannot be read (named by `name`, with the byte
// offset), Cancelled once `cancel` is set. Never touches Python.
SongAudio renderSong(const std::shared_ptr<const FontData> &font, const uint8_t *midi, size_t size,
                     const std::string &name, const SongOptions &options,
                     const std::atomic<bool> *cancel = nullptr);

} // namespace kivpy

#endif
