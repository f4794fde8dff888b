/*
 * Declares the reverb and chorus options and turns their parsed values into an effects unit on a
 * player. addEffectOptions must run before the command line is parsed, attachEffects after it and
 * once the player exists, because the unit takes its sample rate from the player.
 */
#include "effects_options.h"

#include <new>

namespace kivrender {

void addEffectOptions(CLI::App &app, EffectOptions &options) {
    // The braces give the value of a bare flag: --reverb means hall, --reverb=plate picks another.
    CLI::Option *reverb =
        app.add_flag("--reverb{hall}", options.reverb, "Reverb preset, or off (default hall; CC 91 sets each channel's send)")
            ->check(CLI::IsMember({"room", "hall", "plate", "cathedral", "off"}))
            ->option_text("[=room|hall|plate|cathedral|off]");
    CLI::Option *chorus =
        app.add_flag("--chorus{default}", options.chorus, "Chorus preset, or off (default default; CC 93 sets each channel's send)")
            ->check(CLI::IsMember({"default", "wide", "off"}))
            ->option_text("[=default|wide|off]");
    app.add_flag("--dry", options.dry, "No reverb and no chorus: the library's own mix, bit for bit")
        ->excludes(reverb)
        ->excludes(chorus);
}

EffectsPtr attachEffects(kiv_midi_player *player, const EffectOptions &options) {
    const bool reverbOn = !options.dry && options.reverb != "off";
    const bool chorusOn = !options.dry && options.chorus != "off";
    if (!reverbOn && !chorusOn) return nullptr;
    EffectsPtr fx(kiv_effects_create(kiv_midi_player_sample_rate(player)));
    if (!fx) throw std::bad_alloc();
    kiv_reverb_settings reverb;
    if (reverbOn && kiv_reverb_preset(options.reverb.c_str(), &reverb)) kiv_effects_set_reverb(fx.get(), &reverb);
    kiv_chorus_settings chorus;
    if (chorusOn && kiv_chorus_preset(options.chorus.c_str(), &chorus)) kiv_effects_set_chorus(fx.get(), &chorus);
    // The player gets a plain pointer while the caller keeps ownership, so the returned unit must
    // outlive the player's use of it.
    kiv_midi_player_set_effects(player, fx.get());
    return fx;
}

} // namespace kivrender
