// The effects' delay memory: calloc, with a count that tests can make fail.
#include "zeroed_floats.h"

#include <atomic>

namespace kivfx {

namespace {

// Effects units may live on separate threads: relaxed atomic counting.
std::atomic<int64_t> calls{0};
std::atomic<int64_t> failFrom{0};

} // namespace

float *zeroedCalloc(size_t n) noexcept {
    const int64_t made = calls.fetch_add(1, std::memory_order_relaxed) + 1;
    const int64_t limit = failFrom.load(std::memory_order_relaxed);
    if (limit != 0 && made >= limit) return nullptr;
    return static_cast<float *>(std::calloc(n ? n : 1, sizeof(float)));
}

int64_t zeroedFailFrom(int64_t n) noexcept {
    const int64_t made = calls.exchange(0, std::memory_order_relaxed);
    failFrom.store(n > 0 ? n : 0, std::memory_order_relaxed);
    return made;
}

} // namespace kivfx
