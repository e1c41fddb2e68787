/*
 * Moves the internal array pointer through the builtins and checks the value or key each call
 * reports. The position belongs to the array's storage within the current run, not to the
 * variable, so calls in a test build on each other and their order matters. The fixture starts a
 * new run around each test, and the later tests check when a position is shared, kept or dropped.
 */
#include <gtest/gtest.h>

#include "php_vm_builtins/data_testing.hpp"
#include "php_vm_builtins/registry.hpp"
#include "php_vm_builtins/run_state.hpp"
#include "php_vm_builtins_hooks/deadline.hpp"

namespace php_vm::builtins {
namespace {

using namespace data_testing;

class ArrayPointer : public ::testing::Test {
 protected:
  void SetUp() override {
    install_builtin_library();
    // Setting the deadline also starts a new run with an empty pointer map, so no position is left
    // from an earlier test.
    set_vm_deadline(std::nullopt);
  }
  void TearDown() override { set_vm_deadline(std::nullopt); }
  // The argument list holds a copy of the value, but the copy shares its storage, so the next call
  // sees the moved pointer.
  std::string r(const char* name, const PhpValue& a) { return render(call(name, {a})); }
};

TEST_F(ArrayPointer, WalksForwardAndBack) {
  const PhpValue a = A({{K("x"), I(1)}, {K("y"), I(2)}});
  EXPECT_EQ(r("current", a), "i1");
  EXPECT_EQ(r("key", a), render(S("x")));
  EXPECT_EQ(r("next", a), "i2");
  EXPECT_EQ(r("next", a), "F");
  EXPECT_EQ(r("key", a), "N");
  EXPECT_EQ(r("current", a), "F");
  EXPECT_EQ(r("next", a), "F");  // position 3, beyond the end
  EXPECT_EQ(r("prev", a), "F");  // back to 2, still beyond
  EXPECT_EQ(r("prev", a), "i2");
  EXPECT_EQ(r("pos", a), "i2");
}

TEST_F(ArrayPointer, PrevStaysAtZeroAndEndResetMove) {
  const PhpValue a = A({{K("x"), I(1)}, {K("y"), I(2)}});
  EXPECT_EQ(r("prev", a), "i1");
  EXPECT_EQ(r("end", a), "i2");
  EXPECT_EQ(r("key", a), render(S("y")));
  EXPECT_EQ(r("reset", a), "i1");
  EXPECT_EQ(r("key", a), render(S("x")));
}

TEST_F(ArrayPointer, EachAndEmptyOrWrongArguments) {
  const PhpValue a = A({{K("k"), S("v")}});
  EXPECT_EQ(r("each", a),
            render(A({{K(0), S("k")}, {K(1), S("v")}, {K("key"), S("k")}, {K("value"), S("v")}})));
  // The first call moved past the only entry. This false is what ends a loop over each.
  EXPECT_EQ(r("each", a), "F");
  const PhpValue empty = L({});
  EXPECT_EQ(r("current", empty), "F");
  EXPECT_EQ(r("reset", empty), "F");
  EXPECT_EQ(r("key", empty), "N");
  EXPECT_EQ(r("end", empty), "F");
  EXPECT_EQ(r("current", S("abc")), "F");
  EXPECT_EQ(r("key", S("abc")), "N");
  EXPECT_EQ(render(call("current", {})), "F");
  EXPECT_EQ(render(call("key", {})), "N");
}

TEST_F(ArrayPointer, SharedStorageSharesThePointerUntilWritten) {
  PhpValue a = L({I(10), I(20), I(30)});
  PhpValue b = a;  // same storage
  EXPECT_EQ(r("next", a), "i20");
  EXPECT_EQ(r("current", b), "i20");
  // The copy made by this write has no recorded position, so b starts again at 10 while a stays on
  // 20.
  b.array_if()->as_mut_map().set(PhpArrayKey(std::int64_t{3}), I(40));  // b gets new storage
  EXPECT_EQ(r("current", b), "i10");
  EXPECT_EQ(r("current", a), "i20");
}

TEST_F(ArrayPointer, AnUnsharedWriteKeepsThePosition) {
  PhpValue a = L({I(10), I(20), I(30)});
  EXPECT_EQ(r("next", a), "i20");
  // The copies passed to the call above are gone by now, so a is the sole owner and the write
  // needs no new storage.
  a.array_if()->as_mut_map().set(PhpArrayKey(std::int64_t{3}), I(40));  // not shared: same storage
  EXPECT_EQ(r("current", a), "i20");
}

TEST_F(ArrayPointer, PositionsDoNotOutliveTheRunOrTheArray) {
  {
    // The inner scope frees this array before the next one is made. If its position 1 survived and
    // the storage address were reused, the new array would start at 8.
    const PhpValue a = L({I(1), I(2)});
    EXPECT_EQ(r("next", a), "i2");
  }
  // A new array never inherits a freed one's position.
  const PhpValue fresh = L({I(7), I(8)});
  EXPECT_EQ(r("current", fresh), "i7");
  EXPECT_EQ(r("next", fresh), "i8");
  // A new run starts from an empty pointer map.
  set_vm_deadline(std::nullopt);
  EXPECT_EQ(r("current", fresh), "i7");
}

TEST_F(ArrayPointer, ReachableThroughTheRegistry) {
  BuiltinRegistry registry;
  const PhpValue a = L({S("p"), S("q")});
  const PhpValue args[] = {a};
  // Upper and mixed case names find the same builtins, and both calls share one pointer.
  EXPECT_EQ(render(registry.call("NEXT", args)), render(S("q")));
  EXPECT_EQ(render(registry.call("Current", args)), render(S("q")));
}

}  // namespace
}  // namespace php_vm::builtins
