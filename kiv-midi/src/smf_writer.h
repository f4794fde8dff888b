// A small Standard MIDI File writer: the demo and benchmark song generators and
// the tests build their songs with it.
#ifndef KIV_MIDI_SMF_WRITER_H
#define KIV_MIDI_SMF_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

namespace kivmidi {

// One track: events placed at absolute ticks, in any order; events of one tick
// keep the order in which they were added.
class TrackWriter {
public:
    void noteOn(uint64_t tick, int channel, int key, int velocity);
    void noteOff(uint64_t tick, int channel, int key, int velocity = 0);
    // A note-on at tick and its note-off (a note-on of velocity 0) at tick + length.
    void note(uint64_t tick, uint64_t length, int channel, int key, int velocity);
    void control(uint64_t tick, int channel, int controller, int value);
    void program(uint64_t tick, int channel, int program);
    void pitchBend(uint64_t tick, int channel, int value); // 0..16383, 8192 centre
    void pressure(uint64_t tick, int channel, int value);             // channel pressure
    void keyPressure(uint64_t tick, int channel, int key, int value); // polyphonic key pressure
    void tempo(uint64_t tick, uint32_t microsecondsPerQuarter);
    void text(uint64_t tick, int metaType, const std::string &text); // e.g. 0x03 track name
    // The end-of-track event is placed at the last event or at this tick, whichever is later.
    void endAt(uint64_t tick);

    // The MTrk chunk, with running status.
    std::vector<uint8_t> chunk() const;

private:
    struct Event {
        uint64_t tick;
        std::vector<uint8_t> bytes; // status and data, or FF type length data
    };
    void add(uint64_t tick, std::vector<uint8_t> bytes);
    std::vector<Event> events_;
    uint64_t endTick_ = 0;
};

// The bytes of a file: the MThd header and the tracks.
std::vector<uint8_t> writeMidiFile(int format, uint16_t division, const std::vector<TrackWriter> &tracks);

// A variable-length quantity (values up to 2^28 - 1).
void appendVlq(std::vector<uint8_t> &out, uint32_t value);

} // namespace kivmidi

#endif // KIV_MIDI_SMF_WRITER_H
