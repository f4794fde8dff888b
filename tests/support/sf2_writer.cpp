/*
 * Turns a Font, a plain description of presets, instruments and samples, into the bytes of a
 * SoundFont file. The work has two stages: build lays the records out as a tree of chunks, and
 * serialize flattens that tree, working out sizes and padding on the way. Between the two a test
 * can find, remove or alter chunks, or override a size; putU16 and putU32 patch the finished bytes
 * instead. Indices into the instrument and sample lists are fixed when an entry is appended, so
 * reordering those lists afterwards breaks the references.
 */
#include "support/sf2_writer.h"

#include <cstring>

namespace sf2 {

namespace {

void putBytes(std::vector<uint8_t> &out, const void *bytes, size_t n) {
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    out.insert(out.end(), p, p + n);
}

void appendU8(std::vector<uint8_t> &out, uint8_t v) { out.push_back(v); }

// Low byte first, whatever the host's byte order: 0x1234 becomes 0x34, 0x12.
void appendU16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void appendU32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The field is exactly 20 bytes: shorter names are filled up with zeros, longer ones cut. A name
// of 20 or more characters therefore has no terminating zero.
void appendName(std::vector<uint8_t> &out, const std::string &name) {
    uint8_t field[20] = {};
    std::memcpy(field, name.data(), name.size() < 20 ? name.size() : 20);
    putBytes(out, field, 20);
}

// Ids are padded with spaces, not zeros, and cut to four characters, so the header keeps its
// length whatever id a test chooses.
void appendId(std::vector<uint8_t> &out, const std::string &id) {
    char field[4] = {' ', ' ', ' ', ' '};
    std::memcpy(field, id.data(), id.size() < 4 ? id.size() : 4);
    putBytes(out, field, 4);
}

Chunk leaf(const std::string &id, std::vector<uint8_t> data) {
    Chunk c;
    c.id = id;
    c.data = std::move(data);
    return c;
}

Chunk list(const std::string &id, const std::string &type) {
    Chunk c;
    c.id = id;
    c.type = type;
    return c;
}

// Counts the bytes after a chunk's own 8-byte header, without the chunk's own pad byte, which its
// parent counts. Overrides are ignored here. A list holding one leaf of 3 bytes gives 4 for the
// type + 8 + 3 = 15, or 16 when pads are written.
uint32_t contentSize(const Chunk &c, Pads pads) {
    if (!c.isList()) return static_cast<uint32_t>(c.data.size());
    uint32_t size = 4;
    for (const Chunk &child : c.children) {
        const uint32_t childSize = contentSize(child, pads);
        size += 8 + childSize + (pads == Pads::written ? childSize & 1 : 0);
    }
    return size;
}

void serializeInto(const Chunk &c, Pads pads, std::vector<uint8_t> &out) {
    appendId(out, c.id);
    const uint32_t size = contentSize(c, pads);
    // An override, even one of zero, changes only the number stored here. The content, the pad
    // byte and the sizes of the enclosing lists still follow the real size, so one lying chunk
    // leaves the rest of the file consistent.
    appendU32(out, c.sizeOverride ? *c.sizeOverride : size);
    if (c.isList()) {
        appendId(out, c.type);
        for (const Chunk &child : c.children) serializeInto(child, pads, out);
    } else {
        out.insert(out.end(), c.data.begin(), c.data.end());
    }
    if (pads == Pads::written && (size & 1)) out.push_back(0);
}

// Writes the bag, generator and modulator records of a list of zone owners.
template <typename Owner>
void writeZones(const std::vector<Owner> &owners, bool terminal, std::vector<uint8_t> &bags,
                std::vector<uint8_t> &gens, std::vector<uint8_t> &mods) {
    // Both counters run on across all owners, because bags index one shared generator list and one
    // shared modulator list. They are 16 bits wide, as in the file, and wrap past 65535.
    uint16_t genIndex = 0, modIndex = 0;
    for (const Owner &o : owners) {
        for (const Zone &z : o.zones) {
            // A bag is written before its records, so it holds the index of its first generator
            // and modulator. The zone's end is the start stored in the next bag.
            appendU16(bags, genIndex);
            appendU16(bags, modIndex);
            for (const Gen &g : z.gens) {
                appendU16(gens, g.oper);
                appendU16(gens, g.amount);
                ++genIndex;
            }
            for (const Mod &m : z.mods) {
                appendU16(mods, m.srcOper);
                appendU16(mods, m.destOper);
                appendU16(mods, static_cast<uint16_t>(m.amount));
                appendU16(mods, m.amtSrcOper);
                appendU16(mods, m.transOper);
                ++modIndex;
            }
        }
    }
    // The terminal bag gives the last zone its end: zones of 2 and 3 generators yield bags 0 and
    // 2, then 5 here. One zeroed generator (4 bytes) and modulator (10 bytes) close their lists.
    if (terminal) {
        appendU16(bags, genIndex);
        appendU16(bags, modIndex);
        for (int i = 0; i < 4; ++i) appendU8(gens, 0);
        for (int i = 0; i < 10; ++i) appendU8(mods, 0);
    }
}

} // namespace

int Font::addCompressedSample(const std::string &sampleName, const std::vector<uint8_t> &stream,
                              std::pair<uint32_t, uint32_t> loop, uint32_t sampleRate, uint8_t originalPitch) {
    // Once sampleBytes exists, even if empty, build writes it as the sample chunk and ignores
    // sampleData, so one font cannot usefully mix both kinds of sample.
    if (!sampleBytes) sampleBytes.emplace();
    Sample s;
    s.name = sampleName;
    // For a compressed sample, start and end are byte offsets into the stream data, while the loop
    // is stored just as the caller gave it, without adding start.
    s.start = static_cast<uint32_t>(sampleBytes->size());
    s.end = s.start + static_cast<uint32_t>(stream.size());
    s.startLoop = loop.first;
    s.endLoop = loop.second;
    s.sampleRate = sampleRate;
    s.originalPitch = originalPitch;
    s.sampleType = 0x11;
    sampleBytes->insert(sampleBytes->end(), stream.begin(), stream.end());
    samples.push_back(s);
    return static_cast<int>(samples.size()) - 1;
}

int Font::addSample(const std::string &sampleName, const std::vector<int16_t> &data, uint32_t sampleRate,
                    uint8_t originalPitch, std::optional<std::pair<uint32_t, uint32_t>> loop) {
    Sample s;
    s.name = sampleName;
    s.start = static_cast<uint32_t>(sampleData.size());
    s.end = s.start + static_cast<uint32_t>(data.size());
    // The caller's loop points are relative to this sample, but the stored ones count from the
    // start of the shared data. Without a loop the points span the whole sample.
    if (loop) {
        s.startLoop = s.start + loop->first;
        s.endLoop = s.start + loop->second;
    } else {
        s.startLoop = s.start;
        s.endLoop = s.end;
    }
    s.sampleRate = sampleRate;
    s.originalPitch = originalPitch;
    sampleData.insert(sampleData.end(), data.begin(), data.end());
    // The format asks for at least 46 zero points after each sample. They lie beyond end: after a
    // first sample of 100 points, the next one starts at 146.
    sampleData.insert(sampleData.end(), 46, 0);
    samples.push_back(s);
    return static_cast<int>(samples.size()) - 1;
}

void Font::addPresetOver(const Instrument &inst, const std::string &presetName, uint16_t bank, uint16_t number) {
    instruments.push_back(inst);
    Zone pz;
    // The instrument was appended just above, so its index is the new size minus one.
    pz.gens.push_back(Gen(instrument, static_cast<int>(instruments.size()) - 1));
    Preset p;
    p.name = presetName;
    p.bank = bank;
    p.preset = number;
    p.zones.push_back(pz);
    presets.push_back(p);
}

// Searches depth first, starting with this chunk itself. Lists also match by type: "pdta" finds
// that list, whereas "LIST" finds merely the first one. The pointer leads into the children
// vectors, so adding or removing chunks there can invalidate it.
Chunk *Chunk::find(const std::string &idOrType) {
    if (id == idOrType || (isList() && type == idOrType)) return this;
    for (Chunk &child : children)
        if (Chunk *hit = child.find(idOrType)) return hit;
    return nullptr;
}

// Takes out the first match among the descendants and hands it to the caller; unlike find, it does
// not consider this chunk itself.
std::optional<Chunk> Chunk::remove(const std::string &idOrType) {
    for (size_t i = 0; i < children.size(); ++i) {
        Chunk &child = children[i];
        if (child.id == idOrType || (child.isList() && child.type == idOrType)) {
            // Moved out before the erase, which destroys or overwrites the element that child
            // refers to.
            Chunk taken = std::move(child);
            children.erase(children.begin() + static_cast<long>(i));
            return taken;
        }
        if (auto hit = child.remove(idOrType)) return hit;
    }
    return std::nullopt;
}

Chunk build(const Font &font) {
    Chunk riff = list("RIFF", "sfbk");

    Chunk info = list("LIST", "INFO");
    if (font.info.empty()) {
        std::vector<uint8_t> ifil;
        appendU16(ifil, 2);
        appendU16(ifil, 1);
        info.children.push_back(leaf("ifil", ifil));
        std::string name = "kiv test font";
        info.children.push_back(leaf("INAM", std::vector<uint8_t>(name.begin(), name.end() + 1)));
    } else {
        for (const auto &entry : font.info) {
            // Entries given by the font replace the defaults altogether, so a version chunk
            // appears only if the font lists one. Each text gets a terminating zero; evening out
            // the length is left to serialization.
            std::vector<uint8_t> text(entry.second.begin(), entry.second.end());
            text.push_back(0);
            info.children.push_back(leaf(entry.first, text));
        }
    }
    // The tree stores copies, so a list must be complete before it is added to its parent.
    riff.children.push_back(info);

    Chunk sdta = list("LIST", "sdta");
    std::vector<uint8_t> smpl;
    if (font.sampleBytes)
        smpl = *font.sampleBytes;
    else
        for (int16_t v : font.sampleData) appendU16(smpl, static_cast<uint16_t>(v));
    sdta.children.push_back(leaf("smpl", smpl));
    riff.children.push_back(sdta);

    std::vector<uint8_t> phdr, pbag, pmod, pgen, inst, ibag, imod, igen, shdr;
    uint16_t bagIndex = 0;
    for (const Preset &p : font.presets) {
        appendName(phdr, p.name);
        appendU16(phdr, p.preset);
        appendU16(phdr, p.bank);
        // Each preset stores the index of its first bag, and its zones end where the next record's
        // begin. Presets of 1 and 2 zones store 0 and 1, and the terminal record stores 3.
        // writeZones must walk the same list in the same order for these indices to hold.
        appendU16(phdr, bagIndex);
        appendU32(phdr, p.library);
        appendU32(phdr, p.genre);
        appendU32(phdr, p.morphology);
        bagIndex = static_cast<uint16_t>(bagIndex + p.zones.size());
    }
    if (font.terminals) {
        appendName(phdr, "EOP");
        appendU16(phdr, 0);
        appendU16(phdr, 0);
        appendU16(phdr, bagIndex);
        appendU32(phdr, 0);
        appendU32(phdr, 0);
        appendU32(phdr, 0);
    }
    writeZones(font.presets, font.terminals, pbag, pgen, pmod);

    bagIndex = 0;
    for (const Instrument &i : font.instruments) {
        appendName(inst, i.name);
        appendU16(inst, bagIndex);
        bagIndex = static_cast<uint16_t>(bagIndex + i.zones.size());
    }
    if (font.terminals) {
        appendName(inst, "EOI");
        appendU16(inst, bagIndex);
    }
    writeZones(font.instruments, font.terminals, ibag, igen, imod);

    // Writes one 46-byte sample record; the terminal record uses it too, so both have the same
    // layout.
    auto appendShdr = [&shdr](const Sample &s) {
        appendName(shdr, s.name);
        appendU32(shdr, s.start);
        appendU32(shdr, s.end);
        appendU32(shdr, s.startLoop);
        appendU32(shdr, s.endLoop);
        appendU32(shdr, s.sampleRate);
        appendU8(shdr, s.originalPitch);
        appendU8(shdr, static_cast<uint8_t>(s.pitchCorrection));
        appendU16(shdr, s.sampleLink);
        appendU16(shdr, s.sampleType);
    };
    for (const Sample &s : font.samples) appendShdr(s);
    if (font.terminals) {
        Sample eos;
        eos.name = "EOS";
        // Set to zero explicitly, so that the terminal record does not depend on the defaults of
        // Sample.
        eos.sampleRate = 0;
        eos.originalPitch = 0;
        eos.sampleType = 0;
        appendShdr(eos);
    }

    Chunk pdta = list("LIST", "pdta");
    // The format fixes the order of these nine chunks, with modulators ahead of generators. Empty
    // lists still get their chunk.
    pdta.children.push_back(leaf("phdr", phdr));
    pdta.children.push_back(leaf("pbag", pbag));
    pdta.children.push_back(leaf("pmod", pmod));
    pdta.children.push_back(leaf("pgen", pgen));
    pdta.children.push_back(leaf("inst", inst));
    pdta.children.push_back(leaf("ibag", ibag));
    pdta.children.push_back(leaf("imod", imod));
    pdta.children.push_back(leaf("igen", igen));
    pdta.children.push_back(leaf("shdr", shdr));
    riff.children.push_back(pdta);
    return riff;
}

std::vector<uint8_t> serialize(const Chunk &chunk, Pads pads) {
    std::vector<uint8_t> out;
    serializeInto(chunk, pads, out);
    return out;
}

std::vector<uint8_t> write(const Font &font, Pads pads) { return serialize(build(font), pads); }

// Overwrites in place and never grows the vector; at throws std::out_of_range for an offset past
// the end. Bytes before the failing one have already been changed by then.
void putU16(std::vector<uint8_t> &bytes, size_t offset, uint16_t value) {
    bytes.at(offset) = static_cast<uint8_t>(value);
    bytes.at(offset + 1) = static_cast<uint8_t>(value >> 8);
}

void putU32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

Font simpleFont(const std::vector<int16_t> &data, bool loop, std::vector<Gen> instrumentGens,
                std::vector<Gen> presetGens) {
    Font f;
    int s = f.addSample("sample", data);
    Zone iz;
    iz.gens = std::move(instrumentGens);
    // The caller's generators come first and sampleID last, since the format ends an instrument
    // zone's generators with it; the preset zone likewise ends with instrument. The loop covers
    // the whole sample, as addSample was given no loop points.
    if (loop) iz.gens.push_back(Gen(sampleModes, 1));
    iz.gens.push_back(Gen(sampleID, s));
    Instrument inst;
    inst.name = "inst";
    inst.zones.push_back(iz);
    f.instruments.push_back(inst);
    Zone pz;
    pz.gens = std::move(presetGens);
    pz.gens.push_back(Gen(instrument, 0));
    Preset p;
    p.name = "Test";
    p.zones.push_back(pz);
    f.presets.push_back(p);
    return f;
}

} // namespace sf2
