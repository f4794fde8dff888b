// MIDI channels: the channel table and the voice set-up hook it installs.
#ifndef KIV_CHANNELS_H
#define KIV_CHANNELS_H

#include "voice/voice.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Channels ------------------------------------------------------------------

// The MIDI controller numbers the channel layer acts on itself.
enum kiv_controller {
    KIV_CC_BANK_SELECT_MSB = 0,
    KIV_CC_MODULATION = 1,
    KIV_CC_DATA_ENTRY_MSB = 6,
    KIV_CC_VOLUME_MSB = 7,
    KIV_CC_PAN_MSB = 10,
    KIV_CC_EXPRESSION_MSB = 11,
    KIV_CC_BANK_SELECT_LSB = 32,
    KIV_CC_DATA_ENTRY_LSB = 38,
    KIV_CC_VOLUME_LSB = 39,
    KIV_CC_PAN_LSB = 42,
    KIV_CC_EXPRESSION_LSB = 43,
    KIV_CC_NRPN_LSB = 98,
    KIV_CC_NRPN_MSB = 99,
    KIV_CC_RPN_LSB = 100,
    KIV_CC_RPN_MSB = 101,
    KIV_CC_ALL_SOUND_OFF = 120,
    KIV_CC_RESET_ALL_CONTROLLERS = 121,
    KIV_CC_ALL_NOTES_OFF = 123,
};

// The channel's record, creating the table and channels 0..ch when needed.
// Returns null for a negative channel or when the table cannot be grown.
kiv_channel *kiv_channel_init(kiv *f, int channel) KIV_NOEXCEPT;
void kiv_channel_setup_voice(kiv *f, kiv_voice *v) KIV_NOEXCEPT;
void kiv_channel_applypitch(kiv *f, int channel, kiv_channel *c) KIV_NOEXCEPT;
// Constant-power pan of the basic model; p is the region's pan plus the
// channel's offset and is held to the ends of -0.5..0.5.
void kiv_channel_pan_voice(kiv_voice *v, float p) KIV_NOEXCEPT;
// Sets the channel's tuning in semitones and re-pitches its voices, leaving
// the parts that fine and coarse tuning messages keep as they are.
void kiv_channel_retune(kiv *f, int channel, kiv_channel *c, float tuning) KIV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif // KIV_CHANNELS_H
