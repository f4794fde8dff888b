// The Standard MIDI File reader of kiv-render, on hand-made byte arrays.
#include "smf_reader.h"
#include "smf_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using kivmidi::EventKind;
using kivmidi::MidiFile;
using kivmidi::MidiFileError;
using kivmidi::MidiSong;
using Bytes = std::vector<uint8_t>;

namespace {

// Appends the low 16 bits of v, high byte first, as MIDI files store their numbers. The casts drop
// anything above bit 15, so a caller with a 32-bit value must split it into two calls.
void put16(Bytes &out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Builds a 14-byte MThd chunk whose declared length is 6. The format lands at offset 8, the track
// count at 10 and the division at 12, and the damaged-file tests expect errors at those offsets.
// No value is checked, so a test can ask for format 3 or for zero tracks.
Bytes header(int format, int tracks, uint16_t division) {
    Bytes out = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    put16(out, static_cast<uint32_t>(format));
    put16(out, static_cast<uint32_t>(tracks));
    put16(out, division);
    return out;
}

// An MTrk chunk around body; the length is the body's unless given.
Bytes track(const Bytes &body, int64_t length = -1) {
    // The parameter is 64 bits wide so that -1 can mean "use the real size" while a false length
    // such as 0xFFFFFFF0 still arrives as a positive number. A given length changes only the
    // length field; the body is written whole either way.
    const uint32_t n = length < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(length);
    Bytes out = {'M', 'T', 'r', 'k'};
    put16(out, n >> 16);
    put16(out, n & 0xFFFF);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Joins the parts in order, and an empty part adds nothing. Inner braces such as {0x00, 0x01}
// become a vector of those two bytes, because the initializer-list constructor wins over the one
// taking a count and a value.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Delta time 0, then the end-of-track meta event FF 2F with length 0. Because the delta is 0,
// appending it leaves a track's end tick at its last event.
const Bytes kEndOfTrack = {0x00, 0xFF, 0x2F, 0x00};

// Header is 14 bytes; the first track's body starts at 22.
constexpr size_t kBody = 22;

} // namespace

// One track runs through the seven channel message kinds, with running status used after a note-on
// and after a pitch bend. The rows' deltas are 0, 16, 16 and then zeros, so the third event and
// those after it sit at tick 32.
TEST(MidiFile, RunningStatusAndEventKinds) {
    const Bytes body = cat({{0x00, 0x90, 60, 100},    // note on
                            {0x10, 64, 90},           // running status: note on 64
                            {0x10, 60, 0},            // running status: velocity 0
                            {0x00, 0x80, 64, 40},     // note off
                            {0x00, 0xB3, 7, 99},      // control change, channel 4
                            {0x00, 0xC9, 5},          // program change, channel 10
                            {0x00, 0xE0, 0x00, 0x40}, // pitch bend centre
                            {0x00, 0x7F, 0x7F},       // running status: full up
                            {0x00, 0xD2, 33},         // channel pressure
                            {0x00, 0xA1, 60, 20},     // poly pressure
                            kEndOfTrack});
    const MidiFile f = kivmidi::parseMidiFile(cat({header(0, 1, 96), track(body)}));
    ASSERT_EQ(f.tracks.size(), 1u);
    const auto &ev = f.tracks[0].events;
    ASSERT_EQ(ev.size(), 10u);
    EXPECT_EQ(ev[0].kind, EventKind::NoteOn);
    EXPECT_EQ(ev[1].kind, EventKind::NoteOn);
    EXPECT_EQ(ev[1].data1, 64);
    EXPECT_EQ(ev[1].tick, 16u);
    // The first event fills body bytes 0 to 3 and the next delta byte 4, so the key 64 at byte 5
    // is where a status byte would have stood.
    EXPECT_EQ(ev[1].offset, kBody + 5); // the first data byte stands in for the status
    // A note-on of velocity 0 keeps its kind NoteOn and its zero velocity; the reader does not
    // turn it into a NoteOff, so whoever plays the events has to treat it as a release.
    EXPECT_EQ(ev[2].data2, 0);
    EXPECT_EQ(ev[2].tick, 32u);
    EXPECT_EQ(ev[3].kind, EventKind::NoteOff);
    EXPECT_EQ(ev[4].kind, EventKind::ControlChange);
    EXPECT_EQ(ev[4].channel, 3);
    EXPECT_EQ(ev[4].data1, 7);
    EXPECT_EQ(ev[4].data2, 99);
    EXPECT_EQ(ev[5].kind, EventKind::ProgramChange);
    EXPECT_EQ(ev[5].channel, 9);
    EXPECT_EQ(ev[5].data1, 5);
    EXPECT_EQ(ev[6].kind, EventKind::PitchBend);
    // The two data bytes carry seven bits each, low part first: 0x00 and 0x40 give 0 + 64 * 128 =
    // 8192, and 0x7F twice gives 127 + 127 * 128 = 16383.
    EXPECT_EQ(ev[6].value, 8192u);
    EXPECT_EQ(ev[7].value, 16383u);
    EXPECT_EQ(ev[8].kind, EventKind::ChannelPressure);
    EXPECT_EQ(ev[8].data1, 33);
    EXPECT_EQ(ev[9].kind, EventKind::PolyPressure);
    EXPECT_EQ(f.tracks[0].endTick, 32u);
}

// Running status has to survive meta and SysEx events here: the row {0x05, 62, 100} has no status
// byte and is still read as a note-on of channel index 1, taken from the 0x91 three skipped events
// earlier.
TEST(MidiFile, MetaAndSysExAreSkippedAndKeepRunningStatus) {
    const Bytes body = cat({{0x00, 0x91, 60, 100},
                            {0x00, 0xFF, 0x03, 0x04, 'n', 'a', 'm', 'e'}, // track name
                            {0x00, 0xF0, 0x03, 0x7E, 0x09, 0xF7},         // SysEx
                            {0x00, 0xF7, 0x02, 0x01, 0x02},               // escape
                            {0x05, 62, 100},                              // running status still 0x91
                            {0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1},         // a tempo of wrong length: skipped
                            {0x00, 0xFF, 0x51, 0x03, 0x00, 0x00, 0x00},   // tempo 0: ignored
                            {0x00, 0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90},   // 250000
                            {0x00, 0xFF, 0x2F, 0x00},
                            {0x00, 0x90, 1, 1}}); // past the end of track: not read
    const MidiFile f = kivmidi::parseMidiFile(cat({header(0, 1, 96), track(body)}));
    const auto &ev = f.tracks[0].events;
    // Ten rows leave three events: the two notes and the last tempo. Name, SysEx, escape, the two
    // unusable tempos and the end of track yield none, and the note after the end of track is
    // never reached.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[1].kind, EventKind::NoteOn);
    EXPECT_EQ(ev[1].channel, 1);
    EXPECT_EQ(ev[1].data1, 62);
    EXPECT_EQ(ev[1].tick, 5u);
    EXPECT_EQ(ev[2].kind, EventKind::Tempo);
    // The three tempo bytes are read high byte first: 0x03D090 is 250000 microseconds per quarter
    // note.
    EXPECT_EQ(ev[2].value, 250000u);
}

TEST(MidiFile, TempoMapIsSharedAcrossTracks) {
    // Track 1 holds only the tempo: 120 BPM, then 240 BPM from tick 480.
    const Bytes conductor = cat({{0x83, 0x60, 0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90}, kEndOfTrack});
    // Track 2: notes at ticks 0, 480, 960 and one tick after 960.
    const Bytes notes = cat({{0x00, 0x90, 60, 100},
                             {0x83, 0x60, 62, 100},
                             {0x83, 0x60, 64, 100},
                             {0x01, 65, 100},
                             {0x83, 0x60, 0xFF, 0x2F, 0x00}});
    const MidiFile f = kivmidi::parseMidiFile(cat({header(1, 2, 480), track(conductor), track(notes)}));
    // No tempo is set at tick 0, so the first 480 ticks, one quarter note, run at the default
    // 500000 microseconds and last 0.5 s. The next 480 run at 250000 and last 0.25 s, which puts
    // tick 960 at 0.75 s, or frame 33075 at 44100 Hz.
    const MidiSong s = kivmidi::mergeTracks(f, 44100);
    ASSERT_EQ(s.events.size(), 5u);
    // The tempo event comes before the note of the same tick: track order.
    EXPECT_EQ(s.events[1].event.kind, EventKind::Tempo);
    EXPECT_EQ(s.events[2].event.data1, 62);
    EXPECT_DOUBLE_EQ(s.events[0].seconds, 0.0);
    EXPECT_DOUBLE_EQ(s.events[2].seconds, 0.5);
    EXPECT_DOUBLE_EQ(s.events[3].seconds, 0.75);
    EXPECT_EQ(s.events[2].frame, 22050u);
    EXPECT_EQ(s.events[3].frame, 33075u);
    // One tick at 240 BPM and 480 PPQ is 1/1920 s: 33075 + 22.96875 frames, floored.
    EXPECT_EQ(s.events[4].frame, 33097u);
    // The song ends at tick 1441: 0.75 + 481/1920 s.
    EXPECT_DOUBLE_EQ(s.endSeconds, 0.75 + 481.0 / 1920.0);
    // Frame 33075 is a whole number, so only the rest needs flooring, and unsigned division does
    // that: 481 * 44100 / 1920 is 11047.97, giving 33075 + 11047 = 44122.
    EXPECT_EQ(s.endFrame, 33075u + (481u * 44100u) / 1920u);
}

// The merge has to keep ties stable. The notes all lie at tick 0, and track b is written to the
// file first, so its key 3 must come before keys 1 and 2 of track a, which in turn keep their
// order within the track.
TEST(MidiFile, EventsOfOneTickKeepTrackThenFileOrder) {
    const Bytes a = cat({{0x00, 0x90, 1, 1}, {0x00, 0x90, 2, 1}, kEndOfTrack});
    const Bytes b = cat({{0x00, 0x90, 3, 1}, kEndOfTrack});
    const MidiSong s = kivmidi::mergeTracks(kivmidi::parseMidiFile(cat({header(1, 2, 96), track(b), track(a)})), 48000);
    ASSERT_EQ(s.events.size(), 3u);
    EXPECT_EQ(s.events[0].event.data1, 3);
    EXPECT_EQ(s.events[1].event.data1, 1);
    EXPECT_EQ(s.events[2].event.data1, 2);
}

TEST(MidiFile, SmpteDivision) {
    // 25 frames per second, 40 ticks per frame: one tick is 1 ms; tempo events change nothing.
    const Bytes body = cat({{0x00, 0xFF, 0x51, 0x03, 0x01, 0x00, 0x00}, {0x87, 0x68, 0x90, 60, 100}, kEndOfTrack});
    // In an SMPTE division the high byte is the negated frame rate in two's complement and the low
    // byte the ticks per frame. The inner cast keeps the sign from spreading: -25 becomes 0xE7 and
    // the whole 0xE728. The delta 0x87 0x68 is 7 * 128 + 104 = 1000 ticks, at 25 * 40 = 1000 ticks
    // a second.
    const uint16_t div25 = static_cast<uint16_t>((static_cast<uint8_t>(-25) << 8) | 40);
    MidiSong s = kivmidi::mergeTracks(kivmidi::parseMidiFile(cat({header(0, 1, div25), track(body)})), 48000);
    // The tempo event is still listed among the events; it just has no say in the timing of an
    // SMPTE file.
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_DOUBLE_EQ(s.events[1].seconds, 1.0);
    EXPECT_EQ(s.events[1].frame, 48000u);

    // 29.97 drop-frame rate: 2400 ticks at 80 per frame are 30 frames, 1.001 s.
    const Bytes body2 = cat({{0x92, 0x60, 0x90, 60, 100}, kEndOfTrack});
    // A rate byte of -29 stands for 30000/1001 frames a second, not 29. The 2400 ticks are 30
    // frames, so they last 30 * 1001 / 30000 = 1.001 s, which is 48048 frames of audio at 48000
    // Hz.
    const uint16_t div2997 = static_cast<uint16_t>((static_cast<uint8_t>(-29) << 8) | 80);
    const MidiFile f = kivmidi::parseMidiFile(cat({header(0, 1, div2997), track(body2)}));
    EXPECT_TRUE(f.smpte);
    EXPECT_EQ(f.framesPerSecond, 29);
    EXPECT_EQ(f.ticksPerFrame, 80);
    s = kivmidi::mergeTracks(f, 48000);
    EXPECT_DOUBLE_EQ(s.events[0].seconds, 1.001);
    EXPECT_EQ(s.events[0].frame, 48048u);
}

TEST(MidiFile, FormatsZeroAndOneReadFormatTwoRefused) {
    const Bytes t = track(cat({{0x00, 0x90, 60, 100}, kEndOfTrack}));
    EXPECT_EQ(kivmidi::parseMidiFile(cat({header(0, 1, 96), t})).format, 0);
    EXPECT_EQ(kivmidi::parseMidiFile(cat({header(1, 2, 96), t, t})).tracks.size(), 2u);
    try {
        kivmidi::parseMidiFile(cat({header(2, 1, 96), t}));
        FAIL() << "format 2 was accepted";
    } catch (const MidiFileError &e) {
        EXPECT_NE(std::string(e.what()).find("format 2"), std::string::npos) << e.what();
        // Offset 8 is the format field itself, directly after the chunk's name and length.
        EXPECT_EQ(e.offset(), 8u);
    }
}

TEST(MidiFile, UnknownChunksAndLongHeadersAreSkipped) {
    Bytes head = header(1, 1, 96);
    // Only the low byte of the length is changed, and the two extra bytes must follow it. The
    // reader has to find the next chunk by the declared length rather than by a fixed 14 bytes.
    head[7] = 8; // a header of 8 bytes: two extra bytes
    head.push_back(0xAA);
    head.push_back(0xBB);
    const Bytes alien = {'X', 'Y', 'Z', 'W', 0, 0, 0, 3, 1, 2, 3};
    const Bytes t = track(cat({{0x00, 0x90, 60, 100}, kEndOfTrack}));
    // The two bytes at the end are too few for a chunk header. They do no harm because the one
    // declared track has already been read; with a track still owed, such a stub is an error, as
    // the "chunk header cut" case below shows.
    const MidiFile f = kivmidi::parseMidiFile(cat({head, alien, t, {0x00, 0x01}}));
    ASSERT_EQ(f.tracks.size(), 1u);
    EXPECT_EQ(f.tracks[0].events.size(), 1u);
}

// With no end-of-track event, the end tick falls back to that of the last event, here the
// running-status note at 0x20 = 32.
TEST(MidiFile, TrackWithoutEndOfTrackEndsAtItsLastEvent) {
    const MidiFile f = kivmidi::parseMidiFile(cat({header(0, 1, 96), track({0x00, 0x90, 60, 100, 0x20, 60, 0})}));
    ASSERT_EQ(f.tracks[0].events.size(), 2u);
    EXPECT_EQ(f.tracks[0].endTick, 32u);
}

TEST(MidiFile, SongLengthIsCapped) {
    // One quarter note at the slowest tempo (16.78 s) and the longest delta (2^28 - 1 ticks at 1 PPQ).
    const Bytes body =
        cat({{0x00, 0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0x7F, 0x90, 60, 100}, kEndOfTrack});
    // Parsing stays outside the try block because the file is well formed. The limit concerns
    // seconds, which are known only once mergeTracks has applied the tempo.
    const MidiFile f = kivmidi::parseMidiFile(cat({header(0, 1, 1), track(body)}));
    try {
        kivmidi::mergeTracks(f, 44100);
        FAIL() << "an endless song was accepted";
    } catch (const MidiFileError &e) {
        EXPECT_NE(std::string(e.what()).find("longer than 4 hours"), std::string::npos) << e.what();
        // The tempo event takes 7 bytes and the long delta 4, so the note's status byte is body
        // byte 11.
        EXPECT_EQ(e.offset(), kBody + 11); // the note-on's status byte
    }
    // The end of a track counts too: here only the end-of-track event lies far out.
    const Bytes late = cat({{0x00, 0x90, 60, 100}, {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x2F, 0x00}});
    EXPECT_THROW(kivmidi::mergeTracks(kivmidi::parseMidiFile(cat({header(0, 1, 1), track(late)})), 44100),
                 MidiFileError);
    // Just under the cap is fine: 14399 s of quarters at 1 s each.
    kivmidi::TrackWriter w;
    w.tempo(0, 1000000);
    // The note starts at tick 14398 and lasts one tick, so the song ends at tick 14399. At 1 tick
    // per quarter and 1 s per quarter that is 14399 s, one second below the cap of 14400.
    w.note(14398, 1, 0, 60, 100);
    const MidiSong s = kivmidi::mergeTracks(kivmidi::parseMidiFile(kivmidi::writeMidiFile(0, 1, {w})), 44100);
    EXPECT_DOUBLE_EQ(s.endSeconds, 14399.0);
}

// One broken file, with the offset the error must report and a piece of text its message must
// contain. The name only labels the case in the test output.
struct Damaged {
    const char *name;
    Bytes bytes;
    uint64_t offset;
    const char *message;
};

TEST(MidiFile, DamagedFilesNameTheProblemAndItsOffset) {
    // With its 8-byte chunk header a track around these 8 bytes takes 16, so after the 14-byte
    // file header its length field is at 18 and a second chunk starts at 30. The offsets in the
    // table rest on these sizes.
    const Bytes good = cat({{0x00, 0x90, 60, 100}, kEndOfTrack}); // 8 bytes
    Bytes shortHeader = header(0, 1, 96);
    shortHeader[7] = 5;
    Bytes hugeHeader = header(0, 1, 96);
    hugeHeader[7] = 100;
    const uint16_t badSmpte = static_cast<uint16_t>((static_cast<uint8_t>(-23) << 8) | 4);
    const uint16_t zeroTpf = static_cast<uint16_t>((static_cast<uint8_t>(-24) << 8) | 0);
    // The expected offsets follow two patterns. A bad value is reported where its field or byte
    // starts, so a five-byte delta gives the first of its bytes. Data that runs out is reported at
    // the track's end: the 3-byte body of "note cut after its key" gives kBody + 3. The SysEx case
    // has another track behind it, so its limit must be the end of its own track, not of the file.
    const std::vector<Damaged> cases = {
        {"empty file", {}, 0, "no MThd"},
        {"not a MIDI file", {'R', 'I', 'F', 'F', 0, 0, 0, 0}, 0, "no MThd"},
        {"header cut in its length", {'M', 'T', 'h', 'd', 0, 0}, 6, "header is truncated"},
        {"header length below 6", cat({shortHeader, track(good)}), 4, "below 6"},
        {"header length past the end", cat({hugeHeader, track(good)}), 4, "runs past the end"},
        {"unknown format", cat({header(3, 1, 96), track(good)}), 8, "unknown format 3"},
        {"no tracks", header(1, 0, 96), 10, "no tracks"},
        {"format 0 with two tracks", cat({header(0, 2, 96), track(good), track(good)}), 10, "exactly 1 track"},
        {"division 0", cat({header(0, 1, 0), track(good)}), 12, "division of 0"},
        {"SMPTE 23 fps", cat({header(0, 1, badSmpte), track(good)}), 12, "23 frames per second"},
        {"SMPTE 0 ticks per frame", cat({header(0, 1, zeroTpf), track(good)}), 12, "0 ticks per frame"},
        {"second track missing", cat({header(1, 2, 96), track(good)}), 30, "file ends before track 2 of 2"},
        {"chunk header cut", cat({header(1, 2, 96), track(good), {'M', 'T', 'r'}}), 30, "file ends before track 2"},
        {"track length past the end", cat({header(0, 1, 96), track(good, 9)}), 18,
         "track 1 length 9 runs past the end of the file (8 bytes left)"},
        {"huge track length", cat({header(0, 1, 96), track(good, 0xFFFFFFF0)}), 18, "runs past the end"},
        {"alien chunk past the end", cat({header(0, 1, 96), {'J', 'U', 'N', 'K', 0, 0, 1, 0, 1}}), 18,
         "chunk length 256 runs past"},
        {"note cut after its key", cat({header(0, 1, 96), track({0x00, 0x90, 60})}), kBody + 3, "track 1 is truncated"},
        {"delta time cut", cat({header(0, 1, 96), track({0x00, 0x90, 60, 100, 0x81})}), kBody + 5,
         "track 1 is truncated"},
        {"status without data", cat({header(0, 1, 96), track({0x00, 0xC0})}), kBody + 2, "truncated"},
        {"second track truncated", cat({header(1, 2, 96), track(good), track({0x00, 0xB0, 7})}), 30 + 8 + 3,
         "track 2 is truncated"},
        {"five-byte delta", cat({header(0, 1, 96), track({0x81, 0x80, 0x80, 0x80, 0x00, 0x90, 60, 100})}), kBody,
         "longer than 4 bytes"},
        {"five-byte meta length", cat({header(0, 1, 96), track({0x00, 0xFF, 0x01, 0x80, 0x80, 0x80, 0x80, 0x01})}),
         kBody + 3, "longer than 4 bytes"},
        {"data byte first", cat({header(0, 1, 96), track({0x00, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00})}), kBody + 1,
         "no running status"},
        {"system common status", cat({header(0, 1, 96), track({0x00, 0xF2, 0x00, 0x00})}), kBody + 1,
         "unexpected status byte 0xF2"},
        {"realtime status", cat({header(0, 1, 96), track({0x00, 0xF8})}), kBody + 1, "0xF8"},
        {"status byte as data", cat({header(0, 1, 96), track({0x00, 0x90, 60, 0x90, 0x00})}), kBody + 3,
         "expected a data byte, found status byte 0x90"},
        {"meta type byte is a status", cat({header(0, 1, 96), track({0x00, 0xFF, 0x90, 0x00})}), kBody + 2,
         "expected a data byte"},
        {"meta past the end of its track", cat({header(0, 1, 96), track({0x00, 0xFF, 0x01, 0x10, 'a', 'b'})}),
         kBody + 6, "track 1 is truncated"},
        {"SysEx past the end of its track", cat({header(0, 1, 96), track({0x00, 0xF0, 0x05, 0x01}), track(good)}),
         kBody + 4, "track 1 is truncated"},
        {"tempo past the end", cat({header(0, 1, 96), track({0x00, 0xFF, 0x51, 0x03, 0x07})}), kBody + 5, "truncated"},
    };
    for (const Damaged &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const MidiFile f = kivmidi::parseMidiFile(c.bytes);
            // The merge is inside the try block as well, so a case passes whichever of the two
            // calls throws.
            kivmidi::mergeTracks(f, 44100);
            // ADD_FAILURE records the failure and lets the loop go on, where FAIL would leave the
            // test and hide the remaining cases.
            ADD_FAILURE() << "accepted";
        } catch (const MidiFileError &e) {
            EXPECT_EQ(e.offset(), c.offset) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Every cut and many random corruptions of a real song either read or fail
// with MidiFileError: never a crash or a read outside the bytes (ASan).
TEST(MidiFile, CutAndCorruptedSongsFailCleanly) {
    kivmidi::TrackWriter a, b;
    a.tempo(0, 400000);
    a.text(10, 0x03, "conductor");
    a.tempo(500, 300000);
    for (int i = 0; i < 12; ++i) {
        b.note(static_cast<uint64_t>(i) * 120, 100, i % 3, 60 + i, 90);
        b.control(static_cast<uint64_t>(i) * 120 + 5, i % 3, 7, 100 - i);
        b.pitchBend(static_cast<uint64_t>(i) * 120 + 7, 0, 8192 + i * 100);
    }
    // Tick 1000 comes after calls that reached tick 1420, and each note's end is likewise handed
    // over before the events that follow its start. The writer has to put events in tick order
    // itself.
    b.program(1000, 9, 0);
    const Bytes song = kivmidi::writeMidiFile(1, 96, {a, b});
    // The intact song must read first; otherwise the failures counted below would prove nothing
    // about the cuts.
    ASSERT_NO_THROW(kivmidi::mergeTracks(kivmidi::parseMidiFile(song), 44100));

    int failures = 0;
    // Covers each proper prefix, from the empty file up to the song without its last byte.
    for (size_t cut = 0; cut < song.size(); ++cut) {
        const Bytes part(song.begin(), song.begin() + static_cast<std::ptrdiff_t>(cut));
        try {
            kivmidi::mergeTracks(kivmidi::parseMidiFile(part), 44100);
        } catch (const MidiFileError &e) {
            // The offset may equal the cut, since running out of data is reported one past the
            // last byte present.
            EXPECT_LE(e.offset(), cut);
            ++failures;
        }
    }
    EXPECT_EQ(failures, static_cast<int>(song.size())); // every cut loses a declared track byte

    // The seed is fixed and the output of mt19937 is laid down by the C++ standard, so a failing
    // round can be repeated.
    std::mt19937 rng(1234);
    for (int round = 0; round < 3000; ++round) {
        Bytes damaged = song;
        const int flips = 1 + static_cast<int>(rng() % 4);
        // A position may be drawn twice and the new byte may equal the old one, so some rounds may
        // change little or nothing. That is why a successful read is allowed here, provided the
        // song stays within the length cap.
        for (int i = 0; i < flips; ++i) damaged[rng() % damaged.size()] = static_cast<uint8_t>(rng());
        try {
            const MidiSong s = kivmidi::mergeTracks(kivmidi::parseMidiFile(damaged), 44100);
            EXPECT_LE(s.endSeconds, kivmidi::kMaxSongSeconds);
        } catch (const MidiFileError &e) {
            EXPECT_LE(e.offset(), damaged.size());
        }
    }
}

// Writes a track and reads it back. Only the parser is used: at 96 ticks per quarter and the
// default tempo, tick 200000000 lies more than a million seconds in, which mergeTracks would
// refuse as too long.
TEST(MidiFile, WriterRoundTrip) {
    kivmidi::TrackWriter t;
    t.program(0, 9, 3);
    t.note(0, 96, 9, 36, 127);
    t.pitchBend(48, 0, 12345);
    t.control(200000000, 0, 64, 127); // a delta of four VLQ bytes
    t.endAt(200000100);
    const MidiFile f = kivmidi::parseMidiFile(kivmidi::writeMidiFile(0, 96, {t}));
    const auto &ev = f.tracks[0].events;
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[0].kind, EventKind::ProgramChange);
    EXPECT_EQ(ev[1].kind, EventKind::NoteOn);
    // The bend precedes the note's end although it was added later, because its tick 48 comes
    // before 96. Its value 12345 travels as the seven-bit parts 57 and 96: 57 + 96 * 128.
    EXPECT_EQ(ev[2].value, 12345u);
    EXPECT_EQ(ev[3].data2, 0); // the note's end: a note-on of velocity 0
    EXPECT_EQ(ev[3].tick, 96u);
    EXPECT_EQ(ev[4].tick, 200000000u);
    // The end tick comes from endAt, 100 ticks past the last event, so silence after the final
    // event is kept.
    EXPECT_EQ(f.tracks[0].endTick, 200000100u);
}
