// The bound on a run's captures: identical captures kept only as often as the result choice
// can tell apart, older and shorter captures let go past the bound, and whatever can win the
// result choice kept.
#include "php_vm_evaluator/capture_bound.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "php_vm/result_choice.hpp"

namespace php_vm::evaluator {
namespace {

std::string filler(char c, size_t n, int tag) {
  return "/*" + std::to_string(tag) + std::string(n, c) + "*/";
}

struct Kept {
  std::vector<std::string> bounded;
  std::vector<std::string> all;  // the same captures without a bound
};

Kept capture(const std::vector<std::string>& sequence, size_t max_bytes) {
  Kept k;
  CaptureBound bound(max_bytes);
  for (const std::string& c : sequence) {
    bound.add_eval(k.bounded, c);
    k.all.push_back(c);
  }
  return k;
}

std::optional<std::string> longest(const std::vector<std::string>& list) {
  const std::string* best = nullptr;
  for (const std::string& c : list) {
    if (best == nullptr || c.size() >= best->size()) best = &c;
  }
  return best ? std::optional<std::string>(*best) : std::nullopt;
}

std::optional<std::string> leaf(const std::vector<std::string>& list) {
  auto v = find_leaf_eval_result(list);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

TEST(CaptureBound, IdenticalCapturesAreKeptOnlyAsOftenAsTheChoiceCanTell) {
  const std::string junk = filler('x', 1000, 0);
  std::vector<std::string> seq(10, junk);
  seq.push_back("echo 'the payload';");
  const Kept k = capture(seq, 1u << 20);
  // Four copies still count as "seen more than three times" for the result choice.
  EXPECT_EQ(k.bounded, (std::vector<std::string>{junk, junk, junk, junk, "echo 'the payload';"}));
  EXPECT_EQ(leaf(k.bounded), leaf(k.all));

  // Identical captures that are not in a row are all kept below the bound: their places
  // matter to the choice.
  const Kept apart = capture({"a = 1; b = 2;", "c = 3; d = 4;", "a = 1; b = 2;"}, 1u << 20);
  EXPECT_EQ(apart.bounded, apart.all);
}

TEST(CaptureBound, PastTheBoundTheChoiceIsUnchanged) {
  const std::string payload = "echo 'the payload is here';";
  struct Case {
    const char* name;
    std::vector<std::string> sequence;
    std::optional<std::string> chosen = std::nullopt;  // when the case is about one choice
  };
  std::vector<Case> cases;
  {
    Case c{"distinct junk, then the payload", {}};
    for (int i = 0; i < 40; ++i) c.sequence.push_back(filler('j', 900, i));
    c.sequence.push_back(payload);
    c.chosen = filler('j', 900, 39);  // the much longer junk before it overrides the leaf
    cases.push_back(c);
  }
  {
    Case c{"the payload, then wrappers that cannot be the leaf", {payload}};
    for (int i = 0; i < 40; ++i) c.sequence.push_back("eval(" + filler('w', 900, i) + ");");
    c.chosen = payload;
    cases.push_back(c);
  }
  {
    // The leaf is 55 bytes and the literal eval around it 64: the wrapper preference picks
    // the eval, which lies in the middle of the captures.
    const std::string inner = "echo 'a payload long enough for the wrapper preference';";
    Case c{"a literal eval just before the leaf, among wrappers", {}};
    for (int i = 0; i < 20; ++i) c.sequence.push_back("eval(" + filler('v', 900, i) + ");");
    c.sequence.push_back("eval('" + inner + "');");
    c.sequence.push_back(inner);
    for (int i = 0; i < 20; ++i) c.sequence.push_back("eval(" + filler('w', 900, i) + ");");
    c.chosen = "eval('" + inner + "');";
    cases.push_back(c);
  }
  {
    Case c{"an early long capture overrides the short leaf", {filler('L', 9000, 0)}};
    for (int i = 0; i < 20; ++i) c.sequence.push_back("eval(" + filler('w', 500, i) + ");");
    c.sequence.push_back("echo 1;;;;;;;;");
    c.chosen = filler('L', 9000, 0);
    cases.push_back(c);
  }
  {
    Case c{"junk seen four times among others keeps being passed over", {}};
    for (int i = 0; i < 30; ++i) {
      c.sequence.push_back(filler('r', 900, 1));
      c.sequence.push_back(filler('d', 900, i + 100));
    }
    c.sequence.push_back("eval('x');");
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Kept k = capture(c.sequence, 16 * 1024);
    size_t bytes = 0;
    for (const std::string& s : k.bounded) bytes += s.size() + limits::kCaptureEntryBytes;
    EXPECT_LT(k.bounded.size(), k.all.size());
    EXPECT_LE(bytes, 16u * 1024 + 10'000);
    EXPECT_EQ(k.bounded.back(), k.all.back());
    EXPECT_EQ(leaf(k.bounded), leaf(k.all));
    EXPECT_EQ(longest(k.bounded), longest(k.all));
    if (c.chosen) {
      EXPECT_EQ(leaf(k.bounded), c.chosen);
    }
  }
}

TEST(CaptureBound, TheOldestCapturesGoFirst) {
  std::vector<std::string> seq;
  for (int i = 0; i < 30; ++i) seq.push_back(filler('j', 900, i));
  const Kept k = capture(seq, 16 * 1024);
  ASSERT_FALSE(k.bounded.empty());
  // What is kept is the newest run of captures, in capture order.
  const size_t first = k.all.size() - k.bounded.size();
  EXPECT_GT(first, 0u);
  for (size_t i = 0; i < k.bounded.size(); ++i) EXPECT_EQ(k.bounded[i], k.all[first + i]);
}

TEST(CaptureBound, BodiesKeepTheLongestAndTheNewest) {
  CaptureBound bound(16 * 1024);
  std::vector<std::string> bodies;
  const std::string big = filler('B', 3000, 0);
  bound.add_body(bodies, big);
  for (int i = 0; i < 30; ++i) bound.add_body(bodies, filler('b', 500, i + 1));
  EXPECT_LT(bodies.size(), 31u);
  EXPECT_EQ(bodies.front(), big);
  EXPECT_EQ(bodies.back(), filler('b', 500, 30));
  EXPECT_LE(bound.body_bytes(), 4u * 1024 + 3000);
}

}  // namespace
}  // namespace php_vm::evaluator
