// Fuzz target: the Ogg Vorbis streams of an SF3 font. The input is the
// "smpl" data of a fixed two-sample SF3 font: its first four bytes give where
// the first stream ends (little-endian, taken modulo the data's length), the
// rest are the streams. Mutations land in the streams, not in the RIFF
// structure around them, so the decoder sees far more damaged Vorbis than the
// whole-file targets give it. An input shorter than four bytes is the offset
// alone, padded with 0, over no streams. A font that loads is played and
// closed.
#include "fuzz_common.h"
#include "support/sf2_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    const size_t headSize = size < 4 ? size : 4;
    kivfuzz::Bytes head(data, headSize);
    const uint32_t streamBytes = static_cast<uint32_t>(size - headSize);
    const uint32_t split = streamBytes ? head.u32() % (streamBytes + 1) : 0;

    sf2::Font font;
    font.sampleBytes.emplace(data + headSize, data + size);
    sf2::Sample a, b;
    a.name = "first";
    a.start = 0;
    a.end = split;
    a.startLoop = 100;
    a.endLoop = 2000;
    a.sampleType = 0x11;
    b = a;
    b.name = "second";
    b.start = split;
    b.end = streamBytes;
    b.startLoop = b.endLoop = 0;
    font.samples = {a, b};
    for (int i = 0; i < 2; ++i) {
        sf2::Instrument inst;
        inst.name = i ? "second" : "first";
        inst.zones.push_back({{sf2::Gen(sf2::sampleModes, i ? 0 : 1), sf2::Gen(sf2::sampleID, i)}, {}});
        font.addPresetOver(inst, inst.name, 0, static_cast<uint16_t>(i));
    }
    const std::vector<uint8_t> bytes = sf2::write(font);
    kiv *f = kiv_load_memory(bytes.data(), static_cast<int32_t>(bytes.size()));
    if (!f) return 0;
    const uint8_t control[] = {0x00, 0x3C, 0x40, 0x01, 0x10, 0x02};
    kivfuzz::Bytes c(control, sizeof control);
    kivfuzz::exerciseFont(f, c);
    kiv_close(f);
    return 0;
}
