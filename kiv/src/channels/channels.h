// MIDI channels: the channel table and the voice set-up hook it installs.
#ifndef KIV_CHANNELS_H
#define KIV_CHANNELS_H

#include "voice/voice.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Channels ------------------------------------------------------------------

// The channel's record, creating the table and channels 0..ch when needed.
// Returns null for a negative channel or when the table cannot be grown.
kiv_channel *kiv_channel_init(kiv *f, int channel) KIV_NOEXCEPT;
void kiv_channel_setup_voice(kiv *f, kiv_voice *v) KIV_NOEXCEPT;
void kiv_channel_applypitch(kiv *f, int channel, kiv_channel *c) KIV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif // KIV_CHANNELS_H
