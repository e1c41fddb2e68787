// The signature engine seen from outside: built-in set, database errors, the compiled cache.
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/run_binary.hpp"
#include "tests/support/tesmira_writer.hpp"

namespace e2e {
namespace {

// Checks how the scanner loads signatures by running it and searching its output for exact log
// lines. Databases come from two sources: make_db() calls the external tool on expression lists,
// while the damage test builds files in memory and overrides single lines. The tests cover the
// built-in set, databases that must end the run with exit code 3, and a cache that the first run
// writes beside the database and the second run loads. The wording of the log lines is therefore
// part of what is tested.
bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Builds a database with the make_tesmira_db tool from expression lists of our own.
std::optional<std::filesystem::path> make_db(const TempDir& dir) {
  // Returns nullopt if the tool is absent, fails or leaves no file, and the caller decides what
  // that means: one test drops its truncated case, the cache test fails.
  const auto tool = std::filesystem::path(QV_BINARY_DIR) / "tests/support/make_tesmira_db";
  if (!std::filesystem::exists(tool)) return std::nullopt;
  dir.write("src/_FlexDBShe.txt", "qv_e2e_evil\\s*\\(\nqv_e2e_other_[0-9]+\n");
  dir.write("src/_JSVirSig.txt", "qv_e2e_js_miner\\.start\n");
  const auto db = dir.path() / "db" / "sigs.db";
  std::filesystem::create_directories(db.parent_path());
  // Single quotes keep spaces in the paths intact; a path that itself held a single quote would
  // break the command.
  const std::string cmd = "'" + tool.string() + "' '" + (dir.path() / "src").string() + "' '" +
                          db.string() + "' --auto-names > /dev/null";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  if (!std::filesystem::exists(db)) return std::nullopt;
  return db;
}

TEST(SignaturesE2E, BuiltInSetWhenNoDatabaseIsNamed) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "empty");
  // No --avdb is given and the tree is empty, so the log lines show that the signatures are loaded
  // and compiled even with nothing to scan.
  const auto r = run({"--path", (dir.path() / "empty").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Using built-in signatures")) << r.err;
  EXPECT_TRUE(has(r.err, "Loaded 15 built-in signatures")) << r.err;
  EXPECT_TRUE(has(r.err, "Malware signatures: 15 (compiled: 15)")) << r.err;
  EXPECT_TRUE(has(r.err, "PCRE2 10.")) << r.err;
  EXPECT_TRUE(has(r.err, ", JIT: ")) << r.err;
}

TEST(SignaturesE2E, UnloadableDatabasesExitThree) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "tree");
  const auto good = make_db(dir);
  std::vector<std::pair<std::string, std::string>> files = {
      {"garbage.db", "this is not a database"},
      {"empty.db", ""},
  };
  if (good) {
    const std::string bytes = slurp(*good);
    // Half of a valid file starts like a real database, unlike the garbage case, so loading has to
    // notice the missing rest.
    files.emplace_back("truncated.db", bytes.substr(0, bytes.size() / 2));
  }
  std::vector<std::string> paths = {"/nonexistent"};
  for (const auto& [name, content] : files) paths.push_back(dir.write(name, content).string());
  for (const auto& p : paths) {
    const auto r = run({"--avdb", p, "--path", (dir.path() / "tree").string()});
    // Checked apart from the exit code, so that a crash on bad bytes is told from an orderly
    // refusal.
    EXPECT_EQ(r.signal, 0) << p;
    EXPECT_EQ(r.exit_code, 3) << p << "\n" << r.err;
    EXPECT_TRUE(has(r.err, "Failed to load signature database from \"" + p + "\"")) << r.err;
  }
}

