/*
 * Rewrites constructs in an expression by table lookup and derives a key for ordering expressions.
 * The rewrite runs three passes, whole pattern, literal substring, then regular expression, each
 * on the result of the one before. The key uses its own pair of tables, then strips leading noise
 * and folds case. Rows apply in table order, and that order affects the result. The tables are
 * function-local statics, built on first use and only read afterwards.
 */
#include "signatures/preprocessor.hpp"

#include "pcre2_utils/quick.hpp"
#include "signatures/text.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace signatures::preprocessor {
namespace {
constexpr const char* kLog = "quorvane::signatures::preprocessor";
}  // namespace

const ReplacementTable& EXACT_REPLACEMENTS() {
  static const ReplacementTable t = {
      {R"x([a-zA-Z0-9_]+?\(\s*[a-zA-Z0-9_]+?=\s*\))x",
       R"x(\((?<=[a-zA-Z0-9_].)\s*[a-zA-Z0-9_]++=\s*\))x"},
  };
  return t;
}

// The quote row with \s* on both sides must stay ahead of the one without: the shorter text is
// contained in the longer, so running it first would leave the two \s* behind.
const ReplacementTable& STRING_REPLACEMENTS() {
  static const ReplacementTable t = {
      {R"x(([^\?\s])\({0,1}\.[\+\*]\){0,1}\2[a-z]*e)x",
       R"x((?J)\.[+*](?<=(?<d>[^\?\s])\(..|(?<d>[^\?\s])..)\)?\g{d}[a-z]*e)x"},
      {R"x(http://.+?/.+?\.php\?a)x", R"x(http://[^?\s]++(?<=\.php)\?a)x"},
      {R"x(\s*['"]\{0,1\}.+?['"]\{0,1\}\s*)x", R"x(.+?)x"},
      {R"x(['"]\{0,1\}.+?['"]\{0,1\})x", R"x(.+?)x"},
  };
  return t;
}

// The anchored rows each run once, in this order: "@*\s*eval" loses both prefixes, while
// "\s*@*eval" keeps "@*" because that row has already run.
const ReplacementTable& REGEX_REPLACEMENTS() {
  static const ReplacementTable t = {
      {R"x(\[a-zA-Z0-9_\]\+\?)x", R"x([a-zA-Z0-9_]+)x"},
      {R"x(^\\d\+&@)x", R"x(&@(?<=\d..))x"},
      {R"x(^\['"]\{0,1\}\.?)x", ""},
      {R"x(^@\*)x", ""},
      {R"x(^\\s\*)x", ""},
  };
  return t;
}

const ReplacementTable& OPTSIG_STRING_REPLACEMENTS() {
  static const ReplacementTable t = {
      {R"x(([^\?\s])\({0,1}\.[\+\*]\){0,1}\2[a-z]*e)x",
       R"x((?J)\.[+*](?<=(?<d>[^\?\s])\(..|(?<d>[^\?\s])..)\)?\g{d}[a-z]*e)x"},
      {R"x(http://.+?/.+?\.php\?a)x", R"x(http://[^?\s]++(?<=\.php)\?a)x"},
      {R"x(\s*[\'"]{0,1}.+?[\'"]{0,1}\s*)x", R"x(.+?)x"},
      {R"x([\'"]{0,1}.+?[\'"]{0,1})x", R"x(.+?)x"},
  };
  return t;
}

const ReplacementTable& OPTSIG_REGEX_REPLACEMENTS() {
  static const ReplacementTable t = {
      {R"x(^\\d\+&@)x", R"x(&@(?<=\d..))x"},
  };
  return t;
}

std::string preprocess_pattern(std::string_view pattern) {
  std::string work(pattern);
  for (const auto& [from, to] : EXACT_REPLACEMENTS()) {
    if (work == from) {
      QV_TRACE(kLog, "Exact replacement: {} -> {}", from, to);
      work = to;
      // Later rows are compared with the whole pattern too, so after one hit the rest are skipped;
      // the two passes below still run on the replacement.
      break;
    }
  }
  for (const auto& [from, to] : STRING_REPLACEMENTS()) {
    if (work.find(from) != std::string::npos) {
      work = utils::replace_all(work, from, to);
      QV_TRACE(kLog, "String replacement in pattern: {} -> {}", from, to);
    }
  }
  for (const auto& [from, to] : REGEX_REPLACEMENTS()) {
    if (!pcre2_utils::quick::is_match(from, work)) continue;
    std::string replaced = pcre2_utils::quick::replace_all_str(from, work, to);
    if (replaced != work) {
      QV_TRACE(kLog, "Regex replacement in pattern: {}", text::quoted(std::string_view(from)));
      work = std::move(replaced);
    }
  }
  return work;
}

std::string compute_sort_key(std::string_view pattern) {
  std::string work(pattern);
  for (const auto& [from, to] : OPTSIG_STRING_REPLACEMENTS()) {
    work = utils::replace_all(work, from, to);
  }
  for (const auto& [from, to] : OPTSIG_REGEX_REPLACEMENTS()) {
    work = pcre2_utils::quick::replace_all_str(from, work, to);
  }
  // Unlike the anchored rows of preprocess_pattern, this expression repeats, so "@*\s*EVAL(" loses
  // both prefixes at once and ends as "eval(".
  work = pcre2_utils::quick::replace_all_str(kLeadingNoise, work, "");
  // The key serves comparison only: lower-casing also turns an escape such as \S into \s, which
  // changes its meaning.
  return utils::to_lower_unicode(work, utils::LowerCase::kFull);
}

}  // namespace signatures::preprocessor
