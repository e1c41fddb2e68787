/*
 * Checks the byte accounting of BudgetAllocator by driving its counters to exact edges and
 * comparing them with readings taken before. The first tests use instances of their own, whose
 * counters start unlimited and are touched by nobody else. The later ones share the process-wide
 * ALLOCATOR, so they note its readings, charge a GiB, lower the limit around the bytes then in
 * use, and finally raise the limit and credit the GiB again. Helper threads decide where reserves
 * sit: ReserveHolders keeps some filled, on_fresh_thread starts with an empty one. Latches fix the
 * order of the steps, and counters are compared after the threads involved have ended or stand
 * still.
 */
#include "utils/budget_allocator.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "utils/limits.hpp"

namespace utils {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
// Passed to try_charge, this moves the counters only; no GiB of memory is allocated. While it is
// charged no limit below a GiB can be accepted, so the chunk stays at its largest.
constexpr std::size_t kGiB = 1024 * kMiB;
// The largest request a reserve serves while the chunk is at its largest (limits of 1 GiB and
// more; the tests below charge a GiB to get there).
constexpr std::size_t kLargestSmall = kBudgetReserveChunkMax / kBudgetReserveSmallShare;

TEST(BudgetAllocator, UnlimitedBudgetCountsBytesInUse) {
  BudgetAllocator a;
  void* p = a.alloc(1000, 8);
  ASSERT_NE(p, nullptr);
  // Unlimited is an ordinary limit of SIZE_MAX: the allocation brings remaining to SIZE_MAX -
  // 1000, and the bytes in use are still the difference of the two counters.
  EXPECT_EQ(a.heap_in_use(), 1000u);
  void* q = a.realloc(p, 1000, 8, 600);  // shrink
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(a.heap_in_use(), 600u);
  EXPECT_EQ(a.limit() - a.remaining(), 600u);
  a.dealloc(q, 600, 8);
  EXPECT_EQ(a.heap_in_use(), 0u);
  EXPECT_EQ(a.limit(), BudgetAllocator::kUnlimited);
}

TEST(BudgetAllocator, SetLimitRefusesBelowHeapInUseAndAlwaysRaises) {
  BudgetAllocator a;
  ASSERT_TRUE(a.try_charge(30 * kMiB));
  // The limit falls from SIZE_MAX to 100 MiB, and remaining gives up the same difference: SIZE_MAX
  // - 30 MiB becomes 70 MiB. The 30 MiB already charged carry over.
  ASSERT_TRUE(a.set_limit(100 * kMiB));
  EXPECT_EQ(a.limit(), 100 * kMiB);
  EXPECT_EQ(a.remaining(), 70 * kMiB);
  EXPECT_EQ(a.heap_in_use(), 30 * kMiB);

  // Going from 100 to 20 MiB would take 80 MiB from a remaining 70. The refusal must leave both
  // counters as they were, not apply a part of the cut.
  EXPECT_FALSE(a.set_limit(20 * kMiB));
  EXPECT_EQ(a.limit(), 100 * kMiB);
  EXPECT_EQ(a.remaining(), 70 * kMiB);

  // The boundary case: the cut of 70 MiB equals what remains, so it is accepted and leaves zero.
  EXPECT_TRUE(a.set_limit(30 * kMiB));  // exactly the heap in use
  EXPECT_EQ(a.remaining(), 0u);
  EXPECT_TRUE(a.set_limit(200 * kMiB));
  EXPECT_EQ(a.remaining(), 170 * kMiB);
  EXPECT_EQ(a.heap_in_use(), 30 * kMiB);
}

TEST(BudgetAllocator, RefusedAllocationLeavesCountersUnchanged) {
  BudgetAllocator a;
  ASSERT_TRUE(a.set_limit(64 * 1024));
  testing::internal::CaptureStderr();
  // A direct call of alloc reports and returns nullptr; the process ends only in the callers built
  // on top, such as budget_malloc. That is why a refusal can be tested here without a death test.
  EXPECT_EQ(a.alloc(128 * 1024, 8), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.heap_in_use(), 0u);
  EXPECT_EQ(a.remaining(), 64u * 1024);
  // The whole text is compared, so a message written twice would fail as well. The first two
  // figures are in whole megabytes, which makes a limit of 65536 bytes read 0MB, while the request
  // is given in bytes.
  EXPECT_EQ(err,
            "\nFATAL: Quorvane memory limit exceeded!\n"
            "Allocated: 0MB, Limit: 0MB, Requested: 131072 bytes\n"
            "This is equivalent to PHP's \"Allowed memory size exhausted\" error.\n"
            "To increase: set MALWARE_SCAN_INTENSITY.user_scan_ram in Halvexia config,\n"
            "or use --memory CLI flag (e.g. --memory=2G).\n");
}

TEST(BudgetAllocator, GrowingChargesOnlyTheDifference) {
  BudgetAllocator a;
  ASSERT_TRUE(a.set_limit(10000));
  void* p = a.alloc(6000, 8);
  ASSERT_NE(p, nullptr);
  std::memset(p, 'x', 6000);
  // 3000 more: the new size (9000) exceeds the remaining 4000, the difference does not.
  void* q = a.realloc(p, 6000, 8, 9000);
  ASSERT_NE(q, nullptr);
  // The last byte of the old block shows that the contents were kept over their full length if the
  // block moved.
  EXPECT_EQ(static_cast<char*>(q)[5999], 'x');
  EXPECT_EQ(a.remaining(), 1000u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(a.realloc(q, 9000, 8, 12000), nullptr);  // 3000 more do not fit
  const std::string err = testing::internal::GetCapturedStderr();
  // The message names the full new size, 12000, although only the difference of 3000 was to be
  // charged.
  EXPECT_NE(err.find("Requested: 12000 bytes"), std::string::npos) << err;
  EXPECT_EQ(a.remaining(), 1000u);
  EXPECT_EQ(static_cast<char*>(q)[0], 'x');  // old block intact
  a.dealloc(q, 9000, 8);
  EXPECT_EQ(a.heap_in_use(), 0u);
}

TEST(BudgetAllocator, AlignmentAndZeroFill) {
  BudgetAllocator a;
  struct Case {
    std::size_t size, alignment;
  };
  // The cases include sizes below their alignment (4 with 8), sizes that are no multiple of it
  // (100 with 32) and page alignment. Alignments above 16 matter most for the resize, since the C
  // library's realloc does not promise to keep them.
  const Case kCases[] = {{100, 32}, {4, 8}, {256, 64}, {4096, 4096}, {24, 16}, {1, 1}};
  for (const auto& c : kCases) {
    void* p = a.alloc_zeroed(c.size, c.alignment);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.alignment, 0u) << c.alignment;
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < c.size; ++i) ASSERT_EQ(b[i], 0) << i;
    // Zero fill is checked on the original block only; after the resize the test looks at the
    // alignment alone.
    void* q = a.realloc(p, c.size, c.alignment, c.size * 3);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % c.alignment, 0u) << c.alignment;
    a.dealloc(q, c.size * 3, c.alignment);
  }
  EXPECT_EQ(a.heap_in_use(), 0u);
}

