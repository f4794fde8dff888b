// song-render: the render time of one song through the library's core
// interface, for scripts/bench_exact_math.sh: loads FONT, plays SONG (a
// Standard MIDI File) in 64-frame calls, stereo interleaved float at 44100 Hz,
// and prints the CPU seconds spent in the render calls alone (best of RUNS).
//
//   song-render FONT SONG [RUNS]
#include "kiv/kiv.h"
#include "smf_reader.h"
#include "support/file_bytes.h"

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Reads the CPU time of the calling thread, not wall time, so the periods when other programs hold
// the processor are not counted. Only the difference between two readings has a meaning.
double cpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}


} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: song-render FONT SONG [RUNS]\n");
        return 2;
    }
    const int runs = argc > 3 ? atoi(argv[3]) : 3;
    kiv *font = kiv_load_filename(argv[1]);
    const std::vector<uint8_t> midi = readFileBytes(argv[2]);
    if (!font || midi.empty()) {
        fprintf(stderr, "song-render: cannot load %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    constexpr int kRate = 44100, kBlock = 64;
    // Event times become frame numbers at kRate, the same unit as the render position below.
    const kivmidi::MidiSong song = kivmidi::mergeTracks(kivmidi::parseMidiFile(midi), kRate);
    std::vector<float> buffer(2 * kBlock);
    double best = 1e30;
    for (int run = 0; run < runs; run++) {
        // Every run sets up the font again before playing, so that the runs are comparable.
        kiv_reset(font);
        kiv_set_output(font, KIV_STEREO_INTERLEAVED, kRate, -12.0f);
        for (int ch = 0; ch < 16; ch++) kiv_channel_set_presetnumber(font, ch, 0, ch == 9);
        double spent = 0.0;
        size_t next = 0;
        // One extra second after the song's end lets released notes fade within the measured time.
        const uint64_t end = song.endFrame + kRate;
        for (uint64_t frame = 0; frame < end; frame += kBlock) {
            // Applies the events due by the block's first frame; next carries over between blocks,
            // so each is sent once per run. An event at frame 65 waits for the block at 128, 63
            // frames (1.4 ms) late.
            for (; next < song.events.size() && song.events[next].frame <= frame; next++) {
                const kivmidi::MidiEvent &e = song.events[next].event;
                switch (e.kind) {
                case kivmidi::EventKind::NoteOn:
                    // In MIDI a note-on with velocity 0 means note-off; velocity 127 maps to 1.0.
                    if (e.data2) kiv_channel_note_on(font, e.channel, e.data1, e.data2 / 127.0f);
                    else kiv_channel_note_off(font, e.channel, e.data1);
                    break;
                case kivmidi::EventKind::NoteOff: kiv_channel_note_off(font, e.channel, e.data1); break;
                case kivmidi::EventKind::ControlChange:
                    kiv_channel_midi_control(font, e.channel, e.data1, e.data2);
                    break;
                case kivmidi::EventKind::ProgramChange:
                    kiv_channel_set_presetnumber(font, e.channel, e.data1, e.channel == 9);
                    break;
                case kivmidi::EventKind::PitchBend:
                    kiv_channel_set_pitchwheel(font, e.channel, static_cast<int>(e.value));
                    break;
                default: break;
                }
            }
            // The clock is read after the events are applied, which keeps their cost out of the
            // sum.
            const double t0 = cpuSeconds();
            kiv_render_float(font, buffer.data(), kBlock, 0);
            spent += cpuSeconds() - t0;
        }
        // Interference only adds time, so the smallest total is the steadiest figure.
        if (spent < best) best = spent;
    }
    printf("%.4f\n", best);
    kiv_close(font);
    return 0;
}
