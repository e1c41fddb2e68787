// Signature confirmation: runs the expressions of one database section over one version of
// a file's text, vetoes matches whose surroundings match an exception expression, resolves
// the finding's id and name, and gives the first surviving finding. Also the window test
// used for hits that Hyperscan inline verify already confirmed.
//
// Thread safety: the database is shared read-only; every call uses the calling thread's
// scanning_context(). Only the engine's MatchCaches lock, and only on the rare error paths.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pcre2_utils/pcre2_utils.hpp"
#include "scanner_result/findings.hpp"
#include "signatures/loader.hpp"
#include "utils/mutex.hpp"

namespace scanner {

// The calling thread's match context for signature matching (match limit 1,000,000, depth
// limit 200,000), created on first use. Nested use on one thread is allowed: matching never
// keeps offsets across calls.
pcre2_utils::Pcre2MatchContext& scanning_context();

namespace confirm {

// What confirmation keeps for the life of one engine: the members of merged expressions,
// compiled on first need (limit errors are rare), and the names already warned about. Owned
// by the engine, so that a new engine (or another database) starts afresh. Thread-safe: one
// per engine, shared by all its scan threads; compiling one expression's members blocks only
// the threads that need the same expression.
class MatchCaches {
 public:
  using Members = std::vector<signatures::compiler::CompiledSignature>;

  MatchCaches() = default;
  MatchCaches(const MatchCaches&) = delete;
  MatchCaches& operator=(const MatchCaches&) = delete;

  // The members of `sig`, a merged expression of `db`; empty when it is not a merge.
  std::shared_ptr<const Members> members_of(const signatures::compiler::CompiledSignature& sig,
                                            const signatures::loader::SignatureDatabase& db);
  // Whether this is the first time `name` is warned about on this engine.
  bool first_warning(const std::string& name);

 private:
  struct Entry {
    std::once_flag once;
    std::shared_ptr<const Members> members;
  };
  utils::Mutex mu_;
  // By pattern.
  std::unordered_map<std::string, std::shared_ptr<Entry>> members_ QV_GUARDED_BY(mu_);
  std::unordered_set<std::string> warned_ QV_GUARDED_BY(mu_);
};

// Prefilter answer for one section: bit i set means expression i is tried.
using CandidateBits = std::vector<bool>;

// The first confirmed finding of `section` on `text`, or nothing. Without candidates every
// expression is tried in order; with them only the set bits, ascending, stopping at the
// first set bit at or past the section's end. The finding carries name, id, offset, length
// and kind only.
std::optional<detection::Detection> check_signatures_first(
    std::string_view text, const std::vector<signatures::compiler::CompiledSignature>& section,
    const signatures::loader::SignatureDatabase& db, const CandidateBits* candidates,
    MatchCaches& caches);

// One expression over `text`: a match whose exception window (10 bytes before its start,
// 70 bytes long, clipped to the text) matches an except_flex expression is dropped and the
// search goes on one byte after its start. Each search is Pcre2Code::search (bounded in steps
// and time whatever the engine), all of them on one SearchBudget for the text; a limit error of a
// prefix-merged expression is retried member by member. A member (or unmerged expression) that
// still fails goes to note_incomplete.
std::optional<detection::Detection> match_signature_with_offset_ctx(
    std::string_view text, const signatures::compiler::CompiledSignature& sig,
    const signatures::loader::SignatureDatabase& db, pcre2_utils::Pcre2MatchContext& ctx,
    MatchCaches& caches);

// A search that could not be finished: warned once per signature name per engine (WARN) and
// noted for the calling thread's file, so that a file without a finding is not passed as clean.
void note_incomplete(const std::string& name, const pcre2_utils::MatchError& e,
                     MatchCaches& caches);

// Forgets the calling thread's note of incomplete matching; called before each file.
void clear_incomplete_note() noexcept;
// "signature matching incomplete: NAME: ERROR" for the first expression that could not be
// searched to the end on this thread since the last clear, and clears it.
std::optional<std::string> take_incomplete_note();

// Whether any exception expression matches anywhere in `window`; a matching error counts as
// no match.
bool matches_exception_window(std::string_view window,
                              const std::vector<signatures::compiler::CompiledSignature>& except);

// The exception window around a match at `offset` of `text`.
std::string_view exception_window(std::string_view text, size_t offset) noexcept;

}  // namespace confirm
}  // namespace scanner
