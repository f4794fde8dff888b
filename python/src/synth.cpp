#include "synth.h"

#include <type_traits>

namespace kivpy {

namespace {

// Rendered in calls of this many frames, as a whole song is.
constexpr uint64_t kBlockFrames = 4096;
// Fed to the player in pieces no larger than its queue of live messages can
// take (4096, and a byte makes at most one message), each applied at once.
constexpr size_t kFeedBytes = 2048;

} // namespace

Synth::Synth(std::shared_ptr<const FontData> data, const PlayerSettings &settings)
    : player_(std::move(data), settings), rate_(settings.rate), mono_(settings.mono) {
    kiv_midi_player_set_program_hook(player_.get(), onMissingProgram, this);
}

void Synth::onMissingProgram(void *user, int32_t, int32_t, int32_t, int32_t) {
    static_cast<Synth *>(user)->missingProgram_ = true;
}

void Synth::midi(const uint8_t *data, size_t size) {
    for (size_t done = 0; done < size; done += kFeedBytes) {
        const size_t n = size - done < kFeedBytes ? size - done : kFeedBytes;
        kiv_midi_player_midi(player_.get(), data + done, n, 0);
        kiv_midi_player_flush_midi(player_.get());
    }
}

bool Synth::program(int channel, int program, int bank) {
    uint8_t bytes[7];
    size_t n = 0;
    if (bank >= 0) {
        // Bank select as the channels read it: the MSB alone selects banks
        // 0..127, MSB and LSB together MSB x 128 + LSB.
        bytes[n++] = static_cast<uint8_t>(0xB0 | channel);
        bytes[n++] = 0;
        if (bank < 128) {
            bytes[n++] = static_cast<uint8_t>(bank);
        } else {
            bytes[n++] = static_cast<uint8_t>(bank >> 7);
            bytes[n++] = 32;
            bytes[n++] = static_cast<uint8_t>(bank & 0x7F);
        }
    }
    bytes[n++] = static_cast<uint8_t>(0xC0 | channel);
    bytes[n++] = static_cast<uint8_t>(program);
    missingProgram_ = false;
    midi(bytes, n);
    return !missingProgram_;
}

void Synth::allNotesOff() {
    // Controller 123 (all notes off) on every channel also drops the note-offs the pedals held.
    for (uint8_t channel = 0; channel < 16; ++channel) {
        const uint8_t message[3] = {static_cast<uint8_t>(0xB0 | channel), 123, 0};
        midi(message, sizeof message);
    }
}

void Synth::reset() { kiv_midi_player_reset_channels(player_.get()); }

int Synth::activeVoices() const { return kiv_active_voice_count(player_.font()); }

const char *Synth::model() const { return kiv_model_name(kiv_midi_player_get_model(player_.get())); }

const char *Synth::interpolation() const {
    return kiv_interpolation_name(kiv_midi_player_get_interpolation(player_.get()));
}

template <typename Sample> void Synth::renderBlocks(Sample *out, uint64_t frames) {
    const size_t step = mono_ ? 1 : 2;
    for (uint64_t done = 0; done < frames;) {
        const uint64_t n = frames - done < kBlockFrames ? frames - done : kBlockFrames;
        Sample *at = out + done * step;
        if constexpr (std::is_same<Sample, float>::value) {
            kiv_midi_player_render_float(player_.get(), at, static_cast<int32_t>(n));
        } else {
            kiv_midi_player_render_short(player_.get(), at, static_cast<int32_t>(n));
        }
        done += n;
    }
}

void Synth::render(float *out, uint64_t frames) { renderBlocks(out, frames); }
void Synth::render(int16_t *out, uint64_t frames) { renderBlocks(out, frames); }

} // namespace kivpy
