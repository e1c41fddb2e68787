#include "scanner_content/heuristics.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "scanner_content/content_limits.hpp"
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

// Searches a piece written with single quotes, and the same with double quotes.
bool has_piece(std::string_view text, std::string_view single_quoted) noexcept {
  if (has(text, single_quoted)) return true;
  std::array<char, 32> buf{};
  // A piece longer than the buffer is looked for with single quotes only. The longest one passed
  // in this file, 'cr'.'eat', has 10 bytes.
  if (single_quoted.size() > buf.size()) return false;
  for (size_t i = 0; i < single_quoted.size(); ++i) {
    // All quotes are swapped together, so a text that mixes both kinds inside one piece does not
    // match.
    buf[i] = single_quoted[i] == '\'' ? '"' : single_quoted[i];
  }
  return has(text, std::string_view(buf.data(), single_quoted.size()));
}

// A "/" that is neither the window's first nor its last byte, directly followed by letters
// among which is a lower-case "e" (the window starts at a preg_replace).
bool window_has_e_modifier(std::string_view window) noexcept {
  // Written as j + 1 < size because size - 1 would wrap for an empty window. In
  // preg_replace('/a/e' the slash at 14 is followed by the run "a", which ends at the next slash;
  // the slash at 16 is followed by "e", and the answer is true.
  for (size_t j = 1; j + 1 < window.size(); ++j) {
    if (window[j] != '/') continue;
    for (size_t k = j + 1; k < window.size() && is_ascii_letter(window[k]); ++k) {
      if (window[k] == 'e') return true;
    }
  }
  return false;
}

// --- the gate in one pass -------------------------------------------------------------------
// The gate asks about some fifty words; searching for each over the whole text costs a pass
// per word on every PHP file of a scan. Here one pass finds them all: a bit set indexed by a
// hash of the three bytes at each position lets through the few positions where one of the
// words can start, and only there are the words beginning with that byte compared. The
// decisions below are those of one substring search per word (heuristics_reference_testing.cpp).

enum Word : uint8_t {
  // The values run from 0 without gaps because they index kWords and the arrays in WordFacts. A
  // new word goes before kWordCount, with its text at the same place in kWords.
  kEvalParen,
  kEvalSpaceParen,
  kEvalComment,
  kAssertCall,
  kAssertOptionsCall,
  kCreateFunction,
  kGlobalsSingle,
  kGlobalsDouble,
  kArrayCapB64,
  kArrayB64,
  kArrayCapSpaceB64,
  kFilePutContents,
  kFwrite,
  kBase64Decode,
  kGzinflate,
  kGzuncompress,
  kStrRot13,
  kAppendSeSingle,
  kAppendRtSingle,
  kAppendAlSingle,
  kAppendSeDouble,
  kAppendRtDouble,
  kAppendAlDouble,
  kQuotedAs,
  kQuotedRt,
  kCrEaSingle,
  kCrEaDouble,
  kCrEatSingle,
  kCrEatDouble,
  kCtion,
  kEVSingle,
  kEVDouble,
  kAlSingle,
  kAlDouble,
  kEvAlSingle,
  kEvAlDouble,
  kStrReplace,
  kChrCall,
  kPackCall,
  kPregReplace,
  kStrrevCall,
  kConvertUudecode,
  kHexEscape,
  kBackslashOne,
  kCallUserFunc,
  kDollarBrace,
  kDollarDollar,
  kArrayMap,
  kRawurldecode,
  kUrldecodeCall,
  kArrayFilter,
  kHex2bin,
  kImplode,
  kSubstrCall,
  kFunctionSpace,
  kWordCount,
};

// Must stay in the order of Word. An enumerator added without its text leaves an empty view at the
// end, which all_words_usable rejects at compile time, but two swapped entries would go unnoticed
// by the compiler.
constexpr std::array<std::string_view, kWordCount> kWords = {
    "eval(",
    "eval (",
    "eval/*",
    "assert(",
    "assert_options(",
    "create_function",
    "$GLOBALS['_",
    "$GLOBALS[\"_",
    "Array(base64_decode",
    "array(base64_decode",
    "Array( base64_decode",
    "file_put_contents",
    "fwrite",
    "base64_decode",
    "gzinflate",
    "gzuncompress",
    "str_rot13",
    ".= 'se'",
    ".= 'rt'",
    ".= 'al'",
    ".= \"se\"",
    ".= \"rt\"",
    ".= \"al\"",
    "\"as\"",
    "\"rt\"",
    "'cr'.'ea'",
    "\"cr\".\"ea\"",
    "'cr'.'eat'",
    "\"cr\".\"eat\"",
    "ction",
    "'e'.'v'",
    "\"e\".\"v\"",
    "'al'",
    "\"al\"",
    "'ev'.'al'",
    "\"ev\".\"al\"",
    "str_replace",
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
    "function ",
};

