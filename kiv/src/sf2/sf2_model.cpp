// The SoundFont 2.04 model: a voice resolved from its region's generators,
// the font's and the default modulators and the channel's NRPN offsets, in
// the units the voice engine takes; modulators evaluated again while notes
// sound; and the channel messages the model reads.
#include "sf2/sf2_model.h"
#include "channels/channels.h"
#include "math/exact_math.h"

#include <math.h>
#include <string.h>

namespace {

constexpr uint16_t kNoParameter = 0xFFFF;
constexpr int kNrpnGenerators = 120; // NRPN MSB that addresses generators


// What one NRPN data step is worth in each generator's unit (the data is
// centred at 8192): times and cut-offs move in steps of 2, LFO rates of 4.
int nrpnScale(int gen) noexcept {
    switch (gen) {
    case KIV_GEN_MOD_LFO_TO_PITCH:
    case KIV_GEN_VIB_LFO_TO_PITCH:
    case KIV_GEN_MOD_ENV_TO_PITCH:
    case KIV_GEN_INITIAL_FILTER_FC:
    case KIV_GEN_MOD_LFO_TO_FILTER_FC:
    case KIV_GEN_MOD_ENV_TO_FILTER_FC:
    case KIV_GEN_DELAY_MOD_LFO:
    case KIV_GEN_DELAY_VIB_LFO:
    case KIV_GEN_DELAY_MOD_ENV:
    case KIV_GEN_ATTACK_MOD_ENV:
    case KIV_GEN_HOLD_MOD_ENV:
    case KIV_GEN_DECAY_MOD_ENV:
    case KIV_GEN_RELEASE_MOD_ENV:
    case KIV_GEN_DELAY_VOL_ENV:
    case KIV_GEN_ATTACK_VOL_ENV:
    case KIV_GEN_HOLD_VOL_ENV:
    case KIV_GEN_DECAY_VOL_ENV:
    case KIV_GEN_RELEASE_VOL_ENV: return 2;
    case KIV_GEN_FREQ_MOD_LFO:
    case KIV_GEN_FREQ_VIB_LFO: return 4;
    default: return 1;
    }
}

// Whether NRPN may set a generator: the ones that shape sound, not the
// sample addresses, ranges and the like.
bool nrpnSettable(int gen) noexcept {
    if (kiv_gen_is_address(gen)) return false;
    switch (gen) {
    case KIV_GEN_UNUSED1:
    case KIV_GEN_UNUSED2:
    case KIV_GEN_UNUSED3:
    case KIV_GEN_UNUSED4:
    case KIV_GEN_INSTRUMENT:
    case KIV_GEN_RESERVED1:
    case KIV_GEN_KEY_RANGE:
    case KIV_GEN_VEL_RANGE:
    case KIV_GEN_KEYNUM:
    case KIV_GEN_VELOCITY:
    case KIV_GEN_RESERVED2:
    case KIV_GEN_SAMPLE_ID:
    case KIV_GEN_SAMPLE_MODES:
    case KIV_GEN_RESERVED3:
    case KIV_GEN_EXCLUSIVE_CLASS:
    case KIV_GEN_OVERRIDING_ROOT_KEY: return false;
    default: return gen >= 0 && gen < KIV_GEN_COUNT;
    }
}

// A finite value held to lo..hi; NaN gives lo.
float clampTo(float x, float lo, float hi) noexcept {
    if (!(x >= lo)) return lo;
    return x > hi ? hi : x;
}

int32_t roundClamp(float x, float lo, float hi) noexcept {
    x = clampTo(x, lo, hi);
    return static_cast<int32_t>(x < 0.0f ? x - 0.5f : x + 0.5f);
}

// A modulation envelope stage's time: the shortest, -12000 timecents, is
// about a millisecond, not nothing. A modulation envelope that holds its peak for
// that long swings the pitch by a phase that fonts' layered voices rely on.
float stageSecs(float timecents) noexcept { return kiv_timecents2Secsf(clampTo(timecents, -12000.0f, 8000.0f)); }

// The number of whole blocks a stage of secs lasts: cut to a whole block,
// rounded to the nearest, or cut and one more.
enum class Blocks { Cut, Nearest, CutPlusOne };
int32_t stageBlocks(float secs, float rate, Blocks how) noexcept {
    const double x = static_cast<double>(secs) * rate / KIV_BLOCK_FRAMES;
    const double b = how == Blocks::Nearest ? floor(x + 0.5) : floor(x) + (how == Blocks::CutPlusOne);
    // Below 2^31 samples, the longest a stage can count.
    return b < 1.0 ? (how == Blocks::CutPlusOne ? 1 : 0) : b > 33554431.0 ? 33554431 : static_cast<int32_t>(b);
}

// A stage time in seconds that the envelope turns into exactly this many
// samples: (factor x secs) x rate, cut, as the envelope computes it.
float stageTime(int32_t samples, float factor, float rate) noexcept {
    if (samples <= 0) return 0.0f;
    float secs = static_cast<float>((samples + 0.5) / (static_cast<double>(rate) * factor));
    for (int i = 0; i < 64; ++i) {
        const int32_t got = kiv_trunc_samples(factor * secs * rate);
        if (got == samples) break;
        secs = nextafterf(secs, got < samples ? 2.0f * secs + 1.0f : 0.0f);
    }
    return secs;
}

// The modulation envelope steps by whole blocks, as the players fonts are
// voiced on step it: the delay is cut to whole blocks, hold and decay are
// rounded, attack and release last one block more than their cut length;
// every block reads the level its step has reached (the renderer steps
// first). The release falls at full depth per its time from wherever the
// note-off found it (kiv_sf2_modenv_process). The attack takes its length
// whatever the velocity: the envelope's own shortening by velocity is undone.
void blockStages(kiv_envelope &env, int32_t vel, float rate) noexcept {
    const int32_t n = KIV_BLOCK_FRAMES;
    env.delay = stageTime(n * stageBlocks(env.delay, rate, Blocks::Cut), 1.0f, rate);
    env.attack = stageTime(n * stageBlocks(env.attack, rate, Blocks::CutPlusOne),
                           static_cast<float>(145 - vel) / 144.0f, rate);
    env.hold = stageTime(n * stageBlocks(env.hold, rate, Blocks::Nearest), 1.0f, rate);
    env.decay = stageTime(n * stageBlocks(env.decay, rate, Blocks::Nearest), 1.0f, rate);
    env.release = stageTime(n * stageBlocks(env.release, rate, Blocks::CutPlusOne), 1.0f, rate);
}

// Hold and decay scaled by key, resolved at note-on.
float keyScaled(float timecents, float perKey, int32_t key) noexcept {
    return stageSecs((60.0f - static_cast<float>(key)) * perKey + timecents);
}

// The same where the shortest times are none, as the voice engine has them.
float keyScaledOrNone(float timecents, float perKey, int32_t key) noexcept {
    return perKey == 0.0f ? kiv_region_timetosecs(timecents) : kiv_envelope_keyscaled_secs(timecents, perKey, key);
}

// The generator values of a voice: its region's, its modulators' and the
// channel's NRPN offsets.
struct Gens {
    float g[KIV_GEN_COUNT];
    float mod[KIV_MOD_DESTS];
    float atten; // centibels of attenuation, 0..1440

