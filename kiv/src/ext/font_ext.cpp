// The extension entry points of kiv_ext.h and the font's private state they
// work on: the model, the voice and channel records, inputs, sends, note-ons
// with an extra gain, single-voice releases and rendering a set of voices.
#include "ext/font_ext.h"
#include "voice/interpolation.h"
#include "channels/channels.h"
#include "math/exact_math.h"
#include "sf2/sf2_model.h"

#include <math.h>
#include <string.h>

namespace {

// A presetIndex of -1 marks a free slot. The range test comes first, so a bad index from a host
// never reaches the array.
bool validSlot(const kiv *f, int32_t voice) noexcept {
    return voice >= 0 && voice < f->voiceNum && f->voices[voice].presetIndex != -1;
}

// Written so that NaN fails the first comparison and gives 0; exchanging the two tests could let
// it through.
float clampUnit(float x) noexcept { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }

// A finite value or 0: inputs that are not numbers change nothing.
float finiteOr0(float x) noexcept { return x - x == 0.0f ? x : 0.0f; }

// The LFO's rate moved by cents: the level keeps its place and direction.
void retuneLfo(kiv_voice_lfo &lfo, int32_t freqCents, float inputCents, float outSampleRate) noexcept {
    // A triangle wave covers four times its amplitude in a cycle, hence the factor 4 in the step
    // per sample. The input adds to the rate in cents: +1200 doubles the step, -1200 halves it.
    const float magnitude = kiv_cents2Hertz(static_cast<float>(freqCents) + inputCents) * 4.0f / outSampleRate;
    // The sign of delta is the direction the level is moving in, so only its size may change here.
    lfo.delta = lfo.delta < 0.0f ? -magnitude : magnitude;
}

} // namespace

