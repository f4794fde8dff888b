// The SoundFont 2 modulators: the records of a zone turned into the list one
// region plays with (the ten default modulators, replaced and added to by
// the instrument's and the preset's zones), and the evaluation of that list
// from a note's and a channel's sources into an amount per destination.
#ifndef KIV_SF2_MODULATOR_H
#define KIV_SF2_MODULATOR_H

#include "loading/loader.h"
#include "regions/region.h"

#ifdef __cplusplus
extern "C" {
#endif

// Whether a generator is one of the sample address offsets (fine or coarse).
bool kiv_gen_is_address(int gen) KIV_NOEXCEPT;

// The note's pitch in cents, a destination no font generator has: the
// default pitch-wheel modulator's.
#define KIV_MOD_DEST_PITCH 59
// Destinations an evaluation sums into: the generators and the pitch.
#define KIV_MOD_DESTS 60

// One modulator of a region's list, checked and ready to evaluate.
typedef struct kiv_mod {
    uint16_t src;       // primary source, as sfModSrcOper
    uint16_t amtSrc;    // secondary source, as sfModAmtSrcOper
    uint16_t dest;      // destination below KIV_MOD_DESTS, or 0x8000 | index of the list's modulator it feeds
    uint16_t transform; // 0 linear, 2 absolute value
    float amount;       // in the destination's units
} kiv_mod;

// The sources a modulator reads, as they stand for one voice.
typedef struct kiv_mod_sources {
    uint8_t velocity;        // note-on velocity, 0..127
    uint8_t key;             // note-on key, 0..127
    uint8_t keyPressure;     // polyphonic pressure of the key, 0..127
    uint8_t channelPressure; // 0..127
    uint16_t pitchWheel;     // 0..16383, 8192 at the centre
    float wheelSensitivity;  // pitch-wheel range in semitones (RPN 0)
    const uint8_t *cc;       // the channel's 128 controller values, 0..127 each
} kiv_mod_sources;

// The modulators of one zone as the file holds them (pmod and imod records
// have the same layout).
typedef struct kiv_mod_zone {
    const kiv_hydra_pmod *mods;
    uint32_t count;
} kiv_mod_zone;

// Builds the list of one region into out (room for capacity entries):
// the default modulators, each replaced by an identical one of the
// instrument's global zone, then of its local zone (the rest of those
// zones' modulators added behind); then the preset's global and local
// zones, merged the same way among themselves, whose amounts add to an
// identical modulator already in the list and are otherwise appended.
// Modulators that cannot act (an unknown or reserved source, a destination
// that takes no modulation, a link that leads nowhere or round in a cycle)
// are left out. Returns the number of entries the list needs, which may
// exceed capacity (then only the first capacity were written).
uint32_t kiv_mod_build(kiv_mod_zone instGlobal, kiv_mod_zone instLocal, kiv_mod_zone presetGlobal,
                       kiv_mod_zone presetLocal, kiv_mod *out, uint32_t capacity) KIV_NOEXCEPT;

// The most entries kiv_mod_build can return for zones of these sizes.
uint32_t kiv_mod_build_bound(uint32_t instGlobal, uint32_t instLocal, uint32_t presetGlobal,
                             uint32_t presetLocal) KIV_NOEXCEPT;

// Evaluates the list: amounts[d] receives the sum of every modulator that
// ends at destination d (all KIV_MOD_DESTS entries are written; a modulator
// feeding another adds into that one's source instead). Every result is
// finite.
void kiv_mod_evaluate(const kiv_mod *mods, uint32_t count, const kiv_mod_sources *sources,
                      float amounts[KIV_MOD_DESTS]) KIV_NOEXCEPT;

// Whether the list reads a source that changes while a note sounds (a
// controller, a pressure, the wheel or its range): only then does a
// sounding voice need evaluating again.
bool kiv_mod_list_is_live(const kiv_mod *mods, uint32_t count) KIV_NOEXCEPT;

// The curve of a source on a value already normalised to 0..1, with
// direction and polarity from the source's bits: what a modulator
// multiplies by. Exposed for the tests.
float kiv_mod_curve(uint16_t source, float normalised) KIV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif // KIV_SF2_MODULATOR_H
