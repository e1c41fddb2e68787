// The interpreter run's share of the process budget: a run reserves it for as long as it
// runs, waits for room when others hold it, grows a reservation its thread already holds
// instead of nesting one, and a run that could never fit is skipped with a WARN naming the
// file.
#include "scanner_vm_dispatch/vm_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "scanner_memory/memory_reservation.hpp"
#include "scanner_vm_dispatch/limits.hpp"
#include "scanner_vm_dispatch/vm_dispatch.hpp"
#include "tests/support/log_capture.hpp"
#include "utils/budget_allocator.hpp"

namespace scanner::vm_dispatch {
namespace {

constexpr Budget kBudget{2000, 2'000'000};
constexpr std::string_view kCode = "<?php eval('echo \"unwrapped payload text\";');";

// The process budget lowered to `limit` for the scope (this binary allocates outside it,
// so nothing is in use and any limit applies).
class ProcessLimit {
 public:
  explicit ProcessLimit(uint64_t limit) { ok_ = utils::ALLOCATOR.set_limit(limit); }
  ~ProcessLimit() { (void)utils::ALLOCATOR.set_limit(utils::BudgetAllocator::kUnlimited); }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

class CountingStage final : public InterpreterStage {
 public:
  InterpreterResult run(std::string_view, std::string_view) const override {
    ++calls;
    return {std::string("<?php unwrapped"), std::nullopt};
  }
  mutable std::atomic<int> calls{0};
};

TEST(VmRun, ARunHoldsItsReservationOnlyWhileItRuns) {
  MemoryReservations& pool = MemoryReservations::process();
  const uint64_t before = pool.reserved();
  const auto answer = run_php_vm(kCode, kBudget, RunKind::PoolJob);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->source.find("unwrapped payload text"), std::string::npos);
  EXPECT_EQ(pool.reserved(), before);
}

TEST(VmRun, ThousandsOfCapturesKeepTheirBound) {
  // Every eval captures a text of its own: the programs kept of them are the largest, at most
  // their bound, within the answer's share, and nothing stays reserved after the run.
  const std::string_view many =
      "<?php for ($i = 0; $i < 2000; $i++) { eval('$v = ' . $i . '; /* ' . "
      "str_repeat('x', 100) . ' */'); }";
  MemoryReservations& pool = MemoryReservations::process();
  const uint64_t before = pool.reserved();
  const auto answer = run_php_vm(many, Budget{20'000, 2'000'000}, RunKind::PoolJob);
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->captures.size(), limits::kVmCapturedPrograms);
  // The chosen code (the last capture) is not among them; the largest come in capture order.
  EXPECT_EQ(answer->program, "<?php\n$v = 1999; /* " + std::string(100, 'x') + " */");
  EXPECT_EQ(answer->captures.front(), "<?php\n$v = 1000; /* " + std::string(100, 'x') + " */");
  EXPECT_EQ(answer->captures.back(), "<?php\n$v = 1031; /* " + std::string(100, 'x') + " */");
  uint64_t total = answer->source.size() + answer->program->size();
  if (answer->payload) total += answer->payload->size();
  for (const std::string& c : answer->captures) total += c.size();
  EXPECT_LE(total, limits::kVmRunAnswerBytes);
  EXPECT_EQ(pool.reserved(), before);
}

TEST(VmRun, ARunGrowsTheReservationItsThreadHolds) {
  // A second pass on a scanning thread that holds the reservation of a large file.
  MemoryReservations& pool = MemoryReservations::process();
  const uint64_t before = pool.reserved();
  FileReservation file;
  ASSERT_TRUE(file.cover(3u << 20));
  const auto answer = run_php_vm(kCode, kBudget, RunKind::SecondPass);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(file.held(), 3u << 20);
  EXPECT_EQ(FileReservation::current(), &file);
  EXPECT_EQ(pool.reserved(), before + (3u << 20));
}

TEST(VmRun, ARunThatCannotGrowItsThreadsReservationLeavesItAsItWas) {
  const ProcessLimit limit(run_reservation() + (run_reservation() / 2));
  ASSERT_TRUE(limit.ok());
  FileReservation file;
  const uint64_t held = run_reservation() / 2 + 1;
  ASSERT_TRUE(file.cover(held));
  EXPECT_FALSE(run_fits_alone());
  const std::optional<Answer> answer = run_php_vm(kCode, kBudget, RunKind::SecondPass);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->not_run);
  EXPECT_EQ(file.held(), held);
  EXPECT_EQ(MemoryReservations::process().reserved(), held);
}

TEST(VmRun, ARunWaitsForRoomAndThenRuns) {
  const ProcessLimit limit(run_reservation() + (run_reservation() / 2));
  ASSERT_TRUE(limit.ok());
  auto holder = std::make_unique<FileReservation>();
  ASSERT_TRUE(holder->cover(run_reservation()));
  std::atomic<bool> done{false};
  std::optional<Answer> answer;
  std::thread runner([&] {
    answer = run_php_vm(kCode, kBudget, RunKind::PoolJob);
    done = true;
  });
  // Half a run's room is free: the run waits rather than failing or running beside it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (MemoryReservations::process().waiting() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_EQ(MemoryReservations::process().waiting(), 1u);
  EXPECT_FALSE(done.load());
  holder.reset();
  runner.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->source.find("unwrapped payload text"), std::string::npos);
}

TEST(VmRun, APoolJobWaitsForRoomNoLongerThanItsBudget) {
  // Its waiter has given up by then, and a job must end within its budget.
  const ProcessLimit limit(run_reservation() + (run_reservation() / 2));
  ASSERT_TRUE(limit.ok());
  FileReservation holder;
  ASSERT_TRUE(holder.cover(run_reservation()));
  const uint64_t reserved = MemoryReservations::process().reserved();
  std::optional<Answer> answer;
  std::thread job([&] { answer = run_php_vm(kCode, Budget{50, 2'000'000}, RunKind::PoolJob); });
  job.join();
  // Not run, and said so, so that the dispatch can name the file.
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->not_run);
  EXPECT_TRUE(answer->source.empty());
  EXPECT_EQ(MemoryReservations::process().reserved(), reserved);
  EXPECT_EQ(MemoryReservations::process().waiting(), 0u);
}

