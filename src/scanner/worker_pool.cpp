/*
 * Keeps a fixed set of pthreads asleep between jobs and has all of them run the same job, one job
 * at a time. start() publishes the job under the mutex and raises a generation number; each thread
 * that finds a number it has not served calls the job outside the lock. The last thread to finish
 * wakes wait(), which rethrows the first exception kept.
 */
#include "scanner/worker_pool.hpp"

#include <atomic>
#include <cassert>
#include <cerrno>

namespace scanner {

WorkerPool::WorkerPool(std::size_t wanted, std::size_t stack_bytes, StartHook start_hook) {
  // Reserved up front so that recording a started thread cannot fail on allocation and leave it
  // unjoined.
  threads_.reserve(wanted);
  // Each thread is handed the address of its own slot, so the vector must not move.
  starts_.reserve(wanted);
  pthread_attr_t attr;
  if (const int e = ::pthread_attr_init(&attr); e != 0) {
    start_error_ = e;
    return;
  }
  ::pthread_attr_setstacksize(&attr, stack_bytes);
  for (std::size_t i = 0; i < wanted; ++i) {
    if (start_hook != nullptr) {
      if (const int e = start_hook(i); e != 0) {
        start_error_ = e;
        break;
      }
    }
    starts_.push_back(Start{this, i});
    pthread_t t;
    if (const int e = ::pthread_create(&t, &attr, &WorkerPool::thread_main, &starts_.back());
        e != 0) {
      starts_.pop_back();
      start_error_ = e;
      break;
    }
    threads_.push_back(t);
  }
  ::pthread_attr_destroy(&attr);
}

WorkerPool::~WorkerPool() {
  {
    // Set under the lock, or a thread between its check and its sleep could miss the wake-up.
    utils::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (const pthread_t t : threads_) ::pthread_join(t, nullptr);
}

void* WorkerPool::thread_main(void* arg) {
  const Start* s = static_cast<const Start*>(arg);
  s->pool->serve(s->index);
  return nullptr;
}

void WorkerPool::serve(std::size_t index) {
  // Matches the initial generation_, so a thread that gets here only after the first start() sees
  // 1 != 0 and still takes that job.
  std::uint64_t seen = 0;
  for (;;) {
    const std::function<void(std::size_t)>* job = nullptr;
    {
      utils::MutexLock lock(mutex_);
      wake_.wait(lock, [&]() QV_REQUIRES(mutex_) { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      job = job_;
      // A new generation always comes with its job, which stays until every worker is done.
      assert(job != nullptr);
    }
    try {
      (*job)(index);
    } catch (...) {
      utils::MutexLock lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
    utils::MutexLock lock(mutex_);
    assert(running_ > 0);
    // Reached after a throwing job too; otherwise wait() would block forever.
    if (--running_ == 0) finished_.notify_all();
  }
}

void WorkerPool::run(const std::function<void(std::size_t)>& job) {
  start(job);
  wait();
}

void WorkerPool::start(const std::function<void(std::size_t)>& job) {
  if (threads_.empty()) return;
  utils::MutexLock lock(mutex_);
  // Every start needs its wait: a job still running here would be overwritten.
  assert(running_ == 0 && job_ == nullptr);
  job_ = &job;
  running_ = threads_.size();
  failure_ = nullptr;
  ++generation_;
  wake_.notify_all();
}

void WorkerPool::wait() {
  if (threads_.empty()) return;
  std::exception_ptr failure;
  {
    utils::MutexLock lock(mutex_);
    finished_.wait(lock, [&]() QV_REQUIRES(mutex_) { return running_ == 0; });
    job_ = nullptr;
    failure = std::exchange(failure_, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

void WorkerPool::for_each_index(std::size_t n, const std::function<void(std::size_t)>& f) {
  if (threads_.empty()) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  run([&](std::size_t) {
    // Each fetch_add hands an index to one thread. With n = 3 and two threads, 0 to 2 are served
    // and the draws 3 and 4 end the loops.
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) f(i);
  });
}

}  // namespace scanner
