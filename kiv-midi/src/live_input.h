// Live MIDI input: a byte-stream parser that keeps its state across calls, and
// a fixed-size queue of the messages it produces, each due at a frame offset
// within the render calls to come. Nothing here allocates.
#ifndef KIV_MIDI_LIVE_INPUT_H
#define KIV_MIDI_LIVE_INPUT_H

#include <cstddef>
#include <cstdint>

namespace kivmidi {

struct LiveMessage {
    uint32_t offset; // frames from the start of the next render call
    uint8_t status;  // a channel voice status, or kResetStatus
    uint8_t data1;
    uint8_t data2;
};

// Status byte of a queued GM, GS or XG reset (a value no channel message uses).
constexpr uint8_t kResetStatus = 0xF0;

// Turns raw bytes into complete messages: running status, SysEx skipped but for
// the reset messages, system common skipped, realtime bytes ignored anywhere.
class MidiByteParser {
public:
    // Feeds one byte; returns true when it completed a message, stored in out.
    bool feed(uint8_t byte, LiveMessage &out);

private:
    bool endSysex(LiveMessage &out);

    uint8_t running_ = 0;   // channel status in force; 0 when none
    uint8_t data_[2] = {};  // data bytes of the message being gathered
    uint8_t have_ = 0;      // data bytes gathered
    uint8_t skip_ = 0;      // data bytes of a system common message still to skip
    bool inSysex_ = false;
    uint8_t sysex_[12] = {}; // the first bytes of the SysEx body, enough to tell a reset
    uint32_t sysexLength_ = 0;
};

// Messages ordered by offset, and by arrival among equal offsets.
class LiveQueue {
public:
    static constexpr size_t kCapacity = 4096;

    bool push(const LiveMessage &message);
    bool empty() const { return head_ == size_; }
    const LiveMessage &front() const { return items_[head_]; }
    void pop() { ++head_; }
    // The next render call starts frames later: the waiting messages move closer.
    void advance(uint32_t frames);
    void clear() { head_ = size_ = 0; }

private:
    LiveMessage items_[kCapacity];
    size_t head_ = 0;
    size_t size_ = 0;
};

} // namespace kivmidi

#endif // KIV_MIDI_LIVE_INPUT_H
