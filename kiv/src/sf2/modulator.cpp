// The SoundFont 2 modulators: checking a zone's records, merging the default
// list with the instrument's and the preset's zones, and evaluating the
// result for one voice.
#include "sf2/modulator.h"

#include <string.h>

namespace {

// ---- Source operands -------------------------------------------------------

// The fields of sfModSrcOper and sfModAmtSrcOper.
enum SourceBits : uint16_t {
    kSourceIndexMask = 0x007F,
    kSourceMidiController = 0x0080,   // the index is a MIDI controller number
    kSourceMaxToMin = 0x0100,         // direction: the curve runs from 1 down to 0
    kSourceBipolar = 0x0200,          // polarity: -1..1 instead of 0..1
    kSourceCurveShift = 10,           // the curve type takes the top six bits
};

// The general controllers a modulator may read (the MIDI controller flag clear).
enum GeneralSource : uint16_t {
    kSourceNoController = 0,
    kSourceVelocity = 2,
    kSourceKey = 3,
    kSourcePolyPressure = 10,
    kSourceChannelPressure = 13,
    kSourcePitchWheel = 14,
    kSourceWheelSensitivity = 16,
    kSourceLink = 127, // the summed outputs of the modulators that feed this one
};

enum CurveType : uint16_t {
    kCurveLinear = 0,
    kCurveConcave = 1,
    kCurveConvex = 2,
    kCurveSwitch = 3,
};

enum Transform : uint16_t {
    kTransformLinear = 0,
    kTransformAbsolute = 2,
};

// A destination with this bit names a modulator of the same list (of the same
// zone in a file) instead of a generator.
constexpr uint16_t kDestLink = 0x8000;
constexpr uint16_t kDestIndexMask = 0x7FFF;

// The link source as the receiving modulator's primary operand carries it:
// general controller 127, whatever the direction, polarity and curve bits say.
constexpr uint16_t kLinkSourceMask = kSourceIndexMask | kSourceMidiController;

// ---- Limits ------------------------------------------------------------------

// Only a zone's first this many records count. Real fonts hold a handful per
// zone; the limit keeps merging (a search of the list per record) quick for a
// font built to be slow, and lets a region's list be built on the stack.
constexpr uint32_t kZoneRecordLimit = 64;
constexpr uint32_t kDefaultCount = 9;
constexpr uint32_t kListLimit = kDefaultCount + 4 * kZoneRecordLimit;

// How many links deep a chain of modulators may go. Evaluation keeps one
// pending sum per level of the chain it is inside, so this bounds its
// scratch space; modulators further from the generator are left out.
constexpr uint32_t kLinkDepthLimit = 16;

// A modulator's output is held within this many units of its destination.
// No generator's range comes near it, so a held value acts as the unheld one
// would after the generator's own limits; it keeps chains of large amounts
// (each link multiplies) and hostile hand-made amounts finite, and sums of
// held values stay finite for any list length.
constexpr float kOutputLimit = 1.0e7f;

// ---- Curves ------------------------------------------------------------------

// The concave curve at i / 127: -(5/12) log10((127 - i) / 127), which is
// -20/96 log10(((127 - i) / 127)^2). With the usual amount of 960 cB on a
// controller running from max to min, a value v then plays at an amplitude
// of about (v / 127)^2: the curve of loudness that velocity and volume are
// voiced for. It starts at 0 and is held at 1 at the top, where the
// logarithm diverges. The values are the exact ones rounded once to float,
// worked out with GNU MPFR at 256 bits and written out so that no C
// library's log10 decides the last bit; a test checks each against the
// library's own correctly rounded log10.
const float kConcave[128] = {
    0.0f,         0.00143048994f, 0.00287237833f, 0.00432584807f, 0.00579108717f, 0.00726828771f,
    0.0087576462f, 0.0102593647f, 0.0117736496f, 0.0133007141f, 0.0148407742f, 0.0163940545f,
    0.0179607831f, 0.0195411965f, 0.0211355314f, 0.0227440409f, 0.0243669767f, 0.0260045975f,
    0.0276571754f, 0.029324986f,  0.0310083106f, 0.0327074416f, 0.034422677f,  0.0361543261f,
    0.0379027054f, 0.0396681465f, 0.0414509773f, 0.0432515517f, 0.0450702198f, 0.0469073504f,
    0.0487633273f, 0.0506385379f, 0.0525333807f, 0.0544482768f, 0.0563836545f, 0.0583399571f,
    0.0603176355f, 0.0623171702f, 0.0643390492f, 0.0663837716f, 0.0684518591f, 0.0705438629f,
    0.0726603344f, 0.0748018473f, 0.0769690126f, 0.0791624486f, 0.0813827962f, 0.0836307257f,
    0.0859069303f, 0.0882121325f, 0.0905470848f, 0.0929125547f, 0.0953093544f, 0.097738333f,
    0.100200355f,  0.102696344f,  0.105227239f,  0.107794032f,  0.110397764f,  0.113039501f,
    0.115720384f,  0.118441574f,  0.121204317f,  0.124009892f,  0.12685965f,   0.12975502f,
    0.132697448f,  0.135688528f,  0.138729885f,  0.141823217f,  0.144970357f,  0.148173213f,
    0.151433766f,  0.154754147f,  0.158136606f,  0.161583483f,  0.165097311f,  0.168680713f,
    0.172336519f,  0.176067695f,  0.179877445f,  0.183769122f,  0.187746331f,  0.191812932f,
    0.195973024f,  0.200231016f,  0.204591617f,  0.209059894f,  0.213641301f,  0.218341723f,
    0.223167494f,  0.228125513f,  0.2332232f,    0.238468662f,  0.243870735f,  0.249439061f,
    0.255184174f,  0.261117697f,  0.267252386f,  0.273602366f,  0.280183315f,  0.287012666f,
    0.294109881f,  0.301496863f,  0.30919829f,   0.317242086f,  0.325660169f,  0.334489048f,
    0.343770891f,  0.353554666f,  0.36389783f,   0.374868214f,  0.38654685f,   0.39903155f,
    0.41244182f,   0.426926017f,  0.442671269f,  0.459918231f,  0.478983849f,  0.500297368f,
    0.524460673f,  0.55235517f,   0.585347354f,  0.625726581f,  0.677784383f,  0.751155734f,
    0.876584888f,  1.0f,
};

// Between the table's points the concave and convex curves are straight
// lines. A 7-bit value v falls at 127 v / 128, between two points, and so
// follows the continuous curve instead of the step below it; velocity,
// volume and expression at 127 thus still take 0.14 dB each off through
// their default max-to-min modulators, as fonts are voiced for.
float concave(float x) noexcept {
    const float t = 127.0f * x;
    if (!(t > 0.0f)) return 0.0f;
    if (t >= 127.0f) return 1.0f;
    const int32_t i = (int32_t)t;
    const float f = t - (float)i;
    return kConcave[i] + f * (kConcave[i + 1] - kConcave[i]);
}

// The mirror image of concave, 1 - concave(1 - x), on the same points.
float convex(float x) noexcept {
    const float t = 127.0f * x;
    if (!(t > 0.0f)) return 0.0f;
    if (t >= 127.0f) return 1.0f;
    const int32_t i = (int32_t)t;
    const float f = t - (float)i;
    const float low = 1.0f - kConcave[127 - i];
    const float high = 1.0f - kConcave[126 - i];
    return low + f * (high - low);
}

// The unipolar shapes on 0..1.
float unipolarShape(uint16_t curve, float x) noexcept {
    switch (curve) {
    case kCurveLinear: return x;
    case kCurveConcave: return concave(x);
    case kCurveConvex: return convex(x);
    case kCurveSwitch: return x >= 0.5f ? 1.0f : 0.0f;
    default: return 0.0f;
    }
}

// ---- Sources -----------------------------------------------------------------

bool isLinkSource(uint16_t source) noexcept {
    return (source & kLinkSourceMask) == kSourceLink;
}

// MIDI controllers that cannot drive a modulator: bank select and data entry
// (with their fine halves, 32 to 63), the parameter-number selectors and the
// channel-mode messages. These are the channel's own business.
bool isReservedController(uint16_t number) noexcept {
    return number == 0 || number == 6 || (number >= 32 && number <= 63) || (number >= 98 && number <= 101) ||
           number >= 120;
}

// Whether a source operand names something a modulator can read. The link
// source is only meaningful as a primary source.
bool isValidSource(uint16_t source, bool primary) noexcept {
    if ((source >> kSourceCurveShift) > kCurveSwitch) return false;
    const uint16_t index = source & kSourceIndexMask;
    if (source & kSourceMidiController) return !isReservedController(index);
    switch (index) {
    case kSourceNoController:
    case kSourceVelocity:
    case kSourceKey:
    case kSourcePolyPressure:
    case kSourceChannelPressure:
    case kSourcePitchWheel:
    case kSourceWheelSensitivity: return true;
    case kSourceLink: return primary;
    default: return false;
    }
}

// A source's value through its curve. 7-bit values count in 128ths and the
// wheel in 16384ths, as fonts are voiced for: the top of a controller sits
// one step below 1 and the centre of a bipolar one exactly at 0. The wheel's
// range (semitones) counts in 127ths, so that the default wheel modulator's
// 12700 cents times it is the range in cents.
float sourceValue(uint16_t source, const kiv_mod_sources *sources) noexcept {
    const uint16_t index = source & kSourceIndexMask;
    float normalised;
    if (source & kSourceMidiController) {
        normalised = sources->cc ? (float)sources->cc[index] * (1.0f / 128.0f) : 0.0f;
    } else {
        switch (index) {
        case kSourceNoController: return 1.0f; // no curve: the amount as written
        case kSourceVelocity: normalised = (float)sources->velocity * (1.0f / 128.0f); break;
        case kSourceKey: normalised = (float)sources->key * (1.0f / 128.0f); break;
        case kSourcePolyPressure: normalised = (float)sources->keyPressure * (1.0f / 128.0f); break;
        case kSourceChannelPressure: normalised = (float)sources->channelPressure * (1.0f / 128.0f); break;
        case kSourcePitchWheel: normalised = (float)sources->pitchWheel * (1.0f / 16384.0f); break;
        case kSourceWheelSensitivity: normalised = sources->wheelSensitivity / 127.0f; break;
        default: return 0.0f; // a link as secondary source, or nothing known
        }
    }
    return kiv_mod_curve(source, normalised);
}

// Whether a source's value can change after note-on. A link's value is its
// feeders', which are in the list and answer for themselves.
bool changesWhileSounding(uint16_t source) noexcept {
    if (source & kSourceMidiController) return true;
    switch (source & kSourceIndexMask) {
    case kSourceNoController:
    case kSourceVelocity:
    case kSourceKey:
    case kSourceLink: return false;
    default: return true;
    }
}

// ---- Destinations ------------------------------------------------------------

// Whether a generator may be a modulator's destination: not the ranges,
// sample modes, exclusive class, overriding key and velocity, root key, nor
// the zone's links and unused numbers, which are fixed when a note starts or
// mean nothing to a voice. The sample address offsets take what modulators
// give them when the note starts (fonts move a sample's start by key or
// velocity, as the players they are voiced on allow).
bool isModulatableGenerator(uint16_t dest) noexcept {
    if (kiv_gen_is_address(dest)) return true;
    switch (dest) {
    case KIV_GEN_MOD_LFO_TO_PITCH:
    case KIV_GEN_VIB_LFO_TO_PITCH:
    case KIV_GEN_MOD_ENV_TO_PITCH:
    case KIV_GEN_INITIAL_FILTER_FC:
    case KIV_GEN_INITIAL_FILTER_Q:
    case KIV_GEN_MOD_LFO_TO_FILTER_FC:
    case KIV_GEN_MOD_ENV_TO_FILTER_FC:
    case KIV_GEN_MOD_LFO_TO_VOLUME:
    case KIV_GEN_CHORUS_EFFECTS_SEND:
    case KIV_GEN_REVERB_EFFECTS_SEND:
    case KIV_GEN_PAN:
    case KIV_GEN_INITIAL_ATTENUATION:
    case KIV_GEN_COARSE_TUNE:
    case KIV_GEN_FINE_TUNE:
    case KIV_GEN_SCALE_TUNING: return true;
    default: return dest >= KIV_GEN_DELAY_MOD_LFO && dest <= KIV_GEN_KEYNUM_TO_VOL_ENV_DECAY;
    }
}

// ---- The default list ----------------------------------------------------------

constexpr uint16_t makeSource(uint16_t index, bool midiController, bool maxToMin, bool bipolar, CurveType curve) {
    return (uint16_t)(index | (midiController ? kSourceMidiController : 0) | (maxToMin ? kSourceMaxToMin : 0) |
                      (bipolar ? kSourceBipolar : 0) | (curve << kSourceCurveShift));
}

enum MidiController : uint16_t {
    kControllerModWheel = 1,
    kControllerVolume = 7,
    kControllerPan = 10,
    kControllerExpression = 11,
    kControllerReverbSend = 91,
    kControllerChorusSend = 93,
};

constexpr uint16_t kUnused = kSourceNoController; // a secondary source of 1

// Every region starts from these. The standard's velocity-to-cut-off default
// (-2400 cents as velocity falls) is not among them: fonts are voiced
// without it, and most GM fonts write an amount of 0 to cancel it.
const kiv_mod kDefaults[kDefaultCount] = {
    {makeSource(kSourceVelocity, false, true, false, kCurveConcave), kUnused, KIV_GEN_INITIAL_ATTENUATION,
     kTransformLinear, 960.0f},
    {makeSource(kSourceChannelPressure, false, false, false, kCurveLinear), kUnused, KIV_GEN_VIB_LFO_TO_PITCH,
     kTransformLinear, 50.0f},
    {makeSource(kControllerModWheel, true, false, false, kCurveLinear), kUnused, KIV_GEN_VIB_LFO_TO_PITCH,
     kTransformLinear, 50.0f},
    {makeSource(kControllerVolume, true, true, false, kCurveConcave), kUnused, KIV_GEN_INITIAL_ATTENUATION,
     kTransformLinear, 960.0f},
    // Half the standard's 1000: a full swing of the pan controller moves a
    // centred voice to either side, and a voice panned already by its zone
    // only as far as FluidSynth moves it (fonts with stereo pairs rely on it).
    {makeSource(kControllerPan, true, false, true, kCurveLinear), kUnused, KIV_GEN_PAN, kTransformLinear, 500.0f},
    {makeSource(kControllerExpression, true, true, false, kCurveConcave), kUnused, KIV_GEN_INITIAL_ATTENUATION,
     kTransformLinear, 960.0f},
    {makeSource(kControllerReverbSend, true, false, false, kCurveLinear), kUnused, KIV_GEN_REVERB_EFFECTS_SEND,
     kTransformLinear, 200.0f},
    {makeSource(kControllerChorusSend, true, false, false, kCurveLinear), kUnused, KIV_GEN_CHORUS_EFFECTS_SEND,
     kTransformLinear, 200.0f},
    // The range source is semitones / 127, so 12700 cents times it is the
    // range in cents.
    {makeSource(kSourcePitchWheel, false, false, true, kCurveLinear),
     makeSource(kSourceWheelSensitivity, false, false, false, kCurveLinear), KIV_MOD_DEST_PITCH, kTransformLinear,
     12700.0f},
};

// ---- Building ------------------------------------------------------------------

bool isIdentical(const kiv_mod &a, const kiv_mod &b) noexcept {
    return a.src == b.src && a.dest == b.dest && a.amtSrc == b.amtSrc && a.transform == b.transform;
}

// Whether a list entry takes part in a chain, as source or as target.
bool isChained(const kiv_mod &mod) noexcept {
    return isLinkSource(mod.src) || (mod.dest & kDestLink);
}

// A region's list under construction, on the stack: the instrument level,
// then the preset level behind it until it is added in.
struct List {
    kiv_mod mods[kListLimit];
    uint32_t count;
};

// Never drops anything: each zone appends at most one entry per record it
// counts, and kListLimit has room for all four zones' and the defaults.
void append(List &list, const kiv_mod &mod) noexcept {
    if (list.count < kListLimit) list.mods[list.count++] = mod;
}

kiv_mod fromRecord(const kiv_hydra_pmod &record) noexcept {
    return kiv_mod{record.sfModSrcOper, record.sfModAmtSrcOper, record.sfModDestOper, record.sfModTransOper,
                   (float)record.modAmount};
}

// The checks a record passes on its own, its destination aside.
bool hasValidOperands(const kiv_hydra_pmod &record) noexcept {
    return isValidSource(record.sfModSrcOper, true) && isValidSource(record.sfModAmtSrcOper, false) &&
           (record.sfModTransOper == kTransformLinear || record.sfModTransOper == kTransformAbsolute);
}

bool hasGeneratorDest(const kiv_hydra_pmod &record) noexcept {
    return record.sfModDestOper < KIV_GEN_COUNT && isModulatableGenerator(record.sfModDestOper);
}

// One zone's records, limited to the ones that count.
struct Zone {
    const kiv_hydra_pmod *records;
    uint32_t count;
};

Zone limitedZone(kiv_mod_zone zone) noexcept {
    Zone limited{zone.mods, zone.mods ? zone.count : 0};
    if (limited.count > kZoneRecordLimit) limited.count = kZoneRecordLimit;
    return limited;
}

// Appends the chain that ends at record r in post-order: each modulator's
// feeders (in record order, each with its own feeders before it) just before
// it, so that evaluation meets every link's target after all of its sources,
// with their sums pending in stack order. A link-source modulator none of
// whose feeders is valid has nothing to read and is left out, and so, in
// turn, is the modulator it would have fed. Records that link to a missing
// record, to one that reads no link, or round a cycle are never reached
// from a chain's end, so they are left out too. Feeders keep the record
// index of their target in dest until the zone is done; position[] receives
// each appended record's index in the list. Returns whether r was appended.
bool appendChain(List &list, const Zone &zone, uint32_t r, uint32_t depth, uint16_t position[]) noexcept {
    const kiv_hydra_pmod &record = zone.records[r];
    if (isLinkSource(record.sfModSrcOper)) {
        if (depth >= kLinkDepthLimit) return false;
        bool fed = false;
        for (uint32_t c = 0; c < zone.count; ++c) {
            const kiv_hydra_pmod &feeder = zone.records[c];
            if (c == r || feeder.sfModDestOper != (kDestLink | r) || !hasValidOperands(feeder)) continue;
            if (appendChain(list, zone, c, depth + 1, position)) fed = true;
        }
        if (!fed) return false;
    }
    position[r] = (uint16_t)list.count;
    append(list, fromRecord(record));
    return true;
}

// Merges one zone into the list from entry searchFrom on. A modulator
// identical to an entry there takes its place, amount and all (a default, an
// earlier zone's, or an earlier record of the same zone: of identical records
// the last wins); the others are appended. A chain of linked modulators is
// appended whole where its last modulator stands and never counts as
// identical to anything: its links only mean something inside the zone that
// wrote them.
void mergeZone(List &list, kiv_mod_zone zoneRecords, uint32_t searchFrom) noexcept {
    const Zone zone = limitedZone(zoneRecords);
    const uint32_t zoneStart = list.count;
    uint16_t position[kZoneRecordLimit];
    for (uint32_t r = 0; r < zone.count; ++r) {
        const kiv_hydra_pmod &record = zone.records[r];
        if (!hasValidOperands(record) || !hasGeneratorDest(record)) continue;
        if (isLinkSource(record.sfModSrcOper)) {
            appendChain(list, zone, r, 0, position);
            continue;
        }
        // A plain modulator can only match a plain entry: chain members read
        // a link or send to one.
        const kiv_mod mod = fromRecord(record);
        uint32_t i = searchFrom;
        while (i < list.count && !isIdentical(list.mods[i], mod)) ++i;
        if (i < list.count) {
            list.mods[i].amount = mod.amount;
        } else {
            append(list, mod);
        }
    }
    for (uint32_t i = zoneStart; i < list.count; ++i) {
        uint16_t &dest = list.mods[i].dest;
        if (dest & kDestLink) dest = (uint16_t)(kDestLink | position[dest & kDestIndexMask]);
    }
}

} // namespace

