// Region records: the two clears, the set of single generators through the
// generator table, the merge with its limits and scales, and the envelope
// conversion.
#include "regions/region.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

// Because every byte is overwritten, padding included, later tests can compare whole records with
// memcmp.
kiv_region cleared(bool relative) {
    kiv_region r;
    std::memset(&r, 0xA5, sizeof r); // the clear must overwrite every byte
    kiv_region_clear(&r, relative);
    return r;
}

// The amount is a union over 16 bits; the generator decides whether they are read as a signed
// number, an unsigned one or a pair of bytes.
kiv_hydra_genamount amountOf(uint16_t raw) {
    kiv_hydra_genamount a;
    a.wAmount = raw;
    return a;
}

// The cast keeps the low 16 bits, so callers can pass -3, 65535 or a packed range alike; -1 and
// 65535 are the same amount. The null last argument selects the set of one generator over the
// merge.
void set(kiv_region *r, uint16_t oper, int amount) {
    kiv_hydra_genamount a = amountOf(static_cast<uint16_t>(amount));
    kiv_region_operator(r, oper, &a, nullptr);
}

// Merges preset into instrument and returns the result.
kiv_region merged(kiv_region instrument, const kiv_region &preset) {
    // A preset pointer selects the merge; the generator number and amount are not used then. The
    // instrument was passed by value, so the caller's record stays as it was.
    kiv_region_operator(&instrument, 0, nullptr, &preset);
    return instrument;
}

TEST(Region, ClearsGiveTheDefaults) {
    // A relative record holds offsets for a preset. Its numbers are zero so that adding it changes
    // nothing, while its key and velocity ranges are still the full 0 to 127.
    kiv_region rel = cleared(true);
    EXPECT_EQ(rel.loKey, 0);
    EXPECT_EQ(rel.hiKey, 127);
    EXPECT_EQ(rel.loVel, 0);
    EXPECT_EQ(rel.hiVel, 127);
    EXPECT_EQ(rel.rootKey, 0);
    EXPECT_EQ(rel.scaleTuning, 0);
    EXPECT_EQ(rel.initialFilterFc, 0);
    EXPECT_EQ(rel.ampEnv.attack, 0.0f);
    EXPECT_EQ(rel.delayVibLFO, 0.0f);

    kiv_region abs = cleared(false);
    EXPECT_EQ(abs.hiKey, 127);
    EXPECT_EQ(abs.hiVel, 127);
    // Absolute defaults are real starting values: 100 cents per key, a filter at the top of its
    // range and times of -12000 timecents, which the envelope conversion turns into 0 seconds.
    EXPECT_EQ(abs.scaleTuning, 100);
    EXPECT_EQ(abs.rootKey, -1);
    EXPECT_EQ(abs.initialFilterFc, 13500);
    EXPECT_EQ(abs.delayModLFO, -12000.0f);
    EXPECT_EQ(abs.delayVibLFO, -12000.0f);
    for (const kiv_envelope *e : {&abs.ampEnv, &abs.modEnv}) {
        EXPECT_EQ(e->delay, -12000.0f);
        EXPECT_EQ(e->attack, -12000.0f);
        EXPECT_EQ(e->hold, -12000.0f);
        EXPECT_EQ(e->decay, -12000.0f);
        EXPECT_EQ(e->release, -12000.0f);
        EXPECT_EQ(e->sustain, 0.0f);
        EXPECT_EQ(e->keynumToHold, 0.0f);
        EXPECT_EQ(e->keynumToDecay, 0.0f);
    }
    EXPECT_EQ(abs.start, 0u);
    EXPECT_EQ(abs.pan, 0.0f);
    EXPECT_EQ(abs.loopMode, KIV_LOOP_NONE);
}

// The target of every generator reached through modes 1 to 4, as the
// generator list defines it: a set changes that field and no other byte.
struct Target {
    uint16_t oper;
    size_t offset;
    char kind; // 'f' float = amount, 'i' int = amount, 'a' address += amount, 'c' address += amount * 32768
};

#define FIELD(f) offsetof(kiv_region, f)
// A nested offset is the envelope's place in the region plus the member's place in the envelope,
// so both envelopes share one set of member names.
#define AMP(m) (offsetof(kiv_region, ampEnv) + offsetof(kiv_envelope, m))
#define MOD(m) (offsetof(kiv_region, modEnv) + offsetof(kiv_envelope, m))

