// Process entry: logging, the command line, the memory budget, then one normal
// scan on a thread of its own, the reports and the exit status (0 clean, 1
// suspicious, 2 malware or usage error, 3 failure).
#include <fcntl.h>
#include <malloc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/zip_archive_scanner.hpp"
#include "cli/cli.hpp"
#include "pcre2_utils/pcre2_utils.hpp"
#include "program/detached.hpp"
#include "program/resident.hpp"
#include "program/scan_config.hpp"
#include "program/scan_thread.hpp"
#include "report/reports.hpp"
#include "scanner/scanner.hpp"
#include "scanner_config/config.hpp"
#include "scanner_content/vm_dispatch.hpp"
#include "scanner_result/result.hpp"
#include "shm_progress/shm_progress.hpp"
#include "utils/budget_allocator.hpp"
#include "utils/log.hpp"
#include "utils/mutex.hpp"
#include "utils/text.hpp"
#include "utils/version.hpp"
#include "utils_global_alloc/global_alloc.hpp"

namespace {

constexpr const char *kTarget = "quorvane";
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kDefaultMemoryLimit = 1024 * kMiB;
// Start-up (signature database, prefilter, thread pools) needs this much before
// any file.
constexpr std::uint64_t kMinimumMemoryLimit = 64 * kMiB;

enum ExitStatus : int { kClean = 0, kFailure = 3 };

// Bytes kept at the top of each thread's heap when memory is freed (see main).
constexpr int kHeapTopPad = 4 << 20;

using scanner::config::ScanConfig;
using scanner::result::ScanResult;

// Detached mode (scan ID given by --detached): work directory, pid file, crash
// markers and the completion message. The report paths of the command line
// become the detached mode's. QUORVANE_DETACHED_ROOT and QUORVANE_SENSOR_SOCKET
// move the work root and the sensor socket for test installations; unset, the
// host product's paths apply.
using DetachedState = program::detached::DetachedMode;

std::optional<std::filesystem::path> path_from_env(const char *name) {
  const char *v = std::getenv(name);
  if (v == nullptr || *v == '\0')
    return std::nullopt;
  return std::filesystem::path(v);
}

utils::Result<std::optional<DetachedState>> setup_detached(cli::Cli &cli) {
  if (!cli.detached)
    return std::optional<DetachedState>{};
  auto mode = DetachedState::create(
      *cli.detached, path_from_env("QUORVANE_DETACHED_ROOT"),
      path_from_env("QUORVANE_SENSOR_SOCKET"), cli.json_report, cli.csv_report);
  if (!mode)
    return std::unexpected(std::move(mode.error()));
  cli.json_report = mode->json_report;
  cli.csv_report = mode->csv_report;
  mode->install_crash_handlers();
  return std::optional<DetachedState>(std::move(*mode));
}

void complete_detached(DetachedState state) {
  if (auto done = std::move(state).complete(); !done) {
    QV_ERROR(kTarget, "Failed to complete detached scan: {}",
             done.error().chain());
  }
}

// Shared-memory progress (--shared-mem-progress KEY, created with
// --create-shared-mem). A failure only costs the progress segment.
scanner::config::SharedShmProgress setup_shm_progress(const cli::Cli &cli) {
  if (!cli.shared_mem_progress)
    return nullptr;
  auto writer = shm_progress::ShmProgress::create(*cli.shared_mem_progress,
                                                  cli.create_shared_mem);
  if (!writer) {
    QV_WARN(kTarget, "Failed to initialize shared memory progress: {}",
            writer.error());
    return nullptr;
  }
  QV_INFO(kTarget, "Shared memory progress initialized: key={}",
          *cli.shared_mem_progress);
  auto slot = std::make_shared<scanner::config::ShmProgressSlot>();
  {
    utils::MutexLock lock(slot->mutex);
    slot->writer = std::move(*writer);
  }
  return slot;
}

void apply_memory_budget(std::uint64_t limit) {
  if (limit == UINT64_MAX)
    return;
  if (utils::ALLOCATOR.set_limit(limit)) {
    QV_INFO(kTarget, "Memory limit: {}MB (source: CLI --memory)", limit / kMiB);
  } else {
    QV_WARN(kTarget, "Cannot set memory limit to {}MB — already allocated {}MB",
            limit / kMiB, utils::ALLOCATOR.heap_in_use() / kMiB);
  }
}

void log_startup_lines(const ScanConfig &config) {
  if (config.listing) {
    QV_INFO(kTarget, "Quorvane v{} - Scanning files from listing {}",
            utils::kVersion, utils::debug_quoted(config.listing->native()));
  } else {
    QV_INFO(kTarget, "Quorvane v{} - Scanning {}", utils::kVersion,
            config.scan_path.native());
  }
  const auto pcre = pcre2_utils::pcre2_version_info();
  if (pcre.jit_available) {
    QV_INFO(kTarget, "PCRE2 {}, JIT: enabled ({})", pcre.version,
            pcre.jit_target);
  } else {
    QV_INFO(kTarget, "PCRE2 {}, JIT: disabled", pcre.version);
  }
}

// What a termination signal leaves to clean up; written before the handlers go
// in.
char g_progress_path[PATH_MAX] = {};
std::atomic<int> g_shm_segment{-1};

// SIGTERM, SIGINT, SIGHUP: the files being scanned are abandoned, the progress
// file and a segment this process created are removed, detached mode gets its
// done marker, and the status is 128 + the signal, so the host product can tell
// the scan ended. Signal-safe calls only.
extern "C" void on_termination_signal(int sig) {
  if (g_progress_path[0] != '\0') {
    // Only a progress record ('{'); anything else at the path was refused at
    // start.
    const int fd =
        ::open(g_progress_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd >= 0) {
      char c = 0;
      const bool ours = ::read(fd, &c, 1) == 1 && c == '{';
      ::close(fd);
      if (ours)
        ::unlink(g_progress_path);
    }
  }
  if (const int id = g_shm_segment.load(); id >= 0)
    ::shmctl(id, IPC_RMID, nullptr);
  program::detached::mark_done_on_signal();
  ::_exit(128 + sig);
}

void install_termination_handlers(
    const cli::Cli &cli, const scanner::config::SharedShmProgress &shm) {
  if (cli.progress_file &&
      cli.progress_file->native().size() < sizeof g_progress_path) {
    std::memcpy(g_progress_path, cli.progress_file->c_str(),
                cli.progress_file->native().size() + 1);
  }
  if (shm && cli.create_shared_mem) {
    utils::MutexLock lock(shm->mutex);
    if (shm->writer)
      g_shm_segment.store(shm->writer->segment_id());
  }
  struct sigaction sa {};
  sa.sa_handler = &on_termination_signal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP})
    ::sigaction(sig, &sa, nullptr);
}

