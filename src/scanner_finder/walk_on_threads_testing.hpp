// Drives a parallel walk to its end on threads of its own, the way the scan's workers drive it,
// for the walk's tests and benchmarks.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "scanner_finder/parallel_walk.hpp"
#include "utils/mutex.hpp"

namespace scanner::finder {

// Walks `roots` on `threads` threads: each lists folders while any wait and otherwise sleeps
// until one is queued or the walk has ended. `on_files(files)` receives every batch of kept
// files under one lock, so it needs none of its own. Returns the walk's report.
template <class OnFiles>
WalkReport walk_on_threads(const filters::FileFilter& filter, std::size_t threads,
                           const std::vector<std::filesystem::path>& roots, OnFiles on_files) {
  utils::Mutex m;
  utils::CondVar cv;
  ParallelWalk walk(
      filter, threads,
      [&](std::size_t, std::vector<std::string>& files) {
        utils::MutexLock lock(m);
        on_files(files);
      },
      [&] {
        utils::MutexLock lock(m);
        cv.notify_all();
      });
  for (const auto& r : roots) walk.add_root(r);
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      while (!walk.finished()) {
        if (walk.step(t)) continue;
        utils::MutexLock lock(m);
        cv.wait(lock, [&] { return walk.has_waiting() || walk.finished(); });
      }
    });
  }
  for (auto& th : pool) th.join();
  return walk.take_report();
}

}  // namespace scanner::finder
