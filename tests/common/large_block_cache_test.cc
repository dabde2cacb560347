/*
 * Exercises LargeBlockCache, which keeps freed large blocks for reuse. The tests construct it with
 * a block-count limit, a byte limit and an idle timeout, and check four behaviours. First, a freed
 * block serves later requests from half its size up to its full size, and the smallest block that
 * fits goes out first. Second, the limits and the idle timeout push blocks out, oldest first.
 * Third, Resize keeps the leading bytes asked for. Fourth, blocks passed among threads never reach
 * two holders. Fill and Holds write and check a byte pattern that depends on a seed, so tests can
 * see whether a block kept its contents.
 */
#include "common/lib/large_block_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace vt {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
// Long enough that no cached block goes idle while a test runs.
constexpr std::chrono::milliseconds kLongIdle{60000};

// Byte i gets seed + 7 * i, truncated to 8 bits; with seed 1 the block starts 1, 8, 15, 22.
void Fill(void* p, size_t n, uint8_t seed) {
  auto* b = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
}

// Checks the pattern Fill writes and stops at the first byte that differs.
bool Holds(const void* p, size_t n, uint8_t seed) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != static_cast<uint8_t>(seed + i * 7)) return false;
  }
  return true;
}

TEST(LargeBlockCacheTest, FreedBlockServesRequestsOfAtLeastHalfItsSize) {
  // At most four cached blocks and 64 MiB, so only the size rules decide which block a request
  // gets.
  LargeBlockCache cache(4, 64 * kMiB, kLongIdle);
  void* a = cache.Allocate(4 * kMiB);
  ASSERT_TRUE(a);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  Fill(a, 4 * kMiB, 1);  // all of it is usable
  cache.Free(a);
  EXPECT_EQ(cache.CachedBlocks(), 1u);
  EXPECT_EQ(cache.CachedBytes(), 4 * kMiB);

  // An exact-size request takes the cached block back out of the cache, so the count drops to
  // zero.
  void* same = cache.Allocate(4 * kMiB);
  EXPECT_EQ(same, a);
  EXPECT_EQ(cache.CachedBlocks(), 0u);
  cache.Free(same);
  // 2 MiB is exactly half of the 4 MiB block, the smallest request that may still take it.
  void* half = cache.Allocate(2 * kMiB);
  EXPECT_EQ(half, a);
  cache.Free(half);
  // Less than half would tie up twice what it needs; more does not fit.
  void* small = cache.Allocate(2 * kMiB - 1);
  void* big = cache.Allocate(4 * kMiB + 1);
  EXPECT_NE(small, a);
  EXPECT_NE(big, a);
  EXPECT_EQ(cache.CachedBlocks(), 1u);
  // After these two frees the cache holds a (4 MiB), small (2 MiB - 1) and big (4 MiB + 1). For 3
  // MiB, small is too small; a and big both fit, and a is the smaller of the two.
  cache.Free(small);
  cache.Free(big);
  // Of several that fit, the smallest goes out.
  EXPECT_EQ(cache.Allocate(3 * kMiB), a);
  cache.Free(a);
}

TEST(LargeBlockCacheTest, LimitsPushOutTheBlocksFreedLongestAgo) {
  {
    // Count limit two: the third free pushes out the 1 MiB block, which was freed first, leaving 2
    // + 3 = 5 MiB.
    LargeBlockCache cache(2, 64 * kMiB, kLongIdle);
    void* blocks[3] = {cache.Allocate(1 * kMiB), cache.Allocate(2 * kMiB),
                       cache.Allocate(3 * kMiB)};
    for (void* b : blocks) cache.Free(b);
    EXPECT_EQ(cache.CachedBlocks(), 2u);
    EXPECT_EQ(cache.CachedBytes(), 5 * kMiB);  // the first one left
  }
  {
    // Byte limit 5 MiB. Freeing c would bring the total to 6 MiB, so a, freed longest ago, goes
    // out and b and c remain at 4 MiB.
    LargeBlockCache cache(8, 5 * kMiB, kLongIdle);
    void* a = cache.Allocate(2 * kMiB);
    void* b = cache.Allocate(2 * kMiB);
    void* c = cache.Allocate(2 * kMiB);
    void* huge = cache.Allocate(6 * kMiB);
    cache.Free(a);
    cache.Free(b);
    cache.Free(c);
    EXPECT_EQ(cache.CachedBytes(), 4 * kMiB);
    cache.Free(huge);  // larger than the whole cache: released at once
    EXPECT_EQ(cache.CachedBytes(), 4 * kMiB);
    // Equal sizes: the one freed longest ago goes out first.
    EXPECT_EQ(cache.Allocate(2 * kMiB), b);
    EXPECT_EQ(cache.Allocate(2 * kMiB), c);
    cache.Free(b);
    cache.Free(c);
    // Clear empties the cache whatever its limits.
    cache.Clear();
    EXPECT_EQ(cache.CachedBlocks(), 0u);
    EXPECT_EQ(cache.CachedBytes(), 0u);
  }
}

