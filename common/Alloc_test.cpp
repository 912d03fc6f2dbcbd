#include "common/Alloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace tolvar {
namespace {

TEST(AllocArrays, TwoDimensionalRowsAreContiguousAndZeroed) {
  float** rows = alloc_2d<float>(2, 512);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows[1] - rows[0], 512);
  for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(rows[0][i], 0.0f);
  rows[1][511] = 1.0f;  // the last element belongs to the block
  free_2d(rows);

  float** single = alloc_2d<float>(1, 7);
  ASSERT_NE(single, nullptr);
  EXPECT_NE(single[0], nullptr);
  free_2d(single);

  auto* bytes = alloc_1d<uint8_t>(100);
  ASSERT_NE(bytes, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bytes[i], 0);
  bytes = static_cast<uint8_t*>(defaultRealloc(bytes, 200));
  ASSERT_NE(bytes, nullptr);
  defaultFree(bytes);
}

// Hands out a limited number of blocks and records every release.
class CountingAllocator : public Allocator {
 public:
  explicit CountingAllocator(int budget) : m_budget(budget) {}
  void* allocate(size_t bytes) override {
    if (m_budget-- <= 0) return nullptr;
    ++live;
    return std::calloc(bytes, 1);
  }
  void* reallocate(void* block, size_t bytes) override { return std::realloc(block, bytes); }
  void release(void* block) override {
    --live;
    std::free(block);
  }
  int live = 0;

 private:
  int m_budget;
};

TEST(AllocArrays, FailedDataBlockReleasesThePointerBlock) {
  CountingAllocator oneBlock(1);
  EXPECT_EQ(alloc_2d<double>(4, 16, &oneBlock), nullptr);
  EXPECT_EQ(oneBlock.live, 0);

  CountingAllocator none(0);
  EXPECT_EQ(alloc_2d<double>(4, 16, &none), nullptr);
  EXPECT_EQ(alloc_1d<double>(4, &none), nullptr);

  CountingAllocator enough(2);
  double** rows = alloc_2d<double>(3, 5, &enough);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows[2] - rows[0], 10);
  free_2d(rows, &enough);
  EXPECT_EQ(enough.live, 0);
}

TEST(AllocArrays, ImpossibleSizesGiveNull) {
  EXPECT_EQ(alloc_1d<double>(SIZE_MAX / 4), nullptr);
  EXPECT_EQ(alloc_2d<float>(SIZE_MAX / 2, 4), nullptr);
}

}  // namespace
}  // namespace tolvar
