// bench-peer-songs: renders a MIDI song through kiv (either synthesis model,
// lanes and scalar loop) and through libfluidsynth in the same process, with
// the same settings: one thread, 64-frame blocks, polyphony 1024, reverb and
// chorus off, 44100 Hz stereo float. Every engine gets the song's events at
// the same block boundaries. Runs are interleaved and the fastest of each
// engine counts; times are the thread's CPU time.
//
// Usage: bench-peer-songs FONT.sf2 SONG.mid [REPEATS [ENGINES]]
//   ENGINES: a comma-separated subset of
//     kiv             the basic model (the model of a font just loaded), lanes
//     kiv-avx2        the basic model, lanes capped at AVX2 (kiv takes
//                     AVX-512 on a CPU that has it)
//     kiv-scalar      the basic model, scalar loop
//     kiv-sf2         the SoundFont 2 model (kiv_set_model), lanes
//     kiv-sf2-avx2    the SoundFont 2 model, lanes capped at AVX2
//     kiv-sf2-scalar  the SoundFont 2 model, scalar loop
//     kiv-cubic, kiv-sinc
//                     the basic model with that interpolation
//                     (kiv_set_interpolation; kiv plays the model's own, linear)
//     kiv-sf2-linear, kiv-sf2-cubic, kiv-sf2-sinc
//                     the SoundFont 2 model with that interpolation
//                     (kiv-sf2 plays the model's own, cubic)
//     fluidsynth      libfluidsynth, its default 4-point interpolation
//     fluidsynth-linear  libfluidsynth, linear interpolation
//     fluidsynth-7point  libfluidsynth, its 7-point interpolation
//   default: kiv,kiv-scalar,kiv-sf2,fluidsynth,fluidsynth-linear
// Prints one line per engine: render seconds, voice-frames (the sum over the
// blocks of the voices sounding in each), ns per voice-frame, the load time
// and the most voices sounding in one block; then the ratios of the engines
// asked for.
#include "kiv/kiv.h"
#include "kiv/kiv_ext.h"
#include "smf_reader.h"
#include "voice/voice_lanes.h"

#ifdef KIV_BENCH_FLUIDSYNTH
#include <fluidsynth.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kBlock = 64;
constexpr uint32_t kRate = 44100;
constexpr int kDrumChannel = 9;
constexpr double kTailSeconds = 2.0;

// Time is the CPU time of this thread, so that the other jobs of a shared
// machine count only where they share the core's caches, not where they take
// the core away.
struct Clock {
    using time_point = double;
    static double now() noexcept {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    }
};

double since(double start) { return Clock::now() - start; }

struct Result {
    double loadSeconds = 0.0;
    double renderSeconds = 0.0;
    uint64_t voiceFrames = 0;
    int peakVoices = 0;
    double checksum = 0.0; // keeps the output alive and tells runs apart
};

// Hands one event to a synthesizer's calls. Pressure and tempo events play
// no part here; the sustain pedal goes to the synthesizer as any controller.
template <typename Synth> void dispatch(Synth &synth, const kivmidi::MidiEvent &e) {
    using kivmidi::EventKind;
    const int ch = e.channel & 15;
    switch (e.kind) {
    case EventKind::NoteOn:
        if (e.data2 == 0)
            synth.noteOff(ch, e.data1);
        else
            synth.noteOn(ch, e.data1, e.data2);
        break;
    case EventKind::NoteOff: synth.noteOff(ch, e.data1); break;
    case EventKind::ProgramChange: synth.program(ch, e.data1); break;
    case EventKind::PitchBend: synth.bend(ch, static_cast<int>(e.value)); break;
    case EventKind::ControlChange: synth.control(ch, e.data1, e.data2); break;
    default: break;
    }
}

// Feeds the song block by block: the events before the end of each block are
// applied, then the block is rendered.
template <typename Apply, typename Render>
void play(const kivmidi::MidiSong &song, Apply apply, Render render, Result &r) {
    // render() gives the voices that sounded in the block when counting, else 0.
    const uint64_t total = song.endFrame + static_cast<uint64_t>(kTailSeconds * kRate);
    size_t next = 0;
    const Clock::time_point start = Clock::now();
    for (uint64_t frame = 0; frame < total; frame += kBlock) {
        for (; next < song.events.size() && song.events[next].frame < frame + kBlock; ++next)
            apply(song.events[next].event);
        const int voices = render();
        r.voiceFrames += static_cast<uint64_t>(voices) * kBlock;
        if (voices > r.peakVoices) r.peakVoices = voices;
    }
    r.renderSeconds = since(start);
}