extern "C" {

kiv *kiv_font_alloc(void) noexcept {
    // Both records lie in one block with the public one first, which is what lets kiv_font_ext_of
    // cast a kiv pointer back to its box. A kiv made any other way must not be given to that cast.
    kiv_font_box *box = static_cast<kiv_font_box *>(kiv_mem_alloc(sizeof(kiv_font_box)));
    if (!box) return nullptr;
    // The reserve functions rely on these zeros: null arrays with capacity 0 are what they grow
    // from.
    memset(box, 0, sizeof *box);
    box->ext.model = KIV_MODEL_BASIC;
    box->ext.interpolation = KIV_INTERPOLATION_AUTO;
    return &box->font;
}

// Only pointers are copied, so the source must outlive every font shared from it. Voices and
// channels are not taken over: the new font starts with none and grows its own.
kiv *kiv_font_share(const kiv *font) noexcept {
    if (!font) return nullptr;
    kiv *f = kiv_font_alloc();
    if (!f) return nullptr;
    f->presets = font->presets;
    f->presetNum = font->presetNum;
    f->fontSamples = font->fontSamples;
    // The source's output rate is not inherited. The rate is a divisor in the LFO steps, so it
    // must not stay 0.
    f->outSampleRate = 44100.0f;
    const kiv_font_ext *from = kiv_font_ext_const(font);
    kiv_font_ext *ext = kiv_font_ext_of(f);
    ext->model = from->model;
    ext->interpolation = from->interpolation;
    ext->regions = from->regions;
    ext->mods = from->mods;
    ext->modCount = from->modCount;
    ext->lastExclusive = from->lastExclusive;
    // Makes kiv_font_ext_free leave the borrowed regions, modulators and exclusive-class table to
    // their owner.
    ext->shared = true;
    return f;
}

bool kiv_font_is_shared(const kiv *f) noexcept { return kiv_font_ext_const(f)->shared; }

// Must run while f->presetNum is still valid, as it counts the region arrays to free. The final
// clearing also resets the shared flag, so a caller that needs kiv_font_is_shared has to ask
// before this call.
void kiv_font_ext_free(kiv *f) noexcept {
    kiv_font_ext *ext = kiv_font_ext_of(f);
    kiv_mem_free(ext->voices);
    kiv_mem_free(ext->channels);
    if (ext->regions && !ext->shared) {
        for (int32_t i = 0; i < f->presetNum; ++i) kiv_mem_free(ext->regions[i]);
        kiv_mem_free(ext->regions);
    }
    if (!ext->shared) {
        kiv_mem_free(ext->mods);
        kiv_mem_free(ext->lastExclusive);
    }
    memset(ext, 0, sizeof *ext);
}

bool kiv_font_ext_voices_reserve(kiv *f, int32_t newNum) noexcept {
    kiv_font_ext *ext = kiv_font_ext_of(f);
    if (newNum <= ext->voiceCapacity) return true;
    // Where size_t has 32 bits the product below could wrap and give a block that is too small.
    // newNum is positive here, being above a capacity that starts at 0.
    if (static_cast<uint64_t>(newNum) > SIZE_MAX / sizeof(kiv_voice_ext)) return false;
    kiv_voice_ext *grown =
        static_cast<kiv_voice_ext *>(kiv_mem_realloc(ext->voices, static_cast<size_t>(newNum) * sizeof(kiv_voice_ext)));
    // A failed realloc leaves the old block alive, and ext still points to it with its old
    // capacity.
    if (!grown) return false;
    // Growing from 4 to 8 clears records 4 to 7 only; the first four belong to voices that may be
    // sounding.
    memset(grown + ext->voiceCapacity, 0, static_cast<size_t>(newNum - ext->voiceCapacity) * sizeof(kiv_voice_ext));
    // An sf2 voice plays the region inside its own record, so a moved block leaves its pointer
    // aimed at freed memory. Basic-model voices point at the font's regions and need no change.
    // The loop stops at the smaller of the two counts, since only slots with both a voice and an
    // old record matter.
    if (grown != ext->voices) {
        for (int32_t i = 0; i < f->voiceNum && i < ext->voiceCapacity; ++i)
            if (grown[i].sf2 && f->voices[i].presetIndex != -1) f->voices[i].region = &grown[i].region;
    }
    ext->voices = grown;
    ext->voiceCapacity = newNum;
    return true;
}

void kiv_channel_ext_reset(kiv_channel_ext *c, kiv_model model) noexcept {
    memset(c, 0, sizeof *c);
    // Controller 7 is volume, 10 is pan with 64 as its centre, and 11 is expression. The models
    // differ in the volume a channel has before a song sets it.
    c->cc[7] = model == KIV_MODEL_SF2 ? 100 : 127;
    c->cc[10] = 64;
    c->cc[11] = 127;
    // The reverb send starts at 40 as General MIDI suggests, except in the
    // sf2 model, where fonts carry their own reverb and a song that never
    // sets the controller hears only that, as fonts are voiced for.
    c->cc[91] = model == KIV_MODEL_SF2 ? 0 : 40;
    // 127 in both halves of the NRPN and RPN numbers is MIDI's null parameter: none is selected.
    c->cc[98] = c->cc[99] = c->cc[100] = c->cc[101] = 127;
    // Two seven-bit halves reach at most 0x3FFF, so this value can't be mistaken for a real
    // selection.
    c->nrpn = 0xFFFF;
}

bool kiv_font_ext_channels_reserve(kiv *f, int32_t newNum) noexcept {
    kiv_font_ext *ext = kiv_font_ext_of(f);
    if (newNum <= ext->channelCapacity) return true;
    if (static_cast<uint64_t>(newNum) > SIZE_MAX / sizeof(kiv_channel_ext)) return false;
    kiv_channel_ext *grown = static_cast<kiv_channel_ext *>(
        kiv_mem_realloc(ext->channels, static_cast<size_t>(newNum) * sizeof(kiv_channel_ext)));
    if (!grown) return false;
    // New records need the reset values, not zeros, or their volume and expression would start at
    // 0. They take the model set at this moment; existing channels keep what they hold.
    for (int32_t i = ext->channelCapacity; i < newNum; ++i) kiv_channel_ext_reset(&grown[i], ext->model);
    ext->channels = grown;
    ext->channelCapacity = newNum;
    return true;
}

// The channel table and the records grow separately, so both limits are tested. The pointer holds
// only until kiv_font_ext_channels_reserve next moves the block.
kiv_channel_ext *kiv_font_ext_channel(kiv *f, int channel) noexcept {
    kiv_font_ext *ext = kiv_font_ext_of(f);
    if (!f->channels || channel < 0 || channel >= f->channels->channelNum || channel >= ext->channelCapacity)
        return nullptr;
    return &ext->channels[channel];
}

// The slot must already have a record, as it isn't checked here. x.live keeps the last note's
// values, which is harmless only because used is false until they are filled again.
void kiv_font_ext_voice_started(kiv *f, int32_t slot, int32_t presetIndex, int32_t regionIndex, int32_t key,
                                int16_t velocityNum) noexcept {
    kiv_font_ext *ext = kiv_font_ext_of(f);
    kiv_voice_ext &x = ext->voices[slot];
    memset(&x.inputs, 0, sizeof x.inputs);
    x.sf2 = nullptr;
    x.used = false;
    x.lfoFreqInputs[0] = x.lfoFreqInputs[1] = 0.0f;
    // The choice is fixed at note-on, with AUTO already resolved, so a later kiv_set_interpolation
    // leaves sounding voices as they are.
    x.interpolation = static_cast<uint8_t>(kiv_get_interpolation(f));
    x.looped = false;
    // The memo describes the slot's last note; kept, it could hand that note's region data to this
    // one.
    memset(&x.memo, 0, sizeof x.memo);
    x.glideCents = 0.0;
    x.glidePerFrame = 0.0;
    // Without region data for this preset the voice stays a basic-model one, even in the sf2
    // model.
    if (ext->model == KIV_MODEL_SF2 && ext->regions && ext->regions[presetIndex])
        kiv_sf2_voice_start(f, ext, slot, &ext->regions[presetIndex][regionIndex], key, velocityNum);
}

int kiv_set_model(kiv *f, kiv_model model) noexcept {
    if (model != KIV_MODEL_BASIC && model != KIV_MODEL_SF2) return 0;
    // Sounding voices keep their model, since each one's sf2 pointer was decided at note-on.
    // Existing channel records aren't reset either.
    kiv_font_ext_of(f)->model = model;
    return 1;
}

kiv_model kiv_get_model(const kiv *f) noexcept { return kiv_font_ext_const(f)->model; }

int kiv_set_interpolation(kiv *f, kiv_interpolation interpolation) noexcept {
    if (interpolation < KIV_INTERPOLATION_AUTO || interpolation > KIV_INTERPOLATION_SINC) return 0;
    // The tables are built before the choice is stored, so a note can't start with sinc ahead of
    // them.
    if (interpolation == KIV_INTERPOLATION_SINC) kiv_interp_build_tables();
    kiv_font_ext_of(f)->interpolation = interpolation;
    return 1;
}

kiv_interpolation kiv_get_interpolation(const kiv *f) noexcept {
    const kiv_font_ext *ext = kiv_font_ext_const(f);
    // AUTO is resolved on each call instead of being replaced in the record, so it follows a later
    // kiv_set_model.
    return ext->interpolation == KIV_INTERPOLATION_AUTO ? kiv_model_interpolation(ext->model) : ext->interpolation;
}

kiv_interpolation kiv_model_interpolation(kiv_model model) noexcept {
    return model == KIV_MODEL_SF2 ? KIV_INTERPOLATION_CUBIC : KIV_INTERPOLATION_LINEAR;
}

const char *kiv_interpolation_name(kiv_interpolation interpolation) noexcept {
    switch (interpolation) {
    case KIV_INTERPOLATION_AUTO: return "auto";
    case KIV_INTERPOLATION_LINEAR: return "linear";
    case KIV_INTERPOLATION_CUBIC: return "cubic";
    case KIV_INTERPOLATION_SINC: return "sinc";
    default: return nullptr;
    }
}

kiv_interpolation kiv_interpolation_from_name(const char *name) noexcept {
    if (!name) return -2;
    // Each value in this range must have a name in kiv_interpolation_name, or strcmp would be
    // given null.
    for (kiv_interpolation i = KIV_INTERPOLATION_AUTO; i <= KIV_INTERPOLATION_SINC; ++i)
        if (strcmp(name, kiv_interpolation_name(i)) == 0) return i;
    return -2;
}

const char *kiv_model_name(kiv_model model) noexcept {
    switch (model) {
    case KIV_MODEL_BASIC: return "basic";
    case KIV_MODEL_SF2: return "sf2";
    default: return nullptr;
    }
}

kiv_model kiv_model_from_name(const char *name) noexcept {
    if (!name) return -1;
    if (strcmp(name, "basic") == 0) return KIV_MODEL_BASIC;
    if (strcmp(name, "sf2") == 0) return KIV_MODEL_SF2;
    return -1;
}

// The inputs replace the previous set; they do not add to it. On a 0 return nothing has changed.
int kiv_voice_set_inputs(kiv *f, int32_t voice, const kiv_voice_inputs *inputs) noexcept {
    if (!inputs || !validSlot(f, voice)) return 0;
    kiv_font_ext *ext = kiv_font_ext_of(f);
    if (voice >= ext->voiceCapacity) return 0;
    kiv_voice_ext &x = ext->voices[voice];
    kiv_voice &v = f->voices[voice];
    kiv_voice_inputs in = *inputs;
    if (in.pitchCents - in.pitchCents != 0.0) in.pitchCents = 0.0;
    // The pitch is a double and is checked apart. A float added to kiv_voice_inputs has to be
    // listed here too, or NaN could reach the voice.
    float *fields[] = {&in.gainDB,           &in.cutoffCents,     &in.resonanceCB,     &in.pan,
                       &in.modLfoToPitch,    &in.vibLfoToPitch,   &in.modLfoToFilterFc, &in.modLfoToVolume,
                       &in.modLfoFreqCents,  &in.vibLfoFreqCents, &in.reverbSend,      &in.chorusSend};
    for (float *p : fields) *p = finiteOr0(*p);

    if (!x.used) {
        // A basic-model voice takes its live values from its region the
        // first time it has inputs.
        const kiv_region *r = v.region;
        x.live.filterFc = static_cast<float>(r->initialFilterFc);
        x.live.modLfoToPitch = static_cast<float>(r->modLfoToPitch);
        x.live.vibLfoToPitch = static_cast<float>(r->vibLfoToPitch);
        x.live.modEnvToPitch = static_cast<float>(r->modEnvToPitch);
        x.live.modLfoToFilterFc = static_cast<float>(r->modLfoToFilterFc);
        x.live.modEnvToFilterFc = static_cast<float>(r->modEnvToFilterFc);
        x.live.modLfoToVolume = static_cast<float>(r->modLfoToVolume);
        x.live.gainOffsetDB = 0.0f;
        x.live.pitchOffset = 0.0;
        x.live.filterGain = 1.0f;
        x.live.resonanceCB = static_cast<float>(r->initialFilterQ);
        x.live.pan = r->pan;
        x.live.reverbSend = x.live.chorusSend = 0.0f;
        x.used = true;
    }
    // Resonance, pan and the LFO rates change here, not per block.
    const float outRate = f->outSampleRate;
    if (in.resonanceCB != x.inputs.resonanceCB) {
        // In the basic model, 100 cB from the region and 100 from the input make 200 cB, or 20 dB,
        // so qInv becomes 1/10 = 0.1. The sf2 branch is handed the two parts and doesn't use q.
        float q = x.live.resonanceCB + in.resonanceCB;
        q = q < 0.0f ? 0.0f : (q > 960.0f ? 960.0f : q);
        if (x.sf2)
            kiv_sf2_set_resonance(&v, &x, x.live.resonanceCB, in.resonanceCB);
        else
            v.lowpass.qInv = 1.0 / kiv_exp10(static_cast<double>(q / 10.0f) / 20.0);
    }
    if (in.pan != x.inputs.pan) {
        const int32_t ch = v.channel;
        // Halving maps an input of -1..1 onto the pan's -0.5..0.5. The pan is set from the full
        // sum, not moved by a difference, so the channel's offset has to be added again below.
        float p = x.live.pan + 0.5f * in.pan;
        if (f->channels && ch >= 0 && ch < f->channels->channelNum) p += f->channels->channels[ch].panOffset;
        if (x.sf2)
            kiv_sf2_pan(&v, p);
        else
            kiv_channel_pan_voice(&v, p);
    }
    if (in.modLfoFreqCents != x.lfoFreqInputs[0]) {
        // The rate is worked out from the region's own each time, so giving 100 cents twice still
        // means 100.
        retuneLfo(v.modLfo, v.region->freqModLFO, in.modLfoFreqCents, outRate);
        x.lfoFreqInputs[0] = in.modLfoFreqCents;
    }
    if (in.vibLfoFreqCents != x.lfoFreqInputs[1]) {
        retuneLfo(v.vibLfo, v.region->freqVibLFO, in.vibLfoFreqCents, outRate);
        x.lfoFreqInputs[1] = in.vibLfoFreqCents;
    }
    // Stored last, because the comparisons above need the previous inputs.
    x.inputs = in;
    return 1;
}

int kiv_voice_get_inputs(const kiv *f, int32_t voice, kiv_voice_inputs *inputs) noexcept {
    if (!inputs || !validSlot(f, voice)) return 0;
    const kiv_font_ext *ext = kiv_font_ext_const(f);
    if (voice >= ext->voiceCapacity) return 0;
    *inputs = ext->voices[voice].inputs;
    return 1;
}

int kiv_voice_get_sends(const kiv *f, int32_t voice, float *reverb, float *chorus) noexcept {
    float r = 0.0f, c = 0.0f;
    int ok = 0;
    const kiv_font_ext *ext = kiv_font_ext_const(f);
    if (validSlot(f, voice) && voice < ext->voiceCapacity) {
        const kiv_voice_ext &x = ext->voices[voice];
        if (x.used) {
            // A live send of 0.7 with an input of 0.5 gives 1, not 1.2. A voice whose record isn't
            // in use reports 0 for both sends, yet still counts as a success.
            r = clampUnit(x.live.reverbSend + x.inputs.reverbSend);
            c = clampUnit(x.live.chorusSend + x.inputs.chorusSend);
        }
        ok = 1;
    }
    if (reverb) *reverb = r;
    if (chorus) *chorus = c;
    return ok;
}

// The note's gain joins the global gain for the one call, where a voice's
// set-up takes it first, so that a host's gain moved there gives the same
// sums as one set with kiv_set_output.
void kiv_note_on_gain(kiv *f, int preset_index, int key, float vel, float gain_db) noexcept {
    const float global = f->globalGainDB;
    // A gain that isn't finite is ignored, but the note still starts.
    if (gain_db - gain_db == 0.0f) f->globalGainDB = global + gain_db;
    kiv_note_on(f, preset_index, key, vel);
    // Putting back the saved value, rather than subtracting gain_db, leaves no rounding error
    // behind.
    f->globalGainDB = global;
}

void kiv_channel_note_on_gain(kiv *f, int channel, int key, float vel, float gain_db) noexcept {
    const float global = f->globalGainDB;
    if (gain_db - gain_db == 0.0f) f->globalGainDB = global + gain_db;
    kiv_channel_note_on(f, channel, key, vel);
    f->globalGainDB = global;
}

void kiv_voice_release(kiv *f, int32_t voice, int quick) noexcept {
    if (!validSlot(f, voice)) return;
    kiv_voice *v = &f->voices[voice];
    if (quick) {
        // A voice already releasing with a zero release time is left alone, so repeated quick
        // calls don't begin its ending again. One in a longer release still goes on to be cut
        // short.
        if (v->ampEnv.segment >= KIV_SEGMENT_RELEASE && v->ampEnv.params.release == 0.0f) return;
        kiv_voice_endquick(f, v);
    } else if (kiv_voice_is_held(v)) {
        kiv_voice_end(f, v);
    }
}

void kiv_voice_stop(kiv *f, int32_t voice) noexcept {
    if (!validSlot(f, voice) || kiv_voice_is_free(&f->voices[voice])) return;
    kiv_voice_kill(&f->voices[voice]);
    // The free-slot search must see the slot again.
    kiv_voice_pool_rescan(f);
}

void kiv_render_float_voices(kiv *f, float *buffer, int32_t samples, int32_t flag_mixing,
                             const uint8_t *mask) noexcept {
    if (samples <= 0) return;
    // The buffer holds one float per frame in mono and two otherwise: 100 stereo frames clear 800
    // bytes.
    if (flag_mixing == 0)
        memset(buffer, 0, static_cast<size_t>(samples) * (f->outputmode == KIV_MONO ? 1u : 2u) * sizeof(float));
    // A null mask means no voices here, whereas kiv_voice_render_all_ext would take it as all of
    // them. The buffer has been cleared by now if that was asked for.
    if (!mask) return;
    kiv_voice_render_all_ext(f, kiv_font_ext_of(f)->voices, mask, buffer, samples);
    // Voices may finish while rendering, and the pool has to learn of the slots they leave.
    kiv_voice_pool_rescan(f);
}

void kiv_channel_set_pressure(kiv *f, int channel, int value) noexcept {
    kiv_channel_ext *x = kiv_font_ext_channel(f, channel);
    if (!x) return;
    const uint8_t v = static_cast<uint8_t>(value < 0 ? 0 : (value > 127 ? 127 : value));
    // An unchanged value ends here, which spares the channel's voices an update when a controller
    // repeats itself.
    if (x->channelPressure == v) return;
    x->channelPressure = v;
    kiv_sf2_channel_changed(f, channel);
}

void kiv_channel_set_key_pressure(kiv *f, int channel, int key, int value) noexcept {
    kiv_channel_ext *x = kiv_font_ext_channel(f, channel);
    // A key outside 0..127 is dropped, while a value outside it is clamped.
    if (!x || key < 0 || key > 127) return;
    const uint8_t v = static_cast<uint8_t>(value < 0 ? 0 : (value > 127 ? 127 : value));
    if (x->keyPressure[key] == v) return;
    x->keyPressure[key] = v;
    kiv_sf2_channel_changed(f, channel);
}

int kiv_channel_get_controller(const kiv *f, int channel, int number) noexcept {
    if (channel < 0 || number < 0 || number > 127) return -1;
    const kiv_font_ext *ext = kiv_font_ext_const(f);
    if (f->channels && channel < f->channels->channelNum && channel < ext->channelCapacity)
        return ext->channels[channel].cc[number];
    // A channel that doesn't exist yet answers with what it would start with, and isn't created by
    // asking: controller 7 gives 100 in the sf2 model and 127 in the basic one.
    kiv_channel_ext reset;
    kiv_channel_ext_reset(&reset, ext->model);
    return reset.cc[number];
}

} // extern "C"
