/*
 * Narrows a text down to the signatures that could match it by searching for their required
 * literals in one Hyperscan pass. The engine builders give each distinct literal an id, its
 * position in the list handed to LiteralAutomaton::build, and file under that id the signatures it
 * belongs to; signatures without literals go into an always set. A search reports the ids it finds
 * through a hook, and find_candidates turns them into signature bits on top of the always sets. If
 * a scan cannot run or fails, every id is reported, so the candidate set widens instead of losing
 * a signature. Scratch spaces move between a pool per automaton, under a mutex, and slots owned by
 * each thread.
 */
#include "prefilter/super_prefilter.hpp"

#include <hs/hs.h>

#include <array>
#include <atomic>
#include <unordered_map>

#include "prefilter/literal_extractor.hpp"
#include "utils/log.hpp"
#include "utils/mutex.hpp"

namespace prefilter {
namespace {

constexpr const char* kSuperLog = "quorvane::prefilter::super_prefilter";
constexpr const char* kLog = "quorvane::prefilter";

struct SearchCtx {
  LiteralAutomaton* self;
  void (*hook)(void*, uint32_t);
  void* fn;
};

// Returning 0 lets the scan go on. Any other value would stop it and make hs_scan return an error
// code, which search answers by reporting every id.
int on_match(unsigned int id, unsigned long long, unsigned long long, unsigned int, void* ctx) {
  auto* c = static_cast<SearchCtx*>(ctx);
  c->hook(c->fn, id);
  return 0;
}

size_t count_set(const BitSet& b) {
  size_t n = 0;
  for (bool v : b) n += v ? 1 : 0;
  return n;
}

// Only ever adds bits, so an index that comes up through several literals does no harm.
void set_bits(BitSet& out, const std::vector<uint32_t>& idx) {
  for (uint32_t i : idx) {
    if (i < out.size()) out[i] = true;
  }
}

// Starts at 1 because an empty slot carries serial 0. Relaxed order is enough: only the uniqueness
// of the number matters, and no other data is published through it.
std::atomic<uint64_t> next_automaton_serial{1};

}  // namespace

struct LiteralAutomaton::Impl {
  hs_database_t* db = nullptr;
  // Unique for the process's life: tells this automaton from a later one at the same address.
  const uint64_t serial = next_automaton_serial.fetch_add(1, std::memory_order_relaxed);
  utils::Mutex mu;
  std::vector<hs_scratch_t*> pool QV_GUARDED_BY(mu);  // free scratch spaces
  // Frees only the scratch spaces lying in the pool. Those kept in a thread's slot belong to that
  // thread, so no scratch is freed twice. No search may still be running here.
  ~Impl() {
    for (auto* s : pool) hs_free_scratch(s);
    if (db != nullptr) hs_free_database(db);
  }
};

namespace {

// The scratch spaces one thread keeps between its searches, so that a search takes no lock
// shared by all scan threads. A few slots: a run has one automaton, tests build many; a slot of
// an automaton that is gone is never matched again (serials are unique) and is freed when the
// slot is reused or the thread ends (a scratch does not need its database to be freed).
struct ThreadScratch {
  struct alignas(64) Slot {
    const void* owner = nullptr;
    uint64_t serial = 0;
    hs_scratch_t* scratch = nullptr;
    // True while this thread is inside hs_scan with this scratch; one scratch cannot serve two
    // scans at once.
    bool busy = false;
  };
  std::array<Slot, 4> slots{};
  size_t next_victim = 0;

  ThreadScratch() = default;
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
  ~ThreadScratch() {
    for (auto& s : slots) {
      if (s.scratch != nullptr) hs_free_scratch(s.scratch);
    }
  }

  // Also returns a busy slot, so the caller has to check `busy` before using its scratch.
  Slot* find(const void* owner, uint64_t serial) {
    for (auto& s : slots) {
      if (s.owner == owner && s.serial == serial && s.scratch != nullptr) return &s;
    }
    return nullptr;
  }

