#include "php_vm/result_choice.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include "php_vm/splice_scanners.hpp"

namespace php_vm {
namespace {

// Captures shorter than this are never the leaf.
constexpr size_t kLeafMinLength = 10;
// A capture seen more often than this is loop noise, not the payload.
constexpr size_t kMaxRepeats = 3;
// Bytes of a capture examined for comment and marker blocks.
constexpr size_t kMarkerWindow = 500;
// "unset(" opens a cleanup statement only in captures shorter than this.
constexpr size_t kUnsetMaxLength = 200;

// Screens override candidates. Unlike looks_like_wrapper_or_cleanup it lets "unset(" through, so a
// long capture that opens that way can still be weighed.
bool opens_with_wrapper(std::string_view capture) noexcept {
  const std::string_view r = trim_blanks_start(capture);
  return r.starts_with("eval(") || r.starts_with("assert(");
}

bool marker_dense(std::string_view capture) noexcept {
  const std::string_view w = capture.substr(0, kMarkerWindow);
  size_t total = 0;
  // Pairs may overlap, so "###" counts as two.
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if ((w[i] == '#' && w[i + 1] == '#') || (w[i] == '/' && w[i + 1] == '*')) ++total;
  }
  // Five markers are enough up to 250 bytes; a full window of 500 needs ten, one per 50 bytes.
  return total >= 5 && total * 50 >= w.size();
}

bool looks_like_wrapper_or_cleanup(std::string_view capture) noexcept {
  const std::string_view r = trim_blanks_start(capture);
  if (r.size() < 5) return false;
  if (r.starts_with("eval(") || r.starts_with("assert(")) return true;
  // The limit applies to the whole capture, leading blanks included, not to the trimmed text.
  return capture.size() < kUnsetMaxLength && r.starts_with("unset(");
}

// The override must beat both the leaf's length times the factor and the floor.
bool beats_leaf(size_t candidate, size_t leaf) noexcept {
  struct Row {
    size_t below;
    size_t factor;
    size_t floor;
  };
  // Rows must stay in ascending order of their bound, because the first match decides. The floor
  // matters only in the first row: a leaf of 20 needs more than 100 bytes, not just more than 60.
  // In later rows the product is already above the floor.
  static constexpr std::array<Row, 5> kRows = {Row{50, 3, 100}, Row{200, 5, 200}, Row{500, 8, 500},
                                               Row{1000, 20, 1000}, Row{SIZE_MAX, 200, 5000}};
  for (const Row& r : kRows) {
    if (leaf < r.below) return candidate > r.factor * leaf && candidate > r.floor;
  }
  return false;
}

// An eval whose argument is a string literal right before the leaf: it holds the leaf plus a
// little decoding, and is the more faithful text.
bool is_literal_eval(std::string_view capture) noexcept {
  std::string_view r = trim_blanks_start(capture);
  if (r.starts_with("eval(")) {
    r.remove_prefix(5);
  } else if (r.starts_with("eval (")) {
    r.remove_prefix(6);
  } else {
    return false;
  }
  // Blanks after the parenthesis are allowed too, so "eval( 'x')" also counts.
  r = trim_blanks_start(r);
  return !r.empty() && (r.front() == '\'' || r.front() == '"');
}

using Repeats = std::unordered_map<std::string_view, size_t>;

Repeats count_repeats(std::span<const std::string> caps) {
  Repeats repeats;
  repeats.reserve(caps.size());
  for (const std::string& c : caps) ++repeats[c];
  return repeats;
}

// What the choice looked at: the leaf it found (npos when none passed the tests), the
// longest capture weighed against it (npos when none), and the capture it picked (npos when
// none).
struct LeafChoice {
  static constexpr size_t npos = SIZE_MAX;
  size_t leaf = npos;
  size_t longest = npos;
  size_t result = npos;
};

// The tally must come from these same captures: operator[] would insert a zero for an unknown
// text, and the repeat test would then pass it.
LeafChoice choose_leaf(std::span<const std::string> caps, Repeats& repeats) {
  LeafChoice choice;
  // Testing before decrementing lets the unsigned index run down to 0 without wrapping, and skips
  // an empty list.
  for (size_t i = caps.size(); i-- > 0;) {
    const std::string& c = caps[i];
    if (c.size() < kLeafMinLength) continue;
    if (repeats[c] > kMaxRepeats) continue;
    if (marker_dense(c)) continue;
    if (looks_like_wrapper_or_cleanup(c)) continue;
    choice.leaf = i;
    break;
  }
  // With no leaf, the newest capture of sufficient length is taken even if it is a wrapper,
  // marker-dense or repeated; leaf and longest stay npos.
  if (choice.leaf == LeafChoice::npos) {
    for (size_t i = caps.size(); i-- > 0;) {
      if (caps[i].size() >= kLeafMinLength) {
        choice.result = i;
        break;
      }
    }
    return choice;
  }

  const size_t leaf = choice.leaf;
  choice.result = leaf;
  for (size_t i = 0; i < caps.size(); ++i) {
    const std::string& c = caps[i];
    // The leaf passes this test itself, so the longest is never shorter than the leaf. If it is
    // the leaf, beats_leaf refuses it.
    if (opens_with_wrapper(c) || repeats[c] > kMaxRepeats) continue;
    if (choice.longest == LeafChoice::npos || c.size() >= caps[choice.longest].size()) {
      choice.longest = i;
    }
  }
  if (choice.longest != LeafChoice::npos &&
      beats_leaf(caps[choice.longest].size(), caps[leaf].size())) {
    choice.result = choice.longest;
  }

  if (leaf > 0) {
    const std::string& prev = caps[leaf - 1];
    const size_t r = caps[choice.result].size();
    // The size is measured against the current pick, which may already be the override. With 15
    // bytes the bound is 6 * 15 / 5 = 18, so only 16 or 17 qualify.
    if (is_literal_eval(prev) && prev.size() > r && prev.size() < 6 * r / 5) {
      choice.result = leaf - 1;
    }
  }
  return choice;
}

}  // namespace

