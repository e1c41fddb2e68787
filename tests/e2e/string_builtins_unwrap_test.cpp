// --deobfuscate on payloads that obfuscated PHP assembles with the string builtins: pieces cut
// with substr/strpos/explode/str_pad, a rot13 table through strtr and sprintf, and pieces
// picked out of noise with preg_match / preg_match_all. A signature that matches only the
// assembled payload finds each file with the option and none without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/e2e/run_binary.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Base64 of echo "MARKER_<n>"; for the samples that decode one.
constexpr const char* kMarker41 = "ZWNobyAiTUFSS0VSXzQxIjs=";
constexpr const char* kMarker44 = "ZWNobyAiTUFSS0VSXzQ0Ijs=";

struct Sample {
  const char* name;
  std::string code;
};

std::vector<Sample> samples() {
  return {
      {"pieces.php",
       std::string("<?php\n$site_name = 'Example shop';\n"
                   "$d = \"k9|\" . str_pad(\"\", 3, \"#\") . \"|") +
           kMarker41 +
           "|zz\";\n"
           "$p = explode(\"|\", $d);\n"
           "$f = substr(\"xxbase64_decodeyy\", strpos(\"xxbase64_decodeyy\", \"b\"), 13);\n"
           "eval($f($p[2]));\n?>\n<p>footer</p>\n"},
      {"strtr_sprintf.php",
       "<?php\n$a = 'abcdefghijklmnopqrstuvwxyz';\n$b = 'nopqrstuvwxyzabcdefghijklm';\n"
       "$code = sprintf('%s %c%s%c;', strtr('rpub', $a, $b), 34,\n"
       "                strtoupper(strtr('znexre', $a, $b)) . '_42', 34);\n"
       "eval($code);\n?>\n<p>footer</p>\n"},
      {"preg_pieces.php",
       "<?php\n$noise = '/*x*/<<echo>>~~<<\"MARKER_43\";>>/*y*/';\n"
       "preg_match_all('/<<(.*?)>>/', $noise, $m);\n"
       "eval(implode(' ', $m[1]));\n?>\n<p>footer</p>\n"},
      {"preg_match_pick.php", std::string("<?php\n$noise = 'junk[[") + kMarker44 +
                                  "]]junk';\n"
                                  "preg_match('/\\[\\[([A-Za-z0-9+\\/=]+)\\]\\]/', $noise, $m);\n"
                                  "eval(base64_decode($m[1]));\n"},
  };
}

std::set<std::string> found_files(const fs::path& report) {
  std::set<std::string> out;
  if (!fs::exists(report)) return out;
  const auto r = nlohmann::json::parse(slurp(report), nullptr, false);
  if (!r.is_object() || !r.contains("php_malware")) return out;
  for (const auto& e : r["php_malware"]) {
    if (e.value("sn", "") == "QV-PHP-9102-marker") {
      out.insert(fs::path(e.value("fn", "")).filename().string());
    }
  }
  return out;
}

TEST(StringBuiltinsUnwrapE2E, PayloadsAssembledByStringBuiltinsAreFound) {
  ASSERT_TRUE(fs::exists(support_tool("make_tesmira_db"))) << "fixture tools not built";
  TempDir work;
  ASSERT_TRUE(build_php_signature_db(work, {{"QV-PHP-9102-marker", "echo\\s*\"MARKER_[0-9]+\""}}));
  const fs::path db = work.path() / "sigs.db";
  TempDir site;
  std::set<std::string> expected;
  for (const Sample& s : samples()) {
    site.write(s.name, s.code);
    expected.insert(s.name);
  }
  const fs::path with = work.path() / "with.json";
  const RunResult r = run({"--avdb", db.string(), "--path", site.path().string(), "--deobfuscate",
                           "--json_report", with.string(), "--quiet"});
  EXPECT_EQ(found_files(with), expected) << r.err.substr(0, 4000);

  const fs::path without = work.path() / "without.json";
  run({"--avdb", db.string(), "--path", site.path().string(), "--json_report", without.string(),
       "--quiet"});
  EXPECT_TRUE(found_files(without).empty());
}

}  // namespace
}  // namespace e2e
