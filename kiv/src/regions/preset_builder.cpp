// Building the font's presets from the hydra: each preset takes its sorted
// slot, then its regions are counted and built by walking its preset zones and
// the instrument zones they name.
//
// Counting and building share one walk, so every decision (which instruments
// are honoured, which zones become base zones, which sampleIDs pass the range
// test, which malformed ranges are passed over) is taken the same way twice
// and the count always equals the regions stored.
//
// A small file can name one instrument from thousands of preset zones and so
// ask for far more regions, and far more walking, than it holds bytes. Every
// load therefore has a budget: at most KIV_MAX_REGIONS regions in the whole
// font, and at most 16 zone or generator visits per region allowed, counted
// over the walks of all presets. All presets are counted before any region is
// built, so a font over budget is refused before anything big is allocated.
//
// Malformed zone structure is passed over rather than trusted: the range of
// record k ends at record k + 1's index, so a zone is walked only when that
// next record exists, a range whose end lies below its start holds nothing,
// and generators past the end of their array are not read.
#include "regions/region.h"
#include "ext/font_ext.h"
#include "sf2/modulator.h"

#include <algorithm>
#include <string.h>

#ifndef KIV_MAX_REGIONS
#define KIV_MAX_REGIONS 1000000
#endif

namespace {

// Where record k's range of the next array begins and ends, given the index
// fields of records k and k + 1; false when the range cannot be walked.
bool rangeOf(uint16_t first, uint16_t next, uint32_t *begin, uint32_t *end) noexcept {
    if (next < first) return false;
    *begin = first;
    *end = next;
    return true;
}

uint32_t lesser(uint32_t a, uint32_t b) noexcept { return a < b ? a : b; }

// What the counting walks of one load may still use.
struct Budget {
    int64_t regions = KIV_MAX_REGIONS;
    int64_t visits = 16 * static_cast<int64_t>(KIV_MAX_REGIONS);
};

// Where a building walk puts the sf2 model's data of the regions it stores.
struct Sf2Out {
    kiv_sf2_region *regions = nullptr; // one per region of the preset
    kiv_mod *mods = nullptr;           // the font's list
    uint32_t modCapacity = 0;
    uint32_t modUsed = 0;
};

// The modulator records of bag b, as far as the array holds them.
kiv_mod_zone zoneMods(const kiv_hydra_pmod *mods, int32_t modNum, uint16_t first, uint16_t next) noexcept {
    uint32_t begin = first, end = next;
    if (end > static_cast<uint32_t>(modNum)) end = static_cast<uint32_t>(modNum);
    if (end <= begin) return kiv_mod_zone{nullptr, 0};
    return kiv_mod_zone{mods + begin, end - begin};
}

// The sign bits of the default pitch-wheel modulator: the wheel, bipolar,
// times the wheel's range. Its part of the pitch is the channel's own bend.
constexpr uint16_t kWheelSource = 0x020E;
constexpr uint16_t kWheelRangeSource = 0x0010;

// Takes the pitch-wheel modulator out of a list (the channel bends the voice
// by its amount) and returns that amount, 0 when the list has none.
float takeWheel(kiv_mod *mods, uint32_t *count) noexcept {
    for (uint32_t i = 0; i < *count; ++i) {
        const kiv_mod &m = mods[i];
        if (m.src != kWheelSource || m.amtSrc != kWheelRangeSource || m.dest != KIV_MOD_DEST_PITCH || m.transform != 0)
            continue;
        const float amount = m.amount;
        for (uint32_t j = i + 1; j < *count; ++j) mods[j - 1] = mods[j];
        --*count;
        for (uint32_t j = 0; j < *count; ++j) {
            uint16_t &d = mods[j].dest;
            if ((d & 0x8000) && (d & 0x7FFF) > i) --d;
        }
        return amount;
    }
    return 0.0f;
}

template <bool Build>
class ZoneWalk {
  public:
    // Counting walks spend from the budget; building walks take none, as they
    // repeat a walk that was counted.
    ZoneWalk(const kiv_hydra *hydra, uint32_t fontSampleCount, kiv_region *regions, int64_t capacity,
             Budget *budget, Sf2Out *sf2 = nullptr) noexcept
        : h_(hydra), fontSampleCount_(fontSampleCount), regions_(regions), capacity_(capacity), budget_(budget),
          sf2_(sf2) {}