// A marked text that is not accepted for being small needs at least one of these to go on. Keep
// the array size equal to the list: spare elements would be 0, which is kEvalParen.
constexpr std::array<Word, 23> kVocabularyWords = {
    kBase64Decode,  kGzinflate,    kGzuncompress, kStrRot13,     kStrReplace,      kCreateFunction,
    kChrCall,       kPackCall,     kPregReplace,  kStrrevCall,   kConvertUudecode, kHexEscape,
    kBackslashOne,  kCallUserFunc, kDollarBrace,  kDollarDollar, kArrayMap,        kRawurldecode,
    kUrldecodeCall, kArrayFilter,  kHex2bin,      kImplode,      kSubstrCall,
};

// The vocabulary without create_function, preg_replace, \1, array_map, array_filter, implode and
// substr(. The gate counts how many different ones occur, not how often; a single "rawurldecode("
// gives two, because "urldecode(" lies inside it.
constexpr std::array<Word, 16> kDecoderWordIds = {
    kBase64Decode, kGzinflate,     kGzuncompress,    kStrRot13,     kStrReplace,   kChrCall,
    kPackCall,     kStrrevCall,    kConvertUudecode, kHexEscape,    kCallUserFunc, kDollarBrace,
    kDollarDollar, kUrldecodeCall, kHex2bin,         kRawurldecode,
};

// A word that can overlap itself ("aa" in "aaa") would be counted differently by a count of
// every start and by the left-to-right count of non-overlapping occurrences.
constexpr bool overlaps_itself(std::string_view w) {
  // Compares the prefix and the suffix that remain when the word is shifted by k. For "aa", k = 1
  // compares "a" with "a" and reports an overlap.
  for (size_t k = 1; k < w.size(); ++k) {
    if (w.substr(0, w.size() - k) == w.substr(k)) return true;
  }
  return false;
}

constexpr bool all_words_usable() {
  for (auto w : kWords) {
    // make_trigram_filter reads the first two bytes of every word without checking its length.
    if (w.size() < 2) return false;
  }
  return true;
}
static_assert(all_words_usable(), "every word has at least two bytes");
// Only these three have their counts compared with a limit; the other words are asked about for
// presence or last position. A further word that gets a limit belongs in this assertion.
static_assert(!overlaps_itself(kWords[kChrCall]) && !overlaps_itself(kWords[kHexEscape]) &&
                  !overlaps_itself(kWords[kFunctionSpace]),
              "the counted words cannot overlap themselves");

// The words grouped by their first byte.
struct FirstByteIndex {
  // Words starting with byte b occupy words[begin[b]] up to, not including, words[begin[b + 1]].
  // Seven words start with a double quote and none with a lower byte, so the four starting with
  // '$' have begin 7 and end 11. The 257th entry gives byte 255 an end as well.
  std::array<uint8_t, 257> begin{};
  std::array<uint8_t, kWordCount> words{};
};

constexpr FirstByteIndex make_first_byte_index() {
  FirstByteIndex idx;
  std::array<uint8_t, 256> per_byte{};
  for (auto w : kWords) ++per_byte[static_cast<uint8_t>(w[0])];
  for (size_t b = 0; b < 256; ++b) {
    // A running sum that ends at kWordCount, so the word count has to stay within 255 for these
    // 8-bit entries.
    idx.begin[b + 1] = static_cast<uint8_t>(idx.begin[b] + per_byte[b]);
  }
  std::array<uint8_t, 256> filled{};
  for (size_t i = 0; i < kWordCount; ++i) {
    const auto b = static_cast<uint8_t>(kWords[i][0]);
    // filled[b] is the number of words already placed for this byte, so words with the same first
    // byte keep their Word order.
    idx.words[idx.begin[b] + filled[b]++] = static_cast<uint8_t>(i);
  }
  return idx;
}

constexpr FirstByteIndex kFirstByteIndex = make_first_byte_index();

