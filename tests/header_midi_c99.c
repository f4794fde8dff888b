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
