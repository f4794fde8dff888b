// The voice renderer: sample playback with linear interpolation, an optional
// low-pass filter and block-rate modulation of pitch, cut-off and volume.
//
// Modulation is evaluated once per block of at most 64 frames. The frame loop
// is compiled once for each combination of output layout, looping and filter,
// so that none of those tests runs per frame; every variant performs exactly
// the same arithmetic in the same order, so all of them give the same bits as
// a plain loop that tests everything per frame.
#include "ext/font_ext.h"
#include "sf2/sf2_model.h"
#include "voice/voice_lanes.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Packing the filter's two state updates into one vector operation puts
// shuffles on the filter's critical path; scalar code is faster here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-slp-vectorize")
#endif

namespace {

constexpr int kUnknownMode = -1; // any output mode other than the three

// Results of the per-block conversions, kept for the rest of one render call.
// Voices of one note (the two sides of a stereo pair, say) often ask for the
// same value, and the same input bits give the same result, so the answer is
// taken from here when the input was seen before in this call.
template <typename Key, typename Value> class Remembered {
public:
    template <typename Compute> const Value &get(const Key &key, Compute compute) noexcept {
        uint64_t h = 0;
        uint64_t word;
        for (size_t k = 0; k < sizeof(Key); k += sizeof word) {
            word = 0;
            memcpy(&word, reinterpret_cast<const char *>(&key) + k, sizeof(Key) - k < sizeof word ? sizeof(Key) - k : sizeof word);
            h = (h ^ word) * 0x9E3779B97F4A7C15ull;
        }
        const unsigned slot = static_cast<unsigned>(h >> (64 - kBits));
        if (!used_[slot] || memcmp(&keys_[slot], &key, sizeof(Key)) != 0) {
            values_[slot] = compute();
            keys_[slot] = key;
            used_[slot] = true;
        }
        return values_[slot];
    }

private:
    static constexpr int kBits = 4;
    Key keys_[1 << kBits];
    Value values_[1 << kBits];
    bool used_[1 << kBits] = {};
};

struct CutoffKey {
    float cents;
    float pad; // always 0, so that the key has no undefined bytes
    double qInv;
};
struct Coefficients {
    double a0, a1, b1, b2;
    bool active;
};

struct Reuse {
    Remembered<double, double> secs;      // kiv_timecents2Secsd
    Remembered<float, float> gain;        // kiv_decibelsToGain
    Remembered<CutoffKey, Coefficients> cutoff; // kiv_voice_lowpass_cutoff

