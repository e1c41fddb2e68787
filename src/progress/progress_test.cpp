/*
 * Checks the text helpers with fixed values, then drives whole Progress objects through a sink
 * that collects what would be drawn. Each collected string is one draw, so the number of strings
 * shows whether the throttle let an update through. Most tests run on the real clock and rely on
 * the first update being due at once; the one that needs exact intervals uses a clock moved by
 * hand. JSON output goes to a temporary directory and is read back.
 */
#include "progress/progress.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "progress/limits.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using progress::Progress;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Progress, TimeLeftFormats) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  };
  // Zero parts at the end are dropped, but a zero between hours and seconds stays, as in 3605.
  // Hours are not folded into days, so 90000 gives "25 h".
  const Case kCases[] = {{0, "0 s"},
                         {59, "59 s"},
                         {60, "1 m"},
                         {120, "2 m"},
                         {125, "2 m 5 s"},
                         {3599, "59 m 59 s"},
                         {3600, "1 h"},
                         {3660, "1 h 1 m"},
                         {3605, "1 h 0 m 5 s"},
                         {7322, "2 h 2 m 2 s"},
                         {90000, "25 h"}};
  for (const auto& c : kCases) EXPECT_EQ(progress::format_time_left(c.seconds), c.text);
}

TEST(Progress, ShownFileKeepsTheTail) {
  const std::string p60(60, 'a');
  // 61 bytes is the smallest size that gets shortened: 61 - 57 = 4, so exactly the four 'x' go.
  const std::string p61 = std::string(4, 'x') + std::string(57, 'b');
  EXPECT_EQ(progress::shown_file(p60), p60);
  EXPECT_EQ(progress::shown_file(p61), "..." + std::string(57, 'b'));
  // "é" is two bytes: a cut inside one moves forward to the next character.
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "\xc3\xa9";
  // 80 bytes put the cut at 23, the second byte of a character; it moves to 24 and 56 bytes
  // remain.
  const std::string shown = progress::shown_file(wide);
  EXPECT_EQ(shown, "..." + wide.substr(wide.size() - 56));
}

TEST(Progress, ConsoleLineShape) {
  // Neither a zero total nor a zero elapsed time may lead to a division.
  EXPECT_EQ(progress::render_line(0, 0, 0.0, "", 0, 0),
            "  0.0% [] 0 of 0. [Avg: 0.00 files/s Left: 0 s] [Mlw:0|0]");
  // 5 files in 2 s are 2.5 files/s, and the other 5 then take 2 s.
  EXPECT_EQ(progress::render_line(5, 10, 2.0, "/a.php", 1, 2),
            " 50.0% [/a.php] 5 of 10. [Avg: 2.50 files/s Left: 2 s] [Mlw:1|2]");
  EXPECT_EQ(progress::render_line(10, 10, 4.0, "x", 0, 0),
            "100.0% [x] 10 of 10. [Avg: 2.50 files/s Left: 0 s] [Mlw:0|0]");
  // Long lines are cut to 160 bytes.
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "\xe2\x82\xac";  // 60 bytes: shown unchanged
  const std::uint64_t big = 18446744073709551615ull;
  // The huge counts push the line past the limit. The cut falls among the digits near the end,
  // which are one byte each, so it need not move back and the size is exactly 160.
  const std::string line = progress::render_line(1, big, 1e-9, wide, big, big);
  EXPECT_EQ(line.size(), 160u);
  EXPECT_EQ(line.substr(0, 9), "  0.0% [\xe2");
}

// While the walk still finds files, the total is what is known so far and grows with it.
TEST(Progress, TotalGrowsWhileTheWalkGoesOn) {
  std::vector<std::string> drawn;
  Progress p(0, true, [&](std::string_view s) { drawn.emplace_back(s); });
  p.set_total(2);
  p.update_scan("/site/a.php");
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_NE(drawn[0].find("] 1 of 2. "), std::string::npos) << drawn[0];
  p.set_total(5);
  // One file was counted, yet the final line says 5 of 5, because done() draws the total and not
  // the count.
  p.done();
  EXPECT_NE(drawn.back().find("] 5 of 5. "), std::string::npos) << drawn.back();
}

