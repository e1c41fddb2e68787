// Process entry: logging, the command line, the memory budget, then one normal scan on a thread
// of its own, the reports and the exit status (0 clean, 1 suspicious, 2 malware or usage error,
// 3 failure).
#include <pthread.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cli/cli.hpp"
#include "filters/text.hpp"
#include "pcre2_utils/pcre2_utils.hpp"
#include "program/detached.hpp"
#include "report/reports.hpp"
#include "scanner/config.hpp"
#include "scanner/result/result.hpp"
#include "scanner/scanner.hpp"
#include "shm_progress/shm_progress.hpp"
#include "utils/budget_allocator.hpp"
#include "utils/global_alloc/global_alloc.hpp"
#include "utils/log.hpp"
#include "utils/size.hpp"

namespace {

constexpr const char* kTarget = "quorvane";
constexpr std::size_t kScannerStackBytes = 256ull * 1024 * 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kDefaultMemoryLimit = 1024 * kMiB;
// Shown instead of the payload of a failed (panicked) scan thread.
constexpr const char* kPanicPlaceholder = "<panic payload>";

enum ExitStatus : int { kClean = 0, kFailure = 3 };

using scanner::ScannerError;
using scanner::config::ScanConfig;
using scanner::result::ScanResult;

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

// Detached mode (scan ID given by --detached): work directory, pid file, crash markers and the
// completion message. The report paths of the command line become the detached mode's.
// QUORVANE_DETACHED_ROOT and QUORVANE_SENSOR_SOCKET move the work root and the sensor socket
// for test installations; unset, the host product's paths apply.
using DetachedState = program::detached::DetachedMode;

std::optional<std::filesystem::path> path_from_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

std::expected<std::optional<DetachedState>, std::string> setup_detached(cli::Cli& cli) {
  if (!cli.detached) return std::optional<DetachedState>{};
  auto mode = DetachedState::create(*cli.detached, path_from_env("QUORVANE_DETACHED_ROOT"),
                                    path_from_env("QUORVANE_SENSOR_SOCKET"), cli.json_report,
                                    cli.csv_report);
  if (!mode) return std::unexpected(mode.error().message);
  cli.json_report = mode->json_report;
  cli.csv_report = mode->csv_report;
  mode->install_crash_handlers();
  return std::optional<DetachedState>(std::move(*mode));
}

void complete_detached(DetachedState state) {
  if (auto done = std::move(state).complete(); !done) {
    QV_ERROR(kTarget, "Failed to complete detached scan: {}", done.error().message);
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
  slot->writer = std::move(*writer);
  return slot;
}

void apply_memory_budget(const cli::Cli& cli) {
  auto parsed = utils::parse_size(cli.memory);
  const std::uint64_t limit = parsed ? *parsed : kDefaultMemoryLimit;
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
    QV_INFO(kTarget, "Quorvane v{} - Scanning files from listing {}", cli::kVersion,
            filters::text::quoted(config.listing->native()));
  } else {
    QV_INFO(kTarget, "Quorvane v{} - Scanning {}", cli::kVersion, config.scan_path.native());
  }
  const auto pcre = pcre2_utils::pcre2_version_info();
  if (pcre.jit_available) {
    QV_INFO(kTarget, "PCRE2 {}, JIT: enabled ({})", pcre.version, pcre.jit_target);
  } else {
    QV_INFO(kTarget, "PCRE2 {}, JIT: disabled", pcre.version);
  }
}

// The scan thread's input and outcome. `panicked` is set when the body ended by an exception.
struct ScanJob {
  std::optional<ScanConfig> config;
  std::optional<std::expected<ScanResult, ScannerError>> outcome;
  bool panicked = false;
};

void run_scan(ScanJob& job) {
  auto engine = scanner::Scanner::create(std::move(*job.config));
  job.config.reset();
  if (!engine) {
    QV_ERROR(kTarget, "Failed to initialize scanner: {}", engine.error().to_string());
    job.outcome = std::unexpected(engine.error());
    return;
  }
  auto result = engine->scan();
  // The engine is released before the result is handed back.
  { auto released = std::move(*engine); }
  job.outcome = std::move(result);
}

void* scan_thread_main(void* arg) {
  pthread_setname_np(pthread_self(), "scanner");
  auto& job = *static_cast<ScanJob*>(arg);
  try {
    run_scan(job);
  } catch (...) {
    job.panicked = true;
  }
  return nullptr;
}

// Runs the scan on the thread "scanner" (256 MiB stack) and waits for it.
std::expected<ScanResult, std::string> scan_on_thread(ScanConfig config) {
  ScanJob job;
  job.config = std::move(config);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kScannerStackBytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &scan_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    const std::string err = os_error_text(rc);
    QV_ERROR(kTarget, "Failed to spawn scanner thread: {}", err);
    return std::unexpected("Failed to spawn scanner thread: " + err);
  }
  pthread_join(thread, nullptr);
  if (job.panicked || !job.outcome) {
    QV_ERROR(kTarget, "Scanner thread panicked: {}", kPanicPlaceholder);
    return std::unexpected(std::string("Scanner thread panicked"));
  }
  if (!job.outcome->has_value()) return std::unexpected(job.outcome->error().to_string());
  return std::move(job.outcome->value());
}

int run_resident(const cli::Cli& /*cli*/) {
  QV_ERROR(kTarget, "Resident mode error: {}", "resident mode is not available in this build");
  return kFailure;
}

int run_normal_scan(cli::Cli cli) {
  // 1. Detached mode.
  auto detached = setup_detached(cli);
  if (!detached) {
    QV_ERROR(kTarget, "Failed to initialize detached mode: {}", detached.error());
    return kFailure;
  }

  // 2. Shared-memory progress.
  scanner::config::SharedShmProgress shm = setup_shm_progress(cli);

  // 3. Memory budget.
  apply_memory_budget(cli);

  // 4. Configuration.
  auto config = ScanConfig::from_cli(cli);
  if (!config) {
    QV_ERROR(kTarget, "Configuration error: {}", config.error().to_string());
    return kFailure;
  }

  // 5. Progress writer shared with the scan.
  if (shm) *config = ScanConfig::with_shm_progress(std::move(*config), shm);

  // 6. Start-up lines.
  log_startup_lines(*config);

  // 7./8. The scan on its own thread, and its outcome.
  const std::string scan_path = config->scan_path.string();
  const bool detect_admin_tools = config->detect_admin_tools;
  bool failed = false;
  ScanResult result;
  if (auto outcome = scan_on_thread(std::move(*config)); outcome) {
    result = std::move(*outcome);
    result.sanitize_admin_tools_detections(detect_admin_tools);
  } else {
    QV_ERROR(kTarget, "Scanner failed: {}", outcome.error());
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
    QV_ERROR(kTarget, "Failed to write reports: {}", reports.error().message);
    return kFailure;
  }
  if (failed) return kFailure;
  return result.exit_code();
}

}  // namespace

int main(int argc, char** argv) {
  utils::global_alloc::install();
  // A write to a closed pipe or socket fails with EPIPE, handled by the writer.
  std::signal(SIGPIPE, SIG_IGN);
  utils::log::init();
  cli::Cli cli = cli::parse_or_exit(argc, argv);
  try {
    if (cli.resident) return run_resident(cli);
    return run_normal_scan(std::move(cli));
  } catch (const std::exception& e) {
    // An internal fault on the main thread still ends as a failed run, not a crash.
    QV_ERROR(kTarget, "Internal error: {}", e.what());
  } catch (...) {
    QV_ERROR(kTarget, "Internal error: {}", kPanicPlaceholder);
  }
  return kFailure;
}
