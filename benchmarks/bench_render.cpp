// Rendering speed in voice-frames per second: many looping voices of an
// in-memory font mixed with kiv_render_float, in plain playback, with the
// filter on, with pitch and cut-off modulated, in stereo and in mono.
//
// BM_Baseline* run a bare kernel over the same voices: interpolated read,
// position step, loop test and accumulation, nothing else. The ratio of an
// engine figure to the baseline of the same layout, voice count and call size
// is what the engine costs on top of the irreducible work.
#include "kiv/kiv.h"
#include "voice/voice.h"
#include "notes/mixer.h"
#include "voice/voice_lanes.h"
#include "support/sf2_writer.h"

#include <benchmark/benchmark.h>

#include <math.h>
#include <string.h>

#include <vector>

namespace {

enum Case { kPlain = 0, kFilter = 1, kModulated = 2 };

// One 4096-sample looped sine wave, and one preset for each case.
std::vector<uint8_t> benchFont() {
    std::vector<int16_t> data(4096);
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = static_cast<int16_t>(12000.0 * sin(2.0 * 3.141592653589793 * 8.0 * k / data.size()));
    sf2::Font font;
    int sample = font.addSample("sine", data, 44100, 60);
    const std::vector<std::vector<sf2::Gen>> gens = {
        {},
        {sf2::Gen(sf2::initialFilterFc, 7000), sf2::Gen(sf2::initialFilterQ, 100)},
        {sf2::Gen(sf2::initialFilterFc, 8000), sf2::Gen(sf2::initialFilterQ, 100),
         sf2::Gen(sf2::modEnvToFilterFc, 2000), sf2::Gen(sf2::modEnvToPitch, 50),
         sf2::Gen(sf2::decayModEnv, 2400), sf2::Gen(sf2::sustainModEnv, 500),
         sf2::Gen(sf2::modLfoToFilterFc, 600), sf2::Gen(sf2::modLfoToPitch, 20), sf2::Gen(sf2::freqModLFO, 0),
         sf2::Gen(sf2::vibLfoToPitch, 15), sf2::Gen(sf2::freqVibLFO, 400)},
    };
    for (size_t c = 0; c < gens.size(); ++c) {
        sf2::Zone zone;
        zone.gens = gens[c];
        zone.gens.push_back(sf2::Gen(sf2::sampleModes, 1));
        zone.gens.push_back(sf2::Gen(sf2::sampleID, sample));
        sf2::Instrument inst;
        inst.name = "inst" + std::to_string(c);
        inst.zones.push_back(zone);
        font.instruments.push_back(inst);
        sf2::Zone presetZone;
        presetZone.gens.push_back(sf2::Gen(sf2::instrument, static_cast<int>(c)));
        sf2::Preset preset;
        preset.name = "case" + std::to_string(c);
        preset.preset = static_cast<uint16_t>(c);
        preset.zones.push_back(presetZone);
        font.presets.push_back(preset);
    }
    return sf2::write(font);
}

// A font with voiceCount voices of one case sounding, keys spread over four
// octaves so that every voice reads at its own step.
kiv *startVoices(Case c, kiv_output_mode mode, int voiceCount) {
    static const std::vector<uint8_t> bytes = benchFont();
    kiv *f = kiv_load_memory(bytes.data(), static_cast<int32_t>(bytes.size()));
    if (!f) return nullptr;
    kiv_set_output(f, mode, 44100, -20.0f);
    kiv_set_max_voices(f, voiceCount);
    const int presetIndex = kiv_get_presetindex(f, 0, c);
    for (int v = 0; v < voiceCount; ++v) kiv_note_on(f, presetIndex, 36 + (v * 7) % 48, 0.8f);
    // At 44100 Hz even the highest cut-off, 13500 cents (19.9 kHz), lies below
    // 0.499 x rate, so every voice starts with its filter on. Plain playback
    // switches it off, as an output rate of 40 kHz or less would.
    if (c == kPlain)
        for (int32_t v = 0; v < f->voiceNum; ++v) f->voices[v].lowpass.active = false;
    return f;
}

void renderEngine(benchmark::State &state, Case c, kiv_output_mode mode, bool scalar = false) {
    kiv_voice_lanes_force_scalar(scalar);
    const int32_t frames = static_cast<int32_t>(state.range(0));
    const int voiceCount = static_cast<int>(state.range(1));
    kiv *f = startVoices(c, mode, voiceCount);
    if (!f || kiv_active_voice_count(f) != voiceCount) {
        state.SkipWithError("the voices did not start");
        kiv_close(f);
        return;
    }
    std::vector<float> buffer(static_cast<size_t>(frames) * 2);
    for (auto _ : state) {
        kiv_render_float(f, buffer.data(), frames, 0);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    if (kiv_active_voice_count(f) != voiceCount) state.SkipWithError("voices ended during the run");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames * voiceCount);
    kiv_close(f);
    kiv_voice_lanes_force_scalar(false);
}

// The irreducible per-frame work over the same voices.
struct BareVoice {
    double position, step, loopLimit, loopLength;
    uint32_t loopStart, loopEnd;
    float gainLeft, gainRight;
};

template <bool Stereo>
void renderBaseline(benchmark::State &state) {
    const int32_t frames = static_cast<int32_t>(state.range(0));
    const int voiceCount = static_cast<int>(state.range(1));
    kiv *f = startVoices(kPlain, Stereo ? KIV_STEREO_INTERLEAVED : KIV_MONO, voiceCount);
    if (!f) {
        state.SkipWithError("the font did not load");
        return;
    }
    std::vector<BareVoice> voices;
    for (int32_t i = 0; i < f->voiceNum; ++i) {
        const kiv_voice &v = f->voices[i];
        const float gain = kiv_decibelsToGain(v.gainDB);
        voices.push_back({v.samplePosition, kiv_timecents2Secsd(v.pitchCents) * v.pitchRatio, v.loopEnd + 1.0,
                          v.loopEnd - v.loopStart + 1.0, v.loopStart, v.loopEnd, v.panLeft * gain,
                          v.panRight * gain});
    }
    const float *samples = f->fontSamples;
    const size_t values = static_cast<size_t>(frames) * (Stereo ? 2 : 1);
    std::vector<float> buffer(values);
    for (auto _ : state) {
        float *out = buffer.data();
        memset(out, 0, values * sizeof(float));
        for (BareVoice &v : voices) {
            double pos = v.position;
            for (int32_t k = 0; k < frames; ++k) {
                uint32_t i = static_cast<uint32_t>(pos);
                uint32_t j = i >= v.loopEnd ? v.loopStart : i + 1;
                float a = static_cast<float>(pos - static_cast<double>(i));
                float s = samples[i] * (1.0f - a) + samples[j] * a;
                if (Stereo) {
                    out[2 * k] += s * v.gainLeft;
                    out[2 * k + 1] += s * v.gainRight;
                } else {
                    out[k] += s * v.gainLeft;
                }
                pos += v.step;
                if (pos >= v.loopLimit) pos -= v.loopLength;
            }
            v.position = pos;
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames * voiceCount);
    kiv_close(f);
}

void BM_BaselineStereo(benchmark::State &state) { renderBaseline<true>(state); }
void BM_BaselineMono(benchmark::State &state) { renderBaseline<false>(state); }
void BM_PlainStereo(benchmark::State &state) { renderEngine(state, kPlain, KIV_STEREO_INTERLEAVED); }
void BM_PlainStereoSeparate(benchmark::State &state) { renderEngine(state, kPlain, KIV_STEREO_SEPARATE); }
void BM_PlainMono(benchmark::State &state) { renderEngine(state, kPlain, KIV_MONO); }
void BM_FilterStereo(benchmark::State &state) { renderEngine(state, kFilter, KIV_STEREO_INTERLEAVED); }
void BM_FilterMono(benchmark::State &state) { renderEngine(state, kFilter, KIV_MONO); }
void BM_ModulatedStereo(benchmark::State &state) { renderEngine(state, kModulated, KIV_STEREO_INTERLEAVED); }
void BM_ModulatedMono(benchmark::State &state) { renderEngine(state, kModulated, KIV_MONO); }
// The same through the scalar loop alone, as on a CPU without AVX2.
void BM_PlainStereoScalar(benchmark::State &state) { renderEngine(state, kPlain, KIV_STEREO_INTERLEAVED, true); }
void BM_FilterStereoScalar(benchmark::State &state) { renderEngine(state, kFilter, KIV_STEREO_INTERLEAVED, true); }
void BM_ModulatedStereoScalar(benchmark::State &state) {
    renderEngine(state, kModulated, KIV_STEREO_INTERLEAVED, true);
}

// Voices whose filtered input has turned to exact zeros: a short burst, then
// a long silent loop. Without care the filter state would ring on in
// subnormal numbers, each step many times as slow; warmed up past that point
// before timing.
void silentLoop(benchmark::State &state, bool scalar) {
    kiv_voice_lanes_force_scalar(scalar);
    std::vector<int16_t> data(8192, 0);
    for (int k = 0; k < 64; ++k) data[static_cast<size_t>(k)] = static_cast<int16_t>(k % 2 ? 16000 : -16000);
    sf2::Font font;
    const int sample = font.addSample("burst", data, 44100, 60, std::make_pair(1024u, 8191u));
    sf2::Instrument inst;
    inst.name = "burst";
    inst.zones.push_back(sf2::Zone{{sf2::Gen(sf2::sampleModes, 1), sf2::Gen(sf2::initialFilterFc, 9000),
                                    sf2::Gen(sf2::initialFilterQ, 100), sf2::Gen(sf2::sampleID, sample)},
                                   {}});
    font.addPresetOver(inst, "burst", 0, 0);
    const std::vector<uint8_t> bytes = sf2::write(font);
    kiv *f = kiv_load_memory(bytes.data(), static_cast<int32_t>(bytes.size()));
    const int32_t frames = 64, voices = static_cast<int32_t>(state.range(0));
    kiv_set_output(f, KIV_STEREO_INTERLEAVED, 44100, 0.0f);
    for (int v = 0; v < voices; ++v) kiv_note_on(f, 0, 40 + v % 40, 0.8f);
    std::vector<float> buffer(2 * frames);
    for (int k = 0; k < 44100 / frames; ++k) kiv_render_float(f, buffer.data(), frames, 0); // one second
    for (auto _ : state) {
        kiv_render_float(f, buffer.data(), frames, 0);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames * voices);
    kiv_close(f);
    kiv_voice_lanes_force_scalar(false);
}
void BM_SilentLoop(benchmark::State &state) { silentLoop(state, false); }
void BM_SilentLoopScalar(benchmark::State &state) { silentLoop(state, true); }
BENCHMARK(BM_SilentLoop)->Arg(32);
BENCHMARK(BM_SilentLoopScalar)->Arg(32);

// Arguments: frames per call, voices.
void renderArgs(benchmark::internal::Benchmark *b) {
    for (int frames : {64, 512})
        for (int voices : {64, 256}) b->Args({frames, voices});
}

BENCHMARK(BM_BaselineStereo)->Apply(renderArgs);
BENCHMARK(BM_PlainStereo)->Apply(renderArgs);
BENCHMARK(BM_PlainStereoSeparate)->Apply(renderArgs);
BENCHMARK(BM_FilterStereo)->Apply(renderArgs);
BENCHMARK(BM_ModulatedStereo)->Apply(renderArgs);
BENCHMARK(BM_PlainStereoScalar)->Apply(renderArgs);
BENCHMARK(BM_FilterStereoScalar)->Apply(renderArgs);
BENCHMARK(BM_ModulatedStereoScalar)->Apply(renderArgs);
BENCHMARK(BM_BaselineMono)->Apply(renderArgs);
BENCHMARK(BM_PlainMono)->Apply(renderArgs);
BENCHMARK(BM_FilterMono)->Apply(renderArgs);
BENCHMARK(BM_ModulatedMono)->Apply(renderArgs);

} // namespace

BENCHMARK_MAIN();
