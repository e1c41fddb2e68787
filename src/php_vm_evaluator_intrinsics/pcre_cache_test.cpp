/*
 * Checks the pattern cache from outside: its keys, its entry and byte bounds, the order of
 * eviction, and expressions that are handed out without being kept. Small bounds passed to the
 * constructor make eviction happen after a few patterns.
 */
#include "php_vm_evaluator_intrinsics/pcre_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace php_vm::evaluator::intrinsics {
namespace {

TEST(PcreCache, KeyCarriesTheSwitches) {
  EXPECT_EQ(PcreCache::key("a+", true, false, true), "a+is");
  EXPECT_EQ(PcreCache::key("a+", false, false, false), "a+");
  PcreCache cache;
  auto plain = cache.get("ab", false, false, false);
  auto caseless = cache.get("ab", true, false, false);
  ASSERT_TRUE(plain && caseless);
  EXPECT_NE(plain.get(), caseless.get());
  // Asking again with the same switches must return the same object, which shows a hit and not a
  // second compilation.
  EXPECT_EQ(cache.get("ab", false, false, false).get(), plain.get());
  EXPECT_TRUE(cache.contains("abi"));
  EXPECT_EQ(cache.entries(), 2u);
}

TEST(PcreCache, PatternsThatDoNotCompileAreNotKept) {
  PcreCache cache;
  EXPECT_EQ(cache.get("(a", false, false, false), nullptr);
  EXPECT_EQ(cache.entries(), 0u);
  EXPECT_FALSE(cache.get("a", false, false, false)->jit());
}

TEST(PcreCache, UniquePatternLoopStaysAtTheEntryBound) {
  PcreCache cache(8, 1 << 20);
  for (int i = 0; i < 1000; ++i) {
    std::string body = "p";
    body += std::to_string(i);
    ASSERT_NE(cache.get(body, false, false, false), nullptr);
    ASSERT_LE(cache.entries(), 8u);
  }
  EXPECT_EQ(cache.entries(), 8u);
  EXPECT_TRUE(cache.contains("p999"));
  // With room for 8, the last patterns p992 to p999 remain, so p991 is the newest one evicted.
  EXPECT_FALSE(cache.contains("p991"));
}

TEST(PcreCache, ByteBoundAndLeastRecentlyUsedOrder) {
  PcreCache probe;
  auto one = probe.get("x0", false, false, false);
  // The cost of one entry is measured, not assumed, since the compiled size depends on PCRE2. The
  // four patterns have the same shape and length, so three of them should fill the bound exactly.
  const size_t each = probe.bytes();
  ASSERT_GT(each, 0u);
  PcreCache cache(100, each * 3);
  cache.get("x0", false, false, false);
  cache.get("x1", false, false, false);
  cache.get("x2", false, false, false);
  cache.get("x0", false, false, false);  // x0 is now the most recent; x1 the oldest
  cache.get("x3", false, false, false);
  EXPECT_LE(cache.bytes(), each * 3);
  EXPECT_TRUE(cache.contains("x0"));
  EXPECT_FALSE(cache.contains("x1"));
  EXPECT_TRUE(cache.contains("x3"));
}

TEST(PcreCache, OversizedExpressionIsServedButNotKept) {
  PcreCache cache(10, 64);
  // The pattern text alone is 500 bytes against a bound of 64, so the outcome does not depend on
  // the compiled size.
  const std::string big(500, 'a');
  auto code = cache.get(big, false, false, false);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(cache.entries(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(PcreCache, EvictedExpressionStaysUsableByItsHolder) {
  PcreCache cache(1, 1 << 20);
  auto held = cache.get("h(e)llo", false, false, false);
  // With one entry allowed, this call evicts the first expression, and the shared pointer in the
  // test is what keeps it alive.
  cache.get("other", false, false, false);
  EXPECT_FALSE(cache.contains("h(e)llo"));
  EXPECT_EQ(held->capture_count(), 1u);
}

}  // namespace
}  // namespace php_vm::evaluator::intrinsics
