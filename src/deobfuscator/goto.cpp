#include "deobfuscator/goto.hpp"

#include <string.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "deobfuscator/limits.hpp"
#include "deobfuscator_helpers/safe_exec.hpp"
#include "deobfuscator_helpers/string_ops.hpp"
#include "pcre2_utils/pcre2_utils.hpp"
#include "pcre2_utils/quick.hpp"
#include "php_vm_builtins_hooks/execute_via_vm.hpp"
#include "utils/text.hpp"

namespace deobfuscator::goto_ {
namespace {

using pcre2_utils::CaptureList;
using pcre2_utils::Pcre2Code;
using pcre2_utils::Pcre2MatchContext;
namespace quick = pcre2_utils::quick;

constexpr std::string_view kTmpLabel = "tmp_spec_label";

bool is_goto_space(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
constexpr bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Word bytes of label definitions: ASCII letters, digits, '_' and every byte from 0x80.
bool is_label_byte(unsigned char c) { return is_ascii_alnum(c) || c == '_' || c >= 0x80; }
bool is_label_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

// Position of the next "goto" (any case) followed by goto white space, from `from`.
std::size_t find_goto(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i + 4 < s.size(); ++i) {
    if ((s[i] | 0x20) == 'g' && (s[i + 1] | 0x20) == 'o' && (s[i + 2] | 0x20) == 't' &&
        (s[i + 3] | 0x20) == 'o' && is_goto_space(static_cast<unsigned char>(s[i + 4])))
      return i;
  }
  return std::string_view::npos;
}

// The first occurrence of `needle` in `s` from `from`, like std::string_view::find. glibc's
// memmem stays fast where the needle's first byte is everywhere ("ifif..."), where a search
// for that byte followed by a compare does not.
std::size_t find_plain(std::string_view s, std::string_view needle, std::size_t from = 0) {
  if (from > s.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const void* p = memmem(s.data() + from, s.size() - from, needle.data(), needle.size());
  return p == nullptr ? std::string_view::npos
                      : static_cast<std::size_t>(static_cast<const char*>(p) - s.data());
}

std::size_t count_plain(std::string_view s, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t p = find_plain(s, needle); p != std::string_view::npos;
       p = find_plain(s, needle, p + needle.size()))
    ++n;
  return n;
}

// Builds the result in `spare` and swaps it in: `spare` then holds the old buffer, so that
// repeated rewrites of a large text reuse two buffers instead of faulting in a fresh one
// each time.
void replace_all_plain(std::string& s, std::string_view from, std::string_view to,
                       std::string& spare) {
  if (from.empty()) return;
  std::size_t p = find_plain(s, from);
  if (p == std::string::npos) return;
  std::string& out = spare;
  out.clear();
  out.reserve(s.size());
  std::size_t pos = 0;
  for (; p != std::string::npos; p = find_plain(s, from, pos)) {
    out.append(s, pos, p - pos);
    out.append(to);
    pos = p + from.size();
  }
  out.append(s, pos, std::string::npos);
  s.swap(out);
}

void replace_all_plain(std::string& s, std::string_view from, std::string_view to) {
  std::string spare;
  replace_all_plain(s, from, to, spare);
}

std::string group(const CaptureList& c, std::size_t i) {
  return i < c.size() && c[i] ? *c[i] : std::string();
}
bool has_group(const CaptureList& c, std::size_t i) { return i < c.size() && c[i].has_value(); }

std::string_view trim_ws(std::string_view s) { return utils::trim_unicode_whitespace(s); }

const Pcre2Code* static_code(const std::optional<Pcre2Code>& code) {
  return code ? &*code : nullptr;
}

std::optional<Pcre2Code> compile_static(std::string_view pattern) {
  auto r = Pcre2Code::create(pattern, false, false, false, false);
  if (!r) return std::nullopt;
  return std::optional<Pcre2Code>(std::move(*r));
}

// The two conditional shapes are searched only where a match can begin (see
// bare_if_candidate and cond_goto_candidate), each time anchored there by a leading \G: the
// plain search would run the expression at every byte of a long word run. A match at a given
// start is the same either way, and PCRE2's limits count per start, so the first match found
// and any limit error are the ones the plain search gives.
const Pcre2Code* if_goto_bare_re() {
  static const std::optional<Pcre2Code> re =
      compile_static(R"((?msi)\G\b(if\s*(\([^)(]*+(?:(?2)[^)(]*)*+\))\s*)(goto\s*\w+;))");
  return static_code(re);
}

const Pcre2Code* if_cond_goto_re() {
  static const std::optional<Pcre2Code> re = compile_static(
      std::string(
          R"((?msi)\G\b(\w+):\s*if\s*(\([^)(]*+(?:(?2)[^)(]*)*+\))\s*\{\s*goto\s*(\w+);\s*()") +
      std::string(kTmpLabel) + R"([0-9]+):\s*\}\s*goto\s*(\w+);)");
  return static_code(re);
}

// PCRE2's \w and \s without Unicode: ASCII word bytes; blank, TAB, LF, VT, FF, CR.
constexpr auto kReWord = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = is_ascii_alnum(static_cast<unsigned char>(c)) || c == '_';
  return t;
}();
bool is_re_word(unsigned char c) { return kReWord[c]; }
bool is_re_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether `s` reads "if" (any case) at `k`, then optional white space and "(".
bool if_paren_at(std::string_view s, std::size_t k) {
  if (k + 2 > s.size() || (s[k] | 0x20) != 'i' || (s[k + 1] | 0x20) != 'f') return false;
  k += 2;
  while (k < s.size() && is_re_space(static_cast<unsigned char>(s[k]))) ++k;
  return k < s.size() && s[k] == '(';
}

// A bare conditional goto can only begin at an "if (" that starts a word.
// A bare conditional goto can only begin at an "if" that starts a word, followed by optional
// white space and the "(" at `paren`. The start of that "if", if there is one.
std::optional<std::size_t> bare_if_before(std::string_view s, std::size_t paren) {
  std::size_t k = paren;
  while (k > 0 && is_re_space(static_cast<unsigned char>(s[k - 1]))) --k;
  if (k < 2 || (s[k - 2] | 0x20) != 'i' || (s[k - 1] | 0x20) != 'f') return std::nullopt;
  if (k > 2 && is_re_word(static_cast<unsigned char>(s[k - 3]))) return std::nullopt;
  return k - 2;
}

// A labelled conditional can only begin at a word run that starts at `p` and is followed by
// ":", optional white space and "if (". Sets `next` past the run.
bool cond_goto_candidate(std::string_view s, std::size_t p, std::size_t& next) {
  std::size_t j = p;
  while (j < s.size() && is_re_word(static_cast<unsigned char>(s[j]))) ++j;
  next = j > p ? j : p + 1;
  if (j == p || j >= s.size() || s[j] != ':') return false;
  if (p > 0 && is_re_word(static_cast<unsigned char>(s[p - 1]))) return false;
  std::size_t k = j + 1;
  while (k < s.size() && is_re_space(static_cast<unsigned char>(s[k]))) ++k;
  return if_paren_at(s, k);
}

enum class Shape { BareIf, CondGoto };

// The first match of the shape's expression in `subject`, searched at the candidates only.
// Nothing on no match and on a match error (which ends the search, as it would the plain
// one).
std::optional<pcre2_utils::CapturesWithOffsets> first_shape_match(const Pcre2Code& re, Shape shape,
                                                                  std::string_view subject,
                                                                  Pcre2MatchContext& ctx) {
  if (shape == Shape::BareIf) {
    // Candidates from every "(": white space runs are disjoint, so they come in order.
    for (std::size_t paren = subject.find('('); paren != std::string_view::npos;
         paren = subject.find('(', paren + 1)) {
      const auto p = bare_if_before(subject, paren);
      if (!p) continue;
      auto r = re.captures_with_offsets_at(subject, *p, ctx);
      if (!r) return std::nullopt;
      if (*r) return std::move(**r);
    }
    return std::nullopt;
  }
  std::size_t p = 0;
  while (p < subject.size()) {
    std::size_t next = p + 1;
    if (cond_goto_candidate(subject, p, next)) {
      auto r = re.captures_with_offsets_at(subject, p, ctx);
      if (!r) return std::nullopt;
      if (*r) return std::move(**r);
    }
    p = next;
  }
  return std::nullopt;
}

// Whether `s` reads `word` at `at` in any letter case.
bool reads_caseless(std::string_view s, std::size_t at, std::string_view word) {
  if (at > s.size() || s.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (utils::ascii_lower(s[at + k]) != utils::ascii_lower(word[k])) return false;
  }
  return true;
}

// Every expression built around labels begins with a word run that a colon ends (`\w+:`,
// `(\w+):` or a label and ":", some after `\b`): a match can only start where such a run
// starts, and when it fails there it fails from every later byte of the run too. What stands
// after the colon and the white space tells most runs apart before the expression runs.
struct Lead {
  enum class Next { Run, Goto, Label };
  std::string_view first;  // the run itself must read this (any case); empty: any run
  Next next = Next::Run;
  std::string_view label;  // for Next::Label: this (any case), then ':'
};

bool lead_follows(std::string_view s, std::size_t colon, const Lead& lead) {
  std::size_t k = colon + 1;
  while (k < s.size() && is_re_space(static_cast<unsigned char>(s[k]))) ++k;
  switch (lead.next) {
    case Lead::Next::Run:
      return k < s.size() && is_re_word(static_cast<unsigned char>(s[k]));
    case Lead::Next::Goto:
      return reads_caseless(s, k, "goto");
    case Lead::Next::Label:
      return reads_caseless(s, k, lead.label) && k + lead.label.size() < s.size() &&
             s[k + lead.label.size()] == ':';
  }
  return false;
}

// Where the word runs that colons end start, remembered for long runs (short ones cost less
// to walk again than to look up), so that a dozen searches per conditional do not each walk
// back over the same long label. Kept across rewrites of the text: what a rewrite touches is
// dropped, what lies behind it moves with it.
class RunStarts {
 public:
  std::size_t start(std::string_view s, std::size_t colon) {
    if (const auto it = map_.find(colon); it != map_.end()) return it->second;
    std::size_t j = colon;
    while (j > 0 && is_re_word(static_cast<unsigned char>(s[j - 1]))) --j;
    if (colon - j >= kLongRun) map_.emplace(colon, j);
    return j;
  }
  // Bytes [at, at + old_len) of the text became `new_len` bytes.
  void replaced(std::size_t at, std::size_t old_len, std::size_t new_len) {
    std::unordered_map<std::size_t, std::size_t> moved;
    for (const auto& [colon, start] : map_) {
      // A run ahead of the rewrite keeps its bytes and the byte before it; so does one that
      // starts after the byte following the rewrite.
      if (colon < at) {
        moved.emplace(colon, start);
      } else if (start > at + old_len) {
        moved.emplace(colon - old_len + new_len, start - old_len + new_len);
      }
    }
    map_.swap(moved);
  }

