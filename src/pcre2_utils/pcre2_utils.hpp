// The system's thin layer over 8-bit PCRE2: compilation with three option flags and optional
// JIT, bounded matching through per-thread match contexts, and the mapping of PCRE2 result
// codes to results and errors. Expressions and subjects are always bytes (never UTF mode).
//
// Thread safety: a Pcre2Code is immutable and may be matched by any number of threads at once
// (share it through std::shared_ptr<const Pcre2Code>). A Pcre2MatchContext belongs to one
// thread at a time.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"

// PCRE2's opaque handles; the library header stays out of ours.
struct pcre2_real_code_8;
struct pcre2_real_match_context_8;
struct pcre2_real_jit_stack_8;
struct pcre2_real_match_data_8;

namespace pcre2_utils {

// Why a match did not complete. No match is not an error.
class MatchError {
 public:
  enum class Kind : uint8_t { MatchLimitExceeded, DepthLimitExceeded, Other };

  static MatchError from_code(int code);  // -47, -53 or any other negative code
  static MatchError match_limit() { return MatchError(Kind::MatchLimitExceeded, -47); }
  static MatchError depth_limit() { return MatchError(Kind::DepthLimitExceeded, -53); }
  static MatchError other(int code) { return MatchError(Kind::Other, code); }

  Kind kind() const noexcept { return kind_; }
  int code() const noexcept { return code_; }  // the PCRE2 result code
  // "PCRE2 match limit exceeded", "PCRE2 depth limit exceeded", "PCRE2 error: {code}".
  std::string to_string() const;
  // "MatchLimitExceeded", "DepthLimitExceeded", "Other(-46)".
  std::string debug() const;

  bool operator==(const MatchError&) const = default;

 private:
  MatchError(Kind kind, int code) : kind_(kind), code_(code) {}
  Kind kind_;
  int code_;
};

// Why a match context could not be built.
enum class Pcre2AllocationError : uint8_t {
  MatchContextAllocationFailed,
  MatchDataAllocationFailed
};
std::string_view to_string(Pcre2AllocationError e) noexcept;  // the variant's name

// One entry per offset pair reported for a match (index 0 = whole match). Absent when the
// group did not take part or its offsets are unusable; texts are UTF-8 with U+FFFD repairs.
using CaptureList = std::vector<std::optional<std::string>>;
using OffsetList = std::vector<std::optional<std::pair<size_t, size_t>>>;

struct MatchSpan {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const MatchSpan&) const = default;
};

struct GroupMatch {
  size_t start = 0;
  size_t end = 0;
  std::vector<uint32_t> groups;  // capture groups (from 1, ascending) that took part
};

struct CapturesWithOffsets {
  CaptureList captures;
  OffsetList offsets;
};

class Pcre2MatchContext;

// What bounded searches of one text may still spend: steps of the counted engine, and time,
// for the JIT code (which cannot count its steps) and for everything. Built from the text's
// size when its first search starts; shared by the searches that follow on the same text.
struct SearchBudget {
  using Clock = std::chrono::steady_clock;
  explicit SearchBudget(size_t subject_size);
  uint64_t steps = 0;
  Clock::time_point jit_until;
  Clock::time_point until;
  // Wall time the counted engine gave back because its thread was waiting for a core, not
  // searching: a busy machine must not cut an honest search short.
  std::chrono::nanoseconds waited{0};
};

// While one lives, the bounded searches of its thread share its time (base plus so much per
// byte of `size`) besides their own budgets, so that all the searches of one file together
// cost in proportion to the file's size however many expressions use up their own budget.
// Only the time inside searches counts. A scope inside another takes from the outer one.
class SearchScope {
 public:
  explicit SearchScope(size_t size);
  ~SearchScope();
  // Gives the scope the time of `size` more bytes (without a second base), for a scope whose
  // bytes come one part at a time, such as an archive's entries as they are decoded. Call it
  // while no scope inside this one is alive; an outer scope still caps what it gets.
  void add(size_t size);
  SearchScope(const SearchScope&) = delete;
  SearchScope& operator=(const SearchScope&) = delete;