// The font plays the model asked for from the first call after the load on,
// so that every channel starts in that model's reset state.
Result runKiv(const std::vector<uint8_t> &fontBytes, const kivmidi::MidiSong &song, kiv_model model,
              kiv_lane_level lanes, kiv_interpolation interpolation, bool count) {
    Result r;
    kiv_voice_lanes_force(lanes);
    const Clock::time_point start = Clock::now();
    kiv *f = kiv_load_memory(fontBytes.data(), static_cast<int32_t>(fontBytes.size()));
    r.loadSeconds = since(start);
    if (!f) {
        std::fprintf(stderr, "bench-peer-songs: kiv cannot load the font\n");
        std::exit(1);
    }
    if (!kiv_set_model(f, model) || kiv_get_model(f) != model) {
        std::fprintf(stderr, "bench-peer-songs: kiv does not play the %s model\n", kiv_model_name(model));
        std::exit(1);
    }
    // The first choice of the sinc builds its tables, here and not in the timed render.
    if (interpolation != KIV_INTERPOLATION_AUTO &&
        (!kiv_set_interpolation(f, interpolation) || kiv_get_interpolation(f) != interpolation)) {
        std::fprintf(stderr, "bench-peer-songs: kiv does not play the %s interpolation\n",
                     kiv_interpolation_name(interpolation));
        std::exit(1);
    }
    kiv_set_output(f, KIV_STEREO_INTERLEAVED, kRate, 0.0f);
    kiv_set_max_voices(f, 1024);
    for (int ch = 0; ch < 16; ++ch) kiv_channel_set_presetnumber(f, ch, 0, ch == kDrumChannel);
    std::vector<float> buffer(2 * kBlock);
    struct KivSynth {
        kiv *f;
        void noteOn(int ch, int key, int vel) { kiv_channel_note_on(f, ch, key, static_cast<float>(vel) / 127.0f); }
        void noteOff(int ch, int key) { kiv_channel_note_off(f, ch, key); }
        void program(int ch, int number) { kiv_channel_set_presetnumber(f, ch, number, ch == kDrumChannel); }
        void bend(int ch, int value) { kiv_channel_set_pitchwheel(f, ch, value); }
        void control(int ch, int number, int value) { kiv_channel_midi_control(f, ch, number, value); }
    } synth{f};
    play(
        song, [&](const kivmidi::MidiEvent &e) { dispatch(synth, e); },
        [&]() {
            const int voices = count ? kiv_active_voice_count(f) : 0;
            kiv_render_float(f, buffer.data(), kBlock, 0);
            r.checksum += buffer[0];
            return voices;
        },
        r);
    if (kiv_get_model(f) != model) {
        std::fprintf(stderr, "bench-peer-songs: kiv left the %s model during the song\n", kiv_model_name(model));
        std::exit(1);
    }
    kiv_close(f);
    kiv_voice_lanes_force_scalar(false);
    return r;
}

#ifdef KIV_BENCH_FLUIDSYNTH
Result runFluid(const char *fontPath, const kivmidi::MidiSong &song, int interpolation, bool count) {
    Result r;
    fluid_settings_t *settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", kRate);
    fluid_settings_setint(settings, "synth.cpu-cores", 1);
    fluid_settings_setint(settings, "synth.polyphony", 1024);
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_synth_t *synth = new_fluid_synth(settings);
    const Clock::time_point start = Clock::now();
    if (fluid_synth_sfload(synth, fontPath, 1) == FLUID_FAILED) {
        std::fprintf(stderr, "bench-peer-songs: fluidsynth cannot load the font\n");
        std::exit(1);
    }
    r.loadSeconds = since(start);
    if (interpolation != FLUID_INTERP_DEFAULT) fluid_synth_set_interp_method(synth, -1, interpolation);
    std::vector<float> left(kBlock), right(kBlock);
    struct FluidSynth {
        fluid_synth_t *s;
        void noteOn(int ch, int key, int vel) { fluid_synth_noteon(s, ch, key, vel); }
        void noteOff(int ch, int key) { fluid_synth_noteoff(s, ch, key); }
        void program(int ch, int number) { fluid_synth_program_change(s, ch, number); }
        void bend(int ch, int value) { fluid_synth_pitch_bend(s, ch, value); }
        void control(int ch, int number, int value) { fluid_synth_cc(s, ch, number, value); }
    } peer{synth};
    play(
        song, [&](const kivmidi::MidiEvent &e) { dispatch(peer, e); },
        [&]() {
            const int voices = count ? fluid_synth_get_active_voice_count(synth) : 0;
            fluid_synth_write_float(synth, kBlock, left.data(), 0, 1, right.data(), 0, 1);
            r.checksum += left[0];
            return voices;
        },
        r);
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
    return r;
}
#endif