  // A slot to keep a new scratch in (its old scratch freed), or nullptr when all are lent out.
  Slot* free_slot() {
    // Goes round the slots starting at next_victim: if that is 1 and slot 1 is busy, slot 2 is
    // taken and the next call starts at 3.
    for (size_t k = 0; k < slots.size(); ++k) {
      Slot& s = slots[(next_victim + k) % slots.size()];
      if (s.busy) continue;
      next_victim = (next_victim + k + 1) % slots.size();
      if (s.scratch != nullptr) hs_free_scratch(s.scratch);
      s = Slot{};
      return &s;
    }
    return nullptr;
  }
};

thread_local ThreadScratch thread_scratch;

}  // namespace

LiteralAutomaton::~LiteralAutomaton() = default;

// The position of a literal in the list becomes the id that search reports, so the caller's own
// tables must use the same order. An empty list is valid and gives an automaton without a
// database, which reports nothing.
utils::Result<std::unique_ptr<LiteralAutomaton>> LiteralAutomaton::build(
    const std::vector<std::string>& literals) {
  std::unique_ptr<LiteralAutomaton> a(new LiteralAutomaton());
  a->impl_ = std::make_unique<Impl>();
  a->count_ = literals.size();
  if (literals.empty()) return a;
  std::vector<const char*> exprs;
  std::vector<size_t> lens;
  // Caseless matching lets the lower-cased literals find text in any ASCII case. Single-match
  // reports each id at most once per scan, however often its literal occurs.
  std::vector<unsigned> flags(literals.size(), HS_FLAG_CASELESS | HS_FLAG_SINGLEMATCH);
  std::vector<unsigned> ids;
  for (size_t i = 0; i < literals.size(); ++i) {
    if (literals[i].empty()) return std::unexpected(utils::Error("empty literal"));
    // The pointers borrow the caller's strings, which outlive the compile call. Lengths are passed
    // separately, so a zero byte inside a literal counts as part of it.
    exprs.push_back(literals[i].data());
    lens.push_back(literals[i].size());
    ids.push_back(static_cast<unsigned>(i));
  }
  hs_compile_error_t* err = nullptr;
  const hs_error_t rc = hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lens.data(),
                                             static_cast<unsigned>(exprs.size()), HS_MODE_BLOCK,
                                             nullptr, &a->impl_->db, &err);
  if (rc != HS_SUCCESS) {
    std::string msg = err != nullptr && err->message != nullptr ? err->message : "compile error";
    if (err != nullptr) hs_free_compile_error(err);
    return std::unexpected(utils::Error(std::move(msg)));
  }
  // One scratch up front proves the database usable.
  hs_scratch_t* s = nullptr;
  if (hs_alloc_scratch(a->impl_->db, &s) != HS_SUCCESS || s == nullptr) {
    return std::unexpected(utils::Error("scratch allocation failed"));
  }
  {
    utils::MutexLock lock(a->impl_->mu);
    a->impl_->pool.push_back(s);
  }
  return a;
}