TEST(BudgetAllocator, ConcurrentChargesBalance) {
  BudgetAllocator a;
  ASSERT_TRUE(a.set_limit(1ull << 40));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&a] {
      // Each thread has one block live at a time, so the four hold at most 4 * 127 = 508 bytes and
      // the limit is never the reason for a refusal. The size given to dealloc repeats the
      // expression used for alloc, because the two must agree for the counter to balance.
      for (int i = 0; i < 20000; ++i) {
        void* p = a.alloc(64 + i % 64, 8);
        a.dealloc(p, 64 + i % 64, 8);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(a.heap_in_use(), 0u);
  EXPECT_EQ(a.remaining(), 1ull << 40);
}

TEST(BudgetAllocator, CShapedHooksChargeTheRequestedSize) {
  // Earlier tests and this thread's reserve may have left their mark on ALLOCATOR, so the checks
  // below are differences from this reading.
  const std::size_t before = ALLOCATOR.heap_in_use();
  void* p = budget_malloc(5000);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
  std::memset(p, 'q', 5000);
  // Exactly 5000, although the block also has a header and the reserve may have taken a whole
  // chunk from the shared counter to serve it.
  EXPECT_EQ(ALLOCATOR.heap_in_use() - before, 5000u);
  void* z = budget_calloc(10, 10);
  const auto* zb = static_cast<const unsigned char*>(z);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(zb[i], 0);
  EXPECT_EQ(ALLOCATOR.heap_in_use() - before, 5100u);
  p = budget_realloc(p, 9000);  // grow: the difference is charged, the bytes kept
  EXPECT_EQ(ALLOCATOR.heap_in_use() - before, 9100u);
  p = budget_realloc(p, 1000);  // shrink: the difference is credited
  EXPECT_EQ(ALLOCATOR.heap_in_use() - before, 1100u);
  void* fresh = budget_realloc(nullptr, 10);
  EXPECT_EQ(ALLOCATOR.heap_in_use() - before, 1110u);
  budget_free(fresh);
  budget_free(p);
  // The block came from budget_calloc: the plain and the opaque shapes share one block layout, so
  // a block may be freed through either.
  budget_free_opaque(z, nullptr);
  budget_free(nullptr);
  EXPECT_EQ(ALLOCATOR.heap_in_use(), before);
}

// Threads that each hold a reserve of the process budget (one small block allocated) until
// the object goes out of scope.
class ReserveHolders {
 public:
  // Returns only once each thread has made its allocation, so a caller finds all n reserves
  // filled. Construct it while the limit is still high: the chunk a thread takes depends on the
  // limit at that moment.
  explicit ReserveHolders(int n) : ready_(n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        // Sixteen bytes are enough to make the empty reserve take a chunk; with the largest chunk,
        // 262144 bytes, 262128 stay in the reserve.
        void* p = budget_malloc(16);
        ready_.count_down();
        release_.wait();
        budget_free(p);
      });
    }
    ready_.wait();
  }
  ~ReserveHolders() {
    // The release must come before the joins, or they would wait forever. Each thread then frees
    // its block, ends and thereby hands its reserve back, so the counters balance once the scope
    // is left.
    release_.count_down();
    for (auto& t : threads_) t.join();
  }

 private:
  std::latch ready_;
  // Both latches are declared before the threads that use them, so they are destroyed after the
  // vector of threads.
  std::latch release_{1};
  std::vector<std::thread> threads_;
};

