// The font compiler's output: a loaded font's preset table and font record as
// C source for a firmware build that keeps them in AVR program memory.
#ifndef KIV_FONT_COMPILER_PRINT_FONT_H
#define KIV_FONT_COMPILER_PRINT_FONT_H

#include "kiv/kiv.h"

#include <cstdint>
#include <ostream>

// Writes count bytes as a brace-enclosed list of hexadecimal entries, sixteen
// to a line, each followed by a comma. A byte is taken as signed and widened
// to 32 bits, so 0x80 and above come out as ffffff80 to ffffffff: that is
// what a char initializer in the firmware build turns back into the byte.
extern "C" inline void dumpChars(std::ostream &out, const char *bytes, uint64_t count) {
    out << "{" << std::hex;
    for (uint64_t i = 0; i < count; ++i) {
        const int32_t widened = static_cast<int8_t>(bytes[i]);
        out << "0x" << static_cast<uint32_t>(widened) << ",";
        if (i % 16 == 15) out << "\n";
    }
    out << std::dec << "}";
}

namespace font_compiler {

// The preset table g_presets and the font record theSoundFont. The records
// carry no region and no sample data; .fontSamples receives the address of
// this process's sample buffer, which the firmware build overrides.
inline void printFontSource(std::ostream &out, const kiv &font) {
    out << "kiv_preset g_presets[] = PROGMEM {\n";
    for (int32_t i = 0; i < font.presetNum; ++i) {
        const kiv_preset &p = font.presets[i];
        out << "  {\n";
        out << "    .presetName= ";
        dumpChars(out, p.presetName, sizeof p.presetName);
        out << ",\n";
        out << "    .preset= " << p.preset << ",\n";
        out << "    .bank= " << p.bank << ",\n";
        out << "    .regionNum= " << p.regionNum << ",\n";
        out << "  },\n";
    }
    out << "};\n";

    out << "kiv theSoundFont PROGMEM = {\n";
    out << " .presets= g_presets,\n";
    out << " .fontSamples = " << static_cast<const void *>(font.fontSamples) << ",\n";
    out << " .voices= 0,\n";
    out << " .channels= 0,\n";
    out << " .outputSamples= 0,\n";
    out << " .presetNum= " << font.presetNum << ",\n";
    out << " .voiceNum= " << font.voiceNum << ",\n";
    out << " .maxVoiceNum= " << font.maxVoiceNum << ",\n";
    out << " .outputSampleSize= " << font.outputSampleSize << ",\n";
    out << " .voicePlayIndex= " << font.voicePlayIndex << ",\n";
    // The tool always sets mono output before printing, so the mode is not read.
    out << " .outputmode= KIV_MONO,\n";
    out << " .outSampleRate= " << font.outSampleRate << ",\n";
    out << " .globalGainDB= " << font.globalGainDB << ",\n";
    out << "};\n";
}

} // namespace font_compiler

#endif // KIV_FONT_COMPILER_PRINT_FONT_H
