#include "php_vm/splice.hpp"

#include <algorithm>
#include <vector>

#include "php_vm/splice_scanners.hpp"
#include "utils/text.hpp"

namespace php_vm {
namespace {

constexpr size_t npos = std::string_view::npos;

// Bracket balancing is retried from every "eval" the scan meets; on hostile text full of
// unclosed "eval(" that would be quadratic. Past this much balancing work per byte of text
// a construct that still needs balancing is passed over as unclosed.
constexpr size_t kBalanceWorkPerByte = 16;
constexpr size_t kBalanceWorkMin = 1 << 16;
// A prefix between the open tag and the construct this short and harmless is kept as it is.
constexpr size_t kShortPrefixMax = 99;
// Tail texts borrowed from other captures are at most this long once trimmed.
constexpr size_t kBorrowedTailMax = 199;
// Captures shorter than this lend no tail.
constexpr size_t kBorrowedTailMinCapture = 20;
// The doubled close tag is cleaned only behind payloads longer than this.
constexpr size_t kDoubledCloseMinPayload = 99;

bool ends_with_trimmed(std::string_view s, std::string_view lit) noexcept {
  return trim_blanks_end(s).ends_with(lit);
}

bool opens_php(std::string_view s) noexcept { return s.starts_with("<?"); }

// Removes a final "?>" (ignoring blanks after it) and the blanks after it.
void drop_final_close_tag(std::string& s) {
  const std::string_view t = trim_blanks_end(s);
  if (t.ends_with("?>")) s.resize(t.size() - 2);
}

// Whether the trimmed code between the open tag and the construct is nothing but decoder
// functions, optionally followed by assignments that feed them.
bool is_decoder_prelude(std::string_view r) noexcept {
  size_t i = 0;
  size_t functions = 0;
  const size_t n = r.size();
  while (i < n) {
    const char c = r[i];
    if (is_blank(c)) {
      ++i;
    } else if (starts_at(r, i, "/*")) {
      i = skip_block_comment(r, i);
    } else if (starts_at(r, i, "//") || c == '#') {
      const size_t lf = r.find('\n', i);
      i = lf == npos ? n : lf;
    } else if (utils::ascii_caseless_at(r, i, "function")) {
      auto [found, end] = skip_brace_block(r, i);
      if (!found) return false;
      i = end;
      ++functions;
    } else if (functions > 0 && c == '$') {
      size_t p = i + 1;
      while (p < n && is_ident_byte(r[p])) ++p;
      while (p < n && is_blank(r[p])) ++p;
      if (!starts_at(r, p, "=") && !starts_at(r, p, ".=")) return false;
      const size_t semi = r.find(';', p);
      i = semi == npos ? n : semi + 1;
    } else {
      return false;
    }
  }
  return functions > 0;
}

// The prefix without a trailing "$x = file(__FILE__);" statement (and what follows it): code
// that reads its own file is part of the wrapper.
std::string_view cut_self_reading(std::string_view prefix) noexcept {
  const std::string_view pe = trim_blanks_end(prefix);
  if (!pe.ends_with(";")) return prefix;
  const std::string_view upto = pe.substr(0, pe.size() - 1);
  size_t f = npos;
  for (size_t at = find_caseless(upto, "file(__file__)"); at != npos;
       at = find_caseless(upto, "file(__file__)", at + 1)) {
    f = at;
  }
  if (f == npos) return prefix;
  size_t k = f;
  while (k > 0 && is_blank(upto[k - 1])) --k;
  if (k == 0 || upto[k - 1] != '=') return prefix;
  --k;
  while (k > 0 && is_blank(upto[k - 1])) --k;
  while (k > 0 && is_ident_byte(upto[k - 1])) --k;
  if (k == 0 || upto[k - 1] != '$') return prefix;
  const size_t dollar = k - 1;
  const std::string_view before = trim_blanks_end(upto.substr(0, dollar));
  const bool ok =
      before.empty() || before.ends_with(";") || before.ends_with(">") || before.ends_with("*/");
  return ok ? prefix.substr(0, dollar) : prefix;
}

// Bytes that do not belong in text: controls other than tab, line feed and carriage return,
// and every byte from 0x80 up.
size_t count_non_text(std::string_view s) noexcept {
  size_t n = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) ++n;
  }
  return n;
}