constexpr uint32_t trigram(uint8_t a, uint8_t b, uint8_t c) {
  // The first byte goes lowest, matching what a little-endian load in find_words yields after
  // masking. Both sides must agree, or the filter would drop real word starts.
  return static_cast<uint32_t>(a) | (static_cast<uint32_t>(b) << 8) |
         (static_cast<uint32_t>(c) << 16);
}

// Positions whose first three bytes may begin a word. A hash collision only costs a compare.
struct TrigramFilter {
  // The product wraps at 32 bits and its top 16 bits are kept, giving 65,536 slots: exactly the
  // 1024 elements of 64 bits in the set.
  static constexpr uint32_t slot(uint32_t tri) { return (tri * 0x9E3779B1u) >> 16; }
  constexpr void add(uint32_t tri) {
    const uint32_t s = slot(tri);
    bits[s >> 6] |= uint64_t{1} << (s & 63);
  }
  bool may_start(uint32_t tri) const noexcept {
    const uint32_t s = slot(tri);
    return (bits[s >> 6] >> (s & 63)) & 1;
  }
  std::array<uint64_t, 1024> bits{};
};

// The three-byte starts of `lower` in every letter case.
constexpr void add_every_case(TrigramFilter& f, std::string_view lower) {
  // Bit k of m raises letter k: with "eva", m = 5 gives "EvA". The subtraction is right only for
  // lower-case ASCII letters, and at least three are needed.
  for (unsigned m = 0; m < 8; ++m) {
    uint8_t c[3];
    for (unsigned k = 0; k < 3; ++k) {
      c[k] = static_cast<uint8_t>(lower[k]);
      if ((m >> k) & 1) c[k] = static_cast<uint8_t>(c[k] - 'a' + 'A');
    }
    f.add(trigram(c[0], c[1], c[2]));
  }
}

constexpr TrigramFilter make_trigram_filter() {
  TrigramFilter f;
  for (auto w : kWords) {
    const auto a = static_cast<uint8_t>(w[0]);
    const auto b = static_cast<uint8_t>(w[1]);
    if (w.size() >= 3) {
      f.add(trigram(a, b, static_cast<uint8_t>(w[2])));
    } else {
      // The filter looks at three bytes, so a two-byte word such as "$$" is entered with every
      // possible third byte.
      for (unsigned c = 0; c < 256; ++c) f.add(trigram(a, b, static_cast<uint8_t>(c)));
    }
  }
  // match_at can see a spelling such as "EVAL(" only if the filter lets its position through, and
  // no entry of kWords starts with "EVA". Another caseless test there needs its start added here
  // too.
  add_every_case(f, "eva");  // eval in any letter case
  add_every_case(f, "cre");  // create_function in any letter case
  return f;
}

constexpr TrigramFilter kTrigramFilter = make_trigram_filter();

// What the gate needs to know of a text, from one pass.
struct WordFacts {
  // Occurrences of each word, counted at every start.
  std::array<size_t, kWordCount> count{};
  // Start of each word's last occurrence (valid where its count is not 0).
  std::array<size_t, kWordCount> last{};
  bool mixed_case_eval = false;             // eval with a capital, then a blank, "(" or "/"
  bool mixed_case_create_function = false;  // create_function not all in lower case
  bool preg_replace_e = false;              // a preg_replace whose window shows an e modifier

  bool has(Word w) const noexcept { return count[w] != 0; }
};

// The words that start at `i`.
[[gnu::noinline]] void match_at(std::string_view text, size_t i, WordFacts& f) noexcept {
  const auto first = static_cast<uint8_t>(text[i]);
  const size_t left = text.size() - i;
  const char* at = text.data() + i;
  for (uint8_t k = kFirstByteIndex.begin[first]; k < kFirstByteIndex.begin[first + 1]; ++k) {
    const uint8_t w = kFirstByteIndex.words[k];
    const std::string_view word = kWords[w];
    // The length is checked first so that the compare does not read past the end of the text.
    if (word.size() > left || std::memcmp(at, word.data(), word.size()) != 0) continue;
    ++f.count[w];
    // Positions arrive in ascending order, so the last write is the last occurrence, which
    // tail_test relies on.
    f.last[w] = i;
    // Each call is tried until one window qualifies; substr shortens the window at the end of the
    // text.
    if (w == kPregReplace && !f.preg_replace_e) {
      f.preg_replace_e = window_has_e_modifier(text.substr(i, lim::kPregReplaceWindow));
    }
  }
  const char folded = utils::ascii_lower(text[i]);
  // left > 4 guarantees a byte after the four letters, so "EVAL" as the last bytes does not count.
  if (folded == 'e' && left > 4 && !f.mixed_case_eval) {
    static constexpr std::string_view kEval = "eval";
    const std::string_view four = text.substr(i, kEval.size());
    if (four != kEval && utils::ascii_caseless_at(four, 0, kEval)) {
      const char next = at[kEval.size()];
      // A plain assignment is enough: this branch is entered only while the flag is false, so a
      // hit cannot be undone by a later miss.
      f.mixed_case_eval = next == ' ' || next == '(' || next == '/';
    }
  } else if (folded == 'c' && !f.mixed_case_create_function) {
    static constexpr std::string_view kCreate = "create_function";
    if (left >= kCreate.size()) {
      const std::string_view word = text.substr(i, kCreate.size());
      f.mixed_case_create_function = word != kCreate && utils::ascii_caseless_at(word, 0, kCreate);
    }
  }
}

