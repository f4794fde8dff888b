/* Renders a song through a font the way the browser module's offline render
 * does (kiv_midi's player, 4096-frame calls, the same settings), and writes
 * the interleaved stereo float samples to standard output. The browser tests
 * compare the page's render with this one bit for bit.
 *   kiv-web-render FONT.sf2 SONG.mid [RATE [MODEL [INTERPOLATION]]] > samples.f32
 * MODEL is sf2 or basic (the players' default when not given), INTERPOLATION
 * linear, cubic, sinc or auto (the model's own, the default).
 * With KIV_WEB_RENDER_TIME set, it also prints the seconds taken by loading
 * and by rendering on standard error (for the benchmark). */
#include "kiv/kiv.h"
#include "kiv/kiv_ext.h"
#include "kiv/kiv_midi.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { RENDER_FRAMES = 4096 };

static double now(void) {
    struct timespec t;
    timespec_get(&t, TIME_UTC);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static unsigned char *read_file(const char *path, long *size) {
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    unsigned char *data = NULL;
    if (fseek(f, 0, SEEK_END) == 0 && (*size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        data = malloc(*size > 0 ? (size_t)*size : 1);
        if (data && fread(data, 1, (size_t)*size, f) != (size_t)*size) {
            free(data);
            data = NULL;
        }
    }
    fclose(f);
    return data;
}

int main(int argc, char **argv) {
    if (argc < 3 || argc > 6) {
        fprintf(stderr, "usage: kiv-web-render FONT.sf2 SONG.mid [RATE [MODEL [INTERPOLATION]]] > samples.f32\n");
        return 2;
    }
    const int rate = argc >= 4 ? atoi(argv[3]) : 44100;
    const kiv_model model = argc >= 5 ? kiv_model_from_name(argv[4]) : KIV_DEFAULT_MODEL;
    if (model < 0) {
        fprintf(stderr, "kiv-web-render: unknown model %s (sf2 or basic)\n", argv[4]);
        return 2;
    }
    const kiv_interpolation interpolation = argc == 6 ? kiv_interpolation_from_name(argv[5]) : KIV_INTERPOLATION_AUTO;
    if (interpolation < KIV_INTERPOLATION_AUTO) {
        fprintf(stderr, "kiv-web-render: unknown interpolation %s (linear, cubic, sinc or auto)\n", argv[5]);
        return 2;
    }
    long fontSize = 0, songSize = 0;
    unsigned char *fontBytes = read_file(argv[1], &fontSize);
    unsigned char *songBytes = read_file(argv[2], &songSize);
    if (!fontBytes || !songBytes || fontSize > 0x7fffffffL) {
        fprintf(stderr, "kiv-web-render: cannot read %s\n", fontBytes ? argv[2] : argv[1]);
        return 1;
    }
    const double start = now();
    kiv *font = kiv_load_memory(fontBytes, (int32_t)fontSize);
    kiv_midi_error error;
    kiv_midi_song *song = kiv_midi_song_load_memory(songBytes, (size_t)songSize, &error);
    if (!font || !song) {
        fprintf(stderr, "kiv-web-render: %s\n", font ? error.message : "cannot load the font");
        return 1;
    }
    kiv_midi_player *player = kiv_midi_player_create(font, rate, KIV_STEREO_INTERLEAVED);
    if (!player) {
        fprintf(stderr, "kiv-web-render: cannot play at %d Hz\n", rate);
        return 1;
    }
    kiv_midi_player_set_model(player, model);
    kiv_midi_player_set_interpolation(player, interpolation);
    kiv_midi_player_set_gain(player, 0.0f);
    kiv_midi_player_set_tail(player, 10.0);
    kiv_midi_player_set_song(player, song);
    const double loaded = now();
    double rendering = 0.0;
    static float block[2 * RENDER_FRAMES];
    while (!kiv_midi_player_finished(player)) {
        const double t = now();
        int32_t n = kiv_midi_player_render_float(player, block, RENDER_FRAMES);
        rendering += now() - t;
        if (n <= 0) break;
        if (fwrite(block, sizeof(float), 2 * (size_t)n, stdout) != 2 * (size_t)n) {
            fprintf(stderr, "kiv-web-render: cannot write the samples\n");
            return 1;
        }
    }
    if (getenv("KIV_WEB_RENDER_TIME")) fprintf(stderr, "load %.6f render %.6f\n", loaded - start, rendering);
    kiv_midi_player_destroy(player);
    kiv_midi_song_free(song);
    kiv_close(font);
    free(fontBytes);
    free(songBytes);
    return fflush(stdout) == 0 ? 0 : 1;
}