// Several generators share a target: 0 and 4 both move start, the first by single samples and the
// second by 32768 at a time. The same holds for 1 and 12, 2 and 45, and 3 and 50.
const Target kTargets[] = {
    {0, FIELD(start), 'a'},          {1, FIELD(end), 'a'},           {2, FIELD(loopStart), 'a'},
    {3, FIELD(loopEnd), 'a'},        {4, FIELD(start), 'c'},         {5, FIELD(modLfoToPitch), 'i'},
    {6, FIELD(vibLfoToPitch), 'i'},  {7, FIELD(modEnvToPitch), 'i'}, {8, FIELD(initialFilterFc), 'i'},
    {9, FIELD(initialFilterQ), 'i'}, {10, FIELD(modLfoToFilterFc), 'i'}, {11, FIELD(modEnvToFilterFc), 'i'},
    {12, FIELD(end), 'c'},           {13, FIELD(modLfoToVolume), 'i'}, {17, FIELD(pan), 'f'},
    {21, FIELD(delayModLFO), 'f'},   {22, FIELD(freqModLFO), 'i'},   {23, FIELD(delayVibLFO), 'f'},
    {24, FIELD(freqVibLFO), 'i'},    {25, MOD(delay), 'f'},          {26, MOD(attack), 'f'},
    {27, MOD(hold), 'f'},            {28, MOD(decay), 'f'},          {29, MOD(sustain), 'f'},
    {30, MOD(release), 'f'},         {31, MOD(keynumToHold), 'f'},   {32, MOD(keynumToDecay), 'f'},
    {33, AMP(delay), 'f'},           {34, AMP(attack), 'f'},         {35, AMP(hold), 'f'},
    {36, AMP(decay), 'f'},           {37, AMP(sustain), 'f'},        {38, AMP(release), 'f'},
    {39, AMP(keynumToHold), 'f'},    {40, AMP(keynumToDecay), 'f'},  {45, FIELD(loopStart), 'c'},
    {48, FIELD(initialAttenuation), 'f'}, {50, FIELD(loopEnd), 'c'}, {51, FIELD(coarseTune), 'i'},
    {52, FIELD(fineTune), 'i'},      {56, FIELD(scaleTuning), 'i'},
};

TEST(Region, SetWritesExactlyItsTargetField) {
    for (const Target &t : kTargets) {
        SCOPED_TRACE(t.oper);
        kiv_region before = cleared(false);
        // Starting the addresses at 1000 shows that the amount is added: -3 must give 997, where a
        // replacement would leave the bits of -3.
        before.start = before.end = before.loopStart = before.loopEnd = 1000;
        kiv_region after = before;
        set(&after, t.oper, -3);
        const char *b = reinterpret_cast<const char *>(&before), *a = reinterpret_cast<const char *>(&after);
        // Each target is 4 bytes wide; all other bytes, padding included, must be as they were, so
        // a wrong offset in the table shows up even when it hits an unrelated field.
        for (size_t i = 0; i < sizeof(kiv_region); ++i) {
            if (i < t.offset || i >= t.offset + 4) {
                EXPECT_EQ(a[i], b[i]) << "byte " << i;
            }
        }
        float f;
        int32_t v;
        uint32_t u;
        switch (t.kind) {
        case 'f':
            // Copying the bytes reads the value as its real type without an aliasing or alignment
            // problem.
            std::memcpy(&f, a + t.offset, 4);
            EXPECT_EQ(f, -3.0f);
            break;
        case 'i':
            std::memcpy(&v, a + t.offset, 4);
            EXPECT_EQ(v, -3);
            break;
        case 'a':
            std::memcpy(&u, a + t.offset, 4);
            EXPECT_EQ(u, 997u);
            break;
        case 'c':
            std::memcpy(&u, a + t.offset, 4);
            // The arithmetic is modulo 2^32: 1000 - 98304 = -97304, stored as 4294869992.
            EXPECT_EQ(u, 1000u - 3u * 32768u); // wraps below zero
            break;
        }
    }
}

TEST(Region, SetIgnoresGeneratorsWithoutEffect) {
    // The list mixes numbers within the generator range that must change nothing with very large
    // ones, which must be turned away before they index the table.
    for (uint16_t oper : {14, 15, 16, 18, 19, 20, 41, 42, 46, 47, 49, 53, 55, 59, 1000, 65535}) {
        SCOPED_TRACE(oper);
        kiv_region r = cleared(false), before = r;
        set(&r, oper, 0x1234);
        EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
    }
}