    // Modulator entries the regions counted need at most.
    int64_t modBound() const noexcept { return modBound_; }

    // Walks preset header p (not the terminal one). Returns false when a
    // counting walk runs out of budget.
    bool walkPreset(int32_t p) noexcept {
        kiv_region_clear(&presetBase_, true);
        presetBaseMods_ = kiv_mod_zone{nullptr, 0};
        presetBaseSends_[0] = presetBaseSends_[1] = 0.0f;
        uint32_t bagBegin, bagEnd;
        if (!rangeOf(h_->phdrs[p].wPresetBagNdx, h_->phdrs[p + 1].wPresetBagNdx, &bagBegin, &bagEnd)) return true;
        // Zone b needs bag b + 1 to close its generator range.
        const uint32_t walkable = h_->pbagNum > 0 ? static_cast<uint32_t>(h_->pbagNum) - 1 : 0;
        for (uint32_t b = bagBegin; b < lesser(bagEnd, walkable); ++b) {
            uint32_t genBegin, genEnd;
            if (!rangeOf(h_->pbags[b].wGenNdx, h_->pbags[b + 1].wGenNdx, &genBegin, &genEnd)) {
                if (!visit(1)) return false;
                continue;
            }
            genEnd = lesser(genEnd, static_cast<uint32_t>(h_->pgenNum));
            if (!visit(1 + (genEnd > genBegin ? genEnd - genBegin : 0))) return false;
            presetZone_ = presetBase_;
            presetZoneSends_[0] = presetBaseSends_[0];
            presetZoneSends_[1] = presetBaseSends_[1];
            presetMods_ = zoneMods(h_->pmods, h_->pmodNum, h_->pbags[b].wModNdx, h_->pbags[b + 1].wModNdx);
            bool usedInstrument = false;
            for (uint32_t g = genBegin; g < genEnd; ++g) {
                const kiv_hydra_pgen &gen = h_->pgens[g];
                setSend(presetZoneSends_, gen.sfGenOper, gen.genAmount.shAmount);
                if (gen.sfGenOper == KIV_GEN_INSTRUMENT) {
                    const int32_t n = gen.genAmount.wAmount;
                    if (n < h_->instNum - 1) {
                        if (!walkInstrumentZones(n)) return false;
                        usedInstrument = true;
                    }
                } else {
                    kiv_region_operator(&presetZone_, gen.sfGenOper, &gen.genAmount, nullptr);
                }
            }
            if (b == bagBegin && !usedInstrument) {
                presetBase_ = presetZone_;
                presetBaseSends_[0] = presetZoneSends_[0];
                presetBaseSends_[1] = presetZoneSends_[1];
                presetBaseMods_ = presetMods_;
            }
        }
        return true;
    }

    int64_t count() const noexcept { return count_; }

  private:
    bool walkInstrumentZones(int32_t n) noexcept {
        kiv_region_clear(&instBase_, false);
        instBaseMods_ = kiv_mod_zone{nullptr, 0};
        instBaseSends_[0] = instBaseSends_[1] = 0.0f;
        uint32_t bagBegin, bagEnd;
        if (!rangeOf(h_->insts[n].wInstBagNdx, h_->insts[n + 1].wInstBagNdx, &bagBegin, &bagEnd)) return true;
        const uint32_t walkable = h_->ibagNum > 0 ? static_cast<uint32_t>(h_->ibagNum) - 1 : 0;
        for (uint32_t z = bagBegin; z < lesser(bagEnd, walkable); ++z) {
            uint32_t genBegin, genEnd;
            if (!rangeOf(h_->ibags[z].wInstGenNdx, h_->ibags[z + 1].wInstGenNdx, &genBegin, &genEnd)) {
                if (!visit(1)) return false;
                continue;
            }
            genEnd = lesser(genEnd, static_cast<uint32_t>(h_->igenNum));
            if (!visit(1 + (genEnd > genBegin ? genEnd - genBegin : 0))) return false;
            zone_ = instBase_;
            zoneSends_[0] = instBaseSends_[0];
            zoneSends_[1] = instBaseSends_[1];
            const kiv_mod_zone imods = zoneMods(reinterpret_cast<const kiv_hydra_pmod *>(h_->imods), h_->imodNum,
                                                h_->ibags[z].wInstModNdx, h_->ibags[z + 1].wInstModNdx);
            instMods_ = imods;
            bool storedRegion = false;
            for (uint32_t g = genBegin; g < genEnd; ++g) {
                const kiv_hydra_igen &gen = h_->igens[g];
                setSend(zoneSends_, gen.sfGenOper, gen.genAmount.shAmount);
                if (gen.sfGenOper == KIV_GEN_SAMPLE_ID) {
                    if (regionStep(gen.genAmount.wAmount)) {
                        storedRegion = true;
                        if (!add(1)) return false;
                    }
                } else {
                    kiv_region_operator(&zone_, gen.sfGenOper, &gen.genAmount, nullptr);
                }
            }
            if (z == bagBegin && !storedRegion) {
                instBase_ = zone_;
                instBaseSends_[0] = zoneSends_[0];
                instBaseSends_[1] = zoneSends_[1];
                instBaseMods_ = instMods_;
            }
        }
        return true;
    }

