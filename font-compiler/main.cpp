// The font compiler: loads the example font and prints its preset table and
// font record as C source for a firmware build. Run it from this directory;
// it takes no arguments.
#include "print_font.h"
#include "sf3_probe.h"

#include "kiv/kiv.h"

#include <iostream>

namespace {

const char *const kFontPath = "../kiv/examples/velmora-subset.sf2";

} // namespace

int main() {
    kiv *theFont = kiv_load_filename(kFontPath);
    if (!theFont) {
        std::cerr << "font-compiler: cannot load font \"" << kFontPath << "\"";
        // An SF3 font needs the library's Ogg Vorbis decoding.
        if (font_compiler::hasCompressedSamples(kFontPath))
            std::cerr << (KIV_FONT_COMPILER_WITH_SF3 ? ": its Ogg Vorbis (SF3) samples cannot be decoded"
                                                     : ": it is an SF3 font (Ogg Vorbis samples), and this kiv "
                                                       "was built without SF3 support (KIV_WITH_SF3=OFF)");
        std::cerr << "\n";
        return 1;
    }
    kiv_set_output(theFont, KIV_MONO, 20000, 0);

    font_compiler::printFontSource(std::cout, *theFont);

    // Everything the loader allocated goes, the font's private state with
    // it, so that a leak checker finds nothing at exit. (A global pointer is
    // no reliable way to keep the font reachable instead: an optimizing
    // compiler may drop a global that is only ever stored to.)
    kiv_close(theFont);

    // A truncated source file must not pass for a good one.
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "font-compiler: cannot write the output\n";
        return 1;
    }
    return 0;
}
