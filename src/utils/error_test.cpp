/*
 * Checks that an Error keeps its message, causes, kind and code as it is wrapped and printed, and
 * that the early-return macros leave a function at the first failure. The macro cases go through
 * doubled() and stored(), which both draw on number() and record how far they got in a counter and
 * a flag. One loop then runs both helpers with success and with failure.
 */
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
  // No constructor takes a code, so it is set afterwards, and wrap() has to carry it over apart
  // from the kind.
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
  // Constructors drop an empty cause, but wrap() pushes the inner message even when it is empty,
  // hence the separator with nothing behind it.
  EXPECT_EQ(Error().wrap("outer").chain(), "outer: ");
}

Result<int> number(bool ok, int& calls) {
  ++calls;
  if (!ok) return std::unexpected(Error("no number", "input was empty"));
  return 7;
}

// Doubles the number, declaring its variable; `reached` says whether the code after ran.
Result<int> doubled(bool ok, int& calls, bool& reached) {
  // The reference binds to the value inside the macro's own local result, which lives until this
  // function returns.
  QV_TRY(auto&& n, number(ok, calls));
  reached = true;
  return n * 2;
}

// The same into a variable that exists, and through QV_TRY_VOID.
Result<void> stored(bool ok, int& calls, int& into, bool& reached) {
  QV_TRY(into, number(ok, calls));
  QV_TRY_VOID(number(ok, calls));
  reached = true;
  return {};
}

TEST(Try, ReturnsTheErrorOrGoesOnWithTheValue) {
  for (const bool ok : {true, false}) {
    SCOPED_TRACE(ok);
    int calls = 0;
    bool reached = false;
    const auto d = doubled(ok, calls, reached);
    EXPECT_EQ(calls, 1);  // the expression runs once
    EXPECT_EQ(reached, ok);
    ASSERT_EQ(d.has_value(), ok);
    if (ok) {
      EXPECT_EQ(*d, 14);
    } else {
      EXPECT_EQ(d.error().chain(), "no number: input was empty");
    }

    calls = 0;
    reached = false;
    int into = 0;
    const auto s = stored(ok, calls, into, reached);
    EXPECT_EQ(s.has_value(), ok);
    // On success both macros evaluate their expression, giving 2 calls; on failure the first one
    // returns before the second runs, giving 1 and leaving `into` at 0.
    EXPECT_EQ(calls, ok ? 2 : 1);
    EXPECT_EQ(into, ok ? 7 : 0);
    EXPECT_EQ(reached, ok);
  }
}

}  // namespace
}  // namespace utils