    static void setSend(float *sends, uint16_t oper, int16_t amount) noexcept {
        if (oper == KIV_GEN_CHORUS_EFFECTS_SEND) sends[0] = static_cast<float>(amount);
        if (oper == KIV_GEN_REVERB_EFFECTS_SEND) sends[1] = static_cast<float>(amount);
    }

    // A global zone's modulators belong to the regions of the other zones;
    // the global zone itself stores none, so its own list is its local one.
    uint32_t modBoundHere() const noexcept {
        return kiv_mod_build_bound(instBaseMods_.count, instMods_.count, presetBaseMods_.count, presetMods_.count);
    }

    // The generators of the region about to be stored, in their own units:
    // the instrument zone's (or the default) plus the preset zone's.
    void storeSf2(const kiv_region &z, const kiv_region &p) noexcept {
        kiv_sf2_region &d = sf2_->regions[count_];
        for (int g = 0; g < KIV_GEN_COUNT; ++g) {
            const kiv_genmeta &m = genMetas[g];
            const int mode = m.modeAndClass & 15;
            float sum = 0.0f;
            if (mode == KIV_GENMODE_FLOAT) {
                float a, b;
                memcpy(&a, reinterpret_cast<const char *>(&z) + m.offset, sizeof a);
                memcpy(&b, reinterpret_cast<const char *>(&p) + m.offset, sizeof b);
                sum = a + b;
            } else if (mode == KIV_GENMODE_INT) {
                int32_t a, b;
                memcpy(&a, reinterpret_cast<const char *>(&z) + m.offset, sizeof a);
                memcpy(&b, reinterpret_cast<const char *>(&p) + m.offset, sizeof b);
                sum = static_cast<float>(static_cast<int64_t>(a) + b);
            }
            d.gen[g] = sum;
        }
        d.gen[KIV_GEN_CHORUS_EFFECTS_SEND] = zoneSends_[0] + presetZoneSends_[0];
        d.gen[KIV_GEN_REVERB_EFFECTS_SEND] = zoneSends_[1] + presetZoneSends_[1];
        uint32_t room = sf2_->modCapacity - sf2_->modUsed;
        kiv_mod *list = sf2_->mods + sf2_->modUsed;
        uint32_t n = kiv_mod_build(instBaseMods_, instMods_, presetBaseMods_, presetMods_, list, room);
        if (n > room) n = room; // the count was bounded before; this only guards the array
        d.wheelAmount = takeWheel(list, &n);
        d.modFirst = sf2_->modUsed;
        d.modCount = n;
        d.live = kiv_mod_list_is_live(list, n);
        sf2_->modUsed += n;
    }

