// Reservations of the memory budget for large files scanned at the same time.
//
// The budget's remaining bytes only say what is free at this moment: two large files read on
// two threads can each find room for themselves and together need more than the budget, and
// the allocation that crosses it ends the whole process. A large file therefore reserves what
// it is about to allocate before it reads, and files that come later see the budget less what
// the others have reserved. Small files reserve nothing; their checks stay a plain read of the
// remaining bytes.
//
// Thread-safety: a MemoryReservations is shared by all threads; a FileReservation belongs to
// the thread that made it and must be destroyed there, in the reverse order of creation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "utils/budget_allocator.hpp"
#include "utils/mutex.hpp"

namespace scanner {

// Files whose texts and content may need this many bytes or more take a reservation: a scan of
// that size takes long enough that a compare-and-swap and, at its end, a short lock cost
// nothing, while the files below it (nearly every file of a web site) never touch the counter.
// What those small files hold unreserved is at most this much per worker.
inline constexpr uint64_t kReservedNeedFrom = 1u << 20;

class MemoryReservations {
 public:
  explicit MemoryReservations(const utils::BudgetAllocator& budget) noexcept : budget_(budget) {}
  MemoryReservations(const MemoryReservations&) = delete;
  MemoryReservations& operator=(const MemoryReservations&) = delete;

  // Bytes reserved by all holders.
  uint64_t reserved() const noexcept { return reserved_.load(std::memory_order_acquire); }
  // Files waiting in cover() for reservations to come back.
  uint64_t waiting() const noexcept { return waiting_.load(std::memory_order_acquire); }

  // The reservations against the process's budget.
  static MemoryReservations& process() noexcept;

 private:
  friend class FileReservation;

  // Replaces `held` reserved bytes of the caller by `need` when `need` fits the remaining
  // budget less the others' reservations, as one step. On refusal `others` is what the others
  // held at that moment.
  bool try_replace(uint64_t held, uint64_t need, uint64_t& others) noexcept;
  void give_back(uint64_t bytes);
  void wake_waiters();

  const utils::BudgetAllocator& budget_;
  // The sum of every holder's held(); the counters are atomics, read without the lock.
  std::atomic<uint64_t> reserved_{0};
  std::atomic<uint64_t> waiting_{0};
  // Guards no field: a waiter checks and sleeps under it, and a return takes it before the
  // wake-up, so that a return between the check and the sleep is not missed.
  utils::Mutex mutex_;
  utils::CondVar returned_;
};

// The reservation of the file being scanned on this thread; given back when it goes out of
// scope, on every path.
class FileReservation {
 public:
  explicit FileReservation(MemoryReservations& pool = MemoryReservations::process()) noexcept;
  ~FileReservation();
  FileReservation(const FileReservation&) = delete;
  FileReservation& operator=(const FileReservation&) = delete;

  // Makes the reservation `need` bytes: what the file will still allocate from now on. When it
  // does not fit beside the others' reservations, the file gives its own back and waits until
  // reservations are returned; false when it would not fit even with no other reservation (the
  // file's own error). A file that fits alone therefore always runs in the end, and a waiting
  // file holds nothing anyone else waits for.
  bool cover(uint64_t need);
  // As cover, but waits no later than `until`; false then too, holding nothing.
  bool cover_until(uint64_t need, std::chrono::steady_clock::time_point until);
  // `bytes` of what was reserved have been allocated: they now count in the budget itself.
  void consumed(uint64_t bytes);

  uint64_t held() const noexcept { return held_; }

  // The innermost reservation alive on this thread, or nothing.
  static FileReservation* current() noexcept;

 private:
  bool cover_by(uint64_t need, std::optional<std::chrono::steady_clock::time_point> until);

  MemoryReservations& pool_;
  uint64_t held_ = 0;
  FileReservation* outer_;
};

}  // namespace scanner
