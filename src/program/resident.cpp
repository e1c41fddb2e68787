/*
 * Brings the daemon up step by step, then blocks until its loop ends. The options become the
 * daemon's settings and the scanner's configuration, the engine is built from the latter on its
 * own thread, and the memory limit follows once the engine's heap is in place. The job scan
 * function ties engine and settings together and goes to the daemon loop with the reporter and a
 * stop flag, which the signal thread sets. A refused configuration, a failed engine or a failed
 * loop ends in status 3, while a missing reporter or failed signal set-up only logs a warning.
 */
#include "program/resident.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>

#include "cli/cli.hpp"
#include "hxia_config/hxia_config.hpp"
#include "program/scan_config.hpp"
#include "program/scan_thread.hpp"
#include "resident/lifecycle.hpp"
#include "resident/scan_fn.hpp"
#include "resident/stats_reporter.hpp"
#include "resident/systemd.hpp"
#include "scanner/scanner.hpp"
#include "scanner_config/config.hpp"
#include "signatures/loader.hpp"
#include "utils/budget_allocator.hpp"
#include "utils/log.hpp"
#include "utils/size.hpp"
#include "utils/text.hpp"
#include "utils/version.hpp"

namespace program {
namespace {

constexpr const char* kTarget = "quorvane";
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr int kFailure = 3;

// What a thread's panic shows: the exception's text, or the placeholder for one without text.
std::string panic_text(const utils::Error& e) {
  return e.causes.empty() ? std::string(kPanicPlaceholder) : e.causes.front();
}

// SIGINT and SIGTERM (what kill, a container stop and a service manager send) reach the
// daemon through a pipe: the handler only writes one byte, and a thread of its own logs and
// sets the flag outside the handler's restricted context.
int g_stop_pipe[2] = {-1, -1};

// write may change errno, which the interrupted code may be about to read, so the old value is put
// back.
extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const char b = 1;
  [[maybe_unused]] const auto n = ::write(g_stop_pipe[1], &b, 1);
  errno = saved;
}

// The order matters: pipe, then reader, then handlers, so that the first signal already finds a
// descriptor to write to and a thread that reads it.
utils::Result<void> install_stop_signals(std::shared_ptr<std::atomic<bool>> flag) {
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(utils::Error(utils::errno_text(errno)));
  }
  try {
    // Detached because it blocks in read between signals and nobody joins it. It holds its own
    // reference to the flag, which therefore outlives the function that created it.
    std::thread([flag, fd = g_stop_pipe[0]] {
      char b;
      for (;;) {
        const ssize_t n = ::read(fd, &b, 1);
        // A read interrupted by a signal is no end of the pipe; leaving the loop here would lose
        // later stop requests.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        QV_INFO(kTarget, "Received shutdown signal");
        flag->store(true);
        // The daemon's stop listener waits on the flag.
        flag->notify_all();
      }
    }).detach();
  } catch (const std::exception& e) {
    return std::unexpected(utils::Error(e.what()));
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  // Lets the system resume restartable calls that the signal interrupts, instead of failing them
  // with EINTR in unrelated code.
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0) {
    return std::unexpected(utils::Error(utils::errno_text(errno)));
  }
  // The daemon sends these as verdicts; one that comes back (a job naming the daemon, a stray
  // sender) must not end it, as their default action would.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGUSR1, &ignore, nullptr) != 0 || ::sigaction(SIGUSR2, &ignore, nullptr) != 0) {
    return std::unexpected(utils::Error(utils::errno_text(errno)));
  }
  return {};
}

// A limit at or below the heap already in use is not set: with 300 MiB in use, a limit of 256 MiB
// gives only the warning. A limit of zero ends there too.
void apply_budget(std::uint64_t cli_memory) {
  const MemoryLimit m = resident_memory_limit(
      cli_memory, hxia_config::read_hxia_config("MALWARE_SCAN_INTENSITY", "user_scan_ram"));
  const std::size_t heap = utils::ALLOCATOR.heap_in_use();
  if (m.bytes > heap) {
    if (utils::ALLOCATOR.set_limit(m.bytes)) {
      QV_INFO(kTarget, "Memory limit: {}MB (source: {}, heap after init: {}MB)", m.bytes / kMiB,
              m.source, heap / kMiB);
    }
  } else {
    QV_WARN(kTarget,
            "Memory limit {}MB (source: {}) is below current heap usage {}MB — not enforcing",
            m.bytes / kMiB, m.source, heap / kMiB);
  }
}

}  // namespace

resident::config::ResidentConfig resident_config_from(
    const cli::Cli& cli, const scan_config::Settings& settings,
    const std::optional<std::string>& host_admin_tools) {
  auto c = resident::config::ResidentConfig::create()
               .with_resident_dir(cli.resident_dir)
               .with_sensor_socket(cli.resident_sensor_socket);
  c.stay_alive_secs = cli.resident_stay_alive;
  c.max_files_per_notify = cli.resident_max_files;
  c.scan_archive = cli.scan_archive;
  c.deobfuscate = cli.deobfuscate;
  c.with_suspicious = cli.with_suspicious;
  // The filters imply smart mode here just as in read_settings, so the daemon and the scanner
  // configuration agree.
  c.smart = cli.smart || cli.use_filters;
  c.encode_b64_filenames = cli.encode_b64_filenames;
  // Present only when archive scanning was asked for; otherwise the bounds keep the values that
  // create() gave them.
  if (settings.archives) {
    c.archive_max_size = settings.archives->max_size;
    c.archive_max_files = settings.archives->max_files;
    c.archive_max_folders = settings.archives->max_folders;
  }
  c.detect_admin_tools = cli.detect_admin_tools;
  // The host's value overrides the option in both directions, whatever its letter case. Another
  // text, such as "yes" or "1", leaves the option's value standing.
  if (host_admin_tools) {
    const std::string v = utils::ascii_lower(*host_admin_tools);
    if (v == "true") c.detect_admin_tools = true;
    if (v == "false") c.detect_admin_tools = false;
  }
  return c;
}

