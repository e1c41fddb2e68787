/*
 * Runs the tracker against temporary directories and checks its files, its echoed lines and the
 * environment switch. Most tests build their own StateTracker with an Echoed sink, so output can
 * be inspected without touching standard error. The last two go through the free functions and the
 * process-wide tracker, capturing standard error instead. Those tests change environment variables
 * of the whole process and unset them again before they end.
 */
#include "state_tracker/state_tracker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using state_tracker::StateTracker;
using test_support::TempDir;

// A file that cannot be opened yields an empty string, so a content check on it fails without a
// separate existence check.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Collects the echoed text. The sink holds a pointer to this object, so it must outlive the
// tracker and stay where it is.
struct Echoed {
  std::string text;
  StateTracker::Echo sink() {
    return [this](std::string_view s) { text += s; };
  }
};

TEST(StateTracker, TraceSwitch) {
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  };
  // Each value other than "1" differs from it in one way, such as a leading zero or a trailing
  // space, to show that nothing is trimmed or parsed as a number.
  const Case kCases[] = {{nullptr, false}, {"1", true},   {"true", false}, {"01", false},
                         {"", false},      {"1 ", false}, {"0", false}};
  for (const auto& c : kCases) {
    if (c.value) {
      ::setenv(state_tracker::kTraceVariable, c.value, 1);
    } else {
      ::unsetenv(state_tracker::kTraceVariable);
    }
    EXPECT_EQ(state_tracker::trace_enabled(), c.on) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv(state_tracker::kTraceVariable);
}

// Drives one run through implicit closes, then checks the list file, the JSON, the table and the
// echo against each other.
TEST(StateTracker, StatesFilesAndSummary) {
  TempDir dir;
  Echoed echoed;
  {
    StateTracker t(dir.path(), echoed.sink());
    ASSERT_EQ(t.output_error(), "");
    // Ended at once by the next start_state, so it appears in the summaries with no files.
    t.start_state("file_discovery");
    t.start_state("file_scanning");
    t.start_file("/site/a.php");
    t.record_substate(0.5, "read_file");
    t.record_substate(0.25, "read_file");  // the later value wins
    t.record_substate(0.125, "normalization");
    t.start_file("/site/b.php");  // closes a.php
    t.end_file();
    t.record_substate(9.0, "pcre_matching");  // no file current: dropped by the next file
    t.start_file("/site/c.php");
    t.start_state("a/b");  // closes c.php and file_scanning
    t.finalize();
  }

  const std::string list = slurp(dir / "state_file_scanning_files.txt");
  EXPECT_EQ(list.rfind("# State: file_scanning\n# Duration: ", 0), 0u) << list;
  // Counts a.php, b.php and c.php; the last was still open when the state ended.
  EXPECT_NE(list.find("# Files: 3\n\n"), std::string::npos) << list;
  // The first blank line ends the header; adding 2 skips both newlines and lands on the first row.
  std::istringstream lines(list.substr(list.find("\n\n") + 2));
  std::string line;
  std::vector<std::string> rows;
  while (std::getline(lines, line)) rows.push_back(line);
  ASSERT_EQ(rows.size(), 3u);
  // Returns the tab-separated field with index n, counting from 0: seconds, path, then the JSON of
  // the sub-steps.
  const auto field = [](const std::string& row, int n) {
    std::istringstream in(row);
    std::string f;
    for (int i = 0; i <= n; ++i) std::getline(in, f, '\t');
    return f;
  };
  EXPECT_EQ(field(rows[0], 1), "/site/a.php");
  // Compared as parsed values, so the order of the keys in the text does not matter. The 0.25
  // shows that the second read_file replaced 0.5 rather than adding to it.
  EXPECT_EQ(nlohmann::json::parse(field(rows[0], 2)),
            nlohmann::json::parse(R"({"read_file":0.25,"normalization":0.125})"));
  EXPECT_EQ(field(rows[1], 2), "{}");
  EXPECT_EQ(field(rows[2], 1), "/site/c.php");
  // The 9.0 recorded between b.php and c.php must not turn up here.
  EXPECT_EQ(field(rows[2], 2), "{}");
  // The point stands seven places before the end: in "0.000012", of length 8, it is at index 1.
  EXPECT_EQ(field(rows[0], 0).find('.'), field(rows[0], 0).size() - 7);  // six decimals

  // A slash in a state's name becomes an underscore in its file name only.
  EXPECT_EQ(slurp(dir / "state_a_b_files.txt").rfind("# State: a/b\n", 0), 0u);

  const std::string json_text = slurp(dir / "state_summary.json");
  EXPECT_NE(json_text.back(), '\n');
  // Parsed into the ordered type so that the key order of the file survives for the check below.
  const auto summary = nlohmann::ordered_json::parse(json_text);
  EXPECT_GT(summary["total_duration"].get<double>(), 0.0);
  ASSERT_EQ(summary["states"].size(), 3u);
  const auto& scan = summary["states"]["file_scanning"];
  std::vector<std::string> keys;
  for (auto it = scan.begin(); it != scan.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"duration", "percentage", "files_count", "start_offset",
                                            "end_offset"}));
  EXPECT_EQ(scan["files_count"], 3);
  // The start offset is itself computed as end minus duration, so only floating-point rounding can
  // separate the two sides.
  EXPECT_NEAR(scan["end_offset"].get<double>() - scan["start_offset"].get<double>(),
              scan["duration"].get<double>(), 1e-9);
  // Checks the two-space indentation through the line that opens the states object.
  EXPECT_NE(json_text.find("\n  \"states\": {"), std::string::npos) << json_text;

  const std::string table = slurp(dir / "state_summary.txt");
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this string.
  EXPECT_EQ(table.rfind("=== QUORVANE STATE TIMING SUMMARY ===\nTotal duration: ", 0), 0u);
  EXPECT_NE(table.find("\n\nState                            Duration  Percent      Files\n" +
                       std::string(60, '-') + "\n"),
            std::string::npos)
      << table;
  // Rows in start order.
  const auto d = table.find("\nfile_discovery "), s = table.find("\nfile_scanning "),
             ab = table.find("\na/b ");
  ASSERT_NE(d, std::string::npos);
  // "a/b" comes first by name but started last, so its place after the others shows that the table
  // follows start time.
  EXPECT_LT(d, s);
  EXPECT_LT(s, ab);
  EXPECT_NE(table.find(std::string("s ") + "  "), std::string::npos);

  EXPECT_NE(echoed.text.find("[STATE] "), std::string::npos);
  EXPECT_NE(echoed.text.find("s: Starting 'file_scanning'\n"), std::string::npos);
  EXPECT_NE(echoed.text.find("s: Ended 'file_scanning' (duration: "), std::string::npos);
  EXPECT_NE(echoed.text.find("s, files: 3)\n"), std::string::npos);
  // The echo carries the same bytes as the table file, set off by one newline in front.
  EXPECT_NE(echoed.text.find("\n" + table), std::string::npos);
  EXPECT_NE(echoed.text.find("\nState trace written to: " + dir.path().native() + "\n"),
            std::string::npos);
}

