// A loaded song behind the C interface's opaque handle.
#ifndef KIV_MIDI_SONG_H
#define KIV_MIDI_SONG_H

#include "kiv/kiv_midi.h"
#include "smf_reader.h"

struct kiv_midi_song {
    kivmidi::MidiFile file;
    double length = 0.0;    // seconds, the latest end of any track
    int64_t eventCount = 0; // channel events
};

#endif // KIV_MIDI_SONG_H
