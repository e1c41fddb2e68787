#include "utils/mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <thread>
#include <vector>

namespace utils {
namespace {

using namespace std::chrono_literals;

// A queue handed from a producer to a consumer: every item arrives, in order, and the
// consumer's wait ends when the producer closes.
TEST(CondVar, WaitWithPredicateHandsOverEveryItem) {
  Mutex mu;
  CondVar changed;
  std::deque<int> items;
  bool closed = false;
  std::vector<int> got;
  std::thread consumer([&] {
    for (;;) {
      MutexLock lock(mu);
      changed.wait(lock, [&] { return !items.empty() || closed; });
      if (items.empty()) return;
      got.push_back(items.front());
      items.pop_front();
    }
  });
  for (int i = 0; i < 1000; ++i) {
    MutexLock lock(mu);
    items.push_back(i);
    changed.notify_one();
  }
  {
    MutexLock lock(mu);
    closed = true;
  }
  changed.notify_all();
  consumer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST(CondVar, TimedWaitsTellATimeOutFromThePredicate) {
  Mutex mu;
  CondVar cv;
  bool flag = false;
  MutexLock lock(mu);
  EXPECT_FALSE(cv.wait_for(lock, 1ms, [&] { return flag; }));
  EXPECT_FALSE(cv.wait_until(lock, std::chrono::steady_clock::now() - 1s, [&] { return flag; }));
  flag = true;
  // A predicate already true returns at once, whatever the time left.
  EXPECT_TRUE(cv.wait_for(lock, 0ms, [&] { return flag; }));
  EXPECT_TRUE(cv.wait_until(lock, std::chrono::steady_clock::now() - 1s, [&] { return flag; }));
}

TEST(CondVar, TimedWaitEndsWhenAnotherThreadMakesThePredicateTrue) {
  Mutex mu;
  CondVar cv;
  bool flag = false;
  std::thread setter([&] {
    MutexLock lock(mu);
    flag = true;
    cv.notify_all();
  });
  {
    MutexLock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return flag; }));
  }
  setter.join();
}

// A predicate that throws leaves the mutex held by the scope, which releases it once.
TEST(CondVar, ThrowingPredicateLeavesTheMutexToItsScope) {
  Mutex mu;
  CondVar cv;
  try {
    MutexLock lock(mu);
    cv.wait(lock, []() -> bool { throw std::runtime_error("predicate"); });
    FAIL() << "the wait returned";
  } catch (const std::runtime_error&) {
  }
  std::atomic<bool> taken{false};
  std::thread other([&] {
    MutexLock lock(mu);
    taken = true;
  });
  other.join();
  EXPECT_TRUE(taken);
}

TEST(MutexLock, UnlockLetsOtherThreadsInUntilLockedAgain) {
  Mutex mu;
  int value = 0;
  {
    MutexLock lock(mu);
    value = 1;
    lock.unlock();
    // Would never end while this thread held the mutex.
    std::thread other([&] {
      MutexLock inner(mu);
      value = 2;
    });
    other.join();
    lock.lock();
    EXPECT_EQ(value, 2);
  }
  // Released exactly once at the end of the scope: the mutex is free again.
  std::thread after([&] {
    MutexLock lock(mu);
    value = 3;
  });
  after.join();
  EXPECT_EQ(value, 3);
}

TEST(SharedMutex, ReadersHoldItTogether) {
  SharedMutex mu;
  std::atomic<bool> second_reader_in{false};
  ReaderMutexLock first(mu);
  // Would never end if a reader held the mutex alone.
  std::thread reader([&] {
    ReaderMutexLock second(mu);
    second_reader_in = true;
  });
  reader.join();
  EXPECT_TRUE(second_reader_in);
}

}  // namespace
}  // namespace utils
