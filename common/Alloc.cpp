#include "common/Alloc.h"

#include <cstdlib>

namespace tolvar {

void* defaultAlloc(size_t bytes) { return std::calloc(bytes, 1); }
void defaultFree(void* block) { std::free(block); }
void* defaultRealloc(void* block, size_t bytes) { return std::realloc(block, bytes); }

}  // namespace tolvar