// Runs `f` on a thread of its own, whose reserve starts empty.
template <class F>
void on_fresh_thread(F f) {
  // The join makes capturing locals by reference valid, and when it returns the thread's reserve
  // is back on the shared counter.
  std::thread(f).join();
}

TEST(ProcessBudget, RequestOfExactlyTheRemainingBudgetIsServedBesideOtherReserves) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case kCases[] = {
      {"largest request of the reserve", kLargestSmall},
      {"one byte", 1},
      {"large request", 4 * kBudgetReserveChunkMax},
  };
  const std::size_t heap0 = ALLOCATOR.heap_in_use();
  // A refused request takes every reserve back to the shared counter, this thread's too: the
  // free budget is both together.
  const std::size_t free0 = ALLOCATOR.remaining() + ALLOCATOR.reserved();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      const ReserveHolders holders(8);
      // Eight reserves of 262128 bytes make 2097024, just under 2 MiB. It is a lower bound because
      // the main thread may hold a reserve too.
      EXPECT_GE(ALLOCATOR.reserved(), 8 * (kBudgetReserveChunkMax - 16));
      on_fresh_thread([&c] {
        // A budget of over a GiB, with exactly the request left beside the others' reserves.
        ASSERT_TRUE(ALLOCATOR.try_charge(kGiB));
        // Limit minus remaining is the heap in use plus all reserves. Adding c.size to that leaves
        // exactly the request on the shared counter; a limit based on heap_in_use() would also
        // have to be covered from the reserves.
        ASSERT_TRUE(ALLOCATOR.set_limit(ALLOCATOR.limit() - ALLOCATOR.remaining() + c.size));
        ASSERT_EQ(ALLOCATOR.remaining(), c.size);
        const std::int64_t net = thread_heap_net();
        void* p = budget_malloc(c.size);
        std::memset(p, 'r', c.size);
        // No full chunk can be taken here, so a small request takes its own size only and leaves
        // nothing over in this thread's reserve.
        EXPECT_EQ(ALLOCATOR.remaining(), 0u);
        EXPECT_EQ(thread_heap_net() - net, static_cast<std::int64_t>(c.size));

        // What is left is in the others' reserves: one byte more is refused.
        const std::size_t beyond = ALLOCATOR.reserved() + 1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ALLOCATOR.alloc(beyond, 1), nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(fmt::format("Requested: {} bytes", beyond)), std::string::npos) << err;

        budget_free(p);
        ASSERT_TRUE(ALLOCATOR.set_limit(BudgetAllocator::kUnlimited));
        ALLOCATOR.credit(kGiB);
      });
    }
    // Compared after the holders have gone out of scope, so their blocks are freed and their
    // reserves returned.
    EXPECT_EQ(ALLOCATOR.heap_in_use(), heap0);
    EXPECT_EQ(ALLOCATOR.remaining() + ALLOCATOR.reserved(), free0);
    EXPECT_EQ(ALLOCATOR.limit(), BudgetAllocator::kUnlimited);
  }
}

