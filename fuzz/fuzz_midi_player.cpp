// Fuzz target: kiv_midi's player driven by arbitrary bytes on a small valid
// font, in the sf2 or the basic model (an input byte picks it, and later ones
// switch it): a song read from the input (when it is one), live MIDI bytes with
// odd frame offsets, renders of odd sizes in every layout, seeks, loops,
// pauses, resets and every setting, with the reverb and chorus on and off at
// wild settings. Nothing may crash, leak or hang; every rendered
// value stays finite, a render never reports more frames than asked for, and
// frames_left is an upper bound of what is left to render.
#include "fuzz_common.h"
#include "kiv/kiv_effects.h"
#include "kiv/kiv_ext.h"
#include "kiv/kiv_midi.h"
#include "support/sf2_writer.h"

#include <algorithm>
#include <cmath>

namespace {

using kivfuzz::Bytes;

std::vector<uint8_t> buildFont() {
    std::vector<int16_t> wave(400);
    for (size_t i = 0; i < wave.size(); ++i) wave[i] = static_cast<int16_t>((i % 50) * 1200 - 30000);
    sf2::Font f = sf2::simpleFont(wave, true, {sf2::Gen(sf2::releaseVolEnv, -2000), sf2::Gen(sf2::reverbEffectsSend, 300),
                                                sf2::Gen(sf2::chorusEffectsSend, 150)});
    sf2::Instrument kit;
    kit.name = "Kit";
    kit.zones.push_back({{sf2::Gen(sf2::exclusiveClass, 1), sf2::Gen(sf2::sampleID, 0)}, {}});
    f.addPresetOver(kit, "Kit", 128, 0);
    sf2::Instrument layers;
    layers.name = "Layers";
    layers.zones.push_back({{sf2::Gen::range(sf2::velRange, 0, 63), sf2::Gen(sf2::sampleModes, 1),
                             sf2::Gen(sf2::sampleID, 0)}, {}});
    layers.zones.push_back({{sf2::Gen::range(sf2::velRange, 64, 127), sf2::Gen(sf2::modLfoToPitch, 300),
                             sf2::Gen(sf2::sampleID, 0)}, {}});
    f.addPresetOver(layers, "Layers", 0, 5);
    return sf2::write(f);
}

// What one input may render and call, to keep every run quick however long
// its input and however many notes it starts. Rendering costs voice-frames:
// a render's frames times the pool's voices, with the mix and the effects
// counted as eight more. A single voice gets 910 frames, which at the low
// rates is still far into a song, past its end and into loops and tails.
constexpr int64_t kMaxCost = 1 << 13;
constexpr int64_t kFrameCost = 8;
constexpr int kMaxCalls = 128;
float gBuffer[2 * 4096];
int16_t gShorts[2 * 4096];

// A setting from the input: mostly in range, sometimes far out or not a number.
float wildSetting(Bytes &in, float scale) {
    const uint8_t b = in.u8();
    if (b == 255) return NAN;
    if (b == 254) return INFINITY;
    if (b == 253) return -1e30f;
    return static_cast<float>(b) / 200.0f * scale;
}

void checkFinite(const float *v, size_t n) {
    for (size_t i = 0; i < n; ++i) KIV_FUZZ_CHECK(std::isfinite(v[i]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::vector<uint8_t> fontBytes = buildFont();
    kiv *font = kiv_load_memory(fontBytes.data(), static_cast<int32_t>(fontBytes.size()));
    KIV_FUZZ_CHECK(font != nullptr);
    Bytes in(data, size);
    static const int32_t rates[] = {44100, 8000, 22050, 48000, 96000, 11025, 1, 384000};
    const int32_t rate = rates[in.u8() % 8];
    const kiv_output_mode mode = static_cast<kiv_output_mode>(in.u8() % 3);
    // A fixed pool of 1 to 64 or 1 to 256 voices: a short song on a loop can
    // start notes without end inside one render, and the pool bounds what
    // that costs. Growing the pool is the API target's business.
    const bool smallPool = in.u8() & 1;
    const uint8_t poolSize = in.u8();
    kiv_set_max_voices(font, 1 + (smallPool ? poolSize % 64 : poolSize));
    kiv_midi_player *p = kiv_midi_player_create(font, rate, mode);
    KIV_FUZZ_CHECK(p != nullptr);
    KIV_FUZZ_CHECK(kiv_midi_player_get_model(p) == KIV_DEFAULT_MODEL);
    const kiv_model model = in.u8() & 1 ? KIV_MODEL_BASIC : KIV_MODEL_SF2;
    KIV_FUZZ_CHECK(kiv_midi_player_set_model(p, model) == 1);
    KIV_FUZZ_CHECK(kiv_get_model(font) == model);
    const int channels = kiv_midi_player_channel_count(p);
    // The effects are made when the input first sets them: their delay lines
    // cost more to make than most runs take.
    kiv_effects *fx = nullptr;

    // A song: the next bytes, as many as a 16-bit length says.
    const size_t songLength = in.u16();
    std::vector<uint8_t> songBytes;
    for (size_t i = 0; i < songLength && !in.empty(); ++i) songBytes.push_back(in.u8());
    kiv_midi_error error;
    kiv_midi_song *song = kiv_midi_song_load_memory(songBytes.data(), songBytes.size(), &error);
    if (song) {
        KIV_FUZZ_CHECK(kiv_midi_song_length(song) >= 0.0);
        KIV_FUZZ_CHECK(kiv_midi_player_set_song(p, song) == 1);
    } else {
        KIV_FUZZ_CHECK(error.message[0] != 0);
    }

    int64_t budget = kMaxCost;
    for (int calls = 0; !in.empty() && budget > 0 && calls < kMaxCalls; ++calls) {
        switch (in.u8() % 14) {
        case 0: {
            uint8_t bytes[32];
            const size_t n = in.u8() % 32;
            for (size_t i = 0; i < n; ++i) bytes[i] = in.u8();
            kiv_midi_player_midi(p, bytes, n, in.u16());
            break;
        }
        case 1:
        case 2:
        case 3: {
            const bool asShort = in.u8() & 1;
            const int64_t perFrame = kFrameCost + font->voiceNum;
            const int32_t frames = static_cast<int32_t>(std::min<int64_t>(1 + in.u16() % 4096, budget / perFrame));
            budget -= std::max<int64_t>(frames, 1) * perFrame;
            if (frames == 0) break;
            // frames_left is an upper bound: a render past it ends the song.
            const uint64_t left = kiv_midi_player_frames_left(p);
            const bool running = !kiv_midi_player_paused(p) && !kiv_midi_player_finished(p);
            const int32_t n = asShort ? kiv_midi_player_render_short(p, gShorts, frames)
                                      : kiv_midi_player_render_float(p, gBuffer, frames);
            KIV_FUZZ_CHECK(n >= 0 && n <= frames);
            if (!asShort) checkFinite(gBuffer, static_cast<size_t>(frames) * channels);
            if (running && left < static_cast<uint64_t>(frames)) KIV_FUZZ_CHECK(kiv_midi_player_finished(p));
            break;
        }
        case 4: kiv_midi_player_seek_frame(p, static_cast<uint64_t>(in.u16()) * in.u8()); break;
        case 5: kiv_midi_player_set_loop(p, static_cast<int8_t>(in.u8()) % 3); break;
        case 6: kiv_midi_player_set_paused(p, in.u8() & 1); break;
        case 7: kiv_midi_player_set_song(p, (in.u8() & 1) ? song : nullptr); break;
        case 8: (in.u8() & 1) ? kiv_midi_player_reset_channels(p) : kiv_midi_player_flush_midi(p); break;
        case 9:
            kiv_midi_player_set_velocity_curve(p, in.u8() % 3);
            kiv_midi_player_set_drum_channel(p, in.u8() % 18, in.u8() & 1);
            break;
        case 10:
            kiv_midi_player_set_gain(p, static_cast<float>(static_cast<int8_t>(in.u8())) / 4.0f);
            kiv_midi_player_set_master_gain(p, in.u8() / 64.0f);
            kiv_midi_player_set_tail(p, in.u8() / 100.0);
            break;
        case 11: {
            if (!fx) fx = kiv_effects_create(rate);
            KIV_FUZZ_CHECK(fx != nullptr);
            kiv_midi_player_set_effects(p, (in.u8() & 1) ? fx : nullptr);
            const uint8_t which = in.u8();
            kiv_reverb_settings r = {wildSetting(in, 1.0f), wildSetting(in, 1.0f), wildSetting(in, 1.0f),
                                     wildSetting(in, 1.0f), wildSetting(in, 0.1f)};
            if (which & 1) kiv_reverb_preset((which & 2) ? "hall" : "cathedral", &r);
            kiv_effects_set_reverb(fx, (which & 4) ? nullptr : &r);
            kiv_chorus_settings c = {static_cast<int32_t>(in.u8()) - 2, wildSetting(in, 10.0f),
                                     wildSetting(in, 20.0f), wildSetting(in, 1.0f)};
            kiv_effects_set_chorus(fx, (which & 8) ? nullptr : &c);
            if (which & 16) kiv_effects_clear(fx);
            break;
        }
        case 12: {
            // Another model (or an unknown one, which changes nothing).
            const kiv_model before = kiv_midi_player_get_model(p);
            const kiv_model next = static_cast<kiv_model>(in.u8() % 3);
            const int set = kiv_midi_player_set_model(p, next);
            KIV_FUZZ_CHECK(set == (next <= KIV_MODEL_SF2 ? 1 : 0));
            KIV_FUZZ_CHECK(kiv_midi_player_get_model(p) == (set ? next : before));
            break;
        }
        default:
            kiv_midi_player_seek(p, in.u8() / 16.0);
            kiv_midi_player_reset_meter(p);
            break;
        }
        KIV_FUZZ_CHECK(kiv_midi_player_peak(p) >= 0.0f);
    }
    kiv_midi_player_destroy(p);
    kiv_effects_free(fx);
    kiv_midi_song_free(song);
    kiv_close(font);
    return 0;
}