// The file "one" belongs to the first "x". The second "x" has no files and replaces that record,
// so two states remain and the count is 0.
TEST(StateTracker, RepeatedStateKeepsTheLaterOne) {
  TempDir dir;
  Echoed echoed;
  StateTracker t(dir.path(), echoed.sink());
  t.start_state("x");
  t.start_file("one");
  t.start_state("y");
  t.start_state("x");
  t.finalize();
  const auto summary = nlohmann::json::parse(slurp(dir / "state_summary.json"));
  EXPECT_EQ(summary["states"].size(), 2u);
  EXPECT_EQ(summary["states"]["x"]["files_count"], 0);
}

TEST(StateTracker, FinalizeWithoutStates) {
  TempDir dir;
  Echoed echoed;
  StateTracker t(dir.path(), echoed.sink());
  t.finalize();
  const auto summary = nlohmann::json::parse(slurp(dir / "state_summary.json"));
  // With no states the member must still be an empty object, not null.
  EXPECT_TRUE(summary["states"].is_object());
  EXPECT_TRUE(summary["states"].empty());
  const std::string table = slurp(dir / "state_summary.txt");
  // The table then ends with its rule: 60 dashes and a newline make the last 61 characters.
  EXPECT_EQ(table.substr(table.size() - 61), std::string(60, '-') + "\n");
}