// A report or progress path that would fail, or destroy what the scan is about,
// is refused before the scan rather than found after it.
std::optional<std::string> check_output_paths(const cli::Cli &cli) {
  namespace fs = std::filesystem;
  std::vector<fs::path> targets;
  for (const auto *t : {&cli.file, &cli.path, &cli.listing}) {
    if (*t)
      targets.push_back(**t);
  }
  const auto same_file = [](const fs::path &a, const fs::path &b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
           S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
  };
  const std::pair<const char *, const std::optional<fs::path> *> reports[] = {
      {"--json_report", &cli.json_report}, {"--csv_report", &cli.csv_report}};
  for (const auto &[option, path] : reports) {
    if (!*path)
      continue;
    const fs::path &p = **path;
    const std::string shown = utils::debug_quoted(p.native());
    if (p.empty())
      return fmt::format("{}: the report path is empty", option);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return fmt::format("{}: the report path {} is a folder", option, shown);
    }
    // The nearest existing ancestor must be a folder, or the parent can never
    // be made.
    fs::path up = p.parent_path();
    while (!up.empty() && ::stat(up.c_str(), &st) != 0 &&
           up != up.parent_path()) {
      up = up.parent_path();
    }
    if (!up.empty() && ::stat(up.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return fmt::format("{}: the folder of the report path {} cannot be made",
                         option, shown);
    }
    for (const auto &t : targets) {
      if (same_file(p, t)) {
        return fmt::format("{}: the report path {} is a scan target", option,
                           shown);
      }
    }
  }
  if (cli.progress_file) {
    const fs::path &p = *cli.progress_file;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      // Only a progress file (ours, from an earlier run) or an empty file may
      // be replaced.
      bool ours = S_ISREG(st.st_mode) && st.st_size == 0;
      if (S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < 65536) {
        std::ifstream in(p, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        ours = text.starts_with("{") &&
               text.find("\"files_total\"") != std::string::npos;
      }
      if (!ours) {
        return fmt::format("--progress: {} exists and is not a progress file",
                           utils::debug_quoted(p.native()));
      }
    }
  }
  return std::nullopt;
}

