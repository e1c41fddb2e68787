// Bounds of the shared helpers.
#pragma once

#include <cstddef>

namespace utils {

// Random letters and digits after ".tmp" in the temporary name of atomic_write.
inline constexpr std::size_t kAtomicWriteRandomChars = 6;
// Names drawn before atomic_write gives up on the temporary file and writes directly.
inline constexpr int kAtomicWriteNameAttempts = 100;

// Per-thread reserves of the process's memory budget (budget_allocator.hpp). Together the
// reserves hold at most kBudgetReserveSlots * 2 * chunk bytes, where the chunk is
// min(kBudgetReserveChunkMax, limit / kBudgetReserveLimitShare): a thirty-second of the limit
// (2 MiB of a 64 MiB budget), and never more than 32 MiB.
// Threads that can hold a reserve at the same time; others charge the shared counter.
inline constexpr std::size_t kBudgetReserveSlots = 64;
// Bytes a reserve takes from the shared counter at once, at most. A reserve above twice its
// chunk gives the excess back.
inline constexpr std::size_t kBudgetReserveChunkMax = 256 * 1024;
// The chunk is at most the limit divided by this.
inline constexpr std::size_t kBudgetReserveLimitShare = 4096;
// Requests (and frees) of at most chunk / this many bytes go through the reserve; larger ones
// charge the shared counter directly.
inline constexpr std::size_t kBudgetReserveSmallShare = 4;

}  // namespace utils
