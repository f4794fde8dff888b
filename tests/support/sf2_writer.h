// A SoundFont 2 writer for tests and tools: builds the bytes of a font from a
// structured description, so each test shows exactly the structure it needs.
//
// Two levels:
//  - sf2::Font describes presets, instruments, samples and sample data; the
//    writer adds the terminal records (EOP, EOI, EOS) and computes every bag,
//    generator and modulator index.
//  - sf2::Chunk is the RIFF tree that build() makes from a Font. Tests damage it
//    (remove or move a chunk, add an unknown one, patch record bytes, force a
//    size) before serialize(), or cut the serialized bytes.
#ifndef KIV_TESTS_SF2_WRITER_H
#define KIV_TESTS_SF2_WRITER_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sf2 {

// Generator numbers used by tests.
enum GenOper : uint16_t {
    startAddrsOffset = 0, endAddrsOffset = 1, startloopAddrsOffset = 2, endloopAddrsOffset = 3,
    startAddrsCoarseOffset = 4, modLfoToPitch = 5, vibLfoToPitch = 6, modEnvToPitch = 7,
    initialFilterFc = 8, initialFilterQ = 9, modLfoToFilterFc = 10, modEnvToFilterFc = 11,
    endAddrsCoarseOffset = 12, modLfoToVolume = 13, chorusEffectsSend = 15, reverbEffectsSend = 16,
    pan = 17, delayModLFO = 21, freqModLFO = 22, delayVibLFO = 23, freqVibLFO = 24,
    delayModEnv = 25, attackModEnv = 26, holdModEnv = 27, decayModEnv = 28, sustainModEnv = 29,
    releaseModEnv = 30, keynumToModEnvHold = 31, keynumToModEnvDecay = 32,
    delayVolEnv = 33, attackVolEnv = 34, holdVolEnv = 35, decayVolEnv = 36, sustainVolEnv = 37,
    releaseVolEnv = 38, keynumToVolEnvHold = 39, keynumToVolEnvDecay = 40, instrument = 41,
    keyRange = 43, velRange = 44, startloopAddrsCoarseOffset = 45, keynum = 46, velocity = 47,
    initialAttenuation = 48, endloopAddrsCoarseOffset = 50, coarseTune = 51, fineTune = 52,
    sampleID = 53, sampleModes = 54, scaleTuning = 56, exclusiveClass = 57, overridingRootKey = 58,
};

struct Gen {
    uint16_t oper = 0;
    uint16_t amount = 0; // the two genAmount bytes, little-endian: byLo is the low byte

    Gen() = default;
    Gen(uint16_t o, int amountValue) : oper(o), amount(static_cast<uint16_t>(amountValue)) {}
    // A keyRange or velRange generator.
    static Gen range(uint16_t o, uint8_t lo, uint8_t hi) { return Gen(o, lo | (hi << 8)); }
};

struct Mod {
    uint16_t srcOper = 0, destOper = 0;
    int16_t amount = 0;
    uint16_t amtSrcOper = 0, transOper = 0;
};

struct Zone {
    std::vector<Gen> gens;
    std::vector<Mod> mods;
};

struct Preset {
    std::string name; // raw bytes; written into the 20-byte field, cut or zero-padded
    uint16_t preset = 0;
    uint16_t bank = 0;
    std::vector<Zone> zones;
    uint32_t library = 0, genre = 0, morphology = 0;
};

struct Instrument {
    std::string name;
    std::vector<Zone> zones;
};

struct Sample {
    std::string name;
    uint32_t start = 0, end = 0, startLoop = 0, endLoop = 0;
    uint32_t sampleRate = 44100;
    uint8_t originalPitch = 60;
    int8_t pitchCorrection = 0;
    uint16_t sampleLink = 0;
    uint16_t sampleType = 1; // mono
};

struct Font {
    std::vector<Preset> presets;
    std::vector<Instrument> instruments;
    std::vector<Sample> samples;
    std::vector<int16_t> sampleData;
    // Raw "smpl" bytes, written instead of sampleData when set: an SF3 font's
    // Ogg Vorbis streams (the chunk may then be odd-sized).
    std::optional<std::vector<uint8_t>> sampleBytes;
    // Sub-chunks of the INFO list, id and text; empty gives a minimal ifil/INAM pair.
    std::vector<std::pair<std::string, std::string>> info;
    // Appends the terminal records EOP, EOI and EOS (off: only the given records).
    bool terminals = true;

    // Convenience: appends a sample of the given data and returns its index;
    // start/end (exclusive end as in the file: dwEnd = start + size) are set and
    // the loop spans the whole sample unless given. 46 zero samples follow, as
    // the file format recommends.
    int addSample(const std::string &sampleName, const std::vector<int16_t> &data, uint32_t sampleRate = 44100,
                  uint8_t originalPitch = 60, std::optional<std::pair<uint32_t, uint32_t>> loop = std::nullopt);

    // Convenience: appends an SF3 sample, one Ogg Vorbis stream, to
    // sampleBytes and returns its index. start/end are the stream's byte
    // offsets, the loop points count decoded samples from the sample's start,
    // and the type has the compressed bit (0x10) besides mono.
    int addCompressedSample(const std::string &sampleName, const std::vector<uint8_t> &stream,
                            std::pair<uint32_t, uint32_t> loop, uint32_t sampleRate = 44100,
                            uint8_t originalPitch = 60);

    // Convenience: appends the instrument and a preset (bank, number, name)
    // whose one zone names it.
    void addPresetOver(const Instrument &inst, const std::string &presetName, uint16_t bank, uint16_t number);
};

// A node of the RIFF tree. For "RIFF" and "LIST" chunks, type holds the form or
// list type and children the sub-chunks; for any other chunk, data holds its bytes.
struct Chunk {
    std::string id;
    std::string type;
    std::vector<uint8_t> data;
    std::vector<Chunk> children;
    std::optional<uint32_t> sizeOverride; // written instead of the true size

    bool isList() const { return id == "RIFF" || id == "LIST"; }
    // The first chunk in this subtree with this id (or, for lists, this type); null if none.
    Chunk *find(const std::string &idOrType);
    // Removes the first chunk with this id or type from this subtree; returns it.
    std::optional<Chunk> remove(const std::string &idOrType);
};

// The RIFF tree of a font: RIFF "sfbk" { LIST "INFO", LIST "sdta" { smpl }, LIST "pdta" { the nine hydra chunks } }.
Chunk build(const Font &font);

// Whether a zero pad byte follows each chunk whose data has an odd number of
// bytes. RIFF has one there, counted in the enclosing list's size but not in
// the chunk's own; some writers leave it out, and so does this one unless told.
enum class Pads { omitted, written };

// The bytes of a tree. A sizeOverride does not change whether a pad is written:
// that depends on the bytes the chunk holds.
std::vector<uint8_t> serialize(const Chunk &chunk, Pads pads = Pads::omitted);
// build + serialize.
std::vector<uint8_t> write(const Font &font, Pads pads = Pads::omitted);

// Byte helpers for patching records.
void putU16(std::vector<uint8_t> &bytes, size_t offset, uint16_t value);
void putU32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value);

// A font with one preset (bank 0, preset 0, "Test") over one instrument whose
// one zone plays the given sample data (looped over the whole sample when loop
// is true). Extra generators go into the instrument zone before sampleID.
Font simpleFont(const std::vector<int16_t> &data, bool loop = false, std::vector<Gen> instrumentGens = {},
                std::vector<Gen> presetGens = {});

} // namespace sf2

#endif // KIV_TESTS_SF2_WRITER_H
