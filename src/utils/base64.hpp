// Standard-alphabet Base64 (A-Z a-z 0-9 + /) with '=' padding. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace utils::base64 {

// A character of the alphabet (not '=').
constexpr bool is_symbol(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Padded to a multiple of four characters.
std::string encode(std::string_view bytes);

// Why strict decoding refused its input; callers word their own message from it.
struct DecodeError {
  enum class Kind {
    kLength,      // the length is not a multiple of four (`offset` is the length)
    kSymbol,      // `byte` at `offset` is outside the alphabet or a misplaced '='
    kLastSymbol,  // the symbol at `offset` before the padding leaves non-zero bits
  };
  Kind kind;
  std::size_t offset;
  unsigned char byte;
};

// The refusal as the path lists word it: "Invalid input length 5", "Invalid symbol 33, offset
// 4.", "Invalid last symbol, offset 2.".
std::string describe(const DecodeError& e);

// Strict form only: a multiple of four characters, '=' only as the last one or two, zero
// unused bits before the padding, no white space. "" decodes to "".
[[nodiscard]] std::expected<std::string, DecodeError> decode_strict(std::string_view text);

}  // namespace utils::base64
