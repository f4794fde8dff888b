/*
 * Turns the bytes of a Standard MIDI File into tracks of events, then merges those tracks into one
 * time-ordered song with a time in seconds and an output frame for each event. parseMidiFile
 * checks the header, walks the chunks and hands each track chunk to parseTrack, which reads it
 * through a Cursor bounded to that chunk. mergeTracks takes the parsed file and relies on what
 * parsing has ensured: a nonzero division and no tempo of 0. Malformed input ends in a
 * MidiFileError carrying a byte offset into the whole file.
 */
#include "smf_reader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace kivmidi {

namespace {

std::string hexByte(unsigned value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s = "0x";
    s += digits[(value >> 4) & 0xF];
    s += digits[value & 0xF];
    return s;
}

// Reads big-endian values between pos and end, throwing once the bytes run out.
class Cursor {
public:
    // Positions are offsets from the start of data, not of the chunk, so errors can report them
    // directly. The caller must pass pos <= end, or left() would wrap round to a huge count.
    Cursor(const uint8_t *data, size_t pos, size_t end, std::string what) noexcept
        : data_(data), pos_(pos), end_(end), what_(std::move(what)) {}

    size_t pos() const noexcept { return pos_; }
    size_t left() const noexcept { return end_ - pos_; }
    bool atEnd() const noexcept { return pos_ >= end_; }

    // Comparing with left() rather than testing pos_ + count against end_ keeps a huge count from
    // overflowing the sum.
    void need(size_t count) const {
        if (count > left()) throw MidiFileError(what_ + " is truncated", end_);
    }
    uint8_t peek() const {
        need(1);
        return data_[pos_];
    }
    uint8_t u8() {
        need(1);
        return data_[pos_++];
    }
    uint32_t u16() {
        need(2);
        const uint32_t v = (static_cast<uint32_t>(data_[pos_]) << 8) | data_[pos_ + 1];
        pos_ += 2;
        return v;
    }
    uint32_t u32() {
        need(4);
        // Each byte is widened before the shift: a promoted int could not hold a top byte of 0x80
        // or more moved up by 24 bits.
        const uint32_t v = (static_cast<uint32_t>(data_[pos_]) << 24) | (static_cast<uint32_t>(data_[pos_ + 1]) << 16) |
                           (static_cast<uint32_t>(data_[pos_ + 2]) << 8) | data_[pos_ + 3];
        pos_ += 4;
        return v;
    }
    // A variable-length quantity: at most 4 bytes, so at most 28 bits.
    uint32_t vlq() {
        // Kept so that the error points at the first byte of the quantity. Example: 0x81 0x48
        // gives (1 << 7) | 0x48 = 200.
        const size_t start = pos_;
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const uint8_t b = u8();
            value = (value << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) return value;
        }
        throw MidiFileError(what_ + ": variable-length quantity longer than 4 bytes", start);
    }
    void skip(size_t count) {
        need(count);
        pos_ += count;
    }
    // Looks without moving on, so callers skip the 4 tag bytes themselves. With fewer than 4 bytes
    // left it is false and reads nothing.
    bool matches(const char *tag) const noexcept { return left() >= 4 && std::memcmp(data_ + pos_, tag, 4) == 0; }

private:
    const uint8_t *data_;
    size_t pos_;
    size_t end_;
    std::string what_;
};

uint8_t dataByte(Cursor &c) {
    const size_t at = c.pos();
    const uint8_t b = c.u8();
    if (b & 0x80) throw MidiFileError("expected a data byte, found status byte " + hexByte(b), at);
    return b;
}