TEST(Region, SetRangesModesClassAndRootKey) {
    kiv_region r = cleared(false);
    set(&r, 43, 36 | (48 << 8));
    // The low byte is the lower bound and the high byte the upper: 36 | (48 << 8) is 12324 and
    // splits back into 36 and 48.
    EXPECT_EQ(r.loKey, 36);
    EXPECT_EQ(r.hiKey, 48);
    set(&r, 44, 100 | (20 << 8)); // stored as given, even with lo above hi
    EXPECT_EQ(r.loVel, 100);
    EXPECT_EQ(r.hiVel, 20);

    // Only the low two bits select the mode: 5 is binary 101 and acts as 1, and 0xFFFC has both
    // bits clear and acts as 0. The value 2 means no loop, like 0.
    const struct {
        int amount, loopMode;
    } modes[] = {{0, KIV_LOOP_NONE}, {1, KIV_LOOP_CONTINUOUS}, {2, KIV_LOOP_NONE}, {3, KIV_LOOP_UNTIL_RELEASE},
                 {5, KIV_LOOP_CONTINUOUS}, {0xFFFC, KIV_LOOP_NONE}, {0xFFFF, KIV_LOOP_UNTIL_RELEASE}};
    // The same record is used throughout, so each set must also replace the mode left by the one
    // before.
    for (auto m : modes) {
        set(&r, 54, m.amount);
        EXPECT_EQ(r.loopMode, m.loopMode) << m.amount;
    }

    set(&r, 57, 65535);
    // The class is read as unsigned and keeps 65535, while the root key below reads the same bits
    // as -1.
    EXPECT_EQ(r.exclusiveClass, 65535u);
    set(&r, 58, 60);
    EXPECT_EQ(r.rootKey, 60);
    set(&r, 58, -1);
    EXPECT_EQ(r.rootKey, -1);
}

TEST(Region, AddressGeneratorsAccumulateOthersReplace) {
    kiv_region r = cleared(false);
    set(&r, 0, 10);
    set(&r, 0, 10);
    // Addresses must add up because the fine and the coarse generator feed the same field;
    // replacing would lose whichever came first.
    EXPECT_EQ(r.start, 20u);
    set(&r, 4, -1);
    // A coarse step of -1 goes below zero here and wraps to 4294934548. Later additions can bring
    // it back, since all sums are modulo 2^32.
    EXPECT_EQ(r.start, 20u - 32768u);
    set(&r, 51, 5);
    set(&r, 51, -7);
    EXPECT_EQ(r.coarseTune, -7);
    set(&r, 34, 1200);
    set(&r, 34, -600);
    EXPECT_EQ(r.ampEnv.attack, -600.0f);
}

// The merge also limits and scales, so this checks that each default already lies within its
// limits: 13500 is the very top for the filter and -12000 the very bottom for the times.
TEST(Region, MergingRelativeIntoAbsoluteDefaultsKeepsThem) {
    kiv_region r = merged(cleared(false), cleared(true));
    kiv_region abs = cleared(false);
    EXPECT_EQ(std::memcmp(&r, &abs, sizeof r), 0);
}

// One field set at both levels, merged; the expected result by the field's class.
struct MergeCase {
    const char *what;
    uint16_t oper;
    int instrument, preset;
    // A double holds every float and every 32-bit integer exactly, so one type serves all fields
    // and the test can compare for equality.
    double expected;
};