TEST(VmRun, ARunThatCannotFitIsSkippedWithAWarningNamingTheFile) {
  auto inner = std::make_shared<CountingStage>();
  const MemoryCheckedStage stage(inner);
  {
    const ProcessLimit limit(run_reservation() - 1);
    ASSERT_TRUE(limit.ok());
    EXPECT_FALSE(run_fits_alone());
    const test_support::LogCapture logs("quorvane=warn");
    const InterpreterResult r = stage.run("<?php eval($x);", "site/too-big.php");
    EXPECT_FALSE(r.source.has_value());
    EXPECT_EQ(inner->calls.load(), 0);
    EXPECT_EQ(logs.matching(utils::log::Level::Warn, "path=\"site/too-big.php\"").size(), 1u)
        << ::testing::PrintToString(logs.lines());
    // Marked for the summary's "Skipped (VM)" line, as every file that goes without its run.
    EXPECT_TRUE(r.skipped);
    // Directly, the run is not started rather than waiting for room that cannot come.
    const std::optional<Answer> direct = run_php_vm(kCode, kBudget, RunKind::PoolJob);
    ASSERT_TRUE(direct.has_value());
    EXPECT_TRUE(direct->not_run);
  }
  const InterpreterResult r = stage.run("<?php eval($x);", "site/fits.php");
  EXPECT_TRUE(r.source.has_value());
  EXPECT_EQ(inner->calls.load(), 1);
}

}  // namespace
}  // namespace scanner::vm_dispatch
