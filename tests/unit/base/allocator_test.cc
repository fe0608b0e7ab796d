// The allocator's figures and its release of free memory, under whichever allocator the test
// was linked with: the C library's, or jemalloc's (the same source built a second time, as the
// executable is).
#include "base/allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace atera {
namespace {

#ifdef ATERA_TEST_JEMALLOC
constexpr bool kJemalloc = true;
#else
constexpr bool kJemalloc = false;
#endif

TEST(AllocatorTest, FiguresFollowWhatTheProgramHoldsAndFrees) {
  EXPECT_EQ(jemallocServes(), kJemalloc);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#endif
  const AllocatorFigures before = readAllocatorFigures();
  ASSERT_TRUE(before.arena && before.in_use && before.free);
  EXPECT_EQ(before.mmap.has_value(), !kJemalloc);

  // 16 MiB in 1 KiB blocks: within the heap's arenas for both allocators, touched.
  constexpr size_t kBlocks = 16 * 1024;
  auto blocks = std::make_unique<std::unique_ptr<char[]>[]>(kBlocks);
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks[i] = std::make_unique<char[]>(1024);
    std::memset(blocks[i].get(), 1, 1024);
  }
  const AllocatorFigures holding = readAllocatorFigures();
  ASSERT_TRUE(holding.arena && holding.in_use);
  EXPECT_GE(*holding.in_use - *before.in_use, 15.0 * 1024 * 1024);
  EXPECT_GE(*holding.arena, *holding.in_use);

  blocks.reset();
  releaseFreeMemory();
  const AllocatorFigures after = readAllocatorFigures();
  ASSERT_TRUE(after.in_use);
  EXPECT_LE(*after.in_use, *holding.in_use - 15.0 * 1024 * 1024);
}

}  // namespace
}  // namespace atera
