// Tells an SF3 font (SoundFont 2 with Ogg Vorbis compressed samples) from the
// file itself, so the font compiler can say why a kiv built without SF3
// support gives no font. Reads only chunk headers and the sample headers.
#ifndef KIV_FONT_COMPILER_SF3_PROBE_H
#define KIV_FONT_COMPILER_SF3_PROBE_H

namespace font_compiler {

// True when the file is a RIFF "sfbk" form one of whose sample headers has
// the compressed bit (0x10) in its sample type.
bool hasCompressedSamples(const char *path);

} // namespace font_compiler

#endif
