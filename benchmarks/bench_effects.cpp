// The cost of the reverb and chorus.
//
// BM_ReverbTail: one 512-frame block of the reverb alone, deep in the decay of
// a click at the longest reverb time (10 s), kept running through silence. At
// 125-140 s the tail's values lie in the denormal range, where a processor
// without flushing takes many times longer per operation; the <Flush> and
// <NoFlush> figures side by side show what the flushing saves.
//
// BM_SilenceAfterNote: the block time of kiv_effects_render_float over a font,
// while a loud chord sounds (arg 0) and at 1, 5, 20 and 60 s after it ended,
// over the next 40 blocks (0.46 s): the hall's tail rings for about 4 s, then
// the reverb falls idle.
//
// BM_Voices: 1024-frame blocks of 48 voices (16 channels of 3), rendered by the
// library alone, through the effects with all channels at equal sends (one
// group), and with every channel at its own sends (16 groups).
//
// BM_Song: the first 20 s of a song through the player on FluidR3_GM, without
// effects (arg 0) and with kiv-render's default effects (arg 1). The songs are
// files named by KIV_BENCH_SONG and KIV_BENCH_SENDS_SONG (scripts/bench_fx.sh
// makes them with make-bench-song); without them the benchmark is skipped.
// BM_SongRatio plays the first 10 s without and with the effects in turn, ten
// times, and gives the ratio of the best times as fx_over_dry: on a shared
// machine the alternation cancels most of the other programs' load.
#include "kiv/kiv_effects.h"
#include "kiv/kiv_midi.h"
#include "reverb.h"
#include "support/sf2_writer.h"
#include "support/test_util.h"

#include <benchmark/benchmark.h>

#include <chrono>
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
BENCHMARK(BM_SilenceAfterNote)->Arg(0)->Arg(1)->Arg(5)->Arg(20)->Arg(60)->Iterations(40)->Repetitions(5)->ReportAggregatesOnly(true);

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

struct SongRig {
    kiv_midi_song *song = nullptr;
    kiv_midi_player *player = nullptr;
    std::unique_ptr<kiv_effects, EffectsFree> fx = hallAndChorus();
    ~SongRig() {
        kiv_midi_player_destroy(player);
        kiv_midi_song_free(song);
    }
    // Seeks to the start and renders seconds of the song, with or without the effects.
    void play(bool effects, int64_t seconds) {
        kiv_midi_player_set_effects(player, effects ? fx.get() : nullptr);
        kiv_midi_player_seek_frame(player, 0);
        static int16_t block[2 * 4096];
        for (int64_t done = 0; done < seconds * kRate; done += 4096) kiv_midi_player_render_short(player, block, 4096);
    }
};

// The song named by an environment variable, on FluidR3_GM; false (and the
// benchmark skipped) without them.
bool openSong(benchmark::State &state, const char *variable, SongRig &rig) {
    const char *songPath = std::getenv(variable);
    static const std::string fontPath = kivtest::fluidR3Path();
    if (!songPath || fontPath.empty()) {
        state.SkipWithError("no song or no FluidR3_GM");
        return false;
    }
    static std::unique_ptr<kiv, FontFree> font(kiv_load_filename(fontPath.c_str()));
    rig.song = kiv_midi_song_load_file(songPath, nullptr);
    rig.player = font ? kiv_midi_player_create(font.get(), kRate, KIV_STEREO_INTERLEAVED) : nullptr;
    if (!rig.song || !rig.player || !kiv_midi_player_set_song(rig.player, rig.song)) {
        state.SkipWithError("cannot play the song");
        return false;
    }
    return true;
}

void BM_Song(benchmark::State &state, const char *variable) {
    SongRig rig;
    if (!openSong(state, variable, rig)) return;
    for (auto _ : state) rig.play(state.range(0) == 1, 20);
    state.SetLabel(state.range(0) == 1 ? "effects" : "dry");
}

void BM_SongRatio(benchmark::State &state, const char *variable) {
    SongRig rig;
    if (!openSong(state, variable, rig)) return;
    using Clock = std::chrono::steady_clock;
    double best[2] = {1e30, 1e30};
    for (auto _ : state) {
        for (int effects = 0; effects < 2; ++effects) {
            const Clock::time_point start = Clock::now();
            rig.play(effects == 1, 10);
            best[effects] = std::min(best[effects], std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    state.counters["dry_ms"] = 1000.0 * best[0];
    state.counters["fx_ms"] = 1000.0 * best[1];
    state.counters["fx_over_dry"] = best[1] / best[0];
}

BENCHMARK_CAPTURE(BM_Song, dense, "KIV_BENCH_SONG")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Song, sends, "KIV_BENCH_SENDS_SONG")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SongRatio, dense, "KIV_BENCH_SONG")->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SongRatio, sends, "KIV_BENCH_SENDS_SONG")->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