 private:
  static constexpr std::size_t kLongRun = 256;
  std::unordered_map<std::size_t, std::size_t> map_;
};

// The start of the word run that ends at `colon` (== colon when there is none), if it passes
// the lead's test.
std::optional<std::size_t> lead_start(std::string_view s, std::size_t colon, const Lead& lead,
                                      RunStarts& runs) {
  if (!lead_follows(s, colon, lead)) return std::nullopt;
  if (!lead.first.empty()) {
    const std::size_t n = lead.first.size();
    if (colon < n || !reads_caseless(s, colon - n, lead.first)) return std::nullopt;
    if (colon > n && is_re_word(static_cast<unsigned char>(s[colon - n - 1]))) return std::nullopt;
    return colon - n;
  }
  const std::size_t j = runs.start(s, colon);
  if (j == colon) return std::nullopt;
  return j;
}

// Expressions built around labels of one text: compiled for this use only, so that the
// per-thread cache of fixed expressions does not grow with every file's label names. The
// expression (which begins "(?msi)") is tried only at the runs that pass the lead's test, in
// order, anchored with \G; PCRE2's limits count per start, so the first match and any limit
// error (which counts as no match) are those of the plain search. Its leading run and colon
// are not matched again: from the run's start the run can only be taken whole (nothing in it
// is a colon, and PCRE2 makes such a repeat possessive, so it adds no backtracking and no
// step to the limits), so the rest is matched from the colon and the run, and its group when
// it has one, are put in front of the result.
std::optional<pcre2_utils::CapturesWithOffsets> dyn_first(const std::string& pattern,
                                                          const Lead& lead,
                                                          std::string_view subject,
                                                          Pcre2MatchContext& ctx, RunStarts& runs) {
  struct Head {
    std::string text;
    bool group;  // the run is group 1
  };
  const Head heads[] = {{R"((?msi)\b\w+:)", false},
                        {R"((?msi)\w+:)", false},
                        {R"((?msi)\b(\w+):)", true},
                        {R"((?msi)(\w+):)", true},
                        {R"((?msi)\b)" + std::string(lead.first) + ":", false}};
  const Head* head = nullptr;
  for (const Head& h : heads) {
    if (pattern.starts_with(h.text) && (&h != &heads[4] || !lead.first.empty())) {
      head = &h;
      break;
    }
  }
  if (head == nullptr) return std::nullopt;
  auto code =
      Pcre2Code::create("(?msi)\\G:" + pattern.substr(head->text.size()), true, true, true, false);
  if (!code) return std::nullopt;
  for (const char* c = static_cast<const char*>(memchr(subject.data(), ':', subject.size()));
       c != nullptr;
       c = static_cast<const char*>(
           memchr(c + 1, ':', subject.size() - static_cast<std::size_t>(c + 1 - subject.data())))) {
    const auto colon = static_cast<std::size_t>(c - subject.data());
    const auto start = lead_start(subject, colon, lead, runs);
    if (!start) continue;
    auto r = code->captures_with_offsets_at(subject, colon, ctx);
    if (!r) return std::nullopt;
    if (!*r) continue;
    pcre2_utils::CapturesWithOffsets& m = **r;
    if (m.offsets.empty() || !m.offsets[0]) return std::nullopt;
    const std::size_t end = m.offsets[0]->second;
    pcre2_utils::CapturesWithOffsets out;
    out.captures.emplace_back(std::string(subject.substr(*start, end - *start)));
    out.offsets.emplace_back(std::make_pair(*start, end));
    if (head->group) {
      out.captures.emplace_back(std::string(subject.substr(*start, colon - *start)));
      out.offsets.emplace_back(std::make_pair(*start, colon));
    }
    for (std::size_t g = 1; g < m.captures.size(); ++g) {
      out.captures.push_back(std::move(m.captures[g]));
      out.offsets.push_back(g < m.offsets.size() ? m.offsets[g] : std::nullopt);
    }
    return out;
  }
  return std::nullopt;
}

std::optional<CaptureList> dyn_captures(const std::string& pattern, const Lead& lead,
                                        std::string_view subject, Pcre2MatchContext& ctx,
                                        RunStarts& runs) {
  auto m = dyn_first(pattern, lead, subject, ctx, runs);
  if (!m) return std::nullopt;
  return std::move(m->captures);
}

bool dyn_is_match(const std::string& pattern, const Lead& lead, std::string_view subject,
                  Pcre2MatchContext& ctx, RunStarts& runs) {
  return dyn_first(pattern, lead, subject, ctx, runs).has_value();
}

// A match context with the deobfuscation limits from the thread's pool: making a fresh one
// maps a JIT stack, which costs more than untangling a small function body, and a file may
// hold thousands of them.
class PooledContext {
 public:
  PooledContext() : ctx_(quick::get_ctx()) {}
  PooledContext(const PooledContext&) = delete;
  PooledContext& operator=(const PooledContext&) = delete;
  ~PooledContext() {
    try {
      quick::return_ctx(std::move(ctx_));
    } catch (...) {
      // Not pooled: the context is freed.
    }
  }
  Pcre2MatchContext& get() { return ctx_; }