// Finds the field through the generator table: the low four bits of modeAndClass give the mode, 1
// for float and 2 for int, and the rest are read as unsigned addresses. The generator number must
// be one that has a target field.
double fieldValue(const kiv_region &r, uint16_t oper) {
    const kiv_genmeta &m = genMetas[oper];
    const char *p = reinterpret_cast<const char *>(&r) + m.offset;
    switch (m.modeAndClass & 15) {
    case 1: {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }
    case 2: {
        int32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    default: {
        uint32_t u;
        std::memcpy(&u, p, 4);
        return u;
    }
    }
}

// The limit applies to the sum of both levels: pan -300 and -300 make -600, or -0.6, held at -0.5,
// though each alone is in range. Attenuations of 960 and 960 make 192 dB, held at 144. A filter of
// 13500 - 12100 = 1400 is raised to 1500.
const MergeCase kMergeCases[] = {
    // class 0: no limit
    {"coarseTune adds without limit", 51, 60, 60, 120},
    {"fineTune adds", 52, 10, -30, -20},
    {"scaleTuning adds", 56, 50, 25, 75},
    // class 1: -12000..12000
    {"modLfoToPitch above", 5, 12000, 1, 12000},
    {"vibLfoToPitch below", 6, -12000, -1, -12000},
    {"modEnvToFilterFc within", 11, 100, 200, 300},
    // class 2: 1500..13500
    {"initialFilterFc above", 8, 13500, 100, 13500},
    {"initialFilterFc below", 8, 13500, -12100, 1500},
    // class 3: 0..960
    {"initialFilterQ below", 9, -10, 0, 0},
    {"initialFilterQ above", 9, 900, 100, 960},
    // class 4: -960..960
    {"modLfoToVolume below", 13, -960, -1, -960},
    // class 5: -16000..4500
    {"freqModLFO above", 22, 4500, 1, 4500},
    {"freqVibLFO below", 24, -16000, -1, -16000},
    // class 6: -12000..5000
    {"delayVolEnv above", 33, 5000, 1, 5000},
    {"holdModEnv below", 27, -12000, -1, -12000},
    {"delayVibLFO within", 23, -1000, 300, -700},
    // class 7: -12000..8000
    {"attackVolEnv above", 34, 8000, 1, 8000},
    {"releaseModEnv below", 30, -12000, -1, -12000},
    // class 8: -1200..1200
    {"keynumToVolEnvHold above", 39, 1200, 1, 1200},
    {"keynumToModEnvDecay below", 32, -1200, -1, -1200},
    // class 9: pan, tenths of a percent to -0.5..0.5
    {"pan right end", 17, 500, 0, 0.5},
    {"pan past the left end", 17, -300, -300, -0.5},
    {"pan quarter", 17, 250, 0, 0.25},
    // class 10: centibels to dB, 0..144
    {"attenuation 60 cB", 48, 60, 0, 6},
    {"attenuation above", 48, 960, 960, 144},
    {"attenuation below", 48, -10, 0, 0},
    // class 11: 0..1000
    {"sustainModEnv above", 29, 1000, 1, 1000},
    {"sustainModEnv below", 29, 0, -1, 0},
    // class 12: 0..1440
    {"sustainVolEnv above", 37, 1440, 1, 1440},
    // mode 3: addresses, 32-bit wrap
    {"start offsets add", 0, 10, 5, 15},
    {"loopEnd wraps", 3, -1, 2, 1},
};

TEST(Region, MergeAddsThenScalesAndLimitsByClass) {
    for (const MergeCase &c : kMergeCases) {
        SCOPED_TRACE(c.what);
        // The instrument starts from absolute defaults and the preset from zeros, as the merge
        // expects. Two absolute records would add the defaults twice.
        kiv_region inst = cleared(false), preset = cleared(true);
        set(&inst, c.oper, c.instrument);
        set(&preset, c.oper, c.preset);
        EXPECT_EQ(fieldValue(merged(inst, preset), c.oper), c.expected);
    }
}

TEST(Region, MergeLeavesInstrumentOnlyFieldsAlone) {
    kiv_region inst = cleared(false), preset = cleared(true);
    set(&inst, 54, 1);
    set(&inst, 57, 4);
    set(&inst, 58, 70);
    set(&inst, 43, 10 | (20 << 8));
    set(&preset, 54, 3);
    set(&preset, 57, 9);
    set(&preset, 58, 30);
    set(&preset, 43, 15 | (90 << 8));
    set(&preset, 44, 5 | (6 << 8));
    // Each preset value differs from the instrument's, so any field copied or added by the merge
    // would show.
    kiv_region r = merged(inst, preset);
    EXPECT_EQ(r.loopMode, KIV_LOOP_CONTINUOUS);
    EXPECT_EQ(r.exclusiveClass, 4u);
    EXPECT_EQ(r.rootKey, 70);
    EXPECT_EQ(r.loKey, 10);
    EXPECT_EQ(r.hiKey, 20);
    // Only the preset set a velocity range, 5 to 6, yet the result keeps the instrument's full
    // default; the merge does not intersect ranges.
    EXPECT_EQ(r.loVel, 0);
    EXPECT_EQ(r.hiVel, 127);
}

TEST(Region, PresetCoarseAddressesReachTheRegionThroughTheMerge) {
    kiv_region inst = cleared(false), preset = cleared(true);
    set(&inst, 0, 7);
    set(&preset, 4, 1);
    // The preset's coarse step has already become 32768 in its own start field, and the merge adds
    // the two addresses: 7 + 32768 = 32775.
    EXPECT_EQ(merged(inst, preset).start, 7u + 32768u);
}

TEST(Region, EnvelopeTimesBecomeSeconds) {
    const struct {
        // Seconds are 2^(timecents / 1200), so 2400 gives 4. Anything below -11950 counts as no
        // time at all and gives exactly 0.
        float timecents, seconds;
    } times[] = {{-12000, 0}, {-11951, 0}, {-20000, 0}, {0, 1}, {1200, 2}, {-1200, 0.5f}, {2400, 4}};
    for (auto t : times) {
        SCOPED_TRACE(t.timecents);
        // Values are given by position: delay comes first, sustain fifth, release sixth and the
        // two key scalings last. Sustain and the scalings are zero so that all the times are
        // converted.
        kiv_envelope e = {t.timecents, t.timecents, t.timecents, t.timecents, 0, t.timecents, 0, 0};
        kiv_region_envtosecs(&e, true);
        EXPECT_EQ(e.delay, t.seconds);
        EXPECT_EQ(e.attack, t.seconds);
        EXPECT_EQ(e.hold, t.seconds);
        EXPECT_EQ(e.decay, t.seconds);
        EXPECT_EQ(e.release, t.seconds);
    }
    // The shortest time that is still converted, about 0.001005 s; one timecent less gives 0 in
    // the table above.
    kiv_envelope e = {-11950, 0, 0, 0, 0, 0, 0, 0};
    kiv_region_envtosecs(&e, true);
    EXPECT_FLOAT_EQ(e.delay, static_cast<float>(std::pow(2.0, -11950.0 / 1200.0)));
    EXPECT_GT(e.delay, 0.001f);
}

TEST(Region, KeyScaledHoldAndDecayStayInTimecents) {
    // A nonzero key scaling leaves hold in timecents, because its length depends on the key played
    // and can be turned into seconds only when that is known. Decay has no scaling here and
    // becomes 2 s.
    kiv_envelope e = {1200, 1200, 1200, 1200, 0, 1200, 100, 0};
    kiv_region_envtosecs(&e, false);
    EXPECT_EQ(e.delay, 2.0f);
    EXPECT_EQ(e.hold, 1200.0f);
    EXPECT_EQ(e.decay, 2.0f);
    EXPECT_EQ(e.keynumToHold, 100.0f);

    // The mirrored case: scaling on decay alone keeps only decay in timecents, and a negative
    // scaling counts as well.
    kiv_envelope d = {1200, 1200, 1200, 1200, 0, 1200, 0, -50};
    kiv_region_envtosecs(&d, false);
    EXPECT_EQ(d.hold, 2.0f);
    EXPECT_EQ(d.decay, 1200.0f);
    EXPECT_EQ(d.keynumToDecay, -50.0f);
}

TEST(Region, SustainBecomesALevel) {
    const struct {
        float sustain;
        // Chooses the unit of sustain: true reads centibels of attenuation, false reads a decrease
        // in tenths of a percent, so 250 leaves 1 - 0.25 = 0.75.
        bool decibels;
        float level;
    } cases[] = {
        {0, true, 1.0f},     {1000, true, 0.0f},   {1440, true, 0.0f},  {0, false, 1.0f},
        {250, false, 0.75f}, {1000, false, 0.0f},  {500, false, 0.5f},
    };
    // In centibels 1000 would be a level of 0.00001 by the formula, but exactly 0 is required from
    // there on, so such a sustain ends in true silence.
    for (auto c : cases) {
        kiv_envelope e = {0, 0, 0, 0, c.sustain, 0, 0, 0};
        kiv_region_envtosecs(&e, c.decibels);
        EXPECT_EQ(e.sustain, c.level) << c.sustain << (c.decibels ? " cB" : " per mille");
    }
    kiv_envelope e = {0, 0, 0, 0, 60, 0, 0, 0};
    kiv_region_envtosecs(&e, true);
    // 60 cB are 6 dB, a level of about 0.501. This value is not exact in binary, so the comparison
    // allows a few units of rounding.
    EXPECT_FLOAT_EQ(e.sustain, static_cast<float>(std::pow(10.0, -60.0 / 200.0)));
}

} // namespace