// Reads events up to the end-of-track event or the end of the chunk. Ticks are absolute, summed
// from the delta times.
MidiTrack parseTrack(const uint8_t *data, size_t begin, size_t end, uint32_t trackIndex) {
    Cursor c(data, begin, end, "track " + std::to_string(trackIndex + 1));
    MidiTrack track;
    uint64_t tick = 0;
    // 0 means no running status yet; it can't clash with a real one, since only 0x80 to 0xEF are
    // stored here. Being local, it does not carry over from one track to the next.
    uint8_t running = 0;
    while (!c.atEnd()) {
        tick += c.vlq(); // at most 2^28 per event, and a track holds fewer than 2^32 events
        const size_t eventStart = c.pos();
        // Only peeked at: under running status this byte is already the event's first data byte
        // and must stay unread for dataByte below.
        uint8_t status = c.peek();
        if (status & 0x80) {
            c.u8();
        } else if (running == 0) {
            throw MidiFileError("data byte " + hexByte(status) + " with no running status", eventStart);
        } else {
            status = running;
        }

        if (status == 0xFF) {
            const uint8_t type = dataByte(c);
            const uint32_t length = c.vlq();
            // Checked before the type is looked at, so a meta event cut short is reported before
            // any of its payload is used.
            c.need(length);
            if (type == 0x2F) {
                c.skip(length);
                track.endTick = tick;
                track.endOffset = static_cast<uint32_t>(c.pos());
                return track; // anything after the end of track is not part of it
            }
            if (type == 0x51 && length == 3) {
                // One read per statement, because C++ leaves the order in which the operands of |
                // are evaluated open. Bytes 07 A1 20 give 500000 microseconds per quarter note.
                const uint32_t tempo = c.u8() << 16;
                const uint32_t mid = c.u8() << 8;
                const uint32_t usPerQuarter = tempo | mid | c.u8();
                // A tempo of 0 is dropped and the previous one stays in force; mergeTracks divides
                // by the tempo.
                if (usPerQuarter != 0) {
                    MidiEvent e;
                    e.tick = tick;
                    e.offset = static_cast<uint32_t>(eventStart);
                    e.track = trackIndex;
                    e.kind = EventKind::Tempo;
                    e.value = usPerQuarter;
                    track.events.push_back(e);
                }
            } else {
                c.skip(length);
            }
            // Meta and SysEx events never take running status, so keeping the
            // channel status across them reads such files unambiguously.
            continue;
        }
        if (status == 0xF0 || status == 0xF7) {
            c.skip(c.vlq());
            continue;
        }
        if (status >= 0xF0) throw MidiFileError("unexpected status byte " + hexByte(status), eventStart);

        running = status;
        MidiEvent e;
        e.tick = tick;
        e.offset = static_cast<uint32_t>(eventStart);
        e.track = trackIndex;
        // The low four bits are the channel, 0 to 15: status 0x93 is a note-on for channel 3.
        e.channel = status & 0x0F;
        switch (status & 0xF0) {
        case 0x80: e.kind = EventKind::NoteOff; break;
        // A note-on whose second data byte is 0 stays a NoteOn here.
        case 0x90: e.kind = EventKind::NoteOn; break;
        case 0xA0: e.kind = EventKind::PolyPressure; break;
        case 0xB0: e.kind = EventKind::ControlChange; break;
        case 0xC0: e.kind = EventKind::ProgramChange; break;
        case 0xD0: e.kind = EventKind::ChannelPressure; break;
        // Only 0xE0 gets here: lower values have their own case and 0xF0 upwards was handled
        // above.
        default: e.kind = EventKind::PitchBend; break;
        }
        e.data1 = dataByte(c);
        // These two kinds carry a single data byte; reading a second would swallow the next
        // event's delta time.
        if (e.kind != EventKind::ProgramChange && e.kind != EventKind::ChannelPressure) e.data2 = dataByte(c);
        // 14 bits, low seven first: data bytes 0x00 0x40 give 8192, the middle of the range.
        if (e.kind == EventKind::PitchBend)
            e.value = static_cast<uint32_t>(e.data1) | (static_cast<uint32_t>(e.data2) << 7);
        track.events.push_back(e);
    }
    // A track that ends without its end-of-track event still ends on an event
    // boundary here; accept it as ending at its last event.
    track.endTick = tick;
    track.endOffset = static_cast<uint32_t>(c.pos());
    return track;
}

} // namespace