// A payload ending in "die;}" or "exit;}" without an eval to replace usually closes a block
// its wrapper opened; that stray brace is dropped.
std::string_view drop_stray_closing_brace(std::string_view p) noexcept {
  const std::string_view pe = trim_blanks_end(p);
  if (pe.size() < 2 || pe.back() != '}') return p;
  const std::string_view before = trim_blanks_end(pe.substr(0, pe.size() - 1));
  if (!before.ends_with("die;") && !before.ends_with("exit;")) return p;
  const size_t last = before.size();  // scan through the ";" at last - 1
  int count = 0;
  bool reached_zero = false;
  for (size_t i = 0; i < last; ++i) {
    const char c = p[i];
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      while (j < last && p[j] != c) j += p[j] == '\\' ? 2 : 1;
      i = j;
      continue;
    }
    if (c == '{') ++count;
    if (c == '}') {
      --count;
      if (count == 0 && i > 0) reached_zero = true;
    }
  }
  if (count == 1 && !reached_zero) return p.substr(0, pe.size() - 1);
  return p;
}

// A short trailer (usually a comment) that another capture carries after its eval and that
// the chosen payload lost.
std::optional<std::string> borrowed_tail(std::span<const std::string> caps, std::string_view p) {
  for (const std::string& cap : caps) {
    if (cap == p || cap.size() < kBorrowedTailMinCapture) continue;
    if (cap.size() < 4 * count_non_text(cap)) continue;
    std::optional<std::string> candidate;
    if (auto span = find_eval_span(cap)) {
      candidate =
          std::string(strip_obfuscation_cleanup(std::string_view(cap).substr(span->second)));
    } else {
      candidate = find_trailing_comment(cap);
    }
    if (!candidate) continue;
    const std::string_view t = trim_blanks(*candidate);
    if (t.empty() || t.size() > kBorrowedTailMax) continue;
    if (t == "?>" || t == "<?" || t == "<?php") continue;
    if (t.starts_with("<?php") && trim_blanks(t.substr(5)).empty()) continue;
    if (find_eval_span(*candidate)) continue;
    return candidate;
  }
  return std::nullopt;
}

// Where the "(" of an eval construct that starts at `i` is: "eval" (any case) between
// non-identifier bytes, then blanks and block comments; npos when there is none.
size_t eval_paren_at(std::string_view text, size_t i) noexcept {
  const size_t n = text.size();
  const char c = text[i];
  if ((c != 'e' && c != 'E') || !utils::ascii_caseless_at(text, i, "eval") ||
      (i > 0 && is_ident_byte(text[i - 1])) || (i + 4 < n && is_ident_byte(text[i + 4]))) {
    return npos;
  }
  size_t p = i + 4;
  for (;;) {
    while (p < n && (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r')) {
      ++p;
    }
    if (starts_at(text, p, "/*")) {
      p = skip_block_comment(text, p);
      continue;
    }
    break;
  }
  return p < n && text[p] == '(' ? p : npos;
}

size_t with_semicolon(std::string_view text, size_t end) noexcept {
  return end < text.size() && text[end] == ';' ? end + 1 : end;
}

// One balancing scan from the "(" of an eval construct.
struct EvalParenScan {
  size_t from = npos;       // the "(" it started at
  size_t closed_at = npos;  // just past its matching ")", when it closed
  // When it ran to the end of the text unclosed and met no comment opener, the search reads
  // every later byte in the same state as this scan did (both skip the same quoted strings):
  // a later construct's "(" is then one this scan met, it closes where this scan matched it,
  // and the first construct that closes is the first one this scan saw closed (its "(" and
  // the end past its ")"); the ones before it never close.
  bool reusable = false;
  size_t first_closed = npos;
  size_t first_closed_end = npos;

  bool reaches(size_t paren) const noexcept {
    return reusable && paren > from && paren <= first_closed;
  }
};

// Balances the parentheses from the "(" at `p` (quoted strings skipped, comments not
// recognised), spending `budget` per byte. A scan that runs out of budget gives up on this
// construct alone: it is passed over as if unclosed and the search goes on.
EvalParenScan balance_eval_paren(std::string_view text, size_t p, size_t& budget) noexcept {
  const size_t n = text.size();
  EvalParenScan scan;
  scan.from = p;
  bool comment_seen = false;
  bool tracked = true;
  // The eval "(" still open, with the depth each was opened at.
  std::vector<std::pair<size_t, size_t>> open_evals;
  size_t depth = 1;
  size_t q = p + 1;
  while (q < n) {
    if (budget == 0) return scan;
    --budget;
    const char d = text[q];
    if (d == '\'' || d == '"') {
      const size_t e = skip_quoted(text, q);
      const size_t used = e - q;
      budget = used > budget ? 0 : budget - used;
      q = e;
      continue;
    }
    if (starts_at(text, q, "/*") || starts_at(text, q, "//") || d == '#') comment_seen = true;
    if (d == '(') {
      ++depth;
    } else if (d == ')') {
      if (--depth == 0) {
        scan.closed_at = q + 1;
        return scan;
      }
      if (!open_evals.empty() && open_evals.back().second == depth + 1) {
        if (open_evals.back().first < scan.first_closed) {
          scan.first_closed = open_evals.back().first;
          scan.first_closed_end = q + 1;
        }
        open_evals.pop_back();
      }
    } else if (tracked && !comment_seen) {
      if (const size_t e = eval_paren_at(text, q); e != npos) {
        try {
          open_evals.emplace_back(e, depth + 1);
        } catch (...) {
          tracked = false;  // no memory to follow them: the next construct scans anew
        }
      }
    }
    ++q;
  }
  scan.reusable = tracked && !comment_seen;
  return scan;
}

}  // namespace

