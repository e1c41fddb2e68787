/*
 * Matches compiled expressions against a text and yields the first finding that no exception
 * expression vetoes. check_signatures_first() picks expressions by candidate bits; match_one()
 * searches each, tests the window around a hit and restarts after a veto. If the search of a
 * merged expression fails, MatchCaches::members_of() supplies its members, which merged_form() and
 * member_texts() cut out of the pattern text, and match_one() searches them one by one. What still
 * fails goes into a per-thread note, so the caller must clear it before a file and take it
 * afterwards on the same thread.
 */
#include "scanner_content/confirm.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pcre2_utils/limits.hpp"
#include "scanner_content/content_limits.hpp"
#include "utils/log.hpp"

namespace scanner {

// Nested callers share this object: match_one() works with it while matches_exception_window()
// runs its own searches on it.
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
  // s[n] is the first byte dropped; while it is a continuation byte, the cut lies inside a
  // character. For bytes 61 C3 A9 and max 2, s[2] is A9, so n drops to 1 and only 61 is kept.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The first matched group that has an id wins, in the order of `groups`. With group_ids {1: 10, 3:
// 11} and groups {2, 3}, group 2 has no entry and group 3 gives 11; with no hit the expression's
// own id stands.
uint64_t resolve_id(const CompiledSignature& sig, const std::vector<uint32_t>& groups) {
  if (sig.group_ids.empty() || groups.empty()) return sig.id;
  for (uint32_t g : groups) {
    for (const auto& [group, id] : sig.group_ids) {
      if (group == g) return id;
    }
  }
  return sig.id;
}

thread_local std::optional<std::string> incomplete_note;

// The expression's own name counts only for its own id; a member's id is looked up in mnemo. An
// unknown id 255 becomes "sig_000000ff".
std::string name_of(uint64_t id, const CompiledSignature& sig,
                    const signatures::loader::SignatureDatabase& db) {
  if (id == sig.id && !sig.name.empty()) return sig.name;
  if (auto it = db.mnemo.find(id); it != db.mnemo.end()) return it->second;
  return fmt::format("sig_{:08x}", static_cast<uint32_t>(id));
}

// Index just past the escape, quoted run or character class that starts at `i`.
size_t skip_literal(std::string_view s, size_t i) {
  if (s[i] == '\\') {
    // Between \Q and \E, brackets, bars and parentheses are plain text; an unclosed run reaches to
    // the end.
    if (i + 1 < s.size() && s[i + 1] == 'Q') {
      const size_t e = s.find("\\E", i + 2);
      return e == std::string_view::npos ? s.size() : e + 2;
    }
    return std::min(s.size(), i + 2);
  }
  if (s[i] != '[') return i + 1;
  size_t j = i + 1;
  if (j < s.size() && s[j] == '^') ++j;
  // A closing bracket in first place, also after ^, is a literal. In "[]a]" j starts at 1, steps
  // over that bracket and 'a', stops at 3, and the result is 4.
  if (j < s.size() && s[j] == ']') ++j;
  while (j < s.size() && s[j] != ']') {
    if (s[j] == '\\') {
      j += 2;
    } else if (s[j] == '[' && j + 1 < s.size() && s[j + 1] == ':') {
      // A POSIX class such as [:alpha:] has a closing bracket of its own, which must not end the
      // outer class.
      const size_t e = s.find(":]", j + 2);
      j = e == std::string_view::npos ? s.size() : e + 2;
    } else {
      ++j;
    }
  }
  // An escape can push j past the end, and an unclosed class leaves it there; both are clamped.
  return std::min(s.size(), j + 1);
}

// A prefix merge "prefix(?:alt1|alt2|...)" closing at the very end of `seg`: where the group
// opens and its alternatives; nothing when `seg` does not end that way.
struct MergedForm {
  size_t open = 0;
  std::vector<std::string_view> alts;
};

std::optional<MergedForm> merged_form(std::string_view seg) {
  // A quick rejection: an escaped closing parenthesis passes it, but the scan below steps over the
  // escape and ends with nothing.
  if (seg.empty() || seg.back() != ')') return std::nullopt;
  struct Open {
    size_t pos;
    std::vector<size_t> bars;
  };
  // One entry per open group, so that each bar inside a group is booked to the innermost one.
  std::vector<Open> stack;
  size_t i = 0;
  while (i < seg.size()) {
    const char c = seg[i];
    if (c == '\\' || c == '[') {
      i = skip_literal(seg, i);
      continue;
    }
    // Bars and opening parentheses in a comment group mean nothing; it ends at the first closing
    // one.
    if (c == '(' && seg.substr(i, 3) == "(?#") {
      const size_t e = seg.find(')', i);
      if (e == std::string_view::npos) return std::nullopt;
      i = e + 1;
      continue;
    }
    if (c == '(') {
      stack.push_back(Open{i, {}});
    } else if (c == '|' && !stack.empty()) {
      stack.back().bars.push_back(i);
    } else if (c == ')') {
      if (stack.empty()) return std::nullopt;
      Open o = std::move(stack.back());
      stack.pop_back();
      if (i == seg.size() - 1) {
        // The final group must be outermost, non-capturing and hold a bar. For "ab(?:c|d)" it
        // opens at 2 with a bar at 6, so the alternatives are "c" from 5 and "d" from 7.
        if (!stack.empty() || o.bars.empty() || seg.substr(o.pos, 3) != "(?:") return std::nullopt;
        MergedForm m{o.pos, {}};
        size_t from = o.pos + 3;
        for (size_t b : o.bars) {
          m.alts.push_back(seg.substr(from, b - from));
          from = b + 1;
        }
        m.alts.push_back(seg.substr(from, i - from));
        return m;
      }
    }
    ++i;
  }
  return std::nullopt;
}

struct MemberText {
  std::string body;       // the whole expression with every other member's branch cut off
  std::string_view leaf;  // the member's own last piece (it ends with its marker)
};

// One text per member of a (possibly nested) prefix merge. The other members' branches stay
// in place behind (*F), which fails them at their first step: group numbers, and so the
// back-references and markers, are those of the merged expression.
void member_texts(std::string_view seg, std::vector<MemberText>& out, std::string_view leaf) {
  const auto m = merged_form(seg);
  if (!m) {
    out.push_back(MemberText{std::string(seg), leaf});
    return;
  }
  // For "a(?:b|c)" this gives "a(?:b|(*F)c)" and "a(?:(*F)b|c)". The recursion splits nested
  // merges first, so there is one text per innermost alternative. Leaves stay views into the
  // original expression, which must outlive `out`.
  for (size_t i = 0; i < m->alts.size(); ++i) {
    std::vector<MemberText> inner;
    member_texts(m->alts[i], inner, m->alts[i]);
    for (auto& v : inner) {
      std::string body(seg.substr(0, m->open + 3));
      for (size_t j = 0; j < m->alts.size(); ++j) {
        if (j > 0) body += '|';
        if (j == i) {
          body += v.body;
        } else {
          body += "(*F)";
          body += m->alts[j];
        }
      }
      body += ')';
      out.push_back(MemberText{std::move(body), v.leaf});
    }
  }
}

using Members = MatchCaches::Members;

// The members of a merged expression, compiled; empty when the expression is not a merge.
std::shared_ptr<const Members> compile_members(const CompiledSignature& sig,
                                               const signatures::loader::SignatureDatabase& db) {
  auto members = std::make_shared<Members>();
  const auto parts = signatures::compiler::split_expression(sig.pattern);
  std::vector<MemberText> texts;
  member_texts(parts.body, texts, parts.body);
  if (texts.size() >= 2) {
    for (const auto& t : texts) {
      // The body is wrapped again in the delimiter and options of the merged pattern, so a member
      // compiles under the same rules.
      const std::string text = parts.bare ? t.body
                                          : std::string(1, sig.pattern.front()) + t.body +
                                                std::string(1, sig.pattern.front()) +
                                                std::string(parts.options);
      CompiledSignature m;
      // The last id in the member's own piece is taken; without one the member reports under the
      // merged expression's id.
      const auto ids = signatures::loader::SignatureDatabase::extract_all_sig_ids(t.leaf);
      m.id = ids.empty() ? sig.id : ids.back().second;
      m.name = name_of(m.id, sig, db);
      m.pattern = text;
      // Group numbers did not change, so the same table still resolves a member's match.
      m.group_ids = sig.group_ids;
      m.category = sig.category;
      auto re = signatures::compiler::compile_tesmira_pattern_impl(text);
      if (!re) {
        QV_DEBUG(kTarget, "Cannot compile member {} of signature {}: {}", m.name, sig.id,
                 re.error().chain());
        continue;
      }
      m.regex = std::move(*re);
      members->push_back(std::move(m));
    }
  }
  return members;
}

}  // namespace

