#include "scanner_memory/memory_reservation.hpp"

#include <algorithm>
#include <cassert>

namespace scanner {
namespace {

thread_local FileReservation* tls_current = nullptr;

}  // namespace

MemoryReservations& MemoryReservations::process() noexcept {
  static MemoryReservations pool(utils::ALLOCATOR);
  return pool;
}

bool MemoryReservations::try_replace(uint64_t held, uint64_t need, uint64_t& others) noexcept {
  uint64_t total = reserved_.load(std::memory_order_acquire);
  for (;;) {
    // The caller's own bytes are part of the total.
    assert(total >= held);
    others = total - held;
    const uint64_t remaining = budget_.remaining();
    if (need > remaining || remaining - need < others) return false;
    if (reserved_.compare_exchange_weak(total, others + need, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      return true;
    }
  }
}

void MemoryReservations::give_back(uint64_t bytes) {
  if (bytes == 0) return;
  [[maybe_unused]] const uint64_t before = reserved_.fetch_sub(bytes, std::memory_order_acq_rel);
  // A holder gives back at most what it holds: the total never wraps below zero.
  assert(before >= bytes);
  wake_waiters();
}

void MemoryReservations::wake_waiters() {
  // Taking the lock orders the return against a waiter between its check and its wait, so no
  // wake-up is lost.
  { const utils::MutexLock lock(mutex_); }
  returned_.notify_all();
}

FileReservation::FileReservation(MemoryReservations& pool) noexcept
    : pool_(pool), outer_(tls_current) {
  tls_current = this;
}

FileReservation::~FileReservation() {
  // Out of order, or on another thread, the thread's chain would keep a destroyed reservation.
  assert(tls_current == this);
  tls_current = outer_;
  pool_.give_back(held_);
}

FileReservation* FileReservation::current() noexcept { return tls_current; }

void FileReservation::consumed(uint64_t bytes) {
  const uint64_t used = std::min(bytes, held_);
  held_ -= used;
  pool_.give_back(used);
}

bool FileReservation::cover(uint64_t need) { return cover_by(need, std::nullopt); }

bool FileReservation::cover_until(uint64_t need, std::chrono::steady_clock::time_point until) {
  return cover_by(need, until);
}

bool FileReservation::cover_by(uint64_t need,
                               std::optional<std::chrono::steady_clock::time_point> until) {
  uint64_t others = 0;
  if (pool_.try_replace(held_, need, others)) {
    const bool shrunk = need < held_;
    held_ = need;
    if (shrunk) pool_.wake_waiters();
    return true;
  }
  // Alone, the check is the plain one against the remaining budget.
  if (others == 0) return false;
  // Already reserved: the refusal only says that the others' reservations and what they have
  // allocated so far were both subtracted.
  if (need <= held_) {
    pool_.give_back(held_ - need);
    held_ = need;
    return true;
  }
  // Waiting while holding bytes could wait on a file that waits on this one.
  pool_.give_back(held_);
  held_ = 0;
  utils::MutexLock lock(pool_.mutex_);
  for (;;) {
    if (pool_.try_replace(0, need, others)) {
      held_ = need;
      return true;
    }
    // Alone and still too large, or more than the budget could hold even once every other
    // reservation is back: the file's own error, without waiting for the others to end.
    const uint64_t remaining = pool_.budget_.remaining();
    if (others == 0 || (need > remaining && need - remaining > others)) return false;
    if (until && std::chrono::steady_clock::now() >= *until) return false;
    pool_.waiting_.fetch_add(1, std::memory_order_acq_rel);
    if (until) {
      pool_.returned_.wait_until(lock, *until);
    } else {
      pool_.returned_.wait(lock);
    }
    [[maybe_unused]] const uint64_t waited = pool_.waiting_.fetch_sub(1, std::memory_order_acq_rel);
    assert(waited > 0);
  }
}

}  // namespace scanner
