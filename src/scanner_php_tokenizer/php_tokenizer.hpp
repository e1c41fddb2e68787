// The scanner's own light PHP lexer and the token-level normalisations built on it.
//
// The lexer cuts a text into code, string, comment and whitespace segments, which is all that
// comment removal and whitespace folding need; it is far more lenient and cheaper than the
// interpreter's front end. `normalize` is the canonical text over which the normalised SHA-1
// of a file is taken, so its output must stay byte-stable. `normalize_for_scanning`
// additionally undoes cheap obfuscations (chr() calls, escapes, percent escapes, entities).
//
// Everything here is a pure function of its input, works on bytes that need not be valid
// UTF-8, never fails and is safe to call from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/bytes.hpp"

namespace scanner::php_tokenizer {

enum class ScanTokenKind : uint8_t { Code = 0, String = 1, Comment = 2, Whitespace = 3 };

// One segment of the input. The tokens of one input are contiguous, never empty, and their
// texts joined give back the input; `text` borrows the input.
struct ScanToken {
  std::size_t start = 0;
  std::string_view text;
  ScanTokenKind kind = ScanTokenKind::Code;
};

class PhpTokenizer {
 public:
  // Segments `source`; the tokens borrow it. An empty input gives no tokens.
  static std::vector<ScanToken> tokenize(std::string_view source);

  // Drops PHP comments at byte level (strings and heredocs kept). Borrows `source` when
  // nothing was removed.
  static utils::CowBytes strip_comments_fast(std::string_view source);

  // Comments removed and whitespace outside strings folded; a real __halt_compiler(); tail
  // is kept verbatim. Borrows `source` when nothing changes.
  static utils::CowBytes normalize(std::string_view source);

  // utils::sha1_normalized of `normalize(source)`, without building the folded text.
  static std::string normalized_sha1(std::string_view source);

  // `normalize`, then chr()/escape/percent/entity decoding, operator fusing, concatenation
  // folding and whitespace collapsing. Always valid UTF-8.
  static std::string normalize_for_scanning(std::string_view source);
  // The same; `ascii` is set when every byte of the result is below 0x80, which spares the
  // passes after it their searches for multi-byte characters.
  static std::string normalize_for_scanning(std::string_view source, bool& ascii);

  // The number inside chr(): trimmed, "0x" hex, "0" + octal digits, else decimal; one leading
  // "+"; nothing when empty, malformed or above 32 bits.
  static std::optional<uint32_t> parse_number(std::string_view text);
};

// Drops every "@" and every whitespace run (with the "@" inside it) next to an operator byte;
// other runs become one space.
std::string fuse_at_ws_ops(std::string_view input);
// The same, on the text where it stands (it never grows).
void fuse_at_ws_ops_in_place(std::string& text);

}  // namespace scanner::php_tokenizer
