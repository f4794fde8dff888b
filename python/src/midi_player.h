// A kiv_midi player over shared font data, with its own font record and,
// when reverb or chorus is on, its own effects unit: the set-up kiv-render
// makes for a song, in the same order, so the samples are the same.
#ifndef KIV_PYTHON_MIDI_PLAYER_H
#define KIV_PYTHON_MIDI_PLAYER_H

#include "font_data.h"

#include "kiv/kiv_effects.h"
#include "kiv/kiv_midi.h"

#include <optional>

namespace kivpy {

struct PlayerSettings {
    uint32_t rate = 44100;
    bool mono = false;
    float gainDB = -6.0f;     // kiv-render's default
    int maxVoices = 0;        // 0: the voice pool is fixed at the polyphony
    int polyphony = KIV_MIDI_DEFAULT_POLYPHONY;
    int velocityCurve = KIV_MIDI_VELOCITY_SF2;
    kiv_model model = KIV_DEFAULT_MODEL;
    kiv_interpolation interpolation = KIV_INTERPOLATION_AUTO; // AUTO: the model's own
    std::optional<kiv_reverb_settings> reverb; // none: no reverb
    std::optional<kiv_chorus_settings> chorus; // none: no chorus
};

class MidiPlayer {
public:
    // Throws std::bad_alloc when memory runs out.
    MidiPlayer(std::shared_ptr<const FontData> data, const PlayerSettings &settings);
    ~MidiPlayer();
    MidiPlayer(const MidiPlayer &) = delete;
    MidiPlayer &operator=(const MidiPlayer &) = delete;

    kiv_midi_player *get() const { return player_; }
    kiv *font() const { return font_.font(); }
    int channels() const { return kiv_midi_player_channel_count(player_); }
    // Voices or an effect tail still sound.
    bool sounding() const;

private:
    Player font_;
    kiv_effects *effects_ = nullptr;
    kiv_midi_player *player_ = nullptr;
};

} // namespace kivpy

#endif