TEST(Progress, FirstUpdateWritesFileAndDrawsAtOnce) {
  test_support::TempDir dir;
  const fs::path file = dir / "p.json";
  std::vector<std::string> drawn;
  Progress p(4, true, [&](std::string_view s) { drawn.emplace_back(s); });
  p.set_progress_file(file);
  p.update_scan("/site/first.php");
  ASSERT_EQ(drawn.size(), 1u);
  // The percentage is padded to five characters, hence the space before 25.0.
  EXPECT_EQ(drawn[0].rfind("\r 25.0% [/site/first.php] 1 of 4. [Avg: ", 0), 0u) << drawn[0];

  const std::string text = slurp(file);
  EXPECT_EQ(text.find(' '), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // ordered_json keeps the keys in the order of the text; the plain type sorts them and would hide
  // a wrong order in the file.
  const auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"current_file", "files_left", "files_total", "progress",
                                            "scan_speed", "stage", "started", "time_elapsed",
                                            "time_left", "updated"}));
  EXPECT_EQ(j["current_file"], "/site/first.php");
  EXPECT_EQ(j["files_left"], 3);
  EXPECT_EQ(j["files_total"], 4);
  EXPECT_EQ(j["progress"], 25.0);
  EXPECT_EQ(j["stage"], "scan");
  // Within the first second: no speed and no estimate yet.
  EXPECT_NE(text.find("\"scan_speed\":0.0"), std::string::npos) << text;
  EXPECT_EQ(j["time_left"], 0);
  EXPECT_EQ(j["time_elapsed"], 0);
  // A value this large shows seconds since 1970, not a reading of the steady clock, whose starting
  // point is arbitrary.
  EXPECT_GT(j["started"].get<double>(), 1.7e9);
  EXPECT_GE(j["updated"].get<double>(), j["started"].get<double>());

  // Throttled: the next update at once neither rewrites the file nor draws.
  p.update_scan("/site/second.php");
  EXPECT_EQ(drawn.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(slurp(file))["current_file"], "/site/first.php");

  // Raising a counter draws nothing by itself; the values appear with the next draw, here the one
  // from done().
  p.malware_findings++;
  p.other_findings += 2;
  p.done();
  EXPECT_FALSE(fs::exists(file));
  ASSERT_EQ(drawn.size(), 2u);
  EXPECT_EQ(drawn[1].back(), '\n');
  // second.php was throttled and never drawn, but its name was stored before the interval check,
  // so the final line has it.
  EXPECT_NE(drawn[1].find("100.0% [/site/second.php] 4 of 4."), std::string::npos) << drawn[1];
  EXPECT_NE(drawn[1].find("[Mlw:1|2]\n"), std::string::npos);
  p.done();  // the file is gone already: no error
}

// A clock that moves only when a test moves it.
std::atomic<Progress::Clock::rep> fake_ticks{0};
// The time source is a plain function pointer, which a capturing lambda cannot convert to, so the
// ticks live outside the test.
Progress::Clock::time_point fake_now() {
  return Progress::Clock::time_point(Progress::Clock::duration(fake_ticks.load()));
}
// The counter holds clock ticks, which may be finer than milliseconds, so the step is converted
// first.
void advance(std::chrono::milliseconds by) {
  fake_ticks += std::chrono::duration_cast<Progress::Clock::duration>(by).count();
}

TEST(Progress, ShorterLineClearsTheLongerOne) {
  std::vector<std::string> drawn;
  Progress p(
      2, true, [&](std::string_view s) { drawn.emplace_back(s); }, &fake_now);
  p.update_scan(fmt::format("/{}.php", std::string(50, 'x')));
  // Within the redraw interval the line stays; past it the next file is drawn.
  advance(progress::limits::kConsoleInterval / 2);
  // Only 50 ms after the first draw, so nothing is drawn; the next step brings it to 150 ms and
  // the update goes through.
  p.update_scan("/y");
  EXPECT_EQ(drawn.size(), 1u);
  advance(progress::limits::kConsoleInterval);
  p.update_scan("/y");
  ASSERT_EQ(drawn.size(), 2u);
  const std::size_t first_len = drawn[0].size() - 1;  // without the leading CR
  // The spaces have to cover the whole first line. The second CR returns from them and the third
  // is the one that starts every line.
  EXPECT_EQ(drawn[1].rfind(fmt::format("\r{}\r\r", std::string(first_len, ' ')), 0), 0u);
}

TEST(Progress, HiddenConsoleStillWritesTheFile) {
  test_support::TempDir dir;
  std::vector<std::string> drawn;
  Progress p(0, false, [&](std::string_view s) { drawn.emplace_back(s); });
  p.set_progress_file(dir / "p.json");
  p.update_scan("a");
  EXPECT_TRUE(fs::exists(dir / "p.json"));
  // The total is 0 although one file was counted; the percentage stays 0 instead of becoming
  // infinite.
  EXPECT_EQ(nlohmann::json::parse(slurp(dir / "p.json"))["progress"], 0.0);
  p.done();
  EXPECT_TRUE(drawn.empty());
  // Standard output of a test is no terminal.
  EXPECT_FALSE(Progress(1, false).console_on());
}

// With no console and no file, update_scan() does nothing but count, so this checks that 4 threads
// of 1000 calls lose no increment.
TEST(Progress, SharedByThreads) {
  Progress p(4000, false, [](std::string_view) {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) p.update_scan("f");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(p.files_done(), 4000u);
}

}  // namespace