 private:
  std::optional<std::chrono::nanoseconds> outer_;
  std::chrono::nanoseconds given_;
};

// Receives the capture list of one match and returns its replacement.
using ReplaceCallback = std::function<std::string(const CaptureList&)>;

// One compiled expression. Move-only; never changes after construction, but for a deferred
// JIT compilation (create_jit_on_first_use), which runs once before any match, and the
// bounded-search copies that search() builds once on their first need; all are thread-safe.
class Pcre2Code {
 public:
  // Compiles `pattern` (bytes) with CASELESS/MULTILINE/DOTALL as asked and nothing else; with
  // `jit` also JIT-compiles it (a JIT failure is silent). Error:
  // "PCRE2 compile error at offset {offset}: {message}".
  [[nodiscard]] static utils::Result<Pcre2Code> create(std::string_view pattern, bool caseless,
                                                       bool multiline, bool dotall, bool jit);
  // As create with `jit`, except that the JIT compilation waits for the expression's first
  // match (or jit() query): of thousands of signature expressions a scan tries only some,
  // and start-up need not pay for the machine code of the others. The first match compiles
  // it once for all threads before any match runs, so every match sees what create(..., true)
  // would have built.
  [[nodiscard]] static utils::Result<Pcre2Code> create_jit_on_first_use(std::string_view pattern,
                                                                        bool caseless,
                                                                        bool multiline,
                                                                        bool dotall);

  Pcre2Code(Pcre2Code&& other) noexcept;
  Pcre2Code& operator=(Pcre2Code&& other) noexcept;
  Pcre2Code(const Pcre2Code&) = delete;
  Pcre2Code& operator=(const Pcre2Code&) = delete;
  ~Pcre2Code();

  bool jit() const noexcept {
    finish_jit();
    return jit_;
  }
  // Number of capture groups the expression defines.
  uint32_t capture_count() const noexcept;
  // Bytes the compiled expression occupies (without JIT code), for callers that bound caches.
  size_t size_bytes() const noexcept;

  [[nodiscard]] std::expected<bool, MatchError> is_match(std::string_view subject,
                                                         Pcre2MatchContext& ctx) const;
  [[nodiscard]] std::expected<std::optional<MatchSpan>, MatchError> find(
      std::string_view subject, Pcre2MatchContext& ctx) const;
  [[nodiscard]] std::expected<std::optional<CaptureList>, MatchError> captures(
      std::string_view subject, Pcre2MatchContext& ctx) const;
  [[nodiscard]] std::expected<std::optional<CapturesWithOffsets>, MatchError>
  captures_with_offsets_at(std::string_view subject, size_t start_offset,
                           Pcre2MatchContext& ctx) const;
  // As captures_with_offsets_at, but the search ends once `until` has passed, with
  // MatchLimitExceeded. PCRE2's limits start afresh at every start position, so a subject
  // that fails late from many of them costs their number times one attempt: the clock is read
  // as attempts start (at every few), and one attempt stays within the match limit.
  [[nodiscard]] std::expected<std::optional<CapturesWithOffsets>, MatchError>
  captures_with_offsets_until(std::string_view subject, size_t start_offset, Pcre2MatchContext& ctx,
                              std::chrono::steady_clock::time_point until) const;
  // Every successive match; a match error ends the walk quietly.
  std::vector<CaptureList> captures_iter(std::string_view subject, Pcre2MatchContext& ctx) const;
  // With `interpret`, PCRE2's interpreter runs even when JIT code exists: it is bounded by
  // the depth limit instead of the JIT stack, so a match that overflowed the stack can finish.
  [[nodiscard]] std::expected<std::optional<GroupMatch>, MatchError> find_with_captured_groups(
      std::string_view subject, Pcre2MatchContext& ctx, bool interpret = false) const;
  // The first match with its groups, as a signature search runs it, at a cost bounded
  // near-linearly in the subject's size whatever its shape. PCRE2's own limits start afresh at
  // every start position, so an expression that fails late from each of many positions would
  // cost their number times the work of one. The JIT code runs first, with a callout at each
  // start position that stops it once the budget's JIT time is spent; then (and when there is
  // no JIT code, or its stack overflowed) a copy with a callout before every item runs under a
  // step budget counted over all start positions together, and a deadline for what steps do
  // not see. Running out is MatchLimitExceeded. `budget` carries what is left across several
  // searches of one text (nullptr: a SearchBudget of this subject).
  [[nodiscard]] std::expected<std::optional<GroupMatch>, MatchError> search(
      std::string_view subject, Pcre2MatchContext& ctx, SearchBudget* budget = nullptr) const;
  // Replace loops; a match error ends the replacing and the rest is copied unchanged.
  std::string replace_all(std::string_view subject, Pcre2MatchContext& ctx,
                          const ReplaceCallback& replacement) const;
  // `replacement` is inserted byte for byte ("$1" stays "$1").
  std::string replace_all_str_fast(std::string_view subject, Pcre2MatchContext& ctx,
                                   std::string_view replacement) const;
  // The same, taking the subject over: a subject nothing matched in comes back as it is
  // instead of as a copy.
  std::string replace_all_owned(std::string subject, Pcre2MatchContext& ctx,
                                const ReplaceCallback& replacement) const;
  std::string replace_all_str_owned(std::string subject, Pcre2MatchContext& ctx,
                                    std::string_view replacement) const;