    float at(int gen) const noexcept { return g[gen]; }
};

// Moves one sample address by what the modulators give its fine and coarse
// offsets (whole samples, cut toward zero), held to 0..limit.
uint32_t moved(uint32_t address, float fine, float coarse, uint32_t limit) noexcept {
    auto whole = [](float x) { return trunc(static_cast<double>(x)); };
    const double to = static_cast<double>(address) + whole(fine) + 32768.0 * whole(coarse);
    // Not a number goes to 0 too.
    return !(to > 0.0) ? 0u : to >= limit ? limit : static_cast<uint32_t>(to);
}

// The voice's sample addresses with its modulators' offsets, taken when the
// note starts. The end may move back, never past the region's own end (the
// last sample the font gives it); start and loop points stay within it too,
// so every read stays in the samples the region plays.
void moveAddresses(kiv_region &R, const Gens &G) noexcept {
    const float *m = G.mod;
    if (m[KIV_GEN_START_ADDRS_OFFSET] == 0.0f && m[KIV_GEN_START_ADDRS_COARSE_OFFSET] == 0.0f &&
        m[KIV_GEN_END_ADDRS_OFFSET] == 0.0f && m[KIV_GEN_END_ADDRS_COARSE_OFFSET] == 0.0f &&
        m[KIV_GEN_STARTLOOP_ADDRS_OFFSET] == 0.0f && m[KIV_GEN_STARTLOOP_ADDRS_COARSE_OFFSET] == 0.0f &&
        m[KIV_GEN_ENDLOOP_ADDRS_OFFSET] == 0.0f && m[KIV_GEN_ENDLOOP_ADDRS_COARSE_OFFSET] == 0.0f)
        return;
    const uint32_t end = R.end;
    R.start = moved(R.start, m[KIV_GEN_START_ADDRS_OFFSET], m[KIV_GEN_START_ADDRS_COARSE_OFFSET], end);
    R.end = moved(R.end, m[KIV_GEN_END_ADDRS_OFFSET], m[KIV_GEN_END_ADDRS_COARSE_OFFSET], end);
    R.loopStart = moved(R.loopStart, m[KIV_GEN_STARTLOOP_ADDRS_OFFSET], m[KIV_GEN_STARTLOOP_ADDRS_COARSE_OFFSET], end);
    R.loopEnd = moved(R.loopEnd, m[KIV_GEN_ENDLOOP_ADDRS_OFFSET], m[KIV_GEN_ENDLOOP_ADDRS_COARSE_OFFSET], end);
}

void evaluate(const kiv_font_ext *ext, const kiv_sf2_region *data, const kiv_channel *c, const kiv_channel_ext *x,
              uint8_t velocity, uint8_t key, Gens &out) noexcept {
    kiv_mod_sources s;
    s.velocity = velocity;
    s.key = key;
    s.keyPressure = x->keyPressure[key & 127];
    s.channelPressure = x->channelPressure;
    s.pitchWheel = c ? c->pitchWheel : 8192;
    s.wheelSensitivity = c ? c->pitchRange : 2.0f;
    s.cc = x->cc;
    kiv_mod_evaluate(ext->mods + data->modFirst, data->modCount, &s, out.mod);
    for (int g = 0; g < KIV_GEN_COUNT; ++g) out.g[g] = data->gen[g] + out.mod[g] + x->nrpnOffset[g];
    out.atten = clampTo(KIV_SF2_ATTENUATION_SCALE * data->gen[KIV_GEN_INITIAL_ATTENUATION] +
                            out.mod[KIV_GEN_INITIAL_ATTENUATION] + x->nrpnOffset[KIV_GEN_INITIAL_ATTENUATION],
                        0.0f, 1440.0f);
}

// 1/Q from a resonance in centibels, 3.01 dB lower than written.
double qInverse(float resonanceCB) noexcept {
    const double qDB = static_cast<double>(resonanceCB / 10.0f - KIV_SF2_Q_OFFSET_DB);
    return 1.0 / kiv_exp10(qDB / 20.0);
}

// The live values that follow the generators: depths, cut-off, resonance,
// pan and sends.
void setLive(kiv_voice_live &l, const Gens &G, double tuningCents) noexcept {
    l.filterFc = clampTo(G.at(KIV_GEN_INITIAL_FILTER_FC), 1500.0f, 13500.0f);
    l.modLfoToPitch = clampTo(G.at(KIV_GEN_MOD_LFO_TO_PITCH), -12000.0f, 12000.0f);
    l.vibLfoToPitch = clampTo(G.at(KIV_GEN_VIB_LFO_TO_PITCH), -12000.0f, 12000.0f);
    l.modEnvToPitch = clampTo(G.at(KIV_GEN_MOD_ENV_TO_PITCH), -12000.0f, 12000.0f);
    l.modLfoToFilterFc = clampTo(G.at(KIV_GEN_MOD_LFO_TO_FILTER_FC), -12000.0f, 12000.0f);
    l.modEnvToFilterFc = clampTo(G.at(KIV_GEN_MOD_ENV_TO_FILTER_FC), -12000.0f, 12000.0f);
    l.modLfoToVolume = clampTo(G.at(KIV_GEN_MOD_LFO_TO_VOLUME), -960.0f, 960.0f);
    const float pitch = G.mod[KIV_MOD_DEST_PITCH];
    l.pitchOffset = static_cast<double>(clampTo(pitch, -12700.0f, 12700.0f)) + tuningCents;
    l.pan = clampTo(G.at(KIV_GEN_PAN), -500.0f, 500.0f) * 0.001f;
    l.chorusSend = clampTo(G.at(KIV_GEN_CHORUS_EFFECTS_SEND), 0.0f, 1000.0f) * 0.001f;
    l.reverbSend = clampTo(G.at(KIV_GEN_REVERB_EFFECTS_SEND), 0.0f, 1000.0f) * 0.001f;
}

} // namespace

