// Glides and legato: a voice's pitch moving from another key's towards its
// own, a sounding voice carried on to another key, and its envelopes started
// on their attack again.
#include "ext/font_ext.h"
#include "channels/channels.h"
#include "sf2/sf2_model.h"

namespace {

// The farthest a glide starts from the voice's own pitch: the reach of the
// sf2 model's pitch modulators.
constexpr double kGlideMaxCents = 12700.0;

kiv_voice_ext *recordOf(kiv *f, int32_t voice) noexcept {
    if (voice < 0 || voice >= f->voiceNum || f->voices[voice].presetIndex == -1) return nullptr;
    kiv_font_ext *ext = kiv_font_ext_of(f);
    return voice < ext->voiceCapacity ? &ext->voices[voice] : nullptr;
}

bool finite(double x) noexcept { return x - x == 0.0; }

} // namespace

extern "C" {

double kiv_voice_glide_block(kiv_voice_ext *x, int32_t n) noexcept {
    const double offset = x->glideCents;
    const double move = x->glidePerFrame * static_cast<double>(n);
    if (offset > 0.0)
        x->glideCents = offset > move ? offset - move : 0.0;
    else
        x->glideCents = -offset > move ? offset + move : 0.0;
    return offset;
}

int kiv_voice_glide(kiv *f, int32_t voice, double fromCents, double seconds) noexcept {
    kiv_voice_ext *x = recordOf(f, voice);
    if (!x) return 0;
    const double frames = seconds * static_cast<double>(f->outSampleRate);
    if (!finite(fromCents) || !finite(frames) || !(frames > 0.0) || fromCents == 0.0) {
        x->glideCents = 0.0;
        x->glidePerFrame = 0.0;
        return 1;
    }
    if (!x->used) {
        // Block set-up reads a glide from the record only: a basic-model
        // voice takes its record as its first inputs would give it, which
        // renders as before.
        const kiv_voice_inputs same = x->inputs;
        kiv_voice_set_inputs(f, voice, &same);
    }
    const double from = fromCents > kGlideMaxCents ? kGlideMaxCents
                        : fromCents < -kGlideMaxCents ? -kGlideMaxCents
                                                      : fromCents;
    x->glideCents = from;
    x->glidePerFrame = (from > 0.0 ? from : -from) / frames;
    return 1;
}

double kiv_voice_get_glide(const kiv *f, int32_t voice) noexcept {
    kiv_voice_ext *x = recordOf(const_cast<kiv *>(f), voice);
    return x ? x->glideCents : 0.0;
}

int kiv_voice_set_key(kiv *f, int32_t voice, int key) noexcept {
    kiv_voice_ext *x = recordOf(f, voice);
    if (!x || key < 0 || key > 127) return 0;
    kiv_voice &v = f->voices[voice];
    if (v.key == key) return 1;
    v.key = key;
    // The pitch as note-on gives it for the key, through the channel's
    // wheel and tuning; the sf2 model's wheel modulator may scale the wheel,
    // and its modulators read the key as a source.
    const kiv_channels *t = f->channels;
    const kiv_channel *c = t && v.channel >= 0 && v.channel < t->channelNum ? &t->channels[v.channel] : nullptr;
    const float wheel = x->sf2 ? x->sf2->wheelAmount : 12700.0f;
    kiv_voice_calcpitchratio(&v, c ? kiv_sf2_pitch_shift(c, wheel) : 0.0f, f->outSampleRate);
    if (x->sf2) {
        x->key = static_cast<uint8_t>(key);
        kiv_sf2_voice_changed(f, voice);
    }
    return 1;
}

int kiv_voice_retrigger(kiv *f, int32_t voice, int velocity) noexcept {
    kiv_voice_ext *x = recordOf(f, voice);
    if (!x || velocity < 0 || velocity > 127) return 0;
    kiv_voice &v = f->voices[voice];
    if (!kiv_voice_is_held(&v)) return 0;
    if (velocity > 0) {
        v.ampEnv.velocity = v.modEnv.velocity = static_cast<int16_t>(velocity);
        if (x->sf2) {
            x->velocity = static_cast<uint8_t>(velocity);
            kiv_sf2_voice_changed(f, voice);
        }
    }
    kiv_voice_envelope_reattack(&v.ampEnv, f->outSampleRate);
    kiv_voice_envelope_reattack(&v.modEnv, f->outSampleRate);
    return 1;
}

} // extern "C"
