/*
 * Feeds handwritten stat, io and status texts to the parsers, then runs the whole collection on
 * files in a temporary folder and on the live process. stat_line() supplies a stat line of full
 * length in which the name, utime and stime vary. Warnings are checked through a log sink that
 * gathers lines in a vector of the test.
 */
#include "proc_stats/proc_stats.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "utils/log.hpp"

namespace proc_stats {
namespace {

// "pid (name) state" followed by fields 4..; utime/stime are fields 14 and 15.
std::string stat_line(const std::string& name, const std::string& utime, const std::string& stime) {
  // The fields after stime are filler: the parser splits them off but never converts them to
  // numbers.
  return "1234 (" + name + ") S 1 1234 1234 0 -1 4194560 100 0 0 0 " + utime + " " + stime +
         " 0 0 20 0 1 0 12345 1000000 200 18446744073709551615\n";
}

TEST(ParseStat, Cases) {
  struct Case {
    std::string text;
    std::uint64_t utime, stime;
  };
  // The names with parentheses prove that reading starts after the last one. In the "bad" row the
  // valid stime of 50 is dropped too, because both numbers must parse.
  const Case kCases[] = {
      {stat_line("quorvane", "250", "50"), 250, 50},
      {stat_line("a) (b", "250", "50"), 250, 50},
      {stat_line("x ) ( y ) z", "+7", "3"), 7, 3},
      {stat_line("q", "bad", "50"), 0, 0},
      {"no parenthesis 1 2 3", 0, 0},
      {"1 (x) S 1 2 3", 0, 0},  // too few fields
  };
  for (const auto& c : kCases) {
    const CpuTimes t = parse_stat(c.text, 100);
    EXPECT_EQ(t.user_cpu_ticks, c.utime) << c.text;
    EXPECT_EQ(t.system_cpu_ticks, c.stime) << c.text;
  }
  const CpuTimes t = parse_stat(stat_line("a) (b", "250", "50"), 100);
  EXPECT_DOUBLE_EQ(t.user_cpu_secs, 2.5);
  EXPECT_DOUBLE_EQ(t.system_cpu_secs, 0.5);
  // A tick rate of 0 falls back to 100, so 250 ticks are again 2.5 seconds.
  EXPECT_DOUBLE_EQ(parse_stat(stat_line("q", "250", "50"), 0).user_cpu_secs, 2.5);
}

TEST(ParseStat, TooFewFieldsWarns) {
  std::vector<std::string> lines;
  utils::log::set_sink([&](utils::log::Level, std::string_view, std::string_view line) {
    lines.emplace_back(line);
  });
  parse_stat("1 (x) S 1 2 3", 100);
  // The sink refers to the local vector, so it has to be removed before the test returns,
  // including through a failed ASSERT below.
  utils::log::set_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // The four counted fields are S, 1, 2 and 3; the pid and the name come before the part that is
  // split.
  EXPECT_NE(lines[0].find(" WARN quorvane::proc_stats: /proc/self/stat has too few fields: 4"),
            std::string::npos)
      << lines[0];
}

TEST(ParseIo, Lines) {
  ProcStats s;
  // rchar appears twice and ends as 11, the later value. "x" leaves syscw at 0, and Read_bytes
  // with a capital letter is not a known key.
  parse_io(
      "rchar: 10\nwchar:20\r\nsyscr: +3\nsyscw: x\nread_bytes: 4096\nRead_bytes: 1\n"
      "write_bytes: 5\ncancelled_write_bytes: 6\nnocolon\nrchar: 11",
      s);
  EXPECT_EQ(s.rchar, 11u);
  EXPECT_EQ(s.wchar, 20u);
  EXPECT_EQ(s.syscr, 3u);
  EXPECT_EQ(s.syscw, 0u);
  EXPECT_EQ(s.read_bytes, 4096u);
  EXPECT_EQ(s.write_bytes, 5u);
  EXPECT_EQ(s.cancelled_write_bytes, 6u);
}

TEST(ParseStatusKb, Lines) {
  const std::string status = "Name:\tq\nVmHWM:\t  20480 kB\nVmRSS:\t  10240 kB\n";
  EXPECT_EQ(parse_status_kb(status, "VmHWM:"), 20480u);
  EXPECT_EQ(parse_status_kb(status, "VmRSS:"), 10240u);
  // The first line does not parse, so the second one decides, and its repeated unit is stripped
  // twice.
  EXPECT_EQ(parse_status_kb("VmRSS: junk kB\nVmRSS: 7 kBkB\n", "VmRSS:"), 7u);
  EXPECT_EQ(parse_status_kb("Name: x\n", "VmRSS:"), 0u);
}

TEST(Collect, FromFilesAndMissingIo) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/qv_procstats_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  // The temporary stream closes at the end of the statement, so the content is in the file before
  // it is read.
  std::ofstream(dir / "stat") << stat_line("a) (b", "250", "50");
  std::ofstream(dir / "status") << "VmHWM:\t  20480 kB\nVmRSS:\t  10240 kB\n";
  std::vector<std::string> lines;
  utils::log::set_sink([&](utils::log::Level, std::string_view, std::string_view line) {
    lines.emplace_back(line);
  });
  const ProcStats s = ProcStats::collect_from(dir / "stat", dir / "missing-io", dir / "status");
  utils::log::set_sink(nullptr);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(s.user_cpu_ticks, 250u);
  EXPECT_EQ(s.system_cpu_ticks, 50u);
  EXPECT_EQ(s.peak_rss_kb, 20480u);
  EXPECT_EQ(s.peak_rss_bytes, 20971520u);
  EXPECT_EQ(s.rss_kb, 10240u);
  EXPECT_EQ(s.rchar + s.wchar + s.syscr + s.syscw + s.read_bytes + s.write_bytes +
                s.cancelled_write_bytes,
            0u);
  // The one warning belongs to the missing io file; the stat and status files were read without
  // complaint.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Cannot read /proc/self/io — I/O stats will be zero"), std::string::npos);
}

TEST(Collect, OwnProcess) {
  const ProcStats s = ProcStats::collect();
  EXPECT_GT(s.rss_kb, 0u);
  // Both figures come from the same reading of the status file, so the resident size cannot have
  // grown past the peak in between.
  EXPECT_GE(s.peak_rss_kb, s.rss_kb);
  EXPECT_EQ(s.peak_rss_bytes, s.peak_rss_kb * 1024);
}

}  // namespace
}  // namespace proc_stats