// The hook runs on the calling thread with the pool mutex released, so it may itself start a
// search. It must accept ids in any order, and an id twice when a scan fails partway.
void LiteralAutomaton::search(std::string_view text, Hook hook, void* fn) const {
  if (impl_->db == nullptr) return;
  if (text.size() > UINT32_MAX) {
    // Too long for one block scan: every literal counts as found rather than cut the text.
    QV_WARN(kLog, "Literal prefilter skipped for a text of {} bytes: every signature is tried",
            text.size());
    for (size_t i = 0; i < count_; ++i) hook(fn, static_cast<uint32_t>(i));
    return;
  }
  ThreadScratch::Slot* slot = thread_scratch.find(impl_.get(), impl_->serial);
  if (slot != nullptr && slot->busy) slot = nullptr;  // a search from inside a hook
  hs_scratch_t* s = slot != nullptr ? slot->scratch : nullptr;
  if (s == nullptr) {
    {
      // Held only to take a scratch out; a new one is allocated after the lock is released.
      utils::MutexLock lock(impl_->mu);
      if (!impl_->pool.empty()) {
        s = impl_->pool.back();
        impl_->pool.pop_back();
      }
    }
    if (s == nullptr && hs_alloc_scratch(impl_->db, &s) != HS_SUCCESS) s = nullptr;
    if (s == nullptr) {
      QV_WARN(kLog, "Literal prefilter without scratch space: every signature is tried");
      for (size_t i = 0; i < count_; ++i) hook(fn, static_cast<uint32_t>(i));
      return;
    }
    // Kept by this thread from now on when a slot is free; else back to the pool below.
    if (thread_scratch.find(impl_.get(), impl_->serial) == nullptr) {
      // Reached only when this thread holds no slot for the automaton. In a nested search the busy
      // slot is still found above, so `slot` stays null and the second scratch goes back to the
      // pool.
      slot = thread_scratch.free_slot();
      if (slot != nullptr) *slot = ThreadScratch::Slot{impl_.get(), impl_->serial, s, false};
    }
  }
  SearchCtx ctx{const_cast<LiteralAutomaton*>(this), hook, fn};
  // A default-constructed string_view has a null data pointer; an empty text is scanned through a
  // valid one.
  const char* data = text.data() != nullptr ? text.data() : "";
  // Must be set before the scan, because the hook runs inside hs_scan and a nested search has to
  // see that this scratch is taken.
  if (slot != nullptr) slot->busy = true;
  const hs_error_t rc =
      hs_scan(impl_->db, data, static_cast<unsigned>(text.size()), 0, s, on_match, &ctx);
  if (slot != nullptr) {
    slot->busy = false;
  } else {
    // Done before the result is checked, so a failed scan does not lose the scratch.
    utils::MutexLock lock(impl_->mu);
    impl_->pool.push_back(s);
  }
  if (rc != HS_SUCCESS) {
    QV_WARN(kLog, "Literal prefilter scan failed (error {}): every signature is tried", rc);
    for (size_t i = 0; i < count_; ++i) hook(fn, static_cast<uint32_t>(i));
  }
}