TEST(StateTracker, OutputDirectoryIsPrivateAndLinksAreNotFollowed) {
  TempDir dir;
  Echoed echoed;
  // Neither "a" nor "trace" exists yet, so the constructor has to create both levels.
  const fs::path fresh = dir / "a" / "trace";
  {
    StateTracker t(fresh, echoed.sink());
    EXPECT_EQ(t.output_error(), "");
  }
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask 07777 covers the special bits as well as the permissions, so this is an exact
  // comparison.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A planted link in place of a trace file is not followed.
  const fs::path victim = dir / "victim";
  std::ofstream(victim) << "keep";
  // The link bears the name finalize is about to write, and its target already has content that
  // would show any change.
  fs::create_symlink(victim, fresh / "state_summary.json");
  {
    StateTracker t(fresh, echoed.sink());
    t.finalize();
  }
  EXPECT_EQ(slurp(victim), "keep");
  // The blocked JSON file does not keep the text summary from being written; its mode gives group
  // and others nothing.
  ASSERT_EQ(::stat((fresh / "state_summary.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  struct Case {
    const char* name;
    fs::path dir;
  };
  // Its mode is set by chmod after creation, because the umask would take bits away from the mode
  // used at creation.
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  const fs::path linked = dir / "linked";
  // The target would be accepted under its own name, being a private directory of this user, so
  // the refusal below comes from the link alone.
  const fs::path target = dir / "target";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0700);
  fs::create_directory_symlink(target, linked);
  const Case kRefused[] = {
      {"world-writable", shared}, {"symbolic link", linked}, {"regular file", victim}};
  for (const auto& c : kRefused) {
    Echoed e;
    StateTracker t(c.dir, e.sink());
    EXPECT_NE(t.output_error(), "") << c.name;
    // Calls on a refused tracker must still go through quietly; the check after them shows that no
    // summary appeared in the directory.
    t.start_state("s");
    t.finalize();
    EXPECT_FALSE(fs::exists(c.dir / "state_summary.json")) << c.name;
    EXPECT_NE(e.text.find("refused"), std::string::npos) << c.name;
  }
}

TEST(StateTracker, FreeFunctionsFollowTheVariable) {
  TempDir dir;
  const fs::path out = dir / "out";
  ::setenv(state_tracker::kOutputVariable, out.c_str(), 1);
  ::setenv(state_tracker::kTraceVariable, "true", 1);
  // With the value "true" these calls return before a tracker is created, so the output directory
  // does not come into being either.
  state_tracker::start_state("off");
  state_tracker::finalize();
  EXPECT_FALSE(fs::exists(out));

  ::setenv(state_tracker::kTraceVariable, "1", 1);
  // The process-wide tracker has no sink and echoes to standard error, so capturing must begin
  // before the first traced call.
  testing::internal::CaptureStderr();
  // The first traced call in the process creates the tracker and fixes its directory, so the
  // output variable has to be set before it.
  state_tracker::start_state("on");
  state_tracker::start_file("f");
  state_tracker::record_substate(1.5, "read_file");
  state_tracker::end_file();
  state_tracker::end_state();
  state_tracker::finalize();
  const std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv(state_tracker::kTraceVariable);
  ::unsetenv(state_tracker::kOutputVariable);
  EXPECT_NE(err.find("Starting 'on'"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(out / "state_summary.json"));
  EXPECT_NE(slurp(out / "state_on_files.txt").find("\tf\t{\"read_file\":1.5}\n"),
            std::string::npos);
}

// A file's calls share the answer read when its scope began: a variable changed meanwhile
// takes effect from the next file on.
TEST(StateTracker, FileScopeReadsTheVariableOnceForItsFile) {
  // An earlier test in the same process may already have fixed the tracker's directory, so this
  // test judges by standard error and not by files.
  TempDir dir;
  ::setenv(state_tracker::kOutputVariable, (dir / "out").c_str(), 1);
  ::setenv(state_tracker::kTraceVariable, "1", 1);
  testing::internal::CaptureStderr();
  state_tracker::start_state("scoped");
  {
    const state_tracker::FileScope f("on-at-start");
    EXPECT_TRUE(f.on());
    ::unsetenv(state_tracker::kTraceVariable);
    // The variable is gone by now; the answer comes from the scope.
    EXPECT_TRUE(state_tracker::traced_here());
    state_tracker::record_substate(0.5, "read_file");
  }
  EXPECT_FALSE(state_tracker::traced_here());  // no scope: the variable itself
  {
    const state_tracker::FileScope f("off-at-start");
    EXPECT_FALSE(f.on());
    ::setenv(state_tracker::kTraceVariable, "1", 1);
    // The reverse case: the variable now says on, but the scope began while it was off.
    EXPECT_FALSE(state_tracker::traced_here());
    {
      // An inner scope reads afresh; the outer answer is back once it ends.
      const state_tracker::FileScope inner("inner");
      EXPECT_TRUE(inner.on());
    }
    state_tracker::record_substate(0.5, "read_file");
  }
  // Runs outside any scope with the variable set to "1", so it is traced and closes "scoped".
  state_tracker::end_state();
  const std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv(state_tracker::kTraceVariable);
  ::unsetenv(state_tracker::kOutputVariable);
  EXPECT_NE(err.find("Ended 'scoped'"), std::string::npos) << err;
  // The two files are "on-at-start" and "inner"; the scope that began with the trace off leaves no
  // record.
  EXPECT_NE(err.find("files: 2)"), std::string::npos) << err;
}

}  // namespace
