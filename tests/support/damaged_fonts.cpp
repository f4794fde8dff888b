#include "support/damaged_fonts.h"
#include "support/vorbis_codec.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <utility>

namespace kivtest {

namespace {

using Bytes = std::vector<uint8_t>;
using sf2::Gen;

// Record sizes of the hydra sub-chunks on disk.
struct HydraKind {
    const char *id;
    uint32_t recordSize;
};
const HydraKind kHydra[] = {{"phdr", 38}, {"pbag", 4}, {"pmod", 10}, {"pgen", 4}, {"inst", 22},
                            {"ibag", 4},  {"imod", 10}, {"igen", 4}, {"shdr", 46}};

uint32_t recordSizeOf(const std::string &id) {
    for (const HydraKind &k : kHydra)
        if (id == k.id) return k.recordSize;
    return 0;
}

uint32_t readU32(const Bytes &b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Offsets in well-formed bytes where a structure begins or ends: chunk
// headers, their size fields, list types, data, the first records of every
// hydra chunk and the start of its last record. With padsAt, the bytes have
// a pad after each odd chunk, and its offset goes there.
void collectBoundaries(const Bytes &b, size_t at, size_t end, std::set<size_t> &out,
                       std::set<size_t> *padsAt = nullptr) {
    while (at + 8 <= end) {
        std::string id(reinterpret_cast<const char *>(&b[at]), 4);
        uint32_t size = readU32(b, at + 4);
        size_t dataEnd = at + 8 + size;
        if (dataEnd > end) dataEnd = end;
        out.insert(at);
        out.insert(at + 2);
        out.insert(at + 4);
        out.insert(at + 8);
        if (id == "RIFF" || id == "LIST") {
            out.insert(at + 12);
            collectBoundaries(b, at + 12, dataEnd, out, padsAt);
        } else if (uint32_t rs = recordSizeOf(id)) {
            for (uint32_t r = 1; r <= 3 && at + 8 + r * rs <= dataEnd; ++r) out.insert(at + 8 + r * rs - rs / 2);
            for (uint32_t r = 1; r <= 3 && at + 8 + r * rs <= dataEnd; ++r) out.insert(at + 8 + r * rs);
            if (size >= rs) out.insert(dataEnd - rs);
        } else if (size > 2) {
            out.insert(at + 8 + size / 2 + 1); // inside "smpl", at an odd byte
        }
        out.insert(dataEnd);
        at = dataEnd;
        if (padsAt && (size & 1) && at < end) padsAt->insert(at++);
    }
}

class Corpus {
public:
    void add(const std::string &name, Bytes bytes) { fonts_.push_back({name, std::move(bytes), false}); }
    void addHeavy(const std::string &name, const sf2::Font &font) { fonts_.push_back({name, sf2::write(font), true}); }
    void add(const std::string &name, const sf2::Font &font) { add(name, sf2::write(font)); }
    void add(const std::string &name, const sf2::Chunk &tree) { add(name, sf2::serialize(tree)); }
    // The base tree, changed by edit, serialized.
    void edit(const std::string &name, const std::function<void(sf2::Chunk &)> &edit,
              sf2::Pads pads = sf2::Pads::omitted) {
        sf2::Chunk tree = sf2::build(damageBaseFont());
        edit(tree);
        add(name, sf2::serialize(tree, pads));
    }
    std::vector<DamagedFont> take() { return std::move(fonts_); }

private:
    std::vector<DamagedFont> fonts_;
};

Bytes &dataOf(sf2::Chunk &tree, const char *id) { return tree.find(id)->data; }

// A font of one preset over one instrument zone with the given generators and
// a looped 64-sample sine-like sample.
sf2::Font oneZoneFont(std::vector<Gen> instrumentGens, std::vector<Gen> presetGens = {}) {
    std::vector<int16_t> data(64);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int16_t>((i % 16) * 4000 - 30000);
    return sf2::simpleFont(data, true, std::move(instrumentGens), std::move(presetGens));
}

std::vector<int16_t> ramp(size_t n, int step, int16_t first = 0) {
    std::vector<int16_t> v(n);
    int x = first;
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<int16_t>(x);
        x += step;
        if (x > 30000 || x < -30000) step = -step;
    }
    return v;
}

sf2::Zone zone(std::vector<Gen> gens) {
    sf2::Zone z;
    z.gens = std::move(gens);
    return z;
}

void addStructureCases(Corpus &c) {
    Bytes base = sf2::write(damageBaseFont());
    c.add("intact_base", base);
    c.add("intact_one_zone", oneZoneFont({}));

    auto patched = [&](const std::string &name, size_t at, uint32_t value) {
        Bytes b = base;
        sf2::putU32(b, at, value);
        c.add(name, b);
    };
    patched("riff_size_larger_than_file", 4, static_cast<uint32_t>(base.size()) + 1000);
    patched("riff_size_ffffffff", 4, 0xFFFFFFFFu);
    patched("riff_size_fffffff8", 4, 0xFFFFFFF8u);
    patched("riff_size_4", 4, 4);
    patched("riff_size_0", 4, 0);
    {
        Bytes b = base;
        std::memcpy(&b[8], "WAVE", 4);
        c.add("riff_form_wave", b);
        b = base;
        std::memcpy(&b[0], "RIFX", 4);
        c.add("not_riff", b);
        b = base;
        std::memcpy(&b[0], "LIST", 4);
        c.add("top_level_list_sfbk", b);
    }
    c.add("empty_file", Bytes{});
    c.add("riff_id_only", Bytes{'R', 'I', 'F', 'F'});
    c.add("riff_header_only", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 's', 'f', 'b', 'k'});

