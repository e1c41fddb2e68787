#include "utils/budget_allocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace utils {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

TEST(BudgetAllocator, UnlimitedBudgetCountsBytesInUse) {
  BudgetAllocator a;
  void* p = a.alloc(1000, 8);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(a.heap_in_use(), 1000u);
  void* q = a.realloc(p, 1000, 8, 600);  // shrink
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(a.heap_in_use(), 600u);
  EXPECT_EQ(a.limit() - a.remaining(), 600u);
  a.dealloc(q, 600, 8);
  EXPECT_EQ(a.heap_in_use(), 0u);
  EXPECT_EQ(a.limit(), BudgetAllocator::kUnlimited);
}

TEST(BudgetAllocator, SetLimitRefusesBelowHeapInUseAndAlwaysRaises) {
  BudgetAllocator a;
  ASSERT_TRUE(a.try_charge(30 * kMiB));
  ASSERT_TRUE(a.set_limit(100 * kMiB));
  EXPECT_EQ(a.limit(), 100 * kMiB);
  EXPECT_EQ(a.remaining(), 70 * kMiB);
  EXPECT_EQ(a.heap_in_use(), 30 * kMiB);

  EXPECT_FALSE(a.set_limit(20 * kMiB));
  EXPECT_EQ(a.limit(), 100 * kMiB);
  EXPECT_EQ(a.remaining(), 70 * kMiB);

  EXPECT_TRUE(a.set_limit(30 * kMiB));  // exactly the heap in use
  EXPECT_EQ(a.remaining(), 0u);
  EXPECT_TRUE(a.set_limit(200 * kMiB));
  EXPECT_EQ(a.remaining(), 170 * kMiB);
  EXPECT_EQ(a.heap_in_use(), 30 * kMiB);
}

TEST(BudgetAllocator, RefusedAllocationLeavesCountersUnchanged) {
  BudgetAllocator a;
  ASSERT_TRUE(a.set_limit(64 * 1024));
  testing::internal::CaptureStderr();
  EXPECT_EQ(a.alloc(128 * 1024, 8), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.heap_in_use(), 0u);
  EXPECT_EQ(a.remaining(), 64u * 1024);
  EXPECT_EQ(err,
            "\nFATAL: Quorvane memory limit exceeded!\n"
            "Allocated: 0MB, Limit: 0MB, Requested: 131072 bytes\n"
            "This is equivalent to PHP's \"Allowed memory size exhausted\" error.\n"
            "To increase: set MALWARE_SCAN_INTENSITY.user_scan_ram in Halvexia config,\n"
            "or use --memory CLI flag (e.g. --memory=2G).\n");
}

TEST(BudgetAllocator, GrowingChargesOnlyTheDifference) {
  BudgetAllocator a;
  ASSERT_TRUE(a.set_limit(10000));
  void* p = a.alloc(6000, 8);
  ASSERT_NE(p, nullptr);
  std::memset(p, 'x', 6000);
  // 3000 more: the new size (9000) exceeds the remaining 4000, the difference does not.
  void* q = a.realloc(p, 6000, 8, 9000);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(static_cast<char*>(q)[5999], 'x');
  EXPECT_EQ(a.remaining(), 1000u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(a.realloc(q, 9000, 8, 12000), nullptr);  // 3000 more do not fit
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Requested: 12000 bytes"), std::string::npos) << err;
  EXPECT_EQ(a.remaining(), 1000u);
  EXPECT_EQ(static_cast<char*>(q)[0], 'x');  // old block intact
  a.dealloc(q, 9000, 8);
  EXPECT_EQ(a.heap_in_use(), 0u);
}

TEST(BudgetAllocator, AlignmentAndZeroFill) {
  BudgetAllocator a;
  struct Case {
    std::size_t size, alignment;
  };
  const Case kCases[] = {{100, 32}, {4, 8}, {256, 64}, {4096, 4096}, {24, 16}, {1, 1}};
  for (const auto& c : kCases) {
    void* p = a.alloc_zeroed(c.size, c.alignment);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.alignment, 0u) << c.alignment;
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < c.size; ++i) ASSERT_EQ(b[i], 0) << i;
    void* q = a.realloc(p, c.size, c.alignment, c.size * 3);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % c.alignment, 0u) << c.alignment;
    a.dealloc(q, c.size * 3, c.alignment);
  }
  EXPECT_EQ(a.heap_in_use(), 0u);
}

TEST(BudgetAllocator, ConcurrentChargesBalance) {
  BudgetAllocator a;
  ASSERT_TRUE(a.set_limit(1ull << 40));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&a] {
      for (int i = 0; i < 20000; ++i) {
        void* p = a.alloc(64 + i % 64, 8);
        a.dealloc(p, 64 + i % 64, 8);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(a.heap_in_use(), 0u);
  EXPECT_EQ(a.remaining(), 1ull << 40);
}

TEST(BudgetAllocator, CShapedHooksChargeTheRequestedSize) {
  const std::size_t before = ALLOCATOR.heap_in_use();
  void* p = budget_malloc(5000);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
  std::memset(p, 'q', 5000);
  EXPECT_EQ(ALLOCATOR.heap_in_use() - before, 5000u);
  void* z = budget_calloc(10, 10);
  const auto* zb = static_cast<const unsigned char*>(z);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(zb[i], 0);
  EXPECT_EQ(ALLOCATOR.heap_in_use() - before, 5100u);
  p = budget_realloc(p, 9000);  // grow: the difference is charged, the bytes kept
  EXPECT_EQ(ALLOCATOR.heap_in_use() - before, 9100u);
  p = budget_realloc(p, 1000);  // shrink: the difference is credited
  EXPECT_EQ(ALLOCATOR.heap_in_use() - before, 1100u);
  void* fresh = budget_realloc(nullptr, 10);
  EXPECT_EQ(ALLOCATOR.heap_in_use() - before, 1110u);
  budget_free(fresh);
  budget_free(p);
  budget_free_opaque(z, nullptr);
  budget_free(nullptr);
  EXPECT_EQ(ALLOCATOR.heap_in_use(), before);
}

}  // namespace
}  // namespace utils
