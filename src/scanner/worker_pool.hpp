// The scan threads of one run. A thread that cannot be started (the host's process limit, no
// memory for its stack) does not end the run: the pool keeps the threads already running.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "utils/mutex.hpp"

namespace scanner {

class WorkerPool {
 public:
  // Consulted before each thread is started: 0 lets thread `index` start, any other value is
  // taken as the errno of a failed start. Lets tests make thread creation fail at a chosen
  // point; null (the default) starts every thread.
  using StartHook = int (*)(std::size_t index);

  // Starts up to `wanted` threads with `stack_bytes` of stack each. The first thread that
  // cannot be started ends the start-up; size() then tells how many run (possibly 0) and
  // start_error() why the next one did not.
  WorkerPool(std::size_t wanted, std::size_t stack_bytes, StartHook start_hook = nullptr);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const noexcept { return threads_.size(); }
  int start_error() const noexcept { return start_error_; }

  // Runs job(i) on thread i for every i below size() and returns when all have returned. The
  // first exception a job throws is rethrown here. Called by one thread at a time.
  void run(const std::function<void(std::size_t)>& job);
  // run() in two halves, so that the caller can work while the threads run `job`: start
  // returns at once (`job` must live until wait() returns), wait returns when all have
  // returned and rethrows as run() does. Every start needs its wait.
  void start(const std::function<void(std::size_t)>& job);
  void wait();

  // f(0) .. f(n - 1) spread over the threads (in the caller's thread without any).
  void for_each_index(std::size_t n, const std::function<void(std::size_t)>& f);

 private:
  struct Start {
    WorkerPool* pool;
    std::size_t index;
  };
  static void* thread_main(void* arg);
  void serve(std::size_t index);

  std::vector<pthread_t> threads_;
  std::vector<Start> starts_;
  int start_error_ = 0;

  utils::Mutex mutex_;
  utils::CondVar wake_;      // a new job, or the pool stops
  utils::CondVar finished_;  // the last thread of a job returned
  const std::function<void(std::size_t)>* job_ QV_GUARDED_BY(mutex_) = nullptr;
  std::uint64_t generation_ QV_GUARDED_BY(mutex_) = 0;
  // Threads still in the current job; never more than the pool's threads.
  std::size_t running_ QV_GUARDED_BY(mutex_) = 0;
  bool stopping_ QV_GUARDED_BY(mutex_) = false;
  std::exception_ptr failure_ QV_GUARDED_BY(mutex_);
};

}  // namespace scanner
