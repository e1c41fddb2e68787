#include "scanner_content/heuristics_reference_testing.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "scanner_content/content_limits.hpp"
#include "scanner_content/heuristics.hpp"
#include "utils/text.hpp"

namespace scanner::heuristics::reference {
namespace {

namespace lim = scanner::content_limits;

bool has(std::string_view text, std::string_view word) noexcept {
  return text.find(word) != std::string_view::npos;
}

bool has_any(std::string_view text, std::initializer_list<std::string_view> words) noexcept {
  for (auto w : words) {
    if (has(text, w)) return true;
  }
  return false;
}

// "eval" with at least one capital letter, directly followed by a blank, "(" or "/".
bool has_mixed_case_eval(std::string_view text) noexcept {
  static constexpr std::string_view kWord = "eval";
  if (text.size() < kWord.size() + 1) return false;
  // The strict bound leaves a byte after the four letters, so reading next stays inside the text.
  for (size_t i = 0; i + kWord.size() < text.size(); ++i) {
    bool same = true;
    bool exact = true;
    for (size_t k = 0; k < kWord.size(); ++k) {
      char c = text[i + k];
      if (utils::ascii_lower(c) != kWord[k]) {
        same = false;
        break;
      }
      if (c != kWord[k]) exact = false;
    }
    // Plain "eval" is skipped here, since has_eval_marker searches for its lower-case forms
    // itself; for "eval" followed by a blank it also wants the "(".
    if (!same || exact) continue;
    char next = text[i + kWord.size()];
    if (next == ' ' || next == '(' || next == '/') return true;
  }
  return false;
}

bool has_eval_marker(std::string_view text) noexcept {
  if (has_any(text, {"eval(", "eval (", "eval/*"})) return true;
  if (has_mixed_case_eval(text)) return true;
  if (has_any(text, {"assert(", "assert_options(", "create_function"})) return true;
  return has_case_insensitive_create_function(text) || has_preg_replace_e(text) ||
         has_sourcecop_pattern(text) || has_dropper_pattern(text) || has_string_built_eval(text) ||
         has_concat_function_call(text);
}

// Holds the same words as kVocabularyWords; a word present in one list only would make the gates
// disagree.
constexpr std::array<std::string_view, 23> kVocabulary = {
    "base64_decode",
    "gzinflate",
    "gzuncompress",
    "str_rot13",
    "str_replace",
    "create_function",
    "chr(",
    "pack(",
    "preg_replace",
    "strrev(",
    "convert_uudecode",
    "\\x",
    "\\1",
    "call_user_func",
    "${",
    "$$",
    "array_map",
    "rawurldecode",
    "urldecode(",
    "array_filter",
    "hex2bin",
    "implode",
    "substr(",
};

// Counterpart of kDecoderWordIds. Each entry adds at most one to the count, however often it
// occurs.
constexpr std::array<std::string_view, 16> kDecoderWords = {
    "base64_decode",  "gzinflate", "gzuncompress", "str_rot13",        "str_replace",
    "chr(",           "pack(",     "strrev(",      "convert_uudecode", "\\x",
    "call_user_func", "${",        "$$",           "urldecode(",       "hex2bin",
    "rawurldecode",
};

bool tail_test(std::string_view text) noexcept {
  size_t w = std::max(text.size() / 4, lim::kHeuristicMinTail);
  // The size check keeps text.size() - w from wrapping when the minimum tail is longer than the
  // text; substr would then throw inside a noexcept function. A word cut by the start of the tail
  // is not found, which matches comparing start positions in the fast gate.
  std::string_view tail = text.size() < w ? text : text.substr(text.size() - w);
  return has_any(tail, {"eval(", "eval ("}) &&
         has_any(tail, {"base64_decode", "gzinflate", "gzuncompress", "str_rot13"});
}

}  // namespace

bool looks_like_obfuscated_php(std::string_view text) noexcept {
  if (!has_eval_marker(text)) {
    // The order matters: a large text without a marker is refused before its escapes are counted.
    if (text.size() >= lim::kHeuristicSmallText) return false;
    if (count_occurrences(text, "chr(") > lim::kHeuristicEscapeCount) return true;
    return count_occurrences(text, "\\x") > lim::kHeuristicEscapeCount;
  }
  // "function " is counted over the whole text at most once; both steps that use it agree.
  const size_t functions = count_occurrences(text, "function ");
  if (text.size() < lim::kHeuristicSmallText && functions <= lim::kHeuristicFewFunctions) {
    return true;
  }
  bool vocabulary = std::any_of(kVocabulary.begin(), kVocabulary.end(),
                                [&](std::string_view w) { return has(text, w); });
  if (!vocabulary) return false;
  // Accepted ahead of the line-feed limit, so a long file showing one of these patterns still
  // passes.
  if (has_sourcecop_pattern(text) || has_dropper_pattern(text) || has_string_built_eval(text)) {
    return true;
  }
  if (count_occurrences(text, "\n") > lim::kHeuristicMaxLineFeeds) return false;
  if (functions <= lim::kHeuristicFewFunctions) return true;
  if (functions <= lim::kHeuristicManyFunctions) {
    size_t words =
        static_cast<size_t>(std::count_if(kDecoderWords.begin(), kDecoderWords.end(),
                                          [&](std::string_view w) { return has(text, w); }));
    if (words >= lim::kHeuristicDecoderWords) return true;
  }
  return tail_test(text);
}

}  // namespace scanner::heuristics::reference
