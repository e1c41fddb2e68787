// Obfuscated samples whose payload only the interpreter's builtins can unwrap: AES-CBC under
// base64, a hex pack, a character table from range/array_flip/array_combine, serialised code
// pieces, rot13 over hex2bin and a chr table. Each payload calls a marker function that the
// test's own signature looks for; the raw files never spell it out.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tests/e2e/run_binary.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> make_marker_db(const TempDir& dir) {
  if (!fs::exists(support_tool("make_tesmira_db"))) return std::nullopt;
  dir.write("src/_FlexDBShe.txt",
            "qv_marker_(aes|hex|table|unser|rot|chr|bomb|flip|goto)\\s*\\(\n");
  const auto db = dir.path() / "db" / "sigs.db";
  fs::create_directories(db.parent_path());
  if (!build_signature_db(dir.path() / "src", db) || !fs::exists(db)) return std::nullopt;
  return db;
}

std::string hex(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Base64 of the AES-256-CBC ciphertext of `plain` under a zero-padded key, made by the
// openssl command line; empty when it is not installed.
std::string aes_base64(const TempDir& dir, const std::string& plain) {
  const auto in = dir.write("plain.txt", plain);
  const std::string key = hex("secret-key") + std::string(44, '0');
  const std::string cmd = "openssl enc -aes-256-cbc -a -A -K " + key + " -iv " +
                          hex("0123456789abcdef") + " -in '" + in.string() + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[256];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return {};
  return out;
}

std::string rot13(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 13) % 26);
  }
  return s;
}

// One entry of a PHP array literal: the character under its code, written as a string.
std::string fmt_entry(char c, std::size_t index) {
  const std::string ch = c == '\'' ? "\\'" : std::string(1, c);
  return "'" + ch + "' => '" + std::to_string(10 + index) + "', ";
}

TEST(DeobfuscateSamples, DataBuiltinsUnwrapEveryPayload) {
  TempDir dir;
  const auto db = make_marker_db(dir);
  ASSERT_TRUE(db) << "the fixture database could not be built";
  const std::string aes = aes_base64(dir, "qv_marker_aes(1);");
  if (aes.empty()) GTEST_SKIP() << "openssl missing";

  dir.write(
      "tree/aes.php",
      "<?php $k = 'secret-key'; $iv = '0123456789abcdef';\neval(openssl_decrypt(base64_decode('" +
          aes + "'), 'aes-256-cbc', $k, OPENSSL_RAW_DATA, $iv));\n");
  dir.write("tree/hex.php", "<?php eval(pack('H*', '" + hex("qv_marker_hex(1);") + "'));\n");
  dir.write("tree/table.php",
            "<?php $t = array_combine(range(0, 25), range('a', 'z'));\n$f = array_flip($t);\n"
            "$n = $t[$f['q']].$t[21].'_'.$t[12].$t[0].$t[17].$t[10].$t[4].$t[17].'_'"
            ".$t[19].$t[0].$t[1].$t[11].$t[4];\neval($n . '(1);');\n");
  dir.write("tree/unser.php",
            "<?php eval(implode('', unserialize('a:3:{i:0;s:7:\"qv_mark\";i:1;s:8:\"er_unser\";"
            "i:2;s:4:\"(1);\";}')));\n");
  dir.write("tree/rot.php",
            "<?php eval(str_rot13(hex2bin('" + hex(rot13("qv_marker_rot(1);")) + "')));\n");
  std::string codes;
  for (unsigned char c : std::string("qv_marker_chr(1);")) {
    codes += (codes.empty() ? "" : ", ") + std::to_string(c);
  }
  dir.write("tree/chr.php", "<?php eval(implode(array_map('chr', [" + codes + "])));\n");

  const auto json = dir.path() / "r.json";
  // Without the interpreter nothing gives the payloads away.
  const RunResult plain =
      run({"--avdb", db->string(), "--path", (dir.path() / "tree").string(), "-o", json.string()});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;

  const RunResult r = run({"--avdb", db->string(), "--path", (dir.path() / "tree").string(),
                           "--deobfuscate", "-o", json.string()});
  ASSERT_EQ(r.exit_code, 2) << r.err;
  const auto report = nlohmann::json::parse(slurp(json), nullptr, false);
  std::set<std::string> found;
  for (const auto& e : report["php_malware"]) {
    found.insert(fs::path(e.value("fn", "")).filename().string());
  }
  EXPECT_EQ(found, (std::set<std::string>{"aes.php", "hex.php", "table.php", "unser.php", "rot.php",
                                          "chr.php"}))
      << report.dump();
}

