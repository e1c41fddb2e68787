#include "resident/lifecycle.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <unordered_set>

#include "proc_stats/proc_stats.hpp"
#include "resident/job.hpp"
#include "resident/limits.hpp"
#include "resident/notify.hpp"
#include "resident/spool.hpp"
#include "resident/stats.hpp"
#include "resident/stats_reporter.hpp"
#include "resident/systemd.hpp"
#include "resident/upload.hpp"
#include "utils/budget_allocator.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/mutex.hpp"
#include "utils/text.hpp"

namespace resident::lifecycle {
namespace {

constexpr const char* kTarget = "quorvane::resident";

using job::Job;
using job::JobType;
using utils::debug_quoted;

std::string q(const std::filesystem::path& p) { return debug_quoted(p.native()); }

// The wait after the `failures`th failed attempt at a report.
std::chrono::milliseconds report_retry_delay(unsigned failures) {
  auto d = limits::kReportRetryFirst;
  for (unsigned i = 1; i < failures && d < limits::kReportRetryMax; ++i) d *= 2;
  return std::min(d, limits::kReportRetryMax);
}

class ResidentMode {
 public:
  ResidentMode(config::ResidentConfig config, JobScanFn scan,
               std::unique_ptr<stats_reporter::StatsReporter> reporter,
               std::shared_ptr<std::atomic<bool>> shutdown)
      : config_(std::move(config)),
        scan_(std::move(scan)),
        systemd_(systemd::SystemdIntegration::create()),
        reporter_(std::move(reporter)),
        shutdown_(std::move(shutdown)),
        heartbeat_(std::make_shared<systemd::Heartbeat>(systemd::now_ns())),
        last_activity_(std::chrono::steady_clock::now()) {}

  utils::Result<void> initialize() {
    QV_INFO(kTarget, "Initializing resident mode daemon");
    struct Dir {
      const char* what;
      std::filesystem::path path;
      mode_t mode;
    };
    const Dir dirs[] = {
        {"resident", config_.resident_dir, spool::kPrivateMode},
        {"input", config_.resident_dir / "in", spool::kPrivateMode},
        {"upload", config_.upload_dir(), spool::kPrivateMode},
        {"notify", config_.notify_dir(), spool::kPrivateMode},
        {"output", config_.output_dir(), spool::kOutMode},
        {"rejected", config_.rejected_dir(), spool::kPrivateMode},
    };
    for (const auto& d : dirs) {
      if (auto ok = spool::prepare_dir(d.path, d.mode); !ok) {
        return std::unexpected(initialization_error(std::string("Failed to create ") + d.what +
                                                    " directory " + q(d.path) + ": " +
                                                    ok.error().chain()));
      }
    }
    watch_job_dirs();
    poller_.add_directory(config_.upload_dir(), JobType::Upload);
    poller_.add_directory(config_.notify_dir(), JobType::Notify);
    load_existing_jobs();
    systemd_.notify_ready();
    QV_INFO(kTarget, "Resident mode initialized: upload_dir={}, notify_dir={}, output_dir={}",
            q(config_.upload_dir()), q(config_.notify_dir()), q(config_.output_dir()));
    last_activity_ = std::chrono::steady_clock::now();
    return {};
  }

