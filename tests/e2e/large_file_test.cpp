// End-to-end runs on large files under a tight memory budget: a file whose scan fits what is
// left of the budget is scanned and its finding reported; one whose texts would outgrow it is
// that file's error, and the run goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/run_binary.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kShell = "<?php eval($_POST['x']);\n";

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

std::vector<std::string> php_malware(const fs::path& report) {
  std::vector<std::string> out;
  if (!fs::exists(report)) return out;
  const Json j = Json::parse(slurp(report), nullptr, false);
  if (!j.is_object() || !j.contains("php_malware")) return out;
  for (const auto& e : j["php_malware"]) out.push_back(e.value("fn", ""));
  return out;
}

// `size` bytes made of `line` repeated, cut to length, then `tail`.
std::string repeated(std::string_view line, std::size_t size, std::string_view tail) {
  std::string out;
  out.reserve(size + tail.size());
  while (out.size() < size) out.append(line);
  out.resize(size);
  out.append(tail);
  return out;
}

TEST(LargeFiles, ScannedWithinTheBudgetOrRefusedAsThatFilesError) {
  // A 100 MiB budget, of which start-up takes well under 1 MiB. A 27 MB text file needs its
  // bytes and 2.75 times its text (101 MB), which fits; four copies of it (108 MB) would not.
  // 12 MB of bytes that are no UTF-8 become a 36 MB text, which does not fit.
  constexpr std::size_t kText = 27'000'000;
  struct Case {
    const char* name;
    std::string content;
    bool fits;
  };
  const Case cases[] = {
      {"code.php",
       repeated(
           "<?php\nfunction total($items) { // sum\n  return array_sum($items) . 'x';\n}\n?>\n",
           kText, kShell),
       true},
      {"notes.txt", repeated("the quick harbour lantern rests by the meadow\n", kText, kShell),
       true},
      {"bytes.bin", repeated("\xFF", 12'000'000, ""), false},
  };
  for (const Case& c : cases) {
    TempDir work;
    const fs::path big = work.write(std::string("site/") + c.name, c.content);
    const fs::path small = work.write("site/a.php", kShell);
    const fs::path json = work.path() / "r.json";
    const RunResult r = run({"--path", (work.path() / "site").string(), "--memory", "100M",
                             "--size", "100M", "--json_report", json.string()});
    EXPECT_EQ(r.signal, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 2) << c.name << "\n" << r.err;
    EXPECT_FALSE(contains(r.err, "FATAL: Quorvane memory limit exceeded!")) << c.name;
    std::vector<std::string> found = php_malware(json);
    std::sort(found.begin(), found.end());
    std::vector<std::string> want{small.string()};
    if (c.fits) want.insert(want.begin(), big.string());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want) << c.name << "\n" << r.err;
    EXPECT_EQ(contains(r.err, "File too large for the memory budget"), !c.fits) << c.name << "\n"
                                                                                << r.err;
    EXPECT_EQ(contains(r.out, "Errors: 1"), !c.fits) << c.name << "\n" << r.out;
  }
}

}  // namespace
}  // namespace e2e