// A decoder table whose keys are numeric strings (array_flip makes them integer keys, as PHP
// does, so reading it by number finds them), and a payload reached only by a goto into an if
// body that never runs on its own.
TEST(DeobfuscateSamples, FlippedTablesAndGotoIntoIfUnwrap) {
  TempDir dir;
  const auto db = make_marker_db(dir);
  ASSERT_TRUE(db) << "the fixture database could not be built";
  const std::string marker = "qv_marker_flip(1);";
  std::string table;
  std::string order;
  std::string seen;
  for (char c : marker) {
    std::size_t at = seen.find(c);
    if (at == std::string::npos) {
      at = seen.size();
      seen.push_back(c);
      table += fmt_entry(c, at);
    }
    order += (order.empty() ? "" : ", ") + std::to_string(10 + at);
  }
  dir.write("tree/flip.php", "<?php $t = array_flip([" + table + "]);\n$s = '';\nforeach ([" +
                                 order + "] as $c) { $s .= $t[$c]; }\neval($s);\n");
  dir.write("tree/goto.php",
            "<?php $p = '" + hex("qv_marker_goto(1);") +
                "';\ngoto run;\nif (0) {\n  run: eval(pack('H*', $p));\n}\necho 'done';\n");
  const auto json = dir.path() / "r.json";
  const RunResult r = run({"--avdb", db->string(), "--path", (dir.path() / "tree").string(),
                           "--deobfuscate", "-o", json.string()});
  ASSERT_EQ(r.exit_code, 2) << r.err;
  const auto report = nlohmann::json::parse(slurp(json), nullptr, false);
  std::set<std::string> found;
  for (const auto& e : report["php_malware"]) {
    found.insert(fs::path(e.value("fn", "")).filename().string());
  }
  EXPECT_EQ(found, (std::set<std::string>{"flip.php", "goto.php"})) << report.dump();
}

// Oversized and deeply nested requests give false at once and the run goes on: the marker is
// reached only when every bomb answered false.
TEST(DeobfuscateSamples, BombsGiveFalseAndTheRunGoesOn) {
  TempDir dir;
  const auto db = make_marker_db(dir);
  ASSERT_TRUE(db) << "the fixture database could not be built";
  dir.write("tree/bomb.php",
            "<?php\n$a = array_fill(0, 1e12, 1);\n$b = pack('a999999999', 'x');\n"
            "$d = []; for ($i = 0; $i < 3000; $i++) { $d = [$d]; }\n$j = json_encode($d);\n"
            "$u = unserialize(str_repeat('a:1:{i:0;', 100000));\n"
            "$r = range(0, 1000000);\n"
            "if ($a === false && $b === false && $j === false && $u === false && $r === false) {\n"
            "  eval(pack('H*', '" +
                hex("qv_marker_bomb(1);") + "'));\n}\n");
  const auto json = dir.path() / "r.json";
  const RunResult r = run({"--avdb", db->string(), "--path", (dir.path() / "tree").string(),
                           "--deobfuscate", "-o", json.string()});
  ASSERT_EQ(r.signal, 0);
  ASSERT_EQ(r.exit_code, 2) << r.err;
  const auto report = nlohmann::json::parse(slurp(json), nullptr, false);
  ASSERT_EQ(report["php_malware"].size(), 1u) << report.dump();
}

}  // namespace
}  // namespace e2e
