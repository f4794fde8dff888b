/*
 * Builds a song player on a font record of its own, with one effects unit serving reverb and
 * chorus when either is set, and tears both down again. The constructor hands the unit to the
 * player only after the unit's settings are in place; sounding() asks the voice pool and then the
 * unit, if there is one.
 */
#include "midi_player.h"

#include <new>

namespace kivpy {

MidiPlayer::MidiPlayer(std::shared_ptr<const FontData> data, const PlayerSettings &s)
    : font_(std::move(data), s.model) {
    if (s.maxVoices > 0) kiv_set_max_voices(font_.font(), s.maxVoices);
    player_ = kiv_midi_player_create(font_.font(), static_cast<int32_t>(s.rate), s.mono ? KIV_MONO : KIV_STEREO_INTERLEAVED);
    if (!player_) throw std::bad_alloc();
    kiv_midi_player_set_model(player_, s.model);
    kiv_midi_player_set_interpolation(player_, s.interpolation);
    if (!kiv_midi_player_set_polyphony(player_, s.polyphony)) {
        // A constructor that throws never reaches ~MidiPlayer, so the player is destroyed by hand;
        // font_ is a finished member and closes itself.
        kiv_midi_player_destroy(player_);
        throw std::bad_alloc();
    }
    if (s.reverb || s.chorus) {
        effects_ = kiv_effects_create(static_cast<int32_t>(s.rate));
        if (!effects_) {
            kiv_midi_player_destroy(player_);
            throw std::bad_alloc();
        }
        if (s.reverb) kiv_effects_set_reverb(effects_, &*s.reverb);
        if (s.chorus) kiv_effects_set_chorus(effects_, &*s.chorus);
        kiv_midi_player_set_effects(player_, effects_);
    }
    kiv_midi_player_set_gain(player_, s.gainDB);
    kiv_midi_player_set_velocity_curve(player_, s.velocityCurve);
}

MidiPlayer::~MidiPlayer() {
    // The player borrows the effects unit and the font record: it goes first.
    kiv_midi_player_destroy(player_);
    kiv_effects_free(effects_);
}

bool MidiPlayer::sounding() const {
    return kiv_active_voice_count(font_.font()) > 0 || (effects_ && kiv_effects_ringing(effects_));
}

} // namespace kivpy
