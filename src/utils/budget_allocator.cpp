#include "utils/budget_allocator.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "utils/limits.hpp"

namespace utils {

constinit BudgetAllocator ALLOCATOR;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kPlainAlignment = 16;  // what malloc guarantees on this platform
constexpr std::size_t kHeader = 16;          // size prefix of the C-shaped blocks

// Appends the decimal form of v; the fatal path must not allocate.
char* put_decimal(char* out, std::size_t v) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *out++ = tmp[--n];
  return out;
}

char* put_text(char* out, const char* s) {
  const std::size_t n = std::strlen(s);
  std::memcpy(out, s, n);
  return out + n;
}

void write_stderr(const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w <= 0) return;  // a failed write is ignored
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

bool use_aligned_path(std::size_t size, std::size_t alignment) {
  return alignment > kPlainAlignment || alignment > size;
}

void* system_alloc(std::size_t size, std::size_t alignment, bool zeroed) {
  if (use_aligned_path(size, alignment)) {
    const std::size_t a = alignment < 8 ? 8 : alignment;
    void* p = nullptr;
    if (::posix_memalign(&p, a, size == 0 ? 1 : size) != 0) return nullptr;
    if (zeroed) std::memset(p, 0, size);
    return p;
  }
  return zeroed ? std::calloc(size, 1) : std::malloc(size);
}

constexpr std::size_t reserve_chunk_for(std::size_t limit) {
  return std::min(kBudgetReserveChunkMax, limit / kBudgetReserveLimitShare);
}

// One thread's reserve of ALLOCATOR. The owning thread moves `bytes` both ways; any thread may
// take all of it back to the shared counter (drain_reserves), so every change is one atomic
// step. Each slot has a cache line of its own, so that owners do not disturb one another.
struct alignas(64) ReserveSlot {
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> taken{false};
};

constinit ReserveSlot g_slots[kBudgetReserveSlots];
// The chunk of the current limit of ALLOCATOR; rewritten only when the limit changes.
alignas(64) constinit std::atomic<std::size_t> g_chunk{
    reserve_chunk_for(BudgetAllocator::kUnlimited)};

std::size_t sum_of_reserves() noexcept {
  std::size_t sum = 0;
  for (const ReserveSlot& s : g_slots) sum += s.bytes.load(std::memory_order_relaxed);
  return sum;
}

// Empties every reserve; what they held, to be given to the shared counter.
std::size_t take_all_reserves() noexcept {
  std::size_t sum = 0;
  for (ReserveSlot& s : g_slots) {
    if (s.bytes.load(std::memory_order_relaxed) != 0) {
      sum += s.bytes.exchange(0, std::memory_order_relaxed);
    }
  }
  return sum;
}

enum class ReserveState : unsigned char { kUnclaimed, kClaimed, kNone };

// The calling thread's slot, and whether it has one. Plain thread-local words, readable until
// the thread is gone: allocations made by destructors that run after the reserve went back
// find kNone and charge the shared counter.
constinit thread_local ReserveSlot* tl_slot = nullptr;
constinit thread_local ReserveState tl_state = ReserveState::kUnclaimed;

}  // namespace

namespace detail {

// Gives the calling thread's reserve back to the shared counter when the thread ends. Holds
// nothing itself; first touched when the thread claims its slot, which registers the
// destructor. The destructor neither allocates nor frees.
struct ThreadReserve {
  void arm() noexcept {}
  ~ThreadReserve() {
    if (tl_state == ReserveState::kClaimed) {
      ALLOCATOR.give_shared(tl_slot->bytes.exchange(0, std::memory_order_relaxed));
      tl_slot->taken.store(false, std::memory_order_release);
    }
    tl_slot = nullptr;
    tl_state = ReserveState::kNone;
  }
};

}  // namespace detail