    double timecents2Secsd(double cents) noexcept {
        return secs.get(cents, [&] { return kiv_timecents2Secsd(cents); });
    }
    float decibelsToGain(float db) noexcept {
        return gain.get(db, [&] { return kiv_decibelsToGain(db); });
    }
    // As kiv_voice_lowpass_cutoff on the filter: coefficients only when active.
    void setCutoff(kiv_voice_lowpass &filter, float cents, float outSampleRate) noexcept {
        const Coefficients &k = cutoff.get(CutoffKey{cents, 0.0f, filter.qInv}, [&] {
            kiv_voice_lowpass lp = filter;
            kiv_voice_lowpass_cutoff(&lp, cents, outSampleRate);
            return Coefficients{lp.a0, lp.a1, lp.b1, lp.b2, lp.active};
        });
        filter.active = k.active;
        if (k.active) {
            filter.a0 = k.a0;
            filter.a1 = k.a1;
            filter.b1 = k.b1;
            filter.b2 = k.b2;
        }
    }
};

// The working state of one voice during one render call: local copies of
// what is written back at the end, and the conditions fixed for the call.
struct VoiceCall {
    kiv_voice *v;
    const kiv_region *r;
    const kiv_voice_ext *x; // the voice's record when block set-up reads it, else null
    bool convexAttack;      // the modulation envelope's attack is read through the convex curve
    const float *samples;
    double position;
    double step;
    double sampleEnd;  // region end, exclusive
    double loopLimit;  // loopEnd + 1: the position wraps on reaching it
    double loopLength; // loopEnd - loopStart + 1
    uint32_t loopStart;
    uint32_t loopEnd;
    bool looping;
    bool modEnvStepped, modLfoStepped, vibLfoStepped;
    bool cutoffModulated, pitchModulated, volumeModulated;
    kiv_voice_lowpass filter;
    float noteGain;
    float volumeDepth; // dB per unit of modulation LFO level
    float gainLeft;    // this block's gain of the left (or only) value
    float gainRight;   // this block's gain of the right value
};

void beginCall(VoiceCall &c, const kiv *f, kiv_voice *v, Reuse &reuse, const kiv_voice_ext *x = nullptr) noexcept {
    const kiv_region *r = v->region;
    c.v = v;
    c.r = r;
    c.x = x && x->used ? x : nullptr;
    c.convexAttack = c.x && c.x->sf2;
    c.samples = f->fontSamples;
    c.position = v->samplePosition;
    c.filter = v->lowpass;
    c.loopStart = v->loopStart;
    c.loopEnd = v->loopEnd;
    c.looping = c.loopStart < c.loopEnd;
    c.sampleEnd = static_cast<double>(r->end);
    c.loopLimit = static_cast<double>(c.loopEnd) + 1.0;
    c.loopLength = static_cast<double>(static_cast<uint64_t>(c.loopEnd) - c.loopStart + 1);

    if (c.x) {
        // Depths, cut-off and offsets come from the record, inputs added.
        const kiv_voice_live &l = c.x->live;
        const kiv_voice_inputs &in = c.x->inputs;
        const bool modLfoPitch = l.modLfoToPitch + in.modLfoToPitch != 0.0f;
        const bool vibLfoPitch = l.vibLfoToPitch + in.vibLfoToPitch != 0.0f;
        const bool modLfoFc = l.modLfoToFilterFc + in.modLfoToFilterFc != 0.0f;
        const bool modLfoVolume = l.modLfoToVolume + in.modLfoToVolume != 0.0f;
        // A voice of the sf2 model steps its envelope and LFOs always: its
        // modulators may give them depth at any block.
        const bool always = c.x->sf2 != nullptr;
        c.modEnvStepped = always || l.modEnvToPitch != 0.0f || l.modEnvToFilterFc != 0.0f;
        c.modLfoStepped = v->modLfo.delta != 0.0f && (always || modLfoPitch || modLfoFc || modLfoVolume);
        c.vibLfoStepped = v->vibLfo.delta != 0.0f && (always || vibLfoPitch);
        c.cutoffModulated = modLfoFc || l.modEnvToFilterFc != 0.0f || in.cutoffCents != 0.0f ||
                            l.filterFc != static_cast<float>(r->initialFilterFc);
        c.pitchModulated = modLfoPitch || vibLfoPitch || l.modEnvToPitch != 0.0f;
        c.volumeModulated = modLfoVolume;
        const double pitch = v->pitchCents + (l.pitchOffset + in.pitchCents);
        c.step = c.pitchModulated ? 0.0 : reuse.timecents2Secsd(pitch) * v->pitchRatio;
        const float gainDB = v->gainDB + (l.gainOffsetDB + in.gainDB);
        c.noteGain = c.volumeModulated ? 0.0f : reuse.decibelsToGain(gainDB);
        c.volumeDepth = 0.1f * (l.modLfoToVolume + in.modLfoToVolume);
        return;
    }
    c.modEnvStepped = r->modEnvToPitch != 0 || r->modEnvToFilterFc != 0;
    c.modLfoStepped =
        v->modLfo.delta != 0.0f && (r->modLfoToPitch != 0 || r->modLfoToFilterFc != 0 || r->modLfoToVolume != 0);
    c.vibLfoStepped = v->vibLfo.delta != 0.0f && r->vibLfoToPitch != 0;
    c.cutoffModulated = r->modLfoToFilterFc != 0 || r->modEnvToFilterFc != 0;
    c.pitchModulated = r->modLfoToPitch != 0 || r->modEnvToPitch != 0 || r->vibLfoToPitch != 0;
    c.volumeModulated = r->modLfoToVolume != 0;

    c.step = c.pitchModulated ? 0.0 : reuse.timecents2Secsd(v->pitchCents) * v->pitchRatio;
    c.noteGain = c.volumeModulated ? 0.0f : reuse.decibelsToGain(v->gainDB);
    c.volumeDepth = 0.1f * static_cast<float>(r->modLfoToVolume);
}

// The block's modulation of a voice whose record block set-up reads: the
// same sums as below, over the record's values with the inputs added, so
// that neutral inputs give the same bits.
void beginBlockExt(VoiceCall &c, const kiv *f, Reuse &reuse) noexcept {
    kiv_voice *v = c.v;
    const kiv_voice_live &l = c.x->live;
    const kiv_voice_inputs &in = c.x->inputs;
    const float outSampleRate = f->outSampleRate;
    float modEnv = v->modEnv.level;
    if (c.convexAttack && v->modEnv.segment == KIV_SEGMENT_ATTACK) modEnv = kiv_sf2_convex(modEnv);
    if (c.cutoffModulated) {
        float cents = (v->modLfo.level * (l.modLfoToFilterFc + in.modLfoToFilterFc) + (l.filterFc + in.cutoffCents)) +
                      modEnv * l.modEnvToFilterFc;
        reuse.setCutoff(c.filter, cents, outSampleRate);
    }
    if (c.pitchModulated) {
        float m = (v->modLfo.level * (l.modLfoToPitch + in.modLfoToPitch) +
                   v->vibLfo.level * (l.vibLfoToPitch + in.vibLfoToPitch)) +
                  modEnv * l.modEnvToPitch;
        c.step = reuse.timecents2Secsd((v->pitchCents + (l.pitchOffset + in.pitchCents)) + m) * v->pitchRatio;
    }
    if (c.volumeModulated) {
        // The sf2 model's tremolo only ever takes level away, as the players
        // fonts are voiced on have it: the half of the swing that would
        // raise the level leaves it as it is.
        float tremolo = v->modLfo.level * c.volumeDepth;
        if (c.convexAttack && tremolo > 0.0f) tremolo = 0.0f;
        c.noteGain = reuse.decibelsToGain((v->gainDB + tremolo) + (l.gainOffsetDB + in.gainDB));
    }
}

// The block's modulation, from the levels at its start; then the envelopes
// and LFOs advance by the block.
void beginBlock(VoiceCall &c, const kiv *f, int32_t n, Reuse &reuse) noexcept {
    kiv_voice *v = c.v;
    const kiv_region *r = c.r;
    const float outSampleRate = f->outSampleRate;
    // An sf2 voice's modulation envelope steps first: a block reads the
    // level its step reaches.
    const bool modEnvFirst = c.convexAttack && c.modEnvStepped;
    if (modEnvFirst) kiv_sf2_modenv_process(&v->modEnv, n, outSampleRate);
    if (c.x) {
        beginBlockExt(c, f, reuse);
    } else {
    if (c.cutoffModulated) {
        float cents =
            (v->modLfo.level * static_cast<float>(r->modLfoToFilterFc) + static_cast<float>(r->initialFilterFc)) +
            v->modEnv.level * static_cast<float>(r->modEnvToFilterFc);
        reuse.setCutoff(c.filter, cents, outSampleRate);
    }
    if (c.pitchModulated) {
        float m = (v->modLfo.level * static_cast<float>(r->modLfoToPitch) +
                   v->vibLfo.level * static_cast<float>(r->vibLfoToPitch)) +
                  v->modEnv.level * static_cast<float>(r->modEnvToPitch);
        c.step = reuse.timecents2Secsd(v->pitchCents + m) * v->pitchRatio;
    }
    if (c.volumeModulated) c.noteGain = reuse.decibelsToGain(v->gainDB + v->modLfo.level * c.volumeDepth);
    }
    float gain = v->ampEnv.level * c.noteGain;
    // The sf2 model's filter takes off half the height of its resonance
    // (and at Q 0 adds the 1.5 dB that a flat response needs), also where the
    // cut-off is so high that the filter itself is left out.
    if (c.x && c.x->live.filterGain != 1.0f) gain *= c.x->live.filterGain;
    if (f->outputmode == KIV_MONO) {
        c.gainLeft = gain;
        c.gainRight = 0.0f;
    } else {
        c.gainLeft = v->panLeft * gain;
        c.gainRight = v->panRight * gain;
    }

    kiv_voice_envelope_process(&v->ampEnv, n, outSampleRate);
    if (c.modEnvStepped && !modEnvFirst) kiv_voice_envelope_process(&v->modEnv, n, outSampleRate);
    if (c.modLfoStepped) kiv_voice_lfo_process(&v->modLfo, n);
    if (c.vibLfoStepped) kiv_voice_lfo_process(&v->vibLfo, n);
}

// Frees the voice when its sample has ended or its volume envelope is done.
// Returns whether it goes on. "Not below the end" also ends a voice whose
// position is not a number.
bool endBlock(VoiceCall &c) noexcept {
    if (!(c.position < c.sampleEnd) || c.v->ampEnv.segment == KIV_SEGMENT_DONE) {
        kiv_voice_kill(c.v);
        return false;
    }
    if (c.filter.active) kiv_lowpass_settle(&c.filter);
    return true;
}

void endCall(VoiceCall &c) noexcept {
    c.v->samplePosition = c.position;
    if (c.filter.active || c.cutoffModulated) c.v->lowpass = c.filter;
}

// The per-frame state of one voice, held in registers for a run of frames.
//
// Reads stay inside fontSamples: a frame runs only while position < end, so
// i < end <= the loaded sample count, and the second tap is either i + 1 <=
// end (the loader keeps one guard sample after the last one) or, when looping
// and i >= loopEnd, loopStart < loopEnd <= i.
struct Frames {
    const float *samples;
    double pos, step, sampleEnd, loopLimit, loopLength;
    uint32_t loopStart, loopEnd;
    kiv_voice_lowpass filter;
    float gainLeft, gainRight;

