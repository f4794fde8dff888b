// The library's one place of allocation. Tests can make allocations fail from
// the n-th call on, to prove that every failure path is clean.
#include "kiv_internal.h"

#include <stdlib.h>

namespace {

int64_t allocationCount = 0;
int64_t failFrom = 0; // 0: never fail; else the allocation number that fails first

bool shouldFail() noexcept {
    ++allocationCount;
    return failFrom != 0 && allocationCount >= failFrom;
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
    int64_t made = allocationCount;
    allocationCount = 0;
    failFrom = n > 0 ? n : 0;
    return made;
}

} // extern "C"