extern "C" void kiv_sf2_set_resonance(kiv_voice *vp, kiv_voice_ext *xp, float resonanceCB, float inputCB) noexcept {
    kiv_voice &v = *vp;
    kiv_voice_ext &x = *xp;
    const float q = clampTo(resonanceCB + inputCB, 0.0f, 960.0f);
    x.live.resonanceCB = clampTo(resonanceCB, 0.0f, 960.0f);
    v.lowpass.qInv = qInverse(q);
    // The gain goes down by half the height of the resonance peak.
    x.live.filterGain = static_cast<float>(sqrt(v.lowpass.qInv));
}

namespace {

// The channel record a voice reads its sources from; a voice started
// without channels reads the reset state.
const kiv_channel_ext *sourcesOf(kiv *f, const kiv_voice &v, kiv_channel_ext &fallback) noexcept {
    const kiv_channel_ext *x = v.channel >= 0 ? kiv_font_ext_channel(f, v.channel) : nullptr;
    if (x) return x;
    kiv_channel_ext_reset(&fallback, KIV_MODEL_SF2);
    return &fallback;
}

const kiv_channel *channelOf(const kiv *f, const kiv_voice &v) noexcept {
    const kiv_channels *t = f->channels;
    if (!t || v.channel < 0 || v.channel >= t->channelNum) return nullptr;
    return &t->channels[v.channel];
}

} // namespace

