/*
 * Pins down the query-string helpers with tables of inputs and expected results and with small
 * recording callbacks. In the walk tests the lambdas collect pairs or count calls, and their
 * return values check that a stop from either callback comes back as false. Key classes are read
 * with std::get, which throws on another alternative, so a wrong class fails the test just as a
 * wrong value does.
 */
#include "php_vm_evaluator_intrinsics/query_string.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace php_vm::evaluator::intrinsics {
namespace {

TEST(UrlDecode, Table) {
  struct Case {
    std::string in, want;
  };
  // In "%%41" the first "%" stays literal and the scan resumes at "%41", which gives "A". A lone
  // byte 0x80 is invalid UTF-8, so it comes out as the three bytes of U+FFFD.
  const Case kCases[] = {
      {"a+b%20c", "a b c"},
      {"%41%4a%4A", "AJJ"},
      {"100%", "100%"},
      {"%%41", "%A"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%E2%82%AC", "\xe2\x82\xac"},
      {"%80", "\xef\xbf\xbd"},
      {"%C3%A9", "\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(url_decode(c.in), c.want) << c.in;
}

TEST(QueryPairs, SplitsDecodesAndSkips) {
  std::vector<std::pair<std::string, std::string>> got;
  ASSERT_TRUE(for_each_query_pair(
      "a=1&b%5B%5D=2&=3&c&&d=x=y", [] { return true; },
      [&](QueryPair&& p) {
        got.emplace_back(p.key, p.value);
        return true;
      }));
  // "b%5B%5D" is decoded to "b[]", "=3" is dropped for its empty key, and "d=x=y" keeps its second
  // "=" in the value.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b[]", "2"}, {"c", ""}, {"d", "x=y"}};
  EXPECT_EQ(got, want);
}

TEST(QueryPairs, TicksEvery256PiecesCountingEmptyOnes) {
  std::string q;
  for (int i = 0; i < 600; ++i) q += "&";  // 601 empty pieces
  int ticks = 0;
  EXPECT_TRUE(for_each_query_pair(
      q, [&] { return ++ticks, true; }, [](QueryPair&&) { return true; }));
  EXPECT_EQ(ticks, 3);  // before pieces 1, 257 and 513
  int pairs = 0;
  EXPECT_FALSE(for_each_query_pair(
      "a=1&b=2", [] { return true; }, [&](QueryPair&&) { return ++pairs, false; }));
  EXPECT_EQ(pairs, 1);
  EXPECT_FALSE(for_each_query_pair(
      "a=1", [] { return false; }, [](QueryPair&&) { return true; }));
}

TEST(ClassifyQueryKey, Table) {
  EXPECT_EQ(std::get<AppendKey>(classify_query_key("x[]")).base, "x");
  EXPECT_EQ(std::get<AppendKey>(classify_query_key("[]")).base, "");
  EXPECT_EQ(std::get<AppendKey>(classify_query_key("5[]")).base, "5");
  struct IntCase {
    std::string key;
    int64_t want;
  };
  const IntCase kInts[] = {{"5", 5},
                           {"05", 5},
                           {"+5", 5},
                           {"-0", 0},
                           {"-12", -12},
                           {"9223372036854775807", INT64_MAX},
                           {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : kInts) EXPECT_EQ(std::get<IntKey>(classify_query_key(c.key)).value, c.want);
  // The two long numbers lie one past either end of the int64 range, so they stay text instead of
  // wrapping.
  for (std::string text : {"-", "+", " 6", "1.5", "a[b]", "9223372036854775808",
                           "-9223372036854775809", "1e3", "[", "]"}) {
    EXPECT_TRUE(std::holds_alternative<TextKey>(classify_query_key(text))) << text;
  }
}

TEST(ExtractableName, FirstByteRule) {
  for (std::string ok : {"a", "B", "_c", "a b", "a-b"}) EXPECT_TRUE(is_extractable_name(ok)) << ok;
  for (std::string bad : {"", "1x", "\xc3\xa9", " a", "$a"}) {
    EXPECT_FALSE(is_extractable_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace php_vm::evaluator::intrinsics