TEST(ProcessBudget, RequestCoveredOnlyByOtherThreadsReservesIsServed) {
  // Nothing is left on the shared counter; what the budget still covers sits in the reserves
  // of idle threads.
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t alignment;
  };
  const Case kCases[] = {
      {"one byte", 1, 1},
      {"largest request of the reserve", kLargestSmall, 16},
      {"large request", kMiB, 64},
  };
  const std::size_t heap0 = ALLOCATOR.heap_in_use();
  const std::size_t free0 = ALLOCATOR.remaining() + ALLOCATOR.reserved();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      const ReserveHolders holders(8);
      on_fresh_thread([&c] {
        ASSERT_TRUE(ALLOCATOR.try_charge(kGiB));
        // The new limit is just the heap in use plus the reserves, which brings the shared counter
        // to zero with the holders' bytes untouched.
        ASSERT_TRUE(ALLOCATOR.set_limit(ALLOCATOR.limit() - ALLOCATOR.remaining()));
        ASSERT_EQ(ALLOCATOR.remaining(), 0u);
        const std::size_t held = ALLOCATOR.reserved();
        ASSERT_GT(held, c.size);
        const std::size_t limit = ALLOCATOR.limit();

        testing::internal::CaptureStderr();
        void* p = ALLOCATOR.alloc(c.size, c.alignment);
        EXPECT_NE(p, nullptr);
        // The fatal text may be written only after the reserves were drained and the request still
        // did not fit; a first shortfall of the shared counter must stay silent.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        if (p != nullptr) ALLOCATOR.dealloc(p, c.size, c.alignment);

        // Every reserve together is what the budget covers, and no more.
        testing::internal::CaptureStderr();
        // Limit minus heap in use counts shared and reserved bytes together, so the sum is right
        // wherever the drained bytes have gone since. One more than that cannot be covered.
        EXPECT_EQ(ALLOCATOR.alloc(limit - ALLOCATOR.heap_in_use() + 1, 16), nullptr);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("FATAL"), std::string::npos);

        ASSERT_TRUE(ALLOCATOR.set_limit(BudgetAllocator::kUnlimited));
        ALLOCATOR.credit(kGiB);
      });
    }
    EXPECT_EQ(ALLOCATOR.heap_in_use(), heap0);
    EXPECT_EQ(ALLOCATOR.remaining() + ALLOCATOR.reserved(), free0);
  }
}

