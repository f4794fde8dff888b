// MIDI control-change messages turned into channel operations: bank select,
// the 14-bit volume, expression, pan and data-entry controllers assembled from
// their MSB and LSB halves, the registered parameters for pitch-bend range and
// fine and coarse tuning, and the channel-mode messages.
#include "channels/channels.h"
#include "math/exact_math.h"

#include <math.h>
#include <stdint.h>

namespace {

enum : uint16_t {
    kNoParameter = 0xFFFF,
    kLsbBits = 0x7F,
    kMsbBits = 0x3F80,
};

enum Controller {
    kBankSelectMsb = 0,
    kDataEntryMsb = 6,
    kVolumeMsb = 7,
    kPanMsb = 10,
    kExpressionMsb = 11,
    kBankSelectLsb = 32,
    kDataEntryLsb = 38,
    kVolumeLsb = 39,
    kPanLsb = 42,
    kExpressionLsb = 43,
    kNrpnLsb = 98,
    kNrpnMsb = 99,
    kRpnLsb = 100,
    kRpnMsb = 101,
    kAllSoundOff = 120,
    kResetAllControllers = 121,
    kAllNotesOff = 123,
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
// tuning follows the MSB only.
void dataEntry(kiv *f, int channel, const kiv_channel *c, bool msb, int value) noexcept {
    switch (c->midiRpn) {
    case kPitchBendRange:
        // MSB in semitones, LSB in cents.
        kiv_channel_set_pitchrange(f, channel, static_cast<float>(c->midiData >> 7) +
                                                   0.01f * static_cast<float>(c->midiData & kLsbBits));
        break;
    case kFineTuning:
        // Keeps the whole semitones; the data gives -1 .. 8191/8192 of a semitone.
        kiv_channel_set_tuning(f, channel, truncf(c->tuning) + static_cast<float>(c->midiData - 8192) / 8192.0f);
        break;
    case kCoarseTuning:
        // Keeps the fraction; the data byte gives semitones around 64. The
        // difference is formed in 64 bits so no value overflows.
        if (msb)
            kiv_channel_set_tuning(f, channel, (c->tuning - truncf(c->tuning)) +
                                                   static_cast<float>(static_cast<int64_t>(value) - 64));
        break;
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
    uint32_t v = static_cast<uint32_t>(control_value);
    switch (controller) {
    case kBankSelectMsb:
        // Bit 15 marks an MSB still waiting for its LSB.
        c->bank = static_cast<uint16_t>(v | 0x8000u);
        break;
    case kBankSelectLsb: {
        uint32_t msb = (c->bank & 0x8000u) ? ((static_cast<uint32_t>(c->bank) << 7) & kMsbBits) : 0u;
        c->bank = static_cast<uint16_t>(msb | v);
        break;
    }
    case kDataEntryMsb:
        c->midiData = withMsb(c->midiData, v);
        dataEntry(f, channel, c, true, control_value);
        break;
    case kDataEntryLsb:
        c->midiData = withLsb(c->midiData, v);
        dataEntry(f, channel, c, false, control_value);
        break;
    case kVolumeMsb:
        c->midiVolume = withMsb(c->midiVolume, v);
        updateVolume(f, channel, c);
        break;
    case kVolumeLsb:
        c->midiVolume = withLsb(c->midiVolume, v);
        updateVolume(f, channel, c);
        break;
    case kExpressionMsb:
        c->midiExpression = withMsb(c->midiExpression, v);
        updateVolume(f, channel, c);
        break;
    case kExpressionLsb:
        c->midiExpression = withLsb(c->midiExpression, v);
        updateVolume(f, channel, c);
        break;
    case kPanMsb:
        c->midiPan = withMsb(c->midiPan, v);
        updatePan(f, channel, c);
        break;
    case kPanLsb:
        c->midiPan = withLsb(c->midiPan, v);
        updatePan(f, channel, c);
        break;
    case kNrpnLsb:
    case kNrpnMsb:
        // Non-registered parameters are not supported; selecting one switches
        // data entry off.
        c->midiRpn = kNoParameter;
        break;
    case kRpnLsb:
        c->midiRpn = static_cast<uint16_t>((c->midiRpn == kNoParameter ? 0u : (c->midiRpn & kMsbBits)) | v);
        break;
    case kRpnMsb:
        c->midiRpn = static_cast<uint16_t>((c->midiRpn == kNoParameter ? 0u : (c->midiRpn & kLsbBits)) | (v << 7));
        break;
    case kAllSoundOff:
        kiv_channel_sounds_off_all(f, channel);
        break;
    case kResetAllControllers:
        // The wheel, tuning, preset and parameter selection stay as they are.
        c->midiExpression = 16383;
        c->midiVolume = 16383;
        c->midiPan = 8192;
        c->bank = 0;
        kiv_channel_set_volume(f, channel, 1.0f);
        kiv_channel_set_pan(f, channel, 0.5f);
        kiv_channel_set_pitchrange(f, channel, 2.0f);
        break;
    case kAllNotesOff:
        kiv_channel_note_off_all(f, channel);
        break;
    default:
        break;
    }
}

} // extern "C"
