#include "program/process.hpp"

#include <malloc.h>

#include <csignal>
#include <exception>

#include "program/scan_thread.hpp"
#include "scanner_vm_dispatch/vm_dispatch.hpp"
#include "utils/log.hpp"
#include "utils_global_alloc/global_alloc.hpp"

namespace program {
namespace {

constexpr const char* kTarget = "quorvane";
constexpr int kFailure = 3;

// Bytes kept at the top of each thread's heap when memory is freed (see start_process).
constexpr int kHeapTopPad = 4 << 20;

}  // namespace

void start_process() {
  // A thread's heap grows a few pages at a time by default, each step a call that takes the
  // process's address-space lock for writing, which the page faults of every other thread then
  // wait for: over a thousand such steps in a parallel scan of small files, while the engine is
  // built beside it. Growing (and keeping) a few MiB at a time makes them a few dozen.
  ::mallopt(M_TOP_PAD, kHeapTopPad);
  utils::global_alloc::install();
  // A write to a closed pipe or socket fails with EPIPE, handled by the writer.
  std::signal(SIGPIPE, SIG_IGN);
  utils::log::init();
}

int guarded(const std::function<int()>& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    // An internal fault on the main thread still ends as a failed run, not a crash.
    QV_ERROR(kTarget, "Internal error: {}", e.what());
  } catch (...) {
    QV_ERROR(kTarget, "Internal error: {}", kPanicPlaceholder);
  }
  return kFailure;
}

void end_process(int status) {
  // An interpreter run abandoned by its file may still be going on a pool worker: it must end
  // before the statics it uses are destroyed.
  scanner::vm_dispatch::stop_runs_before_exit(status);
}

}  // namespace program
