#include "scanner_memory/memory_reservation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace scanner {
namespace {

// A budget of `limit` bytes of which `allocated` are in use.
void make_budget(utils::BudgetAllocator& budget, std::size_t limit, std::size_t allocated) {
  ASSERT_TRUE(budget.set_limit(limit));
  ASSERT_TRUE(budget.try_charge(allocated));
}

// Returns once `n` files wait in cover(); fails the test after a generous bound.
void wait_for_waiters(const MemoryReservations& pool, uint64_t n) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pool.waiting() != n) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no file started waiting";
    std::this_thread::yield();
  }
}

TEST(MemoryReservation, AdmitsWhatFitsBesideTheOthers) {
  struct Case {
    const char* name;
    std::size_t allocated;
    uint64_t others;
    uint64_t need;
    bool admitted;
  };
  // None of these waits: each either fits now or could not fit even with the others back.
  const Case cases[] = {
      {"fits alone", 0, 0, 100, true},
      {"does not fit alone", 0, 0, 101, false},
      {"allocations count", 30, 0, 71, false},
      {"fits beside another", 0, 40, 60, true},
      {"more than the budget with the others back", 0, 40, 141, false},
  };
  for (const Case& c : cases) {
    utils::BudgetAllocator budget;
    make_budget(budget, 100, c.allocated);
    MemoryReservations pool(budget);
    FileReservation other(pool);
    if (c.others != 0) {
      ASSERT_TRUE(other.cover(c.others)) << c.name;
    }
    {
      FileReservation file(pool);
      EXPECT_EQ(file.cover(c.need), c.admitted) << c.name;
      EXPECT_EQ(file.held(), c.admitted ? c.need : 0) << c.name;
      EXPECT_EQ(pool.reserved(), c.others + file.held()) << c.name;
    }
    EXPECT_EQ(pool.reserved(), c.others) << c.name;
  }
}

TEST(MemoryReservation, FitsAloneButNotBesideAnotherWaitsForItsReturn) {
  utils::BudgetAllocator budget;
  make_budget(budget, 100, 0);
  MemoryReservations pool(budget);
  std::atomic<int> admitted{-1};
  std::thread waiter;
  {
    FileReservation first(pool);
    ASSERT_TRUE(first.cover(70));
    waiter = std::thread([&] {
      FileReservation second(pool);
      admitted = second.cover(60) ? 1 : 0;
      EXPECT_EQ(pool.reserved(), 60u);
    });
    // Not admitted while the first holds its bytes, however long that takes.
    wait_for_waiters(pool, 1);
    EXPECT_EQ(admitted.load(), -1);
    EXPECT_EQ(pool.reserved(), 70u);  // the waiter holds nothing
  }
  waiter.join();
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(pool.reserved(), 0u);
}

TEST(MemoryReservation, WaiterThatStillDoesNotFitAloneIsRefused) {
  // Fits the budget with the other's bytes back, but the other's allocation outlives it.
  utils::BudgetAllocator budget;
  make_budget(budget, 100, 0);
  MemoryReservations pool(budget);
  std::atomic<int> admitted{-1};
  std::thread waiter;
  {
    FileReservation first(pool);
    ASSERT_TRUE(first.cover(50));
    ASSERT_TRUE(budget.try_charge(20));
    first.consumed(20);
    EXPECT_EQ(first.held(), 30u);
    waiter = std::thread([&] { admitted = FileReservation(pool).cover(90) ? 1 : 0; });
    wait_for_waiters(pool, 1);
  }
  waiter.join();
  EXPECT_EQ(admitted.load(), 0);
  EXPECT_EQ(pool.reserved(), 0u);
}

TEST(MemoryReservation, ConsumingAndShrinkingReturnBytes) {
  utils::BudgetAllocator budget;
  make_budget(budget, 100, 0);
  MemoryReservations pool(budget);
  FileReservation file(pool);
  ASSERT_TRUE(file.cover(80));
  // The content is read: it now counts in the budget, no longer in the reservation.
  ASSERT_TRUE(budget.try_charge(30));
  file.consumed(30);
  EXPECT_EQ(pool.reserved(), 50u);
  FileReservation other(pool);
  EXPECT_TRUE(other.cover(20));
  // Others allocate too: the budget less the reservations says no, but a need the file has
  // already reserved stays covered.
  ASSERT_TRUE(budget.try_charge(40));
  EXPECT_TRUE(file.cover(40));
  EXPECT_EQ(file.held(), 40u);
  EXPECT_EQ(pool.reserved(), 60u);
}

TEST(MemoryReservation, GivenBackWhenAnExceptionLeavesTheScan) {
  utils::BudgetAllocator budget;
  make_budget(budget, 100, 0);
  MemoryReservations pool(budget);
  EXPECT_THROW(
      {
        FileReservation file(pool);
        EXPECT_TRUE(file.cover(90));
        throw std::runtime_error("scan failed");
      },
      std::runtime_error);
  EXPECT_EQ(pool.reserved(), 0u);
  FileReservation next(pool);
  EXPECT_TRUE(next.cover(100));
}

TEST(MemoryReservation, CurrentIsTheInnermostOnThisThread) {
  utils::BudgetAllocator budget;
  MemoryReservations pool(budget);
  EXPECT_EQ(FileReservation::current(), nullptr);
  {
    FileReservation outer(pool);
    EXPECT_EQ(FileReservation::current(), &outer);
    {
      FileReservation inner(pool);
      EXPECT_EQ(FileReservation::current(), &inner);
      std::thread([] { EXPECT_EQ(FileReservation::current(), nullptr); }).join();
    }
    EXPECT_EQ(FileReservation::current(), &outer);
  }
  EXPECT_EQ(FileReservation::current(), nullptr);
}

}  // namespace
}  // namespace scanner