TEST(ProcessBudget, LimitCoveredOnlyWithOtherThreadsReservesIsApplied) {
  const std::size_t heap0 = ALLOCATOR.heap_in_use();
  const std::size_t free0 = ALLOCATOR.remaining() + ALLOCATOR.reserved();
  {
    const ReserveHolders holders(8);
    on_fresh_thread([] {
      ASSERT_TRUE(ALLOCATOR.try_charge(kGiB));
      // Above the heap in use by less than the others' reserves hold.
      const std::size_t heap = ALLOCATOR.heap_in_use();
      ASSERT_GT(ALLOCATOR.reserved(), kMiB);
      // With about 2 MiB in the reserves, heap plus reserves exceeds a limit of heap plus 1 MiB.
      // The limit can be applied only after the reserves have returned to the shared counter.
      EXPECT_TRUE(ALLOCATOR.set_limit(heap + kMiB));
      EXPECT_EQ(ALLOCATOR.limit(), heap + kMiB);
      EXPECT_EQ(ALLOCATOR.heap_in_use(), heap);
      // One byte below the heap in use is refused even with every reserve returned: allocated
      // bytes cannot be taken back.
      EXPECT_FALSE(ALLOCATOR.set_limit(heap - 1));
      ASSERT_TRUE(ALLOCATOR.set_limit(BudgetAllocator::kUnlimited));
      ALLOCATOR.credit(kGiB);
    });
  }
  EXPECT_EQ(ALLOCATOR.heap_in_use(), heap0);
  EXPECT_EQ(ALLOCATOR.remaining() + ALLOCATOR.reserved(), free0);
}