// The scan's outcome, filled on the scanner thread.
using ScanOutcome = std::optional<utils::Result<ScanResult>>;

using program::scan_config::ArchiveLimits;

// The archive bounds of the settings, announced.
std::optional<ArchiveLimits>
archive_limits(const program::scan_config::Settings &settings) {
  if (settings.archives) {
    const ArchiveLimits &l = *settings.archives;
    QV_INFO(
        kTarget,
        "Archive scanning enabled: max_size={}B, max_files={}, max_folders={}",
        l.max_size, l.max_files, l.max_folders);
  }
  return settings.archives;
}

// Results this small are written in far less memory than the scan used beside
// the engine.
constexpr std::size_t kSmallResultRecords = 1000;

// Whether the reports of `result` can be written while the engine still holds
// its memory: a small result, and at least half the budget free.
bool fits_beside_engine(const ScanResult &result) {
  std::size_t records = result.errors.size();
  for (int k = 0; k < scanner::detection::kDetectionKindCount; ++k) {
    records +=
        result.list_for(static_cast<scanner::detection::DetectionKind>(k))
            .size();
  }
  return records <= kSmallResultRecords &&
         utils::ALLOCATOR.remaining() >= utils::ALLOCATOR.heap_in_use();
}

// The engine's tables, kept until the process ends. The run is over and the
// process exits right after its reports: freeing every expression and table one
// by one would only add to the time of the run, and the system takes the memory
// back at once. The rest of the engine (its configuration with the progress
// outputs, the cloud client) is released as before, since releasing those has
// effects. Reachable from here, the tables are no leak.
std::shared_ptr<const void> *g_tables_kept_to_exit = nullptr;

void keep_to_exit(scanner::Scanner engine) {
  g_tables_kept_to_exit = new std::shared_ptr<const void>(engine.tables());
}

void run_scan(ScanConfig config, std::optional<ArchiveLimits> archives,
              ScanOutcome &outcome) {
  // The targets first, so that a streamed run can walk and read while the
  // engine is built. An archive hook is set only once the engine is there, so
  // with one no file is read early.
  auto engine = scanner::Scanner::create_targets(std::move(config));
  auto started = engine.start_scan(!archives.has_value());
  if (auto built = engine.build_engine(); !built) {
    started.abandon();
    QV_ERROR(kTarget, "Failed to initialize scanner: {}",
             built.error().chain());
    outcome = std::unexpected(built.error());
    return;
  }
  if (archives) {
    engine.set_archive_hook(
        archive::make_archive_hook(engine, archives->max_size,
                                   archives->max_files, archives->max_folders));
  }
  auto result = started.scan();
  if (result && fits_beside_engine(*result)) {
    keep_to_exit(std::move(engine));
  } else {
    // The engine is released before the result is handed back: the reports get
    // its memory.
    auto released = std::move(engine);
  }
  outcome = std::move(result);
}

