#include "scanner/heuristics.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "scanner/content_limits.hpp"
#include "utils/text.hpp"

namespace scanner::heuristics {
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

bool is_ascii_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "eval" with at least one capital letter, directly followed by a blank, "(" or "/".
bool has_mixed_case_eval(std::string_view text) noexcept {
  static constexpr std::string_view kWord = "eval";
  if (text.size() < kWord.size() + 1) return false;
  // The strict bound leaves one byte after the word, so reading `next` stays in range and a word
  // that ends the text does not match.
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
    // The all-lower-case spelling is left to the plain searches in has_eval_marker. "eVal("
    // matches here, while "Evaluate(" fails on the "u" that follows.
    if (!same || exact) continue;
    char next = text[i + kWord.size()];
    if (next == ' ' || next == '(' || next == '/') return true;
  }
  return false;
}

// Searches a piece written with single quotes, and the same with double quotes.
bool has_piece(std::string_view text, std::string_view single_quoted) noexcept {
  if (has(text, single_quoted)) return true;
  std::array<char, 32> buf{};
  // A piece longer than the buffer is searched with single quotes only; the longest one passed
  // here has 10 characters.
  if (single_quoted.size() > buf.size()) return false;
  for (size_t i = 0; i < single_quoted.size(); ++i) {
    buf[i] = single_quoted[i] == '\'' ? '"' : single_quoted[i];
  }
  return has(text, std::string_view(buf.data(), single_quoted.size()));
}

bool has_eval_marker(std::string_view text) noexcept {
  if (has_any(text, {"eval(", "eval (", "eval/*"})) return true;
  if (has_mixed_case_eval(text)) return true;
  if (has_any(text, {"assert(", "assert_options(", "create_function"})) return true;
  return has_case_insensitive_create_function(text) || has_preg_replace_e(text) ||
         has_sourcecop_pattern(text) || has_dropper_pattern(text) || has_string_built_eval(text) ||
         has_concat_function_call(text);
}

// The size must equal the number of words. A missing one would leave an empty view, which is found
// in every text, and the vocabulary test would then always pass. The backslash entries match the
// escapes as written in the source, not the bytes they produce.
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

// Counted by presence, not by occurrences: one word used a hundred times still adds one.
constexpr std::array<std::string_view, 16> kDecoderWords = {
    "base64_decode",  "gzinflate", "gzuncompress", "str_rot13",        "str_replace",
    "chr(",           "pack(",     "strrev(",      "convert_uudecode", "\\x",
    "call_user_func", "${",        "$$",           "urldecode(",       "hex2bin",
    "rawurldecode",
};

bool tail_test(std::string_view text) noexcept {
  // The last quarter of the text, or the minimum if that is larger: of 400000 bytes at least the
  // last 100000 are searched. Both a call of eval and a decoder must lie there.
  size_t w = std::max(text.size() / 4, lim::kHeuristicMinTail);
  // A text shorter than the window is taken whole; otherwise the subtraction would wrap and substr
  // would throw, which ends the program in a noexcept function.
  std::string_view tail = text.size() < w ? text : text.substr(text.size() - w);
  return has_any(tail, {"eval(", "eval ("}) &&
         has_any(tail, {"base64_decode", "gzinflate", "gzuncompress", "str_rot13"});
}

}  // namespace

size_t count_occurrences(std::string_view text, std::string_view word) noexcept {
  // An empty word is found without moving the position on, so the loop would not end. Matches do
  // not overlap: "aa" occurs twice in "aaaa".
  if (word.empty()) return 0;
  size_t n = 0;
  for (size_t pos = text.find(word); pos != std::string_view::npos;
       pos = text.find(word, pos + word.size())) {
    ++n;
  }
  return n;
}

// Gives the same answer as comparing count_occurrences with `at_least`, but stops at the match
// that reaches it.
bool occurs_at_least(std::string_view text, std::string_view word, size_t at_least) noexcept {
  if (at_least == 0) return true;
  if (word.empty()) return false;
  size_t n = 0;
  for (size_t pos = text.find(word); pos != std::string_view::npos;
       pos = text.find(word, pos + word.size())) {
    if (++n == at_least) return true;
  }
  return false;
}