MidiFile parseMidiFile(const uint8_t *data, size_t size) {
    // Event and track offsets are stored in 32 bits, so a larger file could not be addressed.
    if (size > 0xFFFFFFFFu) throw MidiFileError("file is larger than 4 GiB", 0);
    Cursor c(data, 0, size, "header");
    if (!c.matches("MThd")) throw MidiFileError("not a Standard MIDI File (no MThd header)", 0);
    c.skip(4);
    const size_t lengthAt = c.pos();
    const uint32_t headerLength = c.u32();
    if (headerLength < 6)
        throw MidiFileError("header length " + std::to_string(headerLength) + " is below 6", lengthAt);
    if (headerLength > c.left())
        throw MidiFileError("header length " + std::to_string(headerLength) + " runs past the end of the file",
                            lengthAt);
    // Taken from the declared length, so a header longer than the 6 bytes read below has its extra
    // bytes skipped.
    const size_t headerEnd = c.pos() + headerLength;

    MidiFile file;
    const size_t formatAt = c.pos();
    const uint32_t format = c.u16();
    if (format == 2)
        throw MidiFileError("format 2 (independent sequences) is not supported; only formats 0 and 1", formatAt);
    if (format > 2) throw MidiFileError("unknown format " + std::to_string(format), formatAt);
    file.format = static_cast<int>(format);
    const size_t countAt = c.pos();
    const uint32_t trackCount = c.u16();
    if (trackCount == 0) throw MidiFileError("the file declares no tracks", countAt);
    if (format == 0 && trackCount != 1)
        throw MidiFileError("format 0 needs exactly 1 track, the header declares " + std::to_string(trackCount),
                            countAt);
    const size_t divisionAt = c.pos();
    file.division = static_cast<uint16_t>(c.u16());
    if (file.division & 0x8000) {
        // The high byte is the frame rate negated in two's complement: 0xE728 gives 0xE7 = -25, so
        // 25 frames per second, and 0x28 = 40 ticks per frame.
        const int fps = -static_cast<int>(static_cast<int8_t>(file.division >> 8));
        const int tpf = file.division & 0xFF;
        if (fps != 24 && fps != 25 && fps != 29 && fps != 30)
            throw MidiFileError("SMPTE division with " + std::to_string(fps) + " frames per second", divisionAt);
        if (tpf == 0) throw MidiFileError("SMPTE division with 0 ticks per frame", divisionAt);
        file.smpte = true;
        file.framesPerSecond = fps;
        file.ticksPerFrame = tpf;
    } else {
        if (file.division == 0) throw MidiFileError("division of 0 ticks per quarter note", divisionAt);
        file.ticksPerQuarter = file.division;
    }

    size_t pos = headerEnd;
    // Only MTrk chunks count towards the total, and bytes after the last declared track are not
    // looked at. Each pass moves on by at least the 8 header bytes, so the loop ends.
    while (file.tracks.size() < trackCount) {
        Cursor chunk(data, pos, size, "chunk header");
        if (chunk.left() < 8) {
            throw MidiFileError("file ends before track " + std::to_string(file.tracks.size() + 1) + " of " +
                                    std::to_string(trackCount),
                                pos);
        }
        const bool isTrack = chunk.matches("MTrk");
        chunk.skip(4);
        const size_t chunkLengthAt = chunk.pos();
        const uint32_t length = chunk.u32();
        if (length > chunk.left()) {
            throw MidiFileError((isTrack ? "track " + std::to_string(file.tracks.size() + 1) : std::string("chunk")) +
                                    " length " + std::to_string(length) + " runs past the end of the file (" +
                                    std::to_string(chunk.left()) + " bytes left)",
                                chunkLengthAt);
        }
        const size_t begin = chunk.pos();
        // Chunks of other types are skipped, as the file format asks of readers.
        if (isTrack)
            file.tracks.push_back(parseTrack(data, begin, begin + length, static_cast<uint32_t>(file.tracks.size())));
        // Follows the chunk's length, not the place where parseTrack stopped, which may be earlier
        // when an end-of-track event comes before the chunk's end.
        pos = begin + length;
    }
    return file;
}

MidiFile parseMidiFile(const std::vector<uint8_t> &bytes) { return parseMidiFile(bytes.data(), bytes.size()); }

