/*
 * Checks class lookup, replacement, method search and parent walks, including walks that meet a
 * cycle or an undeclared parent. Classes come from a small builder that sets only names, a parent
 * and bare method names, and each test fills its own table, so no state passes between tests.
 */
#include "php_vm_evaluator_intrinsics/class_table.hpp"

#include <gtest/gtest.h>

namespace php_vm::evaluator::intrinsics {
namespace {

StoredClass make(std::string name, std::optional<std::string> parent,
                 std::vector<std::string> methods = {}) {
  StoredClass c;
  c.name = std::move(name);
  c.parent = std::move(parent);
  for (auto& m : methods) {
    ast::ClassMethod method;
    method.name = m;
    c.methods.push_back(std::move(method));
  }
  return c;
}

TEST(ClassTable, LookupIgnoresAsciiCaseAndRedeclarationReplaces) {
  ClassTable t;
  t.store(make("Foo", std::nullopt, {"run"}));
  ASSERT_NE(t.find("FOO"), nullptr);
  EXPECT_EQ(t.find("foo")->name, "Foo");
  auto old = t.find("foo");
  // "FOO" and "Foo" lower to the same key, so the size stays 1 and the name read back is the one
  // stored last.
  t.store(make("FOO", std::nullopt, {"other"}));
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.find("Foo")->name, "FOO");
  EXPECT_EQ(old->methods[0].name, "run");  // a held snapshot is untouched
  EXPECT_EQ(t.find("nope"), nullptr);
}

TEST(ClassTable, MethodLookupWalksTheChainNearestFirst) {
  ClassTable t;
  t.store(make("A", std::nullopt, {"shared", "onlyA"}));
  // The parent is written "a" while the class is stored as "A": parent names resolve without
  // regard to ASCII case too.
  t.store(make("B", "a", {"SHARED"}));
  t.store(make("C", "B"));
  auto c = t.find("c");
  auto found = t.find_method(c, "Shared");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->owner->name, "B");
  EXPECT_EQ(t.find_method(c, "ONLYA")->owner->name, "A");
  EXPECT_FALSE(t.find_method(c, "missing").has_value());
  EXPECT_EQ(t.chain(c).size(), 3u);
}

TEST(ClassTable, CyclesAndMissingParentsEndTheWalk) {
  ClassTable t;
  t.store(make("A", "B", {"a"}));
  t.store(make("B", "A", {"b"}));
  t.store(make("Self", "self"));
  t.store(make("Orphan", "Missing", {"x"}));
  // The walk lists A, then B, and ends when B's parent leads back to A, which gives two classes.
  // Self meets itself at once and gives one.
  EXPECT_EQ(t.chain(t.find("a")).size(), 2u);
  EXPECT_FALSE(t.find_method(t.find("a"), "nothing").has_value());
  EXPECT_EQ(t.find_method(t.find("a"), "b")->owner->name, "B");
  EXPECT_EQ(t.chain(t.find("self")).size(), 1u);
  EXPECT_EQ(t.chain(t.find("orphan")).size(), 1u);
  EXPECT_TRUE(t.find_method(t.find("orphan"), "X").has_value());
}

std::string numbered(int i) {
  std::string s = "C";
  s += std::to_string(i);
  return s;
}

TEST(ClassTable, LongChainsWithACycleAtTheEnd) {
  ClassTable t;
  for (int i = 0; i < 200; ++i) {
    t.store(make(numbered(i), numbered(i + 1)));
  }
  // C0 to C199 each name the next class, so the walk from C0 lists 201 distinct classes before C50
  // turns up again. That is long enough to leave the linear search and rely on the set of visited
  // classes.
  t.store(make("C200", "C50", {"top"}));  // loops back into the middle
  const auto chain = t.chain(t.find("c0"));
  EXPECT_EQ(chain.size(), 201u);
  EXPECT_EQ(t.find_method(t.find("c0"), "TOP")->owner->name, "C200");
  EXPECT_FALSE(t.find_method(t.find("c3"), "absent").has_value());
}

}  // namespace
}  // namespace php_vm::evaluator::intrinsics