std::optional<std::pair<size_t, size_t>> find_eval_span(std::string_view text) noexcept {
  const size_t n = text.size();
  size_t budget = std::max(kBalanceWorkMin, n * kBalanceWorkPerByte);
  // What a balancing scan that ran to the end of the text unclosed learnt about the later
  // constructs, so that they are not balanced again (see balance_eval_paren).
  EvalParenScan known;
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      i = skip_quoted(text, i);
      continue;
    }
    if (starts_at(text, i, "/*")) {
      i = skip_block_comment(text, i);
      continue;
    }
    if (starts_at(text, i, "//") || c == '#') {
      const size_t lf = text.find('\n', i);
      if (lf == npos) return std::nullopt;
      i = lf;
      continue;
    }
    if (const size_t p = eval_paren_at(text, i); p != npos) {
      if (known.reaches(p)) {
        if (known.first_closed == p) {
          return std::make_pair(i, with_semicolon(text, known.first_closed_end));
        }
        // That scan met this "(" and never closed it.
      } else {
        EvalParenScan scan = balance_eval_paren(text, p, budget);
        if (scan.closed_at != npos) return std::make_pair(i, with_semicolon(text, scan.closed_at));
        if (scan.reusable) known = std::move(scan);
      }
    }
    ++i;
  }
  return std::nullopt;
}

std::string_view extract_php_open_tag(std::string_view text) noexcept {
  const size_t at = text.find("<?");
  if (at == npos) return {};
  if (utils::ascii_caseless_at(text, at, "<?php")) {
    size_t e = at + 5;
    while (e < text.size() && text[e] == ' ') ++e;
    return text.substr(0, e);
  }
  return text.substr(0, at + 2);
}

std::string wrap_payload(std::string_view payload, std::string_view content) {
  std::string_view tag = extract_php_open_tag(content);
  if (tag.empty()) tag = "<?php ";
  std::string out;
  if (trim_blanks_start(payload).starts_with("?>")) {
    out.append(tag);
    out.append(strip_leading_close_open(payload));
  } else if (opens_php(payload)) {
    out.append(payload);
  } else {
    out.append(tag);
    if (!is_blank(tag.back())) out.push_back('\n');
    out.append(payload);
  }
  if (ends_with_trimmed(content, "?>") && !ends_with_trimmed(out, "?>")) out.append("\r\n?>");
  return out;
}

std::string maybe_prepend_php_tag(std::string wrapped, std::string_view payload,
                                  std::string_view content) {
  const std::string_view tag = extract_php_open_tag(content);
  if (tag.empty() || !opens_php(payload)) return wrapped;
  std::string out(tag);
  out.append(wrapped);
  return out;
}

