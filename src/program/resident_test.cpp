// The resident settings and the memory limit as start-up derives them from the options and the
// host configuration's values.
#include "program/resident.hpp"

#include <gtest/gtest.h>

#include "cli/cli.hpp"

namespace program {
namespace {

// The rows with a recognised host value pair it with the opposite option, so the result shows
// which of the two won.
TEST(ResidentStartup, AdminToolsFromTheHostConfiguration) {
  struct Case {
    std::optional<std::string> host;
    bool option;
    bool expected;
  };
  // "yes" with the option off stays off and "1" with it on stays on: neither text is read as a
  // truth value, so the option comes through unchanged.
  const Case cases[] = {
      {"TRUE", false, true},        {"true", false, true}, {"False", true, false},
      {"yes", false, false},        {"1", true, true},     {std::nullopt, true, true},
      {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    cli::Cli cli;
    cli.detect_admin_tools = c.option;
    EXPECT_EQ(resident_config_from(cli, scan_config::read_settings(cli), c.host).detect_admin_tools,
              c.expected)
        << c.host.value_or("(none)") << " " << c.option;
  }
}

// The numbers 7, 9, 3 and 4 all differ, so a value copied into the wrong field fails the test.
TEST(ResidentStartup, SettingsFromTheOptions) {
  cli::Cli cli;
  cli.resident_dir = "/spool";
  cli.resident_sensor_socket = "/run/s.sock";
  cli.resident_stay_alive = 7;
  cli.resident_max_files = 9;
  // Needed for the three bounds below: without it read_settings leaves the archive limits unset
  // and they never reach the daemon's settings.
  cli.scan_archive = true;
  cli.archive_max_size = "1M";
  cli.max_num_files_in_archive = 3;
  cli.archive_max_folders_count = 4;
  const auto c = resident_config_from(cli, scan_config::read_settings(cli), std::nullopt);
  EXPECT_EQ(c.upload_dir(), "/spool/in/upload-jobs");
  EXPECT_EQ(c.notify_dir(), "/spool/in/notify-jobs");
  EXPECT_EQ(c.output_dir(), "/spool/out");
  EXPECT_EQ(c.sensor_socket, "/run/s.sock");
  EXPECT_EQ(c.stay_alive_secs, 7u);
  EXPECT_EQ(c.max_files_per_notify, 9u);
  EXPECT_TRUE(c.scan_archive);
  EXPECT_EQ(c.archive_max_size, 1048576u);
  EXPECT_EQ(c.archive_max_files, 3u);
  EXPECT_EQ(c.archive_max_folders, 4u);
  EXPECT_FALSE(c.encode_b64_filenames);  // off unless the option is given
}

TEST(ResidentStartup, MemoryLimitSources) {
  const std::uint64_t cli_memory = 512ull << 20;
  struct Case {
    std::optional<std::string> user_scan_ram;
    std::uint64_t bytes;
    const char* source;
  };
  // "2048" counts as mebibytes and gives 2048 << 20 bytes. A value with its own unit is rejected
  // whole, not read as 2 MiB, and the 512 MiB of the option apply.
  const Case cases[] = {
      {"2048", 2048ull << 20, "MALWARE_SCAN_INTENSITY.user_scan_ram"},
      {"2G", 512ull << 20, "CLI --memory"},
      {std::nullopt, 512ull << 20, "CLI --memory"},
  };
  for (const auto& c : cases) {
    const auto m = resident_memory_limit(cli_memory, c.user_scan_ram);
    EXPECT_EQ(m.bytes, c.bytes);
    // The source is checked as well, since the start-up log names it beside the limit.
    EXPECT_EQ(m.source, c.source);
  }
}

}  // namespace
}  // namespace program
