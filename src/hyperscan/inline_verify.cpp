/*
 * Turns each Hyperscan report into a PCRE2 search over the whole subject, so the reported offsets
 * are ignored and the span comes from PCRE2 alone. The callback hands the id to the context, which
 * looks up the signature, searches, and records a detection or the first failure. Counters and
 * failures build up in the context across reports, so subject, lookup and match context must be
 * set before scanning starts.
 */
#include "hyperscan/inline_verify.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include "pcre2_utils/pcre2_utils.hpp"
#include "signatures/compiler.hpp"
#include "utils/log.hpp"

namespace hyperscan::inline_verify {
namespace {
constexpr const char* kLog = "quorvane::hyperscan::inline_verify";
}  // namespace

bool InlineVerifyContext::handle_match(uint32_t pattern_id) {
  ++hs_matches;
  const signatures::compiler::CompiledSignature* sig = nullptr;
  bool known = false;
  if (lookup != nullptr) {
    auto it = lookup->find(static_cast<uint64_t>(pattern_id));
    known = it != lookup->end();
    // An id stored with a null pointer stays known: it ends as an ordinary miss and leaves
    // unknown_ids alone.
    if (known && it->second) sig = it->second.get();
  }
  if (sig == nullptr) {
    QV_DEBUG(kLog, "Unknown pattern_id {} in inline verify", pattern_id);
    if (!known) {
      // Not a signature of this database: nothing here can say whether the file matches it,
      // so the outcome is incomplete and the cascade searches the file in full.
      ++unknown_ids;
      static std::atomic<bool> warned{false};
      // The flag is shared by all contexts in the process, so exchange lets one thread warn once;
      // relaxed order is enough because no other data depends on it.
      if (!warned.exchange(true, std::memory_order_relaxed)) {
        QV_WARN(kLog,
                "Hyperscan reported pattern id {}, which the signature database does not hold; "
                "files with such hits are searched by the PCRE2 pass in full",
                pattern_id);
      }
    }
    return false;
  }
  // Compares address and length, not bytes, so the buffer must not change while this context
  // remembers failures for it.
  const bool same_subject =
      failed_subject_.data() == subject.data() && failed_subject_.size() == subject.size();
  if (!same_subject) failed_ids_.clear();
  if (std::find(failed_ids_.begin(), failed_ids_.end(), pattern_id) != failed_ids_.end()) {
    return false;
  }
  ++pcre_attempts;
  // Starts as an error so that a missing match context or regex takes the failure path below as
  // Other(-1), still counted as an attempt.
  std::expected<std::optional<pcre2_utils::GroupMatch>, pcre2_utils::MatchError> r =
      std::unexpected(pcre2_utils::MatchError::other(-1));
  if (pcre_context != nullptr && sig->regex) r = sig->regex->search(subject, *pcre_context);
  if (!r) {
    QV_DEBUG(kLog, "Inline verify: PCRE2 error for pattern {}: {}", pattern_id, r.error().debug());
    if (!failure) failure = ConfirmFailure{sig->name, sig->id, r.error()};
    failed_subject_ = subject;
    failed_ids_.push_back(pattern_id);
    return false;
  }
  if (!r->has_value()) {
    QV_TRACE(kLog, "Inline verify: HS pattern {} rejected by PCRE2 (false positive)", pattern_id);
    return false;
  }
  const pcre2_utils::GroupMatch& span = **r;
  ++pcre_confirms;
  QV_TRACE(kLog, "Inline verify: HS pattern {} confirmed by PCRE2 (sig: {}) at {}..{}", pattern_id,
           sig->name, span.start, span.end);
  InlineHit hit;
  hit.signature_name = sig->name;
  hit.signature_id = sig->id;
  hit.offset = span.start;
  // A \K inside a lookaround can put start after end, where the unsigned subtraction would wrap; a
  // normal span 3..12 gives 9.
  hit.length = span.end >= span.start ? span.end - span.start : 0;
  hit.kind = sig->category;
  hit.in_raw = subject_is_raw;
  detection = std::move(hit);
  return true;
}

int inline_verify_callback(unsigned int id, unsigned long long /*from*/, unsigned long long /*to*/,
                           unsigned int /*flags*/, void* context) {
  if (context == nullptr) return 0;
  try {
    return static_cast<InlineVerifyContext*>(context)->handle_match(id) ? 1 : 0;
  } catch (const std::exception& e) {
    // Unwinding through Hyperscan's C frames is undefined; this hit is given up instead.
    QV_DEBUG(kLog, "Inline verify: confirmation of pattern {} failed: {}", id, e.what());
  } catch (...) {
    QV_DEBUG(kLog, "Inline verify: confirmation of pattern {} failed", id);
  }
  return 0;
}

}  // namespace hyperscan::inline_verify