bool looks_like_obfuscated_php(std::string_view text) noexcept {
  if (!has_eval_marker(text)) {
    if (text.size() >= lim::kHeuristicSmallText) return false;
    // The two kinds of escape are counted apart and not added up, and a count equal to the limit
    // is not enough.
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
  // These patterns come before the line feed limit, so they are reported in long files too.
  if (has_sourcecop_pattern(text) || has_dropper_pattern(text) || has_string_built_eval(text)) {
    return true;
  }
  if (count_occurrences(text, "\n") > lim::kHeuristicMaxLineFeeds) return false;
  if (functions <= lim::kHeuristicFewFunctions) return true;
  // A middle number of functions needs several different decoder words; with too few of them, as
  // with more functions, the tail decides.
  if (functions <= lim::kHeuristicManyFunctions) {
    size_t words =
        static_cast<size_t>(std::count_if(kDecoderWords.begin(), kDecoderWords.end(),
                                          [&](std::string_view w) { return has(text, w); }));
    if (words >= lim::kHeuristicDecoderWords) return true;
  }
  return tail_test(text);
}

bool has_case_insensitive_create_function(std::string_view text) noexcept {
  static constexpr std::string_view kWord = "create_function";
  if (text.size() < kWord.size()) return false;
  for (size_t i = 0; i + kWord.size() <= text.size(); ++i) {
    if (text[i] != 'c' && text[i] != 'C') continue;
    bool same = true;
    for (size_t k = 0; k < kWord.size() && same; ++k) {
      same = utils::ascii_lower(text[i + k]) == kWord[k];
    }
    // The usual spelling is passed over, as has_eval_marker searches for it directly; the loop
    // goes on to look for another one later in the text.
    if (same && text.substr(i, kWord.size()) != kWord) return true;
  }
  return false;
}

bool has_preg_replace_e(std::string_view text) noexcept {
  static constexpr std::string_view kCall = "preg_replace";
  for (size_t pos = text.find(kCall); pos != std::string_view::npos;
       pos = text.find(kCall, pos + kCall.size())) {
    std::string_view window = text.substr(pos, lim::kPregReplaceWindow);
    // Tries each slash after the call as the end of the pattern and reads the letters behind it as
    // modifiers. In preg_replace('/x/e' the first slash gives only "x", the second gives "e" and
    // matches.
    for (size_t j = 1; j + 1 < window.size(); ++j) {
      if (window[j] != '/') continue;
      for (size_t k = j + 1; k < window.size() && is_ascii_letter(window[k]); ++k) {
        if (window[k] == 'e') return true;
      }
    }
  }
  return false;
}

bool has_sourcecop_pattern(std::string_view text) noexcept {
  return has_any(text, {"$GLOBALS['_", "$GLOBALS[\"_"}) &&
         has_any(text, {"Array(base64_decode", "array(base64_decode", "Array( base64_decode"});
}

bool has_dropper_pattern(std::string_view text) noexcept {
  return has_any(text, {"file_put_contents", "fwrite"}) &&
         has_any(text, {"base64_decode", "gzinflate", "str_rot13"});
}

bool has_string_built_eval(std::string_view text) noexcept {
  bool appends =
      has_any(text, {".= 'se'", ".= 'rt'", ".= 'al'", ".= \"se\"", ".= \"rt\"", ".= \"al\""}) ||
      (has(text, "\"as\"") && has(text, "\"rt\""));
  return appends && has_any(text, {"base64_decode", "str_rot13", "gzinflate", "gzuncompress"});
}

bool has_concat_function_call(std::string_view text) noexcept {
  // Each piece searched below contains a quote and a dot or is paired with one that does, so a
  // text lacking either is ruled out early.
  if (!has_any(text, {"'", "\""}) || !has(text, ".")) return false;
  if ((has_piece(text, "'cr'.'ea'") || has_piece(text, "'cr'.'eat'")) && has(text, "ction")) {
    return true;
  }
  if (has_piece(text, "'e'.'v'") && has_piece(text, "'al'")) return true;
  return has_piece(text, "'ev'.'al'");
}

bool is_ioncube_or_binary(std::string_view text) noexcept {
  if (has_any(text,
              {"IonCube", "ioncube", "SourceGuardian", "sg_load", "Zend Guard", "phpSHIELD"})) {
    return true;
  }
  if (text.empty()) return false;
  std::string_view sample = text.substr(0, lim::kBinarySample);
  size_t control = 0;
  for (char ch : sample) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters
    // without this cast, and so would UTF-8 text.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) ++control;
  }
  // More than a tenth must be control characters: in a sample of 100 bytes, 10 are not enough and
  // 11 are. The opening tags are looked for in the whole text, not just the sample.
  return control * 10 > sample.size() && !has(text, "<?php") && !has(text, "<? ");
}

}  // namespace scanner::heuristics