std::shared_ptr<const Members> MatchCaches::members_of(
    const CompiledSignature& sig, const signatures::loader::SignatureDatabase& db) {
  std::shared_ptr<Entry> entry;
  {
    utils::MutexLock lock(mu_);
    auto& slot = members_[sig.pattern];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
  }
  // Compiled outside the map's lock: a thread waits only for the expression it needs.
  std::call_once(entry->once, [&] { entry->members = compile_members(sig, db); });
  return entry->members;
}

bool MatchCaches::first_warning(const std::string& name) {
  utils::MutexLock lock(mu_);
  return warned_.insert(name).second;
}

void note_incomplete(const std::string& name, const pcre2_utils::MatchError& e,
                     MatchCaches& caches) {
  // The warning is limited per engine, the note per thread: a later file still gets its note when
  // the name was warned about before. Only the first failure since the last clear is kept.
  if (caches.first_warning(name)) {
    QV_WARN(kTarget, "Signature matching incomplete: {}: {}", name, e.to_string());
  }
  if (!incomplete_note) {
    incomplete_note = fmt::format("signature matching incomplete: {}: {}", name, e.to_string());
  }
}

void clear_incomplete_note() noexcept { incomplete_note.reset(); }

std::optional<std::string> take_incomplete_note() { return std::exchange(incomplete_note, {}); }

