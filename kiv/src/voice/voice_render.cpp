// The voice renderer: sample playback with linear, cubic or sinc
// interpolation, an optional low-pass filter and block-rate modulation of
// pitch, cut-off and volume.
//
// Modulation is evaluated once per block of at most 64 frames. The frame loop
// is compiled once for each combination of output layout, looping and filter,
// so that none of those tests runs per frame; every variant performs exactly
// the same arithmetic in the same order, so all of them give the same bits as
// a plain loop that tests everything per frame.
#include "ext/font_ext.h"
#include "sf2/sf2_model.h"
#include "voice/interpolation.h"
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

// The last result of a per-block conversion within one render call. The
// voices of one note (the two sides of a stereo pair, say) sit side by side
// in the pool and often ask for the same value; the same input bits give the
// same result, so the answer is taken from here when the input is the last
// one seen.
template <typename Key, typename Value> class Remembered {
public:
    template <typename Compute> const Value &get(const Key &key, Compute compute) noexcept {
        if (!used_ || memcmp(&key_, &key, sizeof(Key)) != 0) {
            value_ = compute();
            key_ = key;
            used_ = true;
        }
        return value_;
    }

private:
    Key key_;
    Value value_;
    bool used_ = false;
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

    // Each first looks in the voice's memory of its last block (m, when the
    // voice has a record), then among this call's results.
    double timecents2Secsd(double cents, kiv_voice_memo *m) noexcept {
        if (m && m->pitchKept && same(m->pitchIn, cents)) return m->pitchSecs;
        const double secs = this->secs.get(cents, [&] { return kiv_timecents2Secsd(cents); });
        if (m) {
            m->pitchIn = cents;
            m->pitchSecs = secs;
            m->pitchKept = true;
        }
        return secs;
    }
    float decibelsToGain(float db, kiv_voice_memo *m) noexcept {
        if (m && m->gainKept && same(m->gainIn, db)) return m->gain;
        const float g = gain.get(db, [&] { return kiv_decibelsToGain(db); });
        if (m) {
            m->gainIn = db;
            m->gain = g;
            m->gainKept = true;
        }
        return g;
    }
    // As kiv_voice_lowpass_cutoff on the filter: coefficients only when active.
    void setCutoff(kiv_voice_lowpass &filter, float cents, float outSampleRate, kiv_voice_memo *m) noexcept {
        Coefficients k;
        if (m && m->cutoffKept && same(m->cutoffCents, cents) && same(m->cutoffQInv, filter.qInv) &&
            same(m->cutoffRate, outSampleRate)) {
            k = Coefficients{m->a0, m->a1, m->b1, m->b2, m->cutoffActive};
        } else {
            k = cutoff.get(CutoffKey{cents, 0.0f, filter.qInv}, [&] {
                kiv_voice_lowpass lp = filter;
                kiv_voice_lowpass_cutoff(&lp, cents, outSampleRate);
                return Coefficients{lp.a0, lp.a1, lp.b1, lp.b2, lp.active};
            });
            if (m) {
                m->cutoffCents = cents;
                m->cutoffQInv = filter.qInv;
                m->cutoffRate = outSampleRate;
                m->a0 = k.a0;
                m->a1 = k.a1;
                m->b1 = k.b1;
                m->b2 = k.b2;
                m->cutoffActive = k.active;
                m->cutoffKept = true;
            }
        }
        filter.active = k.active;
        if (k.active) {
            filter.a0 = k.a0;
            filter.a1 = k.a1;
            filter.b1 = k.b1;
            filter.b2 = k.b2;
        }
    }

private:
    template <typename T> static bool same(const T &a, const T &b) noexcept { return memcmp(&a, &b, sizeof(T)) == 0; }
};