TEST(SignaturesE2E, UnloadableDatabaseLinesShowTheirCauses) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "tree");
  struct Case {
    std::string name;
    std::string content;  // empty name: a path that does not exist
    std::string cause;
  };
  // Every expression gets a name, so the database is consistent and each damaged case differs from
  // it in one line only.
  test_support::TesmiraDb sound;
  sound.sections[2] = {"qv_e2e_damage_one", "qv_e2e_damage_two"};
  sound.sections[8] = {"qv_e2e_damage_js"};
  for (const auto& e : {"qv_e2e_damage_one", "qv_e2e_damage_two", "qv_e2e_damage_js"}) {
    test_support::add_name(sound, e, std::string("QV-E2E-1-") + e);
  }
  auto damaged = [&](int line, std::string text) {
    // Works on a copy, so damage from one case does not reach the next.
    test_support::TesmiraDb d = sound;
    d.line_overrides[line] = std::move(text);
    return test_support::build_file(d);
  };
  const Case cases[] = {
      {"garbage.db", "this is not a database", ": Base64 decode failed: "},
      {"", "", ": Failed to read \""},
      {"section.db", damaged(8, "n0t-base64"),
       ": Invalid database format: section _JSVirSig does not decode"},
      {"checksum.db",
       damaged(2, test_support::encode_section({"qv_e2e_damage_one", "qv_e2e_damage_twx"})),
       ": Invalid database format: section _FlexDBShe does not match its checksums: 1 expression "
       "matches no name-table key and 1 name-table key matches no expression; a key is the "
       "CRC-32 of its expression's text"},
      {"nothing.db", test_support::build_file(test_support::TesmiraDb{}),
       ": Invalid database format: the database holds no signatures"},
  };
  for (const auto& c : cases) {
    // The unnamed case points to none.db, which is never written, so the cause must be the failed
    // read.
    const std::string p =
        c.name.empty() ? (dir.path() / "none.db").string() : dir.write(c.name, c.content).string();
    const auto r = run({"--avdb", p, "--path", (dir.path() / "tree").string()});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_TRUE(has(
        r.err, "Scanner failed: Failed to load signature database from \"" + p + "\"" + c.cause))
        << r.err;
    EXPECT_TRUE(has(r.err, "ERROR")) << r.err;
  }
}

TEST(SignaturesE2E, FirstRunWritesTheCacheSecondRunUsesIt) {
  TempDir dir;
  const auto db = make_db(dir);
  ASSERT_TRUE(db) << "the fixture database could not be built";
  // The space before the parenthesis is matched by the \s* in the first expression of make_db().
  dir.write("tree/a.php", "<?php qv_e2e_evil ( 1 );\n");
  const std::vector<std::string> args = {"--avdb", db->string(), "--path",
                                         (dir.path() / "tree").string()};
  const auto cache = db->parent_path() / "sigs.cache.db";
  const auto first = run(args);
  // A detection: not a clean exit, not a failure.
  EXPECT_NE(first.exit_code, 0) << first.err;
  EXPECT_NE(first.exit_code, 3) << first.err;
  EXPECT_TRUE(has(first.err, "Generated cache: 2 patterns at \"" + cache.string() + "\""))
      << first.err;
  EXPECT_TRUE(std::filesystem::exists(cache));
  EXPECT_TRUE(has(first.out, "PHP Malware: 1")) << first.out;

  // The arguments are unchanged; only the cache file left by the first run makes this one take the
  // other path.
  const auto second = run(args);
  EXPECT_EQ(second.exit_code, first.exit_code) << second.err;
  EXPECT_TRUE(has(second.err, "Loaded validated cache from \"" + cache.string() + "\""))
      << second.err;
  EXPECT_TRUE(has(second.err, "(from_cache: true)")) << second.err;
  EXPECT_FALSE(has(second.err, "Generated cache")) << second.err;
  EXPECT_TRUE(has(second.out, "PHP Malware: 1")) << second.out;
  // The summary reports what the database holds, however it was loaded.
  const std::regex figure(R"(Malware signatures: (\d+) \(compiled: (\d+)\))");
  // The matches hold iterators into first.err and second.err, so both strings must outlive them.
  std::smatch a, b;
  ASSERT_TRUE(std::regex_search(first.err, a, figure)) << first.err;
  ASSERT_TRUE(std::regex_search(second.err, b, figure)) << second.err;
  // str(0) is the whole matched text, so both the total and the compiled count must agree between
  // the runs. Checking the total of 5 on the first run then covers the second too.
  EXPECT_EQ(a.str(0), b.str(0));
  EXPECT_EQ(a.str(1), "5");
}

}  // namespace
}  // namespace e2e
