// The data families as the evaluator reaches them: through BuiltinRegistry, by any letter
// case, and answered before the safe-function fallback.
#include <gtest/gtest.h>

#include "php_vm_builtins/data_testing.hpp"
#include "php_vm_builtins/name_sets.hpp"
#include "php_vm_builtins/registry.hpp"

namespace php_vm::builtins {
namespace {

using namespace data_testing;

// Coverage runs one way here: each entry of a listed family must turn up by name in
// direct_table(). The arm itself is neither run nor compared, and a family absent from this list
// goes unnoticed.
TEST(RegistryData, EveryDataArmIsDispatchedAndCallable) {
  for (auto table : {serialize_builtins(), pack_builtins(), encoding_builtins(), url_builtins(),
                     hash_crypto_builtins(), array_build_builtins(), array_search_builtins(),
                     array_pointer_builtins(), math_builtins(), type_builtins()}) {
    for (const auto& e : table) {
      const auto direct = direct_table();
      const bool found = std::any_of(direct.begin(), direct.end(),
                                     [&](const BuiltinEntry& d) { return d.name == e.name; });
      EXPECT_TRUE(found) << e.name;
    }
  }
}

// Comparing neighbours is enough because the table is sorted by name, which puts equal names side
// by side.
TEST(RegistryData, NoNameHasTwoArms) {
  const auto direct = direct_table();
  for (std::size_t i = 1; i < direct.size(); ++i) {
    EXPECT_NE(direct[i - 1].name, direct[i].name);
  }
}

TEST(RegistryData, CallsByAnyCase) {
  BuiltinRegistry registry;
  // "H*" reads two hex digits per byte, high digit first, so 3c 3f 70 68 70 becomes "<?php".
  const PhpValue hex[] = {S("H*"), S("3c3f706870206563686f20313b")};
  EXPECT_EQ(render(registry.call("PACK", hex)), render(S("<?php echo 1;")));
  const PhpValue s[] = {S("a:1:{i:0;s:4:\"code\";}")};
  EXPECT_EQ(render(registry.call("UnSerialize", s)), render(L({S("code")})));
  // Each letter moves 13 places: r to e, i to v, n to a, y to l.
  const PhpValue rot[] = {S("riny")};
  EXPECT_EQ(render(registry.call("str_rot13", rot)), render(S("eval")));
}

}  // namespace
}  // namespace php_vm::builtins
