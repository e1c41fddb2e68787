// The interpreter run behind the dispatch and its share of the process's memory budget.
//
// Every run reserves a fixed share of the budget (memory_reservation.hpp) for as long as it
// runs, so that however many runs are in flight (pool workers, abandoned jobs, second passes
// on the scanning threads) their total stays within the budget: a run's real heap is bounded
// by its interpreter's limits, and a run that finds no room waits for it. A run that could not
// fit even with every other reservation returned is not started: MemoryCheckedStage skips the
// interpreter for the file with a WARN that names it, and the scan goes on.
//
// Thread-safety: the functions may be called from any thread; MemoryCheckedStage is
// immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "scanner_content/content.hpp"

namespace scanner::vm_dispatch {

// Bytes of the process budget one run reserves.
uint64_t run_reservation() noexcept;

// Whether a run could be given its reservation beside what the calling thread holds, once
// every other reservation is returned.
bool run_fits_alone() noexcept;

// The interpreter stage `inner`, skipped with a WARN for a file when a run cannot fit.
class MemoryCheckedStage final : public content::InterpreterStage {
 public:
  explicit MemoryCheckedStage(std::shared_ptr<const content::InterpreterStage> inner)
      : inner_(std::move(inner)) {}
  content::InterpreterResult run(std::string_view raw, std::string_view path) const override;

 private:
  std::shared_ptr<const content::InterpreterStage> inner_;
};

}  // namespace scanner::vm_dispatch
