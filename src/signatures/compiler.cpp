/*
 * Turns signature expressions into compiled PCRE2 patterns. A text is first split into body and
 * option letters, or taken whole as a bare expression; the options then choose three compile
 * flags. For a signature with an ID, an empty named group is inserted into the text before it
 * takes that same path. The batch function derives the IDs from the texts and skips those that
 * fail to compile.
 */
#include "signatures/compiler.hpp"

#include "utils/hash.hpp"
#include "utils/log.hpp"

namespace signatures::compiler {
namespace {

constexpr const char* kLog = "quorvane::signatures::compiler";
constexpr std::string_view kDelimiters = "!#%/~";
constexpr std::string_view kOptionLetters = "ADJSUXimnsux";
// Lacks the "n" of the set above, so a text with that option is split by the compiler but counts
// as bare when a marker is placed.
constexpr std::string_view kMarkerOptionLetters = "ADJSUXimsux";
constexpr size_t kTraceBodyBytes = 60;

using Split = DelimitedExpression;

// At most `n` bytes of `s`, shortened to end on a UTF-8 character boundary.
std::string_view head_on_boundary(std::string_view s, size_t n) {
  // Past this point s[n] is the first byte left out. While it is a continuation byte the cut would
  // split a character, so n moves back: "aé" (3 bytes) with n = 2 yields "a".
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

DelimitedExpression split_delimited(std::string_view text, std::string_view letters) {
  DelimitedExpression s;
  // Each early return below leaves the text bare with this body. The views point into `text`,
  // which must outlive the result.
  s.body = text;
  if (text.empty() || kDelimiters.find(text[0]) == std::string_view::npos) return s;
  const char d = text[0];
  if (text.size() >= 2 && text[1] == d) return s;
  // Searching from the end allows the delimiter inside the body: "/a/b/i" has its last one at 4,
  // giving body "a/b" and options "i". Position 0 means there is no closing delimiter.
  const size_t last = text.rfind(d);
  if (last == 0) return s;
  const std::string_view options = text.substr(last + 1);
  for (char c : options) {
    if (letters.find(c) == std::string_view::npos) return s;
  }
  s.bare = false;
  s.body = text.substr(1, last - 1);
  s.options = options;
  s.last_delimiter = last;
  return s;
}

DelimitedExpression split_expression(std::string_view text) {
  return split_delimited(text, kOptionLetters);
}

uint32_t crc32(std::string_view bytes) noexcept { return utils::crc32(bytes); }

utils::Result<pcre2_utils::SharedCode> compile_tesmira_pattern_impl(std::string_view text) {
  if (text.empty()) return std::unexpected(utils::Error("Empty pattern"));
  const Split s = split_delimited(text, kOptionLetters);
  bool caseless = true, multiline = true, dotall = true;
  // Once any option is given, each flag needs its own letter: "~a~i" is caseless only, and "~a~U"
  // turns all three off.
  if (!s.bare && !s.options.empty()) {
    caseless = s.options.find('i') != std::string_view::npos;
    multiline = s.options.find('m') != std::string_view::npos;
    dotall = s.options.find('s') != std::string_view::npos;
  }
  // A scan tries few of a database's expressions; JIT compiles each when it is first used.
  auto code = pcre2_utils::Pcre2Code::create_jit_on_first_use(s.body, caseless, multiline, dotall);
  if (!code) return std::unexpected(code.error().wrap("Failed to compile pattern"));
  QV_TRACE(kLog, "Compiled pattern with JIT={}: {}", code->jit(),
           head_on_boundary(s.body, kTraceBodyBytes));
  return std::make_shared<const pcre2_utils::Pcre2Code>(std::move(*code));
}

utils::Result<CompiledSignature> compile_signature_with_id(std::string_view text, uint64_t id,
                                                           std::optional<std::string> name,
                                                           uint8_t category) {
  // The X is needed because a PCRE2 group name may not begin with a digit.
  const std::string marker = fmt::format("(?<X{}>)", id);
  std::string to_compile;
  if (text.empty()) {
    to_compile = marker;
  } else {
    // With ID 7, "~ab~i" becomes "~ab(?<X7>)~i" and keeps its option. "~ab~n" is bare here and
    // becomes "~ab~n(?<X7>)"; the letters after the last tilde now include "(", so the compile
    // step treats it as bare too and the tildes are matched literally.
    const Split s = split_delimited(text, kMarkerOptionLetters);
    if (!s.bare) {
      to_compile.reserve(text.size() + marker.size());
      to_compile.append(text.substr(0, s.last_delimiter));
      to_compile.append(marker);
      to_compile.append(text.substr(s.last_delimiter));
    } else {
      to_compile = std::string(text) + marker;
    }
  }
  auto regex = compile_tesmira_pattern_impl(to_compile);
  if (!regex) return std::unexpected(regex.error());
  CompiledSignature sig;
  sig.name = name ? std::move(*name) : std::string("unknown");
  // Keeps the caller's text, without the marker.
  sig.pattern = std::string(text);
  sig.regex = std::move(*regex);
  sig.id = id;
  sig.category = category;
  return sig;
}

std::vector<CompiledSignature> compile_patterns_with_ids(const std::vector<std::string>& texts,
                                                         uint8_t category) {
  std::vector<CompiledSignature> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    // The CRC covers delimiters and options as well, so "~a~" and "~a~i" are hashed as different
    // texts, while identical texts share an ID and are both kept.
    const uint64_t id = crc32(t);
    auto sig = compile_signature_with_id(t, id, std::nullopt, category);
    if (!sig) {
      QV_DEBUG(kLog, "Failed to compile pattern (id {:08x}): {}", id, sig.error().chain());
      // Skipping makes the result shorter than `texts`, so positions in the two need not
      // correspond.
      continue;
    }
    out.push_back(std::move(*sig));
  }
  return out;
}

}  // namespace signatures::compiler
