// A counting heap for the test programs that link support/AllocationHook.cpp: it counts every
// allocation (malloc and its kin, and operator new), can refuse the next operator new of a given
// size, and can make malloc fail as an exhausted heap does. Under AddressSanitizer, whose
// allocator owns malloc, it counts through the sanitizer's allocation hook instead.
#ifndef JNSOCKET_TESTS_ALLOCATIONHOOK_H
#define JNSOCKET_TESTS_ALLOCATIONHOOK_H

#include <cstddef>

namespace orvo::test {

// The number of heap allocations made while `f` runs (on any thread).
long CountAllocationsDuring(void (*f)(void*), void* context);
template <typename F>
long AllocationsDuring(F f) {
  return CountAllocationsDuring([](void* context) { (*static_cast<F*>(context))(); }, &f);
}

// False when this build cannot count (the sanitizer refused the hook); no count is to be believed then.
bool AllocationCountingWorks();

// The next operator new of exactly `size` bytes throws std::bad_alloc; 0 disarms.
void FailNextAllocationOfSize(std::size_t size);

// Whether malloc can be made to fail (not under AddressSanitizer, whose allocator it cannot reach).
constexpr bool kCanExhaustHeap =
#if defined(__SANITIZE_ADDRESS__)
    false;
#else
    true;
#endif

// While alive, malloc fails as an exhausted heap does: null, with errno ENOMEM (see kCanExhaustHeap).
class ExhaustedHeap {
 public:
  ExhaustedHeap();
  ~ExhaustedHeap();
  ExhaustedHeap(const ExhaustedHeap&) = delete;
  ExhaustedHeap& operator=(const ExhaustedHeap&) = delete;
};

}  // namespace orvo::test

#endif