 private:
  Pcre2MatchContext ctx_;
};

struct CondMatch {
  std::string full, label, condition, then_label, tmp_label, else_label;
};

class Untangler {
 public:
  explicit Untangler(std::string_view input) : input_(input), w_(input) {}

  std::string run();

 private:
  std::string next_label() { return std::string(kTmpLabel) + std::to_string(++counter_); }

  void stage_a_strange_labels();
  void stage_b_bare_ifs(Pcre2MatchContext& ctx);
  std::string stage_c_prefix();
  void stage_d();
  void stage_e_brace_labels();
  std::vector<CondMatch> stage_f_collect(Pcre2MatchContext& ctx);
  void stage_g_rewrite(const CondMatch& m, Pcre2MatchContext& ctx);
  std::unordered_map<std::string, std::size_t> stage_h_label_map() const;
  std::optional<std::string> stage_i_walk(std::string prefix);
  static std::string finish(std::string out);

  std::string_view input_;
  // Replaces the first occurrence of `from` in the working text, keeping runs_ in step.
  void rewrite_once(std::string_view from, std::string_view to) {
    if (from.empty()) return;
    const std::size_t p = find_plain(w_, from);
    if (p == std::string::npos) return;
    w_.replace(p, from.size(), to);
    runs_.replaced(p, from.size(), to.size());
  }

  std::string w_;
  std::string spare_;  // the other buffer of w_'s rewrites
  RunStarts runs_;     // for stage G's searches
  unsigned long counter_ = 0;
};

void Untangler::stage_a_strange_labels() {
  const auto matches = quick::captures_iter(R"((?msi)\bgoto\s+([^\w;]+);)", w_);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& m : matches) {
    if (!has_group(m, 1) || group(m, 1).empty()) continue;
    pairs.emplace_back(group(m, 1), next_label());
  }
  // A repeated label was fully replaced by its first pair already.
  std::vector<std::pair<std::string, std::string>> renames;
  std::unordered_set<std::string> done;
  for (auto& pair : pairs) {
    if (done.insert(pair.first).second) renames.push_back(std::move(pair));
  }
  if (renames.empty()) return;
  w_ = rename_strange_labels(w_, renames);
}