TEST(ProcessBudget, ThreadsAtTheLimitKeepTheBudgetExact) {
  // Eight threads charge and credit at a limit they keep reaching, so that refused requests
  // take the reserves back while their owners move them. Each thread first takes an eighth of the
  // room and holds it until all are done: the limit is reached even when the scheduler runs the
  // threads one after another (one core, or a loaded one).
  const std::size_t heap0 = ALLOCATOR.heap_in_use();
  const std::size_t free0 = ALLOCATOR.remaining() + ALLOCATOR.reserved();
  constexpr std::size_t kRoom = 4 * kMiB;
  // Runs on a thread of its own so that the main thread's reserve is not handed back merely
  // because it called set_limit.
  on_fresh_thread([] {
    ASSERT_TRUE(ALLOCATOR.try_charge(kGiB));
    ASSERT_TRUE(ALLOCATOR.set_limit(ALLOCATOR.heap_in_use() + kRoom));
  });
  const std::size_t limit = ALLOCATOR.limit();
  std::atomic<int> refused{0};
  std::latch ballast_held(8);
  std::latch finished(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &refused, &ballast_held, &finished] {
      std::vector<std::size_t> ballast;
      // Eight charges of 65536 bytes make 512 KiB a thread, and eight threads can so take the
      // whole 4 MiB. A refused charge ends the loop, and the vector records only what was granted,
      // so the credits at the end match.
      for (std::size_t got = 0; got < kRoom / 8; got += kLargestSmall) {
        if (!ALLOCATOR.try_charge(kLargestSmall)) break;
        ballast.push_back(kLargestSmall);
      }
      ballast_held.arrive_and_wait();
      // Unsigned arithmetic wraps by definition, and the seed depends on t alone, so each thread
      // draws the same sequence in every run. Only the interleaving differs.
      std::uint32_t x = static_cast<std::uint32_t>(t) * 2654435761u + 7;
      std::vector<std::size_t> held;
      for (int i = 0; i < 20000; ++i) {
        x = x * 1664525u + 1013904223u;
        // One draw in eight may ask for up to 256 KiB, which passes the reserve by when it is
        // above 65536. The leading 1 rules out a size of zero.
        const std::size_t size = x % 8 == 0 ? 1 + x % (256 * 1024) : 1 + x % kLargestSmall;
        if (ALLOCATOR.try_charge(size)) {
          held.push_back(size);
        } else {
          // Relaxed order is enough, because the total is read only after the joins.
          refused.fetch_add(1, std::memory_order_relaxed);
        }
        // The test for an empty vector guards back() and pop_back() when the draw asks for a
        // credit and nothing is held.
        if (held.size() > 40 || (!held.empty() && x % 3 == 0)) {
          ALLOCATOR.credit(held.back());
          held.pop_back();
        }
      }
      for (const std::size_t size : held) ALLOCATOR.credit(size);
      // Ballast is credited only when all eight loops are done. Giving it back earlier would make
      // room for threads still running, and the limit might then not be reached.
      finished.arrive_and_wait();
      for (const std::size_t size : ballast) ALLOCATOR.credit(size);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(ALLOCATOR.limit(), limit);
  // The three readings are separate loads, so the sum is dependable only now that the threads have
  // ended and no reserve is moving.
  EXPECT_EQ(ALLOCATOR.heap_in_use() + ALLOCATOR.remaining() + ALLOCATOR.reserved(), limit);
  on_fresh_thread([] {
    ASSERT_TRUE(ALLOCATOR.set_limit(BudgetAllocator::kUnlimited));
    ALLOCATOR.credit(kGiB);
  });
  EXPECT_EQ(ALLOCATOR.heap_in_use(), heap0);
  EXPECT_EQ(ALLOCATOR.remaining() + ALLOCATOR.reserved(), free0);
}

TEST(ProcessBudget, RequestIsServedFromItsOwnReserveAndTheRemainingBudget) {
  const std::size_t heap0 = ALLOCATOR.heap_in_use();
  // Remaining is compared alone at the end, without the reserves. That works because nothing in
  // this test needs a drain, so the main thread's reserve stays where it is.
  const std::size_t remaining0 = ALLOCATOR.remaining();
  const std::size_t reserved0 = ALLOCATOR.reserved();
  std::latch prepared(1);
  std::latch limited(1);
  std::thread requester([&] {
    // A reserve left with less than the request: neither it nor the remaining budget covers
    // the request alone, both together do exactly.
    std::vector<void*> blocks{budget_malloc(16)};
    // With 65536 as the largest small request, the reserve goes from 262128 to 196592, 131056 and
    // 65520 bytes, where the loop stops. The next request of 65536 is then 16 bytes short.
    while (ALLOCATOR.reserved() - reserved0 >= kLargestSmall) {
      blocks.push_back(budget_malloc(kLargestSmall));
    }
    const std::size_t own = ALLOCATOR.reserved() - reserved0;
    ASSERT_GT(own, 0u);
    prepared.count_down();
    limited.wait();
    // In the example above, 16 bytes: the part of the request that the reserve lacks.
    ASSERT_EQ(ALLOCATOR.remaining(), kLargestSmall - own);
    blocks.push_back(budget_malloc(kLargestSmall));
    EXPECT_EQ(ALLOCATOR.remaining(), 0u);
    // The whole own reserve was spent and no other was touched; draining them would have brought
    // the sum below reserved0.
    EXPECT_EQ(ALLOCATOR.reserved(), reserved0);
    for (void* p : blocks) budget_free(p);
  });
  prepared.wait();
  // A separate thread sets the limit because set_limit returns the caller's own reserve: called by
  // the requester it would empty the reserve just prepared, and called by the main thread it would
  // change reserved0.
  on_fresh_thread([&] {
    ASSERT_TRUE(ALLOCATOR.try_charge(kGiB));
    const std::size_t own = ALLOCATOR.reserved() - reserved0;
    ASSERT_TRUE(
        ALLOCATOR.set_limit(ALLOCATOR.limit() - ALLOCATOR.remaining() + kLargestSmall - own));
  });
  limited.count_down();
  // The limit is raised only after this join. Raised earlier, it could let the request take a
  // fresh chunk and miss the case under test.
  requester.join();
  on_fresh_thread([] {
    ASSERT_TRUE(ALLOCATOR.set_limit(BudgetAllocator::kUnlimited));
    // The thread that credits need not be the one that charged. The shared counter balances, and
    // the uneven thread_heap_net() values vanish with the two short-lived threads.
    ALLOCATOR.credit(kGiB);
  });
  EXPECT_EQ(ALLOCATOR.heap_in_use(), heap0);
  EXPECT_EQ(ALLOCATOR.remaining(), remaining0);
}

TEST(ProcessBudget, ThreadsThatEndGiveTheirReservesBack) {
  const std::size_t heap0 = ALLOCATOR.heap_in_use();
  const std::size_t remaining0 = ALLOCATOR.remaining();
  // Over the rounds many more threads start and end than there are reserve slots. Each frees
  // what a thread of the round before left behind, so blocks are freed on other threads than
  // the ones that allocated them.
  constexpr int kRounds = 40;
  constexpr int kThreads = 8;
  constexpr int kBlocks = 400;
  // Blocks handed from one round to the next. The threads of a round only read it and write their
  // own element of `next`, so no lock is needed; the main thread replaces it after the joins.
  std::vector<std::vector<void*>> left(kThreads);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::vector<void*>> next(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The shift by one gives each list to exactly one thread, so no block is freed twice, and
        // never to the thread index that filled it. In the first round the lists are empty.
        for (void* p : left[(t + 1) % kThreads]) budget_free(p);
        std::uint32_t x = static_cast<std::uint32_t>(round * kThreads + t) * 2654435761u + 1;
        std::vector<void*> mine;
        for (int i = 0; i < kBlocks; ++i) {
          x = x * 1664525u + 1013904223u;
          // Eight of the 400 blocks get 65536 to 196607 bytes, at or above the edge of what a
          // reserve serves; the others get 1 to 4096.
          const std::size_t size =
              i % 50 == 0 ? kLargestSmall + x % (2 * kLargestSmall) : 1 + x % 4096;
          void* p = i % 7 == 0 ? budget_calloc(1, size) : budget_malloc(size);
          if (i % 11 == 0) p = budget_realloc(p, 1 + x % 20000);
          // Multiplier and increment are both odd, so the lowest bit of x alternates: exactly 200
          // of the 400 blocks are freed here and 200 are left for the next round.
          if (x % 2 == 0) {
            budget_free(p);
          } else {
            mine.push_back(p);
          }
        }
        next[t] = std::move(mine);
      });
    }
    for (auto& th : threads) th.join();
    left = std::move(next);
  }
  // Freed on a fresh thread because the main thread would keep small credits in its own reserve,
  // and remaining would then fall short of remaining0.
  on_fresh_thread([&] {
    for (auto& blocks : left) {
      for (void* p : blocks) budget_free(p);
    }
  });
  EXPECT_EQ(ALLOCATOR.heap_in_use(), heap0);
  EXPECT_EQ(ALLOCATOR.remaining(), remaining0);
}

