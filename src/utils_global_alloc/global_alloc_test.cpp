/*
 * Checks that memory taken through operator new, Hyperscan and libcrypto appears in the
 * heap_in_use() count of utils::ALLOCATOR. Apart from the death test, a test reads the count first
 * and compares against that reading, because the process already holds memory of its own. The
 * count is shared by the whole process, so the exact comparisons need other allocations to stand
 * still meanwhile. The library tests call install() themselves before they allocate.
 */
#include "utils_global_alloc/global_alloc.hpp"

#include <gtest/gtest.h>
#include <hs/hs.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "utils/budget_allocator.hpp"
#include "utils/limits.hpp"

namespace utils {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

char* volatile g_keep;  // keeps the compiler from eliding the allocations below

TEST(GlobalAlloc, NewAndDeleteAreCharged) {
  const std::size_t before = ALLOCATOR.heap_in_use();
  auto* block = new char[100000];
  g_keep = block;
  // char needs no stored element count in new[], so the charge is exactly the 100000 bytes asked
  // for.
  EXPECT_EQ(ALLOCATOR.heap_in_use() - before, 100000u);
  delete[] block;
  EXPECT_EQ(ALLOCATOR.heap_in_use(), before);

  struct alignas(64) Wide {
    char bytes[64];
  };
  // An alignment of 64 exceeds the usual default of new, which selects the aligned forms of new
  // and delete; 10 elements of 64 bytes give the 640 below.
  auto wide = std::make_unique<Wide[]>(10);
  g_keep = wide.get()->bytes;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide.get()) % 64, 0u);
  EXPECT_GE(ALLOCATOR.heap_in_use() - before, 640u);
  wide.reset();
  EXPECT_EQ(ALLOCATOR.heap_in_use(), before);

  std::vector<int> v(1000);
  g_keep = reinterpret_cast<char*>(v.data());
  EXPECT_GE(ALLOCATOR.heap_in_use() - before, 4000u);
}

TEST(GlobalAlloc, HyperscanAllocationsAreCharged) {
  global_alloc::install();
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  const std::size_t before = ALLOCATOR.heap_in_use();
  hs_platform_info_t plat{HS_TUNE_FAMILY_GENERIC, 0, 0, 0};
  ASSERT_EQ(hs_compile("abc[0-9]+", 0, HS_MODE_BLOCK, &plat, &db, &err), HS_SUCCESS);
  EXPECT_GT(ALLOCATOR.heap_in_use(), before);
  hs_free_database(db);
}

TEST(GlobalAlloc, LibcryptoAllocationsAreCharged) {
  // The test binary's main ran before install(), so install here and only check the hook
  // table took effect when libcrypto had not allocated yet; a digest context then charges.
  global_alloc::install();
  CRYPTO_malloc_fn m = nullptr;
  CRYPTO_realloc_fn r = nullptr;
  CRYPTO_free_fn f = nullptr;
  CRYPTO_get_mem_functions(&m, &r, &f);
  // libcrypto accepts replacement functions only before its first allocation. If that has passed,
  // the table still holds CRYPTO_malloc and no charge could be observed, so the test skips instead
  // of failing.
  if (m == &CRYPTO_malloc) GTEST_SKIP() << "libcrypto allocated before install()";
  const std::size_t before = ALLOCATOR.heap_in_use();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_NE(ctx, nullptr);
  EXPECT_GT(ALLOCATOR.heap_in_use(), before);
  EVP_MD_CTX_free(ctx);
  EXPECT_EQ(ALLOCATOR.heap_in_use(), before);
}

TEST(GlobalAlloc, ThreadsUsingNewAndDeleteEndBalanced) {
  const std::size_t before = ALLOCATOR.heap_in_use();
  std::atomic<std::size_t> kept{0};
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t, &kept] {
        std::vector<std::string> texts;
        for (int i = 0; i < 2000; ++i) {
          // Lengths run from 20 to 3019: i = 100 with t = 3 gives 3703 % 3000 + 20 = 723.
          texts.emplace_back(static_cast<std::size_t>(20 + (i * 37 + t) % 3000), 'x');
          // The string just added keeps size() above zero for the modulo. 667 of the 2000 rounds
          // erase, so 1333 strings remain and back() below is valid.
          if (i % 3 == 0) texts.erase(texts.begin() + i / 3 % static_cast<int>(texts.size()));
        }
        kept.fetch_add(texts.size() + texts.back().size(), std::memory_order_relaxed);
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_GT(kept.load(), 0u);
  EXPECT_EQ(ALLOCATOR.heap_in_use(), before);
  EXPECT_LE(ALLOCATOR.reserved(), kBudgetReserveSlots * 2 * kBudgetReserveChunkMax);
  // Holds exactly because the threads are joined and no bytes are moving between the three shares.
  EXPECT_EQ(ALLOCATOR.heap_in_use() + ALLOCATOR.remaining() + ALLOCATOR.reserved(),
            ALLOCATOR.limit());
}

TEST(GlobalAllocDeathTest, OverBudgetAllocationPrintsFatalLinesAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 30 MiB held plus 80 MiB requested is 110 MiB, over the limit of 100; 80 * 1048576 is the
  // 83886080 in the message. Exit code 7 means the limit was refused, 8 that the oversized request
  // returned.
  EXPECT_EXIT(
      {
        g_keep = new char[30 * kMiB];
        // Whatever else the child holds stays well below 1 MiB.
        if (!ALLOCATOR.set_limit(100 * kMiB)) std::_Exit(7);
        g_keep = new char[80 * kMiB];
        std::_Exit(8);
      },
      testing::KilledBySignal(SIGABRT),
      "\nFATAL: Quorvane memory limit exceeded!\n"
      "Allocated: 30MB, Limit: 100MB, Requested: 83886080 bytes\n"
      "This is equivalent to PHP's \"Allowed memory size exhausted\" error.\n"
      "To increase: set MALWARE_SCAN_INTENSITY.user_scan_ram in Halvexia config,\n"
      "or use --memory CLI flag \\(e.g. --memory=2G\\).\n"
      "memory allocation of 83886080 bytes failed\n");
}

}  // namespace
}  // namespace utils