WordFacts find_words(std::string_view text) noexcept {
  WordFacts f;
  const size_t n = text.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  // The load takes four bytes though only three are used, hence i + 4 <= n. The up to three
  // positions left go to match_at unfiltered, which still finds a closing "$$". With fewer than
  // four bytes in the text, this loop does not run at all.
  for (; i + 4 <= n; ++i) {
    uint32_t tri;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&tri, p + i, sizeof tri);
      // Drops the fourth byte, which a little-endian load puts on top.
      tri &= 0xFFFFFFu;
    } else {
      tri = trigram(p[i], p[i + 1], p[i + 2]);
    }
    if (kTrigramFilter.may_start(tri)) match_at(text, i, f);
  }
  // The last bytes: too few for a four-byte load, compared directly.
  for (; i < n; ++i) match_at(text, i, f);
  return f;
}

bool any_of_words(const WordFacts& f, std::initializer_list<Word> words) noexcept {
  return std::any_of(words.begin(), words.end(), [&](Word w) { return f.has(w); });
}

bool sourcecop_pattern(const WordFacts& f) noexcept {
  // Same words as has_sourcecop_pattern. The two halves may be anywhere in the text, in either
  // order.
  return any_of_words(f, {kGlobalsSingle, kGlobalsDouble}) &&
         any_of_words(f, {kArrayCapB64, kArrayB64, kArrayCapSpaceB64});
}

bool dropper_pattern(const WordFacts& f) noexcept {
  // gzuncompress is not among the decoders here, unlike in string_built_eval; has_dropper_pattern
  // has the same set.
  return any_of_words(f, {kFilePutContents, kFwrite}) &&
         any_of_words(f, {kBase64Decode, kGzinflate, kStrRot13});
}

bool string_built_eval(const WordFacts& f) noexcept {
  // One appended piece is enough, whereas "as" and "rt" in double quotes count only together.
  const bool appends = any_of_words(f, {kAppendSeSingle, kAppendRtSingle, kAppendAlSingle,
                                        kAppendSeDouble, kAppendRtDouble, kAppendAlDouble}) ||
                       (f.has(kQuotedAs) && f.has(kQuotedRt));
  return appends && any_of_words(f, {kBase64Decode, kStrRot13, kGzinflate, kGzuncompress});
}

bool concat_function_call(const WordFacts& f, std::string_view text) noexcept {
  // Each test below needs a word holding both a quote and a dot, so leaving here cannot change the
  // answer.
  if (!has_any(text, {"'", "\""}) || !has(text, ".")) return false;
  // "ction" also occurs inside the plain keyword "function", so it need not be part of the
  // concatenation.
  if (any_of_words(f, {kCrEaSingle, kCrEaDouble, kCrEatSingle, kCrEatDouble}) && f.has(kCtion)) {
    return true;
  }
  if (any_of_words(f, {kEVSingle, kEVDouble}) && any_of_words(f, {kAlSingle, kAlDouble})) {
    return true;
  }
  return any_of_words(f, {kEvAlSingle, kEvAlDouble});
}

bool eval_marker(const WordFacts& f, std::string_view text) noexcept {
  // concat_function_call is the only test that may search the text again, so it comes last, after
  // the lookups in f.
  return any_of_words(f, {kEvalParen, kEvalSpaceParen, kEvalComment}) || f.mixed_case_eval ||
         any_of_words(f, {kAssertCall, kAssertOptionsCall, kCreateFunction}) ||
         f.mixed_case_create_function || f.preg_replace_e || sourcecop_pattern(f) ||
         dropper_pattern(f) || string_built_eval(f) || concat_function_call(f, text);
}