std::vector<uint8_t> readFile(const char *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "bench-peer-songs: cannot read %s\n", path);
        std::exit(1);
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fastest render and the fastest load seen; the voice-frames come from
// the first run, which counts them (counting is kept out of the timed runs).
void keepFastest(Result &best, const Result &r, bool first) {
    if (first) {
        best = r;
        best.renderSeconds = 1e300;
        return;
    }
    if (r.loadSeconds < best.loadSeconds) best.loadSeconds = r.loadSeconds;
    if (r.renderSeconds < best.renderSeconds) best.renderSeconds = r.renderSeconds;
}

void print(const char *engine, const Result &r) {
    std::printf("%-18s render %8.3f s  voice-frames %12llu  %6.2f ns/voice-frame  load %6.3f s  peak-voices %d\n",
                engine, r.renderSeconds, static_cast<unsigned long long>(r.voiceFrames),
                1e9 * r.renderSeconds / static_cast<double>(r.voiceFrames ? r.voiceFrames : 1), r.loadSeconds,
                r.peakVoices);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench-peer-songs FONT.sf2 SONG.mid [REPEATS [ENGINES]]\n");
        return 1;
    }
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
    const std::string engines =
        "," + std::string(argc > 4 ? argv[4] : "kiv,kiv-scalar,kiv-sf2,fluidsynth,fluidsynth-linear") + ",";
    auto wanted = [&](const char *engine) { return engines.find("," + std::string(engine) + ",") != std::string::npos; };
    const std::vector<uint8_t> fontBytes = readFile(argv[1]);
    kivmidi::MidiSong song;
    try {
        song = kivmidi::mergeTracks(kivmidi::parseMidiFile(readFile(argv[2])), kRate);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench-peer-songs: %s: %s\n", argv[2], e.what());
        return 1;
    }

    struct KivEngine {
        const char *name;
        kiv_model model;
        kiv_lane_level lanes;
        Result best;
        kiv_interpolation interpolation = KIV_INTERPOLATION_AUTO;
    };
    KivEngine kivEngines[] = {{"kiv", KIV_MODEL_BASIC, KIV_LANES_BEST, {}},
                              {"kiv-scalar", KIV_MODEL_BASIC, KIV_LANES_SCALAR, {}},
                              {"kiv-sf2", KIV_MODEL_SF2, KIV_LANES_BEST, {}},
                              {"kiv-sf2-scalar", KIV_MODEL_SF2, KIV_LANES_SCALAR, {}},
                              {"kiv-avx2", KIV_MODEL_BASIC, KIV_LANES_AVX2, {}},
                              {"kiv-sf2-avx2", KIV_MODEL_SF2, KIV_LANES_AVX2, {}},
                              {"kiv-cubic", KIV_MODEL_BASIC, KIV_LANES_BEST, {}, KIV_INTERPOLATION_CUBIC},
                              {"kiv-sinc", KIV_MODEL_BASIC, KIV_LANES_BEST, {}, KIV_INTERPOLATION_SINC},
                              {"kiv-sf2-linear", KIV_MODEL_SF2, KIV_LANES_BEST, {}, KIV_INTERPOLATION_LINEAR},
                              {"kiv-sf2-cubic", KIV_MODEL_SF2, KIV_LANES_BEST, {}, KIV_INTERPOLATION_CUBIC},
                              {"kiv-sf2-sinc", KIV_MODEL_SF2, KIV_LANES_BEST, {}, KIV_INTERPOLATION_SINC}};
    Result &lanes = kivEngines[0].best;
    Result &scalar = kivEngines[1].best;
    Result &sf2 = kivEngines[2].best;
    Result &sf2Scalar = kivEngines[3].best;
    Result &avx2 = kivEngines[4].best;
    Result &sf2Avx2 = kivEngines[5].best;
