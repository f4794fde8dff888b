// Counts every allocation through operator new in a test program, so a test
// can show that a warm call allocates nothing, and makes them fail from a
// chosen one on, so a test can show what happens when memory runs out. The replacement operators live
// in alloc_counter.cpp, which a program links only when it calls newCalls().
// scripts/test_valgrind.sh tells valgrind to leave them in place.
#ifndef KIV_TESTS_ALLOC_COUNTER_H
#define KIV_TESTS_ALLOC_COUNTER_H

#include "base/kiv_base.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kivtest {

// Allocations through operator new so far.
int64_t newCalls();

// From the n-th allocation through operator new after this call on (1 = the
// next), every one fails; 0 switches failures off.
void newFailFrom(int64_t n);

// Allocations fail from the n-th one from now on, while it lives.
class NewFailsFrom {
public:
    explicit NewFailsFrom(int64_t n) { newFailFrom(n); }
    ~NewFailsFrom() { newFailFrom(0); }
    NewFailsFrom(const NewFailsFrom &) = delete;
    NewFailsFrom &operator=(const NewFailsFrom &) = delete;
};

// Calls fn once to warm up, then `times` times more while the library's
// allocator fails every request and operator new is counted: the warm calls
// must allocate nothing, either way.
template <typename Fn> void expectWarmCallsAllocateNothing(Fn fn, int times = 20) {
    fn();
    kiv_mem_fail_from(0);
    const int64_t before = newCalls();
    for (int i = 0; i < times; ++i) fn();
    EXPECT_EQ(newCalls() - before, 0);
    EXPECT_EQ(kiv_mem_fail_from(0), 0);
}

} // namespace kivtest

#endif
