// kiv-render's effect options: the reverb and chorus of kiv_effects.h behind
// the player, on by default, and --dry for the library's own mix.
#ifndef KIV_RENDER_EFFECTS_OPTIONS_H
#define KIV_RENDER_EFFECTS_OPTIONS_H

#include "kiv/kiv_effects.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

namespace kivrender {

struct EffectOptions {
    std::string reverb = "hall";   // a reverb preset, or "off"
    std::string chorus = "default"; // a chorus preset, or "off"
    bool dry = false;
};

void addEffectOptions(CLI::App &app, EffectOptions &options);

struct EffectsFree {
    void operator()(kiv_effects *fx) const { kiv_effects_free(fx); }
};
using EffectsPtr = std::unique_ptr<kiv_effects, EffectsFree>;

// The effects unit the options ask for, attached to the player; null when no
// effect is on. Throws std::bad_alloc when memory runs out.
EffectsPtr attachEffects(kiv_midi_player *player, const EffectOptions &options);

} // namespace kivrender

#endif // KIV_RENDER_EFFECTS_OPTIONS_H
