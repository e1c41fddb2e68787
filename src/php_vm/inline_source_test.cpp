/*
 * Runs resolve_inline_source over a table of inputs and wanted results, with a map standing in for
 * the string tables of a run, and once more with no lookup at all. A wanted nullopt means that
 * nothing was replaced, which differs from an empty text.
 */
#include "php_vm/inline_source.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace php_vm {
namespace {

using Tables = std::map<std::string, std::vector<std::string>, std::less<>>;

// Holds the map by reference and returns views into its strings, so the map must outlive the
// lookup.
GlobalsTableLookup lookup(const Tables& t) {
  return [&t](std::string_view name, uint64_t index) -> std::optional<std::string_view> {
    auto it = t.find(name);
    if (it == t.end() || index >= it->second.size()) return std::nullopt;
    return it->second[index];
  };
}

TEST(ResolveInlineSource, Table) {
  const Tables tables = {{"t", {"str_rot13", "x"}}};
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> want;
  };
  // Decoded code takes the place of the call alone, so the semicolon after the call remains and
  // the first row ends in two. In the definitions row the $x line stays, because it does not begin
  // with $GLOBALS[ and has no second index to resolve.
  const Case kCases[] = {
      {"decoded as code", "<?php echo base64_decode('ZWNobyAxOw==');", "<?php echo echo 1;;"},
      {"joined pieces", "x(base64_decode('ZWNo' . 'byAxOw=='));", "x(echo 1;);"},
      {"pieces across a line break fail", "x(base64_decode('ZWNo' .\n'byAxOw=='));", std::nullopt},
      {"no padding", "base64_decode('ZWNobyAxOw')", std::nullopt},
      {"not UTF-8", "base64_decode('gA==')", std::nullopt},
      {"variable argument", "base64_decode($var)", std::nullopt},
      {"neither marker", "<?php echo 1;", std::nullopt},
      {"table reference", "$GLOBALS['t'][0]($s);", "str_rot13($s);"},
      {"table reference with blanks", "$GLOBALS[ 't' ] [ 1 ]", "x"},
      {"blank before the bracket is no marker", "$GLOBALS [ 't' ] [ 1 ]", std::nullopt},
      {"index past the table", "$GLOBALS['t'][5];", std::nullopt},
      {"unknown table", "$GLOBALS['u'][0];", std::nullopt},
      {"index past 64 bits", "$GLOBALS['t'][99999999999999999999];", std::nullopt},
      {"definitions dropped",
       "$GLOBALS['t']=Array('str_rot13','x');\n  $GLOBALS['q']=Array(1);\n$x = $GLOBALS['t'];\n"
       "$GLOBALS['t'][0]($s);\n",
       "$x = $GLOBALS['t'];\nstr_rot13($s);\n"},
      {"invalid bytes repaired", "\xff base64_decode('ZWNobyAxOw==')", "\xEF\xBF\xBD echo 1;"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(resolve_inline_source(c.content, lookup(tables)), c.want) << c.name;
  }
}

// The empty braces make a lookup without a target: the reference must survive while the base64
// call beside it is still decoded.
TEST(ResolveInlineSource, WithoutTablesOnlyBase64) {
  EXPECT_EQ(resolve_inline_source("$GLOBALS['t'][0]; base64_decode('ZWNobyAxOw==')", {}),
            "$GLOBALS['t'][0]; echo 1;");
}

}  // namespace
}  // namespace php_vm
