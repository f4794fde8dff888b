#include "song_render.h"

#include "midi_file.h"
#include "render.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kivpy {

std::vector<uint8_t> readFile(const std::string &path, size_t maxBytes) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) throw Error(path + ": cannot open: " + std::strerror(errno));
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(file);
        throw Error(path + ": not a regular file");
    }
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        std::fclose(file);
        throw Error(path + ": file too large (" + std::to_string(static_cast<long long>(st.st_size)) + " bytes)");
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    const size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), file);
    const bool bad = std::ferror(file) != 0;
    std::fclose(file);
    if (bad || got != bytes.size()) throw Error(path + ": read error");
    return bytes;
}

SongAudio renderSong(const std::shared_ptr<const FontData> &font, const uint8_t *midi, size_t size,
                     const std::string &name, const SongOptions &options, const std::atomic<bool> *cancel) {
    if (size > kMaxMidiBytes) throw Error(name + ": file too large (" + std::to_string(size) + " bytes)");
    kivmidi::MidiSong song;
    try {
        song = kivmidi::mergeTracks(kivmidi::parseMidiFile(midi, size), options.rate);
    } catch (const kivmidi::MidiFileError &e) {
        throw Error(name + ": byte " + std::to_string(e.offset()) + ": " + e.what());
    }

    Player player(font);
    kivrender::RenderSettings settings;
    settings.sampleRate = options.rate;
    settings.mono = options.mono;
    settings.gainDB = options.gainDB;
    settings.maxVoices = options.maxVoices;
    settings.tailSeconds = options.tailSeconds;
    settings.format = options.int16 ? kivrender::SampleFormat::Int16 : kivrender::SampleFormat::Float32;

    SongAudio audio;
    audio.channels = options.mono ? 1 : 2;
    audio.isInt16 = options.int16;
    // The song's own length is known; only the tail adds to it.
    const size_t expected = static_cast<size_t>(song.endFrame) * static_cast<size_t>(audio.channels);
    if (options.int16) {
        audio.shorts.reserve(expected);
    } else {
        audio.floats.reserve(expected);
    }
    auto sink = [&](const void *samples, uint64_t frames) {
        if (cancel && cancel->load(std::memory_order_relaxed)) return false;
        const size_t n = static_cast<size_t>(frames) * static_cast<size_t>(audio.channels);
        if (options.int16) {
            const int16_t *s = static_cast<const int16_t *>(samples);
            audio.shorts.insert(audio.shorts.end(), s, s + n);
        } else {
            const float *s = static_cast<const float *>(samples);
            audio.floats.insert(audio.floats.end(), s, s + n);
        }
        return true;
    };
    kivrender::RenderStats stats;
    if (!kivrender::renderSong(player.font(), song, settings, sink, stats)) throw Cancelled{};
    audio.frames = stats.frames;
    return audio;
}

} // namespace kivpy
