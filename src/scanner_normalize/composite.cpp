#include <string>
#include <string_view>

#include "deobfuscator_helpers/decode_ops.hpp"
#include "deobfuscator_helpers/string_ops.hpp"
#include "pcre2_utils/quick.hpp"
#include "scanner_normalize/internal.hpp"
#include "scanner_normalize/normalize.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"

namespace scanner::normalize {
namespace {

namespace quick = pcre2_utils::quick;
using pcre2_utils::CaptureList;

constexpr std::string_view kFullTitleExpr = R"((?si)<title[^>]{0,99}>\s*(.{0,300}?)</title>)";
constexpr std::string_view kOpenTagExpr = R"((?i)<\?\s*p\s*h\s*p)";
constexpr std::string_view kGlobalsExpr =
    R"re(\$\{\$\{"GLOBALS"\}\[["'](\w+)["']\]\}|\$\{"GLOBALS"\}\[["'](\w+)["']\]|\$GLOBALS\[["'](\w+)["']\])re";

// A yes is only a hint: "chrome" passes too and costs one needless run of the expression, whereas
// a wrong no would leave a call undecoded.
bool has_chr_word(std::string_view t) {
  for (std::size_t at = utils::find_either(t, 0, 'c', 'C'); at + 2 < t.size();
       at = utils::find_either(t, at + 1, 'c', 'C')) {
    if (utils::ascii_lower(t[at + 1]) == 'h' && utils::ascii_lower(t[at + 2]) == 'r') return true;
  }
  return false;
}

bool has_escape_candidate(std::string_view t) {
  // npos is tested first, since npos + 1 wraps to 0 and would pass the size test.
  for (std::size_t at = t.find('\\'); at != std::string_view::npos && at + 1 < t.size();
       at = t.find('\\', at + 1)) {
    unsigned char c = static_cast<unsigned char>(t[at + 1]);
    if (c == 'x' || c == 'X' || (c >= '0' && c <= '7')) return true;
  }
  return false;
}

bool has_percent_escape(std::string_view t) {
  for (std::size_t at = t.find('%'); at != std::string_view::npos && at + 2 < t.size();
       at = t.find('%', at + 1)) {
    if (utils::hex::is_digit(t[at + 1]) && utils::hex::is_digit(t[at + 2])) return true;
  }
  return false;
}

std::string full_title_rule(const CaptureList& caps) {
  std::string w = internal::whole(caps);
  const std::string* title = internal::cap(caps, 1);
  if (!title || !internal::title_is_mixed_script(*title)) return w;
  // Replaces the title text wherever it occurs in the match, so an equal text inside the tag's
  // attributes is folded too.
  return utils::replace_all(w, *title, homoglyph_normalize(*title));
}

std::string globals_rule(const CaptureList& caps) {
  // Each of the three spellings has its own group and a match fills just one of them, so the first
  // group present holds the key.
  for (std::size_t g = 1; g <= 3; ++g) {
    if (const std::string* key = internal::cap(caps, g)) return "$" + *key;
  }
  return internal::whole(caps);
}

}  // namespace

std::string normalize_like_php(std::string_view input) {
  return internal::normalize_like_php_owned(std::string(input));
}

std::string internal::normalize_like_php_owned(std::string input) {
  std::string text = internal::odd_character_step(std::move(input));
  if (has_chr_word(text)) text = internal::decode_chr_calls_owned(std::move(text));
  // Runs before the percent pass, so an escape may spell the percent sign: \x2541 becomes %41 here
  // and "A" there.
  if (has_escape_candidate(text))
    text = quick::replace_all_owned(internal::kEscapeExpr, std::move(text), internal::escape_rule);
  if (has_percent_escape(text)) text = internal::url_decode_owned(std::move(text));
  // Drops at signs before entities are decoded, so one spelled &#64; appears later and is kept.
  internal::collapse_and_normalize_in_place(text);
  if (text.find('&') != std::string::npos)
    text = internal::decode_html_entities_owned(std::move(text));
  if (utils::find_any_byte(text, ".+") != std::string::npos &&
      utils::find_any_byte(text, "'\"") != std::string::npos)
    text = internal::remove_string_concat_owned(std::move(text));
  if (text.find('<') != std::string::npos)
    text = quick::replace_all_owned(kFullTitleExpr, std::move(text), full_title_rule);
  if (text.find("<?") != std::string::npos) {
    text = quick::replace_all_str_owned(kOpenTagExpr, std::move(text), "<?php");
    // Splits the tag from code glued to it. Where a blank was already there, this makes two, and
    // the collapse below brings them back to one.
    if (text.find("<?php") != std::string::npos)
      utils::replace_all_in_place(text, "<?php", "<?php ");
  }
  // The no-break space is not ASCII white space, so it has to become plain spaces before the
  // collapse below can fold it with its neighbours.
  if (text.find('\xC2') != std::string::npos) utils::replace_all_in_place(text, "\xC2\xA0", "  ");
  utils::collapse_ascii_whitespace_in_place(text);
  utils::trim_unicode_whitespace_in_place(text);
  return text;
}

std::string normalize_regex_based(std::string_view input) {
  std::string text = internal::odd_character_step(std::string(input));
  if (utils::find_any_byte(text, "cC") != std::string::npos)
    text = quick::replace_all(internal::kChrExpr, text, internal::first_operand_chr_rule);
  if (text.find('\\') != std::string::npos)
    text = quick::replace_all(internal::kEscapeExpr, text, internal::escape_rule);
  text = url_decode_content(text);
  text = decode_html_entities(text);
  // Comes last so that blanks produced by the decoders are folded as well.
  return collapse_and_normalize(text);
}

std::string normalize_deobfuscated_content(std::string_view bytes) {
  // Invalid bytes become U+FFFD before any expression runs: a lone FF comes out as EF BF BD.
  std::string text = utils::utf8_lossy(bytes);
  text = normalize_regex_based(text);
  text = deobfuscator::helpers::string_ops::concat_strings_in_content_owned(std::move(text));
  if (text.find("GLOBALS") != std::string::npos)
    text = quick::replace_all(kGlobalsExpr, text, globals_rule);
  return text;
}

}  // namespace scanner::normalize
