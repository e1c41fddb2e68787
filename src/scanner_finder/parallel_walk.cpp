#include "scanner_finder/parallel_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <utility>

#include "filters/file_filter.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace scanner::finder {
namespace {

constexpr const char* kTarget = "quorvane::scanner";
// Files a thread gathers before it hands them over, within one folder.
constexpr std::size_t kHandOver = 256;

std::string join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

void unreadable(WalkReport& report, const std::string& path, int e) {
  QV_WARN(kTarget, "Cannot read {}, not scanned: {}", utils::debug_quoted(path),
          utils::errno_text(e));
  report.unreadable.emplace_back(path, e);
}

}  // namespace

ParallelWalk::ParallelWalk(const filters::FileFilter& filter, std::size_t threads, Sink sink,
                           std::function<void()> on_change)
    : filter_(filter),
      follow_(filter.follow_symlinks),
      sink_(std::move(sink)),
      on_change_(std::move(on_change)),
      locals_(std::max<std::size_t>(1, threads)) {
  for (std::size_t i = 0; i < locals_.size(); ++i) queues_.push_back(std::make_unique<Queue>());
}

void ParallelWalk::add_root(const std::filesystem::path& root) {
  const std::string& text = root.native();
  if (filter_.is_ignored_path(text)) return;
  struct stat st;
  utils::MutexLock lock(root_mutex_);
  // A root link is always followed.
  if (const int e = stat_any_length(text, st, true); e != 0) {
    if (e != ENOENT && e != ENOTDIR) unreadable(root_report_, text, e);
    return;
  }
  if (S_ISREG(st.st_mode)) {
    const FileVerdict verdict = judge_file(filter_, text, static_cast<std::uint64_t>(st.st_size));
    if (verdict == FileVerdict::kScan) {
      std::vector<std::string> one{text};
      sink_(0, one);
    } else if (verdict == FileVerdict::kTooLarge) {
      ++root_report_.skipped_size;
    }
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  std::vector<Task> one;
  one.push_back(
      Task{text, std::make_shared<const Chain>(Chain{DirId{st.st_dev, st.st_ino}, nullptr}), true});
  push(0, one);
}

bool ParallelWalk::take(std::size_t thread, Task& out) {
  if (waiting_.load(std::memory_order_acquire) == 0) return false;
  const std::size_t n = queues_.size();
  {
    Queue& own = *queues_[thread % n];
    utils::MutexLock lock(own.mutex);
    if (!own.tasks.empty()) {
      out = std::move(own.tasks.back());
      own.tasks.pop_back();
      taken_one();
      return true;
    }
  }
  for (std::size_t k = 1; k < n; ++k) {
    Queue& other = *queues_[(thread + k) % n];
    utils::MutexLock lock(other.mutex);
    if (!other.tasks.empty()) {
      out = std::move(other.tasks.front());
      other.tasks.pop_front();
      taken_one();
      return true;
    }
  }
  return false;
}

void ParallelWalk::push(std::size_t thread, std::vector<Task>& tasks) {
  if (tasks.empty()) return;
  outstanding_.fetch_add(tasks.size(), std::memory_order_acq_rel);
  {
    Queue& own = *queues_[thread % queues_.size()];
    utils::MutexLock lock(own.mutex);
    // Counted before they can be taken, so the count never drops below zero.
    waiting_.fetch_add(tasks.size(), std::memory_order_acq_rel);
    for (auto& t : tasks) own.tasks.push_back(std::move(t));
  }
  tasks.clear();
  if (on_change_) on_change_();
}

void ParallelWalk::taken_one() {
  [[maybe_unused]] const std::size_t before = waiting_.fetch_sub(1, std::memory_order_acq_rel);
  assert(before > 0);
}

void ParallelWalk::done_one() {
  const std::size_t before = outstanding_.fetch_sub(1, std::memory_order_acq_rel);
  // A folder is outstanding from its push until it has been listed.
  assert(before > 0);
  if (before == 1 && on_change_) on_change_();
}

bool ParallelWalk::step(std::size_t thread) {
  Task task;
  if (!take(thread, task)) return false;
  list(thread, task);
  std::vector<std::string>& files = locals_[thread % locals_.size()].files;
  if (!files.empty()) {
    sink_(thread, files);
    files.clear();
  }
  done_one();
  return true;
}

void ParallelWalk::keep_file(std::size_t thread, std::string&& path, const struct stat& st) {
  const FileVerdict verdict = judge_file(filter_, path, static_cast<std::uint64_t>(st.st_size));
  if (verdict == FileVerdict::kScan) {
    std::vector<std::string>& files = locals_[thread % locals_.size()].files;
    files.push_back(std::move(path));
    // A huge folder feeds the scan while it is still being listed.
    if (files.size() >= kHandOver) {
      sink_(thread, files);
      files.clear();
    }
  } else if (verdict == FileVerdict::kTooLarge) {
    // A file the filter would take but for its size leaves a count, not a silent gap.
    ++locals_[thread % locals_.size()].report.skipped_size;
  }
}

void ParallelWalk::list(std::size_t thread, const Task& task) {
  WalkReport& report = locals_[thread % locals_.size()].report;
  // Without link following a sub-folder swapped for a link since it was seen is not entered.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_ || task.root ? 0 : O_NOFOLLOW);
  utils::UniqueFd dir(open_path(task.dir, flags));
  if (!dir) {
    const int e = errno;
    // Gone, or no longer a folder, since it was seen: nothing left to scan there.
    if (e != ENOENT && e != ENOTDIR && e != ELOOP) unreadable(report, task.dir, e);
    return;
  }
  DIR* d = ::fdopendir(dir.get());
  if (d == nullptr) {
    const int e = errno;
    dir.reset();
    unreadable(report, task.dir, e);
    return;
  }
  const int fd = dir.release();  // the stream owns it now
  std::vector<Task> subdirs;
  const int stat_flags = follow_ ? 0 : AT_SYMLINK_NOFOLLOW;
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    std::string path = join(task.dir, name);
    if (filter_.is_ignored_path(path)) continue;
    const unsigned char type = ent->d_type;
    // The entry's own type settles most entries without a stat: special files never stay,
    // nor links unless they are followed, and a file whose name the filter refuses stays out
    // whatever its size.
    if (type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK) continue;
    if (type == DT_LNK && !follow_) continue;
    if (type == DT_REG && !filter_.should_scan(path, 1)) continue;
    struct stat st;
    if (::fstatat(fd, ent->d_name, &st, stat_flags) != 0) {
      const int e = errno;
      // Gone since the folder was listed, a dangling link or a link loop: nothing to scan.
      if (e == ENOENT || e == ELOOP) continue;
      unreadable(report, path, e);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const DirId id{st.st_dev, st.st_ino};
      bool loop = false;
      for (const Chain* c = task.chain.get(); c != nullptr && !loop; c = c->parent.get()) {
        loop = c->id == id;
      }
      if (loop) continue;  // a link back to an ancestor
      subdirs.push_back(
          Task{std::move(path), std::make_shared<const Chain>(Chain{id, task.chain}), false});
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    keep_file(thread, std::move(path), st);
  }
  ::closedir(d);
  // Pushed in reverse so that the owner, taking from the back, lists them in directory order.
  std::reverse(subdirs.begin(), subdirs.end());
  push(thread, subdirs);
}

WalkReport ParallelWalk::take_report() {
  WalkReport out;
  {
    utils::MutexLock lock(root_mutex_);
    out = std::move(root_report_);
    root_report_ = WalkReport{};
  }
  for (auto& l : locals_) {
    out.unreadable.insert(out.unreadable.end(),
                          std::make_move_iterator(l.report.unreadable.begin()),
                          std::make_move_iterator(l.report.unreadable.end()));
    out.skipped_size += l.report.skipped_size;
    l.report = WalkReport{};
  }
  return out;
}

}  // namespace scanner::finder
