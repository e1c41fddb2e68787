#pragma once

#include <cstddef>

namespace scanner::normalize::limits {

// Window of is_likely_php, in bytes from the start of the content.
inline constexpr std::size_t kPhpWindow = 1024;
// Window of is_likely_html, in bytes.
inline constexpr std::size_t kHtmlWindow = 2048;
// Passes of decode_html_entities; one pass removes one level of nesting.
inline constexpr std::size_t kMaxEntityPasses = 10;
// Passes of remove_string_concat. Every pass that changes the text shortens it, so the
// loop ends anyway; the count bounds the work on hostile chains of joints.
inline constexpr std::size_t kMaxConcatPasses = 64;
// Title rewrites: attribute bytes of the opening tag and bytes of the title itself.
inline constexpr std::size_t kMaxTitleAttrBytes = 99;
inline constexpr std::size_t kMaxTitleBytes = 300;

}  // namespace scanner::normalize::limits
