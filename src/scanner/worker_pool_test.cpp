#include "scanner/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace scanner {
namespace {

std::atomic<std::size_t> g_fail_from{0};

int fail_from(std::size_t index) { return index >= g_fail_from.load() ? EAGAIN : 0; }

TEST(WorkerPool, KeepsTheThreadsThatStartedWhenALaterOneCannot) {
  struct Case {
    std::size_t wanted, fail_from, expected;
  } cases[] = {
      {4, 100, 4},  // nothing fails
      {4, 2, 2},    // the third thread cannot start
      {4, 0, 0},    // none can
  };
  for (const auto& c : cases) {
    g_fail_from = c.fail_from;
    WorkerPool pool(c.wanted, 1u << 20, &fail_from);
    EXPECT_EQ(pool.size(), c.expected) << c.fail_from;
    EXPECT_EQ(pool.start_error(), c.expected < c.wanted ? EAGAIN : 0) << c.fail_from;
    // Every running thread takes part, each on its own system thread.
    std::mutex m;
    std::set<std::size_t> indexes;
    std::set<std::thread::id> ids;
    pool.run([&](std::size_t i) {
      std::lock_guard lock(m);
      indexes.insert(i);
      ids.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(indexes.size(), c.expected);
    EXPECT_EQ(ids.size(), c.expected);
    // The work is done whatever the number of threads, the caller's own without any.
    std::vector<std::atomic<int>> hits(1000);
    pool.for_each_index(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
    for (const auto& h : hits) ASSERT_EQ(h.load(), 1) << c.fail_from;
  }
}

TEST(WorkerPool, RunsJobAfterJobAndPassesOnAnException) {
  WorkerPool pool(3, 1u << 20);
  ASSERT_EQ(pool.size(), 3u);
  std::atomic<int> total{0};
  for (int round = 0; round < 50; ++round) pool.run([&](std::size_t) { total.fetch_add(1); });
  EXPECT_EQ(total.load(), 150);
  EXPECT_THROW(pool.run([](std::size_t i) {
    if (i == 1) throw std::runtime_error("job failed");
  }),
               std::runtime_error);
  // The pool still serves after a failed job.
  pool.run([&](std::size_t) { total.fetch_add(1); });
  EXPECT_EQ(total.load(), 153);
}

}  // namespace
}  // namespace scanner