// Time is kept as an integer numerator over a fixed denominator, so rounding errors don't build up
// over a long song. Throws std::invalid_argument for a bad rate and MidiFileError when the song
// exceeds maxSeconds.
MidiSong mergeTracks(const MidiFile &file, uint32_t sampleRate, double maxSeconds) {
    if (sampleRate == 0 || sampleRate > 1000000) throw std::invalid_argument("sample rate out of range");

    // Time of a tick = numerator / denominator seconds.
    uint64_t denominator;
    uint64_t tickFactor = 1; // SMPTE: numerator per tick
    if (file.smpte) {
        // A rate of 29 stands for 30000/1001 frames per second, so a tick lasts 1001 / (30000 *
        // ticksPerFrame) seconds, kept exact.
        const uint64_t fps = file.framesPerSecond == 29 ? 30000 : static_cast<uint64_t>(file.framesPerSecond);
        tickFactor = file.framesPerSecond == 29 ? 1001 : 1;
        denominator = fps * static_cast<uint64_t>(file.ticksPerFrame);
    } else {
        // With 480 ticks per quarter the denominator is 480000000; 480 ticks at tempo 500000 add
        // 240000000, which is 0.5 seconds.
        denominator = static_cast<uint64_t>(file.ticksPerQuarter) * 1000000u;
    }
    // The negated test also catches NaN. With a limit of 0, anything later than tick 0 throws.
    if (!(maxSeconds >= 0.0)) maxSeconds = 0.0;
    const double limitDouble = maxSeconds * static_cast<double>(denominator);
    // Converting a double too large for uint64_t is undefined, so limits close to 2^64 or above
    // saturate instead.
    const uint64_t limit = limitDouble >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(limitDouble);

    MidiSong song;
    size_t total = 0;
    for (const MidiTrack &t : file.tracks) total += t.events.size();
    song.events.reserve(total);
    for (const MidiTrack &t : file.tracks)
        for (const MidiEvent &e : t.events) song.events.push_back(TimedEvent{e, 0.0, 0});
    // Tracks were appended in order and each is in file order, so a stable sort
    // by tick keeps track order, then file order, among events of one tick.
    std::stable_sort(song.events.begin(), song.events.end(),
                     [](const TimedEvent &a, const TimedEvent &b) { return a.event.tick < b.event.tick; });

    uint64_t lastTick = 0;
    uint64_t numerator = 0;
    uint64_t tempo = 500000; // 120 beats per minute until a tempo event says otherwise
    auto advance = [&](uint64_t tick, uint64_t offset) {
        const uint64_t delta = tick - lastTick;
        const uint64_t perTick = file.smpte ? tickFactor : tempo;
        // Dividing the room left avoids overflow in delta * perTick. The subtraction can't wrap,
        // as this test keeps numerator at or below limit; delta can't either, as ticks arrive in
        // ascending order.
        if (delta > (limit - numerator) / perTick) {
            throw MidiFileError("the song is longer than " +
                                    std::to_string(static_cast<long long>(maxSeconds / 3600.0)) + " hours",
                                offset);
        }
        numerator += delta * perTick;
        lastTick = tick;
    };
    auto frameOf = [&](uint64_t n) {
        // Whole seconds and remainder are scaled apart so that n * sampleRate is never formed; the
        // remainder's product stays below 3.3e16. The result rounds down.
        return (n / denominator) * sampleRate + ((n % denominator) * sampleRate) / denominator;
    };
    for (TimedEvent &te : song.events) {
        advance(te.event.tick, te.event.offset);
        te.seconds = static_cast<double>(numerator) / static_cast<double>(denominator);
        te.frame = frameOf(numerator);
        // Set after the event's own time is fixed, so it applies from this tick on. At 480 ticks
        // per quarter, a change from 500000 to 250000 at tick 480 puts tick 960 at 0.75 seconds.
        // SMPTE files ignore it in advance.
        if (te.event.kind == EventKind::Tempo) tempo = te.event.value;
    }
    uint64_t endTick = 0;
    uint64_t endOffset = 0;
    for (const MidiTrack &t : file.tracks) {
        if (t.endTick >= endTick) {
            endTick = t.endTick;
            endOffset = t.endOffset;
        }
    }
    // The song lasts until the latest track end, which can lie after the last event. If it does
    // not, numerator already stands at the end.
    if (endTick > lastTick) advance(endTick, endOffset);
    song.endSeconds = static_cast<double>(numerator) / static_cast<double>(denominator);
    song.endFrame = frameOf(numerator);
    return song;
}

} // namespace kivmidi
