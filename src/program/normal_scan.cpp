#include "program/normal_scan.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "archive/zip_archive_scanner.hpp"
#include "cli/cli.hpp"
#include "pcre2_utils/pcre2_utils.hpp"
#include "program/detached.hpp"
#include "program/output_paths.hpp"
#include "program/scan_thread.hpp"
#include "program/signals.hpp"
#include "report/reports.hpp"
#include "scanner/scanner.hpp"
#include "scanner_config/config.hpp"
#include "scanner_result/result.hpp"
#include "shm_progress/shm_progress.hpp"
#include "utils/budget_allocator.hpp"
#include "utils/log.hpp"
#include "utils/mutex.hpp"
#include "utils/text.hpp"
#include "utils/version.hpp"

namespace program {
namespace {

constexpr const char* kTarget = "quorvane";
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kDefaultMemoryLimit = 1024 * kMiB;
// Start-up (signature database, prefilter, thread pools) needs this much before any file.
constexpr std::uint64_t kMinimumMemoryLimit = 64 * kMiB;

enum ExitStatus : int { kFailure = 3 };

using scan_config::ArchiveLimits;
using scanner::config::ScanConfig;
using scanner::result::ScanResult;

// Detached mode (scan ID given by --detached): work directory, pid file, crash markers and the
// completion message. The report paths of the command line become the detached mode's.
// QUORVANE_DETACHED_ROOT and QUORVANE_SENSOR_SOCKET move the work root and the sensor socket
// for test installations; unset, the host product's paths apply.
using DetachedState = detached::DetachedMode;

std::optional<std::filesystem::path> path_from_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

utils::Result<std::optional<DetachedState>> setup_detached(cli::Cli& cli) {
  if (!cli.detached) return std::optional<DetachedState>{};
  auto mode = DetachedState::create(*cli.detached, path_from_env("QUORVANE_DETACHED_ROOT"),
                                    path_from_env("QUORVANE_SENSOR_SOCKET"), cli.json_report,
                                    cli.csv_report);
  if (!mode) return std::unexpected(std::move(mode.error()));
  cli.json_report = mode->json_report;
  cli.csv_report = mode->csv_report;
  // Report paths of the command line are cleared too, before a crash could leave `done` beside
  // an earlier run's report there; but only paths the run may write at all: one that is a scan
  // target is refused as a configuration error further on, and must survive that.
  if (!check_output_paths(cli)) {
    if (auto cleared = mode->clear_reports(); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
  }
  mode->install_crash_handlers();
  return std::optional<DetachedState>(std::move(*mode));
}

void complete_detached(DetachedState state) {
  if (auto done = std::move(state).complete(); !done) {
    QV_ERROR(kTarget, "Failed to complete detached scan: {}", done.error().chain());
  }
}

// Shared-memory progress (--shared-mem-progress KEY, created with --create-shared-mem). A
// failure only costs the progress segment.
scanner::config::SharedShmProgress setup_shm_progress(const cli::Cli& cli) {
  if (!cli.shared_mem_progress) return nullptr;
  auto writer = shm_progress::ShmProgress::create(*cli.shared_mem_progress, cli.create_shared_mem);
  if (!writer) {
    QV_WARN(kTarget, "Failed to initialize shared memory progress: {}", writer.error());
    return nullptr;
  }
  QV_INFO(kTarget, "Shared memory progress initialized: key={}", *cli.shared_mem_progress);
  auto slot = std::make_shared<scanner::config::ShmProgressSlot>();
  {
    utils::MutexLock lock(slot->mutex);
    slot->writer = std::move(*writer);
  }
  return slot;
}

void apply_memory_budget(std::uint64_t limit) {
  if (limit == UINT64_MAX) return;
  if (utils::ALLOCATOR.set_limit(limit)) {
    QV_INFO(kTarget, "Memory limit: {}MB (source: CLI --memory)", limit / kMiB);
  } else {
    QV_WARN(kTarget, "Cannot set memory limit to {}MB — already allocated {}MB", limit / kMiB,
            utils::ALLOCATOR.heap_in_use() / kMiB);
  }
}

void log_startup_lines(const ScanConfig& config) {
  if (config.listing) {
    QV_INFO(kTarget, "Quorvane v{} - Scanning files from listing {}", utils::kVersion,
            utils::debug_quoted(config.listing->native()));
  } else {
    QV_INFO(kTarget, "Quorvane v{} - Scanning {}", utils::kVersion, config.scan_path.native());
  }
  const auto pcre = pcre2_utils::pcre2_version_info();
  if (pcre.jit_available) {
    QV_INFO(kTarget, "PCRE2 {}, JIT: enabled ({})", pcre.version, pcre.jit_target);
  } else {
    QV_INFO(kTarget, "PCRE2 {}, JIT: disabled", pcre.version);
  }
}

// The scan's outcome, filled on the scanner thread.
using ScanOutcome = std::optional<utils::Result<ScanResult>>;

// The archive bounds of the settings, announced.
std::optional<ArchiveLimits> archive_limits(const scan_config::Settings& settings) {
  if (settings.archives) {
    const ArchiveLimits& l = *settings.archives;
    QV_INFO(kTarget, "Archive scanning enabled: max_size={}B, max_files={}, max_folders={}",
            l.max_size, l.max_files, l.max_folders);
  }
  return settings.archives;
}

// Results this small are written in far less memory than the scan used beside the engine.
constexpr std::size_t kSmallResultRecords = 1000;

// Whether the reports of `result` can be written while the engine still holds its memory: a
// small result, and at least half the budget free.
bool fits_beside_engine(const ScanResult& result) {
  std::size_t records = result.errors.size();
  for (int k = 0; k < scanner::detection::kDetectionKindCount; ++k) {
    records += result.list_for(static_cast<scanner::detection::DetectionKind>(k)).size();
  }
  return records <= kSmallResultRecords &&
         utils::ALLOCATOR.remaining() >= utils::ALLOCATOR.heap_in_use();
}

// The engine's tables, kept until the process ends. The run is over and the process exits
// right after its reports: freeing every expression and table one by one would only add to the
// time of the run, and the system takes the memory back at once. The rest of the engine (its
// configuration with the progress outputs, the cloud client) is released as before, since
// releasing those has effects. Reachable from here, the tables are no leak.
std::shared_ptr<const void>* g_tables_kept_to_exit = nullptr;

void keep_to_exit(scanner::Scanner engine) {
  g_tables_kept_to_exit = new std::shared_ptr<const void>(engine.tables());
}

void run_scan(ScanConfig config, std::optional<ArchiveLimits> archives, ScanOutcome& outcome) {
  // The targets first, so that a streamed run can walk and read while the engine is built.
  // An archive hook is set only once the engine is there, so with one no file is read early.
  auto engine = scanner::Scanner::create_targets(std::move(config));
  auto started = engine.start_scan(!archives.has_value());
  if (auto built = engine.build_engine(); !built) {
    started.abandon();
    QV_ERROR(kTarget, "Failed to initialize scanner: {}", built.error().chain());
    outcome = std::unexpected(built.error());
    return;
  }
  if (archives) {
    engine.set_archive_hook(archive::make_archive_hook(engine, archives->max_size,
                                                       archives->max_files, archives->max_folders));
  }
  auto result = started.scan();
  if (result && fits_beside_engine(*result)) {
    keep_to_exit(std::move(engine));
  } else {
    // The engine is released before the result is handed back: the reports get its memory.
    auto released = std::move(engine);
  }
  outcome = std::move(result);
}

// Runs the scan on the thread "scanner" and waits for it.
utils::Result<ScanResult> scan_on_thread(ScanConfig config, std::optional<ArchiveLimits> archives) {
  ScanOutcome outcome;
  auto ran = run_on_scanner_thread([&] { run_scan(std::move(config), archives, outcome); });
  if (!ran) {
    QV_ERROR(kTarget, "{}", ran.error().chain());
    // The panic text was logged just above: the failure line names only the panic.
    const bool panicked = ran.error().is(utils::ErrorKind::ThreadPanic);
    return std::unexpected(
        panicked ? utils::Error(utils::ErrorKind::ThreadPanic, ran.error().message) : ran.error());
  }
  if (!outcome) {
    return std::unexpected(utils::Error(utils::ErrorKind::ThreadPanic, "Scanner thread panicked"));
  }
  if (!outcome->has_value()) return std::unexpected(std::move(outcome->error()));
  return std::move(outcome->value());
}

}  // namespace

int run_normal_scan(cli::Cli cli, const scan_config::Settings& settings) {
  // 1. Detached mode.
  auto detached = setup_detached(cli);
  if (!detached) {
    QV_ERROR(kTarget, "Failed to initialize detached mode: {}", detached.error().chain());
    return kFailure;
  }

  // 2. Shared-memory progress.
  scanner::config::SharedShmProgress shm = setup_shm_progress(cli);

  // 3. Memory budget. A text that is no size gives 1 GiB here; the configuration refuses it
  // right after.
  const auto& memory = settings.memory;
  if (memory && *memory < kMinimumMemoryLimit) {
    QV_ERROR(kTarget, "Configuration error: --memory {} is below the minimum of {}MB", cli.memory,
             kMinimumMemoryLimit / kMiB);
    return kFailure;
  }
  apply_memory_budget(memory.value_or(kDefaultMemoryLimit));

  // 4. Configuration.
  auto config = scan_config::from_cli(cli, settings);
  if (!config) {
    QV_ERROR(kTarget, "Configuration error: {}", config.error().chain());
    return kFailure;
  }

  if (auto bad = check_output_paths(cli)) {
    QV_ERROR(kTarget, "Configuration error: {}", *bad);
    return kFailure;
  }

  install_termination_handlers(cli, shm);

  // 5. Progress writer shared with the scan.
  if (shm) *config = ScanConfig::with_shm_progress(std::move(*config), shm);

  // 6. Start-up lines.
  log_startup_lines(*config);

  // 7./8. The scan on its own thread, and its outcome.
  const std::string scan_path = config->scan_path.string();
  const bool nothing_to_scan =
      config->no_root_exists || config->no_root_readable || config->no_root_scannable;
  const bool detect_admin_tools = config->detect_admin_tools;
  bool failed = false;
  ScanResult result;
  auto archives = archive_limits(settings);
  if (auto outcome = scan_on_thread(std::move(*config), archives); outcome) {
    result = std::move(*outcome);
    result.sanitize_admin_tools_detections(detect_admin_tools);
  } else {
    QV_ERROR(kTarget, "Scanner failed: {}", outcome.error().chain());
    failed = true;
    result = ScanResult::error_result(scan_path, "");
  }

  // 9. Reports, also after a failure.
  auto reports = report::write_reports(
      result, report::ReportOptions{cli.json_report, cli.json_stdout, cli.csv_report,
                                    cli.encode_b64_filenames});

  // 10. Completion.
  if (detached->has_value()) {
    complete_detached(std::move(**detached));
  } else if (!cli.json_stdout) {
    result.print_summary();
  }

  // 11.-13. Exit status.
  if (!reports) {
    QV_ERROR(kTarget, "Failed to write reports: {}", reports.error().chain());
    return kFailure;
  }
  if (failed) return kFailure;
  // Nothing was there to scan, or nothing could be read: a caller must not read that as a
  // clean result.
  if (nothing_to_scan) return kFailure;
  return result.exit_code();
}

}  // namespace program
