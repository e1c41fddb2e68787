#include "utils/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace utils {
namespace {

TEST(Error, ChainAndWrap) {
  const Error inner("Base64 decode failed", "invalid symbol '*' at 12");
  EXPECT_EQ(inner.to_string(), "Base64 decode failed");
  EXPECT_EQ(inner.chain(), "Base64 decode failed: invalid symbol '*' at 12");

  const Error outer = inner.wrap("Failed to load signature database from \"/db\"");
  EXPECT_EQ(outer.message, "Failed to load signature database from \"/db\"");
  EXPECT_EQ(outer.causes,
            (std::vector<std::string>{"Base64 decode failed", "invalid symbol '*' at 12"}));
  EXPECT_EQ(outer.chain(),
            "Failed to load signature database from \"/db\": Base64 decode failed: invalid "
            "symbol '*' at 12");
  // Log lines that format the error directly keep showing the outermost message only.
  EXPECT_EQ(fmt::format("[{}]", outer), "[Failed to load signature database from \"/db\"]");
}

TEST(Error, KindAndCodeTravelThroughWrap) {
  Error inner(ErrorKind::NotFound, "Parent directory does not exist", "/cache");
  inner.code = 2;
  const Error outer = inner.wrap("Failed to open the cache");
  EXPECT_TRUE(outer.is(ErrorKind::NotFound));
  EXPECT_EQ(outer.code, 2);
  EXPECT_EQ(outer.chain(), "Failed to open the cache: Parent directory does not exist: /cache");
  // Errors that differ only in kind are different errors.
  EXPECT_NE(Error(ErrorKind::InvalidData, "x"), Error("x"));
  EXPECT_TRUE(Error("x").is(ErrorKind::Other));
}

TEST(Error, AnEmptyCauseAddsNothing) {
  EXPECT_TRUE(Error("x", "").causes.empty());
  EXPECT_EQ(Error("x", "").chain(), "x");
  EXPECT_EQ(Error().wrap("outer").chain(), "outer: ");
}

}  // namespace
}  // namespace utils
