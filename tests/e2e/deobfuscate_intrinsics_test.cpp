// --deobfuscate seen from outside for the obfuscation forms that hide behind classes,
// callbacks, variable import, output buffering and regex replacement: a signature that
// matches only the decoded payload finds every sample, and none without the option.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/json_scan.hpp"
#include "tests/e2e/run_binary.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// base64 of echo "MARKER_Dn"; for n = 1..9
const char* const kPayload64[] = {
    "ZWNobyAiTUFSS0VSX0QxIjs=", "ZWNobyAiTUFSS0VSX0QyIjs=", "ZWNobyAiTUFSS0VSX0QzIjs=",
    "ZWNobyAiTUFSS0VSX0Q0Ijs=", "ZWNobyAiTUFSS0VSX0Q1Ijs=", "ZWNobyAiTUFSS0VSX0Q2Ijs=",
    "ZWNobyAiTUFSS0VSX0Q3Ijs=", "ZWNobyAiTUFSS0VSX0Q4Ijs=", "ZWNobyAiTUFSS0VSX0Q5Ijs="};

struct Sample {
  const char* file;
  std::string code;
};

std::vector<Sample> samples() {
  auto p = [](int n) { return std::string(kPayload64[n - 1]); };
  return {
      {"static_decoder.php",
       "<?php class Dec { static function d($s) { return base64_decode($s); } }\n"
       "eval(Dec::d('" +
           p(1) + "'));\n"},
      {"destructor_eval.php",
       "<?php class Z { public $c; function __construct($c) { $this->c = $c; }\n"
       "function __destruct() { eval(base64_decode($this->c)); } }\n$z = new Z('" +
           p(2) + "');\n"},
      {"preg_replace_e.php",
       "<?php preg_replace('/.*/e', 'eval(base64_decode(\"\\\\0\"));', '" + p(3) + "');\n"},
      {"preg_replace_callback.php",
       "<?php eval(preg_replace_callback('/[A-Za-z0-9+\\/=]+/', function ($m) {\n"
       "return base64_decode($m[0]); }, '" +
           p(4) + "'));\n"},
      {"array_map.php",
       "<?php $parts = array_map('base64_decode', ['" + p(5) + "']); eval($parts[0]);\n"},
      {"call_user_func_array.php",
       "<?php $f = 'as' . 'sert'; call_user_func_array($f, [base64_decode('" + p(6) +
           "')]);\n"
           "assert(true);\n"},
      {"parse_str_extract.php",
       "<?php parse_str('a=" + p(7) + "&f=base64_decode', $q); extract($q); eval($f($a));\n"},
      {"ob_capture.php",
       "<?php ob_start(); echo base64_decode('" + p(8) + "'); $c = ob_get_clean(); eval($c);\n"},
      {"usort_assert.php",
       "<?php $a = [base64_decode('" + p(9) + "'), '1;']; usort($a, 'assert'); assert(true);\n"},
  };
}

std::set<std::string> found_files(const fs::path& json) { return php_malware_file_names(json); }

TEST(DeobfuscateIntrinsicsE2E, SamplesUnwrapOnlyWithDeobfuscate) {
  ASSERT_TRUE(fs::exists(support_tool("make_tesmira_db"))) << "fixture tools not built";
  TempDir work;
  ASSERT_TRUE(build_php_signature_db(work, {{"QV-PHP-9201-marker", "echo\\s*\"MARKER_D[0-9]\""}}));
  const fs::path db = work.path() / "sigs.db";
  TempDir site;
  std::set<std::string> expected;
  for (const auto& s : samples()) {
    site.write(s.file, s.code);
    expected.insert(s.file);
  }
  const fs::path with_json = work.path() / "with.json";
  const auto with = run({"--avdb", db.string(), "--path", site.path().string(), "--deobfuscate",
                         "--json_report", with_json.string(), "--quiet"});
  EXPECT_EQ(found_files(with_json), expected) << with.err.substr(0, 4000);
  const fs::path without_json = work.path() / "without.json";
  const auto without = run({"--avdb", db.string(), "--path", site.path().string(), "--json_report",
                            without_json.string(), "--quiet"});
  const auto plain = found_files(without_json);
  for (const auto& f : plain) ADD_FAILURE() << "found without --deobfuscate: " << f;
}

// A replacement whose expression fails late from every start position of a subject the code
// builds: one search inside preg_replace cost minutes, past the run's deadline, and held an
// interpreter worker after the run had been given up (the process ended with the run still
// going). The search ends at the deadline with the run; the file beside it is found.
TEST(DeobfuscateIntrinsicsE2E, ReplacementSearchEndsWithTheRun) {
  TempDir work;
  ASSERT_TRUE(build_php_signature_db(work, {{"QV-PHP-9201-marker", "echo\\s*\"MARKER_D[0-9]\""}}));
  const fs::path db = work.path() / "sigs.db";
  TempDir site;
  site.write("late.php",
             "<?php $g = str_repeat('/*a', 5000) . '*/;'; $s = str_repeat($g, 40);\n"
             "$t = preg_replace('#/\\*([^*]|\\*[^/])*\\*/\\s*\\(#', '', $s . '#ZWNo/*x*/(byAi');\n"
             "eval(base64_decode(substr($t, strpos($t, '#') + 1)));\n");
  site.write("shell.php", "<?php eval(base64_decode('" + std::string(kPayload64[0]) + "'));\n");
  const fs::path json = work.path() / "r.json";
  const auto r = run({"--avdb", db.string(), "--path", site.path().string(), "--deobfuscate",
                      "--json_report", json.string(), "--jobs", "1"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(found_files(json), std::set<std::string>{"shell.php"});
  EXPECT_EQ(r.err.find("Interpreter runs still going at exit"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace e2e