    explicit Frames(const VoiceCall &c) noexcept
        : samples(c.samples), pos(c.position), step(c.step), sampleEnd(c.sampleEnd), loopLimit(c.loopLimit),
          loopLength(c.loopLength), loopStart(c.loopStart), loopEnd(c.loopEnd), filter(c.filter),
          gainLeft(c.gainLeft), gainRight(c.gainRight) {}

    void store(VoiceCall &c) const noexcept {
        c.position = pos;
        c.filter.z1 = filter.z1;
        c.filter.z2 = filter.z2;
    }

    bool more() const noexcept { return sampleEnd > pos; }

    // Frame k of the block.
    template <int Mode, bool Loop, bool Filter>
    inline void frame(float *left, float *right, int32_t k) noexcept {
        uint32_t i = static_cast<uint32_t>(pos);
        uint32_t j = (Loop && i >= loopEnd) ? loopStart : i + 1;
        float a = static_cast<float>(pos - static_cast<double>(i));
        float s = samples[i] * (1.0f - a) + samples[j] * a;
        if (Filter) s = static_cast<float>(kiv_lowpass_step(&filter, static_cast<double>(s)));
        if (Mode == KIV_STEREO_INTERLEAVED) {
            left[2 * k] += s * gainLeft;
            left[2 * k + 1] += s * gainRight;
        } else if (Mode == KIV_STEREO_SEPARATE) {
            left[k] += s * gainLeft;
            right[k] += s * gainRight;
        } else {
            left[k] += s * gainLeft;
        }
        pos += step;
        if (Loop && pos >= loopLimit) pos -= loopLength;
    }
};

// Whether all the frames of a block are sure to start before the sample end,
// so that the loop need not test it.
//  - Looping: with pos < loopLimit <= sampleEnd and step <= loopLength - 1,
//    each frame leaves pos below loopLimit again (pos + step rounds to at most
//    loopLimit + loopLength - 1, and one wrap brings that below loopLimit).
//  - Not looping: the positions of the block stay below pos + frames x step
//    plus their rounding (far less than one sample), so a margin of one
//    sample before the end suffices.
// A position or step that is not a number fails every test.
template <bool Loop>
bool clearOfEnd(const Frames &x, int32_t frames) noexcept {
    if (Loop) return x.pos < x.loopLimit && x.loopLimit <= x.sampleEnd && x.step <= x.loopLength - 1.0;
    return x.step >= 0.0 && x.pos + static_cast<double>(frames) * x.step + 1.0 <= x.sampleEnd;
}

// The n frames of a block, stopping early at the sample end.
template <int Mode, bool Loop, bool Filter>
void runFrames(VoiceCall &c, float *left, float *right, int32_t n) noexcept {
    Frames x(c);
    if (clearOfEnd<Loop>(x, n)) {
        for (int32_t k = 0; k < n; ++k) x.frame<Mode, Loop, Filter>(left, right, k);
    } else {
        for (int32_t k = 0; k < n && x.more(); ++k) x.frame<Mode, Loop, Filter>(left, right, k);
    }
    x.store(c);
}

template <int Mode>
void runBlock(VoiceCall &c, float *left, float *right, int32_t n) noexcept {
    // An unknown output layout produces nothing and leaves the position where
    // it is, while the envelopes and LFOs run on.
    if (Mode == kUnknownMode) return;
    if (c.looping) {
        if (c.filter.active)
            runFrames<Mode, true, true>(c, left, right, n);
        else
            runFrames<Mode, true, false>(c, left, right, n);
    } else {
        if (c.filter.active)
            runFrames<Mode, false, true>(c, left, right, n);
        else
            runFrames<Mode, false, false>(c, left, right, n);
    }
}

constexpr int32_t valuesPerFrame(int mode) { return mode == KIV_STEREO_INTERLEAVED ? 2 : 1; }

template <int Mode>
void renderOne(kiv *f, kiv_voice *v, float *outputBuffer, int32_t numSamples, Reuse &reuse,
               const kiv_voice_ext *x = nullptr) noexcept {
    VoiceCall c;
    beginCall(c, f, v, reuse, x);
    float *right = Mode == KIV_STEREO_SEPARATE ? outputBuffer + numSamples : nullptr;
    for (int32_t done = 0; done < numSamples;) {
        const int32_t n = numSamples - done < KIV_BLOCK_FRAMES ? numSamples - done : KIV_BLOCK_FRAMES;
        beginBlock(c, f, n, reuse);
        runBlock<Mode>(c, outputBuffer + done * valuesPerFrame(Mode), right ? right + done : nullptr, n);
        done += n;
        if (!endBlock(c)) return;
    }
    endCall(c);
}

// Whether this block of the voice can go to the lanes: clear of the sample
// end, with every position, index and second tap below 2^31 and inside the
// region, so that the kernels need neither the end test nor the guard sample
// after the last one. A position or step that is not a finite number, a
// negative one, or a loop that ends at the last sample fails here and keeps
// the scalar loop.
bool laneReady(const VoiceCall &c, int32_t n) noexcept {
    constexpr double kIndexLimit = 2147483647.0;
    if (!(c.position >= 0.0) || !(c.step >= 0.0)) return false;
    if (c.looping)
        return c.position < c.loopLimit && c.loopLimit < c.sampleEnd && c.step <= c.loopLength - 1.0 &&
               c.loopLimit < kIndexLimit;
    return c.position + static_cast<double>(n) * c.step + 1.0 <= c.sampleEnd && c.sampleEnd < kIndexLimit;
}

void toLane(const VoiceCall &c, kiv_lane_voice &l, float *row) noexcept {
    l.position = c.position;
    l.step = c.step;
    if (c.looping) {
        l.loopLimit = c.loopLimit;
        l.loopLength = c.loopLength;
        l.loopEndLess1 = static_cast<int32_t>(c.loopEnd) - 1;
        l.loopFirst = c.samples[c.loopStart];
    } else {
        l.loopLimit = HUGE_VAL;
        l.loopLength = 0.0;
        l.loopEndLess1 = INT32_MAX;
        l.loopFirst = 0.0f;
    }
    l.a0 = c.filter.a0;
    l.a1 = c.filter.a1;
    l.b1 = c.filter.b1;
    l.b2 = c.filter.b2;
    l.z1 = c.filter.z1;
    l.z2 = c.filter.z2;
    l.row = row;
}

// Voices rendered together, block by block. Within each block, first every
// voice's modulation is set up and the voices the lanes can take render
// their values, before any gain, into rows; then, in pool order, each voice
// adds its block to the output: from its row, or through the scalar loop. So
// every output value is the same sum in the same order as voice by voice.
constexpr int32_t kWindow = 32;

template <int Mode>
void renderWindow(kiv *f, const kiv_lane_ops *ops, Reuse &reuse, VoiceCall *calls, int32_t count, float *outputBuffer,
                  int32_t numSamples) noexcept {
    alignas(32) float rows[kWindow][KIV_BLOCK_FRAMES];
    kiv_lane_voice filtered[kWindow], plain[kWindow];
    int32_t lane[kWindow]; // index into filtered (>= 0), into plain (< -1 as -2 - index), or -1 for scalar
    bool alive[kWindow];
    for (int32_t c = 0; c < count; ++c) alive[c] = true;
    int32_t living = count;
    float *right = Mode == KIV_STEREO_SEPARATE ? outputBuffer + numSamples : nullptr;

    for (int32_t done = 0; done < numSamples && living > 0;) {
        const int32_t n = numSamples - done < KIV_BLOCK_FRAMES ? numSamples - done : KIV_BLOCK_FRAMES;
        int32_t filteredNum = 0, plainNum = 0;
        for (int32_t c = 0; c < count; ++c) {
            if (!alive[c]) continue;
            beginBlock(calls[c], f, n, reuse);
            if (!laneReady(calls[c], n)) {
                lane[c] = -1;
            } else if (calls[c].filter.active) {
                toLane(calls[c], filtered[filteredNum], rows[c]);
                lane[c] = filteredNum++;
            } else {
                toLane(calls[c], plain[plainNum], rows[c]);
                lane[c] = -2 - plainNum++;
            }
        }
        if (filteredNum > 0) ops->render(f->fontSamples, filtered, filteredNum, n, true);
        if (plainNum > 0) ops->render(f->fontSamples, plain, plainNum, n, false);

        // Runs of voices from the lanes are added in one pass each, before
        // the next voice of the scalar loop adds its own values.
        float *left = outputBuffer + done * valuesPerFrame(Mode);
        float *blockRight = right ? right + done : nullptr;
        const float *runRows[kWindow];
        float runLeft[kWindow], runRight[kWindow];
        int32_t run = 0;
        for (int32_t c = 0; c <= count; ++c) {
            if (c < count && !alive[c]) continue;
            if (c == count || lane[c] == -1) {
                if (run > 0) ops->add(Mode, left, blockRight, runRows, runLeft, runRight, run, n);
                run = 0;
                if (c == count) break;
            }
            VoiceCall &vc = calls[c];
            if (lane[c] == -1) {
                runBlock<Mode>(vc, left, blockRight, n);
            } else {
                const kiv_lane_voice &l = lane[c] >= 0 ? filtered[lane[c]] : plain[-2 - lane[c]];
                vc.position = l.position;
                if (lane[c] >= 0) {
                    vc.filter.z1 = l.z1;
                    vc.filter.z2 = l.z2;
                }
                runRows[run] = rows[c];
                runLeft[run] = vc.gainLeft;
                runRight[run] = vc.gainRight;
                ++run;
            }
            if (!endBlock(vc)) {
                alive[c] = false;
                --living;
            }
        }
        done += n;
    }
    for (int32_t c = 0; c < count; ++c)
        if (alive[c]) endCall(calls[c]);
}

// ext, when given, holds a record per slot; mask, when given, picks the slots rendered.
template <int Mode>
void renderAll(kiv *f, float *outputBuffer, int32_t numSamples, const kiv_voice_ext *ext = nullptr,
               const uint8_t *mask = nullptr) noexcept {
    const kiv_lane_ops *ops = Mode == kUnknownMode ? nullptr : kiv_voice_lanes();
    Reuse reuse;
    auto rendered = [&](int32_t i) { return !kiv_voice_is_free(&f->voices[i]) && (!mask || mask[i]); };
    if (!ops) {
        for (int32_t i = 0; i < f->voiceNum; ++i)
            if (rendered(i)) renderOne<Mode>(f, &f->voices[i], outputBuffer, numSamples, reuse, ext ? &ext[i] : nullptr);
        return;
    }
    VoiceCall calls[kWindow];
    for (int32_t i = 0; i < f->voiceNum;) {
        int32_t count = 0;
        for (; i < f->voiceNum && count < kWindow; ++i)
            if (rendered(i)) beginCall(calls[count++], f, &f->voices[i], reuse, ext ? &ext[i] : nullptr);
        if (count > 0) renderWindow<Mode>(f, ops, reuse, calls, count, outputBuffer, numSamples);
    }
}

} // namespace

