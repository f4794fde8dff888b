// The library's one place of allocation. Tests can make allocations fail from
// the n-th call on, to prove that every failure path is clean.
#include "base/kiv_base.h"

#include <atomic>
#include <stdint.h>
#include <stdlib.h>

#if defined(__linux__)
#include <sys/mman.h>
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23 // Linux 5.14; older kernels refuse it
#endif
#endif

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

void *kiv_mem_calloc(size_t count, size_t size) noexcept {
    if (shouldFail()) return nullptr;
    return calloc(count ? count : 1, size ? size : 1);
}

void kiv_mem_free(void *block) noexcept { free(block); }

void kiv_mem_prefault(void *block, size_t from, size_t to) noexcept {
#if defined(__linux__)
    // Whole pages inside the range only: the advice must not reach memory
    // that belongs to anything else. Below a few megabytes it does not pay.
    // Large pages are not asked for: where the system compacts memory to
    // find them, a load could stall far longer than the faults would take.
    constexpr uintptr_t kPage = 4096, kWorthwhile = uintptr_t{4} << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + from + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + to) & ~(kPage - 1);
    if (to <= from || end <= begin || end - begin < kWorthwhile) return;
    (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)block;
    (void)from;
    (void)to;
#endif
}

int64_t kiv_mem_fail_from(int64_t n) noexcept {
    int64_t made = allocationCount.exchange(0, std::memory_order_relaxed);
    failFrom.store(n > 0 ? n : 0, std::memory_order_relaxed);
    return made;
}

} // extern "C"
