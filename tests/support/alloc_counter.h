// Counts every allocation through operator new in a test program, so a test
// can show that a warm call allocates nothing. The replacement operators live
// in alloc_counter.cpp, which a program links only when it calls newCalls().
// scripts/test_valgrind.sh tells valgrind to leave them in place.
#ifndef KIV_TESTS_ALLOC_COUNTER_H
#define KIV_TESTS_ALLOC_COUNTER_H

#include <cstdint>

namespace kivtest {

// Allocations through operator new so far.
int64_t newCalls();

} // namespace kivtest

#endif
