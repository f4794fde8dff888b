#include "live_input.h"

#include <cstring>

namespace kivmidi {

namespace {

// Data bytes that follow a channel status.
uint8_t dataLength(uint8_t status) {
    const uint8_t kind = status & 0xF0;
    return (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
}

// The body of a SysEx message (between F0 and F7) that resets the channels:
// GM system on (and GM2 on), the GS reset and the XG system on. The device byte
// may be anything.
bool isReset(const uint8_t *body, uint32_t length) {
    if (length == 4 && body[0] == 0x7E && body[2] == 0x09 && (body[3] == 0x01 || body[3] == 0x03)) return true;
    static const uint8_t kGs[] = {0x41, 0x00, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41};
    if (length == sizeof kGs && body[0] == kGs[0] && std::memcmp(body + 2, kGs + 2, sizeof kGs - 2) == 0) return true;
    static const uint8_t kXg[] = {0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00};
    return length == sizeof kXg && body[0] == kXg[0] && (body[1] & 0xF0) == 0x10 &&
           std::memcmp(body + 2, kXg + 2, sizeof kXg - 2) == 0;
}

} // namespace

bool MidiByteParser::endSysex(LiveMessage &out) {
    inSysex_ = false;
    if (!isReset(sysex_, sysexLength_)) return false;
    out.status = kResetStatus;
    out.data1 = out.data2 = 0;
    return true;
}

bool MidiByteParser::feed(uint8_t byte, LiveMessage &out) {
    if (byte >= 0xF8) return false; // realtime: clock, start, stop, active sensing, reset
    if (byte & 0x80) {
        // Any status byte ends a SysEx; only F7 ends it properly.
        const bool wasSysex = inSysex_;
        inSysex_ = false;
        have_ = 0;
        skip_ = 0;
        if (byte == 0xF7) return wasSysex && endSysex(out);
        if (byte < 0xF0) {
            running_ = byte;
            return false;
        }
        // System messages cancel running status.
        running_ = 0;
        if (byte == 0xF0) {
            inSysex_ = true;
            sysexLength_ = 0;
        } else if (byte == 0xF1 || byte == 0xF3) {
            skip_ = 1;
        } else if (byte == 0xF2) {
            skip_ = 2;
        }
        return false;
    }
    if (inSysex_) {
        if (sysexLength_ < sizeof sysex_) sysex_[sysexLength_] = byte;
        if (sysexLength_ != UINT32_MAX) ++sysexLength_;
        return false;
    }
    if (skip_ > 0) {
        --skip_;
        return false;
    }
    if (running_ == 0) return false; // a stray data byte
    data_[have_++] = byte;
    if (have_ < dataLength(running_)) return false;
    have_ = 0;
    out.status = running_;
    out.data1 = data_[0];
    out.data2 = dataLength(running_) == 2 ? data_[1] : 0;
    return true;
}

bool LiveQueue::push(const LiveMessage &message) {
    if (head_ > 0 && size_ == kCapacity) {
        std::memmove(items_, items_ + head_, (size_ - head_) * sizeof(LiveMessage));
        size_ -= head_;
        head_ = 0;
    }
    if (size_ == kCapacity) return false;
    // Messages come mostly in offset order; a smaller offset slides in after
    // the last message due at or before it.
    size_t at = size_;
    while (at > head_ && items_[at - 1].offset > message.offset) --at;
    std::memmove(items_ + at + 1, items_ + at, (size_ - at) * sizeof(LiveMessage));
    items_[at] = message;
    ++size_;
    return true;
}

void LiveQueue::advance(uint32_t frames) {
    if (head_ == size_) {
        head_ = size_ = 0;
        return;
    }
    for (size_t i = head_; i < size_; ++i) items_[i].offset = items_[i].offset > frames ? items_[i].offset - frames : 0;
}

} // namespace kivmidi
