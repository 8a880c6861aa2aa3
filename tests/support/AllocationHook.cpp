#include "support/AllocationHook.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> s_counting{false};
std::atomic<long> s_allocations{0};
std::atomic<std::size_t> s_failSize{0};
std::atomic<bool> s_heapExhausted{false};

void NoteAllocation() {
  if (s_counting.load(std::memory_order_relaxed)) s_allocations.fetch_add(1, std::memory_order_relaxed);
}

// True once for an operator new of the size FailNextAllocationOfSize armed, which it disarms.
bool RefuseThisNew(std::size_t size) {
  std::size_t armed = s_failSize.load();
  return armed != 0 && size == armed && s_failSize.compare_exchange_strong(armed, 0);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Exported by the sanitizer runtime (declared here: its header is not always installed).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                         void (*freeHook)(const volatile void*));

namespace {
void CountingMallocHook(const volatile void*, size_t) { NoteAllocation(); }
void IgnoreFree(const volatile void*) {}
// The runtime refuses a null free hook.
const int s_hooksInstalled = __sanitizer_install_malloc_and_free_hooks(&CountingMallocHook, &IgnoreFree);

// The sanitizer's hook counts the allocation.
void* Allocate(std::size_t size) { return std::malloc(size); }
}  // namespace

#else
namespace {
const int s_hooksInstalled = 1;
}  // namespace

// Forwarded to the C library's allocator under its own names, so that nothing is counted twice.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) {
  NoteAllocation();
  if (s_heapExhausted.load(std::memory_order_relaxed)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  NoteAllocation();
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
  NoteAllocation();
  return __libc_realloc(p, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  NoteAllocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** p, size_t alignment, size_t size) {
  NoteAllocation();
  *p = __libc_memalign(alignment, size);
  return *p != nullptr ? 0 : ENOMEM;
}
void free(void* p) { __libc_free(p); }
}

namespace {
void* Allocate(std::size_t size) {
  NoteAllocation();
  return __libc_malloc(size);
}
}  // namespace
#endif

namespace orvo::test {

long CountAllocationsDuring(void (*f)(void*), void* context) {
  s_allocations = 0;
  s_counting = true;
  f(context);
  s_counting = false;
  return s_allocations.load();
}

bool AllocationCountingWorks() { return s_hooksInstalled != 0; }

void FailNextAllocationOfSize(std::size_t size) { s_failSize = size; }

ExhaustedHeap::ExhaustedHeap() { s_heapExhausted = true; }
ExhaustedHeap::~ExhaustedHeap() { s_heapExhausted = false; }

}  // namespace orvo::test

// Every form allocates through Allocate and frees with free, so they always match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (RefuseThisNew(n)) throw std::bad_alloc();
  if (void* p = Allocate(n == 0 ? 1 : n)) return p;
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
