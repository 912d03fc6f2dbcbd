#pragma once

// Counts every call into the C allocator (malloc, calloc, realloc, free and the aligned forms)
// made by any code of the program, operator new and delete included, since they end in malloc
// and free. Include it in exactly one source file of a test program that checks that a path
// never touches the allocator.
//
// glibc lets a program interpose these functions; the originals stay reachable as __libc_*.
// The sanitizers bring allocators of their own, so there only operator new and delete are
// counted.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace tolvar::test {

inline std::atomic<long> g_allocatorCalls{0};
// The same, counted by the calling thread: a test with a worker thread of its own counts only
// what its audio thread does. Constant-initialised, so reaching it never allocates.
inline constinit thread_local long t_allocatorCalls = 0;

inline void countAllocatorCall() {
  g_allocatorCalls.fetch_add(1, std::memory_order_relaxed);
  ++t_allocatorCalls;
}

// Calls into the allocator so far, by any thread.
inline long allocatorCalls() { return g_allocatorCalls.load(std::memory_order_relaxed); }
// Calls into the allocator so far made by the calling thread.
inline long allocatorCallsOnThisThread() { return t_allocatorCalls; }

// Whether the C allocator itself is counted (not under a sanitizer).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kCountsCAllocator = false;
#else
inline constexpr bool kCountsCAllocator = true;
#endif

}  // namespace tolvar::test

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

[[gnu::noinline]] void* operator new(std::size_t size) {
  tolvar::test::countAllocatorCall();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p != nullptr) tolvar::test::countAllocatorCall();
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  if (p != nullptr) tolvar::test::countAllocatorCall();
  std::free(p);
}

#else

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size) noexcept {
  tolvar::test::countAllocatorCall();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  tolvar::test::countAllocatorCall();
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) noexcept {
  tolvar::test::countAllocatorCall();
  return __libc_realloc(p, size);
}
void free(void* p) noexcept {
  // free(nullptr) does nothing, so it is no call into the allocator.
  if (p != nullptr) tolvar::test::countAllocatorCall();
  __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  tolvar::test::countAllocatorCall();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  tolvar::test::countAllocatorCall();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  tolvar::test::countAllocatorCall();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}

#endif
