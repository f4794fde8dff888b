// The library's one place of allocation. Tests can make allocations fail from
// the n-th call on, to prove that every failure path is clean.
#include "kiv_base.h"

#include <atomic>
#include <stdlib.h>

namespace {

// Separate fonts may live on separate threads, so the test counters are
// atomic; relaxed order is enough for counting.
std::atomic<int64_t> allocationCount{0};
std::atomic<int64_t> failFrom{0}; // 0: never fail; else the allocation number that fails first

bool shouldFail() noexcept {
    int64_t made = allocationCount.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t limit = failFrom.load(std::memory_order_relaxed);
    return limit != 0 && made >= limit;
}

} // namespace

extern "C" {

void *kiv_mem_alloc(size_t bytes) noexcept {
    if (shouldFail()) return nullptr;
    return malloc(bytes ? bytes : 1);
}

void *kiv_mem_realloc(void *block, size_t bytes) noexcept {
    if (shouldFail()) return nullptr;
    return realloc(block, bytes ? bytes : 1);
}

void kiv_mem_free(void *block) noexcept { free(block); }

int64_t kiv_mem_fail_from(int64_t n) noexcept {
    int64_t made = allocationCount.exchange(0, std::memory_order_relaxed);
    failFrom.store(n > 0 ? n : 0, std::memory_order_relaxed);
    return made;
}

} // extern "C"