TEST(LargeBlockCacheTest, IdleBlocksAreReleasedAtTheNextCall) {
  // A 20 ms idle timeout, against a 60 ms sleep below.
  LargeBlockCache cache(4, 64 * kMiB, std::chrono::milliseconds(20));
  void* a = cache.Allocate(2 * kMiB);
  cache.Free(a);
  EXPECT_EQ(cache.CachedBlocks(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // 8 MiB could not use the 2 MiB block anyway; what the test checks is that this call released
  // the idle block.
  void* b = cache.Allocate(8 * kMiB);
  EXPECT_EQ(cache.CachedBlocks(), 0u);
  EXPECT_EQ(cache.CachedBytes(), 0u);
  cache.Free(b);
}

TEST(LargeBlockCacheTest, ResizeKeepsTheBytesAskedFor) {
  // from and to are the old and new sizes, keep is how many leading bytes must survive, and
  // in_place says whether the block stays where it is.
  const struct {
    const char* name;
    size_t from, to, keep;
    bool in_place;
  } cases[] = {
      {"grow", 2 * kMiB, 5 * kMiB, 2 * kMiB, false},
      {"shrink within half", 4 * kMiB, 2 * kMiB + 4096, 2 * kMiB, true},
      {"shrink below half", 8 * kMiB, 1 * kMiB, 1 * kMiB, false},
      {"same size", 3 * kMiB, 3 * kMiB, 3 * kMiB, true},
  };
  // A new cache per case, so each case's CachedBlocks count starts at zero.
  for (const auto& c : cases) {
    LargeBlockCache cache(4, 64 * kMiB, kLongIdle);
    void* p = cache.Allocate(c.from);
    ASSERT_TRUE(p) << c.name;
    Fill(p, c.from, 3);
    // "shrink within half": 2 MiB + 4096 is at least half of 4 MiB, so the block stays. "shrink
    // below half": 1 MiB is under half of 8 MiB, so the block moves.
    void* q = cache.Resize(p, c.to, c.keep);
    ASSERT_TRUE(q) << c.name;
    EXPECT_EQ(q == p, c.in_place) << c.name;
    EXPECT_TRUE(Holds(q, c.keep, 3)) << c.name;
    Fill(q, c.to, 5);  // the whole new size is usable
    // When Resize moves the data, the old block goes into the cache.
    EXPECT_EQ(cache.CachedBlocks(), c.in_place ? 0u : 1u) << c.name;
    cache.Free(q);
  }
}

// Receive threads free what sending threads took and the other way round;
// no block may reach two holders at once.
TEST(LargeBlockCacheTest, BlocksPassBetweenThreadsWithoutSharing) {
  // Three threads share a cache of four blocks and 32 MiB, so freed blocks keep passing from one
  // thread to another.
  LargeBlockCache cache(4, 32 * kMiB, kLongIdle);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Sizes cycle through 1, 2 and 3 MiB, offset per thread; for t = 1 and i = 0, (0 + 1) % 3
        // = 1 gives 2 MiB.
        const size_t size = (1 + (i + t) % 3) * kMiB;
        // The seed differs per thread and per iteration, so a block held by two threads at once
        // would show another thread's byte.
        const auto seed = static_cast<uint8_t>(t * 50 + i);
        void* p = cache.Allocate(size);
        if (!p) {
          failed = true;
          return;
        }
        // Spot checks keep the test quick; a shared block shows up at once.
        auto* b = static_cast<uint8_t*>(p);
        // One byte per 4096-byte step is written, and read back after the yield.
        for (size_t at = 0; at < size; at += 4096) b[at] = seed;
        std::this_thread::yield();
        for (size_t at = 0; at < size; at += 4096) {
          if (b[at] != seed) failed = true;
        }
        cache.Free(p);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed);
  // After all threads have joined, the cache must still be within both of its limits.
  EXPECT_LE(cache.CachedBlocks(), 4u);
  EXPECT_LE(cache.CachedBytes(), 32 * kMiB);
}

}  // namespace
}  // namespace vt