extern "C" {

void kiv_voice_render(kiv *f, kiv_voice *v, float *outputBuffer, int32_t numSamples) noexcept {
    Reuse reuse;
    switch (f->outputmode) {
    case KIV_STEREO_INTERLEAVED: renderOne<KIV_STEREO_INTERLEAVED>(f, v, outputBuffer, numSamples, reuse); break;
    case KIV_STEREO_SEPARATE: renderOne<KIV_STEREO_SEPARATE>(f, v, outputBuffer, numSamples, reuse); break;
    case KIV_MONO: renderOne<KIV_MONO>(f, v, outputBuffer, numSamples, reuse); break;
    default: renderOne<kUnknownMode>(f, v, outputBuffer, numSamples, reuse); break;
    }
}

void kiv_voice_render_all_ext(kiv *f, const kiv_voice_ext *ext, const uint8_t *mask, float *outputBuffer,
                              int32_t numSamples) noexcept {
    switch (f->outputmode) {
    case KIV_STEREO_INTERLEAVED: renderAll<KIV_STEREO_INTERLEAVED>(f, outputBuffer, numSamples, ext, mask); break;
    case KIV_STEREO_SEPARATE: renderAll<KIV_STEREO_SEPARATE>(f, outputBuffer, numSamples, ext, mask); break;
    case KIV_MONO: renderAll<KIV_MONO>(f, outputBuffer, numSamples, ext, mask); break;
    default: renderAll<kUnknownMode>(f, outputBuffer, numSamples, ext, mask); break;
    }
}

void kiv_voice_render_all(kiv *f, float *outputBuffer, int32_t numSamples) noexcept {
    switch (f->outputmode) {
    case KIV_STEREO_INTERLEAVED: renderAll<KIV_STEREO_INTERLEAVED>(f, outputBuffer, numSamples); break;
    case KIV_STEREO_SEPARATE: renderAll<KIV_STEREO_SEPARATE>(f, outputBuffer, numSamples); break;
    case KIV_MONO: renderAll<KIV_MONO>(f, outputBuffer, numSamples); break;
    default: renderAll<kUnknownMode>(f, outputBuffer, numSamples); break;
    }
}

} // extern "C"