bool tail_test(const WordFacts& f, size_t size) noexcept {
  // The tail is the last quarter, but at least kHeuristicMinTail bytes, or the whole text when it
  // is shorter than that. For 200,000 bytes with a quarter as the tail it starts at 150,000: a
  // word starting there counts, one at 149,999 does not, even if it reaches into the tail.
  const size_t w = std::max(size / 4, lim::kHeuristicMinTail);
  const size_t tail_start = size < w ? 0 : size - w;
  auto in_tail = [&](std::initializer_list<Word> words) {
    // If any occurrence starts in the tail, the last one does, so its position alone decides.
    return std::any_of(words.begin(), words.end(),
                       [&](Word x) { return f.has(x) && f.last[x] >= tail_start; });
  };
  return in_tail({kEvalParen, kEvalSpaceParen}) &&
         in_tail({kBase64Decode, kGzinflate, kGzuncompress, kStrRot13});
}
}  // namespace

size_t count_occurrences(std::string_view text, std::string_view word) noexcept {
  // find matches an empty word at once and the step would be 0, so the loop would not end.
  if (word.empty()) return 0;
  size_t n = 0;
  for (size_t pos = text.find(word); pos != std::string_view::npos;
       pos = text.find(word, pos + word.size())) {
    ++n;
  }
  return n;
}

bool occurs_at_least(std::string_view text, std::string_view word, size_t at_least) noexcept {
  // Tested before the empty word, so that zero is reached even there, as count_occurrences(...) >=
  // 0 would be.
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
  const WordFacts f = find_words(text);
  if (!eval_marker(f, text)) {
    // Without a marker only small texts can pass. The two counts are not added together: each must
    // exceed the limit by itself.
    if (text.size() >= lim::kHeuristicSmallText) return false;
    if (f.count[kChrCall] > lim::kHeuristicEscapeCount) return true;
    return f.count[kHexEscape] > lim::kHeuristicEscapeCount;
  }
  const size_t functions = f.count[kFunctionSpace];
  // A small marked text with few functions passes without any vocabulary word.
  if (text.size() < lim::kHeuristicSmallText && functions <= lim::kHeuristicFewFunctions) {
    return true;
  }
  // The words are case-sensitive, so "Create_Function" can be the marker but does not count as
  // vocabulary.
  if (!std::any_of(kVocabularyWords.begin(), kVocabularyWords.end(),
                   [&](Word w) { return f.has(w); })) {
    return false;
  }
  // Must come before the line-feed limit, so that these patterns are accepted however many lines
  // the text has. Each contains a vocabulary word, so the step above does not stop them.
  if (sourcecop_pattern(f) || dropper_pattern(f) || string_built_eval(f)) return true;
  if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >
      lim::kHeuristicMaxLineFeeds) {
    return false;
  }
  if (functions <= lim::kHeuristicFewFunctions) return true;
  // The middle range of function counts passes on enough different decoder words; failing that, or
  // with more functions, only the tail decides.
  if (functions <= lim::kHeuristicManyFunctions) {
    const auto words = static_cast<size_t>(std::count_if(
        kDecoderWordIds.begin(), kDecoderWordIds.end(), [&](Word w) { return f.has(w); }));
    if (words >= lim::kHeuristicDecoderWords) return true;
  }
  return tail_test(f, text.size());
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
    // An all-lower-case match does not end the search, as a differently spelled one may follow.
    if (same && text.substr(i, kWord.size()) != kWord) return true;
  }
  return false;
}

bool has_preg_replace_e(std::string_view text) noexcept {
  static constexpr std::string_view kCall = "preg_replace";
  for (size_t pos = text.find(kCall); pos != std::string_view::npos;
       pos = text.find(kCall, pos + kCall.size())) {
    // A call without the modifier does not settle the answer; the later ones are tried too.
    if (window_has_e_modifier(text.substr(pos, lim::kPregReplaceWindow))) return true;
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
  // Saves the piece searches, each of which may scan the text twice, when no concatenation is
  // possible.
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
    // As a signed char, bytes from 0x80 up would be negative and count as control bytes, which
    // would make UTF-8 text look binary.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) ++control;
  }
  // More than a tenth of the sample must be control bytes: of 100, 11 are enough and 10 are not.
  // The opening tags are looked for in the whole text, not just in the sample.
  return control * 10 > sample.size() && !has(text, "<?php") && !has(text, "<? ");
}

}  // namespace scanner::heuristics
