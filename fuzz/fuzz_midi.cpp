// Fuzz target: kiv-render's Standard MIDI File reader on arbitrary bytes. A
// file it cannot read must come back as a MidiFileError, never as a crash, a
// hang or another exception; a file it reads must be merged onto one time line
// whose order and limits hold.
#include "fuzz_common.h"
#include "smf_reader.h"

#include <exception>

namespace {

void checkFile(const kivmidi::MidiFile &file) {
    KIV_FUZZ_CHECK(file.format == 0 || file.format == 1);
    for (size_t t = 0; t < file.tracks.size(); ++t) {
        const kivmidi::MidiTrack &track = file.tracks[t];
        uint64_t tick = 0;
        for (const kivmidi::MidiEvent &e : track.events) {
            KIV_FUZZ_CHECK(e.tick >= tick);
            tick = e.tick;
            KIV_FUZZ_CHECK(e.track == t);
            if (e.kind == kivmidi::EventKind::Tempo) {
                KIV_FUZZ_CHECK(e.value != 0);
            } else {
                KIV_FUZZ_CHECK(e.channel <= 15);
            }
            if (e.kind == kivmidi::EventKind::PitchBend) KIV_FUZZ_CHECK(e.value <= 16383);
        }
        KIV_FUZZ_CHECK(track.endTick >= tick);
    }
}

void checkSong(const kivmidi::MidiSong &song, double maxSeconds) {
    uint64_t frame = 0;
    double seconds = 0.0;
    for (const kivmidi::TimedEvent &e : song.events) {
        KIV_FUZZ_CHECK(e.frame >= frame);
        KIV_FUZZ_CHECK(e.seconds >= seconds);
        KIV_FUZZ_CHECK(e.seconds <= maxSeconds);
        frame = e.frame;
        seconds = e.seconds;
    }
    KIV_FUZZ_CHECK(song.endSeconds >= seconds);
    KIV_FUZZ_CHECK(song.endFrame >= frame);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const uint32_t rates[] = {44100, 48000, 22050, 8000, 1, 192000, 96000, 1000000};
    try {
        kivmidi::MidiFile file = kivmidi::parseMidiFile(data, size);
        checkFile(file);
        uint32_t rate = rates[size % (sizeof rates / sizeof rates[0])];
        double maxSeconds = (size & 8) ? 60.0 : kivmidi::kMaxSongSeconds;
        try {
            kivmidi::MidiSong song = kivmidi::mergeTracks(file, rate, maxSeconds);
            checkSong(song, maxSeconds);
        } catch (const kivmidi::MidiFileError &) {
        }
    } catch (const kivmidi::MidiFileError &) {
    } catch (const std::exception &e) {
        std::fprintf(stderr, "unexpected exception: %s\n", e.what());
        std::abort();
    }
    return 0;
}
