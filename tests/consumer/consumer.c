/* A C99 program built against kiv the way a user builds one: through the
 * installed CMake package, add_subdirectory or pkg-config. It plays one note of
 * the font given as argument and fails when the output is silent. */
#include <kiv/kiv.h>

#include <stdio.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s FONT.sf2\n", argv[0]);
        return 2;
    }
    kiv *f = kiv_load_filename(argv[1]);
    if (!f) {
        fprintf(stderr, "kiv_consumer_c: cannot load %s\n", argv[1]);
        return 1;
    }
    kiv_set_output(f, KIV_MONO, 44100, 0.0f);
    kiv_note_on(f, 0, 60, 1.0f);
    static float block[4410];
    float peak = 0.0f;
    for (int i = 0; i < 5; ++i) {
        kiv_render_float(f, block, 4410, 0);
        for (int j = 0; j < 4410; ++j) {
            float v = block[j] < 0 ? -block[j] : block[j];
            if (v > peak) peak = v;
        }
    }
    const int voices = kiv_active_voice_count(f);
    kiv_close(f);
    printf("kiv %d.%d.%d C consumer: %d voices, peak %g\n", KIV_VERSION_MAJOR, KIV_VERSION_MINOR,
           KIV_VERSION_PATCH, voices, (double)peak);
    if (!(peak > 0.001f) || voices < 1) {
        fprintf(stderr, "kiv_consumer_c: the note is silent\n");
        return 1;
    }
    return 0;
}