void Untangler::stage_b_bare_ifs(Pcre2MatchContext& ctx) {
  const Pcre2Code* re = if_goto_bare_re();
  if (re == nullptr) return;
  for (int i = 0; i < limits::kMaxBareIfRewrites; ++i) {
    const auto r = first_shape_match(*re, Shape::BareIf, w_, ctx);
    if (!r) break;
    const CaptureList& c = r->captures;
    const std::string whole = group(c, 0);
    if (whole.empty()) break;
    replace_all_plain(w_, whole, group(c, 1) + " { " + group(c, 3) + " } ", spare_);
  }
}

std::string Untangler::stage_c_prefix() {
  std::string prefix;
  prefix.reserve(w_.size());
  if (const auto end = first_goto_or_label(w_)) {
    // As a capture would give it: UTF-8 with repairs.
    const std::string g1 = utils::utf8_lossy(std::string_view(w_).substr(0, *end));
    const std::string_view t = trim_ws(g1);
    if (!t.empty()) prefix.append(t);
    prefix.push_back('\n');
  }
  return prefix;
}

void Untangler::stage_d() {
  const auto open = php_open_after_label(w_);
  if (!open) return;
  const std::string head = w_.substr(0, *open);
  replace_all_plain(w_, "<?php " + head, "", spare_);
}

void Untangler::stage_e_brace_labels() {
  auto code = quick::get_cached_regex(R"((?msi)(?<!:\s)\}\s*goto\s*\w+;)");
  if (!code || !*code) return;
  PooledContext ctx;
  // Text before an inserted label cannot match anew, so each search starts at the brace just
  // labelled, which the label's ": " now keeps from matching. From the byte after it the
  // labelled text reads as the text did (the look-behind there sees the brace), so the
  // searches run over the text as it was and the labels go in at the end, in one copy.
  std::vector<std::pair<std::size_t, std::string>> labels;
  std::size_t from = 0;
  for (int i = 0; i < limits::kMaxBraceLabels; ++i) {
    auto r = (*code)->captures_with_offsets_at(w_, from, ctx.get());
    if (!r || !*r || (*r)->offsets.empty() || !(*r)->offsets[0]) break;
    const std::size_t at = (*r)->offsets[0]->first;
    labels.emplace_back(at, next_label() + ": ");
    from = at + 1;
  }
  if (labels.empty()) return;
  std::string& out = spare_;
  out.clear();
  out.reserve(w_.size() + labels.size() * 24);
  std::size_t pos = 0;
  for (const auto& [at, label] : labels) {
    out.append(w_, pos, at - pos).append(label);
    pos = at;
  }
  out.append(w_, pos, std::string::npos);
  w_.swap(out);
}

std::vector<CondMatch> Untangler::stage_f_collect(Pcre2MatchContext& ctx) {
  std::vector<CondMatch> found;
  const Pcre2Code* re = if_cond_goto_re();
  if (re == nullptr) return found;
  std::size_t offset = 0;
  while (found.size() < limits::kMaxCondMatches && offset < w_.size()) {
    const std::string_view rest = std::string_view(w_).substr(offset);
    const auto r = first_shape_match(*re, Shape::CondGoto, rest, ctx);
    if (!r) break;
    const CaptureList& c = r->captures;
    CondMatch m{group(c, 0), group(c, 1), group(c, 2), group(c, 3), group(c, 4), group(c, 5)};
    const std::size_t at = find_plain(rest, m.full);
    if (m.full.empty() || at == std::string_view::npos) break;
    offset += at + m.full.size();
    found.push_back(std::move(m));
  }
  return found;
}

void Untangler::stage_g_rewrite(const CondMatch& m, Pcre2MatchContext& ctx) {
  if (find_plain(w_, m.full) == std::string::npos) return;
  const std::string& L = m.label;
  const std::string& C = m.condition;
  const std::string& A = m.then_label;
  const std::string& T = m.tmp_label;
  const std::string& B = m.else_label;
  const std::string eL = quick::escape(L), eA = quick::escape(A), eB = quick::escape(B);

  using Next = Lead::Next;
  const auto c1 =
      dyn_captures(R"((?msi)\b\w+:\s*(\w+):\s*goto\s*)" + eL, {{}, Next::Run, {}}, w_, ctx, runs_);
  const std::string Y = c1 ? group(*c1, 1) : std::string();
  const auto c2 = dyn_captures(R"((?msi)\b)" + eB + R"(:\s*(\w+):\s*goto\s*(\w+);)",
                               {B, Next::Run, {}}, w_, ctx, runs_);
  const auto c3 = dyn_captures(R"((?msi)\b(\w+):\s*)" + eA + R"(:\s*goto\s*(\w+);)",
                               {{}, Next::Label, A}, w_, ctx, runs_);
  const std::string X = c3 ? group(*c3, 1) : std::string();
  std::optional<CaptureList> c4, c5;
  std::string V, Z;
  if (c3 && !X.empty()) {
    c4 = dyn_captures(R"((?msi)\b(\w+):\s*goto\s*(\w+);\s*goto\s*)" + quick::escape(X) + ";",
                      {{}, Next::Goto, {}}, w_, ctx, runs_);
    if (c4) V = group(*c4, 2);
    if (c4 && !V.empty()) {
      c5 = dyn_captures(R"((?msi)\b(\w+):\s*)" + quick::escape(V) + R"(:\s*goto\s*(\w+);)",
                        {{}, Next::Label, V}, w_, ctx, runs_);
      if (c5) Z = group(*c5, 2);
    }
  }
  const bool exit_test = c4.has_value() && !(!V.empty() && c5.has_value() && Z == L);
  const bool back_edge =
      c1.has_value() && (Y.empty() || dyn_is_match(R"((?msi)\b\w+:\s*goto\s*)" + quick::escape(Y) +
                                                       R"(;\s*goto\s*\w+;)",
                                                   {{}, Next::Goto, {}}, w_, ctx, runs_));
  std::string negated;
  if (C.size() >= 3 && C.starts_with("(!") && C.ends_with(")"))
    negated = "(" + C.substr(2, C.size() - 3) + ")";
  else
    negated = "(!" + C + ")";

  if (exit_test) {
    rewrite_once(m.full,
                 L + ": if " + C + " { goto " + A + "; " + T + ": } else { goto " + B + ";");
    if (c4 && !V.empty()) {
      const auto f =
          dyn_captures(R"((?msi)(\w+):\s*()" + quick::escape(V) + R"():\s*goto\s*(\w+);)",
                       {{}, Next::Label, V}, w_, ctx, runs_);
      if (f)
        rewrite_once(group(*f, 0), group(*f, 1) + ": goto " + T + "; " + group(*f, 2) +
                                       ": } goto " + group(*f, 3) + ";");
    }
  } else if (c2) {
    const auto f = dyn_captures(R"((?msi)(\w+):\s*()" + eA + R"():\s*goto\s*)",
                                {{}, Next::Label, A}, w_, ctx, runs_);
    if (f)
      rewrite_once(group(*f, 0),
                   group(*f, 1) + ": do { goto " + group(*f, 2) + "; " + group(*f, 2) + ": goto ");
    rewrite_once(m.full, L + ": } while " + C + "; goto " + B + ";");
  } else if (back_edge) {
    if (c1 && !Y.empty()) {
      const auto f = dyn_captures(R"((?msi)\w+:\s*goto\s*()" + quick::escape(Y) + R"()\b)",
                                  {{}, Next::Goto, {}}, w_, ctx, runs_);
      if (f) {
        std::string text = group(*f, 0);
        replace_all_plain(text, Y, T);
        rewrite_once(group(*f, 0), text);
      }
    }
    rewrite_once(m.full,
                 L + ": while (" + negated + ") {goto " + B + "; " + T + ": } goto " + A + ";");
  } else {
    rewrite_once(m.full, L + ": if " + negated + " { goto " + B + "; " + T + ": } goto " + A + ";");
    const auto f = dyn_captures(R"((?msi)(\w+):\s*()" + eA + R"():\s*goto\s*(\w+))",
                                {{}, Next::Label, A}, w_, ctx, runs_);
    if (f)
      rewrite_once(group(*f, 0),
                   group(*f, 1) + ": goto " + T + "; " + group(*f, 2) + ": goto " + group(*f, 3));
  }
}