MemoryLimit resident_memory_limit(std::uint64_t cli_memory,
                                  const std::optional<std::string>& user_scan_ram) {
  // The value is a bare number of mebibytes: "2048" becomes "2048M", which is 2 GiB. "2G" becomes
  // "2GM", which does not parse, so the command line's limit applies.
  if (user_scan_ram) {
    if (auto v = utils::parse_size(*user_scan_ram + "M")) {
      return {*v, "MALWARE_SCAN_INTENSITY.user_scan_ram"};
    }
  }
  return {cli_memory, "CLI --memory"};
}

int run_resident_mode_main(const cli::Cli& cli, const scan_config::Settings& options) {
  QV_INFO(kTarget, "Quorvane v{} - Starting resident mode daemon", utils::kVersion);
  auto settings = resident_config_from(
      cli, options, hxia_config::read_hxia_config("MALWARE_SCANNING", "detect_admin_tools"));

  // A refused option surfaces here, before the engine is loaded or a thread is started.
  auto config = scan_config::from_cli_for_resident(cli, options);
  if (!config) {
    QV_ERROR(kTarget, "Configuration error: {}", config.error().chain());
    return kFailure;
  }
  // The configuration has refused a text that is no size.
  const std::uint64_t cli_memory = options.memory.value_or(0);
  // The job loop waits for each hash check: it must end well before the service watchdog
  // gives up on the daemon.
  config->cloud_timeout_secs =
      resident::cloud_timeout_secs(resident::systemd::watchdog_usec_from_env());

  // Both are written on the init thread and read only after run_on_named_thread has returned. A
  // refusal by create() lands in init_error, while a thread that could not start or that threw is
  // reported through loaded.
  std::shared_ptr<const scanner::Scanner> engine;
  std::optional<utils::Error> init_error;
  auto loaded = run_on_named_thread("resident-scanner-init", [&] {
    auto s = scanner::Scanner::create(std::move(*config));
    if (!s) {
      init_error = s.error();
      return;
    }
    engine = std::make_shared<const scanner::Scanner>(std::move(*s));
  });
  if (!loaded) {
    if (loaded.error().is(utils::ErrorKind::ThreadSpawn)) {
      QV_ERROR(kTarget, "Failed to spawn scanner init thread: {}",
               loaded.error().causes.empty() ? "" : loaded.error().causes[0]);
    } else {
      QV_ERROR(kTarget, "Scanner init thread panicked: {}", panic_text(loaded.error()));
    }
    return kFailure;
  }
  if (init_error || !engine) {
    QV_ERROR(kTarget, "Failed to initialize scanner: {}",
             init_error ? init_error->chain() : std::string("no engine"));
    return kFailure;
  }

  // Comes after the engine is built, so the limit is compared with a heap that already includes
  // it.
  apply_budget(cli_memory);

  // Stays null when the HTTP client cannot be made, and is handed to the daemon in that state:
  // jobs are still served without statistics.
  std::unique_ptr<resident::stats_reporter::StatsReporter> reporter;
  auto made = resident::stats_reporter::StatsReporter::create(std::string(utils::kVersion),
                                                              engine->signature_db()->version,
                                                              std::chrono::steady_clock::now());
  if (made) {
    QV_INFO(kTarget, "Resident stats reporter ready (3-hour interval)");
    reporter = std::make_unique<resident::stats_reporter::StatsReporter>(std::move(*made));
  } else {
    QV_WARN(kTarget, "Resident stats reporter disabled: HTTP client init failed: {}",
            made.error().message);
  }

  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  if (auto ok = install_stop_signals(shutdown); !ok) {
    QV_WARN(kTarget, "Failed to set signal handler: {}. Graceful shutdown may not work.",
            ok.error().chain());
  }

  if (settings.scan_archive) {
    QV_INFO(kTarget, "Archive scanning enabled: max_size={}B, max_files={}, max_folders={}",
            settings.archive_max_size, settings.archive_max_files, settings.archive_max_folders);
  }
  // Must come before the daemon thread starts, because settings is moved away there.
  resident::JobScanFn scan = resident::make_job_scan_fn(engine, settings);

  std::optional<utils::Error> daemon_error;
  // The main thread waits here for the daemon's whole life, which keeps the locals captured by
  // reference alive.
  auto ran = run_on_named_thread("resident-daemon", [&] {
    auto r = resident::lifecycle::run_resident_mode_with_reporter(
        std::move(settings), std::move(scan), std::move(reporter), shutdown);
    if (!r) daemon_error = r.error();
  });
  if (!ran) {
    if (ran.error().is(utils::ErrorKind::ThreadSpawn)) {
      QV_ERROR(kTarget, "Failed to spawn resident daemon thread: {}",
               ran.error().causes.empty() ? "" : ran.error().causes[0]);
    } else {
      QV_ERROR(kTarget, "Resident daemon thread panicked: {}", panic_text(ran.error()));
    }
    return kFailure;
  }
  if (daemon_error) {
    QV_ERROR(kTarget, "Resident mode error: {}", daemon_error->chain());
    return kFailure;
  }
  QV_INFO(kTarget, "Resident mode shutdown complete");
  return 0;
}

}  // namespace program