#ifdef KIV_BENCH_FLUIDSYNTH
    Result fluid, fluidLinear, fluid7;
#endif
    for (int k = 0; k <= (repeats > 0 ? repeats : 1); ++k) {
        for (KivEngine &e : kivEngines)
            if (wanted(e.name))
                keepFastest(e.best, runKiv(fontBytes, song, e.model, e.lanes, e.interpolation, k == 0), k == 0);
#ifdef KIV_BENCH_FLUIDSYNTH
        if (wanted("fluidsynth")) keepFastest(fluid, runFluid(argv[1], song, FLUID_INTERP_DEFAULT, k == 0), k == 0);
        if (wanted("fluidsynth-linear"))
            keepFastest(fluidLinear, runFluid(argv[1], song, FLUID_INTERP_LINEAR, k == 0), k == 0);
        if (wanted("fluidsynth-7point"))
            keepFastest(fluid7, runFluid(argv[1], song, FLUID_INTERP_7THORDER, k == 0), k == 0);
#endif
    }
    const uint64_t frames = song.endFrame + static_cast<uint64_t>(kTailSeconds * kRate);
    std::printf("song %.1f s (%llu frames of 44100 Hz stereo, %d-frame blocks)\n", static_cast<double>(frames) / kRate,
                static_cast<unsigned long long>(frames), kBlock);
    for (const KivEngine &e : kivEngines)
        if (wanted(e.name)) print(e.name, e.best);
#ifdef KIV_BENCH_FLUIDSYNTH
    if (wanted("fluidsynth")) print("fluidsynth", fluid);
    if (wanted("fluidsynth-linear")) print("fluidsynth-linear", fluidLinear);
    if (wanted("fluidsynth-7point")) print("fluidsynth-7point", fluid7);
    if (wanted("kiv") && wanted("kiv-scalar") && wanted("fluidsynth") && wanted("fluidsynth-linear"))
        std::printf("kiv is %.2fx the speed of libfluidsynth (%.2fx with its linear interpolation), %.2fx its own scalar loop\n",
                fluid.renderSeconds / lanes.renderSeconds, fluidLinear.renderSeconds / lanes.renderSeconds,
                scalar.renderSeconds / lanes.renderSeconds);
    if (wanted("kiv-sf2") && wanted("fluidsynth") && wanted("fluidsynth-linear"))
        std::printf("kiv-sf2 is %.2fx the speed of libfluidsynth (%.2fx with its linear interpolation)\n",
                    fluid.renderSeconds / sf2.renderSeconds, fluidLinear.renderSeconds / sf2.renderSeconds);
#endif
    if (wanted("kiv-sf2") && wanted("kiv-sf2-scalar"))
        std::printf("kiv-sf2 is %.2fx its own scalar loop\n", sf2Scalar.renderSeconds / sf2.renderSeconds);
    if (kiv_voice_lanes_have_avx512() && wanted("kiv") && wanted("kiv-avx2"))
        std::printf("kiv with the AVX-512 lanes is %.2fx its AVX2 lanes\n", avx2.renderSeconds / lanes.renderSeconds);
    if (kiv_voice_lanes_have_avx512() && wanted("kiv-sf2") && wanted("kiv-sf2-avx2"))
        std::printf("kiv-sf2 with the AVX-512 lanes is %.2fx its AVX2 lanes\n",
                    sf2Avx2.renderSeconds / sf2.renderSeconds);
    if (wanted("kiv") && wanted("kiv-sf2"))
        std::printf("kiv-sf2 takes %.3fx the time of kiv (%.3fx per voice-frame)\n",
                    sf2.renderSeconds / lanes.renderSeconds,
                    (sf2.renderSeconds / static_cast<double>(sf2.voiceFrames ? sf2.voiceFrames : 1)) /
                        (lanes.renderSeconds / static_cast<double>(lanes.voiceFrames ? lanes.voiceFrames : 1)));
#ifndef KIV_BENCH_FLUIDSYNTH
    if (wanted("kiv") && wanted("kiv-scalar"))
        std::printf("kiv is %.2fx its own scalar loop (libfluidsynth was not found at build time)\n",
                scalar.renderSeconds / lanes.renderSeconds);
#endif
    return 0;
}
