// MIDI control-change messages turned into channel operations: bank select,
// the 14-bit volume, expression, pan and data-entry controllers assembled from
// their MSB and LSB halves, the registered parameters for pitch-bend range and
// fine and coarse tuning, and the channel-mode messages.
#include "channels/channels.h"
#include "ext/font_ext.h"
#include "sf2/sf2_model.h"
#include "math/exact_math.h"

#include <math.h>
#include <stdint.h>

namespace {

enum : uint16_t {
    kNoParameter = 0xFFFF,
    kLsbBits = 0x7F,
    kMsbBits = 0x3F80,
};


enum Parameter { kPitchBendRange = 0, kFineTuning = 1, kCoarseTuning = 2 };

// The value is meant as a 7-bit data byte but is used as given. The shifts and
// ORs run on unsigned 32-bit values, so a negative or oversized value only
// sets the bits it has, and every result is kept in 16 bits.
uint16_t withMsb(uint16_t current, uint32_t value) noexcept {
    return static_cast<uint16_t>((value << 7) | (current & kLsbBits));
}

uint16_t withLsb(uint16_t current, uint32_t value) noexcept {
    return static_cast<uint16_t>(value | (current & kMsbBits));
}

void updateVolume(kiv *f, int channel, const kiv_channel *c) noexcept {
    float level = (c->midiExpression / 16383.0f) * (c->midiVolume / 16383.0f);
    kiv_channel_set_volume(f, channel, kiv_pownf(level, 3));
}

void updatePan(kiv *f, int channel, const kiv_channel *c) noexcept {
    kiv_channel_set_pan(f, channel, c->midiPan / 16383.0f);
}

// Applies midiData to the selected registered parameter. Pitch-bend range and
// fine tuning are recomputed from the whole data value on either half; coarse
// tuning follows the MSB only. The tuning is held as its coarse and fine
// parts, each message replacing its own: a fine tuning of exactly -100 cents
// is a whole semitone, and must not pass for the coarse part of the next.
void dataEntry(kiv *f, int channel, kiv_channel *c, bool msb, int value) noexcept {
    kiv_channel_ext *x = kiv_font_ext_channel(f, channel);
    switch (c->midiRpn) {
    case kPitchBendRange:
        // MSB in semitones, LSB in cents.
        kiv_channel_set_pitchrange(f, channel, static_cast<float>(c->midiData >> 7) +
                                                   0.01f * static_cast<float>(c->midiData & kLsbBits));
        break;
    case kFineTuning: {
        // The data gives -1 .. 8191/8192 of a semitone.
        const float fine = static_cast<float>(c->midiData - 8192) / 8192.0f;
        if (!x) {
            kiv_channel_set_tuning(f, channel, truncf(c->tuning) + fine);
            break;
        }
        x->fineTuning = fine;
        kiv_channel_retune(f, channel, c, x->coarseTuning + x->fineTuning);
        break;
    }
    case kCoarseTuning: {
        // The data byte gives semitones around 64. The difference is formed
        // in 64 bits so no value overflows.
        if (!msb) break;
        const float coarse = static_cast<float>(static_cast<int64_t>(value) - 64);
        if (!x) {
            kiv_channel_set_tuning(f, channel, (c->tuning - truncf(c->tuning)) + coarse);
            break;
        }
        x->coarseTuning = coarse;
        kiv_channel_retune(f, channel, c, x->coarseTuning + x->fineTuning);
        break;
    }
    default:
        // No parameter, the null parameter or one not supported: only stored.
        break;
    }
}

} // namespace

extern "C" {

void kiv_channel_midi_control(kiv *f, int channel, int controller, int control_value) noexcept {
    // Every message creates the channel, whatever the controller.
    kiv_channel *c = kiv_channel_init(f, channel);
    if (!c) return;
    kiv_channel_ext *x = kiv_font_ext_channel(f, channel);
    if (x && controller >= 0 && controller < 128) x->cc[controller] = static_cast<uint8_t>(control_value & 0x7F);
    if (x && kiv_get_model(f) == KIV_MODEL_SF2 && kiv_sf2_midi_control(f, channel, c, x, controller, control_value))
        return;
    uint32_t v = static_cast<uint32_t>(control_value);
    switch (controller) {
    case KIV_CC_BANK_SELECT_MSB:
        // Bit 15 marks an MSB still waiting for its LSB.
        c->bank = static_cast<uint16_t>(v | 0x8000u);
        break;
    case KIV_CC_BANK_SELECT_LSB: {
        uint32_t msb = (c->bank & 0x8000u) ? ((static_cast<uint32_t>(c->bank) << 7) & kMsbBits) : 0u;
        c->bank = static_cast<uint16_t>(msb | v);
        break;
    }
    case KIV_CC_DATA_ENTRY_MSB:
        c->midiData = withMsb(c->midiData, v);
        dataEntry(f, channel, c, true, control_value);
        break;
    case KIV_CC_DATA_ENTRY_LSB:
        c->midiData = withLsb(c->midiData, v);
        dataEntry(f, channel, c, false, control_value);
        break;
    case KIV_CC_VOLUME_MSB:
        c->midiVolume = withMsb(c->midiVolume, v);
        updateVolume(f, channel, c);
        break;
    case KIV_CC_VOLUME_LSB:
        c->midiVolume = withLsb(c->midiVolume, v);
        updateVolume(f, channel, c);
        break;
    case KIV_CC_EXPRESSION_MSB:
        c->midiExpression = withMsb(c->midiExpression, v);
        updateVolume(f, channel, c);
        break;
    case KIV_CC_EXPRESSION_LSB:
        c->midiExpression = withLsb(c->midiExpression, v);
        updateVolume(f, channel, c);
        break;
    case KIV_CC_PAN_MSB:
        c->midiPan = withMsb(c->midiPan, v);
        updatePan(f, channel, c);
        break;
    case KIV_CC_PAN_LSB:
        c->midiPan = withLsb(c->midiPan, v);
        updatePan(f, channel, c);
        break;
    case KIV_CC_NRPN_LSB:
    case KIV_CC_NRPN_MSB:
        // Non-registered parameters are not supported; selecting one switches
        // data entry off.
        c->midiRpn = kNoParameter;
        break;
    case KIV_CC_RPN_LSB:
        c->midiRpn = static_cast<uint16_t>((c->midiRpn == kNoParameter ? 0u : (c->midiRpn & kMsbBits)) | v);
        break;
    case KIV_CC_RPN_MSB:
        c->midiRpn = static_cast<uint16_t>((c->midiRpn == kNoParameter ? 0u : (c->midiRpn & kLsbBits)) | (v << 7));
        break;
    case KIV_CC_ALL_SOUND_OFF:
        kiv_channel_sounds_off_all(f, channel);
        break;
    case KIV_CC_RESET_ALL_CONTROLLERS:
        // The wheel, tuning, preset and parameter selection stay as they are.
        c->midiExpression = 16383;
        c->midiVolume = 16383;
        c->midiPan = 8192;
        c->bank = 0;
        kiv_channel_set_volume(f, channel, 1.0f);
        kiv_channel_set_pan(f, channel, 0.5f);
        kiv_channel_set_pitchrange(f, channel, 2.0f);
        break;
    case KIV_CC_ALL_NOTES_OFF:
        kiv_channel_note_off_all(f, channel);
        break;
    default:
        break;
    }
}

} // extern "C"
