// Fuzz target: kiv_load_memory on the input. A font that loads is checked,
// queried, played and closed; the output mode, rate, notes and render lengths
// come from the last bytes of the input.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > INT32_MAX) return 0;
    kiv *f = kiv_load_memory(data, static_cast<int32_t>(size));
    if (!f) return 0;
    size_t tail = size < 16 ? size : 16;
    kivfuzz::Bytes control(data + size - tail, tail);
    kivfuzz::exerciseFont(f, control);
    kiv_close(f);
    return 0;
}
