/*
 * Builds the bytes of a Standard MIDI File in memory. The event methods of TrackWriter encode
 * their messages with full status bytes and hand them to add, which just stores them. Sorting,
 * delta times and running status wait until chunk runs, so events can be added in whatever tick
 * order suits the caller. writeMidiFile puts the header first and appends the chunk of each track
 * in list order.
 */
#include "smf_writer.h"

#include <algorithm>
#include <stdexcept>

namespace kivmidi {

namespace {

// A value outside 0..127 wraps instead of failing (128 becomes 0), which keeps bit 7 clear so that
// a data byte can't be taken for a status byte.
uint8_t data7(int value) { return static_cast<uint8_t>(value & 0x7F); }

// The channel wraps the same way: 16 becomes 0 and cannot spill into the message kind in the upper
// four bits.
uint8_t status(int kind, int channel) { return static_cast<uint8_t>(kind | (channel & 0x0F)); }

void appendU32(std::vector<uint8_t> &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

} // namespace

void appendVlq(std::vector<uint8_t> &out, uint32_t value) {
    if (value > 0x0FFFFFFF) throw std::invalid_argument("variable-length quantity above 2^28 - 1");
    // Four groups of 7 bits hold exactly the 28 bits admitted above. Groups are collected lowest
    // first and written highest first, with bit 7 set on those that have a successor: 200 gives
    // the groups 0x48 and 0x01 and goes out as 81 48.
    uint8_t groups[4];
    int n = 0;
    do {
        groups[n++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (n > 1) out.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
    out.push_back(groups[0]);
}

void TrackWriter::add(uint64_t tick, std::vector<uint8_t> bytes) { events_.push_back(Event{tick, std::move(bytes)}); }

void TrackWriter::noteOn(uint64_t tick, int channel, int key, int velocity) {
    add(tick, {status(0x90, channel), data7(key), data7(velocity)});
}
void TrackWriter::noteOff(uint64_t tick, int channel, int key, int velocity) {
    add(tick, {status(0x80, channel), data7(key), data7(velocity)});
}
void TrackWriter::note(uint64_t tick, uint64_t length, int channel, int key, int velocity) {
    noteOn(tick, channel, key, velocity);
    // Ending with a note-on of velocity 0 keeps the same status byte, which running status can
    // then leave out.
    noteOn(tick + length, channel, key, 0);
}
void TrackWriter::control(uint64_t tick, int channel, int controller, int value) {
    add(tick, {status(0xB0, channel), data7(controller), data7(value)});
}
void TrackWriter::program(uint64_t tick, int channel, int program) {
    add(tick, {status(0xC0, channel), data7(program)});
}
void TrackWriter::pitchBend(uint64_t tick, int channel, int value) {
    // The low seven bits go first: the centre, 8192, becomes 00 40.
    add(tick, {status(0xE0, channel), data7(value), data7(value >> 7)});
}
void TrackWriter::pressure(uint64_t tick, int channel, int value) {
    add(tick, {status(0xD0, channel), data7(value)});
}
void TrackWriter::keyPressure(uint64_t tick, int channel, int key, int value) {
    add(tick, {status(0xA0, channel), data7(key), data7(value)});
}
void TrackWriter::tempo(uint64_t tick, uint32_t us) {
    add(tick,
        {0xFF, 0x51, 0x03, static_cast<uint8_t>(us >> 16), static_cast<uint8_t>(us >> 8), static_cast<uint8_t>(us)});
}
void TrackWriter::text(uint64_t tick, int metaType, const std::string &text) {
    std::vector<uint8_t> bytes = {0xFF, static_cast<uint8_t>(metaType & 0x7F)};
    appendVlq(bytes, static_cast<uint32_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    add(tick, std::move(bytes));
}
void TrackWriter::endAt(uint64_t tick) { endTick_ = std::max(endTick_, tick); }

std::vector<uint8_t> TrackWriter::chunk() const {
    std::vector<Event> sorted = events_;
    // The sort must be stable, or a note of length 0 could have its end written ahead of its
    // start.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Event &a, const Event &b) { return a.tick < b.tick; });
    std::vector<uint8_t> body;
    uint64_t tick = 0;
    uint8_t running = 0;
    for (const Event &e : sorted) {
        appendVlq(body, static_cast<uint32_t>(e.tick - tick));
        tick = e.tick;
        const uint8_t s = e.bytes[0];
        // running starts at 0, which equals no channel status, so the first channel message is
        // written in full.
        if (s < 0xF0 && s == running) {
            body.insert(body.end(), e.bytes.begin() + 1, e.bytes.end());
        } else {
            body.insert(body.end(), e.bytes.begin(), e.bytes.end());
            running = s < 0xF0 ? s : running;
        }
    }
    // Taking the larger tick keeps the unsigned subtraction from wrapping when endAt named a tick
    // before the last event.
    appendVlq(body, static_cast<uint32_t>(std::max(endTick_, tick) - tick));
    body.insert(body.end(), {0xFF, 0x2F, 0x00});

    std::vector<uint8_t> out = {'M', 'T', 'r', 'k'};
    // The length precedes the data, so the body has to be complete before the chunk can be put
    // together.
    appendU32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> writeMidiFile(int format, uint16_t division, const std::vector<TrackWriter> &tracks) {
    std::vector<uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    out.push_back(static_cast<uint8_t>(format >> 8));
    out.push_back(static_cast<uint8_t>(format));
    out.push_back(static_cast<uint8_t>(tracks.size() >> 8));
    out.push_back(static_cast<uint8_t>(tracks.size()));
    out.push_back(static_cast<uint8_t>(division >> 8));
    out.push_back(static_cast<uint8_t>(division));
    for (const TrackWriter &t : tracks) {
        const std::vector<uint8_t> c = t.chunk();
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

} // namespace kivmidi
