/*
 * Reduces raw file bytes to one normalized text, through a different chain of passes for PHP, HTML
 * and everything else. The entry point first converts the encoding and unifies line endings, then
 * picks a chain by the caller's hints or the look of the content. Within a chain the order of the
 * passes matters, as each works on the output of the one before.
 */
#include <string>
#include <string_view>

#include "deobfuscator/helpers/decode_ops.hpp"
#include "deobfuscator/helpers/string_ops.hpp"
#include "scanner/normalize/internal.hpp"
#include "scanner/normalize/normalize.hpp"
#include "scanner/php_tokenizer/php_tokenizer.hpp"
#include "utils/text.hpp"

namespace scanner::normalize {
namespace {

using deobfuscator::helpers::decode_ops::utf8_lossy;
using scanner::php_tokenizer::PhpTokenizer;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string php_sequence(std::string_view bytes) {
  bool ascii = false;
  std::string text = PhpTokenizer::normalize_for_scanning(bytes, ascii);
  internal::normalize_php_content_bytes_in_place(text);
  if (text.find("<?php") != std::string::npos) {
    // A space goes in after the tag and a doubled one is folded back: "<?php echo" ends as it
    // began, while "<?php\n" becomes "<?php \n".
    text = utils::replace_all(text, "<?php", "<?php ");
    if (text.find("<?php  ") != std::string::npos)
      text = utils::replace_all(text, "<?php  ", "<?php ");
  }
  if (text.find('&') != std::string::npos) {
    text = decode_html_entities(text);
    // A decoded entity can bring in bytes from 0x80 up; with a stale flag the early return would
    // skip the passes below.
    if (ascii) ascii = utils::ascii_prefix_length(text) == text.size();
  }
  // Only a title that mixes scripts is rewritten, and that takes a byte >= 0x80; an ASCII text
  // also has no multi-byte character to strip.
  if (ascii) return text;
  if (text.size() >= 6 && internal::icontains_title_tag(text))
    text = homoglyph_normalize_titles(text);
  if (auto stripped = strip_multibyte_utf8(text)) return std::move(*stripped);
  return text;
}

std::string html_sequence(std::string_view bytes) {
  std::string text = decode_chr_calls(utf8_lossy(bytes));
  if (text.find('\\') != std::string::npos) text = decode_escapes(text);
  if (text.find('%') != std::string::npos) text = url_decode_content(text);
  if (text.find('&') != std::string::npos) text = decode_html_entities(text);
  if (text.size() >= 6 && internal::icontains_title_tag(text))
    text = homoglyph_normalize_titles(text);
  text = deobfuscator::helpers::string_ops::concat_strings_in_content(text);
  text = normalize_html_whitespace(text);
  text = std::string(utils::trim_unicode_whitespace(text));
  if (auto stripped = strip_multibyte_utf8(text)) return std::move(*stripped);
  return text;
}

std::string plain_sequence(std::string_view bytes, bool wide) {
  // The tag can still turn up here when it lies past the first 1024 bytes, where is_likely_php
  // does not see it.
  std::string text = bytes.find("<?php") != std::string_view::npos
                         ? utils::utf8_lossy_moved(PhpTokenizer::normalize(bytes).into_string())
                         : utils::utf8_lossy(bytes);
  text = internal::normalize_like_php_text(std::move(text));
  if (wide) {
    if (auto stripped = strip_multibyte_utf8(text)) return std::move(*stripped);
  }
  return text;
}

}  // namespace

bool had_bom_or_utf16(std::string_view c) noexcept {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(c[i]); };
  if (c.size() >= 3 && c.starts_with(kBom)) return true;
  if (c.size() >= 2 && ((b(0) == 0xFF && b(1) == 0xFE) || (b(0) == 0xFE && b(1) == 0xFF)))
    return true;
  if (c.size() >= 4) {
    if (b(0) == 0 && b(1) == 0 && b(2) == 0xFE && b(3) == 0xFF) return true;
    // Without a mark, the zeros of ASCII in UTF-16 give it away: "<?" is 3C 00 3F 00 in
    // little-endian order and 00 3C 00 3F in big-endian.
    if (b(0) != 0 && b(1) == 0 && b(3) == 0) return true;
    if (b(0) == 0 && b(2) == 0 && b(3) != 0) return true;
  }
  return false;
}

std::string normalize_content_with_hints(std::string_view content, bool deobfuscated, bool php_like,
                                         bool html) {
  // Asked of the raw bytes, because the conversion below takes a leading mark away.
  const bool wide = had_bom_or_utf16(content);
  utils::CowBytes converted = utils::strip_bom_and_convert(content);
  utils::CowBytes unified = utils::normalize_line_endings(converted.view());
  std::string_view decoded = unified.view();
  std::string without_inner_bom;
  if (decoded.find(kBom) != std::string_view::npos) {
    // Three spaces for the three bytes of the mark, so later offsets stay the same.
    without_inner_bom = utils::replace_all(decoded, kBom, "   ");
    decoded = without_inner_bom;
  }

  // The first match wins: content that looks like PHP takes the PHP chain even when the caller
  // passed the HTML hint.
  if (deobfuscated) return normalize_deobfuscated_content(decoded);
  if (php_like || is_likely_php(decoded)) return php_sequence(decoded);
  if (html || is_likely_html(decoded)) return html_sequence(decoded);
  return plain_sequence(decoded, wide);
}

}  // namespace scanner::normalize