    // Children larger than what their parent has left.
    c.edit("pdta_larger_than_riff", [](sf2::Chunk &t) { t.find("pdta")->sizeOverride = 0x00100000; });
    c.edit("phdr_larger_than_pdta", [](sf2::Chunk &t) { t.find("phdr")->sizeOverride = 38 * 400; });
    c.edit("smpl_larger_than_sdta", [](sf2::Chunk &t) {
        t.find("smpl")->sizeOverride = static_cast<uint32_t>(t.find("smpl")->data.size() + 2);
    });
    // Sizes where size + 8 wraps around 32 bits.
    for (uint32_t size : {0xFFFFFFF8u, 0xFFFFFFFCu, 0xFFFFFFFFu}) {
        char hex[16];
        snprintf(hex, sizeof hex, "%08x", size);
        c.edit(std::string("phdr_size_") + hex, [size](sf2::Chunk &t) { t.find("phdr")->sizeOverride = size; });
        c.edit(std::string("pdta_size_") + hex, [size](sf2::Chunk &t) { t.find("pdta")->sizeOverride = size; });
        c.edit(std::string("smpl_size_") + hex, [size](sf2::Chunk &t) { t.find("smpl")->sizeOverride = size; });
    }
    // The same lies with the RIFF size claiming nearly 4 GiB, so that the
    // outer limit does not catch them.
    for (const char *id : {"sdta", "smpl", "pdta", "shdr", "pgen"}) {
        std::string name = std::string("huge_riff_lying_") + id;
        c.edit(name, [id](sf2::Chunk &t) {
            t.sizeOverride = 0xFFFFFFF0u;
            if (std::string(id) == "sdta" || std::string(id) == "pdta")
                t.find(id)->sizeOverride = 0xFFFFFF00u;
            else if (uint32_t rs = recordSizeOf(id))
                t.find(id)->sizeOverride = 0x7FFFFF00u / rs * rs;
            else
                t.find(id)->sizeOverride = 0x7FFFFF00u;
        });
    }
    c.add("lying_smpl_2gib", lyingSampleChunkFont());

    // Hydra chunks of size 0 and of sizes that are not multiples of their record.
    for (const HydraKind &k : kHydra) {
        std::string id = k.id;
        c.edit("empty_" + id, [id](sf2::Chunk &t) { dataOf(t, id.c_str()).clear(); });
        c.edit("short_record_" + id, [id](sf2::Chunk &t) { dataOf(t, id.c_str()).pop_back(); });
        c.edit("missing_" + id, [id](sf2::Chunk &t) { t.remove(id); });
    }
    c.edit("phdr_terminal_only", [](sf2::Chunk &t) {
        Bytes &p = dataOf(t, "phdr");
        p.erase(p.begin(), p.end() - 38);
    });
    c.edit("duplicate_shdr_smaller", [](sf2::Chunk &t) {
        sf2::Chunk extra = *t.find("shdr");
        extra.data.resize(46); // one sample header, no terminal
        t.find("pdta")->children.push_back(extra);
    });
    c.edit("duplicate_smpl_tiny", [](sf2::Chunk &t) {
        sf2::Chunk extra = *t.find("smpl");
        extra.data.resize(6);
        t.find("sdta")->children.push_back(extra);
    });
    c.edit("phdr_in_sdta", [](sf2::Chunk &t) { t.find("sdta")->children.push_back(*t.remove("phdr")); });
    c.edit("missing_pdta", [](sf2::Chunk &t) { t.remove("pdta"); });
    c.edit("missing_sdta", [](sf2::Chunk &t) { t.remove("sdta"); });
    c.edit("missing_smpl", [](sf2::Chunk &t) { t.remove("smpl"); });
    c.edit("empty_smpl", [](sf2::Chunk &t) { dataOf(t, "smpl").clear(); });
    c.edit("odd_smpl_5_bytes", [](sf2::Chunk &t) { dataOf(t, "smpl").resize(5); });
    c.edit("odd_smpl_minus_1", [](sf2::Chunk &t) { dataOf(t, "smpl").pop_back(); });
    c.edit("pdta_before_sdta", [](sf2::Chunk &t) { t.children.push_back(*t.remove("sdta")); });
    c.edit("sm24_and_unknown_chunks", [](sf2::Chunk &t) {
        sf2::Chunk sm24;
        sm24.id = "sm24";
        sm24.data.assign(7, 0x55);
        t.find("sdta")->children.push_back(sm24);
        sf2::Chunk junk;
        junk.id = "junk";
        junk.data.assign(3, 0xAA);
        t.find("pdta")->children.insert(t.find("pdta")->children.begin(), junk);
    });
    // A 24-bit font of an odd sample count, an odd INFO string, and odd
    // chunks inside pdta and between the lists: with the pad bytes RIFF puts
    // after them, without them, and cut before and after each pad.
    const auto oddChunks = [](sf2::Chunk &t) {
        Bytes &smpl = dataOf(t, "smpl");
        smpl.resize(smpl.size() - 2);
        sf2::Chunk sm24;
        sm24.id = "sm24";
        for (size_t i = 0; i < smpl.size() / 2; ++i) sm24.data.push_back(static_cast<uint8_t>(i * 37));
        t.find("sdta")->children.push_back(sm24);
        sf2::Chunk text;
        text.id = "ICMT";
        text.data = {'o', 'd', 0};
        t.find("INFO")->children.push_back(text);
        sf2::Chunk junk;
        junk.id = "junk";
        junk.data = {1, 2, 3};
        t.find("pdta")->children.insert(t.find("pdta")->children.begin() + 4, junk);
        t.children.insert(t.children.end() - 1, junk);
    };
    c.edit("intact_padded_odd_chunks", oddChunks, sf2::Pads::written);
    c.edit("intact_unpadded_odd_chunks", oddChunks);
    {
        sf2::Chunk tree = sf2::build(damageBaseFont());
        oddChunks(tree);
        const Bytes padded = sf2::serialize(tree, sf2::Pads::written);
        std::set<size_t> boundaries, pads;
        collectBoundaries(padded, 0, padded.size(), boundaries, &pads);
        for (size_t pad : pads)
            for (size_t cut : {pad, pad + 1})
                c.add("padded_truncated_at_" + std::to_string(cut),
                      Bytes(padded.begin(), padded.begin() + static_cast<long>(cut)));
    }
    c.edit("nested_riff_in_pdta", [](sf2::Chunk &t) {
        sf2::Chunk inner;
        inner.id = "RIFF";
        inner.type = "sfbk";
        t.find("pdta")->children.insert(t.find("pdta")->children.begin() + 2, inner);
    });
    c.edit("z_chunk_ends_pdta", [](sf2::Chunk &t) {
        sf2::Chunk z;
        z.id = "zzzz";
        z.data.assign(4, 0);
        t.find("pdta")->children.insert(t.find("pdta")->children.begin() + 4, z);
    });
    c.edit("high_byte_id_ends_pdta", [](sf2::Chunk &t) {
        sf2::Chunk z;
        z.id = "\x80\x81xy";
        z.data.assign(4, 0);
        t.find("pdta")->children.insert(t.find("pdta")->children.begin() + 1, z);
    });
    // A chunk whose size runs past the end of the file, with a form (and list)
    // that claims room for it. A memory stream refuses the skip and a file
    // seeks past the end; either way nothing after it is read, so the chunks
    // behind it, whose bytes would otherwise be taken for its inside, never load.
    c.edit("skip_past_end_before_pdta", [](sf2::Chunk &t) {
        sf2::Chunk junk;
        junk.id = "junk";
        junk.sizeOverride = 0x7FFFFFF0u;
        t.children.insert(t.children.end() - 1, junk);
        t.sizeOverride = 0xFFFFFFF0u;
    });
    c.edit("skip_past_end_inside_pdta", [](sf2::Chunk &t) {
        sf2::Chunk junk;
        junk.id = "junk";
        junk.sizeOverride = 0x7FFFFFF0u;
        sf2::Chunk &pdta = *t.find("pdta");
        pdta.children.insert(pdta.children.begin(), junk);
        pdta.sizeOverride = 0xF0000000u;
        t.sizeOverride = 0xFFFFFFF0u;
    });
    c.edit("bad_list_type", [](sf2::Chunk &t) { t.find("pdta")->type = " dta"; });
    c.edit("missing_info", [](sf2::Chunk &t) { t.remove("INFO"); });
    {
        // Five bytes after the last hydra chunk, inside the "pdta" list: too few
        // for a chunk header.
        Bytes b = base;
        size_t pdta = 0;
        for (size_t i = 12; i + 4 <= b.size(); ++i)
            if (std::memcmp(&b[i], "pdta", 4) == 0) pdta = i;
        b.insert(b.end(), {1, 2, 3, 4, 5});
        sf2::putU32(b, 4, readU32(b, 4) + 5);
        sf2::putU32(b, pdta - 4, readU32(b, pdta - 4) + 5);
        c.add("pdta_trailing_5_bytes", b);
    }