  void run() {
    QV_INFO(kTarget, "Starting resident mode event loop");
    watchdog_ = systemd_.spawn_watchdog_thread(shutdown_, heartbeat_);
    start_stop_listener();
    while (!shutdown_->load()) {
      beat();
      const auto idle = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now() - last_activity_)
                            .count();
      if (config_.stay_alive_secs != 0 &&
          static_cast<std::uint64_t>(idle) >= config_.stay_alive_secs && queue_.empty()) {
        QV_INFO(kTarget, "Stay-alive timeout reached, shutting down");
        break;
      }
      if (!watchdog_) systemd_.keepalive();
      if (stats_.should_send_stats()) send_stats();
      const auto now = std::chrono::steady_clock::now();
      if (!queue_.has_upload_jobs()) poll(JobType::Upload);
      // A notify job waiting to write its report holds up no other, as long as the findings
      // that wait leave room; past that, notify jobs not begun wait in the queue and the spool.
      const bool start_notify = room_for_findings();
      if (start_notify && !queue_.has_due_notify_jobs(now)) poll(JobType::Notify);
      auto next = queue_.pop_next(now, start_notify);
      if (!next) {
        idle_wait();
        continue;
      }
      last_activity_ = std::chrono::steady_clock::now();
      if (next->type == JobType::Upload) {
        process_upload(std::move(*next));
      } else {
        process_notify(std::move(*next));
      }
    }
    shutdown();
  }

 private:
  void beat() { heartbeat_->store(systemd::now_ns()); }

