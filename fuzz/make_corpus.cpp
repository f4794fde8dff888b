// Writes the seed corpus of the fuzz targets, one folder per target, into the
// folder given as the only argument:
//   fuzz_load_memory/  the damaged fonts (tests/support/damaged_fonts.h)
//   fuzz_load_stream/  the same fonts behind four control bytes (stream flags and seed)
//   fuzz_api/          call sequences
//   fuzz_midi/         Standard MIDI Files, intact and damaged
//   fuzz_midi_player/  those songs with settings and a script of player calls, and live bytes alone
//   fuzz_sf3_streams/  the Ogg Vorbis streams of a small SF3 font (with libvorbisenc)
// Nothing binary is kept in the repository: this tool makes it all.
#include "support/damaged_fonts.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

bool makeDir(const std::string &path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

bool writeFile(const std::string &path, const Bytes &bytes) {
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

// ---- Standard MIDI Files -----------------------------------------------------

void put16(Bytes &b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes &b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}
void putVarLen(Bytes &b, uint32_t v) {
    uint8_t tmp[5];
    int n = 0;
    do {
        tmp[n++] = static_cast<uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v && n < 5);
    while (n-- > 0) b.push_back(static_cast<uint8_t>(tmp[n] | (n ? 0x80 : 0)));
}
void append(Bytes &b, std::initializer_list<int> bytes) {
    for (int v : bytes) b.push_back(static_cast<uint8_t>(v));
}

Bytes header(unsigned format, unsigned tracks, unsigned division, uint32_t length = 6) {
    Bytes b = {'M', 'T', 'h', 'd'};
    put32(b, length);
    put16(b, format);
    put16(b, tracks);
    put16(b, division);
    return b;
}

Bytes track(const Bytes &events, bool withEnd = true, const uint32_t *lengthOverride = nullptr) {
    Bytes body = events;
    if (withEnd) append(body, {0, 0xFF, 0x2F, 0});
    Bytes b = {'M', 'T', 'r', 'k'};
    put32(b, lengthOverride ? *lengthOverride : static_cast<uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// A short tune on two channels with every kind of event.
Bytes tuneEvents() {
    Bytes e;
    append(e, {0, 0xFF, 0x51, 3, 0x07, 0xA1, 0x20});         // tempo 500000 us
    append(e, {0, 0xFF, 0x58, 4, 4, 2, 24, 8});              // time signature
    append(e, {0, 0xFF, 0x03, 4, 'T', 'u', 'n', 'e'});       // track name
    append(e, {0, 0xC0, 5, 0, 0xC9, 0});                     // program changes, drums on channel 9
    append(e, {0, 0xB0, 7, 100, 0, 10, 30, 0, 121, 0});      // controllers, running status
    append(e, {0, 0xB0, 101, 0, 0, 100, 0, 0, 6, 12});       // pitch-bend range by RPN
    append(e, {0, 0x90, 60, 100, 0, 64, 90, 0, 67, 80});     // a chord, running status
    append(e, {0, 0x99, 36, 127});                           // a drum
    putVarLen(e, 240);
    append(e, {0xE0, 0, 0x50, 0, 0xD0, 40, 0, 0xA0, 60, 30}); // bend, pressure, poly pressure
    putVarLen(e, 240);
    append(e, {0x80, 60, 0, 0, 0x90, 64, 0, 0, 67, 0});      // note-off and note-on velocity 0
    append(e, {0, 0xF0, 5, 0x7E, 0x7F, 9, 1, 0xF7});         // GM on sysex
    append(e, {0, 0xF7, 2, 0xF3, 1});                        // escape
    putVarLen(e, 480);
    append(e, {0x89, 36, 64});
    return e;
}

void addMidi(std::vector<kivtest::DamagedFont> &out) {
    auto add = [&out](const std::string &name, const Bytes &b) { out.push_back({name, b, false}); };
    Bytes format0 = header(0, 1, 480);
    Bytes t = track(tuneEvents());
    format0.insert(format0.end(), t.begin(), t.end());
    add("format0_tune", format0);

    Bytes format1 = header(1, 3, 96);
    Bytes tempo;
    append(tempo, {0, 0xFF, 0x51, 3, 0x0F, 0x42, 0x40});
    for (const Bytes &tr : {track(tempo), track(tuneEvents()), track(tuneEvents())})
        format1.insert(format1.end(), tr.begin(), tr.end());
    add("format1_three_tracks", format1);

    Bytes smpte = header(1, 1, 0xE728); // 25 frames of 40 ticks
    smpte.insert(smpte.end(), t.begin(), t.end());
    add("smpte_division", smpte);

    for (unsigned division : {0u, 1u, 0x8000u, 0xFFFFu}) {
        Bytes b = header(0, 1, division);
        b.insert(b.end(), t.begin(), t.end());
        add("division_" + std::to_string(division), b);
    }
    for (unsigned tracks : {0u, 2u, 0xFFFFu}) {
        Bytes b = header(1, tracks, 480);
        b.insert(b.end(), t.begin(), t.end());
        add("track_count_" + std::to_string(tracks), b);
    }
    {
        Bytes b = header(2, 1, 480);
        b.insert(b.end(), t.begin(), t.end());
        add("format2", b);
        b = header(7, 1, 480);
        b.insert(b.end(), t.begin(), t.end());
        add("format7", b);
        b = header(0, 1, 480, 10); // a longer header with four extra bytes
        append(b, {1, 2, 3, 4});
        b.insert(b.end(), t.begin(), t.end());
        add("long_header", b);
        b = header(0, 1, 480, 0xFFFFFFFFu);
        b.insert(b.end(), t.begin(), t.end());
        add("header_length_ffffffff", b);
        b = header(0, 1, 480, 2);
        add("header_length_2", b);
    }
    for (uint32_t length : {0u, 3u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        Bytes b = header(0, 1, 480);
        Bytes tr = track(tuneEvents(), true, &length);
        b.insert(b.end(), tr.begin(), tr.end());
        add("track_length_" + std::to_string(length), b);
    }
    {
        Bytes b = header(0, 1, 480);
        Bytes tr = track(tuneEvents(), false);
        b.insert(b.end(), tr.begin(), tr.end());
        add("no_end_of_track", b);
    }
    auto single = [&](const std::string &name, std::initializer_list<int> events) {
        Bytes e;
        append(e, events);
        Bytes b = header(0, 1, 480);
        Bytes tr = track(e);
        b.insert(b.end(), tr.begin(), tr.end());
        add(name, b);
    };
    single("running_status_without_status", {0, 60, 100, 0, 61, 100});
    single("overlong_delta", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x90, 60, 100});
    single("max_delta", {0xFF, 0xFF, 0xFF, 0x7F, 0x90, 60, 100, 0xFF, 0xFF, 0xFF, 0x7F, 0x80, 60, 0});
    single("meta_length_huge", {0, 0xFF, 0x01, 0x8F, 0xFF, 0xFF, 0x7F, 'x'});
    single("sysex_length_huge", {0, 0xF0, 0x8F, 0xFF, 0xFF, 0x7F, 1, 2});
    single("tempo_zero", {0, 0xFF, 0x51, 3, 0, 0, 0, 0, 0x90, 60, 100, 0x60, 0x80, 60, 0});
    single("tempo_short", {0, 0xFF, 0x51, 1, 5, 0, 0x90, 60, 100});
    single("tempo_max", {0, 0xFF, 0x51, 3, 0xFF, 0xFF, 0xFF, 0, 0x90, 60, 100, 0x60, 0x80, 60, 0});
    single("data_bytes_above_127", {0, 0x90, 0xFF, 0xFF, 0, 0xB0, 0x80, 0x90, 0, 0xE0, 0xFF, 0xFF});
    single("system_realtime_bytes", {0, 0xF8, 0, 0xFA, 0, 0xF1, 5, 0, 0xF2, 1, 2, 0, 0xF3, 1, 0, 0xF6});
    single("end_of_track_then_more", {0, 0xFF, 0x2F, 0, 0, 0x90, 60, 100});
    single("all_notes_every_channel", {0, 0x90, 0, 1, 0, 0x91, 127, 127, 0, 0x9F, 64, 64, 0, 0xBF, 123, 0,
                                       0, 0xB5, 120, 0, 0, 0xEF, 0x7F, 0x7F});

    // Truncations of the intact tune at every byte of its first 40 and at the end.
    for (size_t cut = 1; cut < format0.size(); ++cut) {
        if (cut > 40 && cut + 4 < format0.size()) continue;
        add("format0_cut_" + std::to_string(cut), Bytes(format0.begin(), format0.begin() + static_cast<long>(cut)));
    }
    {
        // The same tune wrapped in a RIFF "RMID" file.
        Bytes b = {'R', 'I', 'F', 'F'};
        uint32_t size = static_cast<uint32_t>(format0.size() + 12);
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(size >> (8 * i)));
        append(b, {'R', 'M', 'I', 'D', 'd', 'a', 't', 'a'});
        uint32_t data = static_cast<uint32_t>(format0.size());
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(data >> (8 * i)));
        b.insert(b.end(), format0.begin(), format0.end());
        add("rmid_wrapped", b);
    }
    add("empty", Bytes{});
    add("mthd_only", Bytes{'M', 'T', 'h', 'd'});
}

// ---- Call sequences for the API target -----------------------------------------

void addCallSequences(std::vector<kivtest::DamagedFont> &out) {
    // Fixed pseudo-random sequences of several lengths; the target reads any
    // bytes as calls, so these are starting points of varied shape.
    uint32_t state = 12345;
    auto next = [&state]() {
        state = state * 1664525u + 1013904223u;
        return static_cast<uint8_t>(state >> 24);
    };
    for (int i = 0; i < 24; ++i) {
        Bytes b(16u << (i % 7));
        for (uint8_t &v : b) v = next();
        out.push_back({"random_" + std::to_string(i), b, false});
    }
    // Notes, then renders of growing length: opcode 0 is a note-on, 12 a render.
    Bytes notes;
    for (int k = 0; k < 8; ++k) append(notes, {0, k % 7, 40 + 5 * k, 127});
    for (int r = 0; r < 4; ++r) append(notes, {12, 0x00, static_cast<int>(4 * r + 1), r & 1, r & 1});
    out.push_back({"notes_then_renders", notes, false});
    // Controller messages on channel 0, then a channel note and a render.
    Bytes controls;
    for (int cc : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})
        append(controls, {29, 0, cc, 0, 64});
    append(controls, {24, 0, 60, 100, 12, 0, 8, 0, 1});
    out.push_back({"controllers_then_channel_note", controls, false});
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    const char *targets[] = {"fuzz_load_memory", "fuzz_load_stream", "fuzz_api", "fuzz_midi", "fuzz_midi_player",
                             "fuzz_sf3_streams"};
    if (!makeDir(root)) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", argv[0], root.c_str(), std::strerror(errno));
        return 1;
    }
    for (const char *t : targets) {
        if (!makeDir(root + "/" + t)) {
            std::fprintf(stderr, "%s: cannot create %s/%s: %s\n", argv[0], root.c_str(), t, std::strerror(errno));
            return 1;
        }
    }

    std::vector<kivtest::DamagedFont> fonts = kivtest::damagedFonts();
    std::vector<kivtest::DamagedFont> api, midi;
    addCallSequences(api);
    addMidi(midi);

    size_t written = 0;
    bool ok = true;
    // Stream flag bytes: plain, short reads, failing skips, early stop, byte at a time.
    const uint8_t streamFlags[] = {0x00, 0x01, 0x03, 0x05, 0x09, 0x11, 0x20, 0x2B};
    for (size_t i = 0; i < fonts.size(); ++i) {
        const kivtest::DamagedFont &font = fonts[i];
        if (font.heavy) continue; // they would slow every fuzzing run down; the unit tests keep them
        ok &= writeFile(root + "/fuzz_load_memory/" + font.name + ".sf2", font.bytes);
        Bytes prefixed = {streamFlags[i % sizeof streamFlags], static_cast<uint8_t>(i), 0x5A, 0xA5};
        prefixed.insert(prefixed.end(), font.bytes.begin(), font.bytes.end());
        ok &= writeFile(root + "/fuzz_load_stream/" + font.name + ".bin", prefixed);
        written += 2;
    }
    for (const kivtest::DamagedFont &seq : api) ok &= writeFile(root + "/fuzz_api/" + seq.name + ".bin", seq.bytes);
    for (const kivtest::DamagedFont &song : midi)
        ok &= writeFile(root + "/fuzz_midi/" + song.name + ".mid", song.bytes);
    written += api.size() + midi.size();
    // The player's input: rate, layout and pool bytes, the song's 16-bit
    // length and bytes, then calls: live bytes (0), renders (1..3), seeks (4),
    // loops (5), pauses (6) and resets (8).
    const Bytes script = {0, 10, 0x90, 0x3C, 0x64, 0xB0, 0x40, 0x7F, 0x80, 0x3C, 0x00, 0xB0, 0x10, 0x00,
                          1,  0x00, 0x04, 0x00, 4, 0x40, 0x00, 0x02, 5, 0x01, 3, 0x80, 6, 0x01, 3, 0x10,
                          6,  0x00, 0, 6, 0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x00, 0x00, 2, 0xFF, 0x0F, 0x01,
                          8,  0x00, 3, 0xFF};
    for (size_t i = 0; i < midi.size(); ++i) {
        const Bytes &songBytes = midi[i].bytes;
        if (songBytes.size() > 0xFFFF) continue;
        Bytes input = {static_cast<uint8_t>(i % 8), static_cast<uint8_t>(i % 3), static_cast<uint8_t>(i % 2), 17,
                       static_cast<uint8_t>(songBytes.size() & 0xFF), static_cast<uint8_t>(songBytes.size() >> 8)};
        input.insert(input.end(), songBytes.begin(), songBytes.end());
        input.insert(input.end(), script.begin(), script.end());
        ok &= writeFile(root + "/fuzz_midi_player/" + midi[i].name + ".bin", input);
    }
    Bytes liveOnly = {0, 0, 0, 0, 0};
    liveOnly.insert(liveOnly.end(), script.begin(), script.end());
    ok &= writeFile(root + "/fuzz_midi_player/live_only.bin", liveOnly);
    written += midi.size() + 1;
#if KIV_TEST_VORBIS
    // The SF3 base font's two streams behind the offset where the first ends,
    // intact and with a byte changed in each part of the first stream.
    const sf2::Font sf3 = kivtest::sf3BaseFont();
    const Bytes &streams = *sf3.sampleBytes;
    const uint32_t split = sf3.samples[0].end;
    for (uint32_t at : {0u, 1u, 40u, 200u, 1000u, split - 30, split + 10}) {
        Bytes seed = {static_cast<uint8_t>(split), static_cast<uint8_t>(split >> 8), static_cast<uint8_t>(split >> 16),
                      static_cast<uint8_t>(split >> 24)};
        seed.insert(seed.end(), streams.begin(), streams.end());
        if (at != 0 && at < streams.size()) seed[4 + at] ^= 0x41;
        ok &= writeFile(root + "/fuzz_sf3_streams/streams_" + std::to_string(at) + ".bin", seed);
        ++written;
    }
#endif
    if (!ok) {
        std::fprintf(stderr, "%s: cannot write the corpus into %s\n", argv[0], root.c_str());
        return 1;
    }
    std::printf("%zu files written into %s\n", written, root.c_str());
    return 0;
}
