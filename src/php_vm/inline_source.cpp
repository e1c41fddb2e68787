/*
 * Rewrites the text in two regex passes followed by a line filter. Table references are searched
 * in the output of the base64 pass, so a reference that appears only through decoding is resolved
 * too, while a base64 call inside decoded text stays, as each pass walks once. The passes share
 * one match context and one changed flag; rewrite_matches does the walking and a callback decides
 * on each match.
 */
#include "php_vm/inline_source.hpp"

#include "pcre2_utils/limits.hpp"
#include "pcre2_utils/pcre2_utils.hpp"
#include "utils/base64.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace php_vm {
namespace {

constexpr std::string_view kLogTarget = "php_vm";

// Group 1 spans all the literals joined by dots, with their quotes and dots still in it;
// decode_literals strips those. A literal ends at the next quote, even one after a backslash.
constexpr std::string_view kBase64Call =
    R"(base64_decode\s*\(\s*('[^']*'(?:\s*\.\s*'[^']*')*)\s*\))";
constexpr std::string_view kTableRef = R"(\$GLOBALS\s*\[\s*'([^']+)'\s*\]\s*\[\s*(\d+)\s*\])";

// Gives a heap object that the two accessors below keep in function-local statics for the rest of
// the process, so it is built once even with several threads. A pattern that fails to compile
// stays null, and rewrite_matches then returns the text unchanged.
const pcre2_utils::Pcre2Code* compiled(std::string_view pattern) {
  auto code = pcre2_utils::Pcre2Code::create(pattern, false, false, true, false);
  if (!code) return nullptr;
  return new pcre2_utils::Pcre2Code(std::move(*code));
}

const pcre2_utils::Pcre2Code* base64_call_code() {
  static const pcre2_utils::Pcre2Code* code = compiled(kBase64Call);
  return code;
}

const pcre2_utils::Pcre2Code* table_ref_code() {
  static const pcre2_utils::Pcre2Code* code = compiled(kTableRef);
  return code;
}

// Replacement text for one match (whole-match and group offsets given), or nothing to keep
// the match as it is.
using Rewrite = std::function<std::optional<std::string>(std::string_view text,
                                                         const pcre2_utils::OffsetList& offsets)>;

// One left-to-right walk of `code` over `text`; a matching error keeps the rest unchanged.
std::string rewrite_matches(const pcre2_utils::Pcre2Code* code, std::string_view text,
                            pcre2_utils::Pcre2MatchContext& ctx, const Rewrite& rewrite,
                            bool& changed) {
  if (code == nullptr) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    auto m = code->captures_with_offsets_at(text, pos, ctx);
    if (!m || !*m || (*m)->offsets.empty() || !(*m)->offsets[0]) break;
    const auto [ms, me] = *(*m)->offsets[0];
    // An empty match at pos would not advance the walk and would repeat forever.
    if (me <= pos && ms == me) break;
    out.append(text.substr(pos, ms - pos));
    if (auto replacement = rewrite(text, (*m)->offsets)) {
      out.append(*replacement);
      changed = true;
    } else {
      out.append(text.substr(ms, me - ms));
    }
    // A match that was kept is stepped over as well, so the search does not restart inside it.
    pos = me;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::optional<std::string_view> group(std::string_view text, const pcre2_utils::OffsetList& o,
                                      size_t i) {
  if (i >= o.size() || !o[i]) return std::nullopt;
  return text.substr(o[i]->first, o[i]->second - o[i]->first);
}

std::optional<std::string> decode_literals(std::string_view text,
                                           const pcre2_utils::OffsetList& o) {
  auto pieces = group(text, o, 1);
  if (!pieces) return std::nullopt;
  std::string joined;
  for (char c : *pieces) {
    // Turns 'ZWNo' . 'byAxOw==' into ZWNobyAxOw==. Only the blank, the quote and the dot are
    // removed, so a line break between pieces stays in and the strict decoding refuses it.
    if (c != ' ' && c != '\'' && c != '.') joined.push_back(c);
  }
  auto decoded = utils::base64::decode_strict(joined);
  // Refusing decoded bytes that are not UTF-8 keeps the whole text valid for the second pass; the
  // call then stays as written.
  if (!decoded || !utils::utf8_valid(*decoded)) return std::nullopt;
  return std::move(*decoded);
}

// Expects ASCII digits, as the characters are converted unchecked.
std::optional<uint64_t> parse_index(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. For 18446744073709551616 the last step has v =
    // 1844674407370955161 and d = 6; the bound is 1844674407370955160, so the result is nothing.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The spelling must be exact after the leading blanks: a space around the equals sign or a
// lower-case array keeps the line.
bool is_table_definition(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && utils::is_ascii_space(line[i])) ++i;
  const std::string_view rest = line.substr(i);
  return rest.starts_with("$GLOBALS[") && rest.find("]=Array(") != std::string_view::npos;
}

}  // namespace

std::optional<std::string> resolve_inline_source(std::string_view content,
                                                 const GlobalsTableLookup& tables) {
  // Spares texts with neither marker the regex work. The bracket must follow $GLOBALS directly
  // here, although kTableRef itself would accept blanks between them.
  if (content.find("base64_decode") == std::string_view::npos &&
      content.find("$GLOBALS[") == std::string_view::npos) {
    return std::nullopt;
  }
  auto ctx = pcre2_utils::Pcre2MatchContext::try_new(pcre2_utils::limits::kDeobfuscationMatchLimit,
                                                     pcre2_utils::limits::kDeobfuscationDepthLimit);
  if (!ctx) {
    QV_DEBUG(kLogTarget, "inline source resolution skipped: {}",
             pcre2_utils::to_string(ctx.error()));
    return std::nullopt;
  }
  const std::string text = utils::utf8_lossy(content);
  bool changed = false;
  const std::string decoded =
      rewrite_matches(base64_call_code(), text, *ctx, decode_literals, changed);
  const std::string resolved = rewrite_matches(
      table_ref_code(), decoded, *ctx,
      [&](std::string_view t, const pcre2_utils::OffsetList& o) -> std::optional<std::string> {
        auto name = group(t, o, 1);
        auto digits = group(t, o, 2);
        // An empty lookup is tested first, since calling it would throw; every reference then
        // stays as written.
        if (!name || !digits || !tables) return std::nullopt;
        auto index = parse_index(*digits);
        if (!index) return std::nullopt;
        auto s = tables(*name, *index);
        if (!s) return std::nullopt;
        return std::string(*s);
      },
      changed);
  // Definition lines do not count as a change, so they are dropped only when some call or
  // reference was replaced.
  if (!changed) return std::nullopt;

  std::string out;
  out.reserve(resolved.size());
  size_t start = 0;
  bool first = true;
  for (;;) {
    const size_t lf = resolved.find('\n', start);
    const std::string_view line = std::string_view(resolved).substr(
        start, lf == std::string::npos ? std::string::npos : lf - start);
    if (!is_table_definition(line)) {
      // The line feed goes before each kept line except the first, so a dropped line takes its
      // break with it. A final line feed survives as an empty last line: a definition, "x" and a
      // final line feed give "x" and a line feed.
      if (!first) out.push_back('\n');
      out.append(line);
      first = false;
    }
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

}  // namespace php_vm
