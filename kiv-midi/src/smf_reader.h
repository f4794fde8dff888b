// Standard MIDI File reader.
//
// parseMidiFile turns the bytes of an SMF (format 0 or 1) into tracks of
// channel events and tempo changes with absolute ticks; mergeTracks lays all
// tracks on one time line through the tempo map they share and gives every
// event its time in seconds and its output frame.
//
// Timing: the time of a tick is kept as an exact fraction (numerator over
// MidiTiming::denominator): with a PPQ division the numerator sums
// delta ticks x microseconds per quarter, with an SMPTE division it counts
// ticks (x 1001 at 29.97 frames per second). An event at time t lands at
// frame floor(t x rate), computed from that fraction without rounding error,
// so events that share a tick always share a frame.
#ifndef KIV_MIDI_SMF_READER_H
#define KIV_MIDI_SMF_READER_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivmidi {

// A file that cannot be read: what is wrong and the byte offset where it was found.
class MidiFileError : public std::runtime_error {
public:
    MidiFileError(const std::string &message, uint64_t offset) : std::runtime_error(message), offset_(offset) {}
    uint64_t offset() const noexcept { return offset_; }

private:
    uint64_t offset_;
};

enum class EventKind : uint8_t {
    NoteOff,         // data1 key, data2 velocity
    NoteOn,          // data1 key, data2 velocity (0 is a note-off)
    PolyPressure,    // data1 key, data2 pressure
    ControlChange,   // data1 controller, data2 value
    ProgramChange,   // data1 program
    ChannelPressure, // data1 pressure
    PitchBend,       // value 0..16383, 8192 centre
    Tempo,           // value microseconds per quarter note (never 0)
};

struct MidiEvent {
    uint64_t tick = 0;   // absolute tick in its track
    uint32_t offset = 0; // byte offset of the event's status (or first data byte) in the file
    uint32_t track = 0;  // index of the track that holds it
    EventKind kind = EventKind::NoteOff;
    uint8_t channel = 0; // 0..15 for channel events
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    uint32_t value = 0; // pitch bend or tempo
};

struct MidiTrack {
    std::vector<MidiEvent> events; // in file order, ticks never decreasing
    uint64_t endTick = 0;          // tick of the end-of-track event (or of the last event)
    uint32_t endOffset = 0;        // byte offset just past the track's last event
};

struct MidiFile {
    int format = 0;          // 0 or 1
    uint16_t division = 0;   // the header's raw division word
    bool smpte = false;      // division counts SMPTE frames instead of quarter notes
    int ticksPerQuarter = 0; // PPQ division
    int framesPerSecond = 0; // SMPTE division: 24, 25, 29 (meaning 29.97) or 30
    int ticksPerFrame = 0;   // SMPTE division
    std::vector<MidiTrack> tracks;
};

// Every event of a song on one time line.
struct TimedEvent {
    MidiEvent event;
    double seconds = 0.0;
    uint64_t frame = 0;
};

struct MidiSong {
    std::vector<TimedEvent> events; // sorted by tick, then track, then file order
    double endSeconds = 0.0;        // the latest end of any track
    uint64_t endFrame = 0;
};

// Longest song accepted, in seconds (4 hours).
constexpr double kMaxSongSeconds = 4.0 * 3600.0;

// Parses an SMF. Throws MidiFileError for anything that is not a readable
// format 0 or 1 file. Meta events other than tempo and all SysEx events are
// skipped; a tempo of 0 is ignored (the previous tempo stays in force).
MidiFile parseMidiFile(const uint8_t *data, size_t size);
MidiFile parseMidiFile(const std::vector<uint8_t> &bytes);

// Merges the tracks through their shared tempo map and times every event at
// the given output rate (1 to 1000000 Hz; std::invalid_argument otherwise).
// Throws MidiFileError (at the offending event's offset) for a song longer
// than maxSeconds.
MidiSong mergeTracks(const MidiFile &file, uint32_t sampleRate, double maxSeconds = kMaxSongSeconds);

} // namespace kivmidi

#endif // KIV_MIDI_SMF_READER_H