    // Truncation at every structural boundary of the intact base.
    std::set<size_t> cuts;
    collectBoundaries(base, 0, base.size(), cuts);
    for (size_t cut : cuts) {
        if (cut == 0 || cut >= base.size()) continue;
        c.add("truncated_at_" + std::to_string(cut), Bytes(base.begin(), base.begin() + static_cast<long>(cut)));
    }
}

void addIndexCases(Corpus &c) {
    // phdr records: 0 Piano, 1 Kit, 2 Pad, 3 EOP. wPresetBagNdx at 24.
    c.edit("preset_bag_decreasing", [](sf2::Chunk &t) { sf2::putU16(dataOf(t, "phdr"), 2 * 38 + 24, 0); });
    c.edit("preset_bag_past_end", [](sf2::Chunk &t) { sf2::putU16(dataOf(t, "phdr"), 1 * 38 + 24, 0xFFFF); });
    c.edit("terminal_preset_bag_past_end", [](sf2::Chunk &t) { sf2::putU16(dataOf(t, "phdr"), 3 * 38 + 24, 500); });
    c.edit("pbag_gen_decreasing", [](sf2::Chunk &t) { sf2::putU16(dataOf(t, "pbag"), 2 * 4, 0); });
    c.edit("pbag_gen_past_end", [](sf2::Chunk &t) { sf2::putU16(dataOf(t, "pbag"), 1 * 4, 0xFFF0); });
    c.edit("terminal_pbag_gen_past_end", [](sf2::Chunk &t) {
        Bytes &b = dataOf(t, "pbag");
        sf2::putU16(b, b.size() - 4, 0xFFFF);
    });
    c.edit("inst_bag_decreasing", [](sf2::Chunk &t) { sf2::putU16(dataOf(t, "inst"), 1 * 22 + 20, 0); });
    c.edit("inst_bag_past_end", [](sf2::Chunk &t) { sf2::putU16(dataOf(t, "inst"), 0 * 22 + 20, 0x8000); });
    c.edit("terminal_inst_bag_past_end", [](sf2::Chunk &t) {
        Bytes &b = dataOf(t, "inst");
        sf2::putU16(b, b.size() - 2, 0xFFFF);
    });
    c.edit("ibag_gen_decreasing", [](sf2::Chunk &t) { sf2::putU16(dataOf(t, "ibag"), 2 * 4, 1); });
    c.edit("ibag_gen_past_end", [](sf2::Chunk &t) { sf2::putU16(dataOf(t, "ibag"), 1 * 4, 0x7777); });
    c.edit("terminal_ibag_gen_past_end", [](sf2::Chunk &t) {
        Bytes &b = dataOf(t, "ibag");
        sf2::putU16(b, b.size() - 4, 0xFFFF);
    });
    c.edit("all_indices_ffff", [](sf2::Chunk &t) {
        Bytes &p = dataOf(t, "phdr");
        for (size_t r = 0; r + 38 <= p.size(); r += 38) sf2::putU16(p, r + 24, 0xFFFF);
        Bytes &i = dataOf(t, "inst");
        for (size_t r = 0; r + 22 <= i.size(); r += 22) sf2::putU16(i, r + 20, 0xFFFF);
        for (const char *bag : {"pbag", "ibag"}) {
            Bytes &b = dataOf(t, bag);
            for (size_t r = 0; r + 4 <= b.size(); r += 4) sf2::putU16(b, r, 0xFFFF);
        }
    });
    // Hydra arrays without their terminal records.
    {
        sf2::Font f = damageBaseFont();
        f.terminals = false;
        c.add("no_terminal_records", f);
    }

    // Instrument and sample indices at and past the ends of their arrays.
    // A one-zone font has one instrument + EOI (instNum 2) and one sample + EOS
    // (shdrNum 2); the base has instNum 3.
    for (int n : {1, 2, 3, 0xFFFF}) {
        c.add("instrument_index_" + std::to_string(n), oneZoneFont({}, {Gen(sf2::instrument, n)}));
    }
    {
        sf2::Font f = damageBaseFont();
        f.presets[0].zones.insert(f.presets[0].zones.begin(), zone({Gen(sf2::pan, 300), Gen(sf2::instrument, 2)}));
        c.add("first_preset_zone_names_terminal_instrument", f);
    }
    for (int n : {1, 2, 3, 0xFFFF}) {
        sf2::Font f = oneZoneFont({});
        f.instruments[0].zones[0].gens.back() = Gen(sf2::sampleID, n);
        c.add("sample_id_" + std::to_string(n), f);
    }
    {
        // A global zone, then a zone that names no sample, then one that does.
        sf2::Font f = oneZoneFont({});
        sf2::Instrument &inst = f.instruments[0];
        inst.zones.insert(inst.zones.begin(), zone({Gen(sf2::attackVolEnv, -1200), Gen::range(sf2::keyRange, 0, 100)}));
        inst.zones.insert(inst.zones.begin() + 1, zone({Gen(sf2::coarseTune, 12), Gen(sf2::pan, -200)}));
        c.add("zone_without_sample_after_global", f);
    }
    {
        sf2::Font f = oneZoneFont({});
        f.instruments[0].zones.clear();
        c.add("instrument_without_zones", f);
        f = oneZoneFont({});
        f.presets[0].zones.clear();
        c.add("preset_without_zones", f);
        f = oneZoneFont({});
        f.instruments[0].zones[0].gens.clear();
        c.add("zone_without_generators", f);
    }
    {
        // Two sampleID generators and two instrument generators in one zone.
        sf2::Font f = oneZoneFont({Gen(sf2::sampleID, 0), Gen(sf2::startAddrsOffset, 3)});
        f.presets[0].zones[0].gens.push_back(Gen(sf2::coarseTune, -5));
        f.presets[0].zones[0].gens.push_back(Gen(sf2::instrument, 0));
        c.add("repeated_sample_and_instrument", f);
    }
}

void addSampleHeaderCases(Corpus &c) {
    auto shdr = [&c](const std::string &name, uint32_t start, uint32_t end, uint32_t loopStart, uint32_t loopEnd,
                    int mode = 1) {
        // One sample of 64 values and 46 zeros: 110 samples of data.
        sf2::Font f = oneZoneFont({Gen(sf2::sampleModes, mode)});
        sf2::Sample &s = f.samples[0];
        s.start = start;
        s.end = end;
        s.startLoop = loopStart;
        s.endLoop = loopEnd;
        c.add("shdr_" + name, f);
    };
    shdr("start_equals_end", 20, 20, 20, 20);
    shdr("start_after_end", 60, 10, 12, 40);
    shdr("end_past_data", 0, 5000, 8, 40);
    shdr("end_ffffffff", 0, 0xFFFFFFFFu, 8, 40);
    shdr("end_zero", 0, 0, 0, 0);
    shdr("start_past_data", 4000, 5000, 4100, 4200);
    shdr("start_ffffffff", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFFFu);
    shdr("loop_reversed", 0, 64, 50, 10);
    shdr("loop_past_end", 0, 64, 10, 4000);
    shdr("loop_end_ffffffff", 0, 64, 10, 0xFFFFFFFFu);
    shdr("loop_before_start", 30, 64, 2, 20);
    shdr("loop_start_equals_end", 0, 64, 30, 30);
    shdr("loop_start_equals_end_plus_one", 0, 64, 31, 32);
    shdr("loop_at_last_sample", 0, 109, 100, 109);
    shdr("loop_until_release_past_data", 0, 200, 120, 190, 3);
    shdr("end_at_last_sample", 0, 109, 0, 0, 0);
    shdr("end_at_sample_count", 0, 110, 0, 0, 0);
    shdr("end_at_last_sample_looped", 0, 109, 0, 110);
    {
        // The region ends at the very last sample of the data, which is loud:
        // no trailing zeros guard the second interpolation tap.
        sf2::Font f;
        sf2::Sample s;
        s.name = "tail";
        s.start = 0;
        s.end = 31;
        s.startLoop = 16;
        s.endLoop = 31;
        f.samples.push_back(s);
        f.sampleData = ramp(32, 2000, 100);
        f.sampleData.back() = 32767;
        sf2::Instrument inst;
        inst.zones.push_back(zone({Gen(sf2::sampleModes, 1), Gen(sf2::sampleID, 0)}));
        f.instruments.push_back(inst);
        sf2::Preset p;
        p.name = "Tail";
        p.zones.push_back(zone({Gen(sf2::instrument, 0)}));
        f.presets.push_back(p);
        c.add("region_ends_at_last_sample_no_guard", f);
        f.instruments[0].zones[0].gens.front() = Gen(sf2::sampleModes, 0);
        f.samples[0].end = 32;
        c.add("region_ends_at_data_end_unlooped", f);
        f.sampleData.resize(1);
        f.samples[0] = s;
        c.add("one_sample_of_data", f);
    }
    for (uint32_t rate : {0u, 1u, 0xFFFFFFFFu, 0x7FFFFFFFu}) {
        sf2::Font f = oneZoneFont({});
        f.samples[0].sampleRate = rate;
        c.add("sample_rate_" + std::to_string(rate), f);
    }
    {
        sf2::Font f = oneZoneFont({});
        f.samples[0].originalPitch = 255;
        f.samples[0].pitchCorrection = -128;
        c.add("original_pitch_255_correction_minus_128", f);
    }

    // Address offsets whose coarse part (x 32768) wraps the indices.
    struct Offsets {
        const char *name;
        std::vector<Gen> gens;
    };
    const Offsets offsets[] = {
        {"coarse_start_minus_1", {Gen(sf2::startAddrsCoarseOffset, -1)}},
        {"coarse_start_32767", {Gen(sf2::startAddrsCoarseOffset, 32767)}},
        {"coarse_end_minus_32768", {Gen(sf2::endAddrsCoarseOffset, -32768)}},
        {"coarse_end_32767", {Gen(sf2::endAddrsCoarseOffset, 32767)}},
        {"coarse_loop_start_minus_32768", {Gen(sf2::startloopAddrsCoarseOffset, -32768)}},
        {"coarse_loop_end_32767", {Gen(sf2::endloopAddrsCoarseOffset, 32767)}},
        {"coarse_loop_wraps_both",
         {Gen(sf2::startloopAddrsCoarseOffset, -32768), Gen(sf2::endloopAddrsCoarseOffset, -32768),
          Gen(sf2::endloopAddrsOffset, 20)}},
        {"fine_start_minus_32768", {Gen(sf2::startAddrsOffset, -32768)}},
        {"fine_end_minus_100", {Gen(sf2::endAddrsOffset, -100)}},
        {"fine_loop_end_plus_5000", {Gen(sf2::endloopAddrsOffset, 5000)}},
        {"fine_loop_start_after_loop_end", {Gen(sf2::startloopAddrsOffset, 200)}},
        {"start_moved_past_end", {Gen(sf2::startAddrsOffset, 109), Gen(sf2::startAddrsOffset, 10)}},
        {"many_coarse_offsets",
         {Gen(sf2::startAddrsCoarseOffset, 20000), Gen(sf2::startAddrsCoarseOffset, 20000),
          Gen(sf2::startAddrsCoarseOffset, 20000), Gen(sf2::startAddrsCoarseOffset, 20000),
          Gen(sf2::endAddrsCoarseOffset, -20000), Gen(sf2::endAddrsCoarseOffset, -20000)}},
    };
    for (const Offsets &o : offsets) c.add(std::string("offsets_") + o.name, oneZoneFont(o.gens));
    // Preset-level offsets add to the instrument's.
    c.add("offsets_preset_level_coarse_start",
          oneZoneFont({Gen(sf2::startAddrsCoarseOffset, 1)}, {Gen(sf2::startAddrsCoarseOffset, -2)}));
    c.add("offsets_preset_level_loop", oneZoneFont({}, {Gen(sf2::endloopAddrsCoarseOffset, 1),
                                                        Gen(sf2::startloopAddrsOffset, -60)}));
}

void addGeneratorCases(Corpus &c) {
    std::vector<Gen> timesMin, timesMax;
    for (uint16_t g = sf2::delayModEnv; g <= sf2::keynumToVolEnvDecay; ++g) {
        timesMin.push_back(Gen(g, -32768));
        timesMax.push_back(Gen(g, 32767));
    }
    for (uint16_t g : {sf2::delayModLFO, sf2::delayVibLFO}) {
        timesMin.push_back(Gen(g, -32768));
        timesMax.push_back(Gen(g, 32767));
    }
    c.add("gens_times_min", oneZoneFont(timesMin));
    c.add("gens_times_max", oneZoneFont(timesMax));
    c.add("gens_times_max_preset_too", oneZoneFont(timesMax, timesMax));
    c.add("gens_times_min_preset_max", oneZoneFont(timesMin, timesMax));
    c.add("gens_keynum_scaling_extreme",
          oneZoneFont({Gen(sf2::keynumToVolEnvHold, 32767), Gen(sf2::keynumToVolEnvDecay, -32768),
                       Gen(sf2::keynumToModEnvHold, -32768), Gen(sf2::keynumToModEnvDecay, 32767),
                       Gen(sf2::holdVolEnv, 8000), Gen(sf2::decayVolEnv, 8000), Gen(sf2::holdModEnv, 8000),
                       Gen(sf2::decayModEnv, 8000)}));

    std::vector<Gen> allMax, allMin;
    for (uint16_t g = 0; g <= 58; ++g) {
        // The range generators are left out, so that the region is still played.
        if (g == sf2::instrument || g == sf2::sampleID || g == sf2::keyRange || g == sf2::velRange) continue;
        allMax.push_back(Gen(g, 32767));
        allMin.push_back(Gen(g, -32768));
    }
    c.add("gens_all_32767", oneZoneFont(allMax, allMax));
    c.add("gens_all_minus_32768", oneZoneFont(allMin, allMin));
    c.add("gens_all_mixed", oneZoneFont(allMax, allMin));

    struct Named {
        const char *name;
        std::vector<Gen> inst, preset;
    };
    const Named named[] = {
        {"filter_q_extreme", {Gen(sf2::initialFilterQ, 32767), Gen(sf2::initialFilterFc, 1500)}, {}},
        {"filter_q_negative", {Gen(sf2::initialFilterQ, -32768), Gen(sf2::initialFilterFc, -32768)}, {}},
        {"filter_resonant_modulated",
         {Gen(sf2::initialFilterQ, 960), Gen(sf2::initialFilterFc, 5000), Gen(sf2::modLfoToFilterFc, 12000),
          Gen(sf2::modEnvToFilterFc, -12000), Gen(sf2::freqModLFO, 4500), Gen(sf2::attackModEnv, -2000)},
         {Gen(sf2::initialFilterQ, 960)}},
        {"attenuation_extreme", {Gen(sf2::initialAttenuation, 32767)}, {Gen(sf2::initialAttenuation, 32767)}},
        {"attenuation_negative", {Gen(sf2::initialAttenuation, -32768)}, {}},
        {"pan_beyond_plus_500", {Gen(sf2::pan, 32767)}, {Gen(sf2::pan, 1000)}},
        {"pan_beyond_minus_500", {Gen(sf2::pan, -32768)}, {}},
        {"pan_501", {Gen(sf2::pan, 501)}, {}},
        {"key_range_reversed", {Gen::range(sf2::keyRange, 100, 20)}, {}},
        {"vel_range_reversed", {Gen::range(sf2::velRange, 127, 0)}, {Gen::range(sf2::velRange, 90, 10)}},
        {"key_range_beyond_127", {Gen::range(sf2::keyRange, 200, 255)}, {Gen::range(sf2::keyRange, 128, 255)}},
        {"tuning_extreme",
         {Gen(sf2::coarseTune, 32767), Gen(sf2::fineTune, 32767), Gen(sf2::scaleTuning, 32767)},
         {Gen(sf2::coarseTune, 32767)}},
        {"tuning_negative_extreme",
         {Gen(sf2::coarseTune, -32768), Gen(sf2::fineTune, -32768), Gen(sf2::scaleTuning, -32768)},
         {Gen(sf2::fineTune, -32768)}},
        {"root_key_extreme", {Gen(sf2::overridingRootKey, 32767)}, {}},
        {"root_key_negative", {Gen(sf2::overridingRootKey, -32768)}, {}},
        {"root_key_255", {Gen(sf2::overridingRootKey, 255)}, {}},
        {"lfo_extreme",
         {Gen(sf2::freqModLFO, 32767), Gen(sf2::freqVibLFO, -32768), Gen(sf2::modLfoToPitch, 32767),
          Gen(sf2::vibLfoToPitch, -32768), Gen(sf2::modLfoToVolume, 32767), Gen(sf2::delayModLFO, -32768)},
         {}},
        {"mod_env_extreme",
         {Gen(sf2::modEnvToPitch, 32767), Gen(sf2::modEnvToFilterFc, 32767), Gen(sf2::sustainModEnv, -32768),
          Gen(sf2::attackModEnv, -32768), Gen(sf2::decayModEnv, 32767)},
         {}},
        {"sustain_beyond_limits", {Gen(sf2::sustainVolEnv, -32768), Gen(sf2::sustainModEnv, 32767)}, {}},
        {"exclusive_class_65535", {Gen(sf2::exclusiveClass, 0xFFFF), Gen(sf2::sampleModes, 0xFFFF)}, {}},
        {"unknown_generators",
         {Gen(59, 1234), Gen(60, -1), Gen(0x7FFF, 7), Gen(0xFFFF, 0xFFFF), Gen(14, 1), Gen(42, 5)},
         {Gen(59, 1), Gen(0xFFFF, 1), Gen(sf2::sampleID, 0)}},
        {"instrument_level_instrument_gen", {Gen(sf2::instrument, 0)}, {}},
    };
    for (const Named &n : named) c.add(std::string("gens_") + n.name, oneZoneFont(n.inst, n.preset));
}

void addNameAndSizeCases(Corpus &c) {
    {
        sf2::Font f = damageBaseFont();
        f.presets[0].name = std::string(20, 'A');
        f.presets[1].name = std::string("\x80\xE9\xFF\x81 high bytes \xC3\xA9\xFE", 20);
        f.presets[2].name = std::string(20, '\xFF');
        f.instruments[0].name = std::string(20, '\x80');
        f.samples[0].name = std::string(20, 'S');
        c.add("names_20_bytes_and_high_bytes", f);
    }
    {
        // Duplicate and extreme bank and preset numbers, many presets.
        sf2::Font f = oneZoneFont({});
        sf2::Preset p = f.presets[0];
        for (int i = 0; i < 300; ++i) {
            p.preset = static_cast<uint16_t>((i * 7919) & 0xFFFF);
            p.bank = static_cast<uint16_t>(i % 3 == 0 ? 0xFFFF : (i % 3 == 1 ? 128 : i & 1));
            p.name = "P" + std::to_string(i);
            f.presets.push_back(p);
        }
        c.add("many_presets_odd_numbers", f);
    }
    {
        // A small file whose presets name a large instrument thousands of times.
        sf2::Font f = oneZoneFont({});
        sf2::Instrument &inst = f.instruments[0];
        sf2::Zone z = inst.zones[0];
        inst.zones.assign(40, z);
        sf2::Zone pz;
        pz.gens.assign(1000, Gen(sf2::instrument, 0));
        f.presets[0].zones.assign(2, pz);
        c.addHeavy("instrument_named_2000_times", f);
    }
    {
        // Many regions on one key: every note-on starts hundreds of voices.
        sf2::Font f = oneZoneFont({});
        sf2::Zone z = f.instruments[0].zones[0];
        f.instruments[0].zones.assign(600, z);
        c.addHeavy("600_regions_on_every_key", f);
    }
    {
        // Zones that repeat a generator hundreds of times.
        sf2::Font f = oneZoneFont({});
        std::vector<Gen> &gens = f.instruments[0].zones[0].gens;
        gens.insert(gens.begin(), 3000, Gen(sf2::startAddrsCoarseOffset, 1500));
        c.add("repeated_address_generator", f);
    }
}

} // namespace

