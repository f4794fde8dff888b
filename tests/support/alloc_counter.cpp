#include "support/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The operators are defined apart from their callers, so no call is inlined
// into a plain malloc or free that a memory checker would see unpaired.
namespace {
std::atomic<int64_t> gNewCalls{0};
}

int64_t kivtest::newCalls() { return gNewCalls.load(); }

void *operator new(size_t size) {
    ++gNewCalls;
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    ++gNewCalls;
    return std::malloc(size ? size : 1);
}
void *operator new[](size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