namespace {

thread_local detail::ThreadReserve tl_reserve_return;

// The calling thread's slot; nullptr while the thread ends, or when every slot is taken (the
// thread then charges the shared counter for good).
ReserveSlot* thread_slot() noexcept {
  if (tl_state == ReserveState::kClaimed) [[likely]] {
    return tl_slot;
  }
  if (tl_state == ReserveState::kNone) return nullptr;
  tl_state = ReserveState::kNone;
  for (ReserveSlot& s : g_slots) {
    bool expected = false;
    if (!s.taken.load(std::memory_order_relaxed) &&
        s.taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      tl_slot = &s;
      tl_state = ReserveState::kClaimed;
      tl_reserve_return.arm();
      break;
    }
  }
  return tl_slot;
}

}  // namespace

bool BudgetAllocator::take_shared(std::size_t size) noexcept {
  std::size_t cur = remaining_.load(std::memory_order_relaxed);
  while (cur >= size) {
    if (remaining_.compare_exchange_weak(cur, cur - size, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// Charges a small request to the calling thread's reserve; false when the request is not one
// for the reserve, or when the reserve and the shared counter together cannot cover it.
bool BudgetAllocator::charge_reserve(std::size_t size) noexcept {
  const std::size_t chunk = g_chunk.load(std::memory_order_relaxed);
  if (size > chunk / kBudgetReserveSmallShare) return false;
  ReserveSlot* slot = thread_slot();
  if (slot == nullptr) return false;
  std::size_t held = slot->bytes.load(std::memory_order_relaxed);
  while (held >= size) {
    if (slot->bytes.compare_exchange_weak(held, held - size, std::memory_order_relaxed)) {
      return true;
    }
  }
  // `size` is at most a quarter of the chunk, so the chunk covers what the reserve lacks.
  if (take_shared(chunk)) {
    slot->bytes.fetch_add(chunk - size, std::memory_order_relaxed);
    return true;
  }
  // Near the limit: only the request, from what the reserve holds and the rest. (Only the
  // owner adds to its reserve, so it still holds less than the request.)
  held = slot->bytes.exchange(0, std::memory_order_relaxed);
  if (take_shared(size - held)) return true;
  give_shared(held);
  return false;
}

// Credits a small free to the calling thread's reserve; false when it is not one for the
// reserve.
bool BudgetAllocator::credit_reserve(std::size_t size) noexcept {
  const std::size_t chunk = g_chunk.load(std::memory_order_relaxed);
  if (size > chunk / kBudgetReserveSmallShare) return false;
  ReserveSlot* slot = thread_slot();
  if (slot == nullptr) return false;
  std::size_t held = slot->bytes.fetch_add(size, std::memory_order_relaxed) + size;
  while (held > 2 * chunk) {
    if (slot->bytes.compare_exchange_weak(held, chunk, std::memory_order_relaxed)) {
      give_shared(held - chunk);
      break;
    }
  }
  return true;
}

void BudgetAllocator::drain_reserves() noexcept {
  if (this != &ALLOCATOR) return;
  if (const std::size_t bytes = take_all_reserves(); bytes != 0) give_shared(bytes);
}

bool BudgetAllocator::try_charge(std::size_t size) noexcept {
  bool charged = (this == &ALLOCATOR && charge_reserve(size)) || take_shared(size);
  if (!charged && this == &ALLOCATOR) {
    // The shared counter short of the request, the threads' reserves may still cover it; the
    // counter is tried again also when another thread has just taken them back.
    drain_reserves();
    charged = take_shared(size);
  }
  if (charged) detail::tl_thread_heap += static_cast<std::int64_t>(size);
  return charged;
}

void BudgetAllocator::credit(std::size_t size) noexcept {
  if (this != &ALLOCATOR || !credit_reserve(size)) give_shared(size);
  detail::tl_thread_heap -= static_cast<std::int64_t>(size);
}

std::size_t BudgetAllocator::reserved() const noexcept {
  return this == &ALLOCATOR ? sum_of_reserves() : 0;
}

void BudgetAllocator::report_if_over_budget(std::size_t size) noexcept {
  if (remaining_.load(std::memory_order_acquire) < size) report_over_budget(size);
}

void BudgetAllocator::report_over_budget(std::size_t size) noexcept {
  if (reporting_.exchange(true, std::memory_order_acq_rel)) {
    // Another thread is writing it: the abort that usually follows here must not end the
    // process before the message is out.
    while (reporting_.load(std::memory_order_acquire)) sched_yield();
    return;
  }
  char buf[512];
  char* p = buf;
  p = put_text(p, "\nFATAL: Quorvane memory limit exceeded!\nAllocated: ");
  p = put_decimal(p, heap_in_use() / kMiB);
  p = put_text(p, "MB, Limit: ");
  p = put_decimal(p, limit() / kMiB);
  p = put_text(p, "MB, Requested: ");
  p = put_decimal(p, size);
  p = put_text(p,
               " bytes\n"
               "This is equivalent to PHP's \"Allowed memory size exhausted\" error.\n"
               "To increase: set MALWARE_SCAN_INTENSITY.user_scan_ram in Halvexia config,\n"
               "or use --memory CLI flag (e.g. --memory=2G).\n");
  write_stderr(buf, static_cast<std::size_t>(p - buf));
  reporting_.store(false, std::memory_order_release);
}

void* BudgetAllocator::alloc(std::size_t size, std::size_t alignment) noexcept {
  if (!try_charge(size)) {
    report_over_budget(size);
    return nullptr;
  }
  if (void* p = system_alloc(size, alignment, false)) return p;
  credit(size);
  report_if_over_budget(size);
  return nullptr;
}

void* BudgetAllocator::alloc_zeroed(std::size_t size, std::size_t alignment) noexcept {
  if (!try_charge(size)) {
    report_over_budget(size);
    return nullptr;
  }
  if (void* p = system_alloc(size, alignment, true)) return p;
  credit(size);
  report_if_over_budget(size);
  return nullptr;
}

void BudgetAllocator::dealloc(void* ptr, std::size_t size, std::size_t /*alignment*/) noexcept {
  std::free(ptr);
  credit(size);
}

void* BudgetAllocator::realloc(void* ptr, std::size_t old_size, std::size_t alignment,
                               std::size_t new_size) noexcept {
  auto resize = [&]() -> void* {
    if (!use_aligned_path(new_size, alignment)) return std::realloc(ptr, new_size);
    void* fresh = system_alloc(new_size, alignment, false);
    if (fresh == nullptr) return nullptr;
    std::memcpy(fresh, ptr, old_size < new_size ? old_size : new_size);
    std::free(ptr);
    return fresh;
  };
  if (new_size > old_size) {
    const std::size_t diff = new_size - old_size;
    if (!try_charge(diff)) {
      report_over_budget(new_size);
      return nullptr;
    }
    if (void* p = resize()) return p;
    credit(diff);
    report_if_over_budget(new_size);
    return nullptr;
  }
  void* p = resize();
  if (p == nullptr) return nullptr;
  credit(old_size - new_size);
  return p;
}

std::size_t BudgetAllocator::heap_in_use() const noexcept {
  while (true) {
    const std::size_t l1 = limit_.load(std::memory_order_acquire);
    const std::size_t r = remaining_.load(std::memory_order_acquire);
    const std::size_t l2 = limit_.load(std::memory_order_acquire);
    if (l1 == l2 && l1 >= r) {
      // Reserves are moved with a store and an addition apart, so a reading can count a chunk
      // twice while it moves; never below zero.
      const std::size_t held = reserved();
      return l1 - r > held ? l1 - r - held : 0;
    }
  }
}

bool BudgetAllocator::set_limit(std::size_t new_limit) noexcept {
  if (this == &ALLOCATOR) {
    // The caller's own reserve is free budget for the new limit; it refills at the new chunk.
    if (ReserveSlot* slot = thread_slot()) {
      give_shared(slot->bytes.exchange(0, std::memory_order_relaxed));
    }
  }
  // The difference is budget, not heap: it moves the shared counter only.
  while (true) {
    std::size_t cur = limit_.load(std::memory_order_acquire);
    if (new_limit >= cur) {
      const std::size_t diff = new_limit - cur;
      if (limit_.compare_exchange_strong(cur, new_limit, std::memory_order_acq_rel)) {
        give_shared(diff);
        break;
      }
      continue;
    }
    const std::size_t diff = cur - new_limit;
    if (!take_shared(diff)) {
      drain_reserves();
      if (!take_shared(diff)) return false;
    }
    if (limit_.compare_exchange_strong(cur, new_limit, std::memory_order_acq_rel)) break;
    give_shared(diff);
  }
  if (this == &ALLOCATOR) g_chunk.store(reserve_chunk_for(new_limit), std::memory_order_relaxed);
  return true;
}

void alloc_error_handler(std::size_t size, std::size_t /*alignment*/) noexcept {
  char buf[96];
  char* p = buf;
  p = put_text(p, "memory allocation of ");
  p = put_decimal(p, size);
  p = put_text(p, " bytes failed\n");
  write_stderr(buf, static_cast<std::size_t>(p - buf));
  std::abort();
}

void* budget_malloc(std::size_t size) noexcept {
  if (size > SIZE_MAX - kHeader) alloc_error_handler(size, kHeader);
  if (!ALLOCATOR.try_charge(size)) {
    ALLOCATOR.report_over_budget(size);
    alloc_error_handler(size, kHeader);
  }
  void* raw = std::malloc(size + kHeader);
  if (raw == nullptr) {
    ALLOCATOR.credit(size);
    alloc_error_handler(size, kHeader);
  }
  std::memcpy(raw, &size, sizeof size);
  return static_cast<char*>(raw) + kHeader;
}

void* budget_calloc(std::size_t count, std::size_t size) noexcept {
  if (size != 0 && count > SIZE_MAX / size) alloc_error_handler(SIZE_MAX, kHeader);
  const std::size_t total = count * size;
  void* p = budget_malloc(total);
  std::memset(p, 0, total);
  return p;
}

void budget_free(void* ptr) noexcept {
  if (ptr == nullptr) return;
  char* raw = static_cast<char*>(ptr) - kHeader;
  std::size_t size;
  std::memcpy(&size, raw, sizeof size);
  std::free(raw);
  ALLOCATOR.credit(size);
}

void* budget_realloc(void* ptr, std::size_t new_size) noexcept {
  if (ptr == nullptr) return budget_malloc(new_size);
  if (new_size > SIZE_MAX - kHeader) alloc_error_handler(new_size, kHeader);
  char* raw = static_cast<char*>(ptr) - kHeader;
  std::size_t old_size;
  std::memcpy(&old_size, raw, sizeof old_size);
  if (new_size > old_size) {
    const std::size_t diff = new_size - old_size;
    if (!ALLOCATOR.try_charge(diff)) {
      ALLOCATOR.report_over_budget(new_size);
      alloc_error_handler(new_size, kHeader);
    }
    void* grown = std::realloc(raw, new_size + kHeader);
    if (grown == nullptr) {
      ALLOCATOR.credit(diff);
      alloc_error_handler(new_size, kHeader);
    }
    raw = static_cast<char*>(grown);
  } else {
    void* shrunk = std::realloc(raw, new_size + kHeader);
    if (shrunk == nullptr) return ptr;  // the old, larger block still serves
    raw = static_cast<char*>(shrunk);
    ALLOCATOR.credit(old_size - new_size);
  }
  std::memcpy(raw, &new_size, sizeof new_size);
  return raw + kHeader;
}

void* budget_malloc_opaque(std::size_t size, void*) noexcept { return budget_malloc(size); }
void budget_free_opaque(void* ptr, void*) noexcept { budget_free(ptr); }
void* budget_calloc_opaque(void*, std::size_t count, std::size_t size) noexcept {
  return budget_calloc(count, size);
}
void budget_free_opaque_first(void*, void* ptr) noexcept { budget_free(ptr); }

}  // namespace utils
