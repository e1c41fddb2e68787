// The process-wide memory budget. Every heap allocation of the quorvane executable is charged to
// one byte budget before the system allocator is asked, and credited back when freed; a request
// the budget cannot cover writes a fatal message and ends the process by abort.
//
// Thread-safety: lock-free; every member may be used from any thread at any time, and none
// allocates (except while writing the fatal message).
//
// Reserves (the process's budget ALLOCATOR only). A shared counter that every allocation of
// every thread changes would make the threads queue for one cache line, so each thread keeps a
// reserve of bytes already taken from the shared counter (`remaining`): a small request (at most
// a quarter of the chunk, see utils/limits.hpp) is charged to the thread's reserve, and a small
// free credits it. A reserve short of a request takes a chunk from the shared counter; when the
// counter has no chunk left, the request alone is taken (what the reserve holds plus the rest),
// so a request the budget still covers is served. A reserve above twice its chunk gives all
// but one chunk back. Larger requests and frees charge and credit the shared counter directly.
// A thread's reserve goes back to the shared counter when the thread ends.
//
// Bytes in one thread's reserve serve no other thread until the shared counter runs short: a
// request (or a lower limit) the shared counter cannot cover first takes every thread's reserve
// back to it, so it is refused only when the budget as a whole does not cover it (or another
// thread takes the same bytes at that moment). All reserves together hold at most
// kBudgetReserveSlots reserves of twice the chunk: a thirty-second of the limit, at most 32 MiB.
// (A reserve taken before the limit was lowered may stay larger until its thread next frees a
// small block; set_limit gives the calling thread's own reserve back.) Decisions that read
// remaining() (what files and interpreter runs may reserve) leave what the reserves hold aside.
//
// The counters then read:
// - heap_in_use(): the bytes allocated and not freed, reserves not counted. Exact when no
//   other thread moves a reserve at the same moment; otherwise off by at most the chunks being
//   moved.
// - remaining(): the shared counter, reserves not counted: what any thread can still be
//   charged beyond its own reserve.
// - reserved(): the bytes held in reserves. heap_in_use() + remaining() + reserved() is the
//   limit.
// Other instances (tests make their own) keep no reserve: every request charges their counter,
// and heap_in_use() is limit minus remaining.
//
// The C++ operators new/delete are routed here by the module utils_global_alloc, which only the
// executable (and its own tests) link. C libraries route through the C-shaped hooks below:
// Hyperscan is installed process-wide by utils::global_alloc::install(); code that creates PCRE2
// general contexts or codec streams (zlib, bzip2, lzma, zstd) passes these hooks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace utils {

namespace detail {
// Charges minus credits made on this thread, of any budget.
inline constinit thread_local std::int64_t tl_thread_heap = 0;
struct ThreadReserve;
}  // namespace detail

// Net heap bytes charged by the calling thread since it started: what it allocated less what
// it freed (also memory that other threads allocated). The difference of two readings is the
// thread's own heap growth between them, which a caller bounding one task on a thread (an
// interpreter run) compares with its allowance. Nothing else moves it, so it stays 0 where
// the allocation functions are not routed through a budget (library tests).
inline std::int64_t thread_heap_net() noexcept { return detail::tl_thread_heap; }

class BudgetAllocator {
 public:
  static constexpr std::size_t kUnlimited = SIZE_MAX;

  constexpr BudgetAllocator() = default;
  BudgetAllocator(const BudgetAllocator&) = delete;
  BudgetAllocator& operator=(const BudgetAllocator&) = delete;

  // `alignment` is a power of two. Nothing when the budget or the system refuses; when the
  // budget does not cover the request the fatal message has been written.
  void* alloc(std::size_t size, std::size_t alignment) noexcept;
  void* alloc_zeroed(std::size_t size, std::size_t alignment) noexcept;
  // `size` and `alignment` are those the memory was allocated (or last resized) with.
  void dealloc(void* ptr, std::size_t size, std::size_t alignment) noexcept;
  // Nothing on failure; the old block then stays valid and unchanged.
  void* realloc(void* ptr, std::size_t old_size, std::size_t alignment,
                std::size_t new_size) noexcept;

  // Applies a new budget unless the remaining budget cannot give up the difference (the heap in
  // use, with other threads' reserves, already exceeds it); raising always applies.
  bool set_limit(std::size_t new_limit) noexcept;
  // Bytes allocated and not freed (see the top of this file), the limit and remaining read as a
  // consistent pair.
  std::size_t heap_in_use() const noexcept;
  std::size_t limit() const noexcept { return limit_.load(std::memory_order_acquire); }
  std::size_t remaining() const noexcept { return remaining_.load(std::memory_order_acquire); }
  // Bytes held in the threads' reserves; 0 for an instance other than ALLOCATOR.
  std::size_t reserved() const noexcept;

  // Building blocks for allocation layers that keep their own block headers (global_alloc).
  // Both move thread_heap_net() by exactly `size`.
  bool try_charge(std::size_t size) noexcept;
  void credit(std::size_t size) noexcept;
  // Called after a refused or failed allocation of `size` bytes: writes the fatal message when
  // the budget does not cover the request and no other thread is writing it.
  void report_if_over_budget(std::size_t size) noexcept;

 private:
  friend struct detail::ThreadReserve;

  // The shared counter alone, leaving thread_heap_net() as it is.
  bool take_shared(std::size_t size) noexcept;
  void give_shared(std::size_t size) noexcept {
    remaining_.fetch_add(size, std::memory_order_acq_rel);
  }
  bool charge_reserve(std::size_t size) noexcept;
  bool credit_reserve(std::size_t size) noexcept;
  // Gives every thread's reserve back to the shared counter; whether any held bytes.
  bool drain_reserves() noexcept;

  std::atomic<std::size_t> remaining_{kUnlimited};
  std::atomic<std::size_t> limit_{kUnlimited};
  std::atomic<bool> reporting_{false};
};

// The budget of the process.
extern constinit BudgetAllocator ALLOCATOR;

// Writes "memory allocation of {size} bytes failed" to standard error and aborts (SIGABRT).
[[noreturn]] void alloc_error_handler(std::size_t size, std::size_t alignment) noexcept;

// C-shaped allocation through ALLOCATOR, for libraries with allocation hooks. Each block carries
// a 16-byte header with its size (the budget is charged the requested size only); blocks are
// 16-byte aligned. A request the budget cannot cover ends the process like a C++ allocation.
void* budget_malloc(std::size_t size) noexcept;
void* budget_calloc(std::size_t count, std::size_t size) noexcept;
void budget_free(void* ptr) noexcept;
// Resizes a block of budget_malloc (nullptr: a new block); charges or credits the difference.
void* budget_realloc(void* ptr, std::size_t new_size) noexcept;
// Shapes with an opaque pointer first or last (PCRE2 general contexts, zstd, lzma).
void* budget_malloc_opaque(std::size_t size, void* opaque) noexcept;
void budget_free_opaque(void* ptr, void* opaque) noexcept;
void* budget_calloc_opaque(void* opaque, std::size_t count, std::size_t size) noexcept;
void budget_free_opaque_first(void* opaque, void* ptr) noexcept;

}  // namespace utils
