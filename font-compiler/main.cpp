// The font compiler: loads the example font and prints its preset table and
// font record as C source for a firmware build. Run it from this directory;
// it takes no arguments.
#include "print_font.h"

#include "kiv/kiv.h"

#include <cstdlib>
#include <iostream>

namespace {

const char *const kFontPath = "../kiv/examples/velmora-subset.sf2";

// Only the sample buffer is released before exit. Holding the font here keeps
// the rest reachable, so the leak checker of sanitized builds does not report
// what the process deliberately leaves to the operating system.
kiv *theFont = nullptr;

} // namespace

int main() {
    theFont = kiv_load_filename(kFontPath);
    if (!theFont) {
        std::cerr << "font-compiler: cannot load font \"" << kFontPath << "\"\n";
        return 1;
    }
    kiv_set_output(theFont, KIV_MONO, 20000, 0);

    font_compiler::printFontSource(std::cout, *theFont);

    // The library's allocator hands out malloc blocks.
    std::free(theFont->fontSamples);
    theFont->fontSamples = nullptr;

    // A truncated source file must not pass for a good one.
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "font-compiler: cannot write the output\n";
        return 1;
    }
    return 0;
}