 private:
  struct Counted;
  Pcre2Code(pcre2_real_code_8* code, bool jit, std::unique_ptr<Counted> counted)
      : code_(code), jit_(jit), counted_(std::move(counted)) {}
  // Runs a deferred JIT compilation once; every reader of jit_ calls it first.
  void finish_jit() const noexcept {
    if (jit_once_) std::call_once(*jit_once_, [this] { jit_compile(); });
  }
  void jit_compile() const noexcept;
  // Runs one match; returns PCRE2's result code (>= 0 match, -1 no match) or the error.
  [[nodiscard]] std::expected<int, MatchError> run(std::string_view subject, size_t start,
                                                   Pcre2MatchContext& ctx,
                                                   bool interpret = false) const;
  // search() within the calling thread's SearchScope.
  [[nodiscard]] std::expected<std::optional<GroupMatch>, MatchError> bounded_search(
      std::string_view subject, Pcre2MatchContext& ctx, SearchBudget& budget) const;
  // The JIT code with a callout at each start position, stopped at `budget.jit_until`.
  // Nothing when it did not finish (its time ran out, its stack overflowed, no such code).
  [[nodiscard]] std::optional<std::expected<int, MatchError>> run_timed(std::string_view subject,
                                                                        Pcre2MatchContext& ctx,
                                                                        SearchBudget& budget) const;
  // The counted copy (its JIT code, then the interpreter should the stack overflow), stopped
  // once the budget's steps or time are used up.
  [[nodiscard]] std::expected<int, MatchError> run_counted(std::string_view subject,
                                                           Pcre2MatchContext& ctx,
                                                           SearchBudget& budget) const;
  // The whole match and the groups that took part, after a run that returned `rc`.
  std::expected<std::optional<GroupMatch>, MatchError> groups_of(int rc,
                                                                 Pcre2MatchContext& ctx) const;
  // The capture and offset lists of the match that a run returning `rc` (a match) left.
  static CapturesWithOffsets offsets_of(int rc, std::string_view subject,
                                        const Pcre2MatchContext& ctx);

