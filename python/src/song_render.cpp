#include "song_render.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

namespace kivpy {

namespace {

// kiv-render's call size: the player's values depend on the sizes of the
// render calls, so the same size gives the same samples.
constexpr int32_t kBlockFrames = 4096;
constexpr double kNormalizePeakDB = -1.0;

struct SongFree {
    kiv_midi_song *song;
    ~SongFree() { kiv_midi_song_free(song); }
};

// Renders the song to its end into out, or with `discard` into one block
// used over and over. Returns the frames rendered.
template <typename Sample>
uint64_t renderAll(kiv_midi_player *player, std::vector<Sample> &out, int channels, const std::atomic<bool> *cancel,
                   bool discard) {
    const size_t block = static_cast<size_t>(kBlockFrames) * static_cast<size_t>(channels);
    // The song's own length is known; only the tail may add to it.
    if (!discard) out.reserve((static_cast<size_t>(kiv_midi_player_length_frame(player)) + kBlockFrames) * channels);
    uint64_t frames = 0;
    while (!kiv_midi_player_finished(player)) {
        if (cancel && cancel->load(std::memory_order_relaxed)) throw Cancelled{};
        if (discard) out.clear();
        const size_t at = out.size();
        out.resize(at + block);
        int32_t n;
        if constexpr (std::is_same<Sample, float>::value) {
            n = kiv_midi_player_render_float(player, out.data() + at, kBlockFrames);
        } else {
            n = kiv_midi_player_render_short(player, out.data() + at, kBlockFrames);
        }
        // The call that finishes the song renders its whole buffer but counts
        // only the frames up to the end.
        out.resize(at + static_cast<size_t>(n) * static_cast<size_t>(channels));
        frames += static_cast<uint64_t>(n);
    }
    return frames;
}

} // namespace

std::vector<uint8_t> readFile(const std::string &path, size_t maxBytes) {
    size_t size = 0;
    FILE *file = openRegularFile(path, maxBytes, [](uint64_t bytes) {
        return ": file too large (" + std::to_string(static_cast<long long>(bytes)) + " bytes)";
    }, &size);
    std::vector<uint8_t> bytes(size);
    const size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), file);
    const bool bad = std::ferror(file) != 0;
    std::fclose(file);
    if (bad || got != bytes.size()) throw Error(path + ": read error");
    return bytes;
}

SongAudio renderSong(const std::shared_ptr<const FontData> &font, const uint8_t *midi, size_t size,
                     const std::string &name, const SongOptions &options, const std::atomic<bool> *cancel) {
    if (size > kMaxMidiBytes) throw Error(name + ": file too large (" + std::to_string(size) + " bytes)");
    kiv_midi_error error;
    SongFree song{kiv_midi_song_load_memory(midi, size, &error)};
    if (!song.song) throw Error(name + ": " + error.message);
    const double seconds = kiv_midi_song_length(song.song);
    if (seconds > options.maxSeconds) {
        char text[200];
        std::snprintf(text, sizeof text, ": the song lasts %.0f s, longer than max_duration %.0f s", seconds,
                      options.maxSeconds);
        throw Error(name + text);
    }
    auto start = [&](MidiPlayer &player) {
        kiv_midi_player_set_tail(player.get(), options.tailSeconds);
        if (!kiv_midi_player_set_song(player.get(), song.song)) throw std::bad_alloc();
    };

    // The peak comes from a render of its own on a fresh player, so that the
    // real one starts from the same state and differs only by the scale.
    float scale = 1.0f;
    if (options.normalize) {
        MidiPlayer measure(font, options.player);
        start(measure);
        std::vector<float> scratch;
        renderAll(measure.get(), scratch, measure.channels(), cancel, true);
        const float peak = kiv_midi_player_peak(measure.get());
        if (peak > 0.0f) scale = static_cast<float>(std::pow(10.0, kNormalizePeakDB / 20.0) / peak);
    }

    MidiPlayer player(font, options.player);
    start(player);
    kiv_midi_player_set_master_gain(player.get(), scale);
    SongAudio audio;
    audio.channels = player.channels();
    audio.isInt16 = options.int16;
    audio.frames = options.int16 ? renderAll(player.get(), audio.shorts, audio.channels, cancel, false)
                                 : renderAll(player.get(), audio.floats, audio.channels, cancel, false);
    return audio;
}

} // namespace kivpy
