// Mutexes that clang's thread-safety analysis (-Wthread-safety, the CI's "thread-safety"
// build) can see, and the annotations that say which mutex guards which data. libstdc++'s
// std::mutex carries no capability attribute, so annotated code locks these wrappers instead.
// Under g++ the annotations expand to nothing and the wrappers cost nothing.
//
//   utils::Mutex mu_;
//   utils::CondVar changed_;
//   std::vector<Item> items_ QV_GUARDED_BY(mu_);
//   void push(Item i) { utils::MutexLock lock(mu_); items_.push_back(std::move(i)); }
//   Item pop() {
//     utils::MutexLock lock(mu_);
//     changed_.wait(lock, [&]() QV_REQUIRES(mu_) { return !items_.empty(); });
//     ...
//   }
//
// A predicate that reads guarded fields says so with QV_REQUIRES: the analysis checks a
// lambda's body on its own, and the wait calls it with the mutex held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

#define QV_CAPABILITY(x) QV_THREAD_ANNOTATION(capability(x))
#define QV_SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
#define QV_GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
#define QV_PT_GUARDED_BY(x) QV_THREAD_ANNOTATION(pt_guarded_by(x))
#define QV_REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QV_EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QV_REQUIRES_SHARED(...) QV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define QV_ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QV_ACQUIRE_SHARED(...) QV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QV_RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QV_RELEASE_SHARED(...) QV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QV_RELEASE_GENERIC(...) QV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define QV_ASSERT_CAPABILITY(x) QV_THREAD_ANNOTATION(assert_capability(x))
#define QV_NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace utils {

class CondVar;

class QV_CAPABILITY("mutex") Mutex {
 public:
  void lock() QV_ACQUIRE() { mu_.lock(); }
  void unlock() QV_RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope. unlock() and lock() let a scope step out of the mutex for a
// while (a job run between two locked steps); the destructor releases only what is held.
class QV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() QV_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() QV_RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  void lock() QV_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable over a Mutex held by a MutexLock. Each wait takes a predicate and
// returns with the mutex held, as std::condition_variable's do; to the analysis the mutex
// stays held throughout, since the caller's scope holds it before and after. Not copyable.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  // Requires: `lock` holds its mutex. May wake spuriously: the caller checks its condition.
  void wait(MutexLock& lock) QV_NO_THREAD_SAFETY_ANALYSIS {
    Adopted a(lock);
    cv_.wait(a.lock);
  }
  // As wait(lock), until `deadline` at the latest; false when the time ran out.
  template <typename Clock, typename Duration>
  bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline)
      QV_NO_THREAD_SAFETY_ANALYSIS {
    Adopted a(lock);
    return cv_.wait_until(a.lock, deadline) == std::cv_status::no_timeout;
  }
  template <typename Predicate>
  void wait(MutexLock& lock, Predicate pred) QV_NO_THREAD_SAFETY_ANALYSIS {
    Adopted a(lock);
    cv_.wait(a.lock, std::move(pred));
  }
  // False when the time ran out with the predicate still false.
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout,
                Predicate pred) QV_NO_THREAD_SAFETY_ANALYSIS {
    Adopted a(lock);
    return cv_.wait_for(a.lock, timeout, std::move(pred));
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate pred) QV_NO_THREAD_SAFETY_ANALYSIS {
    Adopted a(lock);
    return cv_.wait_until(a.lock, deadline, std::move(pred));
  }

 private:
  // The held std::mutex lent to the standard wait and handed back still held, also when the
  // predicate throws.
  struct Adopted {
    explicit Adopted(MutexLock& l) : lock(l.mu_.mu_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

// A reader-writer mutex: many readers or one writer.
class QV_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() QV_ACQUIRE() { mu_.lock(); }
  void unlock() QV_RELEASE() { mu_.unlock(); }
  void lock_shared() QV_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() QV_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex as its one writer for its scope.
class QV_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) QV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterMutexLock() QV_RELEASE() { mu_.unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex as one of its readers for its scope.
class QV_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) QV_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderMutexLock() QV_RELEASE() { mu_.unlock_shared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace utils
