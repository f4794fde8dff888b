// Songs through the C interface: the reader's exceptions become a null song and
// a message with the byte offset.
#include "song.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Callers may pass a null error when they don't want the reason. A message longer than the field
// is cut, and snprintf still ends it with a zero.
void setError(kiv_midi_error *error, int64_t offset, const std::string &message) {
    if (!error) return;
    error->offset = offset;
    std::snprintf(error->message, sizeof error->message, "%s", message.c_str());
}

// The song's length is checked once here, at a rate whose frames are never
// used, so that a player at any rate can time it without failing.
constexpr uint32_t kCheckRate = 1000;

// Both loaders end here. The exceptions of the parser and the merge are turned into error values,
// since the C functions that call this are noexcept and an escaping exception would end the
// process. The caller owns the returned song and gives it back through kiv_midi_song_free.
kiv_midi_song *loadBytes(const uint8_t *data, size_t size, kiv_midi_error *error) {
    try {
        kivmidi::MidiFile file = kivmidi::parseMidiFile(data, size);
        // This runs before the song is allocated, so a throw for an overlong song leaves nothing
        // to release.
        const kivmidi::MidiSong timed = kivmidi::mergeTracks(file, kCheckRate, KIV_MIDI_MAX_SONG_SECONDS);
        kiv_midi_song *song = new kiv_midi_song;
        song->length = timed.endSeconds;
        song->eventCount = 0;
        for (const kivmidi::TimedEvent &e : timed.events)
            if (e.event.kind != kivmidi::EventKind::Tempo) ++song->eventCount;
        // The merge is finished with the tracks by now, so they can be moved instead of copied.
        song->file = std::move(file);
        setError(error, -1, "");
        return song;
    } catch (const kivmidi::MidiFileError &e) {
        // MidiFileError and bad_alloc both derive from std::exception, so their handlers must
        // stand before the general one or the offset would be lost.
        setError(error, static_cast<int64_t>(e.offset()), "byte " + std::to_string(e.offset()) + ": " + e.what());
    } catch (const std::bad_alloc &) {
        setError(error, -1, "out of memory");
    } catch (const std::exception &e) {
        setError(error, -1, e.what());
    }
    return nullptr;
}

} // namespace

extern "C" {

kiv_midi_song *kiv_midi_song_load_memory(const void *data, size_t size, kiv_midi_error *error) noexcept {
    if (!data && size > 0) {
        setError(error, -1, "no data");
        return nullptr;
    }
    // Null with size 0 counts as empty input: the parser gets a valid address and reports the
    // problem itself.
    static const uint8_t kNothing = 0;
    return loadBytes(data ? static_cast<const uint8_t *>(data) : &kNothing, size, error);
}

kiv_midi_song *kiv_midi_song_load_file(const char *path, kiv_midi_error *error) noexcept {
    if (!path) {
        setError(error, -1, "no file name");
        return nullptr;
    }
    FILE *file = std::fopen(path, "rb");
    if (!file) {
        setError(error, -1, std::string("cannot open: ") + std::strerror(errno));
        return nullptr;
    }
    struct stat st;
    // The check uses the open handle, so it describes the same file that is read below, even if
    // the path is replaced meanwhile.
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(file);
        setError(error, -1, "not a regular file");
        return nullptr;
    }
    // Testing the size before the resize bounds the memory that a file can ask for.
    if (st.st_size > KIV_MIDI_MAX_FILE_BYTES) {
        std::fclose(file);
        setError(error, -1,
                 "file too large (" + std::to_string(static_cast<long long>(st.st_size)) + " bytes; at most " +
                     std::to_string(KIV_MIDI_MAX_FILE_BYTES) + ")");
        return nullptr;
    }
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc &) {
        std::fclose(file);
        setError(error, -1, "out of memory");
        return nullptr;
    }
    // An empty vector may have a null data pointer, so fread is skipped. A file that shrank after
    // fstat gives a short count and ends as a read error.
    const size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), file);
    const bool bad = std::ferror(file) != 0;
    std::fclose(file);
    if (bad || got != bytes.size()) {
        setError(error, -1, "read error");
        return nullptr;
    }
    return loadBytes(bytes.data(), bytes.size(), error);
}

void kiv_midi_song_free(kiv_midi_song *song) noexcept { delete song; }

double kiv_midi_song_length(const kiv_midi_song *song) noexcept { return song ? song->length : 0.0; }

int64_t kiv_midi_song_event_count(const kiv_midi_song *song) noexcept { return song ? song->eventCount : 0; }

} // extern "C"