// The working state of one voice during one render call: local copies of
// what is written back at the end, and the conditions fixed for the call.
struct VoiceCall {
    kiv_voice *v;
    const kiv_region *r;
    const kiv_voice_ext *x; // the voice's record when block set-up reads it, else null
    kiv_voice_ext *record;  // the slot's record whatever its use; null for a voice without one
    kiv_voice_memo *memo;   // its memory of the last block's results, or null
    int kind;               // the voice's kiv_interpolation
    bool gliding;           // a glide moves the pitch in this call
    bool convexAttack;      // the modulation envelope's attack is read through the convex curve
    const float *samples;
    double position;
    double step;
    double sampleEnd;  // region end, exclusive
    double loopLimit;  // loopEnd + 1: the position wraps on reaching it
    double loopLength; // loopEnd - loopStart + 1
    uint32_t loopStart;
    uint32_t loopEnd;
    uint32_t start;    // region start: the cubic and sinc reads find nothing before it
    uint32_t end;      // region end, exclusive
    bool looping;
    bool looped;       // the voice has wrapped at its loop end
    bool hasSeam;      // the loop is long enough and inside the region for a seam
    bool seamReady;    // seam holds the points around the loop's seam
    const kiv_sinc_phase *sinc; // the block's sinc level
    bool modEnvStepped, modLfoStepped, vibLfoStepped;
    bool cutoffModulated, pitchModulated, volumeModulated;
    kiv_voice_lowpass filter;
    float noteGain;
    float volumeDepth; // dB per unit of modulation LFO level
    float gainLeft;    // this block's gain of the left (or only) value
    float gainRight;   // this block's gain of the right value
    // Last, away from what every block reads: filled only near the seam.
    float seam[2 * KIV_SEAM_HALF];
};

// The points before and after index i that a read of each kind takes.
constexpr int64_t pointsBefore(int kind) {
    return kind == KIV_INTERPOLATION_SINC ? KIV_SINC_BEFORE : kind == KIV_INTERPOLATION_CUBIC ? KIV_CUBIC_BEFORE : 0;
}
constexpr int64_t pointsAfter(int kind) {
    return kind == KIV_INTERPOLATION_SINC ? KIV_SINC_AFTER : kind == KIV_INTERPOLATION_CUBIC ? KIV_CUBIC_AFTER : 1;
}

// The value a cubic or sinc read finds at index j of a voice: a looping
// voice goes round its loop past the loop end, and once it has looped, also
// before the loop start; there is nothing (0) outside the region.
float pointAt(const float *samples, int64_t j, int64_t start, int64_t end, bool looping, bool looped,
              int64_t loopStart, int64_t loopEnd) noexcept {
    if (looping && (j > loopEnd || (looped && j < loopStart))) {
        const int64_t length = loopEnd - loopStart + 1;
        j = loopStart + ((j - loopStart) % length + length) % length;
    }
    return j >= start && j < end ? samples[j] : 0.0f;
}

// Whether the loop has a seam: long enough that no read needs to go round
// it more than once, and inside the region.
bool seamPossible(const VoiceCall &c) noexcept {
    const int64_t start = c.start, end = c.end, loopStart = c.loopStart, loopEnd = c.loopEnd;
    return loopEnd - loopStart + 1 >= KIV_SEAM_MIN_LOOP && loopStart >= start && loopEnd + 1 < end;
}

// Whether a read of the block may take the seam: the block may reach the
// loop end, or starts near the loop start after a wrap.
bool nearSeam(const VoiceCall &c, int32_t n) noexcept {
    const double reach = c.position + static_cast<double>(n) * c.step + static_cast<double>(pointsAfter(c.kind) + 1);
    return !(reach < static_cast<double>(c.loopEnd)) ||
           (c.looped && c.position < static_cast<double>(c.loopStart + pointsBefore(c.kind) + 1));
}

// Fills the seam the first time a block of the call may read it: the loop's
// last samples, then its first.
void fillSeam(VoiceCall &c, int32_t n) noexcept {
    if (c.seamReady || !nearSeam(c, n)) return;
    memcpy(c.seam, c.samples + (c.loopEnd + 1 - KIV_SEAM_HALF), KIV_SEAM_HALF * sizeof(float));
    memcpy(c.seam + KIV_SEAM_HALF, c.samples + c.loopStart, KIV_SEAM_HALF * sizeof(float));
    c.seamReady = true;
}

// The KIV_REGION_* bits of a region.
uint8_t modulationOf(const kiv_region &r) noexcept {
    return static_cast<uint8_t>((r.modEnvToPitch != 0 || r.modEnvToFilterFc != 0 ? KIV_REGION_MOD_ENV : 0) |
                                (r.modLfoToPitch != 0 || r.modLfoToFilterFc != 0 || r.modLfoToVolume != 0
                                     ? KIV_REGION_MOD_LFO
                                     : 0) |
                                (r.vibLfoToPitch != 0 ? KIV_REGION_VIB_LFO : 0) |
                                (r.modLfoToFilterFc != 0 || r.modEnvToFilterFc != 0 ? KIV_REGION_CUTOFF : 0) |
                                (r.modLfoToPitch != 0 || r.modEnvToPitch != 0 || r.vibLfoToPitch != 0
                                     ? KIV_REGION_PITCH
                                     : 0) |
                                (r.modLfoToVolume != 0 ? KIV_REGION_VOLUME : 0));
}

