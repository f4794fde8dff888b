#include "synth.h"

#include <type_traits>

namespace kivpy {

namespace {

// Rendered in calls of this many frames, like kiv-render, so that a long
// render needs no scratch buffer of its length.
constexpr uint64_t kBlockFrames = 4096;

int dataBytes(uint8_t status) {
    const uint8_t kind = status & 0xF0;
    return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
}

} // namespace

Synth::Synth(std::shared_ptr<const FontData> data, uint32_t rate, bool mono, float gainDB, int maxVoices)
    : player_(std::move(data)), rate_(rate), mono_(mono) {
    kiv_set_output(player_.font(), mono ? KIV_MONO : KIV_STEREO_INTERLEAVED, static_cast<int32_t>(rate), gainDB);
    if (maxVoices > 0) kiv_set_max_voices(player_.font(), maxVoices);
    song_.reset(new kivrender::SongPlayer(player_.font()));
}

void Synth::message(std::initializer_list<uint8_t> bytes) {
    const uint8_t *b = bytes.begin();
    kivmidi::MidiEvent e;
    e.channel = b[0] & 0x0F;
    e.data1 = bytes.size() > 1 ? b[1] : 0;
    e.data2 = bytes.size() > 2 ? b[2] : 0;
    switch (b[0] & 0xF0) {
    case 0x80: e.kind = kivmidi::EventKind::NoteOff; break;
    case 0x90: e.kind = kivmidi::EventKind::NoteOn; break;
    case 0xA0: e.kind = kivmidi::EventKind::PolyPressure; break;
    case 0xB0: e.kind = kivmidi::EventKind::ControlChange; break;
    case 0xC0: e.kind = kivmidi::EventKind::ProgramChange; break;
    case 0xD0: e.kind = kivmidi::EventKind::ChannelPressure; break;
    default:
        e.kind = kivmidi::EventKind::PitchBend;
        e.value = static_cast<uint32_t>(e.data1) | static_cast<uint32_t>(e.data2) << 7;
        break;
    }
    song_->apply(e);
}

void Synth::dispatch() {
    if (dataBytes(status_) == 1) {
        message({status_, data_[0]});
    } else {
        message({status_, data_[0], data_[1]});
    }
}

void Synth::bytes(const uint8_t *data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (b >= 0xF8) continue; // real-time bytes may come anywhere, even inside a message
        if (b >= 0x80) {
            inSysEx_ = b == 0xF0;
            have_ = 0;
            if (b < 0xF0) {
                status_ = b;
                skip_ = 0;
            } else {
                // System common messages end running status.
                status_ = 0;
                skip_ = b == 0xF2 ? 2 : (b == 0xF1 || b == 0xF3) ? 1 : 0;
            }
            continue;
        }
        if (inSysEx_) continue;
        if (skip_ > 0) {
            --skip_;
            continue;
        }
        if (status_ == 0) continue; // data without a status: nothing to apply it to
        data_[have_++] = b;
        if (have_ == dataBytes(status_)) {
            dispatch();
            have_ = 0;
        }
    }
}

bool Synth::program(int channel, int program, int bank) {
    if (bank >= 0) kiv_channel_set_bank(player_.font(), channel, bank);
    // The drum channel looks in the drum banks first, as in a song.
    return kiv_channel_set_presetnumber(player_.font(), channel, program, channel == 9) != 0;
}

void Synth::allNotesOff() { song_->finish(); }

void Synth::reset() {
    kiv_reset(player_.font());
    status_ = 0;
    have_ = 0;
    inSysEx_ = false;
    skip_ = 0;
    song_.reset(new kivrender::SongPlayer(player_.font()));
}

int Synth::activeVoices() const { return kiv_active_voice_count(player_.font()); }

template <typename Sample> void Synth::renderBlocks(Sample *out, uint64_t frames) {
    const size_t step = mono_ ? 1 : 2;
    for (uint64_t done = 0; done < frames;) {
        const uint64_t n = frames - done < kBlockFrames ? frames - done : kBlockFrames;
        Sample *at = out + done * step;
        if constexpr (std::is_same<Sample, float>::value) {
            kiv_render_float(player_.font(), at, static_cast<int32_t>(n), 0);
        } else {
            kiv_render_short(player_.font(), at, static_cast<int32_t>(n), 0);
        }
        done += n;
    }
}

void Synth::render(float *out, uint64_t frames) { renderBlocks(out, frames); }
void Synth::render(int16_t *out, uint64_t frames) { renderBlocks(out, frames); }

} // namespace kivpy