namespace super_prefilter {

std::expected<std::shared_ptr<const SuperPrefilterEngine>, utils::Error>
SuperPrefilterEngine::build(const Section& php, const Section& js, const Section& sus,
                            const Section& cron) {
  auto e = std::make_shared<SuperPrefilterEngine>();
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<std::string> unique;
  // Points at one category's input and at the engine members it fills, so a single loop serves all
  // four.
  struct Cat {
    const Section* sec;
    std::vector<std::vector<uint32_t>>* lists;
    BitSet* always;
    size_t* total;
  };
  Cat cats[] = {{&php, &e->php_literal_sigs, &e->php_always, &e->php_total},
                {&js, &e->js_literal_sigs, &e->js_always, &e->js_total},
                {&sus, &e->sus_literal_sigs, &e->sus_always, &e->sus_total},
                {&cron, &e->cron_literal_sigs, &e->cron_always, &e->cron_total}};
  for (auto& c : cats) {
    *c.total = c.sec->size();
    c.always->assign(c.sec->size(), false);
    for (size_t i = 0; i < c.sec->size(); ++i) {
      const auto lits = literal_extractor::extract_literals((*c.sec)[i].pattern);
      if (lits.empty()) {
        (*c.always)[i] = true;
        continue;
      }
      for (const auto& l : lits) {
        // The id offered is the current size of `unique`, and it is used only when the literal is
        // new, which keeps ids equal to positions in `unique`.
        auto [it, inserted] = ids.try_emplace(l, static_cast<uint32_t>(unique.size()));
        if (inserted) {
          unique.push_back(l);
          // All four tables grow together, also for categories that never use the literal, so one
          // id indexes each of them. If "eval" gets id 0 from PHP signature 2 and JS signature 5
          // needs it too, php_literal_sigs[0] holds 2 and js_literal_sigs[0] holds 5.
          for (auto& cc : cats) cc.lists->emplace_back();
        }
        (*c.lists)[it->second].push_back(static_cast<uint32_t>(i));
      }
    }
  }
  QV_INFO(kSuperLog,
          "SuperPrefilterEngine built: {} unique literals. PHP {}/{} always check, JS {}/{} always "
          "check, SUS {}/{} always check, CRON {}/{} always check",
          unique.size(), count_set(e->php_always), e->php_total, count_set(e->js_always),
          e->js_total, count_set(e->sus_always), e->sus_total, count_set(e->cron_always),
          e->cron_total);
  auto a = LiteralAutomaton::build(unique);
  if (!a) {
    QV_DEBUG(kSuperLog, "Literal automaton: {}", a.error());
    return std::unexpected(a.error().wrap("Failed to build Super Aho-Corasick automaton"));
  }
  e->automaton_ = std::move(*a);
  return std::shared_ptr<const SuperPrefilterEngine>(std::move(e));
}

SuperPrefilterResult SuperPrefilterEngine::find_candidates(std::string_view text) const {
  // Begins with the signatures that have no literals, since the scan can say nothing about them;
  // found literals only add to these sets.
  SuperPrefilterResult r{php_always, js_always, sus_always, cron_always};
  if (!automaton_) return r;
  automaton_->for_each_found(text, [&](uint32_t id) {
    // Checking one table covers the other three, as build gives them all the same length.
    if (id >= php_literal_sigs.size()) return;
    set_bits(r.php, php_literal_sigs[id]);
    set_bits(r.js, js_literal_sigs[id]);
    set_bits(r.sus, sus_literal_sigs[id]);
    set_bits(r.cron, cron_literal_sigs[id]);
  });
  return r;
}

}  // namespace super_prefilter

// Does for one section what the super engine does for four: literal_sigs[id] lists, in ascending
// order, the signatures that need literal `id`. Each signature is either in always_check or in at
// least one of these lists.
std::expected<PrefilterEngine, utils::Error> PrefilterEngine::build(const Section& section,
                                                                    bool with_automaton) {
  PrefilterEngine e;
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<std::string> unique;
  e.total = section.size();
  e.always_check.assign(section.size(), false);
  for (size_t i = 0; i < section.size(); ++i) {
    const auto lits = literal_extractor::extract_literals(section[i].pattern);
    if (lits.empty()) {
      ++e.stats.without_literals;
      e.always_check[i] = true;
      continue;
    }
    ++e.stats.with_literals;
    for (const auto& l : lits) {
      auto [it, inserted] = ids.try_emplace(l, static_cast<uint32_t>(unique.size()));
      if (inserted) {
        unique.push_back(l);
        e.literal_sigs.emplace_back();
      }
      e.literal_sigs[it->second].push_back(static_cast<uint32_t>(i));
    }
  }
  e.fast_patterns.assign(section.size(), std::nullopt);
  e.stats.signatures = section.size();
  e.stats.unique_literals = unique.size();
  QV_INFO(kLog, "PrefilterEngine built: {} sigs with literals, {} without ({} unique literals)",
          e.stats.with_literals, e.stats.without_literals, e.stats.unique_literals);
  // Without the automaton the tables and counts are still complete; only the compile step, and
  // with it the one way this function can return an error, is skipped.
  if (!with_automaton) return e;
  auto a = LiteralAutomaton::build(unique);
  if (!a) return std::unexpected(a.error().wrap("Failed to build Aho-Corasick automaton"));
  e.automaton = std::shared_ptr<const LiteralAutomaton>(std::move(*a));
  return e;
}

}  // namespace prefilter