void beginCall(VoiceCall &c, const kiv *f, kiv_voice *v, Reuse &reuse, kiv_voice_ext *x = nullptr) noexcept {
    const kiv_region *r = v->region;
    // A voice with a record reads its region once: later calls find what
    // set-up needs of it in the record's first lines.
    kiv_voice_memo *memo = x ? &x->memo : nullptr;
    if (memo && memo->region != r) {
        memo->region = r;
        memo->regionStart = r->start;
        memo->regionEnd = r->end;
        memo->regionModulation = modulationOf(*r);
        memo->regionFilterFc = static_cast<float>(r->initialFilterFc);
    }
    const uint32_t regionStart = memo ? memo->regionStart : r->start;
    const uint32_t regionEnd = memo ? memo->regionEnd : r->end;
    c.v = v;
    c.r = r;
    c.x = x && x->used ? x : nullptr;
    c.record = x;
    c.memo = memo;
    c.kind = x ? static_cast<int>(x->interpolation) : static_cast<int>(KIV_INTERPOLATION_LINEAR);
    c.looped = x && x->looped;
    c.gliding = c.x && c.x->glideCents != 0.0;
    c.start = regionStart;
    c.end = regionEnd;
    c.sinc = nullptr;
    c.seamReady = false;
    c.convexAttack = c.x && c.x->sf2;
    c.samples = f->fontSamples;
    c.position = v->samplePosition;
    c.filter = v->lowpass;
    c.loopStart = v->loopStart;
    c.loopEnd = v->loopEnd;
    c.looping = c.loopStart < c.loopEnd;
    c.sampleEnd = static_cast<double>(regionEnd);
    c.loopLimit = static_cast<double>(c.loopEnd) + 1.0;
    c.loopLength = static_cast<double>(static_cast<uint64_t>(c.loopEnd) - c.loopStart + 1);
    c.hasSeam = c.kind != KIV_INTERPOLATION_LINEAR && c.looping && seamPossible(c);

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
                            l.filterFc != c.memo->regionFilterFc;
        c.pitchModulated = modLfoPitch || vibLfoPitch || l.modEnvToPitch != 0.0f || c.gliding;
        c.volumeModulated = modLfoVolume;
        const double pitch = v->pitchCents + (l.pitchOffset + in.pitchCents);
        c.step = c.pitchModulated ? 0.0 : reuse.timecents2Secsd(pitch, c.memo) * v->pitchRatio;
        const float gainDB = v->gainDB + (l.gainOffsetDB + in.gainDB);
        c.noteGain = c.volumeModulated ? 0.0f : reuse.decibelsToGain(gainDB, c.memo);
        c.volumeDepth = 0.1f * (l.modLfoToVolume + in.modLfoToVolume);
        return;
    }
    const uint8_t modulation = memo ? memo->regionModulation : modulationOf(*r);
    c.modEnvStepped = (modulation & KIV_REGION_MOD_ENV) != 0;
    c.modLfoStepped = v->modLfo.delta != 0.0f && (modulation & KIV_REGION_MOD_LFO) != 0;
    c.vibLfoStepped = v->vibLfo.delta != 0.0f && (modulation & KIV_REGION_VIB_LFO) != 0;
    c.cutoffModulated = (modulation & KIV_REGION_CUTOFF) != 0;
    c.pitchModulated = (modulation & KIV_REGION_PITCH) != 0;
    c.volumeModulated = (modulation & KIV_REGION_VOLUME) != 0;

    c.step = c.pitchModulated ? 0.0 : reuse.timecents2Secsd(v->pitchCents, c.memo) * v->pitchRatio;
    c.noteGain = c.volumeModulated ? 0.0f : reuse.decibelsToGain(v->gainDB, c.memo);
    c.volumeDepth = c.volumeModulated ? 0.1f * static_cast<float>(r->modLfoToVolume) : 0.0f;
}

