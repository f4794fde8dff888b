#include "support/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The operators are defined apart from their callers, so no call is inlined
// into a plain malloc or free that a memory checker would see unpaired.
namespace {
std::atomic<int64_t> gNewCalls{0};
std::atomic<int64_t> gFailFrom{0}; // 0: none fails; n: the n-th counted allocation and every later one fail

void *countedNew(size_t size) noexcept {
    const int64_t n = ++gNewCalls;
    const int64_t from = gFailFrom.load();
    if (from != 0 && n >= from) return nullptr;
    return std::malloc(size ? size : 1);
}
} // namespace

int64_t kivtest::newCalls() { return gNewCalls.load(); }

void kivtest::newFailFrom(int64_t n) { gFailFrom = n == 0 ? 0 : gNewCalls.load() + n; }

void *operator new(size_t size) {
    if (void *p = countedNew(size)) return p;
    throw std::bad_alloc();
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return countedNew(size); }
void *operator new[](size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