extern "C" {

float kiv_sf2_convex(float x) noexcept { return kiv_mod_curve(0x0802, x); }

void kiv_sf2_modenv_process(kiv_voice_envelope *env, int32_t numSamples, float outSampleRate) noexcept {
    if (env->segment != KIV_SEGMENT_RELEASE) {
        kiv_voice_envelope_process(env, numSamples, outSampleRate);
        return;
    }
    // The release falls at full depth per its time, whatever level it
    // started from.
    const int32_t length = kiv_trunc_samples(env->params.release * outSampleRate);
    const float level = length > numSamples ? env->level - static_cast<float>(numSamples) / static_cast<float>(length)
                                            : 0.0f;
    if (level > 0.0f) {
        env->level = level;
        return;
    }
    kiv_voice_envelope_nextsegment(env, KIV_SEGMENT_RELEASE, outSampleRate);
}

void kiv_sf2_pan(kiv_voice *v, float pan) noexcept {
    const float p = clampTo(pan, -0.5f, 0.5f);
    // A quarter turn of the sine shared between the sides: constant power,
    // and each side's gain a sine of its share.
    v->panLeft = kiv_sinpif(0.5f * (0.5f - p));
    v->panRight = kiv_sinpif(0.5f * (0.5f + p));
}

float kiv_sf2_pitch_shift(const kiv_channel *c, float wheelAmount) noexcept {
    if (c->pitchWheel == 8192) return c->tuning;
    const float scale = wheelAmount / 12700.0f;
    float bend = c->pitchRange * (c->pitchWheel / 16383.0f) * 2.0f - c->pitchRange;
    if (scale != 1.0f) bend *= scale;
    return bend + c->tuning;
}

void kiv_sf2_voice_start(kiv *f, kiv_font_ext *ext, int32_t slot, const kiv_sf2_region *data, int32_t key,
                         int16_t velocityNum) noexcept {
    kiv_voice &v = f->voices[slot];
    kiv_voice_ext &x = ext->voices[slot];
    const uint8_t vel = static_cast<uint8_t>(velocityNum < 0 ? 0 : (velocityNum > 127 ? 127 : velocityNum));
    const uint8_t k = static_cast<uint8_t>(key < 0 ? 0 : (key > 127 ? 127 : key));
    kiv_channel_ext fallback;
    const kiv_channel_ext *cx = sourcesOf(f, v, fallback);
    const kiv_channel *c = channelOf(f, v);
    Gens G;
    evaluate(ext, data, c, cx, vel, k, G);

    // The voice's own region: the preset's, with every generator that
    // modulators and NRPN may move resolved from the sums.
    kiv_region &R = x.region;
    R = *v.region;
    R.modLfoToPitch = roundClamp(G.at(KIV_GEN_MOD_LFO_TO_PITCH), -12000.0f, 12000.0f);
    R.vibLfoToPitch = roundClamp(G.at(KIV_GEN_VIB_LFO_TO_PITCH), -12000.0f, 12000.0f);
    R.modEnvToPitch = roundClamp(G.at(KIV_GEN_MOD_ENV_TO_PITCH), -12000.0f, 12000.0f);
    R.initialFilterFc = roundClamp(G.at(KIV_GEN_INITIAL_FILTER_FC), 1500.0f, 13500.0f);
    R.initialFilterQ = roundClamp(G.at(KIV_GEN_INITIAL_FILTER_Q), 0.0f, 960.0f);
    R.modLfoToFilterFc = roundClamp(G.at(KIV_GEN_MOD_LFO_TO_FILTER_FC), -12000.0f, 12000.0f);
    R.modEnvToFilterFc = roundClamp(G.at(KIV_GEN_MOD_ENV_TO_FILTER_FC), -12000.0f, 12000.0f);
    R.modLfoToVolume = roundClamp(G.at(KIV_GEN_MOD_LFO_TO_VOLUME), -960.0f, 960.0f);
    R.pan = clampTo(G.at(KIV_GEN_PAN), -500.0f, 500.0f) * 0.001f;
    R.initialAttenuation = G.atten / 10.0f;
    R.delayModLFO = kiv_region_timetosecs(clampTo(G.at(KIV_GEN_DELAY_MOD_LFO), -12000.0f, 5000.0f));
    R.freqModLFO = roundClamp(G.at(KIV_GEN_FREQ_MOD_LFO), -16000.0f, 4500.0f);
    R.delayVibLFO = kiv_region_timetosecs(clampTo(G.at(KIV_GEN_DELAY_VIB_LFO), -12000.0f, 5000.0f));
    R.freqVibLFO = roundClamp(G.at(KIV_GEN_FREQ_VIB_LFO), -16000.0f, 4500.0f);
    // Tunings take what modulators and NRPN add to the region's own (which
    // holds the sample's pitch correction too).
    auto added = [&](int gen) { return roundClamp(G.at(gen) - data->gen[gen], -12000.0f, 12000.0f); };
    moveAddresses(R, G);
    R.coarseTune = v.region->coarseTune + added(KIV_GEN_COARSE_TUNE);
    R.fineTune = v.region->fineTune + added(KIV_GEN_FINE_TUNE);
    R.scaleTuning = v.region->scaleTuning + added(KIV_GEN_SCALE_TUNING);

    const int32_t keyForScaling = v.key;
    for (int e = 0; e < 2; ++e) {
        const bool vol = e == 0;
        const int base = vol ? KIV_GEN_DELAY_VOL_ENV : KIV_GEN_DELAY_MOD_ENV;
        kiv_envelope &env = vol ? R.ampEnv : R.modEnv;
        const float perKeyHold = clampTo(G.at(base + 6), -1200.0f, 1200.0f);
        const float perKeyDecay = clampTo(G.at(base + 7), -1200.0f, 1200.0f);
        env.delay = kiv_region_timetosecs(clampTo(G.at(base), -12000.0f, 5000.0f));
        if (vol) {
            // The volume envelope's shortest stages are none: a note's first
            // block sounds at once.
            env.attack = kiv_region_timetosecs(clampTo(G.at(base + 1), -12000.0f, 8000.0f));
            env.hold = keyScaledOrNone(clampTo(G.at(base + 2), -12000.0f, 5000.0f), perKeyHold, keyForScaling);
            env.decay = keyScaledOrNone(clampTo(G.at(base + 3), -12000.0f, 8000.0f), perKeyDecay, keyForScaling);
        } else {
            env.attack = stageSecs(G.at(base + 1));
            env.hold = keyScaled(clampTo(G.at(base + 2), -12000.0f, 5000.0f), perKeyHold, keyForScaling);
            env.decay = keyScaled(clampTo(G.at(base + 3), -12000.0f, 8000.0f), perKeyDecay, keyForScaling);
        }
        env.release = kiv_region_timetosecs(clampTo(G.at(base + 5), -12000.0f, 8000.0f));
        env.keynumToHold = 0.0f;
        env.keynumToDecay = 0.0f;
        if (vol) {
            // Sustain as the attenuation the decay falls to, 96 dB at most.
            env.sustain = kiv_decibelsToGain(-0.096f * clampTo(G.at(base + 4), 0.0f, 1000.0f));
            env.decay *= KIV_SF2_ENV_TIME_SCALE;
            env.release *= KIV_SF2_ENV_TIME_SCALE;
        } else {
            env.sustain = 1.0f - clampTo(G.at(base + 4), 0.0f, 1000.0f) / 1000.0f;
            blockStages(env, velocityNum, f->outSampleRate);
        }
    }

    // The voice is set up again on its own region, without the basic
    // model's velocity term: velocity acts through the modulators.
    kiv_voice_setup(f, &v, &R, v.presetIndex, v.key, 1.0f, velocityNum, v.startOrder);
    x.sf2 = data;
    x.used = true;
    x.velocity = vel;
    x.key = k;
    x.attenuationCB = G.atten;
    // The scale tuning scales the key's distance from the root, not the
    // coarse and fine tuning as the voice engine's pitch has it: the
    // difference goes on top.
    x.tuningCents = (100.0 * R.coarseTune + R.fineTune) * (1.0 - R.scaleTuning / 100.0);
    setLive(x.live, G, x.tuningCents);
    x.live.gainOffsetDB = 0.0f;
    c = channelOf(f, v);
    if (c && data->wheelAmount != 12700.0f)
        kiv_voice_calcpitchratio(&v, kiv_sf2_pitch_shift(c, data->wheelAmount), f->outSampleRate);
    kiv_sf2_pan(&v, x.live.pan + (c ? c->panOffset : 0.0f));
    kiv_sf2_set_resonance(&v, &x, G.at(KIV_GEN_INITIAL_FILTER_Q), x.inputs.resonanceCB);
    kiv_voice_lowpass_cutoff(&v.lowpass, x.live.filterFc, f->outSampleRate);
}

void kiv_sf2_channel_changed(kiv *f, int channel) noexcept {
    kiv_font_ext *ext = kiv_font_ext_of(f);
    if (!kiv_font_ext_channel(f, channel)) return;
    for (int32_t i = 0, end = kiv_voice_pool_end(f); i < end && i < ext->voiceCapacity; ++i) {
        const kiv_voice &v = f->voices[i];
        if (v.presetIndex == -1 || v.channel != channel || !ext->voices[i].sf2) continue;
        kiv_sf2_voice_changed(f, i);
    }
}

void kiv_sf2_voice_changed(kiv *f, int32_t slot) noexcept {
    kiv_font_ext *ext = kiv_font_ext_of(f);
    if (slot < 0 || slot >= f->voiceNum || slot >= ext->voiceCapacity) return;
    kiv_voice &v = f->voices[slot];
    kiv_voice_ext &x = ext->voices[slot];
    const kiv_channel_ext *cx = v.presetIndex == -1 || !x.sf2 ? nullptr : kiv_font_ext_channel(f, v.channel);
    if (!cx) return;
    const kiv_channel *c = &f->channels->channels[v.channel];
    Gens G;
    evaluate(ext, x.sf2, c, cx, x.velocity, x.key, G);
    const float oldPan = x.live.pan, oldQ = x.live.resonanceCB;
    const float gainOffset = (x.attenuationCB - G.atten) / 10.0f;
    setLive(x.live, G, x.tuningCents);
    x.live.gainOffsetDB = gainOffset;
    if (x.live.pan != oldPan) kiv_sf2_pan(&v, x.live.pan + 0.5f * x.inputs.pan + c->panOffset);
    const float q = clampTo(G.at(KIV_GEN_INITIAL_FILTER_Q), 0.0f, 960.0f);
    if (q != oldQ) kiv_sf2_set_resonance(&v, &x, q, x.inputs.resonanceCB);
}

bool kiv_sf2_midi_control(kiv *f, int channel, kiv_channel *c, kiv_channel_ext *x, int controller,
                          int value) noexcept {
    const int v = value & 0x7F;
    switch (controller) {
    case KIV_CC_VOLUME_MSB:
    case KIV_CC_VOLUME_LSB:
    case KIV_CC_EXPRESSION_MSB:
    case KIV_CC_EXPRESSION_LSB:
    case KIV_CC_PAN_MSB:
    case KIV_CC_PAN_LSB: {
        // Volume, expression and pan act through their modulators; the
        // channel record keeps the 14-bit values all the same.
        uint16_t &field = controller == KIV_CC_VOLUME_MSB || controller == KIV_CC_VOLUME_LSB ? c->midiVolume
                          : controller == KIV_CC_PAN_MSB || controller == KIV_CC_PAN_LSB    ? c->midiPan
                                                                              : c->midiExpression;
        if (controller < 32)
            field = static_cast<uint16_t>((v << 7) | (field & 0x7F));
        else
            field = static_cast<uint16_t>(v | (field & 0x3F80));
        kiv_sf2_channel_changed(f, channel);
        return true;
    }
    case KIV_CC_NRPN_MSB:
        x->rpnSelected = false;
        x->nrpn = static_cast<uint16_t>(v << 7);
        x->nrpnBase = 0;
        c->midiRpn = kNoParameter;
        return true;
    case KIV_CC_NRPN_LSB:
        x->rpnSelected = false;
        c->midiRpn = kNoParameter;
        if (x->nrpn == kNoParameter) return true;
        if ((x->nrpn >> 7) == kNrpnGenerators) {
            // LSBs 100, 101 and 102 add 100, 1000 and 10000 to the
            // generator number that the next LSB names.
            if (v == 100 || v == 101 || v == 102) {
                x->nrpnBase += v == 100 ? 100 : v == 101 ? 1000 : 10000;
                return true;
            }
            const int gen = x->nrpnBase + v;
            x->nrpnBase = 0;
            x->nrpn = static_cast<uint16_t>((kNrpnGenerators << 7) | (gen < 127 ? gen : 127));
            return true;
        }
        x->nrpn = static_cast<uint16_t>((x->nrpn & 0x3F80) | v);
        return true;
    case KIV_CC_RPN_LSB:
    case KIV_CC_RPN_MSB:
        x->rpnSelected = true;
        return false;
    case KIV_CC_DATA_ENTRY_MSB:
    case KIV_CC_DATA_ENTRY_LSB: {
        if (x->rpnSelected || x->nrpn == kNoParameter || (x->nrpn >> 7) != kNrpnGenerators) return false;
        if (controller == KIV_CC_DATA_ENTRY_MSB)
            c->midiData = static_cast<uint16_t>(v << 7 | (c->midiData & 0x7F));
        else
            c->midiData = static_cast<uint16_t>(v | (c->midiData & 0x3F80));
        const int gen = x->nrpn & 0x7F;
        if (!nrpnSettable(gen)) return true;
        x->nrpnOffset[gen] = static_cast<float>((static_cast<int>(c->midiData) - 8192) * nrpnScale(gen));
        kiv_sf2_channel_changed(f, channel);
        return true;
    }
    case KIV_CC_RESET_ALL_CONTROLLERS: {
        // As MIDI recommends: the controllers that performers move go back
        // (wheel, modulation, expression, pedals, pressures, parameter
        // selection); volume, pan, the effect sends, bank, program and the
        // wheel's range stay.
        for (int n = 1; n < 120; ++n) {
            if (n == KIV_CC_VOLUME_MSB || n == KIV_CC_PAN_MSB || n == KIV_CC_VOLUME_LSB || n == KIV_CC_PAN_LSB || (n >= 32 && n < 64 && n != KIV_CC_EXPRESSION_LSB)) continue;
            if (n >= 70 && n <= 95) continue; // sound controllers and effect depths
            x->cc[n] = 0;
        }
        x->cc[KIV_CC_EXPRESSION_MSB] = 127;
        x->cc[KIV_CC_EXPRESSION_LSB] = 0;
        x->cc[KIV_CC_NRPN_LSB] = x->cc[KIV_CC_NRPN_MSB] = x->cc[KIV_CC_RPN_LSB] = x->cc[KIV_CC_RPN_MSB] = 127;
        x->cc[KIV_CC_RESET_ALL_CONTROLLERS] = static_cast<uint8_t>(v);
        memset(x->keyPressure, 0, sizeof x->keyPressure);
        x->channelPressure = 0;
        x->nrpn = kNoParameter;
        x->rpnSelected = false;
        c->midiRpn = kNoParameter;
        c->midiExpression = 16383;
        if (c->pitchWheel != 8192) kiv_channel_set_pitchwheel(f, channel, 8192);
        kiv_sf2_channel_changed(f, channel);
        return true;
    }
    case KIV_CC_BANK_SELECT_MSB:
    case KIV_CC_BANK_SELECT_LSB:
    case KIV_CC_ALL_SOUND_OFF:
    case KIV_CC_ALL_NOTES_OFF: return false;
    default:
        if (controller < 0 || controller > 127) return false;
        kiv_sf2_channel_changed(f, channel);
        return true;
    }
}

} // extern "C"