std::string_view exception_window(std::string_view text, size_t offset) noexcept {
  // Compared before subtracting, since size_t would wrap. With 10 bytes before and a length of 70,
  // offset 4 starts at 0; offset 100 in a text of 120 bytes gives 90 to 120. An offset past the
  // end gives an empty window.
  size_t start = offset < lim::kExceptionWindowBefore ? 0 : offset - lim::kExceptionWindowBefore;
  start = std::min(start, text.size());
  size_t end = std::min(start + lim::kExceptionWindowLength, text.size());
  return text.substr(start, end - start);
}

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

namespace {

// `members` says whether a limit error may fall back to the members of a merge (not for a
// member itself, which still has the merged form).
std::optional<detection::Detection> match_one(std::string_view text, const CompiledSignature& sig,
                                              const signatures::loader::SignatureDatabase& db,
                                              pcre2_utils::Pcre2MatchContext& ctx,
                                              MatchCaches& caches, bool members);

}  // namespace

std::optional<detection::Detection> match_signature_with_offset_ctx(
    std::string_view text, const CompiledSignature& sig,
    const signatures::loader::SignatureDatabase& db, pcre2_utils::Pcre2MatchContext& ctx,
    MatchCaches& caches) {
  return match_one(text, sig, db, ctx, caches, true);
}