// Runs the scan on the thread "scanner" and waits for it.
utils::Result<ScanResult>
scan_on_thread(ScanConfig config, std::optional<ArchiveLimits> archives) {
  ScanOutcome outcome;
  auto ran = program::run_on_scanner_thread(
      [&] { run_scan(std::move(config), archives, outcome); });
  if (!ran) {
    QV_ERROR(kTarget, "{}", ran.error().chain());
    // The panic text was logged just above: the failure line names only the
    // panic.
    const bool panicked = ran.error().is(utils::ErrorKind::ThreadPanic);
    return std::unexpected(
        panicked
            ? utils::Error(utils::ErrorKind::ThreadPanic, ran.error().message)
            : ran.error());
  }
  if (!outcome) {
    return std::unexpected(
        utils::Error(utils::ErrorKind::ThreadPanic, "Scanner thread panicked"));
  }
  if (!outcome->has_value())
    return std::unexpected(std::move(outcome->error()));
  return std::move(outcome->value());
}

int run_normal_scan(cli::Cli cli,
                    const program::scan_config::Settings &settings) {
  // 1. Detached mode.
  auto detached = setup_detached(cli);
  if (!detached) {
    QV_ERROR(kTarget, "Failed to initialize detached mode: {}",
             detached.error().chain());
    return kFailure;
  }

  // 2. Shared-memory progress.
  scanner::config::SharedShmProgress shm = setup_shm_progress(cli);

  // 3. Memory budget. A text that is no size gives 1 GiB here; the
  // configuration refuses it right after.
  const auto &memory = settings.memory;
  if (memory && *memory < kMinimumMemoryLimit) {
    QV_ERROR(kTarget,
             "Configuration error: --memory {} is below the minimum of {}MB",
             cli.memory, kMinimumMemoryLimit / kMiB);
    return kFailure;
  }
  apply_memory_budget(memory.value_or(kDefaultMemoryLimit));

  // 4. Configuration.
  auto config = program::scan_config::from_cli(cli, settings);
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
  if (shm)
    *config = ScanConfig::with_shm_progress(std::move(*config), shm);

  // 6. Start-up lines.
  log_startup_lines(*config);

  // 7./8. The scan on its own thread, and its outcome.
  const std::string scan_path = config->scan_path.string();
  const bool nothing_to_scan = config->no_root_exists ||
                               config->no_root_readable ||
                               config->no_root_scannable;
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
      result, report::ReportOptions{cli.json_report, cli.json_stdout,
                                    cli.csv_report, cli.encode_b64_filenames});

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
  if (failed)
    return kFailure;
  // Nothing was there to scan, or nothing could be read: a caller must not read
  // that as a clean result.
  if (nothing_to_scan)
    return kFailure;
  return result.exit_code();
}

} // namespace

int main(int argc, char **argv) {
  // A thread's heap grows a few pages at a time by default, each step a call
  // that takes the process's address-space lock for writing, which the page
  // faults of every other thread then wait for: over a thousand such steps in a
  // parallel scan of small files, while the engine is built beside it. Growing
  // (and keeping) a few MiB at a time makes them a few dozen.
  ::mallopt(M_TOP_PAD, kHeapTopPad);
  utils::global_alloc::install();
  // A write to a closed pipe or socket fails with EPIPE, handled by the writer.
  std::signal(SIGPIPE, SIG_IGN);
  utils::log::init();
  cli::Cli cli = cli::parse_or_exit(argc, argv);
  int status = kFailure;
  try {
    const auto settings = program::scan_config::read_settings(cli);
    status = cli.resident ? program::run_resident_mode_main(cli, settings)
                          : run_normal_scan(std::move(cli), settings);
  } catch (const std::exception &e) {
    // An internal fault on the main thread still ends as a failed run, not a
    // crash.
    QV_ERROR(kTarget, "Internal error: {}", e.what());
  } catch (...) {
    QV_ERROR(kTarget, "Internal error: {}", program::kPanicPlaceholder);
  }
  // An interpreter run abandoned by its file may still be going on a pool
  // worker: it must end before the statics it uses are destroyed.
  scanner::vm_dispatch::stop_runs_before_exit(status);
  return status;
}
