/*
 * render_chord: renders a C major chord with kiv and writes it to a 16-bit
 * stereo WAV file.
 *
 *     render_chord FONT.sf2 OUT.wav [PRESET_INDEX]
 *
 * The chord is held for 1.5 seconds, then released; rendering goes on until
 * the last voice has rung out (at most 4 more seconds). The audio is pulled in
 * blocks of 512 frames, as a sound card callback would pull it, and the
 * program sets up the font the way such a callback needs: a fixed voice pool
 * and one warm-up render of the largest block, so that no later call
 * allocates.
 */
#include "kiv/kiv.h"

#include <stdio.h>
#include <stdlib.h>

enum { SAMPLE_RATE = 44100, BLOCK_FRAMES = 512, CHANNELS = 2 };

static void put_u16(unsigned char *p, unsigned v) {
    p[0] = (unsigned char)(v & 0xFF);
    p[1] = (unsigned char)((v >> 8) & 0xFF);
}

static void put_u32(unsigned char *p, unsigned long v) {
    p[0] = (unsigned char)(v & 0xFF);
    p[1] = (unsigned char)((v >> 8) & 0xFF);
    p[2] = (unsigned char)((v >> 16) & 0xFF);
    p[3] = (unsigned char)((v >> 24) & 0xFF);
}

/* The 44-byte RIFF/WAVE header of a 16-bit PCM file holding data_bytes bytes. */
static int write_wav_header(FILE *out, unsigned long data_bytes) {
    unsigned char h[44];
    h[0] = 'R'; h[1] = 'I'; h[2] = 'F'; h[3] = 'F';
    put_u32(h + 4, 36 + data_bytes);
    h[8] = 'W'; h[9] = 'A'; h[10] = 'V'; h[11] = 'E';
    h[12] = 'f'; h[13] = 'm'; h[14] = 't'; h[15] = ' ';
    put_u32(h + 16, 16);                              /* size of the fmt chunk */
    put_u16(h + 20, 1);                               /* PCM */
    put_u16(h + 22, CHANNELS);
    put_u32(h + 24, SAMPLE_RATE);
    put_u32(h + 28, (unsigned long)SAMPLE_RATE * CHANNELS * 2); /* bytes per second */
    put_u16(h + 32, CHANNELS * 2);                    /* bytes per frame */
    put_u16(h + 34, 16);                              /* bits per sample */
    h[36] = 'd'; h[37] = 'a'; h[38] = 't'; h[39] = 'a';
    put_u32(h + 40, data_bytes);
    return fwrite(h, 1, sizeof h, out) == sizeof h;
}

/* Writes one block as little-endian 16-bit values; returns the peak magnitude. */
static int write_block(FILE *out, const int16_t *block, int values, int *ok) {
    unsigned char bytes[2 * CHANNELS * BLOCK_FRAMES];
    int peak = 0;
    for (int i = 0; i < values; ++i) {
        int v = block[i];
        put_u16(bytes + 2 * i, (unsigned)(uint16_t)block[i]);
        if (v < 0) v = -v;
        if (v > peak) peak = v;
    }
    if (fwrite(bytes, 2, (size_t)values, out) != (size_t)values) *ok = 0;
    return peak;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s FONT.sf2 OUT.wav [PRESET_INDEX]\n", argv[0]);
        return 2;
    }
    const int preset = argc > 3 ? atoi(argv[3]) : 0;

    kiv *f = kiv_load_filename(argv[1]);
    if (!f) {
        fprintf(stderr, "render_chord: cannot load %s as a SoundFont 2 file\n", argv[1]);
        return 1;
    }
    if (preset < 0 || preset >= kiv_get_presetcount(f)) {
        fprintf(stderr, "render_chord: the font has no preset index %d\n", preset);
        kiv_close(f);
        return 1;
    }

    /* Three notes at -6 dB leave headroom for the sum. */
    kiv_set_output(f, KIV_STEREO_INTERLEAVED, SAMPLE_RATE, -6.0f);
    kiv_set_max_voices(f, 32);
    int16_t block[CHANNELS * BLOCK_FRAMES];
    kiv_render_short(f, block, BLOCK_FRAMES, 0); /* sizes the scratch buffer once */

    FILE *out = fopen(argv[2], "wb");
    if (!out) {
        fprintf(stderr, "render_chord: cannot write %s\n", argv[2]);
        kiv_close(f);
        return 1;
    }
    int ok = write_wav_header(out, 0); /* the sizes are written at the end */

    static const int chord[] = {60, 64, 67};
    for (int i = 0; i < 3; ++i) kiv_note_on(f, preset, chord[i], 0.8f);

    const long hold_frames = SAMPLE_RATE * 3L / 2;
    const long max_frames = hold_frames + SAMPLE_RATE * 4L;
    long frames = 0;
    int peak = 0;
    int released = 0;
    while (frames < max_frames) {
        if (!released && frames >= hold_frames) {
            kiv_note_off_all(f);
            released = 1;
        } else if (released && kiv_active_voice_count(f) == 0) {
            break;
        }
        kiv_render_short(f, block, BLOCK_FRAMES, 0);
        int p = write_block(out, block, CHANNELS * BLOCK_FRAMES, &ok);
        if (p > peak) peak = p;
        frames += BLOCK_FRAMES;
    }

    const unsigned long data_bytes = (unsigned long)frames * CHANNELS * 2;
    if (fseek(out, 0, SEEK_SET) != 0 || !write_wav_header(out, data_bytes)) ok = 0;
    if (fclose(out) != 0) ok = 0;
    kiv_close(f);
    if (!ok) {
        fprintf(stderr, "render_chord: writing %s failed\n", argv[2]);
        return 1;
    }
    printf("%s: %ld frames (%.2f s), peak %d of 32767\n", argv[2], frames, (double)frames / SAMPLE_RATE, peak);
    return 0;
}