std::unordered_map<std::string, std::size_t> Untangler::stage_h_label_map() const {
  std::unordered_map<std::string, std::size_t> map;
  const std::size_t n = w_.size();
  std::size_t i = 0;
  while (i < n) {
    if (!is_label_start(static_cast<unsigned char>(w_[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && is_label_byte(static_cast<unsigned char>(w_[j]))) ++j;
    if (j < n && w_[j] == ':' && (j + 1 >= n || (w_[j + 1] != ':' && w_[j + 1] != '=')))
      map.emplace(w_.substr(i, j - i), i);
    i = j;
  }
  return map;
}

bool is_identifier(std::string_view s) {
  if (s.empty() || !is_label_start(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!is_label_byte(static_cast<unsigned char>(c))) return false;
  return true;
}

std::optional<std::string> Untangler::stage_i_walk(std::string out) {
  const auto labels = stage_h_label_map();
  // The text does not change during the walk: index its gotos and semicolons once, so that a
  // step costs a lookup however far apart they lie.
  std::vector<std::size_t> gotos, semis;
  for (std::size_t p = find_goto(w_, 0); p != std::string::npos; p = find_goto(w_, p + 1))
    gotos.push_back(p);
  for (std::size_t p = w_.find(';'); p != std::string::npos; p = w_.find(';', p + 1))
    semis.push_back(p);
  auto next_in = [](const std::vector<std::size_t>& v, std::size_t from) {
    const auto it = std::lower_bound(v.begin(), v.end(), from);
    return it == v.end() ? std::string::npos : *it;
  };
  std::size_t budget = std::min(3 * gotos.size() + limits::kWalkStepSlack, limits::kMaxWalkSteps);
  std::unordered_set<std::string> visited;
  std::size_t pos = 0;
  const std::size_t n = w_.size();
  const std::size_t max_out =
      std::min(limits::kWalkOutputFactor * n + limits::kWalkOutputSlack, limits::kMaxWalkOutput);
  while (budget > 0) {
    if (n - pos <= 4) break;
    --budget;
    const std::size_t g = next_in(gotos, pos);
    if (g == std::string::npos) break;
    std::size_t k = g + 4;
    while (k < n && is_goto_space(static_cast<unsigned char>(w_[k]))) ++k;
    const std::size_t semi = next_in(semis, k);
    if (semi == std::string::npos) break;
    const std::string label(trim_ws(std::string_view(w_).substr(k, semi - k)));
    if (!is_identifier(label)) break;
    const auto it = labels.find(label);
    if (it == labels.end()) return std::nullopt;  // a goto into nowhere: give up entirely
    if (visited.count(label)) {
      pos = semi + 1;
      continue;
    }
    visited.insert(label);
    const std::size_t start = it->second + label.size() + 1;
    if (start >= n) break;
    const std::size_t next = next_in(gotos, start);
    const std::size_t end = next == std::string::npos ? n : next;
    const std::string_view block = trim_ws(std::string_view(w_).substr(start, end - start));
    if (!block.empty()) {
      if (out.size() + block.size() + 1 > max_out) return std::nullopt;
      out.append(block);
      out.push_back(' ');
    }
    pos = end;
  }
  return out;
}

// Converts a quoted hexadecimal argument through the safe hex2bin, else the builtin library.
std::optional<std::string> convert_hex(const std::string& arg) {
  const std::vector<std::string> args = {arg};
  if (helpers::safe_exec::convert_to_safe_func("hex2bin"))
    return helpers::safe_exec::execute_wrapper_core("hex2bin", args);
  return php_vm::builtins::execute_via_vm("hex2bin", args);
}

std::string single_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string Untangler::finish(std::string out) {
  out = strip_short_labels(out);
  // The output is UTF-8 text; only the bytes the escapes produce are read as Latin-1.
  out = helpers::string_ops::stripcslashes_text(out);
  if (out.find("hex2bin(") != std::string::npos) {
    out = quick::replace_all(R"re((?msi)hex2bin\s*\((?|"([^"]*)"|'([^']*)')\))re", out,
                             [](const CaptureList& c) {
                               if (auto r = convert_hex(group(c, 1))) return single_quoted(*r);
                               return group(c, 0);
                             });
  }
  if (out.find("pack(") != std::string::npos) {
    out =
        quick::replace_all(R"re((?msi)pack\s*\(\s*"([^"]+)"\s*,\s*(?|"([^"]*)"|'([^']*)')\s*\))re",
                           out, [](const CaptureList& c) {
                             if (group(c, 1) == "H*") {
                               if (auto r = convert_hex(group(c, 2))) return single_quoted(*r);
                             }
                             return group(c, 0);
                           });
  }
  return out;
}

bool passes_entry_tests(std::string_view s) {
  if (s.size() > limits::kMaxGotoInputSize) return false;
  const std::size_t gotos = count_gotos(s);
  if (gotos < 1 || gotos > limits::kMaxGotoCount) return false;
  bool label_colon = false;
  for (std::size_t i = 1; i < s.size() && !label_colon; ++i) {
    if (s[i] != ':' || !is_label_byte(static_cast<unsigned char>(s[i - 1]))) continue;
    label_colon = i + 1 >= s.size() || (s[i + 1] != '=' && s[i + 1] != ':');
  }
  if (!label_colon) return false;
  static constexpr std::string_view kNotInVariable = "[()]=+-\"'";
  for (std::size_t p = s.find('$'); p != std::string_view::npos; p = s.find('$', p + 1))
    if (p + 1 < s.size() && kNotInVariable.find(s[p + 1]) == std::string_view::npos) return true;
  return false;
}

std::string Untangler::run() {
  if (!passes_entry_tests(input_)) return std::string(input_);
  stage_a_strange_labels();
  {
    PooledContext ctx;
    stage_b_bare_ifs(ctx.get());
  }
  std::string prefix = stage_c_prefix();
  stage_d();
  stage_e_brace_labels();
  {
    PooledContext ctx;
    for (const CondMatch& m : stage_f_collect(ctx.get())) stage_g_rewrite(m, ctx.get());
  }
  auto out = stage_i_walk(std::move(prefix));
  if (!out) return std::string(input_);
  return finish(std::move(*out));
}

}  // namespace

std::optional<std::size_t> php_open_after_label(std::string_view s) noexcept {
  const auto word = [](unsigned char c) { return is_ascii_alnum(c) || c == '_'; };
  const auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  // The leftmost match belongs to the first colon that qualifies: matches for later colons
  // start after this one.
  for (std::size_t c = s.find(':'); c != std::string_view::npos; c = s.find(':', c + 1)) {
    if (c == 0 || !word(static_cast<unsigned char>(s[c - 1]))) continue;
    std::size_t k = c + 1;
    while (k < s.size() && space(static_cast<unsigned char>(s[k]))) ++k;
    if (s.size() - k < 5) continue;
    bool php = s[k] == '<' && s[k + 1] == '?';
    for (std::size_t i = 2; i < 5 && php; ++i) php = (s[k + i] | 0x20) == "<?php"[i];
    if (php) return k;
  }
  return std::nullopt;
}

std::optional<std::size_t> first_goto_or_label(std::string_view s) noexcept {
  // PCRE2's \w and \s without Unicode: ASCII word bytes; blank, TAB, LF, VT, FF, CR.
  const auto word = [](unsigned char c) { return is_ascii_alnum(c) || c == '_'; };
  const auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (!word(at(i))) {
      ++i;
      continue;
    }
    std::size_t j = i;  // [i, j) is a whole run of word bytes
    while (j < n && word(at(j))) ++j;
    // "LABEL:" matches from every byte of a run that a colon ends, the run's start first.
    if (j < n && s[j] == ':') return i;
    // "goto" can only be the run's last four bytes, followed by white space, a word and ';'.
    if (j - i >= 4 && j < n && space(at(j))) {
      const std::string_view kw = s.substr(j - 4, 4);
      bool is_goto = true;
      for (std::size_t k = 0; k < 4; ++k) is_goto = is_goto && (kw[k] | 0x20) == "goto"[k];
      if (is_goto) {
        std::size_t m = j;
        while (m < n && space(at(m))) ++m;
        std::size_t p = m;
        while (p < n && word(at(p))) ++p;
        if (p > m && p < n && s[p] == ';') return j - 4;
      }
    }
    i = j;
  }
  return std::nullopt;
}

std::optional<std::pair<std::size_t, std::size_t>> first_conditional_goto(std::string_view text,
                                                                          bool labelled) {
  const Pcre2Code* re = labelled ? if_cond_goto_re() : if_goto_bare_re();
  if (re == nullptr) return std::nullopt;
  Pcre2MatchContext ctx = Pcre2MatchContext::for_deobfuscation();
  const auto m = first_shape_match(*re, labelled ? Shape::CondGoto : Shape::BareIf, text, ctx);
  if (!m || m->offsets.empty() || !m->offsets[0]) return std::nullopt;
  return *m->offsets[0];
}

namespace {

// Bytes of a strange label, as the label expression takes them: no word byte, no ";".
bool strange_byte(unsigned char c) { return !is_re_word(c) && c != ';'; }

// The labels to rename, as tries: each read backwards from its colon, and those that a
// replacement can start (first byte blank or colon) read forwards after that byte, through
// their colon.
struct LabelTries {
  struct Node {
    std::unordered_map<unsigned char, std::size_t> next;
    std::size_t label = std::string::npos;
  };
  static constexpr std::array<std::size_t, 2> kAheadRoot = {0, 1};  // after a blank, a colon
  std::vector<Node> back = std::vector<Node>(1);
  std::vector<Node> ahead = std::vector<Node>(2);
  std::unordered_map<std::string_view, std::size_t> by_label;

  static std::size_t add(std::vector<Node>& trie, std::size_t node, unsigned char c) {
    const auto it = trie[node].next.find(c);
    if (it != trie[node].next.end()) return it->second;
    trie.emplace_back();
    trie[node].next.emplace(c, trie.size() - 1);
    return trie.size() - 1;
  }
};

// A target of one rename in the text: "goto OLD;" or "OLD:".
struct Hit {
  std::size_t at, len, rename;
  bool is_goto;
  bool formed;  // starts at the last byte of the replacement that ends at `at`
};

// A replacement of one target, in the order the steps made them.
struct Piece {
  std::size_t at, len;
  std::string text;
  bool tail_taken = false;  // its last byte began a formed target that was replaced
};

// Nothing when a label is empty, holds a byte no strange label holds, or repeats.
std::optional<LabelTries> build_label_tries(
    const std::vector<std::pair<std::string, std::string>>& renames) {
  LabelTries t;
  for (std::size_t i = 0; i < renames.size(); ++i) {
    const std::string& old_label = renames[i].first;
    if (old_label.empty()) return std::nullopt;
    for (const char c : old_label) {
      if (!strange_byte(static_cast<unsigned char>(c))) return std::nullopt;
    }
    std::size_t node = 0;
    for (std::size_t k = old_label.size(); k-- > 0;) {
      node = LabelTries::add(t.back, node, static_cast<unsigned char>(old_label[k]));
    }
    if (t.back[node].label != std::string::npos) return std::nullopt;  // a repeated label
    t.back[node].label = i;
    t.by_label.emplace(old_label, i);
    if (old_label[0] == ' ' || old_label[0] == ':') {
      node = LabelTries::kAheadRoot[old_label[0] == ':' ? 1 : 0];
      for (std::size_t k = 1; k < old_label.size(); ++k) {
        node = LabelTries::add(t.ahead, node, static_cast<unsigned char>(old_label[k]));
      }
      node = LabelTries::add(t.ahead, node, ':');
      t.ahead[node].label = i;
    }
  }
  return t;
}

void find_goto_targets(std::string_view s, const LabelTries& t, std::vector<Hit>& hits) {
  const std::size_t n = s.size();
  for (std::size_t p = find_plain(s, "goto "); p != std::string_view::npos;
       p = find_plain(s, "goto ", p + 1)) {
    // A label holds no ";", so its target runs to the first ";" after "goto ".
    std::size_t e = p + 5;
    while (e < n && strange_byte(static_cast<unsigned char>(s[e]))) ++e;
    if (e == p + 5 || e >= n || s[e] != ';') continue;
    const auto it = t.by_label.find(s.substr(p + 5, e - p - 5));
    if (it != t.by_label.end()) hits.push_back({p, e + 1 - p, it->second, true, false});
  }
}

// Every label that ends at each colon; labels may hold colons, so all walks together are
// bounded by `budget`. False when the walks or the targets outgrow their bounds.
bool find_colon_targets(std::string_view s, const LabelTries& t, std::vector<Hit>& hits,
                        std::size_t& budget) {
  const std::size_t n = s.size();
  for (std::size_t c = s.find(':'); c != std::string_view::npos; c = s.find(':', c + 1)) {
    std::size_t node = 0;
    for (std::size_t k = c; k > 0;) {
      if (budget-- == 0) return false;
      const auto it = t.back[node].next.find(static_cast<unsigned char>(s[k - 1]));
      if (it == t.back[node].next.end()) break;
      node = it->second;
      --k;
      if (t.back[node].label != std::string::npos) {
        hits.push_back({k, c + 1 - k, t.back[node].label, false, false});
        // Memory stays small: a text with more targets than a quarter of its bytes (labels
        // that end one another, over and over) goes one by one.
        if (hits.size() > n / 4 + 4096) return false;
      }
    }
  }
  return true;
}

// The replacements of the steps in order: rename by rename, "goto" targets before colon ones;
// within a step from the left, a formed target just before the text byte it starts on. Each
// replacement looks for the targets it forms, which join the steps still to come. Nothing when
// those walks run past `budget`.
std::optional<std::vector<Piece>> replace_in_steps(
    std::string_view s, const std::vector<std::pair<std::string, std::string>>& renames,
    const LabelTries& t, std::vector<Hit>& hits, std::size_t& budget) {
  const std::size_t n = s.size();
  using Key = std::tuple<std::size_t, int, std::size_t, std::size_t>;
  auto key = [](const Hit& h, std::size_t index) {
    return Key{h.rename, h.is_goto ? 0 : 1, 2 * h.at - (h.formed ? 1 : 0), index};
  };
  std::vector<Key> found;  // the text's own targets, in order
  found.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) found.push_back(key(hits[i], i));
  std::sort(found.begin(), found.end());
  std::size_t next_found = 0;
  std::set<Key> formed;
  std::vector<Piece> pieces;
  std::unordered_map<std::size_t, std::size_t> piece_ending_at;
  std::vector<bool> overwritten(n, false);
  std::pair<std::size_t, int> step = {std::string::npos, 0};
  std::size_t step_end = 0;
  while (next_found < found.size() || !formed.empty()) {
    Key next;
    if (formed.empty() || (next_found < found.size() && found[next_found] < *formed.begin())) {
      next = found[next_found++];
    } else {
      next = *formed.begin();
      formed.erase(formed.begin());
    }
    const auto [rename, kind, pos2, index] = next;
    const Hit h = hits[index];
    if (step != std::make_pair(rename, kind)) {
      step = {rename, kind};
      step_end = 0;  // a replacement scans the whole text
    }
    if (pos2 < step_end) continue;  // inside a target this replacement took
    bool intact = true;
    for (std::size_t k = h.at; k < h.at + h.len && intact; ++k) intact = !overwritten[k];
    std::size_t owner = std::string::npos;
    if (intact && h.formed) {
      const auto it = piece_ending_at.find(h.at);
      intact = it != piece_ending_at.end() && !pieces[it->second].tail_taken;
      if (intact) owner = it->second;
    }
    if (!intact) continue;
    for (std::size_t k = h.at; k < h.at + h.len; ++k) overwritten[k] = true;
    if (owner != std::string::npos) {
      pieces[owner].tail_taken = true;
      pieces[owner].text.pop_back();
    }
    const std::string& new_label = renames[rename].second;
    pieces.push_back(
        {h.at, h.len, h.is_goto ? "goto " + new_label + "; " : new_label + ":", false});
    const std::size_t end = h.at + h.len;
    piece_ending_at[end] = pieces.size() - 1;
    step_end = 2 * end;
    // Targets this replacement forms, for the steps still to come.
    std::size_t node = LabelTries::kAheadRoot[h.is_goto ? 0 : 1];
    for (std::size_t k = end; k < n && !overwritten[k]; ++k) {
      if (budget-- == 0) return std::nullopt;
      const auto it = t.ahead[node].next.find(static_cast<unsigned char>(s[k]));
      if (it == t.ahead[node].next.end()) break;
      node = it->second;
      const std::size_t j = t.ahead[node].label;
      if (j == std::string::npos) continue;
      if (j > rename || (j == rename && h.is_goto)) {
        hits.push_back({end, k + 1 - end, j, false, true});
        formed.insert(key(hits.back(), hits.size() - 1));
      }
    }
  }
  return pieces;
}

std::string splice_pieces(std::string_view s, std::vector<Piece>& pieces) {
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.at < b.at; });
  std::string out;
  out.reserve(s.size() + pieces.size() * 24);
  std::size_t pos = 0;
  for (const Piece& p : pieces) {
    out.append(s.substr(pos, p.at - pos)).append(p.text);
    pos = p.at + p.len;
  }
  out.append(s.substr(pos));
  return out;
}

// Renaming one by one, worked out in one pass; nothing when the walks run past their bound.
// A step (one rename's "goto OLD;" replacement, then its "OLD:" one) takes, from the left and
// without overlap, the targets the text holds at that moment. Those are the text's own
// targets that no earlier step overwrote, plus the ones a replacement forms: only "OLD:" of
// a label starting with a blank or a colon can be formed, starting at the blank that ends
// "goto NEW; " or the colon of "NEW:" and running on over bytes of the text (a replacement
// starts with a word byte, which labels never hold), so each is found where a replacement
// ends and joins the later steps.
std::optional<std::string> rename_in_one_pass(
    std::string_view s, const std::vector<std::pair<std::string, std::string>>& renames) {
  const std::optional<LabelTries> tries = build_label_tries(renames);
  if (!tries) return std::nullopt;
  std::vector<Hit> hits;
  find_goto_targets(s, *tries, hits);
  std::size_t budget = 4 * s.size() + 4096;
  if (!find_colon_targets(s, *tries, hits, budget)) return std::nullopt;
  std::optional<std::vector<Piece>> pieces = replace_in_steps(s, renames, *tries, hits, budget);
  if (!pieces) return std::nullopt;
  return splice_pieces(s, *pieces);
}

}  // namespace

