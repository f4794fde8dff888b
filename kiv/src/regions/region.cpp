// The region record's three operations: clearing to defaults, applying one
// generator (the set) or a whole preset-level record (the merge) through the
// generator table, and turning envelope times into seconds.
#include "regions/region.h"

#include <stddef.h>
#include <string.h>
#include <type_traits>

namespace {


// Packs both choices into one byte; kiv_region_operator unpacks them with & 15 and >> 4. Mode and
// class must each stay below 16, or the mode would spill into the class bits and the cast would
// cut the class.
constexpr uint8_t meta(kiv_gen_mode mode, kiv_clamp_class clampClass) {
    return static_cast<uint8_t>(mode | (clampClass << 4));
}

// Narrows to the signed 16-bit offset of kiv_genmeta, so a target field must lie within the first
// 32768 bytes of the region.
constexpr int16_t field(size_t offset) { return static_cast<int16_t>(offset); }
constexpr int16_t amp(size_t member) { return field(offsetof(kiv_region, ampEnv) + member); }
constexpr int16_t mod(size_t member) { return field(offsetof(kiv_region, modEnv) + member); }

#define KIV_FIELD(name) field(offsetof(kiv_region, name))
// Gives a member's place inside an envelope; amp() and mod() add the start of their own envelope
// to it, so one member name serves both.
#define KIV_ENV(member) offsetof(kiv_envelope, member)

// Modes 1 to 4 reach their targets as 32-bit cells of the field's own type.
static_assert(std::is_same<decltype(kiv_region::pan), float>::value, "float cells");
static_assert(std::is_same<decltype(kiv_region::initialAttenuation), float>::value, "float cells");
static_assert(std::is_same<decltype(kiv_region::delayModLFO), float>::value, "float cells");
static_assert(std::is_same<decltype(kiv_region::delayVibLFO), float>::value, "float cells");
// Delay, attack, hold, decay, sustain, release and the two key scalings fill the envelope. A
// member of another size, or an added one, stops the build here.
static_assert(sizeof(kiv_envelope) == 8 * sizeof(float), "eight float cells");
// Addresses must be unsigned, because negative offsets are added to them modulo 2^32.
static_assert(std::is_same<decltype(kiv_region::start), uint32_t>::value, "address cells");
static_assert(std::is_same<decltype(kiv_region::end), uint32_t>::value, "address cells");
static_assert(std::is_same<decltype(kiv_region::loopStart), uint32_t>::value, "address cells");
static_assert(std::is_same<decltype(kiv_region::loopEnd), uint32_t>::value, "address cells");

// A 32-bit cell of a region, reached by its byte offset with the field's own type.
template <typename T> T getCell(const kiv_region *r, int16_t offset) noexcept {
    T v;
    memcpy(&v, reinterpret_cast<const char *>(r) + offset, sizeof v);
    return v;
}
// Copying bytes avoids a typed pointer into the record. Nothing checks the offset, so callers must
// sort out the modes whose table offset is -1 before they get here.
template <typename T> void putCell(kiv_region *r, int16_t offset, T v) noexcept {
    memcpy(reinterpret_cast<char *>(r) + offset, &v, sizeof v);
}

// Wrap-around addition of two signed 32-bit values.
int32_t addWrapped(int32_t a, int32_t b) noexcept {
    // Signed overflow would be undefined, so the sum is taken unsigned: 2147483647 + 1 gives
    // -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Both bounds are inclusive. The table is indexed by the class itself, so its entry 0 only fills
// the place of the class without limits.
struct IntLimits {
    int32_t lo, hi;
};
// Classes 1 to 5.
const IntLimits kIntLimits[6] = {{0, 0}, {-12000, 12000}, {1500, 13500}, {0, 960}, {-960, 960}, {-16000, 4500}};

// The merged sum is multiplied by scale first, so lo and hi are in the new unit. A pan sum of 600
// becomes 0.6 and is held to 0.5; an attenuation sum of 300 becomes 30.
struct FloatLimits {
    float scale, lo, hi;
};
// Classes 6 to 12: pan and attenuation change their unit here.
const FloatLimits kFloatLimits[7] = {
    {1.0f, -12000.0f, 5000.0f}, {1.0f, -12000.0f, 8000.0f}, {1.0f, -1200.0f, 1200.0f}, {0.001f, -0.5f, 0.5f},
    {0.1f, 0.0f, 144.0f},       {1.0f, 0.0f, 1000.0f},      {1.0f, 0.0f, 1440.0f},
};

} // namespace

extern "C" {

// The generator number is the index, so rows must keep their order. A fine and a coarse address
// row name the same field and add into it together. The two effects sends are ignored here because
// the preset walk collects them itself.
const kiv_genmeta genMetas[KIV_GEN_COUNT] = {
    {meta(KIV_GENMODE_FINE_ADDRESS, KIV_CLAMP_NONE), KIV_FIELD(start)},                 // 0 startAddrsOffset
    {meta(KIV_GENMODE_FINE_ADDRESS, KIV_CLAMP_NONE), KIV_FIELD(end)},                   // 1 endAddrsOffset
    {meta(KIV_GENMODE_FINE_ADDRESS, KIV_CLAMP_NONE), KIV_FIELD(loopStart)},             // 2 startloopAddrsOffset
    {meta(KIV_GENMODE_FINE_ADDRESS, KIV_CLAMP_NONE), KIV_FIELD(loopEnd)},               // 3 endloopAddrsOffset
    {meta(KIV_GENMODE_COARSE_ADDRESS, KIV_CLAMP_NONE), KIV_FIELD(start)},               // 4 startAddrsCoarseOffset
    {meta(KIV_GENMODE_INT, KIV_CLAMP_MOD_TO_PITCH_OR_FC), KIV_FIELD(modLfoToPitch)},    // 5 modLfoToPitch
    {meta(KIV_GENMODE_INT, KIV_CLAMP_MOD_TO_PITCH_OR_FC), KIV_FIELD(vibLfoToPitch)},    // 6 vibLfoToPitch
    {meta(KIV_GENMODE_INT, KIV_CLAMP_MOD_TO_PITCH_OR_FC), KIV_FIELD(modEnvToPitch)},    // 7 modEnvToPitch
    {meta(KIV_GENMODE_INT, KIV_CLAMP_FILTER_FC), KIV_FIELD(initialFilterFc)},           // 8 initialFilterFc
    {meta(KIV_GENMODE_INT, KIV_CLAMP_FILTER_Q), KIV_FIELD(initialFilterQ)},             // 9 initialFilterQ
    {meta(KIV_GENMODE_INT, KIV_CLAMP_MOD_TO_PITCH_OR_FC), KIV_FIELD(modLfoToFilterFc)}, // 10 modLfoToFilterFc
    {meta(KIV_GENMODE_INT, KIV_CLAMP_MOD_TO_PITCH_OR_FC), KIV_FIELD(modEnvToFilterFc)}, // 11 modEnvToFilterFc
    {meta(KIV_GENMODE_COARSE_ADDRESS, KIV_CLAMP_NONE), KIV_FIELD(end)},                 // 12 endAddrsCoarseOffset
    {meta(KIV_GENMODE_INT, KIV_CLAMP_MOD_TO_VOLUME), KIV_FIELD(modLfoToVolume)},        // 13 modLfoToVolume
    {meta(KIV_GENMODE_IGNORED, KIV_CLAMP_NONE), -1},                                    // 14 unused1
    {meta(KIV_GENMODE_IGNORED, KIV_CLAMP_NONE), -1},                                    // 15 chorusEffectsSend
    {meta(KIV_GENMODE_IGNORED, KIV_CLAMP_NONE), -1},                                    // 16 reverbEffectsSend
    {meta(KIV_GENMODE_FLOAT, KIV_CLAMP_PAN), KIV_FIELD(pan)},                           // 17 pan
    {meta(KIV_GENMODE_IGNORED, KIV_CLAMP_NONE), -1},                                    // 18 unused2
    {meta(KIV_GENMODE_IGNORED, KIV_CLAMP_NONE), -1},                                    // 19 unused3
    {meta(KIV_GENMODE_IGNORED, KIV_CLAMP_NONE), -1},                                    // 20 unused4
    {meta(KIV_GENMODE_FLOAT, KIV_CLAMP_DELAY_TIME), KIV_FIELD(delayModLFO)},            // 21 delayModLFO
    {meta(KIV_GENMODE_INT, KIV_CLAMP_LFO_FREQ), KIV_FIELD(freqModLFO)},                 // 22 freqModLFO
    {meta(KIV_GENMODE_FLOAT, KIV_CLAMP_DELAY_TIME), KIV_FIELD(delayVibLFO)},            // 23 delayVibLFO
    {meta(KIV_GENMODE_INT, KIV_CLAMP_LFO_FREQ), KIV_FIELD(freqVibLFO)},                 // 24 freqVibLFO
    {meta(KIV_GENMODE_FLOAT, KIV_CLAMP_DELAY_TIME), mod(KIV_ENV(delay))},               // 25 delayModEnv
    {meta(KIV_GENMODE_FLOAT, KIV_CLAMP_ENV_TIME), mod(KIV_ENV(attack))},                // 26 attackModEnv
    {meta(KIV_GENMODE_FLOAT, KIV_CLAMP_DELAY_TIME), mod(KIV_ENV(hold))},                // 27 holdModEnv
    {meta(KIV_GENMODE_FLOAT, KIV_CLAMP_ENV_TIME), mod(KIV_ENV(decay))},                 // 28 decayModEnv
    {meta(KIV_GENMODE_FLOAT, KIV_CLAMP_MOD_SUSTAIN), mod(KIV_ENV(sustain))},            // 29 sustainModEnv
    {meta(KIV_GENMODE_FLOAT, KIV_CLAMP_ENV_TIME), mod(KIV_ENV(release))},               // 30 releaseModEnv
    {meta(KIV_GENMODE_FLOAT, KIV_CLAMP_KEYNUM_SCALING), mod(KIV_ENV(keynumToHold))},    // 31 keynumToModEnvHold
    {meta(KIV_GENMODE_FLOAT, KIV_CLAMP_KEYNUM_SCALING), mod(KIV_ENV(keynumToDecay))},   // 32 keynumToModEnvDecay
    {meta(KIV_GENMODE_FLOAT, KIV_CLAMP_DELAY_TIME), amp(KIV_ENV(delay))},               // 33 delayVolEnv
    {meta(KIV_GENMODE_FLOAT, KIV_CLAMP_ENV_TIME), amp(KIV_ENV(attack))},                // 34 attackVolEnv
    {meta(KIV_GENMODE_FLOAT, KIV_CLAMP_DELAY_TIME), amp(KIV_ENV(hold))},                // 35 holdVolEnv
    {meta(KIV_GENMODE_FLOAT, KIV_CLAMP_ENV_TIME), amp(KIV_ENV(decay))},                 // 36 decayVolEnv
    {meta(KIV_GENMODE_FLOAT, KIV_CLAMP_VOL_SUSTAIN), amp(KIV_ENV(sustain))},            // 37 sustainVolEnv
    {meta(KIV_GENMODE_FLOAT, KIV_CLAMP_ENV_TIME), amp(KIV_ENV(release))},               // 38 releaseVolEnv
    {meta(KIV_GENMODE_FLOAT, KIV_CLAMP_KEYNUM_SCALING), amp(KIV_ENV(keynumToHold))},    // 39 keynumToVolEnvHold
    {meta(KIV_GENMODE_FLOAT, KIV_CLAMP_KEYNUM_SCALING), amp(KIV_ENV(keynumToDecay))},   // 40 keynumToVolEnvDecay
    {meta(KIV_GENMODE_IGNORED, KIV_CLAMP_NONE), -1},                                    // 41 instrument, handled by region building
    {meta(KIV_GENMODE_IGNORED, KIV_CLAMP_NONE), -1},                                    // 42 reserved1
    {meta(KIV_GENMODE_KEY_RANGE, KIV_CLAMP_NONE), -1},                                  // 43 keyRange: loKey, hiKey
    {meta(KIV_GENMODE_VEL_RANGE, KIV_CLAMP_NONE), -1},                                  // 44 velRange: loVel, hiVel
    {meta(KIV_GENMODE_COARSE_ADDRESS, KIV_CLAMP_NONE), KIV_FIELD(loopStart)},           // 45 startloopAddrsCoarseOffset
    {meta(KIV_GENMODE_IGNORED, KIV_CLAMP_NONE), -1},                                    // 46 keynum
    {meta(KIV_GENMODE_IGNORED, KIV_CLAMP_NONE), -1},                                    // 47 velocity
    {meta(KIV_GENMODE_FLOAT, KIV_CLAMP_ATTENUATION), KIV_FIELD(initialAttenuation)},    // 48 initialAttenuation
    {meta(KIV_GENMODE_IGNORED, KIV_CLAMP_NONE), -1},                                    // 49 reserved2
    {meta(KIV_GENMODE_COARSE_ADDRESS, KIV_CLAMP_NONE), KIV_FIELD(loopEnd)},             // 50 endloopAddrsCoarseOffset
    {meta(KIV_GENMODE_INT, KIV_CLAMP_NONE), KIV_FIELD(coarseTune)},                     // 51 coarseTune
    {meta(KIV_GENMODE_INT, KIV_CLAMP_NONE), KIV_FIELD(fineTune)},                       // 52 fineTune
    {meta(KIV_GENMODE_IGNORED, KIV_CLAMP_NONE), -1},                                    // 53 sampleID, handled by region building
    {meta(KIV_GENMODE_SAMPLE_MODES, KIV_CLAMP_NONE), KIV_FIELD(loopMode)},              // 54 sampleModes
    {meta(KIV_GENMODE_IGNORED, KIV_CLAMP_NONE), -1},                                    // 55 reserved3
    {meta(KIV_GENMODE_INT, KIV_CLAMP_NONE), KIV_FIELD(scaleTuning)},                    // 56 scaleTuning
    {meta(KIV_GENMODE_EXCLUSIVE_CLASS, KIV_CLAMP_NONE), KIV_FIELD(exclusiveClass)},     // 57 exclusiveClass
    {meta(KIV_GENMODE_ROOT_KEY, KIV_CLAMP_NONE), KIV_FIELD(rootKey)},                   // 58 overridingRootKey
};

// The preset walk clears its preset-level record with forRelative true, which leaves offsets of
// zero that change nothing when merged. Instrument-level records get absolute defaults instead.
void kiv_region_clear(kiv_region *region, bool forRelative) noexcept {
    memset(region, 0, sizeof *region);
    // The full range is needed at both levels: the walk tests the two zones for overlap, and an
    // upper key of 0 would turn away every zone that starts above key 0.
    region->hiKey = 127;
    region->hiVel = 127;
    // Absolute defaults in a preset-level record would be added to the instrument's own: a
    // scaleTuning of 100 would merge to 200.
    if (forRelative) return;
    region->scaleTuning = 100;
    // Marks a root key that no generator has set; the preset walk then takes the sample header's
    // original pitch.
    region->rootKey = -1;
    kiv_envelope *envs[2] = {&region->ampEnv, &region->modEnv};
    for (kiv_envelope *e : envs) {
        // This lies below the -11950 limit of kiv_region_timetosecs, so an envelope time left
        // unset becomes exactly 0 seconds.
        e->delay = e->attack = e->hold = e->decay = e->release = -12000.0f;
    }
    // The top of the cutoff's merge range, so a preset-level offset can only lower an unset
    // cutoff: -2400 gives 11100, while +500 is held at 13500.
    region->initialFilterFc = 13500;
    region->delayModLFO = -12000.0f;
    region->delayVibLFO = -12000.0f;
}

// A non-null amount selects the set and merge is then ignored; with a null amount, merge is added
// and genOper is ignored. If both are null, nothing changes.
void kiv_region_operator(kiv_region *region, uint16_t genOper, const kiv_hydra_genamount *amount,
                         const kiv_region *merge) noexcept {
    if (amount) {
        // The number comes straight from the font's data, so it is checked before it indexes the
        // table.
        if (genOper >= KIV_GEN_COUNT) return;
        const kiv_genmeta &m = genMetas[genOper];
        switch (m.modeAndClass & 15) {
        // Set values stay raw: limits and unit changes wait for the merge. The walk relies on this
        // when it copies generators in their own units before merging.
        case KIV_GENMODE_FLOAT: putCell<float>(region, m.offset, static_cast<float>(amount->shAmount)); break;
        case KIV_GENMODE_INT: putCell<int32_t>(region, m.offset, amount->shAmount); break;
        case KIV_GENMODE_FINE_ADDRESS:
            // Adds rather than overwrites, since the coarse generator shares the cell. The amount
            // is sign-extended, so -10 on a zero cell is held as 4294967286, and adding a sample
            // start of 1000 later wraps round to 990.
            putCell<uint32_t>(region, m.offset, getCell<uint32_t>(region, m.offset) + static_cast<uint32_t>(int32_t{amount->shAmount}));
            break;
        case KIV_GENMODE_COARSE_ADDRESS:
            // One coarse step is 32768 samples: a coarse 2 and a fine 100 give 65636 in either
            // order. The product fits in 32 bits even for an amount of -32768.
            putCell<uint32_t>(region, m.offset,
                       getCell<uint32_t>(region, m.offset) + static_cast<uint32_t>(int32_t{amount->shAmount} * 32768));
            break;
        case KIV_GENMODE_KEY_RANGE:
            // Only stored here; the preset walk narrows the instrument zone's range to the preset
            // zone's before it merges.
            region->loKey = amount->range.byLo;
            region->hiKey = amount->range.byHi;
            break;
        case KIV_GENMODE_VEL_RANGE:
            region->loVel = amount->range.byLo;
            region->hiVel = amount->range.byHi;
            break;
        case KIV_GENMODE_SAMPLE_MODES: {
            // Only the low two bits count, so 5 acts like 1. Both 0 and 2 mean no loop.
            uint16_t bits = amount->wAmount & 3;
            region->loopMode = bits == 1 ? KIV_LOOP_CONTINUOUS : bits == 3 ? KIV_LOOP_UNTIL_RELEASE : KIV_LOOP_NONE;
            break;
        }
        // Read unsigned; kiv_load_presets takes 0 as belonging to no class.
        case KIV_GENMODE_EXCLUSIVE_CLASS: region->exclusiveClass = amount->wAmount; break;
        // Read signed, so an amount of -1 leaves the key marked as unset.
        case KIV_GENMODE_ROOT_KEY: region->rootKey = amount->shAmount; break;
        // Instrument and sampleID also end here without effect, as the preset walk acts on them
        // before calling.
        default: break;
        }
        return;
    }
    if (!merge) return;
    // Only fine address, integer and float rows are merged. Ranges, loop mode, exclusive class and
    // root key keep the region's own values.
    for (int g = 0; g < KIV_GEN_COUNT; ++g) {
        const kiv_genmeta &m = genMetas[g];
        const int mode = m.modeAndClass & 15, clampClass = m.modeAndClass >> 4;
        // Coarse rows are left out because their amounts already sit in the same cells; merging
        // them too would add each offset twice.
        if (mode == KIV_GENMODE_FINE_ADDRESS) {
            putCell<uint32_t>(region, m.offset, getCell<uint32_t>(region, m.offset) + getCell<uint32_t>(merge, m.offset));
        } else if (mode == KIV_GENMODE_INT) {
            // Tuning rows have no clamp class, so their sums are stored unlimited, and the
            // wrapping addition keeps even extreme ones defined.
            int32_t t = addWrapped(getCell<int32_t>(region, m.offset), getCell<int32_t>(merge, m.offset));
            if (clampClass >= KIV_CLAMP_MOD_TO_PITCH_OR_FC && clampClass <= KIV_CLAMP_LFO_FREQ) {
                const IntLimits &l = kIntLimits[clampClass];
                if (t < l.lo)
                    t = l.lo;
                else if (t > l.hi)
                    t = l.hi;
            }
            putCell<int32_t>(region, m.offset, t);
        } else if (mode == KIV_GENMODE_FLOAT) {
            float t = getCell<float>(region, m.offset) + getCell<float>(merge, m.offset);
            if (clampClass >= KIV_CLAMP_DELAY_TIME && clampClass <= KIV_CLAMP_VOL_SUSTAIN) {
                // The float table starts at the delay-time class, so that class is subtracted to
                // get the index.
                const FloatLimits &l = kFloatLimits[clampClass - KIV_CLAMP_DELAY_TIME];
                // Pan and attenuation change unit here, so a merge cannot be repeated on the same
                // record: a pan of 0.5 would be scaled again to 0.0005.
                t *= l.scale;
                if (t < l.lo)
                    t = l.lo;
                else if (t > l.hi)
                    t = l.hi;
            }
            putCell<float>(region, m.offset, t);
        }
    }
}

// Converts on a scale where 0 timecents is 1 second and 1200 is 2 seconds. Without the cut-off,
// the -12000 default would give about 1 ms instead of none. The preset walk applies the same limit
// to the LFO delays in its own code, so the two must change together.
float kiv_region_timetosecs(float timecents) noexcept {
    return timecents < -11950.0f ? 0.0f : kiv_timecents2Secsf(timecents);
}

// Must run after the merge, whose sums and limits are in timecents, and only once per envelope, as
// it converts in place: a delay already turned into 0 seconds would be read as 0 timecents and
// become 1 second.
void kiv_region_envtosecs(kiv_envelope *envelope, bool sustainIsDecibels) noexcept {
    envelope->delay = kiv_region_timetosecs(envelope->delay);
    envelope->attack = kiv_region_timetosecs(envelope->attack);
    envelope->release = kiv_region_timetosecs(envelope->release);
    // Key-scaled times stay in timecents: the voice scales them by key first.
    if (envelope->keynumToHold == 0.0f) envelope->hold = kiv_region_timetosecs(envelope->hold);
    // Hold and decay are tested separately, so one may be in seconds while the other is still in
    // timecents. The exact comparison works because the scaling is a sum of whole numbers.
    if (envelope->keynumToDecay == 0.0f) envelope->decay = kiv_region_timetosecs(envelope->decay);
    // Volume sustain is an attenuation in tenths of a decibel: 60 becomes -6 dB, a gain of about
    // 0.5. Modulation sustain is a drop in thousandths: 250 gives a level of 0.75, and the merge's
    // limit of 0 to 1000 keeps the result between 0 and 1.
    if (sustainIsDecibels)
        envelope->sustain = kiv_decibelsToGain(-envelope->sustain / 10.0f);
    else
        envelope->sustain = 1.0f - envelope->sustain / 1000.0f;
}

} // extern "C"