sf2::Font damageBaseFont() {
    sf2::Font f;
    int sine = f.addSample("sine", ramp(64, 3000), 22050, 60, std::make_pair(8u, 56u));
    int saw = f.addSample("saw", ramp(100, 1500, -20000), 44100, 72);
    f.sampleData.resize(256, 0);

    sf2::Instrument lead;
    lead.name = "Lead";
    lead.zones.push_back(zone({Gen(sf2::attackVolEnv, -3000), Gen(sf2::releaseVolEnv, -2000)}));
    lead.zones.push_back(zone({Gen::range(sf2::keyRange, 0, 63), Gen(sf2::sampleModes, 1), Gen(sf2::sampleID, sine)}));
    lead.zones.push_back(zone({Gen::range(sf2::keyRange, 64, 127), Gen(sf2::startAddrsOffset, 4),
                               Gen(sf2::endAddrsOffset, -4), Gen(sf2::sampleID, saw)}));
    f.instruments.push_back(lead);

    sf2::Instrument kit;
    kit.name = "Kit";
    kit.zones.push_back(zone({Gen(sf2::exclusiveClass, 1), Gen(sf2::sampleID, saw)}));
    kit.zones.push_back(zone({Gen(sf2::exclusiveClass, 1), Gen::range(sf2::velRange, 64, 127),
                              Gen(sf2::sampleModes, 3), Gen(sf2::sampleID, sine)}));
    f.instruments.push_back(kit);

    sf2::Preset piano;
    piano.name = "Piano";
    piano.zones.push_back(zone({Gen(sf2::pan, -250)}));
    piano.zones.push_back(zone({Gen(sf2::instrument, 0)}));
    f.presets.push_back(piano);

    sf2::Preset drums;
    drums.name = "Kit";
    drums.bank = 128;
    drums.zones.push_back(zone({Gen(sf2::instrument, 1)}));
    f.presets.push_back(drums);

    sf2::Preset pad;
    pad.name = "Pad";
    pad.preset = 1;
    pad.zones.push_back(zone({Gen::range(sf2::keyRange, 40, 90), Gen(sf2::instrument, 0)}));
    pad.zones.push_back(zone({Gen(sf2::modLfoToPitch, 50), Gen(sf2::freqModLFO, 100), Gen(sf2::modLfoToFilterFc, 2000),
                              Gen(sf2::initialFilterFc, 6000), Gen(sf2::initialFilterQ, 100),
                              Gen(sf2::instrument, 1)}));
    f.presets.push_back(pad);
    return f;
}