TEST(ProcessBudget, ThreadHeapNetCountsEveryRequestExactly) {
  on_fresh_thread([] {
    const std::int64_t start = thread_heap_net();
    // From the reserve, refilling it, at the edge of what it serves, and beyond it.
    const std::size_t kSizes[] = {
        1, 100, 4000, kLargestSmall, kLargestSmall + 1, 3 * kBudgetReserveChunkMax};
    // The count below is exact only while operator new is not routed through the budget; otherwise
    // the growth of this vector would be charged to the thread as well.
    std::vector<std::pair<void*, std::size_t>> blocks;
    std::int64_t expected = 0;
    // The small sizes add up to 69637 bytes a round, so a chunk of 262144 runs out in the fourth
    // round. Twenty rounds therefore cover several refills, none of which may show in the thread's
    // count.
    for (int round = 0; round < 20; ++round) {
      for (const std::size_t size : kSizes) {
        blocks.emplace_back(budget_malloc(size), size);
        expected += static_cast<std::int64_t>(size);
        ASSERT_EQ(thread_heap_net() - start, expected) << size;
      }
    }
    auto& [first, first_size] = blocks.front();
    // Growing from 1 to 70000 bytes charges 69999. The stored size is updated afterwards, so the
    // loop that frees the blocks subtracts the 70000 now in the header.
    first = budget_realloc(first, 70000);
    expected += 70000 - static_cast<std::int64_t>(first_size);
    first_size = 70000;
    EXPECT_EQ(thread_heap_net() - start, expected);
    for (const auto& [p, size] : blocks) {
      budget_free(p);
      expected -= static_cast<std::int64_t>(size);
      ASSERT_EQ(thread_heap_net() - start, expected) << size;
    }
    EXPECT_EQ(thread_heap_net(), start);
  });
}

