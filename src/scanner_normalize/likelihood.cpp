/*
 * Guesses from the start of a content whether it is PHP or HTML, without parsing it. The PHP test
 * first looks for an opening tag, then for words typical of PHP code, and gives up early when the
 * window holds neither "$" nor "(". The HTML test goes from "<" to "<" and compares the start of a
 * tag there. Neither test keeps state, and neither depends on the other.
 */
#include <array>
#include <string_view>

#include "scanner_normalize/limits.hpp"
#include "scanner_normalize/normalize.hpp"
#include "utils/text.hpp"

namespace scanner::normalize {
namespace {

// Compared with their letter case. "eval(" is not listed because is_likely_php tests it on its
// own. A word needs at least two bytes, since the search reads the byte before its last one.
constexpr std::array<std::string_view, 24> kPhpMarkers = {
    "$_GET",
    "$_POST",
    "$_REQUEST",
    "$_COOKIE",
    "$_SERVER",
    "$_FILES",
    "$_SESSION",
    "base64_decode(",
    "gzinflate(",
    "gzuncompress(",
    "str_rot13(",
    "preg_replace(",
    "assert(",
    "create_function(",
    "call_user_func(",
    "file_get_contents(",
    "file_put_contents(",
    "fwrite(",
    "fopen(",
    "include(",
    "require(",
    "function ",
    "if(isset(",
    "if (isset(",
};

// Prefixes without a check of the byte that follows, so "<divider>" matches through "<div".
constexpr std::array<std::string_view, 21> kHtmlOpenings = {
    "<!doctype", "<html",  "<head", "<body",    "<title",  "<script", "<div",
    "<form",     "<input", "<meta", "<style",   "<table",  "<svg",    "<iframe",
    "<img",      "<link",  "<nav",  "<section", "<header", "<footer", "<noscript",
};

}  // namespace

bool is_likely_php(std::string_view content) noexcept {
  // At the very first byte even "<?xml" counts as PHP; the loop below rejects it further in.
  if (content.starts_with("<?")) return true;
  std::string_view w = content.substr(0, limits::kPhpWindow);
  for (std::size_t at = w.find("<?"); at != std::string_view::npos; at = w.find("<?", at + 2)) {
    // With fewer than five bytes left, "<?xm" cannot be told from "<?xml" and counts as PHP.
    if (w.size() - at < 5) return true;
    if (w.substr(at, 5) != "<?xml") return true;
  }
  // This also means that "function " counts only when a "$" or "(" stands somewhere in the window.
  if (w.find('$') == std::string_view::npos && w.find('(') == std::string_view::npos) return false;
  // Every word but "function " starts with "$" or ends with "(": the window is read once for
  // those two bytes and only the words that can start or end there are compared (a search per
  // word read the window 25 times).
  for (std::size_t at = utils::find_either(w, 0, '$', '('); at < w.size();
       at = utils::find_either(w, at + 1, '$', '(')) {
    if (w[at] == '$') {
      const std::string_view from = w.substr(at);
      for (std::string_view m : kPhpMarkers) {
        if (m[0] == '$' && from.starts_with(m)) return true;
      }
      continue;
    }
    if (at == 0) continue;  // every word ending in "(" has a byte before it
    const std::string_view upto = w.substr(0, at + 1);
    const char before = w[at - 1];
    if (before == 'l' && upto.ends_with("eval(")) return true;
    for (std::string_view m : kPhpMarkers) {
      // The byte before "(" is compared first, so that few words need the full comparison.
      if (m.back() == '(' && m[m.size() - 2] == before && upto.ends_with(m)) return true;
    }
  }
  for (std::string_view m : kPhpMarkers) {
    if (m[0] != '$' && m.back() != '(' && w.find(m) != std::string_view::npos) return true;
  }
  return false;
}

bool is_likely_html(std::string_view content) noexcept {
  std::string_view w = content.substr(0, limits::kHtmlWindow);
  for (std::size_t at = w.find('<'); at != std::string_view::npos; at = w.find('<', at + 1)) {
    std::string_view r = w.substr(at);
    for (std::string_view o : kHtmlOpenings) {
      if (utils::ascii_caseless_at(r, 0, o)) return true;
    }
    // Short names need the byte after them: "<a " counts but "<a>" and "<abbr" do not, and "<h1"
    // to "<h6" count while "<h7" does not.
    if (r.size() >= 3) {
      unsigned char b = static_cast<unsigned char>(utils::ascii_lower(r[1]));
      unsigned char n = static_cast<unsigned char>(r[2]);
      if (b == 'a' && n == ' ') return true;
      if (b == 'h' && n >= '1' && n <= '6') return true;
      if (b == 'p' && (n == ' ' || n == '>')) return true;
    }
  }
  return false;
}

}  // namespace scanner::normalize