sf2::Font sizeableFont() {
    sf2::Font f;
    std::vector<int> samples;
    for (int s = 0; s < 12; ++s) {
        size_t length = 4000 + 1500 * static_cast<size_t>(s);
        samples.push_back(f.addSample("smp" + std::to_string(s), ramp(length, 50 + 37 * s), 22050 + 2000 * s,
                                      static_cast<uint8_t>(36 + 6 * s),
                                      std::make_pair(static_cast<uint32_t>(length / 4),
                                                     static_cast<uint32_t>(length - 10))));
    }
    for (int i = 0; i < 6; ++i) {
        sf2::Instrument inst;
        inst.name = "inst" + std::to_string(i);
        inst.zones.push_back(zone({Gen(sf2::attackVolEnv, -4000 + 300 * i), Gen(sf2::releaseVolEnv, -1000)}));
        for (int z = 0; z < 4; ++z) {
            uint8_t lo = static_cast<uint8_t>(z * 32), hi = static_cast<uint8_t>(z * 32 + 31);
            inst.zones.push_back(zone({Gen::range(sf2::keyRange, lo, hi), Gen(sf2::sampleModes, z & 1),
                                       Gen(sf2::exclusiveClass, i == 5 ? 2 : 0),
                                       Gen(sf2::sampleID, samples[static_cast<size_t>((i * 2 + z) % 12)])}));
        }
        f.instruments.push_back(inst);
    }
    for (int p = 0; p < 8; ++p) {
        sf2::Preset preset;
        preset.name = "preset" + std::to_string(p);
        preset.preset = static_cast<uint16_t>(p);
        preset.bank = p == 7 ? 128 : 0;
        preset.zones.push_back(zone({Gen(sf2::pan, -100 * p)}));
        preset.zones.push_back(zone({Gen(sf2::instrument, p % 6)}));
        preset.zones.push_back(zone({Gen::range(sf2::velRange, 0, 100), Gen(sf2::instrument, (p + 1) % 6)}));
        f.presets.push_back(preset);
    }
    return f;
}

