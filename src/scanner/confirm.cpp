/*
 * Confirms signature hits with PCRE2 and turns down those that an exception covers.
 * check_signatures_first walks a section, or just the entries marked as candidates, and returns
 * the first match that match_signature_with_offset_ctx accepts. That function checks the text
 * around a match against the exception patterns and searches on when one applies. scanning_context
 * supplies a match context with match and depth limits, one per thread.
 */
#include "scanner/confirm.hpp"

#include <algorithm>

#include "pcre2_utils/limits.hpp"
#include "scanner/content_limits.hpp"
#include "utils/log.hpp"

namespace scanner {

// Created on a thread's first call and reused after that; the reference must not be passed to
// another thread.
pcre2_utils::Pcre2MatchContext& scanning_context() {
  thread_local pcre2_utils::Pcre2MatchContext ctx = pcre2_utils::Pcre2MatchContext::with_limits(
      pcre2_utils::limits::kScanMatchLimit, pcre2_utils::limits::kScanDepthLimit);
  return ctx;
}

namespace confirm {
namespace {

constexpr std::string_view kTarget = "quorvane::scanner";
namespace lim = scanner::content_limits;

using signatures::compiler::CompiledSignature;

// First `max` bytes, cut back to the start of a UTF-8 character.
std::string_view cut_at_char_boundary(std::string_view s, size_t max) noexcept {
  if (s.size() <= max) return s;
  // Bytes of the form 10xxxxxx continue a character, so n steps back over them. For "abcé" and max
  // 4, s[4] is the second byte of "é"; n drops to 3 and "abc" is returned.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The first captured group with an entry wins: groups 1 and 3 with an entry {3, 70} give 70.
// Without an entry the signature's own id stands.
uint64_t resolve_id(const CompiledSignature& sig, const std::vector<uint32_t>& groups) {
  if (sig.group_ids.empty() || groups.empty()) return sig.id;
  for (uint32_t g : groups) {
    for (const auto& [group, id] : sig.group_ids) {
      if (group == g) return id;
    }
  }
  return sig.id;
}

}  // namespace

// The length counts from the window's start, so a match near the beginning of the text has more of
// the window behind it. An offset past the end gives an empty view.
std::string_view exception_window(std::string_view text, size_t offset) noexcept {
  size_t start = offset < lim::kExceptionWindowBefore ? 0 : offset - lim::kExceptionWindowBefore;
  start = std::min(start, text.size());
  size_t end = std::min(start + lim::kExceptionWindowLength, text.size());
  return text.substr(start, end - start);
}

// An exception without a regex, or whose match fails with an error, counts as not found, and the
// hit stands.
bool matches_exception_window(std::string_view window,
                              const std::vector<CompiledSignature>& except) {
  auto& ctx = scanning_context();
  for (const auto& ex : except) {
    if (!ex.regex) continue;
    auto r = ex.regex->is_match(window, ctx);
    if (r && *r) return true;
  }
  return false;
}

std::optional<detection::Detection> match_signature_with_offset_ctx(
    std::string_view text, const CompiledSignature& sig,
    const signatures::loader::SignatureDatabase& db, pcre2_utils::Pcre2MatchContext& ctx) {
  if (!sig.regex) return std::nullopt;
  size_t start = 0;
  while (true) {
    // Applies only after a rejected hit; an empty text still gets its one search.
    if (start != 0 && start >= text.size()) return std::nullopt;
    auto found = sig.regex->find_with_captured_groups(text.substr(start), ctx);
    if (!found) {
      QV_DEBUG(kTarget, "PCRE error for signature {}: {}", sig.id, found.error().to_string());
      return std::nullopt;
    }
    if (!found->has_value()) return std::nullopt;
    const auto& m = **found;
    // m counts from the searched suffix: start 11 and m.start 4 mean offset 15 in the text.
    size_t match_start = start + m.start;
    size_t match_end = start + m.end;
    uint64_t id = resolve_id(sig, m.groups);
    QV_TRACE(kTarget, "Pattern match: sig_id={:08x} offset={} len={} pattern={}",
             static_cast<uint32_t>(id), match_start, match_end - match_start,
             cut_at_char_boundary(sig.pattern, lim::kTracePatternBytes));
    if (!db.except_flex.empty() &&
        matches_exception_window(exception_window(text, match_start), db.except_flex)) {
      // One byte past the hit's start, not its end, so overlapping hits are still found and an
      // empty match cannot loop forever.
      start = match_start + 1;
      continue;
    }
    detection::Detection d;
    if (id == sig.id) {
      d.signature_name = sig.name;
    } else if (auto it = db.mnemo.find(id); it != db.mnemo.end()) {
      d.signature_name = it->second;
    } else {
      // Id 255 without a known name becomes "sig_000000ff".
      d.signature_name = fmt::format("sig_{:08x}", static_cast<uint32_t>(id));
    }
    d.signature_id = id;
    d.offset = match_start;
    d.length = match_end - match_start;
    d.kind = static_cast<detection::DetectionKind>(sig.category);
    return d;
  }
}

// Null candidates means that the whole section is tried in order; otherwise bit i stands for
// section[i]. The order decides which signature is reported.
std::optional<detection::Detection> check_signatures_first(
    std::string_view text, const std::vector<CompiledSignature>& section,
    const signatures::loader::SignatureDatabase& db, const CandidateBits* candidates) {
  auto& ctx = scanning_context();
  if (candidates == nullptr) {
    for (const auto& sig : section) {
      if (auto d = match_signature_with_offset_ctx(text, sig, db, ctx)) return d;
    }
    return std::nullopt;
  }
  for (size_t i = 0; i < candidates->size(); ++i) {
    if (!(*candidates)[i]) continue;
    // The bit set may be longer than the section.
    if (i >= section.size()) break;
    if (auto d = match_signature_with_offset_ctx(text, section[i], db, ctx)) return d;
  }
  return std::nullopt;
}

}  // namespace confirm
}  // namespace scanner
