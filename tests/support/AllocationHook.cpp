#include "support/AllocationHook.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> s_counting{false};
std::atomic<int> s_allocations{0};
std::atomic<std::size_t> s_failSize{0};
}  // namespace

namespace orvo::test {

int CountAllocationsDuring(void (*f)(void*), void* context) {
  s_allocations = 0;
  s_counting = true;
  f(context);
  s_counting = false;
  return s_allocations;
}

void FailNextAllocationOfSize(std::size_t size) { s_failSize = size; }

}  // namespace orvo::test

// Every form allocates with malloc and frees with free, so they always match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  std::size_t armed = s_failSize.load();
  if (armed != 0 && n == armed && s_failSize.compare_exchange_strong(armed, 0)) throw std::bad_alloc();
  if (s_counting.load(std::memory_order_relaxed)) s_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return ::operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
