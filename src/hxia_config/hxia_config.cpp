/*
 * Looks up one value in a configuration text by walking its lines once and tracking whether the
 * current line lies in the wanted section. The file readers only fetch and check the text, then
 * hand it to find_hxia_value, which returns at the first match.
 */
#include "hxia_config/hxia_config.hpp"

#include "utils/regular_file.hpp"
#include "utils/text.hpp"

namespace hxia_config {
namespace {

// Strips runs of either quote, not matching pairs. A value made only of quotes becomes empty,
// which is still a found value.
std::string_view strip_quotes(std::string_view v) noexcept {
  const auto is_quote = [](char c) { return c == '"' || c == '\''; };
  while (!v.empty() && is_quote(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_quote(v.back())) v.remove_suffix(1);
  return v;
}

}  // namespace

std::optional<std::string> find_hxia_value(std::string_view text, std::string_view section,
                                           std::string_view key) {
  std::string expected_header(section);
  expected_header += ':';
  bool inside = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    // Without a final newline, pos moves to size + 1 and ends the loop after the last line.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::string_view t = utils::trim_unicode_whitespace(line);
    if (t.empty() || t.front() == '#') continue;
    // A header has no blank (a tab is allowed); an entry "key:" with nothing after the colon
    // therefore reads as a header too, and ends the section.
    if (t.back() == ':' && t.find(' ') == std::string_view::npos) {
      // Each header sets this anew, so a section that appears again later is searched again.
      inside = t == expected_header;
      continue;
    }
    if (!inside) continue;
    const std::size_t colon = t.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view k = utils::trim_unicode_whitespace(t.substr(0, colon));
    if (k != key) continue;
    // Blanks go first and quotes second, so blanks inside the quotes survive.
    return std::string(strip_quotes(utils::trim_unicode_whitespace(t.substr(colon + 1))));
  }
  return std::nullopt;
}

std::optional<std::string> read_hxia_config_from(const std::filesystem::path& path,
                                                 std::string_view section, std::string_view key) {
  // Whatever is thrown on the way, a failed allocation included, becomes "no value".
  try {
    auto text = utils::read_regular_file(path);
    if (!text || !utils::utf8_valid(*text)) return std::nullopt;
    return find_hxia_value(*text, section, key);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> read_hxia_config(std::string_view section, std::string_view key) {
  return read_hxia_config_from(kMergedConfigPath, section, key);
}

}  // namespace hxia_config
