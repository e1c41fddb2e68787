/*
 * Checks path ordering from a table, each pair in both directions, and that replacing the progress
 * handle releases the old one; no filesystem access is needed.
 */
#include "scanner_config/config.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace scanner::config {
namespace {

TEST(ComparePaths, ComponentWise) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case kCases[] = {
      {"/a/b", "/a-b", -1},  // '/' separates before '-' compares
      {"/a//b", "/a/b", 0}, {"/a/b/", "/a/b", 0},  {"/a", "/a/b", -1},     {"/b", "/a/z", 1},
      {"/", "a", -1},       {"/a/./b", "/a/b", 0}, {"/a/\xff", "/a/z", 1},  // bytes compare
                                                                            // unsigned
  };
  for (const auto& k : kCases) {
    EXPECT_EQ(compare_paths(k.a, k.b), k.want) << k.a << " vs " << k.b;
    // Swapping the arguments must flip the sign, which sorting relies on; equal paths stay at 0.
    EXPECT_EQ(compare_paths(k.b, k.a), -k.want) << k.b << " vs " << k.a;
  }
}

TEST(WithShmProgress, ReplacesTheHandle) {
  ScanConfig c;
  auto slot = std::make_shared<ShmProgressSlot>();
  c = ScanConfig::with_shm_progress(std::move(c), slot);
  EXPECT_EQ(c.shm_progress, slot);
  c = ScanConfig::with_shm_progress(std::move(c), nullptr);
  EXPECT_FALSE(c.shm_progress);
  // Only the local `slot` is left, so the configuration dropped its reference.
  EXPECT_EQ(slot.use_count(), 1);
}

}  // namespace
}  // namespace scanner::config
