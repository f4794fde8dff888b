/* kiv_midi's public header compiles as C99, and its callback types take plain C functions. */
#include "kiv/kiv_midi.h"

static void onProgram(void *user, int32_t channel, int32_t bank, int32_t program, int32_t preset_index) {
    (void)user;
    (void)channel;
    (void)bank;
    (void)program;
    (void)preset_index;
}

static void onMix(void *user, kiv_midi_player *player, float *mix, int32_t frames, int32_t channels) {
    (void)user;
    (void)player;
    (void)mix;
    (void)frames;
    (void)channels;
}

void kiv_midi_header_c99_hooks(kiv_midi_player *player) {
    kiv_midi_error error = {-1, {0}};
    (void)error;
    kiv_midi_player_set_program_hook(player, onProgram, 0);
    kiv_midi_player_set_mix_hook(player, onMix, 0);
}

/* The effects' header too, with its settings records initialized by field name. */
#include "kiv/kiv_effects.h"

void kiv_effects_header_c99(kiv_midi_player *player) {
    const kiv_reverb_settings reverb = {.roomSize = 0.5f, .damping = 0.5f, .width = 1.0f, .level = 0.3f, .preDelay = 0.01f};
    const kiv_chorus_settings chorus = {.voices = 3, .rate = 0.3f, .depth = 6.0f, .level = 0.5f};
    kiv_effects *fx = kiv_effects_create(44100);
    kiv_effects_set_reverb(fx, &reverb);
    kiv_effects_set_chorus(fx, &chorus);
    kiv_midi_player_set_effects(player, fx);
    kiv_midi_player_set_effects(player, 0);
    kiv_effects_free(fx);
}
