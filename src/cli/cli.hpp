// The command line: one record with a field per option, parsed once at start-up.
// The option table lives in cli.cpp (the only translation unit that sees the parser library).
// A parsed `Cli` is a plain value: read it from any thread, copy it freely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

inline constexpr std::string_view kProgramName = "quorvane";

struct Cli {
  // Scan target and file selection (--path, --file and --listing exclude each other).
  std::optional<std::filesystem::path> path;
  std::optional<std::filesystem::path> file;
  std::optional<std::filesystem::path> listing;
  bool fast = false;
  bool all = false;
  bool smart = false;
  bool use_filters = false;
  std::optional<std::string> scan_extensions;  // --scan
  std::optional<std::string> skip_extensions;  // --skip
  std::optional<std::string> ignore_filenames;
  std::optional<std::string> only_filepaths;
  bool follow_symlinks = false;
  std::string max_size = "1048576";  // --size, a size text
  bool skip_halvexia_storage = false;
  bool skip_system_owner = false;
  bool ignore_quarantine = false;
  bool use_template_in_path = false;

  // Detection behaviour and engines.
  std::uint8_t mode = 2;
  bool deobfuscate = false;
  bool with_suspicious = false;
  bool use_heuristics = false;
  bool use_heuristics_suspicious = false;
  bool use_heuristics_ignore = false;
  bool detect_admin_tools = false;
  std::optional<std::filesystem::path> avdb;
  std::optional<std::filesystem::path> signatures;
  std::optional<std::filesystem::path> hyperscan_db;  // --hs
  bool disable_inline_verify = false;
  bool disable_prefilter = false;
  std::string max_decompress_size = "100M";
  std::string memory = "1G";
  std::uint64_t batch_size = 100;
  bool parallel = false;
  std::optional<std::uint64_t> jobs;

  // Reports, output and progress.
  std::optional<std::filesystem::path> json_report;
  bool json_stdout = false;
  std::optional<std::filesystem::path> csv_report;
  bool encode_b64_filenames = false;
  bool extended_report = false;
  bool no_html = false;
  std::string format = "text";
  bool quiet = false;
  bool verbose = false;
  std::optional<std::filesystem::path> progress_file;  // --progress
  std::optional<std::int32_t> shared_mem_progress;
  bool create_shared_mem = false;
  std::optional<std::string> detached;

  // Cloud and result cache.
  std::optional<std::string> cloud_assist;
  std::optional<std::string> debug_ca;
  std::string cloudscan_size = "650K";
  std::string cloudscan_max_elf_size = "100M";
  std::optional<std::string> cloud_instant_scan;  // falls back to CIS_URL
  std::optional<std::filesystem::path> dazozavod;
  std::string dazozavod_type = "SUSPICIOUS";
  std::optional<std::uint32_t> dazozavod_rescan_frequency;

  // Resident mode.
  bool resident = false;
  std::filesystem::path resident_dir = "/var/halvexia/tesmira/resident";
  std::uint64_t resident_stay_alive = 300;
  std::uint64_t resident_max_files = 500;
  std::filesystem::path resident_sensor_socket = "/var/run/sorrelmind/sensor.sock.2";
  bool scan_archive = false;
  std::string archive_max_size = "20M";
  std::uint64_t max_num_files_in_archive = 100;
  std::uint64_t archive_max_folders_count = 1000;

  // --path when given, else --file, else nothing (--listing is not a target path).
  std::optional<std::filesystem::path> scan_target() const;
  // --scan split at ",", pieces trimmed and lower-cased, empty pieces dropped; nothing when absent.
  std::optional<std::vector<std::string>> parse_scan_extensions() const;
  // --skip by the same rules; empty when absent.
  std::vector<std::string> parse_skip_extensions() const;
  // Comma-separated glob patterns, trimmed, case kept; empty when absent.
  std::vector<std::string> parse_ignore_filenames() const;
  std::vector<std::string> parse_only_filepaths() const;
};

// What parsing decided when it did not produce a record: text for standard output and standard
// error, and the process status (0 for help and version, 2 for usage errors).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

struct ParseResult {
  std::optional<Cli> cli;  // set when the run goes on
  ParseExit exit;          // meaningful only without `cli`
};

// Parses arguments (without the program name). `cis_url` is the value of the CIS_URL
// environment variable (nothing or empty: unset). Never throws, never exits.
ParseResult parse(const std::vector<std::string>& args, std::optional<std::string> cis_url);

// Parses the process command line; on help, version or a usage error writes the texts and ends
// the process (status 0 or 2). The cloud token's bytes in `argv` are masked once it is read.
Cli parse_or_exit(int argc, char** argv);

// Overwrites, in place, with 'x' of the same length, every argument text that the parser takes
// as the value of --cloud-assist, in every spelling it accepts ("--cloud-assist VALUE",
// "--cloud-assist=VALUE", "--cloud-assist= VALUE", and the same after a cluster of short flags
// such as "-q-cloud-assist=VALUE"). The arguments are read as the parser reads them: the value
// of another option is skipped whatever it looks like, and a "--" that is no value ends the
// options. The argument list is what every local user reads in /proc/PID/cmdline, and the
// token is a credential.
void mask_secret_arguments(int argc, char** argv) noexcept;

// Help text as `-h` (short) or `--help` (long) prints it.
std::string help_text(bool long_help);

}  // namespace cli