  // Copies of the expression for bounded searches, each built on its first use and then
  // shared read-only: `timed` with one callout at the start of every attempt (JIT code only),
  // `counted` with a callout before every item, so that the steps of a search can be counted
  // across start positions.
  struct Counted {
    std::string pattern;
    uint32_t options = 0;
    bool jit = false;  // JIT code was asked for
    std::once_flag timed_once;
    pcre2_real_code_8* timed = nullptr;  // null when it has no JIT code
    bool timed_rerun = false;  // a match's groups may come from its attempt run again alone
    std::once_flag once;
    pcre2_real_code_8* code = nullptr;
    bool code_jit = false;
    // The expression itself, groups and all, with the callout at the start of every attempt;
    // JIT code where the expression has it. Null when it does not compile.
    std::once_flag attempts_once;
    pcre2_real_code_8* attempts = nullptr;
    bool attempts_jit = false;
    ~Counted();
  };

  pcre2_real_code_8* code_ = nullptr;
  // Set once, inside the once-flag's call when JIT waits for the first match.
  mutable bool jit_ = false;
  std::unique_ptr<std::once_flag> jit_once_;  // present while JIT may still be pending
  std::unique_ptr<Counted> counted_;
};

// The step budget of one bounded search over `subject_size` bytes: linear in the size, so a
// file costs no more than a fixed number of steps per byte whatever its shape.
uint64_t search_step_budget(size_t subject_size) noexcept;
// The time a bounded search over `subject_size` bytes may give the JIT code, and in all;
// linear in the size.
std::chrono::nanoseconds search_jit_time(size_t subject_size) noexcept;
std::chrono::nanoseconds search_time(size_t subject_size) noexcept;
// The time of all the searches in a SearchScope of `size` bytes.
std::chrono::nanoseconds search_scope_time(size_t size) noexcept;

using SharedCode = std::shared_ptr<const Pcre2Code>;

// Mutable per-thread matching state: match context with both limits, optional JIT stack and
// match data for 256 offset pairs. Offsets are valid only until the next match on it.
class Pcre2MatchContext {
 public:
  [[nodiscard]] static std::expected<Pcre2MatchContext, Pcre2AllocationError> try_new(
      uint32_t match_limit, uint32_t depth_limit);
  // Like try_new; an allocation failure throws Pcre2Panic (a fault of the calling thread).
  static Pcre2MatchContext with_limits(uint32_t match_limit, uint32_t depth_limit);
  // with_limits(4,000,000, 40,000).
  static Pcre2MatchContext for_deobfuscation();

  Pcre2MatchContext(Pcre2MatchContext&& other) noexcept;
  Pcre2MatchContext& operator=(Pcre2MatchContext&& other) noexcept;
  Pcre2MatchContext(const Pcre2MatchContext&) = delete;
  Pcre2MatchContext& operator=(const Pcre2MatchContext&) = delete;
  ~Pcre2MatchContext();

  uint32_t match_limit() const noexcept { return match_limit_; }
  uint32_t depth_limit() const noexcept { return depth_limit_; }
  bool has_jit_stack() const noexcept { return jit_stack_ != nullptr; }

 private:
  friend class Pcre2Code;
  Pcre2MatchContext() = default;
  void release() noexcept;

  pcre2_real_match_context_8* match_context_ = nullptr;
  pcre2_real_jit_stack_8* jit_stack_ = nullptr;
  pcre2_real_match_data_8* match_data_ = nullptr;
  uint32_t match_limit_ = 0;
  uint32_t depth_limit_ = 0;
};

// Thrown when a match context cannot be allocated: the thread cannot go on matching. Its
// message is "PCRE2 allocation failed - system may be out of memory: <variant>".
class Pcre2Panic : public std::exception {
 public:
  explicit Pcre2Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

struct Pcre2VersionInfo {
  std::string version;
  bool jit_available = false;
  std::string jit_target;  // empty without JIT
};

Pcre2VersionInfo pcre2_version_info();

}  // namespace pcre2_utils

template <>
struct fmt::formatter<pcre2_utils::MatchError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const pcre2_utils::MatchError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
