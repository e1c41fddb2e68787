/*
 * Runs a callable on a new thread with a chosen stack size, waits for it, and turns a failed start
 * or an escaped exception into an error value. A job record on the caller's stack carries the name
 * and body in and the exception text out. The scanner entry uses the general one and only rewords
 * its message.
 */
#include "program/scan_thread.hpp"

#include <pthread.h>

#include <exception>
#include <optional>
#include <string>

#include "utils/text.hpp"

namespace program {
namespace {

struct ThreadJob {
  const char* name;
  const std::function<void()>* body;
  std::optional<std::string> panic;
};

const char* job_name(void* arg) { return static_cast<ThreadJob*>(arg)->name; }

void* thread_main(void* arg) {
  pthread_setname_np(pthread_self(), job_name(arg));
  auto& job = *static_cast<ThreadJob*>(arg);
  // An exception leaving a thread's start function would end the whole process through
  // std::terminate.
  try {
    (*job.body)();
  } catch (const std::exception& e) {
    job.panic = e.what();
  } catch (...) {
    job.panic = kPanicPlaceholder;
  }
  return nullptr;
}

}  // namespace

utils::Result<void> run_on_scanner_thread(const std::function<void()>& body,
                                          std::size_t stack_bytes) {
  auto r = run_on_named_thread("scanner", body, stack_bytes);
  if (r) return r;
  const bool spawn = r.error().is(utils::ErrorKind::ThreadSpawn);
  utils::Error e(r.error().kind,
                 spawn ? "Failed to spawn scanner thread" : "Scanner thread panicked");
  // Carrying the causes over keeps the system error or exception text in chain().
  e.causes = r.error().causes;
  return std::unexpected(e);
}

utils::Result<void> run_on_named_thread(const char* name, const std::function<void()>& body,
                                        std::size_t stack_bytes) {
  ThreadJob job{name, &body, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(utils::Error(utils::ErrorKind::ThreadSpawn, "Failed to spawn thread",
                                        utils::errno_text(rc)));
  }
  // The thread works on `job` in this frame, so it must have ended before the function returns or
  // reads job.panic.
  pthread_join(thread, nullptr);
  if (job.panic)
    return std::unexpected(
        utils::Error(utils::ErrorKind::ThreadPanic, "Thread panicked", *job.panic));
  return {};
}

}  // namespace program
