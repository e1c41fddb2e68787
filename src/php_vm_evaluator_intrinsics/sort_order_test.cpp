#include "php_vm_evaluator_intrinsics/sort_order.hpp"

#include <gtest/gtest.h>

#include <string>

namespace php_vm::evaluator::intrinsics {
namespace {

TEST(CompareBytes, UnsignedAndPrefixFirst) {
  EXPECT_LT(compare_bytes("10", "2"), 0);
  EXPECT_LT(compare_bytes("2", "9"), 0);
  EXPECT_LT(compare_bytes("a", "ab"), 0);
  EXPECT_EQ(compare_bytes("", ""), 0);
  EXPECT_GT(compare_bytes("\xff", "a"), 0);  // high bytes sort after ASCII
}

TEST(SortByBytes, StableInBothDirections) {
  // rsort of b, a, b: the two b keep their order and a goes last.
  std::vector<std::string_view> forms = {"b", "a", "b"};
  EXPECT_EQ(sort_by_bytes(forms, true), (std::vector<size_t>{0, 2, 1}));
  EXPECT_EQ(sort_by_bytes(forms, false), (std::vector<size_t>{1, 0, 2}));
  // 10, 9, 2 sort as text: 10, 2, 9.
  std::vector<std::string_view> nums = {"10", "9", "2"};
  EXPECT_EQ(sort_by_bytes(nums, false), (std::vector<size_t>{0, 2, 1}));
  // Equal forms ("1", "1", "1" for true, 1 and "1") keep their order.
  std::vector<std::string_view> same = {"1", "1", "1"};
  EXPECT_EQ(sort_by_bytes(same, false), (std::vector<size_t>{0, 1, 2}));
}

KeyView ik(int64_t v) { return KeyView{true, v, {}}; }
KeyView sk(std::string_view s) { return KeyView{false, 0, s}; }

TEST(SortKeys, Table) {
  struct Case {
    std::vector<KeyView> keys;
    bool descending;
    std::vector<size_t> want;
  };
  const Case kCases[] = {
      // Integer keys as numbers, each against "9a" as text: 9, 10, 9a.
      {{ik(10), ik(9), sk("9a")}, false, {1, 0, 2}},
      {{ik(1), ik(2), ik(3)}, true, {2, 1, 0}},
      {{sk("b"), sk("a"), ik(-1)}, false, {2, 1, 0}},
      // A mix without a consistent order still yields one arrangement, each group in order.
      {{sk("1a"), ik(10), ik(9)}, false, {0, 2, 1}},
      {{sk("1a"), ik(10), ik(9)}, true, {0, 1, 2}},
      {{}, false, {}},
  };
  for (const auto& c : kCases) EXPECT_EQ(sort_keys(c.keys, c.descending), c.want);
}

TEST(SortKeys, MixedKeysGiveAPermutationWhateverTheInput) {
  // Many interleaved integer and text keys: every position appears exactly once, integers
  // stay in numeric order and texts in byte order.
  std::vector<std::string> texts;
  std::vector<KeyView> keys;
  for (int i = 0; i < 200; ++i) texts.push_back(std::to_string(i * 7 % 50) + "x");
  for (int i = 0; i < 200; ++i) {
    keys.push_back(i % 2 ? ik((i * 37) % 101 - 50) : sk(texts[i]));
  }
  auto order = sort_keys(keys, false);
  ASSERT_EQ(order.size(), keys.size());
  std::vector<bool> seen(keys.size());
  const KeyView* last_int = nullptr;
  const KeyView* last_text = nullptr;
  for (size_t p : order) {
    ASSERT_FALSE(seen[p]);
    seen[p] = true;
    if (keys[p].is_int) {
      if (last_int) {
        EXPECT_LE(last_int->int_value, keys[p].int_value);
      }
      last_int = &keys[p];
    } else {
      if (last_text) {
        EXPECT_LE(compare_bytes(last_text->text, keys[p].text), 0);
      }
      last_text = &keys[p];
    }
  }
}

TEST(BubbleSort, FixedComparisonCount) {
  int calls = 0;
  auto order = bubble_sort(4, [&](size_t, size_t) -> std::optional<bool> {
    ++calls;
    return true;  // a comparator that always asks for a swap
  });
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(*order, (std::vector<size_t>{3, 2, 1, 0}));
  calls = 0;
  auto kept = bubble_sort(4, [&](size_t, size_t) -> std::optional<bool> { return ++calls, false; });
  EXPECT_EQ(*kept, (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(calls, 6);
  auto stopped =
      bubble_sort(5, [&](size_t, size_t) -> std::optional<bool> { return std::nullopt; });
  EXPECT_FALSE(stopped.has_value());
  EXPECT_EQ(bubble_sort(0, [](size_t, size_t) { return std::optional<bool>(true); })->size(), 0u);
}

TEST(BubbleSort, SortsByAComparator) {
  const std::vector<int> v = {3, 1, 2, 5, 4};
  auto order =
      bubble_sort(v.size(), [&](size_t a, size_t b) -> std::optional<bool> { return v[a] > v[b]; });
  EXPECT_EQ(*order, (std::vector<size_t>{1, 2, 0, 4, 3}));
}

}  // namespace
}  // namespace php_vm::evaluator::intrinsics