    // The steps at a sampleID generator; true when a region is stored.
    bool regionStep(uint16_t sampleIndex) noexcept {
        kiv_region &z = zone_;
        const kiv_region &p = presetZone_;
        // A sampleID naming no sample header has no effect, like one that
        // fails the range test.
        if (sampleIndex >= h_->shdrNum) return false;
        if (z.hiKey < p.loKey || z.loKey > p.hiKey || z.hiVel < p.loVel || z.loVel > p.hiVel) return false;
        if (p.loKey > z.loKey) z.loKey = p.loKey;
        if (p.hiKey < z.hiKey) z.hiKey = p.hiKey;
        if (p.loVel > z.loVel) z.loVel = p.loVel;
        if (p.hiVel < z.hiVel) z.hiVel = p.hiVel;
        if (!Build) {
            // The modulator lists are paid for from the same budget as the
            // zones and generators walked.
            const uint32_t bound = modBoundHere();
            modBound_ += bound;
            if (!visit(bound)) overBudget_ = true;
            return true;
        }
        // The count was taken with the same decisions; this only guards the array.
        if (count_ >= capacity_) return false;

        if (sf2_ && sf2_->regions) storeSf2(z, p);
        kiv_region_operator(&z, 0, nullptr, &p);
        kiv_region_envtosecs(&z.ampEnv, true);
        kiv_region_envtosecs(&z.modEnv, false);
        z.delayModLFO = z.delayModLFO < -11950.0f ? 0.0f : kiv_timecents2Secsf(z.delayModLFO);
        z.delayVibLFO = z.delayVibLFO < -11950.0f ? 0.0f : kiv_timecents2Secsf(z.delayVibLFO);

        const kiv_hydra_shdr &s = h_->shdrs[sampleIndex];
        z.start += s.dwStart;
        z.end += s.dwEnd;
        z.loopStart += s.dwStartloop;
        z.loopEnd += s.dwEndloop;
        if (s.dwEndloop != 0) z.loopEnd -= 1;
        if (z.rootKey == -1) z.rootKey = s.byOriginalPitch;
        z.fineTune = static_cast<int32_t>(static_cast<uint32_t>(z.fineTune) +
                                          static_cast<uint32_t>(int32_t{s.chPitchCorrection}));
        z.sampleRate = s.dwSampleRate;
        // The file's end is the last sample played; the region's is one past it,
        // and never past the loaded samples.
        if (z.end != 0 && z.end < fontSampleCount_)
            z.end += 1;
        else
            z.end = fontSampleCount_;

        regions_[count_] = z;
        return true;
    }

    bool add(int64_t n) noexcept {
        if (overBudget_) return false;
        count_ += n;
        if (!Build && (budget_->regions -= n) < 0) return false;
        return count_ <= INT32_MAX;
    }

    // A zone and its generators, counted at once.
    bool visit(uint32_t n) noexcept { return Build || (budget_->visits -= n) >= 0; }

    const kiv_hydra *h_;
    uint32_t fontSampleCount_;
    kiv_region *regions_;
    int64_t capacity_;
    int64_t count_ = 0;
    Budget *budget_;
    Sf2Out *sf2_;
    int64_t modBound_ = 0;
    bool overBudget_ = false;
    kiv_region presetBase_, presetZone_, instBase_, zone_;
    kiv_mod_zone presetBaseMods_{}, presetMods_{}, instBaseMods_{}, instMods_{};
    float presetBaseSends_[2] = {}, presetZoneSends_[2] = {}, instBaseSends_[2] = {}, zoneSends_[2] = {};
};

// The sorted slot of every header but the terminal one, by bank, then preset
// number, then position in the file: a sort of keys that hold all three, so
// that no two are equal and any sort gives the order of a stable one.
// Returns null when memory runs out.
int32_t *sortedSlots(const kiv_hydra *hydra, int32_t presetNum) noexcept {
    const size_t n = static_cast<size_t>(presetNum);
    void *block = kiv_mem_alloc((sizeof(uint64_t) + sizeof(int32_t)) * (n ? n : 1));
    if (!block) return nullptr;
    uint64_t *keys = static_cast<uint64_t *>(block);
    for (size_t h = 0; h < n; ++h)
        keys[h] = (static_cast<uint64_t>(hydra->phdrs[h].wBank) << 48) |
                  (static_cast<uint64_t>(hydra->phdrs[h].wPreset) << 32) | h;
    std::sort(keys, keys + n);
    // The slots go behind the keys; the caller frees the block through them.
    int32_t *slots = reinterpret_cast<int32_t *>(keys + n);
    for (size_t k = 0; k < n; ++k) slots[keys[k] & 0xFFFFFFFFu] = static_cast<int32_t>(k);
    memmove(block, slots, sizeof(int32_t) * n);
    return static_cast<int32_t *>(block);
}

} // namespace

