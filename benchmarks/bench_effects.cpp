// The cost of the reverb and chorus.
//
// BM_ReverbTail: one 512-frame block of the reverb alone, deep in the decay of
// a click at the longest reverb time (10 s), kept running through silence. At
// 125-140 s the tail's values lie in the denormal range, where a processor
// without flushing takes many times longer per operation; the <Flush> and
// <NoFlush> figures side by side show what the flushing saves.
//
// BM_SilenceAfterNote: the block time of kiv_effects_render_float over a font,
// while a loud note sounds (arg 0) and at 1, 5, 20 and 60 s after it ended.
//
// BM_Voices: 1024-frame blocks of 48 voices (16 channels of 3), rendered by the
// library alone, through the effects with all channels at equal sends (one
// group), and with every channel at its own sends (16 groups).
//
// BM_Song: the first 20 s of a song through the player on FluidR3_GM, without
// effects (arg 0) and with kiv-render's default effects (arg 1). The songs are
// files named by KIV_BENCH_SONG and KIV_BENCH_SENDS_SONG (scripts/bench_fx.sh
// makes them with make-bench-song); without them the benchmark is skipped.
#include "kiv/kiv_effects.h"
#include "kiv/kiv_midi.h"
#include "reverb.h"
#include "support/sf2_writer.h"
#include "support/test_util.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr int kRate = 44100;