TEST(ProcessBudget, SettingTheLimitLeavesThreadHeapNetAlone) {
  on_fresh_thread([] {
    const std::int64_t start = thread_heap_net();
    // Lowering the limit takes a huge amount from remaining, yet nothing was allocated, so the
    // thread's own count must not move.
    ASSERT_TRUE(ALLOCATOR.set_limit(ALLOCATOR.limit() - ALLOCATOR.remaining() + kGiB));
    EXPECT_EQ(thread_heap_net(), start);
    ASSERT_TRUE(ALLOCATOR.set_limit(BudgetAllocator::kUnlimited));
    EXPECT_EQ(thread_heap_net(), start);
  });
}

TEST(ProcessBudgetDeathTest, SmallRequestBeyondTheBudgetEndsTheProcess) {
  // This style runs the child by starting the test binary anew instead of going on from a fork,
  // which would copy only the calling thread of a process that has used several.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The limit is 1 GiB plus 1000 bytes, shown as 1024MB in whole megabytes. The expected text also
  // fixes the order: the budget message first, then the line of alloc_error_handler, then the
  // abort.
  EXPECT_EXIT(
      {
        std::thread([] {
          // A failed setup step leaves with an exit code of its own, 7 to 10. None of them is the
          // expected SIGABRT, so the test fails and the code tells which step it was.
          if (!ALLOCATOR.try_charge(kGiB)) std::_Exit(7);
          // 1000 bytes left; the thread's reserve is empty.
          if (!ALLOCATOR.set_limit(ALLOCATOR.limit() - ALLOCATOR.remaining() + 1000)) {
            std::_Exit(8);
          }
          void* volatile p = budget_malloc(kLargestSmall);
          std::_Exit(p != nullptr ? 9 : 10);
        }).join();
      },
      testing::KilledBySignal(SIGABRT),
      "\nFATAL: Quorvane memory limit exceeded!\n"
      "Allocated: 1024MB, Limit: 1024MB, Requested: 65536 bytes\n"
      "This is equivalent to PHP's \"Allowed memory size exhausted\" error.\n"
      "To increase: set MALWARE_SCAN_INTENSITY.user_scan_ram in Halvexia config,\n"
      "or use --memory CLI flag \\(e.g. --memory=2G\\).\n"
      "memory allocation of 65536 bytes failed\n");
}

// Many threads run into the limit at once, their reserves moving back to the shared counter
// meanwhile: the process still ends with the fatal lines, every time.
TEST(ProcessBudgetDeathTest, ThreadsRunningIntoTheLimitTogetherStillWriteTheFatalLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The outcome depends on timing, so it is tried twenty times, each in a child process with fresh
  // counters.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Only the first line is matched, because the size reported depends on which thread meets the
    // limit.
    EXPECT_EXIT(
        {
          std::thread([] {
            if (!ALLOCATOR.try_charge(kGiB)) std::_Exit(7);
            // Two MiB are eight chunks for fifteen threads, so some find no chunk left while
            // others still hold bytes in reserve.
            if (!ALLOCATOR.set_limit(ALLOCATOR.heap_in_use() + 2 * kMiB)) std::_Exit(8);
          }).join();
          std::latch start(15);
          std::vector<std::thread> threads;
          for (int t = 0; t < 15; ++t) {
            threads.emplace_back([&start, t] {
              // All threads start together, which makes it likely that several meet the limit at
              // once.
              start.arrive_and_wait();
              // The loop has no exit and frees nothing: the abort is the only way out, and the
              // joins after it never complete.
              for (std::size_t i = 0;; ++i) {
                // Sizes run through all of 16 to 215 bytes, as 7 and 200 share no factor, and t
                // shifts where each thread starts. The average of 115.5 bytes uses up 2 MiB after
                // some 18000 allocations. The volatile pointer keeps the unused result from being
                // optimized away.
                void* volatile p = budget_malloc(16 + (i * 7 + static_cast<std::size_t>(t)) % 200);
                (void)p;
              }
            });
          }
          for (auto& th : threads) th.join();
        },
        testing::KilledBySignal(SIGABRT), "FATAL: Quorvane memory limit exceeded!\n");
  }
}

}  // namespace
}  // namespace utils