std::optional<std::string_view> find_leaf_eval_result(std::span<const std::string> caps) {
  if (caps.empty()) return std::nullopt;
  Repeats repeats = count_repeats(caps);
  const LeafChoice choice = choose_leaf(caps, repeats);
  if (choice.result == LeafChoice::npos) return std::nullopt;
  return std::string_view(caps[choice.result]);
}

std::vector<size_t> captures_that_can_win(std::span<const std::string> caps) {
  std::vector<size_t> kept;
  if (caps.empty()) return kept;
  Repeats repeats = count_repeats(caps);
  const LeafChoice choice = choose_leaf(caps, repeats);
  kept.push_back(caps.size() - 1);
  for (size_t i : {choice.leaf, choice.longest, choice.result}) {
    if (i != LeafChoice::npos) kept.push_back(i);
  }
  if (choice.leaf != LeafChoice::npos && choice.leaf > 0) kept.push_back(choice.leaf - 1);
  // No filter here: wrappers and repeated texts count, unlike in choice.longest, and the later of
  // equals wins.
  size_t longest = 0;
  for (size_t i = 1; i < caps.size(); ++i) {
    if (caps[i].size() >= caps[longest].size()) longest = i;
  }
  kept.push_back(longest);
  // The indices often coincide, and unique drops only neighbours, so sorting has to come first.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

std::optional<std::string_view> best_deobfuscation_result(const RunCaptures& run) {
  const std::optional<std::string_view> e = find_leaf_eval_result(run.eval_captures);
  std::optional<std::string_view> cf;
  for (const std::string& body : run.create_function_bodies) {
    if (!cf || body.size() >= cf->size()) cf = body;
  }
  const size_t c = cf ? cf->size() : 0;
  // A body of 1200 beats a leaf of 100, since 100 * 10 < 1200, but not one of 120. A leaf of 500
  // or more skips this and wins below.
  if (e && cf && c >= 20 && e->size() < 500) {
    return (c > 1000 && e->size() * 10 < c) ? cf : e;
  }
  if (e) return e;
  if (cf && c >= 20) return cf;
  // The length is tested before stripping, so the returned code may be shorter than 21 bytes.
  if (run.output.size() > 20) return strip_output_eval_wrapper(run.output);
  return std::nullopt;
}

std::string_view strip_output_eval_wrapper(std::string_view output) noexcept {
  std::string_view f = trim_blanks_start(output);
  if (!f.starts_with("{${")) return output;
  f = trim_blanks_start(f.substr(3));
  if (!f.starts_with("eval")) return output;
  f.remove_prefix(4);
  // Rejects longer names such as "evalx".
  if (!f.empty() && is_ident_byte(f.front())) return output;
  f = trim_blanks_start(f);
  if (!f.starts_with("(")) return output;
  f.remove_prefix(1);

  std::string_view b = trim_blanks_end(f);
  // Peels the closers from the end inwards. Any mismatch, or running out of text, returns the
  // input untouched.
  for (char want : {'}', '}', ')'}) {
    if (b.empty() || b.back() != want) return output;
    b.remove_suffix(1);
    // Blanks before the ")" belong to the inner code and are kept.
    if (want != ')') b = trim_blanks_end(b);
  }
  return b;
}

}  // namespace php_vm