// The block's modulation of a voice whose record block set-up reads: the
// same sums as below, over the record's values with the inputs added, so
// that neutral inputs give the same bits.
void beginBlockExt(VoiceCall &c, const kiv *f, int32_t n, Reuse &reuse) noexcept {
    kiv_voice *v = c.v;
    const kiv_voice_live &l = c.x->live;
    const kiv_voice_inputs &in = c.x->inputs;
    const float outSampleRate = f->outSampleRate;
    float modEnv = v->modEnv.level;
    if (c.convexAttack && v->modEnv.segment == KIV_SEGMENT_ATTACK) modEnv = kiv_sf2_convex(modEnv);
    if (c.cutoffModulated) {
        float cents = (v->modLfo.level * (l.modLfoToFilterFc + in.modLfoToFilterFc) + (l.filterFc + in.cutoffCents)) +
                      modEnv * l.modEnvToFilterFc;
        reuse.setCutoff(c.filter, cents, outSampleRate, c.memo);
    }
    if (c.pitchModulated) {
        float m = (v->modLfo.level * (l.modLfoToPitch + in.modLfoToPitch) +
                   v->vibLfo.level * (l.vibLfoToPitch + in.vibLfoToPitch)) +
                  modEnv * l.modEnvToPitch;
        double offset = l.pitchOffset + in.pitchCents;
        if (c.gliding) offset = offset + kiv_voice_glide_block(c.record, n);
        c.step = reuse.timecents2Secsd((v->pitchCents + offset) + m, c.memo) * v->pitchRatio;
    }
    if (c.volumeModulated) {
        // The sf2 model's tremolo only ever takes level away, as the players
        // fonts are voiced on have it: the half of the swing that would
        // raise the level leaves it as it is.
        float tremolo = v->modLfo.level * c.volumeDepth;
        if (c.convexAttack && tremolo > 0.0f) tremolo = 0.0f;
        c.noteGain = reuse.decibelsToGain((v->gainDB + tremolo) + (l.gainOffsetDB + in.gainDB), c.memo);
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
        beginBlockExt(c, f, n, reuse);
    } else {
    if (c.cutoffModulated) {
        float cents =
            (v->modLfo.level * static_cast<float>(r->modLfoToFilterFc) + static_cast<float>(r->initialFilterFc)) +
            v->modEnv.level * static_cast<float>(r->modEnvToFilterFc);
        reuse.setCutoff(c.filter, cents, outSampleRate, c.memo);
    }
    if (c.pitchModulated) {
        float m = (v->modLfo.level * static_cast<float>(r->modLfoToPitch) +
                   v->vibLfo.level * static_cast<float>(r->vibLfoToPitch)) +
                  v->modEnv.level * static_cast<float>(r->modEnvToPitch);
        c.step = reuse.timecents2Secsd(v->pitchCents + m, c.memo) * v->pitchRatio;
    }
    if (c.volumeModulated) c.noteGain = reuse.decibelsToGain(v->gainDB + v->modLfo.level * c.volumeDepth, c.memo);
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

    if (c.kind == KIV_INTERPOLATION_SINC) c.sinc = kiv_sinc_level(c.step);
    if (c.hasSeam) fillSeam(c, n);

    kiv_voice_envelope_process_kept(&v->ampEnv, n, outSampleRate, c.memo ? &c.memo->ampPower : nullptr);
    if (c.modEnvStepped && !modEnvFirst)
        kiv_voice_envelope_process_kept(&v->modEnv, n, outSampleRate, c.memo ? &c.memo->modPower : nullptr);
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
    if (c.record) c.record->looped = c.looped;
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
    const VoiceCall &call; // what the cubic and sinc reads need beside
    bool looped;

    explicit Frames(const VoiceCall &c) noexcept
        : samples(c.samples), pos(c.position), step(c.step), sampleEnd(c.sampleEnd), loopLimit(c.loopLimit),
          loopLength(c.loopLength), loopStart(c.loopStart), loopEnd(c.loopEnd), filter(c.filter),
          gainLeft(c.gainLeft), gainRight(c.gainRight), call(c), looped(c.looped) {}

    void store(VoiceCall &c) const noexcept {
        c.position = pos;
        c.filter.z1 = filter.z1;
        c.filter.z2 = filter.z2;
        c.looped = looped;
    }

    bool more() const noexcept { return sampleEnd > pos; }

    // The points a read of the kind at index i takes, from i - before on:
    // straight from the samples, from the loop's seam, or, near the region's
    // ends and around short loops, gathered point by point into local.
    template <bool Loop, int Kind> const float *points(uint32_t i, float *local) const noexcept {
        constexpr int64_t before = pointsBefore(Kind), after = pointsAfter(Kind);
        const int64_t at = i, start = call.start, end = call.end, first = loopStart, last = loopEnd;
        if (Loop && call.seamReady) {
            if (at + after > last && at <= last) return call.seam + KIV_SEAM_HALF + (at - last - 1) - before;
            if (looped && at >= first && at < first + before) return call.seam + KIV_SEAM_HALF + (at - first) - before;
        }
        if (at - before >= start && at + after < end && (!Loop || (at + after <= last && !(looped && at < first + before))))
            return samples + (at - before);
        for (int64_t k = 0; k <= before + after; ++k)
            local[k] = pointAt(samples, at - before + k, start, end, Loop, looped, first, last);
        return local;
    }

    // The interpolated sample at the position.
    template <bool Loop, int Kind> inline float read() noexcept {
        uint32_t i = static_cast<uint32_t>(pos);
        float a = static_cast<float>(pos - static_cast<double>(i));
        if (Kind == KIV_INTERPOLATION_LINEAR) {
            uint32_t j = (Loop && i >= loopEnd) ? loopStart : i + 1;
            return samples[i] * (1.0f - a) + samples[j] * a;
        }
        float local[KIV_SINC_POINTS];
        const float *p = points<Loop, Kind>(i, local);
        if (Kind == KIV_INTERPOLATION_CUBIC) return kiv_interp_cubic(p, a);
        return kiv_interp_sinc(p, call.sinc, a);
    }

    // Frame k of the block.
    template <int Mode, bool Loop, bool Filter, int Kind>
    inline void frame(float *left, float *right, int32_t k) noexcept {
        float s = read<Loop, Kind>();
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
        if (Loop && pos >= loopLimit) {
            pos -= loopLength;
            looped = true;
        }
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
template <int Mode, bool Loop, bool Filter, int Kind>
void runFrames(VoiceCall &c, float *left, float *right, int32_t n) noexcept {
    Frames x(c);
    if (clearOfEnd<Loop>(x, n)) {
        for (int32_t k = 0; k < n; ++k) x.frame<Mode, Loop, Filter, Kind>(left, right, k);
    } else {
        for (int32_t k = 0; k < n && x.more(); ++k) x.frame<Mode, Loop, Filter, Kind>(left, right, k);
    }
    x.store(c);
}

template <int Mode, int Kind>
void runKind(VoiceCall &c, float *left, float *right, int32_t n) noexcept {
    if (c.looping) {
        if (c.filter.active)
            runFrames<Mode, true, true, Kind>(c, left, right, n);
        else
            runFrames<Mode, true, false, Kind>(c, left, right, n);
    } else {
        if (c.filter.active)
            runFrames<Mode, false, true, Kind>(c, left, right, n);
        else
            runFrames<Mode, false, false, Kind>(c, left, right, n);
    }
}

template <int Mode>
void runBlock(VoiceCall &c, float *left, float *right, int32_t n) noexcept {
    // An unknown output layout produces nothing and leaves the position where
    // it is, while the envelopes and LFOs run on.
    if (Mode == kUnknownMode) return;
    switch (c.kind) {
    case KIV_INTERPOLATION_CUBIC: runKind<Mode, KIV_INTERPOLATION_CUBIC>(c, left, right, n); break;
    case KIV_INTERPOLATION_SINC: runKind<Mode, KIV_INTERPOLATION_SINC>(c, left, right, n); break;
    default: runKind<Mode, KIV_INTERPOLATION_LINEAR>(c, left, right, n); break;
    }
}

constexpr int32_t valuesPerFrame(int mode) { return mode == KIV_STEREO_INTERLEAVED ? 2 : 1; }

template <int Mode>
void renderOne(kiv *f, kiv_voice *v, float *outputBuffer, int32_t numSamples, Reuse &reuse,
               kiv_voice_ext *x = nullptr) noexcept {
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
//
// A cubic or sinc read must in addition find all its points straight in the
// samples or in the loop's seam: the block starts far enough past the
// region start, a voice that does not loop ends it far enough before the
// region end, and a looping voice has a seam (a loop long enough, inside
// the region) and, once it has looped, stays inside the loop.
bool laneReady(const VoiceCall &c, int32_t n) noexcept {
    constexpr double kIndexLimit = 2147483647.0;
    if (!(c.position >= 0.0) || !(c.step >= 0.0)) return false;
    const double before = static_cast<double>(pointsBefore(c.kind)), after = static_cast<double>(pointsAfter(c.kind));
    if (c.kind != KIV_INTERPOLATION_LINEAR) {
        if (c.looping && !c.hasSeam) return false;
        if (c.looping && c.looped ? c.position < static_cast<double>(c.loopStart)
                                  : c.position < static_cast<double>(c.start) + before)
            return false;
    }
    if (c.looping)
        return c.position < c.loopLimit && c.loopLimit < c.sampleEnd && c.step <= c.loopLength - 1.0 &&
               c.loopLimit < kIndexLimit;
    // Past the last point of a region the linear read finds the loader's
    // zero guard; the others read to the last point only.
    const double margin = c.kind == KIV_INTERPOLATION_LINEAR ? 1.0 : after + 1.0;
    return c.position + static_cast<double>(n) * c.step + margin <= c.sampleEnd && c.sampleEnd < kIndexLimit;
}

void toLane(const VoiceCall &c, kiv_lane_voice &l, float *row, int32_t n) noexcept {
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
    l.sinc = c.sinc;
    l.looped = c.looped;
    l.nearSeam = c.looping && c.hasSeam && nearSeam(c, n);
    if (c.looping && c.hasSeam) {
        l.seam = c.seam;
        l.seamFrom = static_cast<int32_t>(c.loopEnd - pointsAfter(c.kind));
        l.loopEndPlus1 = static_cast<int32_t>(c.loopEnd) + 1;
        l.loopStart = static_cast<int32_t>(c.loopStart);
        l.loopStartBefore = static_cast<int32_t>(c.loopStart + pointsBefore(c.kind));
    } else {
        l.seam = nullptr;
        l.seamFrom = INT32_MAX;
        l.loopEndPlus1 = 0;
        l.loopStart = 0;
        l.loopStartBefore = INT32_MIN;
    }
}

// Voices rendered together, block by block. Within each block, first every
// voice's modulation is set up and the voices the lanes can take render
// their values, before any gain, into rows; then, in pool order, each voice
// adds its block to the output: from its row, or through the scalar loop. So
// every output value is the same sum in the same order as voice by voice.
constexpr int32_t kWindow = 32;

// The lane kernel of a kind of read, or null where the voices take the scalar loop.
using LaneRender = void (*)(const float *, kiv_lane_voice *, int32_t, int32_t, bool);
LaneRender kernelOf(const kiv_lane_ops *ops, int kind) noexcept {
    return kind == KIV_INTERPOLATION_CUBIC  ? ops->renderCubic
           : kind == KIV_INTERPOLATION_SINC ? ops->renderSinc
                                            : ops->render;
}

template <int Mode>
void renderWindow(kiv *f, const kiv_lane_ops *ops, Reuse &reuse, VoiceCall *calls, int32_t count, float *outputBuffer,
                  int32_t numSamples) noexcept {
    alignas(32) float rows[kWindow][KIV_BLOCK_FRAMES];
    // The voices of one kind of read, filtered or not (set 2 x kind +
    // filtered), each set a stretch of lanes, in the window's order.
    constexpr int kSets = 6;
    kiv_lane_voice lanes[kWindow];
    int32_t laneNum[kSets], laneFrom[kSets];
    int8_t set[kWindow];   // the voice's set this block, or -1 for the scalar loop
    int32_t lane[kWindow]; // its place in lanes
    bool alive[kWindow];
    for (int32_t c = 0; c < count; ++c) alive[c] = true;
    int32_t living = count;
    float *right = Mode == KIV_STEREO_SEPARATE ? outputBuffer + numSamples : nullptr;

    for (int32_t done = 0; done < numSamples && living > 0;) {
        const int32_t n = numSamples - done < KIV_BLOCK_FRAMES ? numSamples - done : KIV_BLOCK_FRAMES;
        for (int k = 0; k < kSets; ++k) laneNum[k] = 0;
        for (int32_t c = 0; c < count; ++c) {
            if (!alive[c]) continue;
            VoiceCall &vc = calls[c];
            beginBlock(vc, f, n, reuse);
            if (!kernelOf(ops, vc.kind) || !laneReady(vc, n)) {
                set[c] = -1;
                continue;
            }
            set[c] = static_cast<int8_t>(2 * vc.kind + (vc.filter.active ? 1 : 0));
            ++laneNum[set[c]];
        }
        for (int k = 0, from = 0; k < kSets; ++k) {
            laneFrom[k] = from;
            from += laneNum[k];
            laneNum[k] = 0;
        }
        for (int32_t c = 0; c < count; ++c) {
            if (!alive[c] || set[c] == -1) continue;
            lane[c] = laneFrom[set[c]] + laneNum[set[c]]++;
            toLane(calls[c], lanes[lane[c]], rows[c], n);
        }
        for (int k = 0; k < kSets; ++k) {
            if (laneNum[k] == 0) continue;
            kernelOf(ops, k / 2)(f->fontSamples, lanes + laneFrom[k], laneNum[k], n, (k & 1) != 0);
        }

        // Runs of voices from the lanes are added in one pass each, before
        // the next voice of the scalar loop adds its own values.
        float *left = outputBuffer + done * valuesPerFrame(Mode);
        float *blockRight = right ? right + done : nullptr;
        const float *runRows[kWindow];
        float runLeft[kWindow], runRight[kWindow];
        int32_t run = 0;
        for (int32_t c = 0; c <= count; ++c) {
            if (c < count && !alive[c]) continue;
            if (c == count || set[c] == -1) {
                if (run > 0) ops->add(Mode, left, blockRight, runRows, runLeft, runRight, run, n);
                run = 0;
                if (c == count) break;
            }
            VoiceCall &vc = calls[c];
            if (set[c] == -1) {
                runBlock<Mode>(vc, left, blockRight, n);
            } else {
                const kiv_lane_voice &l = lanes[lane[c]];
                vc.position = l.position;
                vc.looped = l.looped != 0;
                if (set[c] & 1) {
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

// The slots below end, in pool order; ext, when given, holds a record per
// slot; mask, when given, picks the slots rendered.
template <int Mode>
void renderAll(kiv *f, int32_t end, float *outputBuffer, int32_t numSamples, kiv_voice_ext *ext = nullptr,
               const uint8_t *mask = nullptr) noexcept {
    const kiv_lane_ops *ops = Mode == kUnknownMode ? nullptr : kiv_voice_lanes();
    Reuse reuse;
    auto rendered = [&](int32_t i) { return !kiv_voice_is_free(&f->voices[i]) && (!mask || mask[i]); };
    if (!ops) {
        for (int32_t i = 0; i < end; ++i)
            if (rendered(i)) renderOne<Mode>(f, &f->voices[i], outputBuffer, numSamples, reuse, ext ? &ext[i] : nullptr);
        return;
    }
    VoiceCall calls[kWindow];
    for (int32_t i = 0; i < end;) {
        int32_t count = 0;
        for (; i < end && count < kWindow; ++i)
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

void kiv_voice_render_all_ext(kiv *f, kiv_voice_ext *ext, const uint8_t *mask, float *outputBuffer,
                              int32_t numSamples) noexcept {
    const int32_t end = kiv_voice_pool_end(f);
    switch (f->outputmode) {
    case KIV_STEREO_INTERLEAVED: renderAll<KIV_STEREO_INTERLEAVED>(f, end, outputBuffer, numSamples, ext, mask); break;
    case KIV_STEREO_SEPARATE: renderAll<KIV_STEREO_SEPARATE>(f, end, outputBuffer, numSamples, ext, mask); break;
    case KIV_MONO: renderAll<KIV_MONO>(f, end, outputBuffer, numSamples, ext, mask); break;
    default: renderAll<kUnknownMode>(f, end, outputBuffer, numSamples, ext, mask); break;
    }
}

void kiv_voice_render_all(kiv *f, float *outputBuffer, int32_t numSamples) noexcept {
    switch (f->outputmode) {
    case KIV_STEREO_INTERLEAVED: renderAll<KIV_STEREO_INTERLEAVED>(f, f->voiceNum, outputBuffer, numSamples); break;
    case KIV_STEREO_SEPARATE: renderAll<KIV_STEREO_SEPARATE>(f, f->voiceNum, outputBuffer, numSamples); break;
    case KIV_MONO: renderAll<KIV_MONO>(f, f->voiceNum, outputBuffer, numSamples); break;
    default: renderAll<kUnknownMode>(f, f->voiceNum, outputBuffer, numSamples); break;
    }
}

} // extern "C"