  // The idle pause: at most kIdleSleep, cut short when a job file lands in a job directory,
  // so an upload does not wait for the rest of the pause. Without inotify, a plain sleep.
  void idle_wait() {
    if (!watch_) {
      std::this_thread::sleep_for(limits::kIdleSleep);
      return;
    }
    pollfd p{watch_->get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limits::kIdleSleep.count())) > 0) {
      alignas(inotify_event) char buf[4096];
      while (::read(watch_->get(), buf, sizeof buf) > 0) {
      }
    }
  }

  void watch_job_dirs() {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    watch_.emplace(fd);
    for (const auto& d : {config_.upload_dir(), config_.notify_dir()}) {
      if (::inotify_add_watch(fd, d.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        watch_.reset();
        return;
      }
    }
  }

  // Whether the findings that queued notify jobs hold leave room for another job's. Begun jobs
  // are served on either way, so the jobs that hold findings finish and give them up.
  bool room_for_findings() {
    const std::uint64_t bound = std::min<std::uint64_t>(
        limits::kMaxHeldFindingsBytes, utils::ALLOCATOR.limit() / limits::kHeldFindingsBudgetShare);
    const std::uint64_t held = queue_.held_findings_bytes();
    const bool room = held < bound;
    if (!room && !findings_full_) {
      // Long jobs served in slices may reach the bound again and again: one warning a while.
      const auto now = std::chrono::steady_clock::now();
      findings_warned_ =
          !last_findings_warn_ || now - *last_findings_warn_ >= limits::kHeldFindingsWarnInterval;
      if (findings_warned_) {
        last_findings_warn_ = now;
        QV_WARN(kTarget,
                "Notify jobs waiting in the queue hold {} KiB of findings (bound {} KiB); no "
                "further notify job is started until those jobs are done",
                held >> 10, bound >> 10);
      } else {
        QV_DEBUG(kTarget, "Notify jobs waiting in the queue hold {} KiB of findings again",
                 held >> 10);
      }
    } else if (room && findings_full_) {
      if (findings_warned_) {
        QV_INFO(kTarget,
                "Findings waiting in the queue are down to {} KiB; notify jobs start again",
                held >> 10);
      } else {
        QV_DEBUG(kTarget, "Findings waiting in the queue are down to {} KiB", held >> 10);
      }
    }
    findings_full_ = !room;
    return room;
  }

  bool queued(const std::filesystem::path& p) const { return in_queue_.count(p.native()) > 0; }

  // An upload job set aside for its signal by a daemon that died before sending it goes back
  // under its name (unless a newer job took it), so its submitter still gets an answer.
  void restore_set_aside_uploads() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(config_.upload_dir(), ec)) {
      const std::string name = e.path().filename().string();
      constexpr std::string_view kSuffix = ".upload_job.sent";
      if (name.size() <= kSuffix.size() + 1 || name[0] != '.' ||
          name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
        continue;
      }
      const auto original = e.path().parent_path() / name.substr(1, name.size() - 6);
      std::error_code exists;
      if (std::filesystem::exists(original, exists)) continue;
      if (::rename(e.path().c_str(), original.c_str()) == 0) {
        QV_WARN(kTarget, "Restored upload job {} left unanswered by an earlier run", q(original));
      }
    }
  }

  void load_existing_jobs() {
    restore_set_aside_uploads();
    // Jobs an earlier run took out of their names and did not finish: older than any job file
    // in place, so they go first.
    for (JobType t : {JobType::Upload, JobType::Notify}) {
      const auto dir = job_dir(t);
      for (const auto& held :
           spool::find_taken(dir, t == JobType::Upload ? ".upload_job" : ".notify_job")) {
        const auto h = spool::parse_held(held.filename().string());
        const auto path = dir / h->name;
        auto j = Job::parse(held, t, path);
        if (!j) {
          QV_WARN(kTarget, "Failed to parse existing {} job {}: {}", kind(t), q(path),
                  j.error().chain());
          reject(held, path.filename());
          continue;
        }
        j->held = held;
        j->starts = h->starts;
        QV_DEBUG(kTarget, "Loaded existing {} job: {}", kind(t), q(path));
        push(std::move(*j));
      }
    }
    for (JobType t : {JobType::Upload, JobType::Notify}) {
      for (const auto& path : job::find_jobs(job_dir(t), t)) {
        if (!has_room(t, path)) break;
        auto j = take(path, t, fmt::format("Failed to parse existing {} job", kind(t)));
        if (!j) continue;
        QV_DEBUG(kTarget, "Loaded existing {} job: {}", kind(t), q(path));
        push(std::move(*j));
      }
    }
    QV_INFO(kTarget, "Loaded {} existing jobs ({} upload, {} notify)", queue_.size(),
            queue_.upload_count(), queue_.notify_count());
  }

  std::filesystem::path job_dir(JobType t) const {
    return t == JobType::Upload ? config_.upload_dir() : config_.notify_dir();
  }
  static const char* kind(JobType t) { return t == JobType::Upload ? "upload" : "notify"; }

  // Whether the job file at `path` may be read into the queue now. One job of each kind always
  // may; beyond that the queue holds at most kMaxQueuedJobBytes of job files, and the rest wait
  // in the spool for a later poll.
  bool has_room(JobType t, const std::filesystem::path& path) const {
    const bool kind_queued =
        t == JobType::Upload ? queue_.has_upload_jobs() : queue_.has_notify_jobs();
    if (!kind_queued) return true;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return true;  // the read reports it
    const auto queued = queue_.bytes();
    if (queued + static_cast<std::uint64_t>(st.st_size) <= limits::kMaxQueuedJobBytes) return true;
    QV_DEBUG(kTarget, "Job queue holds {} bytes of job files; {} waits in the spool", queued,
             q(path));
    return false;
  }

  // Reads the job file at `path`. It leaves its name first: the submitter may hand in a new job
  // under that name while this one waits or runs, and only the file read is deleted at the
  // end. A file that cannot be read or parsed goes to the rejected folder, after a warning
  // that begins with `failed`.
  std::optional<Job> take(const std::filesystem::path& path, JobType t, std::string_view failed) {
    const auto held = spool::take_out(path);
    if (held.empty()) {
      const int err = errno;
      QV_WARN(kTarget, "Could not take {} job {} out of its name: {}", kind(t), q(path),
              utils::errno_text(err));
    }
    auto j = Job::parse(held.empty() ? path : held, t, path);
    if (!j) {
      QV_WARN(kTarget, "{} {}: {}", failed, q(path), j.error().chain());
      reject(held.empty() ? path : held, path.filename());
      return std::nullopt;
    }
    j->held = held;
    return std::move(*j);
  }

  void push(Job j) {
    in_queue_.insert(j.file().native());
    queue_.push(std::move(j));
  }

  void poll(JobType t) {
    for (const auto& path : poller_.poll_type(t)) {
      // A job file that could not be taken out of its name is queued in place.
      if (queued(path)) continue;
      if (!has_room(t, path)) break;
      auto j = take(path, t, "Failed to parse job");
      if (!j) continue;
      if (t == JobType::Upload) {
        QV_DEBUG(kTarget, "New upload job: {}", q(path));
        upload_pending_.store(true);
      } else {
        QV_DEBUG(kTarget, "New notify job: {}", q(path));
      }
      push(std::move(*j));
    }
  }

  // Counts, in the held file's name, this run's start of the job before any of its work, so a
  // job that ends every run serving it (an abort, a kill) is not taken up for ever. False when
  // the job is not served now: earlier runs started it too often (it goes to the rejected
  // folder), or a stop was asked for (it waits in the queue, uncounted, for the next run).
  // Requires: the job is not being served already (stop_serving undoes the count of a job that
  // yields and waits in the queue).
  bool begin_serving(Job& j) {
    if (j.started || j.held.empty()) return true;
    utils::MutexLock lock(claim_mu_);
    // Checked under the lock the stop listener takes after the flag is set: either the
    // listener sees this claim and takes it back, or this job is not started at all.
    if (shutdown_->load()) {
      push(std::move(j));
      return false;
    }
    if (j.starts >= limits::kMaxJobStarts) {
      QV_WARN(kTarget,
              "{} job {} was being served when each of the last {} runs ended; not starting it "
              "again",
              job::to_string(j.type), q(j.path), j.starts);
      reject(j.held, j.path.filename());
      return false;
    }
    count_starts(j, j.starts + 1);
    j.started = true;
    claim_ = Claim{j.held, j.path.filename().string(), j.starts, true};
    return true;
  }

  // The job's work is over (done, failed or yielding): its file is where the claim says, since
  // the stop listener may have taken this run's start back meanwhile.
  void end_claim(Job& j) {
    utils::MutexLock lock(claim_mu_);
    if (!claim_) return;
    if (claim_->held != j.held) {
      in_queue_.erase(j.held.native());
      in_queue_.insert(claim_->held.native());
      j.held = claim_->held;
    }
    j.starts = claim_->starts;
    j.started = claim_->counted;
    claim_.reset();
  }

  // A stop the operator asked for (SIGINT, SIGTERM) must not count against the job being
  // served: a service manager that runs out of patience kills the daemon before the job ends,
  // and a job stopped that way three times would be rejected unscanned. The listener takes the
  // start back the moment the stop is asked for, so a kill that follows finds it uncounted.
  void start_stop_listener() {
    try {
      stop_listener_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "qv-stop");
        shutdown_->wait(false);
        take_back_claim();
      });
    } catch (const std::exception& e) {
      QV_WARN(kTarget,
              "Could not start the stop listener: {}; a kill after a stop request "
              "counts against the job being served",
              e.what());
    }
  }

  void take_back_claim() {
    utils::MutexLock lock(claim_mu_);
    if (!claim_ || !claim_->counted) return;
    const auto to = spool::mark_started(claim_->held, claim_->name, claim_->starts - 1);
    if (to.empty()) {
      const int err = errno;
      QV_WARN(kTarget, "Could not take back the start of job {}: {}", q(claim_->held),
              utils::errno_text(err));
      return;
    }
    claim_->held = to;
    claim_->starts -= 1;
    claim_->counted = false;
    QV_INFO(kTarget,
            "Stop requested while job {} is served; it is served again from its start "
            "if this run ends before it",
            q(to.parent_path() / claim_->name));
  }

  // A notify job that yields to an upload job, or goes on in a later pass, waits in the queue:
  // a run that ends meanwhile did not end serving it.
  void stop_serving(Job& j) {
    if (!j.started) return;
    count_starts(j, j.starts - 1);
    j.started = false;
  }

  void count_starts(Job& j, unsigned starts) {
    const auto to = spool::mark_started(j.held, j.path.filename().string(), starts);
    if (to.empty()) {
      const int err = errno;
      QV_WARN(kTarget, "Could not count the starts of job {}: {}", q(j.path),
              utils::errno_text(err));
    } else {
      in_queue_.erase(j.held.native());
      in_queue_.insert(to.native());
      j.held = to;
    }
    j.starts = starts;
  }

  // A job file that cannot be served leaves the spool, kept for the administrator.
  void reject(const std::filesystem::path& path, const std::filesystem::path& name = {}) {
    in_queue_.erase(path.native());
    const auto to = spool::move_aside(path, config_.rejected_dir(), name);
    if (to.empty()) {
      QV_WARN(kTarget, "Could not move job file {} aside; removed it", q(path));
    } else {
      QV_WARN(kTarget, "Moved job file {} to {}", q(path), q(to));
    }
  }

  void finish(const std::filesystem::path& path) {
    in_queue_.erase(path.native());
    std::error_code ec;
    if (!std::filesystem::remove(path, ec) && ec) {
      QV_WARN(kTarget, "Failed to remove job file {}: {}", q(path), ec.message());
    }
  }

  void process_upload(Job j) {
    upload_pending_.store(false);
    if (!begin_serving(j)) return;
    QV_DEBUG(kTarget, "Processing upload job: {}", q(j.path));
    if (!j.held.empty()) {
      auto v = upload::process_upload_job(j, scan_with_beat(), stats_, limits::kUploadMaxFileBytes,
                                          config_.detect_admin_tools);
      end_claim(j);
      if (!v) {
        QV_WARN(kTarget, "Upload job failed: {}: {}", q(j.path), v.error().chain());
        reject(j.held, j.path.filename());
        return;
      }
      finish(j.held);
      QV_INFO(kTarget, "Upload job completed: {} -> {}", q(j.path), upload::to_string(*v));
      return;
    }
    // Served in place: just before the signal the job file steps aside under a name no poll
    // matches, so the submitter's next job may take its name at once; after a failed signal it
    // is moved to the rejected folder from there.
    bool left = false;
    std::filesystem::path aside;
    auto v = upload::process_upload_job(
        j, scan_with_beat(), stats_, limits::kUploadMaxFileBytes, config_.detect_admin_tools, [&] {
          left = true;
          const auto name =
              j.path.parent_path() / fmt::format(".{}.sent", j.path.filename().string());
          in_queue_.erase(j.path.native());
          if (::rename(j.path.c_str(), name.c_str()) == 0) {
            aside = name;
          } else {
            finish(j.path);
          }
        });
    if (!v) {
      QV_WARN(kTarget, "Upload job failed: {}: {}", q(j.path), v.error().chain());
      if (!left) {
        reject(j.path);
      } else if (!aside.empty()) {
        reject(aside);
      }
      return;
    }
    if (!aside.empty()) finish(aside);
    QV_INFO(kTarget, "Upload job completed: {} -> {}", q(j.path), upload::to_string(*v));
  }

  void process_notify(Job j) {
    if (!begin_serving(j)) return;
    QV_DEBUG(kTarget, "Processing notify job: {}", q(j.path));
    const auto upload_dir = config_.upload_dir();
    const std::function<bool()> interrupt = [this, upload_dir] {
      beat();
      return upload_pending_.load() || job::upload_dir_has_jobs(upload_dir);
    };
    auto r = notify::process_notify_job(j, config_, scan_, stats_, interrupt);
    end_claim(j);
    if (!r) {
      QV_WARN(kTarget, "Notify job failed: {}: {}", q(j.path), r.error().chain());
      reject(j.file(), j.path.filename());
      return;
    }
    using Kind = notify::NotifyJobResult::Kind;
    if (r->kind == Kind::ReportPending) {
      // Kept, with its findings, until the report can be written; a stop meanwhile leaves the
      // job file for the next run, which serves it from its start.
      stop_serving(j);
      j.not_before =
          std::chrono::steady_clock::now() + report_retry_delay(j.progress->report_failures);
      queue_.push(std::move(j));
      return;
    }
    if (r->kind == Kind::MalwareFound) {
      QV_INFO(kTarget, "Notify job completed: {} -> {} malware found, report: {}", q(j.path),
              r->count, q(r->report_path));
    } else {
      QV_DEBUG(kTarget, "Notify job completed: {} -> {}", q(j.path), r->text());
    }
    if (r->kind == Kind::Interrupted || r->kind == Kind::Continued) {
      stop_serving(j);
      queue_.push(std::move(j));
      return;
    }
    finish(j.file());
  }

  // Upload scans ask no interrupt, but each file they start shows the loop is alive.
  JobScanFn scan_with_beat() {
    return [this](const std::vector<std::filesystem::path>& paths,
                  const std::function<bool()>& interrupt, bool cloud) {
      const std::function<bool()> beating = [this, &interrupt] {
        beat();
        return interrupt && interrupt();
      };
      return scan_(paths, beating, cloud);
    };
  }

  void send_stats() {
    if (reporter_) {
      const auto snapshot = proc_stats::ProcStats::collect();
      if (reporter_->send(stats_, snapshot)) stats_.reset();
    }
    stats_.mark_stats_sent();
  }

  void shutdown() {
    QV_INFO(kTarget, "Shutting down resident mode daemon");
    shutdown_->store(true);
    shutdown_->notify_all();
    systemd_.notify_stopping();
    if (watchdog_ && watchdog_->joinable()) watchdog_->join();
    if (stop_listener_ && stop_listener_->joinable()) stop_listener_->join();
    QV_INFO(kTarget,
            "Final statistics: {} upload jobs, {} notify jobs, {} files scanned, {} malware "
            "detected",
            stats_.upload_jobs, stats_.notify_jobs, stats_.total_files_scanned,
            stats_.malware_found);
    if (reporter_) {
      const auto snapshot = proc_stats::ProcStats::collect();
      if (reporter_->send(stats_, snapshot)) stats_.reset();
    }
    stats_.mark_stats_sent();
  }

  config::ResidentConfig config_;
  JobScanFn scan_;
  systemd::SystemdIntegration systemd_;
  job::JobQueue queue_;
  job::JobPoller poller_;
  ResidentStats stats_;
  std::unique_ptr<stats_reporter::StatsReporter> reporter_;
  std::shared_ptr<std::atomic<bool>> shutdown_;
  std::atomic<bool> upload_pending_{false};
  std::shared_ptr<systemd::Heartbeat> heartbeat_;
  std::chrono::steady_clock::time_point last_activity_;
  std::optional<std::thread> watchdog_;
  std::unordered_set<std::string> in_queue_;
  std::optional<utils::UniqueFd> watch_;
  // room_for_findings: no further notify job starts; the last time that was warned of, and
  // whether this time was.
  bool findings_full_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_findings_warn_;
  bool findings_warned_ = false;

  // This run's counted start of the job being served, for the stop listener.
  struct Claim {
    std::filesystem::path held;  // where the job file is
    std::string name;            // the job file name it stands for
    unsigned starts = 0;         // counted in the held name
    bool counted = true;         // this run's start is among them
  };
  utils::Mutex claim_mu_;
  std::optional<Claim> claim_ QV_GUARDED_BY(claim_mu_);
  std::optional<std::thread> stop_listener_;
};

}  // namespace

utils::Result<void> run_resident_mode_with_reporter(
    config::ResidentConfig config, JobScanFn scan,
    std::unique_ptr<stats_reporter::StatsReporter> reporter,
    std::shared_ptr<std::atomic<bool>> shutdown) {
  ResidentMode mode(std::move(config), std::move(scan), std::move(reporter), std::move(shutdown));
  if (auto ok = mode.initialize(); !ok) return ok;
  mode.run();
  return {};
}

}  // namespace resident::lifecycle
