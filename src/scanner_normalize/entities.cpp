/*
 * Turns HTML character references into UTF-8 text. decode_html_entities_owned runs an expression
 * over the whole text and hands each match to entity_pass_rule, which relies on
 * decode_single_entity for numbers and on lookup_name for names. It repeats this, because decoding
 * one layer can expose another, until the text stops changing or the pass limit is reached. A
 * reference that cannot be resolved is put back as written.
 */
#include <string>
#include <string_view>

#include "pcre2_utils/quick.hpp"
#include "scanner_normalize/internal.hpp"
#include "scanner_normalize/limits.hpp"
#include "scanner_normalize/normalize.hpp"
#include "utils/text.hpp"

namespace scanner::normalize {
namespace {

struct Named {
  std::string_view name;
  char32_t cp;
};

// Looked up with the name folded to lower case.
constexpr Named kFoldedNames[] = {
    {"amp", 0x26},
    {"lt", 0x3C},
    {"gt", 0x3E},
    {"quot", 0x22},
    {"apos", 0x27},
    {"nbsp", 0x20},
    {"tab", 0x09},
    {"newline", 0x0A},
    {"excl", 0x21},
    {"num", 0x23},
    {"dollar", 0x24},
    {"percnt", 0x25},
    {"lpar", 0x28},
    {"rpar", 0x29},
    {"ast", 0x2A},
    {"midast", 0x2A},
    {"plus", 0x2B},
    {"comma", 0x2C},
    {"hyphen", 0x2D},
    {"dash", 0x2D},
    {"period", 0x2E},
    {"dot", 0x2E},
    {"sol", 0x2F},
    {"colon", 0x3A},
    {"semi", 0x3B},
    {"equals", 0x3D},
    {"eq", 0x3D},
    {"quest", 0x3F},
    {"commat", 0x40},
    {"at", 0x40},
    {"lsqb", 0x5B},
    {"lbrack", 0x5B},
    {"bsol", 0x5C},
    {"rsqb", 0x5D},
    {"rbrack", 0x5D},
    {"circ", 0x5E},
    {"hat", 0x5E},
    {"lowbar", 0x5F},
    {"grave", 0x60},
    {"lcub", 0x7B},
    {"lbrace", 0x7B},
    {"verbar", 0x7C},
    {"vert", 0x7C},
    {"rcub", 0x7D},
    {"rbrace", 0x7D},
    {"tilde", 0x7E},
    // Latin-1 signs.
    {"iexcl", 0xA1},
    {"cent", 0xA2},
    {"pound", 0xA3},
    {"curren", 0xA4},
    {"yen", 0xA5},
    {"brvbar", 0xA6},
    {"sect", 0xA7},
    {"uml", 0xA8},
    {"copy", 0xA9},
    {"ordf", 0xAA},
    {"laquo", 0xAB},
    {"not", 0xAC},
    {"shy", 0xAD},
    {"reg", 0xAE},
    {"macr", 0xAF},
    {"deg", 0xB0},
    {"plusmn", 0xB1},
    {"sup2", 0xB2},
    {"sup3", 0xB3},
    {"acute", 0xB4},
    {"micro", 0xB5},
    {"para", 0xB6},
    {"middot", 0xB7},
    {"cedil", 0xB8},
    {"sup1", 0xB9},
    {"ordm", 0xBA},
    {"raquo", 0xBB},
    {"frac14", 0xBC},
    {"frac12", 0xBD},
    {"frac34", 0xBE},
    {"iquest", 0xBF},
    {"times", 0xD7},
    {"divide", 0xF7},
    {"szlig", 0xDF},
    {"eth", 0xF0},
    {"thorn", 0xFE},
    // Latin-1 letters, always the small letter.
    {"agrave", 0xE0},
    {"aacute", 0xE1},
    {"acirc", 0xE2},
    {"atilde", 0xE3},
    {"auml", 0xE4},
    {"aring", 0xE5},
    {"aelig", 0xE6},
    {"ccedil", 0xE7},
    {"egrave", 0xE8},
    {"eacute", 0xE9},
    {"ecirc", 0xEA},
    {"euml", 0xEB},
    {"igrave", 0xEC},
    {"iacute", 0xED},
    {"icirc", 0xEE},
    {"iuml", 0xEF},
    {"ntilde", 0xF1},
    {"ograve", 0xF2},
    {"oacute", 0xF3},
    {"ocirc", 0xF4},
    {"otilde", 0xF5},
    {"ouml", 0xF6},
    {"oslash", 0xF8},
    {"ugrave", 0xF9},
    {"uacute", 0xFA},
    {"ucirc", 0xFB},
    {"uuml", 0xFC},
    {"yacute", 0xFD},
    {"yuml", 0xFF},
    // General punctuation and symbols.
    {"ndash", 0x2013},
    {"mdash", 0x2014},
    {"lsquo", 0x2018},
    {"rsquo", 0x2019},
    {"ldquo", 0x201C},
    {"rdquo", 0x201D},
    {"bull", 0x2022},
    {"hellip", 0x2026},
    {"euro", 0x20AC},
    {"trade", 0x2122},
};
// Entries must be lower case and 2 to 7 characters long, or lookup_name can never find them.
static_assert(std::size(kFoldedNames) == 121);

// Greek letters, looked up exactly as written.
constexpr std::string_view kGreek[] = {
    "Alpha", "Beta",  "Gamma",  "Delta",   "Epsilon", "Zeta", "Eta",     "Theta",
    "Iota",  "Kappa", "Lambda", "Mu",      "Nu",      "Xi",   "Omicron", "Pi",
    "Rho",   "Sigma", "Tau",    "Upsilon", "Phi",     "Chi",  "Psi",     "Omega",
};
// The position of a name gives its code point, so the order must stay that of the Greek block.
static_assert(std::size(kGreek) == 24);

// Surrogates and values above 0x10FFFF have no valid UTF-8 form, so they must be refused before
// append_utf8.
bool is_scalar(uint32_t v) { return v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF); }

// Tries the folded table first, then the Greek names. Folding lets AMP match and makes Eacute give
// the small letter. Greek names must keep their case, because it selects the capital or the small
// letter.
std::optional<char32_t> lookup_name(std::string_view name) {
  // The upper bound also keeps the copy below inside folded, which has 8 places.
  if (name.size() < 2 || name.size() > 7) return std::nullopt;
  char folded[8];
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    folded[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  std::string_view low(folded, name.size());
  for (const Named& n : kFoldedNames) {
    if (n.name == low) return n.cp;
  }
  for (std::size_t i = 0; i < std::size(kGreek); ++i) {
    // Capital Sigma is U+03A3 (U+03A2 is unassigned), and the small letters skip the final
    // sigma U+03C2.
    char32_t offset = static_cast<char32_t>(i >= 17 ? i + 1 : i);
    // Omega has index 23 and so offset 24 (0x18): 0x391 + 0x18 is U+03A9, and omega gives 0x3B1 +
    // 0x18, U+03C9.
    std::string_view cap = kGreek[i];
    if (name == cap) return 0x391 + offset;
    // Only the first letter may be small, so alpha matches while ALPHA and aLPHA do not.
    if (name.size() == cap.size() && name[0] == cap[0] + 32 && name.substr(1) == cap.substr(1))
      return 0x3B1 + offset;
  }
  return std::nullopt;
}

std::string entity_pass_rule(const pcre2_utils::CaptureList& caps) {
  std::string w = internal::whole(caps);
  std::string_view t = utils::trim_ascii_whitespace(w);
  if (t.size() == 6) {
    std::string low(t);
    for (auto& c : low) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    // Gives a plain space, not U+00A0. The table says the same with 0x20, so change both together.
    if (low == "&nbsp;") return " ";
  }
  return decode_single_entity(t);
}

// Spaces are allowed inside, so "&# 101 ;" matches. The limit of 20 characters keeps a stray
// ampersand from reaching a distant semicolon.
constexpr std::string_view kEntityExpr = R"((?i)&[#\w ]{2,20} {0,2};)";

}  // namespace

// On failure the argument is returned untouched, including any outer whitespace that was trimmed
// for the test.
std::string decode_single_entity(std::string_view reference) {
  std::string_view t = utils::trim_ascii_whitespace(reference);
  if (t.empty() || t.front() != '&' || t.back() != ';' || t.size() < 2)
    return std::string(reference);
  std::string_view inner = utils::trim_ascii_whitespace(t.substr(1, t.size() - 2));
  std::optional<uint32_t> v;
  bool numeric = false;
  // Hex has to be tried before decimal, since both begin with a number sign.
  if (inner.size() >= 2 && inner[0] == '#' && (inner[1] == 'x' || inner[1] == 'X')) {
    numeric = true;
    v = utils::parse_u32(utils::trim_ascii_whitespace(inner.substr(2)), 16);
  } else if (!inner.empty() && inner[0] == '#') {
    numeric = true;
    v = utils::parse_u32(utils::trim_ascii_whitespace(inner.substr(1)), 10);
  }
  std::string out;
  if (numeric) {
    // Covers both a number that did not parse and one that is no scalar value, such as 0xD800.
    if (!v || !is_scalar(*v)) return std::string(reference);
    utils::append_utf8(out, static_cast<char32_t>(*v));
    return out;
  }
  auto cp = lookup_name(inner);
  if (!cp) return std::string(reference);
  utils::append_utf8(out, *cp);
  return out;
}

std::string decode_html_entities(std::string_view text) {
  return internal::decode_html_entities_owned(std::string(text));
}

std::string internal::decode_html_entities_owned(std::string cur) {
  if (cur.find('&') == std::string::npos) return cur;
  // For example, "&amp;lt;" becomes "&lt;" in the first pass and "<" in the second. The limit
  // bounds the work on deeply layered input, which may keep some references.
  for (std::size_t pass = 0; pass < limits::kMaxEntityPasses; ++pass) {
    if (cur.find('&') == std::string::npos || cur.find(';') == std::string::npos) break;
    std::string next = pcre2_utils::quick::replace_all(kEntityExpr, cur, entity_pass_rule);
    // Without this stop, an unknown name such as "&hearts;" would use up every remaining pass for
    // nothing.
    if (next == cur) break;
    cur = std::move(next);
  }
  return cur;
}

}  // namespace scanner::normalize
