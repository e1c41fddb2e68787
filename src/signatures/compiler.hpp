// Compilation of signature expressions written in delimiter form ("~body~flags") or bare,
// and the compiled signature record shared by the whole scan engine.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pcre2_utils/pcre2_utils.hpp"
#include "utils/error.hpp"

namespace signatures::compiler {

// Detection kinds of signature findings (same numbering as the detection record).
inline constexpr uint8_t kCategoryPhpMalware = 0;
inline constexpr uint8_t kCategoryJsMalware = 1;
inline constexpr uint8_t kCategoryPhishing = 2;
inline constexpr uint8_t kCategoryAdware = 3;
inline constexpr uint8_t kCategorySuspicious = 4;

// One compiled signature. Immutable once built; the compiled expression is shared.
struct CompiledSignature {
  std::string name;     // signature name ("unknown" / "cached_N" when none is known)
  std::string pattern;  // expression text as compiled, delimiters and flags included
  // (capture group number, signature id) of each marker group "(?<Xhhhhhhhh>)" in a
  // prefix-merged expression, in order of appearance; tells which merged signature matched.
  std::vector<std::pair<uint32_t, uint64_t>> group_ids;
  pcre2_utils::SharedCode regex;
  uint64_t id = 0;       // first marker's id, else position in section; or CRC-32 of the text
  uint8_t category = 0;  // detection kind (kCategory*)
};

// Compiles "~body~flags" (delimiters ! # % / ~; flags AD J S U X i m n s u x, only i m s
// matter) or a bare expression (all three options on), with JIT.
// Errors: "Empty pattern"; "Failed to compile pattern" caused by the PCRE2 error.
[[nodiscard]] utils::Result<pcre2_utils::SharedCode> compile_tesmira_pattern_impl(
    std::string_view text);

// Adds the marker "(?<X{id}>)" (id in decimal) before the closing delimiter (or at the end)
// and compiles. `name` defaults to "unknown"; group_ids stays empty.
[[nodiscard]] utils::Result<CompiledSignature> compile_signature_with_id(
    std::string_view text, uint64_t id, std::optional<std::string> name, uint8_t category);

// Each text with id = CRC-32 of its bytes; texts that do not compile are dropped (DEBUG).
std::vector<CompiledSignature> compile_patterns_with_ids(const std::vector<std::string>& texts,
                                                         uint8_t category);

// Standard CRC-32 (zlib/gzip) of the bytes.
uint32_t crc32(std::string_view bytes) noexcept;

// An expression text split into body and option letters. A text in delimiter form ("~body~i":
// a delimiter from "!#%/~", the body, the same delimiter, then only letters of the allowed set)
// is split; any other text is bare and its body is the whole text.
struct DelimitedExpression {
  bool bare = true;
  std::string_view body;
  std::string_view options;
  size_t last_delimiter = 0;
};
DelimitedExpression split_delimited(std::string_view text, std::string_view letters);
// The same with the option letters the expression compiler accepts.
DelimitedExpression split_expression(std::string_view text);

}  // namespace signatures::compiler
