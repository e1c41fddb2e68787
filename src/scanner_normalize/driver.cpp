#include <string>
#include <string_view>

#include "deobfuscator_helpers/decode_ops.hpp"
#include "deobfuscator_helpers/string_ops.hpp"
#include "pcre2_utils/quick.hpp"
#include "scanner_normalize/internal.hpp"
#include "scanner_normalize/normalize.hpp"
#include "scanner_php_tokenizer/php_tokenizer.hpp"
#include "utils/text.hpp"

namespace scanner::normalize {
namespace {

using scanner::php_tokenizer::PhpTokenizer;
using utils::utf8_lossy;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The content after decoding: a view of the caller's bytes, or bytes of its own when decoding
// changed them. A sequence releases it as soon as its first step has made the text.
struct Decoded {
  std::string owned;
  std::string_view borrowed;
  bool is_owned = false;

  std::string_view view() const { return is_owned ? std::string_view(owned) : borrowed; }
  // The bytes as text (invalid UTF-8 replaced), taking over bytes of its own instead of
  // copying them.
  std::string take_text() && {
    std::string text = is_owned ? utils::utf8_lossy_owned(std::move(owned)) : utf8_lossy(borrowed);
    release();
    return text;
  }
  void release() {
    std::string().swap(owned);  // frees the buffer (assigning an empty string would keep it)
    borrowed = {};
    is_owned = false;
  }
};

Decoded decode(std::string_view content) {
  utils::CowBytes converted = utils::strip_bom_and_convert(content);
  utils::CowBytes unified = utils::normalize_line_endings(converted.view());
  Decoded d;
  if (!unified.is_borrowed()) {
    d.owned = std::move(unified).into_string();
    d.is_owned = true;
  } else if (!converted.is_borrowed()) {
    // Line endings left the converted bytes as they were: take them over.
    const bool whole =
        unified.view().data() == converted.view().data() && unified.size() == converted.size();
    d.owned = whole ? std::move(converted).into_string() : std::string(unified.view());
    d.is_owned = true;
  } else {
    d.borrowed = unified.view();
  }
  if (utils::find_text(d.view(), kBom) != std::string_view::npos) {
    // Same length, so the bytes are rewritten where they are once they are owned.
    if (!d.is_owned) {
      d.owned = std::string(d.borrowed);
      d.is_owned = true;
    }
    for (std::size_t at = utils::find_text(d.owned, kBom); at != std::string::npos;
         at = utils::find_text(d.owned, kBom, at + kBom.size())) {
      d.owned.replace(at, kBom.size(), "   ");
    }
  }
  return d;
}

std::string php_sequence(Decoded&& decoded) {
  bool ascii = false;
  std::string text = PhpTokenizer::normalize_for_scanning(decoded.view(), ascii);
  decoded.release();
  internal::normalize_php_content_bytes_in_place(text);
  if (utils::find_text(text, "<?php") != std::string::npos) {
    utils::replace_all_in_place(text, "<?php", "<?php ");
    if (utils::find_text(text, "<?php  ") != std::string::npos)
      utils::replace_all_in_place(text, "<?php  ", "<?php ");
  }
  if (text.find('&') != std::string::npos) {
    text = internal::decode_html_entities_owned(std::move(text));
    if (ascii) ascii = utils::ascii_prefix_length(text) == text.size();
  }
  // Only a title that mixes scripts is rewritten, and that takes a byte >= 0x80; an ASCII text
  // also has no multi-byte character to strip.
  if (ascii) return text;
  if (text.size() >= 6 && internal::icontains_title_tag(text))
    text = homoglyph_normalize_titles(text);
  strip_multibyte_utf8_in_place(text);
  return text;
}

std::string html_sequence(Decoded&& decoded) {
  std::string text = internal::decode_chr_calls_owned(std::move(decoded).take_text());
  if (text.find('\\') != std::string::npos)
    text = pcre2_utils::quick::replace_all_owned(internal::kEscapeExpr, std::move(text),
                                                 internal::escape_rule);
  if (text.find('%') != std::string::npos) text = internal::url_decode_owned(std::move(text));
  if (text.find('&') != std::string::npos)
    text = internal::decode_html_entities_owned(std::move(text));
  if (text.size() >= 6 && internal::icontains_title_tag(text))
    text = homoglyph_normalize_titles(text);
  text = deobfuscator::helpers::string_ops::concat_strings_in_content_owned(std::move(text));
  internal::normalize_html_whitespace_in_place(text);
  utils::trim_unicode_whitespace_in_place(text);
  strip_multibyte_utf8_in_place(text);
  return text;
}

std::string plain_sequence(Decoded&& decoded, bool wide) {
  std::string text;
  if (utils::find_text(decoded.view(), "<?php") != std::string_view::npos) {
    utils::CowBytes folded = PhpTokenizer::normalize(decoded.view());
    text = folded.is_borrowed() ? std::move(decoded).take_text()
                                : utils::utf8_lossy_owned(std::move(folded).into_string());
    decoded.release();
  } else {
    text = std::move(decoded).take_text();
  }
  text = internal::normalize_like_php_owned(std::move(text));
  if (wide) {
    strip_multibyte_utf8_in_place(text);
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
    if (b(0) != 0 && b(1) == 0 && b(3) == 0) return true;
    if (b(0) == 0 && b(2) == 0 && b(3) != 0) return true;
  }
  return false;
}

std::string normalize_content_with_hints(std::string_view content, bool deobfuscated, bool php_like,
                                         bool html) {
  const bool wide = had_bom_or_utf16(content);
  Decoded decoded = decode(content);
  const std::string_view bytes = decoded.view();
  if (deobfuscated) return normalize_deobfuscated_content(bytes);
  if (php_like || is_likely_php(bytes)) return php_sequence(std::move(decoded));
  if (html || is_likely_html(bytes)) return html_sequence(std::move(decoded));
  return plain_sequence(std::move(decoded), wide);
}

}  // namespace scanner::normalize
