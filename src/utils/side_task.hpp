// Work started on a thread of its own and collected later, so that start-up steps which do not
// depend on each other overlap. What the work logs is held (utils::log::HeldLines): the caller
// writes it with `lines().release()` where the serial program would have logged it, or drops it
// with the task when the program never gets that far. A task that is never collected is waited
// for and its lines dropped. When the host refuses a thread, the work runs at collection, on the
// collecting thread, with the same held lines.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/log.hpp"

namespace utils {

template <typename T>
class SideTask {
 public:
  explicit SideTask(std::function<T()> work) : work_(std::move(work)) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread: get() runs the work itself.
    }
  }
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;

  ~SideTask() {
    if (thread_.joinable()) thread_.join();
    if (!collected_) lines_.discard();
  }

  // Waits for the work and hands over its result; the work's exception is thrown here. Once.
  T get() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (!ran_) {
      run();
    }
    collected_ = true;
    if (error_) std::rethrow_exception(error_);
    return std::move(*result_);
  }

  // The work's log lines, held until released.
  log::HeldLines& lines() { return lines_; }

 private:
  void run() {
    ran_ = true;
    log::HoldLines scope(lines_);
    try {
      result_.emplace(work_());
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  std::function<T()> work_;
  log::HeldLines lines_;
  std::optional<T> result_;
  std::exception_ptr error_;
  bool ran_ = false;
  bool collected_ = false;
  std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace utils
