/*
 * Wraps the shared UTF-8, quoting and base64 utilities for the filters, fixing the options they
 * are called with and turning decode errors into messages. Only the extension helper has logic of
 * its own.
 */
#include "filters/text.hpp"

#include <fmt/format.h>

#include "utils/base64.hpp"
#include "utils/text.hpp"

namespace filters::text {

bool is_valid_utf8(std::string_view bytes) { return utils::utf8_valid(bytes); }

std::string lossy_utf8(std::string_view bytes) {
  return utils::utf8_lossy(bytes, utils::Utf8Repair::kPerByte);
}

std::string quoted(std::string_view bytes) { return utils::debug_quoted(bytes); }

std::string lower_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // The directory part goes first, so the dot in "/a.d/readme" is not taken for the start of an
  // extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A dot in first place marks a hidden file, not an extension: ".htaccess" gives an empty result,
  // "site.htaccess" gives "htaccess".
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return {};
  std::string out(ext);
  for (char& c : out) c = utils::ascii_lower(c);
  return out;
}

bool base64_decode(std::string_view in, std::string& out, std::string& error) {
  // Cleared up front, so a failed decode leaves no earlier output behind. On success `error` is
  // left untouched.
  out.clear();
  auto decoded = utils::base64::decode_strict(in);
  if (decoded) {
    out = std::move(*decoded);
    return true;
  }
  using Kind = utils::base64::DecodeError::Kind;
  const auto& e = decoded.error();
  switch (e.kind) {
    case Kind::kLength:
      error = fmt::format("Invalid input length {}", e.offset);
      break;
    case Kind::kSymbol:
      // The cast prints the byte as a number, so a '!' appears as 33.
      error = fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(e.byte), e.offset);
      break;
    case Kind::kLastSymbol:
      error = fmt::format("Invalid last symbol, offset {}.", e.offset);
      break;
  }
  return false;
}

}  // namespace filters::text
