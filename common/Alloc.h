#pragma once

// Zeroed one- and two-dimensional arrays for sample buffers.

#include <cassert>
#include <cstddef>
#include <cstdint>

namespace tolvar {

// A source of raw memory; allocate must hand out zeroed blocks when the
// arrays are to start zeroed.
class Allocator {
 public:
  virtual ~Allocator() = default;
  virtual void* allocate(size_t bytes) = 0;
  virtual void* reallocate(void* block, size_t bytes) = 0;
  virtual void release(void* block) = 0;
};

void* defaultAlloc(size_t bytes);  // zero-filled; null when memory is short
void defaultFree(void* block);
void* defaultRealloc(void* block, size_t bytes);

namespace detail {
inline void* allocBytes(size_t bytes, Allocator* allocator) {
  return allocator ? allocator->allocate(bytes) : defaultAlloc(bytes);
}
inline void releaseBytes(void* block, Allocator* allocator) {
  if (allocator)
    allocator->release(block);
  else
    defaultFree(block);
}
// count * size, or 0 when that does not fit in size_t.
inline size_t checkedBytes(size_t count, size_t size) {
  return (size != 0 && count > SIZE_MAX / size) ? 0 : count * size;
}
}  // namespace detail

// count elements, zeroed; release with defaultFree (or the allocator).
template <typename T>
T* alloc_1d(size_t count, Allocator* allocator = nullptr) {
  assert(count && "dim");
  const size_t bytes = detail::checkedBytes(count, sizeof(T));
  if (bytes == 0) return nullptr;
  return static_cast<T*>(detail::allocBytes(bytes, allocator));
}

// dim1 rows of dim2 elements in one contiguous zeroed block; row 0 is the
// block. Release row 0 first, then the row pointers (see free_2d).
template <typename T>
T** alloc_2d(size_t dim1, size_t dim2, Allocator* allocator = nullptr) {
  assert(dim1 && dim2 && "dim_1 && dim_2");
  const size_t pointerBytes = detail::checkedBytes(dim1, sizeof(T*));
  const size_t elements = detail::checkedBytes(dim1, dim2);
  const size_t dataBytes = detail::checkedBytes(elements, sizeof(T));
  if (pointerBytes == 0 || dataBytes == 0) return nullptr;
  T** rows = static_cast<T**>(detail::allocBytes(pointerBytes, allocator));
  if (!rows) return nullptr;
  rows[0] = static_cast<T*>(detail::allocBytes(dataBytes, allocator));
  if (!rows[0]) {
    detail::releaseBytes(rows, allocator);
    return nullptr;
  }
  for (size_t i = 1; i < dim1; ++i) rows[i] = rows[i - 1] + dim2;
  return rows;
}

template <typename T>
void free_1d(T* array, Allocator* allocator = nullptr) {
  if (array) detail::releaseBytes(array, allocator);
}

template <typename T>
void free_2d(T** array, Allocator* allocator = nullptr) {
  if (!array) return;
  detail::releaseBytes(array[0], allocator);
  detail::releaseBytes(array, allocator);
}

}  // namespace tolvar
