// A C++ program built against kiv as a user builds one. It plays a note through
// a MIDI channel into 16-bit stereo and fails when the output is silent.
#include <kiv/kiv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {
struct FontCloser {
    void operator()(kiv *f) const noexcept { kiv_close(f); }
};
} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FONT.sf2\n", argv[0]);
        return 2;
    }
    std::unique_ptr<kiv, FontCloser> font(kiv_load_filename(argv[1]));
    if (!font) {
        std::fprintf(stderr, "kiv_consumer_cxx: cannot load %s\n", argv[1]);
        return 1;
    }
    kiv *f = font.get();
    kiv_set_output(f, KIV_STEREO_INTERLEAVED, 48000, 0.0f);
    if (!kiv_channel_set_presetnumber(f, 0, 0, 0)) {
        std::fprintf(stderr, "kiv_consumer_cxx: the font has no preset 0 in bank 0\n");
        return 1;
    }
    kiv_channel_midi_control(f, 0, 7, 127);
    kiv_channel_note_on(f, 0, 64, 0.9f);
    std::vector<int16_t> block(2 * 4800);
    int peak = 0;
    for (int i = 0; i < 5; ++i) {
        kiv_render_short(f, block.data(), 4800, 0);
        for (int16_t v : block) peak = std::max(peak, std::abs(static_cast<int>(v)));
    }
    kiv_channel_note_off(f, 0, 64);
    std::printf("kiv C++ consumer: %d voices, peak %d\n", kiv_active_voice_count(f), peak);
    if (peak < 30) {
        std::fprintf(stderr, "kiv_consumer_cxx: the note is silent\n");
        return 1;
    }
    return 0;
}
