// A replaced global operator new for the test programs that link support/AllocationHook.cpp:
// it can count allocations and refuse the next allocation of a given size.
#ifndef JNSOCKET_TESTS_ALLOCATIONHOOK_H
#define JNSOCKET_TESTS_ALLOCATIONHOOK_H

#include <cstddef>

namespace orvo::test {

// The number of operator new calls made while `f` runs (on any thread).
int CountAllocationsDuring(void (*f)(void*), void* context);
template <typename F>
int AllocationsDuring(F f) {
  return CountAllocationsDuring([](void* context) { (*static_cast<F*>(context))(); }, &f);
}

// The next operator new of exactly `size` bytes throws std::bad_alloc; 0 disarms.
void FailNextAllocationOfSize(std::size_t size);

}  // namespace orvo::test

#endif
