/*
 * Provides small text operations on byte strings: blank tests, line splitting, reversal by
 * character, ROT13, Base64 with worded errors, and quoting. Reversal walks from the end through
 * decode_back, which relies on decode to validate each sequence, so malformed bytes are carried
 * over singly instead of being lost. The line splitter returns views into its argument, which must
 * outlive them.
 */
#include "signatures/text.hpp"

#include <fmt/format.h>

#include "utils/base64.hpp"
#include "utils/text.hpp"

namespace signatures::text {
namespace {

// Decodes one code point at `i` of well-formed text; returns its byte length (1 for a byte
// that does not start a well-formed sequence, with cp set to that byte and ok false).
size_t decode(std::string_view s, size_t i, uint32_t& cp, bool& ok) noexcept {
  size_t j = i;
  const long c = utils::decode_utf8_at(s, j);
  ok = c >= 0;
  cp = ok ? static_cast<uint32_t>(c) : static_cast<uint8_t>(s[i]);
  return ok ? j - i : 1;
}

// Code point before byte position `end` (its start in `start`).
uint32_t decode_back(std::string_view s, size_t end, size_t& start) noexcept {
  // Needs end >= 1, which reverse_chars ensures by its loop condition.
  size_t i = end - 1;
  size_t steps = 0;
  // A UTF-8 character has at most three continuation bytes (10xxxxxx), so three steps back are
  // enough to reach its first byte.
  while (i > 0 && steps < 3 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  uint32_t cp = 0;
  bool ok = false;
  const size_t n = decode(s, i, cp, ok);
  // The sequence must finish exactly at end. For "A\x80" the walk reaches "A", whose length 1
  // stops short of end 2, so the stray byte is returned alone.
  if (ok && i + n == end) {
    start = i;
    return cp;
  }
  start = end - 1;
  return static_cast<uint8_t>(s[end - 1]);
}

}  // namespace

bool is_blank(std::string_view s) noexcept { return utils::trim_unicode_whitespace(s).empty(); }

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(pos));
      break;
    }
    size_t end = nl;
    // The test against pos keeps the look back inside this line; for an empty line the byte before
    // is the previous LF.
    if (end > pos && s[end - 1] == '\r') --end;
    out.push_back(s.substr(pos, end - pos));
    pos = nl + 1;
  }
  return out;
}

std::string reverse_chars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t end = s.size();
  while (end > 0) {
    size_t start = 0;
    decode_back(s, end, start);
    out.append(s.substr(start, end - start));
    // decode_back sets start below end on both of its paths, so the loop finishes and the output
    // has as many bytes as the input.
    end = start;
  }
  return out;
}

std::string rot13(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if ((c >= 'a' && c <= 'm') || (c >= 'A' && c <= 'M')) {
      c = static_cast<char>(c + 13);
    } else if ((c >= 'n' && c <= 'z') || (c >= 'N' && c <= 'Z')) {
      c = static_cast<char>(c - 13);
    }
  }
  return out;
}

utils::Result<std::string> base64_decode(std::string_view s) {
  auto decoded = utils::base64::decode_strict(s);
  if (decoded) return std::move(*decoded);
  using Kind = utils::base64::DecodeError::Kind;
  const auto& e = decoded.error();
  switch (e.kind) {
    case Kind::kLength:
      // For this kind the offset field is printed as the input length, not as a position.
      return std::unexpected(utils::Error(fmt::format("Invalid input length {}", e.offset)));
    case Kind::kSymbol:
      return std::unexpected(
          utils::Error(fmt::format("Invalid byte {}, offset {}", e.byte, e.offset)));
    case Kind::kLastSymbol:
      // Leaves the switch for the message after it, which also gives the function a return on
      // every path.
      break;
  }
  return std::unexpected(utils::Error(fmt::format("Invalid last symbol, offset {}", e.offset)));
}

std::string quoted(std::string_view s) { return utils::debug_quoted(s, {.upper_hex = true}); }

std::string quoted(const std::filesystem::path& path) {
  // The explicit view selects the other overload; a plain std::string converts to both a path and
  // a view, so the call would be ambiguous.
  return quoted(std::string_view(path.native()));
}

}  // namespace signatures::text
