// A walk of the scan roots shared by several threads, so that discovery keeps pace with
// scanning instead of coming before it. Each thread lists whole folders, one at a time: it
// takes the folder it found last (depth first, which keeps few folders waiting) and, with
// none of its own, takes the oldest folder waiting in another thread's queue. Entries are
// looked up relative to the open folder, so a file costs one stat at most and the name tests
// decide before it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scanner_finder/finder.hpp"
#include "utils/mutex.hpp"

namespace filters {
class FileFilter;
}

namespace scanner::finder {

class ParallelWalk {
 public:
  // Receives the files kept, in batches, from the thread that found them (`thread` as given
  // to step(), 0 for add_root); it takes what it wants out of the vector, which is cleared
  // after the call.
  using Sink = std::function<void(std::size_t thread, std::vector<std::string>& files)>;

  // `threads` is the number of threads that will call step(); `on_change` is called (from any
  // of them) after folders were queued and when the walk has ended, so that idle threads can
  // be woken.
  ParallelWalk(const filters::FileFilter& filter, std::size_t threads, Sink sink,
               std::function<void()> on_change);
  ParallelWalk(const ParallelWalk&) = delete;
  ParallelWalk& operator=(const ParallelWalk&) = delete;

  // Queues one root before the walk starts; a root that is a regular file the filter takes goes
  // to the sink at once. The same rules as Finder::find_paths decide what is kept.
  void add_root(const std::filesystem::path& root);

  // Lists one waiting folder on behalf of thread `thread` (below the `threads` given at
  // construction), handing the files it keeps to the sink; false when no folder was waiting
  // (others may still be listing).
  bool step(std::size_t thread);

  // True once every queued folder has been listed.
  bool finished() const noexcept { return outstanding_.load(std::memory_order_acquire) == 0; }
  // True while some folder waits to be listed.
  bool has_waiting() const noexcept { return waiting_.load(std::memory_order_acquire) != 0; }

  // What the threads could not look into and left out for size; call once the walk is over.
  WalkReport take_report();

 private:
  struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirId&) const = default;
  };
  // A folder's ancestors, shared by its queued sub-folders: a link back up is a loop.
  struct Chain {
    DirId id;
    std::shared_ptr<const Chain> parent;
  };
  struct Task {
    std::string dir;
    std::shared_ptr<const Chain> chain;  // this folder and its ancestors
    bool root = false;                   // a root link is followed even without link following
  };
  struct Queue {
    utils::Mutex mutex;
    std::deque<Task> tasks QV_GUARDED_BY(mutex);
  };
  struct Local {
    WalkReport report;
    std::vector<std::string> files;  // kept and not yet handed to the sink
  };

  bool take(std::size_t thread, Task& out);
  void push(std::size_t thread, std::vector<Task>& tasks);
  void list(std::size_t thread, const Task& task);
  void keep_file(std::size_t thread, std::string&& path, const struct stat& st);
  void taken_one();
  void done_one();

  const filters::FileFilter& filter_;
  const bool follow_;
  Sink sink_;
  std::function<void()> on_change_;
  std::vector<std::unique_ptr<Queue>> queues_;
  std::vector<Local> locals_;
  // Folders queued or being listed; 0 ends the walk.
  std::atomic<std::size_t> outstanding_{0};
  // Folders in the queues: at least the sum of their sizes, counted before a push and after
  // a take.
  std::atomic<std::size_t> waiting_{0};
  utils::Mutex root_mutex_;
  // Written by add_root; take_report reads it once the walk is over.
  WalkReport root_report_ QV_GUARDED_BY(root_mutex_);
};

}  // namespace scanner::finder