std::string replace_eval_in(std::string_view content, std::string_view payload) {
  if (auto span = find_eval_span(content)) {
    const auto [s, e] = *span;
    const std::string_view tag = extract_php_open_tag(content);
    const size_t t = tag.size();
    const std::string_view between = s >= t ? content.substr(t, s - t) : std::string_view();
    const std::string_view after = strip_obfuscation_wrapper(content.substr(e));

    // A payload that is markup framed by PHP tags stands on its own.
    const std::string_view tp = trim_blanks(payload);
    if (tp.size() >= 4 && tp.ends_with("?><?")) {
      std::string_view m = tp;
      if (m.starts_with("?>")) m.remove_prefix(2);
      m.remove_suffix(2);
      return std::string(trim_blanks(m));
    }

    std::string out;
    if (trim_blanks_start(payload).starts_with("?>")) {
      if (s < t) {
        out.append(tag);
        out.append(strip_leading_close_open(payload));
      } else if (const size_t nb = count_non_blank(between);
                 nb >= 1 && nb <= kShortPrefixMax && !contains_obfuscation_pattern(between)) {
        out = strip_block_comments(content.substr(0, s));
        out.append(trim_blanks_start(payload).substr(2));
      } else if (const size_t b = find_clean_prefix_boundary_inner(between, 2); b == 0) {
        out.append(tag.empty() ? std::string_view("<?php ") : tag);
        out.append(strip_leading_close_open(payload));
      } else {
        out = strip_block_comments(content.substr(0, t + b));
        out.append(payload);
      }
      out.append(after);
      return out;
    }

    if (s < t) return std::string(payload);
    std::string_view prefix = content.substr(0, s);
    bool decoder_mode = false;
    if (count_non_blank(between) > 0 && contains_obfuscation_pattern(between) &&
        is_decoder_prelude(trim_blanks(between))) {
      prefix = tag;
      decoder_mode = true;
    }
    prefix = cut_self_reading(prefix);
    out.append(prefix);
    out.append(payload);
    if (decoder_mode && !after.empty()) {
      std::string_view sa = trim_blanks_start(after);
      if (sa.starts_with("?>") && trim_blanks_start(sa.substr(2)).starts_with("<?") &&
          !ends_with_trimmed(payload, "?>")) {
        out.append(" ?>");
      }
      out.append(strip_block_comments(after));
    } else {
      out.append(after);
    }
    return out;
  }

  if (auto close = find_top_level_close_tag(content)) {
    const size_t c = *close;
    const std::string_view tag = extract_php_open_tag(content);
    const size_t t = tag.size();
    const std::string_view tail = content.substr(c);
    std::string w0 = wrap_payload(payload, content);
    if (c <= t) return w0;
    const std::string body = strip_block_comments(content.substr(t, c - t));
    const size_t b = find_clean_prefix_boundary_inner(body, 1);
    const bool meaningful = has_meaningful_suffix(tail);
    if (!meaningful) {
      if (auto stmt = find_pre_close_statement(content.substr(0, c))) {
        drop_final_close_tag(w0);
        w0.append(*stmt);
        w0.append(tail);
        return w0;
      }
      if (ends_with_trimmed(payload, "?>")) w0.append(tail);
      return maybe_prepend_php_tag(std::move(w0), payload, content);
    }
    std::string w;
    if (b == 0) {
      w = std::move(w0);
    } else {
      w.append(tag);
      w.append(std::string_view(body).substr(0, b));
      w.append(std::string_view(w0).substr(extract_php_open_tag(w0).size()));
    }
    drop_final_close_tag(w);
    w.append(strip_block_comments(tail));
    return w;
  }

  std::string w0 = wrap_payload(payload, content);
  if (auto f = find_clean_code_suffix(content)) {
    w0.push_back(' ');
    w0.append(strip_block_comments(content.substr(*f)));
    return w0;
  }
  return maybe_prepend_php_tag(std::move(w0), payload, content);
}

std::optional<std::string> reconstruct_source(const RunCaptures& run, std::string_view content) {
  std::optional<std::string_view> chosen = best_deobfuscation_result(run);
  if (!chosen) return std::nullopt;
  std::string_view p = *chosen;
  if (!p.empty() && !find_eval_span(content)) p = drop_stray_closing_brace(p);

  const auto caps = run.eval_captures;
  if (caps.size() >= 2) {
    if (auto tail = borrowed_tail(caps, p)) {
      std::string joined(p);
      joined.append(*tail);
      return replace_eval_in(content, joined);
    }
  }
  std::string out = replace_eval_in(content, p);
  if (p.size() > kDoubledCloseMinPayload && caps.size() >= 2) {
    size_t longest = 0;
    for (const std::string& c : caps) longest = std::max(longest, c.size());
    if (p.size() == longest && ends_with_trimmed(out, "?>?>")) drop_final_close_tag(out);
  }
  return out;
}

}  // namespace php_vm