std::vector<uint8_t> lyingSampleChunkFont() {
    sf2::Font f = oneZoneFont({});
    f.sampleData.resize(10);
    f.samples[0].end = 10;
    f.samples[0].startLoop = 2;
    f.samples[0].endLoop = 8;
    f.info = {{"ifil", ""}};
    sf2::Chunk tree = sf2::build(f);
    // The samples come last, so the claimed 2 GiB run past the end of the file.
    tree.children.push_back(*tree.remove("sdta"));
    tree.sizeOverride = 0xFFFFFFF0u;
    tree.find("sdta")->sizeOverride = 0x80000010u;
    tree.find("smpl")->sizeOverride = 0x80000000u;
    return sf2::serialize(tree);
}

#if KIV_TEST_VORBIS
// SF3: the base font's streams damaged in their bytes, their offsets and
// their claims.
void addSf3Cases(Corpus &c) {
    const sf2::Font base = sf3BaseFont();
    const uint32_t toneEnd = base.samples[0].end, clickEnd = base.samples[1].end;
    c.add("sf3_intact", base);
    {
        // The streams, and a byte behind them if need be, make "smpl" odd:
        // a pad follows it.
        sf2::Font odd = base;
        if (odd.sampleBytes->size() % 2 == 0) odd.sampleBytes->push_back(0x33);
        c.add("sf3_padded", sf2::write(odd, sf2::Pads::written));
    }
    auto variant = [&c, &base](const std::string &name, const std::function<void(sf2::Font &)> &edit) {
        sf2::Font f = base;
        edit(f);
        c.add("sf3_" + name, f);
    };
    // Byte damage: the identification, comment and setup headers come first,
    // then the audio pages.
    for (uint32_t at : {5u, 30u, 60u, 120u, 400u, 1500u, 2500u, toneEnd - 300, toneEnd - 20}) {
        if (at >= toneEnd) continue;
        variant("byte_" + std::to_string(at), [at](sf2::Font &f) { (*f.sampleBytes)[at] ^= 0x5a; });
    }
    variant("page_checksum", [](sf2::Font &f) { (*f.sampleBytes)[22] ^= 1; });
    variant("stream_cut_in_headers", [](sf2::Font &f) { f.samples[0].end = 100; });
    variant("stream_cut_in_audio", [toneEnd](sf2::Font &f) { f.samples[0].end = toneEnd - 100; });
    variant("last_byte_missing", [clickEnd](sf2::Font &f) {
        f.sampleBytes->resize(clickEnd - 1);
        f.samples[1].end = clickEnd - 1;
    });
    variant("end_past_smpl", [](sf2::Font &f) { f.samples[1].end += 3; });
    variant("end_ffffffff", [](sf2::Font &f) { f.samples[1].end = 0xFFFFFFFFu; });
    variant("start_after_end", [](sf2::Font &f) { f.samples[0].start = f.samples[0].end + 1; });
    variant("streams_overlap", [clickEnd](sf2::Font &f) { f.samples[1].start = 0, f.samples[1].end = clickEnd; });
    variant("same_stream_twice", [](sf2::Font &f) { f.samples[1].start = 0, f.samples[1].end = f.samples[0].end; });
    variant("empty_stream", [](sf2::Font &f) { f.samples[1].end = f.samples[1].start; });
    variant("loops_ffffffff", [](sf2::Font &f) { f.samples[0].startLoop = 0xFFFFFFF0u, f.samples[0].endLoop = 0xFFFFFFFFu; });
    variant("compressed_bit_off", [](sf2::Font &f) { f.samples[0].sampleType = 1; });
    variant("stereo_stream", [](sf2::Font &f) {
        const Bytes stereo = encodeVorbis(ramp(2000, 700), 22050, 0.4f, 2);
        f.samples[1].start = static_cast<uint32_t>(f.sampleBytes->size());
        f.sampleBytes->insert(f.sampleBytes->end(), stereo.begin(), stereo.end());
        f.samples[1].end = static_cast<uint32_t>(f.sampleBytes->size());
    });
    variant("granule_claims_2_pow_48", [toneEnd](sf2::Font &f) {
        Bytes &b = *f.sampleBytes;
        size_t page = toneEnd - 27;
        while (std::memcmp(&b[page], "OggS", 4) != 0) --page;
        b[page + 12] = 1;
    });
    // The compressed bit on an SF2 font's 16-bit samples.
    sf2::Font plain = oneZoneFont({});
    plain.samples[0].sampleType = 0x11;
    c.add("sf3_bit_on_sf2_samples", plain);
}
#endif

#if KIV_TEST_VORBIS
sf2::Font sf3BaseFont() {
    sf2::Font f;
    f.addCompressedSample("tone", encodeVorbis(ramp(3000, 900), 22050), {200, 2800}, 22050);
    f.addCompressedSample("click", encodeVorbis(ramp(300, 5000), 44100), {0, 0});
    for (int i = 0; i < 2; ++i) {
        sf2::Instrument inst;
        inst.name = i ? "click" : "tone";
        inst.zones.push_back(zone({Gen(sf2::sampleModes, i ? 0 : 1), Gen(sf2::sampleID, i)}));
        f.addPresetOver(inst, inst.name, 0, static_cast<uint16_t>(i));
    }
    return f;
}

#endif

std::vector<DamagedFont> damagedFonts() {
    Corpus c;
    addStructureCases(c);
    addIndexCases(c);
    addSampleHeaderCases(c);
    addGeneratorCases(c);
    addNameAndSizeCases(c);
#if KIV_TEST_VORBIS
    addSf3Cases(c);
#endif
    return c.take();
}

} // namespace kivtest
