/* A C99 program built against kiv_midi the way a user builds one: through the
 * installed CMake package, add_subdirectory or pkg-config. It plays a MIDI file
 * through the font given as argument, to the end of its tail, and fails when
 * the output is silent or the song does not end. */
#include <kiv/kiv.h>
#include <kiv/kiv_midi.h>

#include <stdio.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s FONT.sf2 SONG.mid\n", argv[0]);
        return 2;
    }
    kiv *font = kiv_load_filename(argv[1]);
    kiv_midi_error error;
    kiv_midi_song *song = kiv_midi_song_load_file(argv[2], &error);
    if (!font || !song) {
        fprintf(stderr, "kiv_consumer_midi_c: cannot load %s\n", song ? argv[1] : error.message);
        kiv_close(font);
        return 1;
    }
    kiv_midi_player *player = kiv_midi_player_create(font, 22050, KIV_STEREO_INTERLEAVED);
    if (!player || !kiv_midi_player_set_song(player, song)) {
        fprintf(stderr, "kiv_consumer_midi_c: no player\n");
        return 1;
    }
    static int16_t block[2 * 1000];
    long frames = 0;
    for (int i = 0; i < 100000 && !kiv_midi_player_finished(player); ++i)
        frames += kiv_midi_player_render_short(player, block, 1000);
    const float peak = kiv_midi_player_peak(player);
    const int finished = kiv_midi_player_finished(player);
    printf("kiv_midi C consumer: %.2f s of %.2f s, peak %g, %d voices at most\n", frames / 22050.0,
           kiv_midi_song_length(song), (double)peak, (int)kiv_midi_player_peak_voices(player));
    kiv_midi_player_destroy(player);
    kiv_midi_song_free(song);
    kiv_close(font);
    if (!(peak > 0.001f) || !finished) {
        fprintf(stderr, "kiv_consumer_midi_c: the song is silent or never ends\n");
        return 1;
    }
    return 0;
}