std::string rename_strange_labels(std::string_view text,
                                  const std::vector<std::pair<std::string, std::string>>& renames) {
  if (auto once = rename_in_one_pass(text, renames)) return std::move(*once);
  std::string w(text), spare;
  for (const auto& [old_label, new_label] : renames) {
    replace_all_plain(w, "goto " + old_label + ";", "goto " + new_label + "; ", spare);
    replace_all_plain(w, old_label + ":", new_label + ":", spare);
  }
  return w;
}

std::string strip_short_labels(std::string_view s) {
  const std::size_t n = s.size();
  std::string out;
  out.reserve(n);
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < n) {
    if (!is_re_word(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;  // [i, j) is a whole run of word bytes
    while (j < n && is_re_word(static_cast<unsigned char>(s[j]))) ++j;
    // Only a colon can end a match, so a run matches at most once: from its 20th-last byte
    // (or its start), through the colon, unless "//" follows the colon.
    if (j < n && s[j] == ':' && !(j + 2 < n && s[j + 1] == '/' && s[j + 2] == '/')) {
      const std::size_t from = std::max(i, j > 20 ? j - 20 : 0);
      out.append(s.substr(copied, from - copied));
      copied = j + 1;
      i = j + 1;
      continue;
    }
    i = j;
  }
  out.append(s.substr(copied));
  return out;
}

std::size_t count_gotos(std::string_view text) noexcept {
  std::size_t n = 0;
  for (std::size_t p = find_goto(text, 0); p != std::string_view::npos; p = find_goto(text, p + 1))
    ++n;
  return n;
}

std::string unwrap_goto(std::string_view text) {
  try {
    return Untangler(text).run();
  } catch (...) {
    // Allocation failure (also of a match context): keep the text as it was.
    try {
      return std::string(text);
    } catch (...) {
      return std::string();
    }
  }
}

std::string unwrap_goto_in_functions(std::string_view text) {
  try {
    if (text.size() > limits::kMaxGotoInputSize || count_plain(text, "goto ") < 3)
      return std::string(text);
    std::string out;
    out.reserve(text.size());
    bool changed = false;
    std::size_t pos = 0;
    const std::size_t n = text.size();
    for (;;) {
      std::size_t f = text.find("function ", pos);
      while (f != std::string_view::npos && f > 0 &&
             (is_ascii_alnum(static_cast<unsigned char>(text[f - 1])) || text[f - 1] == '_'))
        f = text.find("function ", f + 1);
      if (f == std::string_view::npos) {
        out.append(text.substr(pos));
        break;
      }
      out.append(text.substr(pos, f - pos));
      const std::size_t brace = text.find('{', f);
      if (brace == std::string_view::npos) {
        out.append(text.substr(f));
        break;
      }
      out.append(text.substr(f, brace + 1 - f));
      // Find the matching '}', skipping quoted strings.
      std::size_t depth = 1;
      std::size_t i = brace + 1;
      std::size_t close = std::string_view::npos;
      while (i < n) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
          std::size_t q = i + 1;
          while (q < n && !(text[q] == c && text[q - 1] != '\\')) ++q;
          if (q >= n) break;
          i = q + 1;
          continue;
        }
        if (c == '{') ++depth;
        if (c == '}' && --depth == 0) {
          close = i;
          break;
        }
        ++i;
      }
      if (close == std::string_view::npos) {
        out.append(text.substr(brace + 1));
        break;
      }
      const std::string_view body = text.substr(brace + 1, close - brace - 1);
      if (count_plain(body, "goto ") <= limits::kMinFunctionGotos) {
        out.append(body);
      } else {
        std::string r = unwrap_goto(body);
        if (r.size() <= limits::kMinUsefulBodyResult || r == body) {
          out.append(body);
        } else {
          out.append(r);
          changed = true;
        }
      }
      out.push_back('}');
      pos = close + 1;
    }
    if (changed)
      return count_plain(out, "goto ") <= limits::kMinFunctionGotos ? out : unwrap_goto(out);
    return unwrap_goto(text);
  } catch (...) {
    try {
      return std::string(text);
    } catch (...) {
      return std::string();
    }
  }
}

}  // namespace deobfuscator::goto_