extern "C" {

bool kiv_gen_is_address(int gen) noexcept {
    switch (gen) {
    case KIV_GEN_START_ADDRS_OFFSET:
    case KIV_GEN_END_ADDRS_OFFSET:
    case KIV_GEN_STARTLOOP_ADDRS_OFFSET:
    case KIV_GEN_ENDLOOP_ADDRS_OFFSET:
    case KIV_GEN_START_ADDRS_COARSE_OFFSET:
    case KIV_GEN_END_ADDRS_COARSE_OFFSET:
    case KIV_GEN_STARTLOOP_ADDRS_COARSE_OFFSET:
    case KIV_GEN_ENDLOOP_ADDRS_COARSE_OFFSET: return true;
    default: return false;
    }
}


float kiv_mod_curve(uint16_t source, float normalised) noexcept {
    float x = normalised;
    if (!(x >= 0.0f)) x = 0.0f; // NaN too
    if (x > 1.0f) x = 1.0f;
    if (source & kSourceMaxToMin) x = 1.0f - x;
    const uint16_t curve = (uint16_t)(source >> kSourceCurveShift);
    if (!(source & kSourceBipolar)) return unipolarShape(curve, x);
    switch (curve) {
    case kCurveLinear: return 2.0f * x - 1.0f;
    case kCurveSwitch: return x >= 0.5f ? 1.0f : -1.0f;
    default:
        // Concave and convex are mirrored around the centre, each half the
        // whole curve on half the range, so that a bipolar concave control
        // stays gentle near its centre on both sides.
        if (x > 0.5f) return unipolarShape(curve, 2.0f * (x - 0.5f));
        return -unipolarShape(curve, 2.0f * (0.5f - x));
    }
}

uint32_t kiv_mod_build_bound(uint32_t instGlobal, uint32_t instLocal, uint32_t presetGlobal,
                             uint32_t presetLocal) noexcept {
    const uint32_t counts[4] = {instGlobal, instLocal, presetGlobal, presetLocal};
    uint32_t bound = kDefaultCount;
    for (uint32_t count : counts) bound += count < kZoneRecordLimit ? count : kZoneRecordLimit;
    return bound;
}

uint32_t kiv_mod_build(kiv_mod_zone instGlobal, kiv_mod_zone instLocal, kiv_mod_zone presetGlobal,
                       kiv_mod_zone presetLocal, kiv_mod *out, uint32_t capacity) noexcept {
    // The instrument level: the defaults, replaced and added to.
    List list;
    list.count = 0;
    for (const kiv_mod &mod : kDefaults) append(list, mod);
    mergeZone(list, instGlobal, 0);
    mergeZone(list, instLocal, 0);

    // The preset level, merged among itself behind the instrument's, then
    // added into it: an entry identical to an instrument one gives it its
    // amount and is left with none.
    const uint32_t instrumentCount = list.count;
    mergeZone(list, presetGlobal, instrumentCount);
    mergeZone(list, presetLocal, instrumentCount);
    for (uint32_t p = instrumentCount; p < list.count; ++p) {
        kiv_mod &mod = list.mods[p];
        if (isChained(mod)) continue;
        uint32_t i = 0;
        while (i < instrumentCount && !isIdentical(list.mods[i], mod)) ++i;
        if (i < instrumentCount) {
            list.mods[i].amount += mod.amount;
            mod.amount = 0.0f;
        }
    }

    // Plain entries with an amount of 0 add nothing: those just added in, and
    // the ones fonts use to cancel the standard's velocity-to-cut-off
    // modulator, in every zone of many GM fonts. Dropping them keeps
    // evaluation short and a list read only through note-on sources from
    // counting as live. Chain members stay, so that their links stay as
    // built.
    uint16_t kept[kListLimit];
    uint32_t count = 0;
    for (uint32_t i = 0; i < list.count; ++i) {
        const kiv_mod &mod = list.mods[i];
        kept[i] = (uint16_t)count;
        if (mod.amount == 0.0f && !isChained(mod)) continue;
        list.mods[count++] = mod;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t &dest = list.mods[i].dest;
        if (dest & kDestLink) dest = (uint16_t)(kDestLink | kept[dest & kDestIndexMask]);
    }

    if (out && capacity > 0) memcpy(out, list.mods, (count < capacity ? count : capacity) * sizeof(kiv_mod));
    return count;
}

void kiv_mod_evaluate(const kiv_mod *mods, uint32_t count, const kiv_mod_sources *sources,
                      float amounts[KIV_MOD_DESTS]) noexcept {
    for (uint32_t d = 0; d < KIV_MOD_DESTS; ++d) amounts[d] = 0.0f;
    if (!mods || !sources) return;

    // The sums pending for link targets further down the list, innermost on
    // top: a built list has each chain in post-order, so a target finds its
    // sum on top when its turn comes. A list built otherwise loses the links
    // it cannot follow that way, never more.
    struct Pending {
        uint32_t target;
        float sum;
    } pending[kLinkDepthLimit];
    uint32_t depth = 0;

    for (uint32_t i = 0; i < count; ++i) {
        const kiv_mod &mod = mods[i];
        float primary;
        if (isLinkSource(mod.src)) {
            // The summed outputs as they are: they are already in the
            // destination's units, so no curve applies.
            primary = 0.0f;
            while (depth > 0 && pending[depth - 1].target <= i) {
                if (pending[depth - 1].target == i) primary += pending[depth - 1].sum;
                --depth;
            }
        } else {
            primary = sourceValue(mod.src, sources);
        }
        float out = mod.amount * primary * sourceValue(mod.amtSrc, sources);
        if (mod.transform == kTransformAbsolute && out < 0.0f) out = -out;
        if (!(out >= -kOutputLimit && out <= kOutputLimit)) {
            // NaN (an infinite amount times 0) adds nothing.
            out = out > 0.0f ? kOutputLimit : (out < 0.0f ? -kOutputLimit : 0.0f);
        }

        if (mod.dest & kDestLink) {
            const uint32_t target = mod.dest & kDestIndexMask;
            if (target <= i || target >= count) continue;
            if (depth > 0 && pending[depth - 1].target == target) {
                pending[depth - 1].sum += out;
            } else if (depth < kLinkDepthLimit) {
                pending[depth].target = target;
                pending[depth].sum = out;
                ++depth;
            }
        } else if (mod.dest < KIV_MOD_DESTS) {
            amounts[mod.dest] += out;
        }
    }
}

bool kiv_mod_list_is_live(const kiv_mod *mods, uint32_t count) noexcept {
    if (!mods) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (changesWhileSounding(mods[i].src) || changesWhileSounding(mods[i].amtSrc)) return true;
    }
    return false;
}

} // extern "C"