namespace {

std::optional<detection::Detection> match_one(std::string_view text, const CompiledSignature& sig,
                                              const signatures::loader::SignatureDatabase& db,
                                              pcre2_utils::Pcre2MatchContext& ctx,
                                              MatchCaches& caches, bool members) {
  if (!sig.regex) return std::nullopt;
  size_t start = 0;
  // One budget for every search of this text, the restarts after a veto included.
  pcre2_utils::SearchBudget budget(text.size());
  while (true) {
    // Ends the restarts once a veto has used up the text; the test for 0 lets an empty text still
    // have its one search.
    if (start != 0 && start >= text.size()) return std::nullopt;
    auto found = sig.regex->search(text.substr(start), ctx, &budget);
    if (!found) {
      QV_DEBUG(kTarget, "PCRE error for signature {}: {}", sig.id, found.error().to_string());
      // Every signature merged into this expression would be lost with it: each member
      // gets a search of its own.
      if (members && sig.group_ids.size() > 1) {
        const auto split = caches.members_of(sig, db);
        if (split->size() >= 2) {
          // Members start again at the beginning of the text, each with its own budget. Their
          // order in the merge decides, not the position of their matches. Passing false prevents
          // another split.
          for (const auto& m : *split) {
            if (auto d = match_one(text, m, db, ctx, caches, false)) return d;
          }
          // No note for the merge itself: a member whose search failed has already noted it.
          return std::nullopt;
        }
      }
      note_incomplete(
          sig.name.empty() || sig.name == "unknown" ? name_of(sig.id, sig, db) : sig.name,
          found.error(), caches);
      return std::nullopt;
    }
    if (!found->has_value()) return std::nullopt;
    const auto& m = **found;
    // Offsets come back relative to the searched rest: with start 40, a match at 5 to 9 lies at 45
    // to 49.
    size_t match_start = start + m.start;
    size_t match_end = start + m.end;
    uint64_t id = resolve_id(sig, m.groups);
    QV_TRACE(kTarget, "Pattern match: sig_id={:08x} offset={} len={} pattern={}",
             static_cast<uint32_t>(id), match_start, match_end - match_start,
             cut_at_char_boundary(sig.pattern, lim::kTracePatternBytes));
    if (!db.except_flex.empty() &&
        matches_exception_window(exception_window(text, match_start), db.except_flex)) {
      // One byte past the match's start, not past its end, so that an overlapping match is still
      // found; it also guarantees progress after an empty match.
      start = match_start + 1;
      continue;
    }
    detection::Detection d;
    if (id == sig.id) {
      d.signature_name = sig.name;
    } else if (auto it = db.mnemo.find(id); it != db.mnemo.end()) {
      d.signature_name = it->second;
    } else {
      d.signature_name = fmt::format("sig_{:08x}", static_cast<uint32_t>(id));
    }
    d.signature_id = id;
    d.offset = match_start;
    d.length = match_end - match_start;
    // Carried over by number, so the category values must stay aligned with DetectionKind.
    d.kind = static_cast<detection::DetectionKind>(sig.category);
    return d;
  }
}

}  // namespace

std::optional<detection::Detection> check_signatures_first(
    std::string_view text, const std::vector<CompiledSignature>& section,
    const signatures::loader::SignatureDatabase& db, const CandidateBits* candidates,
    MatchCaches& caches) {
  auto& ctx = scanning_context();
  // Null means no prefilter answer and tries everything; a vector with no bit set tries nothing.
  // Both paths follow section order, so an earlier expression wins over a later one.
  if (candidates == nullptr) {
    for (const auto& sig : section) {
      if (auto d = match_signature_with_offset_ctx(text, sig, db, ctx, caches)) return d;
    }
    return std::nullopt;
  }
  for (size_t i = 0; i < candidates->size(); ++i) {
    if (!(*candidates)[i]) continue;
    if (i >= section.size()) break;
    if (auto d = match_signature_with_offset_ctx(text, section[i], db, ctx, caches)) return d;
  }
  return std::nullopt;
}

}  // namespace confirm
}  // namespace scanner