extern "C" {

bool kiv_load_presets(kiv *font, const kiv_hydra *hydra, uint32_t fontSampleCount) noexcept {
    int32_t *slots = sortedSlots(hydra, font->presetNum);
    if (!slots) return false;
    // Every preset is placed and counted first, so that a font over budget
    // is refused before any region array is allocated.
    Budget budget;
    bool withinBudget = true;
    int64_t modBound = 0;
    for (int32_t h = 0; h < font->presetNum && withinBudget; ++h) {
        kiv_preset &preset = font->presets[slots[h]];
        memcpy(preset.presetName, hydra->phdrs[h].achPresetName, 20);
        preset.presetName[19] = '\0';
        preset.bank = hydra->phdrs[h].wBank;
        preset.preset = hydra->phdrs[h].wPreset;
        preset.regions = nullptr;
        preset.regionNum = 0;

        ZoneWalk<false> counting(hydra, fontSampleCount, nullptr, 0, &budget);
        withinBudget = counting.walkPreset(h);
        preset.regionNum = static_cast<int32_t>(counting.count());
        modBound += counting.modBound();
    }
    // The sf2 model's data: a record per region and one list of modulators.
    kiv_font_ext *ext = kiv_font_ext_of(font);
    Sf2Out sf2;
    if (withinBudget && modBound > UINT32_MAX) withinBudget = false;
    if (withinBudget && font->presetNum > 0) {
        ext->regions = static_cast<kiv_sf2_region **>(
            kiv_mem_alloc(sizeof(kiv_sf2_region *) * static_cast<size_t>(font->presetNum)));
        if (ext->regions)
            memset(ext->regions, 0, sizeof(kiv_sf2_region *) * static_cast<size_t>(font->presetNum));
        else
            withinBudget = false;
    }
    if (withinBudget && modBound > 0) {
        ext->mods = static_cast<kiv_mod *>(kiv_mem_alloc(sizeof(kiv_mod) * static_cast<size_t>(modBound)));
        if (!ext->mods) withinBudget = false;
        sf2.mods = ext->mods;
        sf2.modCapacity = static_cast<uint32_t>(modBound);
    }
    for (int32_t h = 0; h < font->presetNum && withinBudget; ++h) {
        kiv_preset &preset = font->presets[slots[h]];
        const int32_t regionNum = preset.regionNum;
        if (regionNum == 0) continue; // no regions: the array stays null
        preset.regions = static_cast<kiv_region *>(kiv_mem_alloc(sizeof(kiv_region) * static_cast<size_t>(regionNum)));
        if (!preset.regions) {
            withinBudget = false;
            break;
        }
        ext->regions[slots[h]] = static_cast<kiv_sf2_region *>(
            kiv_mem_alloc(sizeof(kiv_sf2_region) * static_cast<size_t>(regionNum)));
        if (!ext->regions[slots[h]]) {
            withinBudget = false;
            break;
        }
        sf2.regions = ext->regions[slots[h]];
        ZoneWalk<true> building(hydra, fontSampleCount, preset.regions, regionNum, nullptr, &sf2);
        building.walkPreset(h);
    }
    ext->modCount = sf2.modUsed;
    kiv_mem_free(slots);
    // Per preset, its last region of an exclusive class (-1: none), so that
    // a note on a full fixed pool stops where the rest of its regions can
    // neither sound nor cut.
    if (withinBudget && font->presetNum > 0) {
        ext->lastExclusive =
            static_cast<int32_t *>(kiv_mem_alloc(sizeof(int32_t) * static_cast<size_t>(font->presetNum)));
        if (!ext->lastExclusive) return false;
        for (int32_t p = 0; p < font->presetNum; ++p) {
            const kiv_preset &preset = font->presets[p];
            int32_t last = -1;
            for (int32_t r = 0; r < preset.regionNum; ++r)
                if (preset.regions[r].exclusiveClass != 0) last = r;
            ext->lastExclusive[p] = last;
        }
    }
    return withinBudget;
}

} // extern "C"