template <bool Flush>
void BM_ReverbTail(benchmark::State &state) {
    const double seconds = static_cast<double>(state.range(0));
    kivfx::Reverb reverb;
    reverb.init(kRate);
    const kiv_reverb_settings longest = {1.0f, 0.0f, 1.0f, 1.0f, 0.0f}; // room, damping, width, level, pre-delay
    reverb.configure(longest);
    reverb.setNeverIdle(true);
    std::vector<float> in(512, 0.0f), left(512, 0.0f), right(512, 0.0f);
    in[0] = 1.0f;
    const int64_t blocks = static_cast<int64_t>(seconds * kRate / 512);
    for (int64_t b = 0; b < blocks; ++b) {
        reverb.process<Flush>(in.data(), left.data(), right.data(), 512);
        in[0] = 0.0f;
    }
    in[0] = 0.0f;
    for (auto _ : state) {
        reverb.process<Flush>(in.data(), left.data(), right.data(), 512);
        benchmark::DoNotOptimize(left.data());
    }
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK_TEMPLATE(BM_ReverbTail, true)->Name("BM_ReverbTail<Flush>")->Arg(1)->Arg(125)->Arg(135);
BENCHMARK_TEMPLATE(BM_ReverbTail, false)->Name("BM_ReverbTail<NoFlush>")->Arg(1)->Arg(125)->Arg(135);

// A looped saw wave with a 0.3 s release.
std::vector<uint8_t> fontBytes() {
    std::vector<int16_t> wave(4410);
    for (size_t n = 0; n < wave.size(); ++n) wave[n] = static_cast<int16_t>(static_cast<int>(n % 98) * 600 - 29000);
    return sf2::write(sf2::simpleFont(wave, true, {sf2::Gen(sf2::releaseVolEnv, -2084)}));
}

struct FontFree {
    void operator()(kiv *f) const { kiv_close(f); }
};
struct EffectsFree {
    void operator()(kiv_effects *fx) const { kiv_effects_free(fx); }
};

std::unique_ptr<kiv_effects, EffectsFree> hallAndChorus() {
    std::unique_ptr<kiv_effects, EffectsFree> fx(kiv_effects_create(kRate));
    kiv_reverb_settings r;
    kiv_reverb_preset("hall", &r);
    kiv_chorus_settings c;
    kiv_chorus_preset("default", &c);
    kiv_effects_set_reverb(fx.get(), &r);
    kiv_effects_set_chorus(fx.get(), &c);
    return fx;
}

void BM_SilenceAfterNote(benchmark::State &state) {
    static const std::vector<uint8_t> bytes = fontBytes();
    std::unique_ptr<kiv, FontFree> font(kiv_load_memory(bytes.data(), static_cast<int32_t>(bytes.size())));
    kiv *f = font.get();
    kiv_set_output(f, KIV_STEREO_INTERLEAVED, kRate, 0.0f);
    auto fx = hallAndChorus();
    kiv_effects_midi_control(fx.get(), 0, 91, 127);
    kiv_effects_midi_control(fx.get(), 0, 93, 127);
    kiv_channel_set_presetnumber(f, 0, 0, 0);
    std::vector<float> block(2 * 512);
    for (int key : {48, 55, 60, 64, 67}) kiv_channel_note_on(f, 0, key, 1.0f);
    for (int i = 0; i < kRate / 512; ++i) kiv_effects_render_float(fx.get(), f, block.data(), 512, 0);
    const int64_t after = state.range(0);
    if (after > 0) {
        kiv_note_off_all(f);
        for (int64_t i = 0; i < after * kRate / 512; ++i) kiv_effects_render_float(fx.get(), f, block.data(), 512, 0);
    }
    for (auto _ : state) {
        kiv_effects_render_float(fx.get(), f, block.data(), 512, 0);
        benchmark::DoNotOptimize(block.data());
    }
    state.counters["ringing"] = kiv_effects_ringing(fx.get());
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_SilenceAfterNote)->Arg(0)->Arg(1)->Arg(5)->Arg(20)->Arg(60);

enum Mode { kDry = 0, kOneGroup = 1, kSixteenGroups = 2 };

void BM_Voices(benchmark::State &state) {
    static const std::vector<uint8_t> bytes = fontBytes();
    std::unique_ptr<kiv, FontFree> font(kiv_load_memory(bytes.data(), static_cast<int32_t>(bytes.size())));
    kiv *f = font.get();
    kiv_set_output(f, KIV_STEREO_INTERLEAVED, kRate, -20.0f);
    auto fx = hallAndChorus();
    const Mode mode = static_cast<Mode>(state.range(0));
    for (int ch = 0; ch < 16; ++ch) {
        kiv_channel_set_presetnumber(f, ch, 0, 0);
        if (mode == kSixteenGroups) kiv_effects_set_sends(fx.get(), ch, 0.05f * ch, 0.02f * ch);
        for (int n = 0; n < 3; ++n) kiv_channel_note_on(f, ch, 40 + ch * 2 + n * 5, 0.8f);
    }
    std::vector<float> block(2 * 1024);
    for (auto _ : state) {
        if (mode == kDry) {
            kiv_render_float(f, block.data(), 1024, 0);
        } else {
            kiv_effects_render_float(fx.get(), f, block.data(), 1024, 0);
        }
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations() * 1024);
    state.SetLabel(mode == kDry ? "library alone" : mode == kOneGroup ? "effects, one group" : "effects, 16 groups");
}
BENCHMARK(BM_Voices)->Arg(kDry)->Arg(kOneGroup)->Arg(kSixteenGroups);

void BM_Song(benchmark::State &state, const char *variable) {
    const char *songPath = std::getenv(variable);
    static const std::string fontPath = kivtest::fluidR3Path();
    if (!songPath || fontPath.empty()) {
        state.SkipWithError("no song or no FluidR3_GM");
        return;
    }
    static std::unique_ptr<kiv, FontFree> font(kiv_load_filename(fontPath.c_str()));
    kiv_midi_song *song = kiv_midi_song_load_file(songPath, nullptr);
    kiv_midi_player *player = kiv_midi_player_create(font.get(), kRate, KIV_STEREO_INTERLEAVED);
    if (!song || !player || !kiv_midi_player_set_song(player, song)) {
        state.SkipWithError("cannot play the song");
        return;
    }
    auto fx = hallAndChorus();
    if (state.range(0) == 1) kiv_midi_player_set_effects(player, fx.get());
    std::vector<int16_t> block(2 * 4096);
    constexpr int64_t kFrames = 20 * kRate;
    for (auto _ : state) {
        kiv_midi_player_seek_frame(player, 0);
        for (int64_t done = 0; done < kFrames; done += 4096) kiv_midi_player_render_short(player, block.data(), 4096);
    }
    state.SetLabel(state.range(0) == 1 ? "effects" : "dry");
    kiv_midi_player_destroy(player);
    kiv_midi_song_free(song);
}
BENCHMARK_CAPTURE(BM_Song, dense, "KIV_BENCH_SONG")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Song, sends, "KIV_BENCH_SENDS_SONG")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
