// The normalised texts must not drift when the passes are reworked for speed. Every file of the
// shared corpora and every text of a generated tree goes through each pass sequence (the one
// the content picks, unwrapped text, forced PHP, forced HTML) and the tokenizer's scanning form;
// the SHA-1 digests are compared with tests/normalize/digests.tsv, written by an earlier build.
// Set QV_WRITE_DIGESTS=1 to rewrite that file after a change that is meant to alter output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "scanner_normalize/normalize.hpp"
#include "scanner_php_tokenizer/php_tokenizer.hpp"
#include "utils/hash.hpp"

namespace scanner::normalize {
namespace {

namespace fs = std::filesystem;

// The comparison and the rewrite share this path, so a rewrite replaces the very file that later
// runs read.
const fs::path kGolden = fs::path(QV_SOURCE_DIR) / "tests" / "normalize" / "digests.tsv";

// Binary mode keeps CR LF and other bytes as they are, which matters because the digests cover
// exact bytes. A file that cannot be opened gives an empty string, the same as an empty file, so
// callers must notice that themselves.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes one line value of five fields separated by single spaces: four runs of the normaliser,
// then the scanning form. The order of the tuples is part of the recorded format, so swapping two
// of them or adding one makes every recorded line differ.
std::string digests_of(std::string_view content) {
  std::string out;
  for (auto [deobf, php, html] : {std::tuple{false, false, false}, std::tuple{true, false, false},
                                  std::tuple{false, true, false}, std::tuple{false, false, true}}) {
    // Sixteen hex digits keep 64 bits of each SHA-1, enough to notice a change. A full value is
    // therefore 5 * 16 digits and 4 spaces, 84 characters.
    out += utils::sha1_hex(normalize_content_with_hints(content, deobf, php, html)).substr(0, 16);
    out += ' ';
  }
  out +=
      utils::sha1_hex(php_tokenizer::PhpTokenizer::normalize_for_scanning(content)).substr(0, 16);
  return out;
}

// Deterministic texts built from fragments that exercise every pass: PHP and HTML openings,
// whitespace of every kind, CR LF, byte-order marks inside and in front, UTF-16, invalid and
// overlong UTF-8, confusables, entities, escapes, percent codes, chr() calls, concatenations,
// comments, heredocs and titles. Sizes run from a few bytes to tens of kilobytes.
std::vector<std::string> generated_texts() {
  // Pieces are picked by index modulo the size of this list. Adding, removing or moving an entry
  // changes which piece a draw selects, and so the generated texts, even when the passes behave
  // the same. The recorded digests then have to be rewritten.
  static const std::vector<std::string> frags = {"<?php ",
                                                 "<?PHP\n",
                                                 "<? p h p",
                                                 "?>",
                                                 "<html><head><title>",
                                                 "</title></head>",
                                                 "<title>P\xD0\xB0yP\xD0\xB0l</title>",
                                                 "<script>",
                                                 "</script>",
                                                 "<body>",
                                                 " ",
                                                 "  ",
                                                 "\t",
                                                 "\n",
                                                 "\r\n",
                                                 "\r",
                                                 "\v\f",
                                                 "\xC2\xA0",
                                                 "\xEF\xBB\xBF",
                                                 "\xE2\x80\x8B",
                                                 "\xE3\x80\x80",
                                                 "@",
                                                 "@@$x",
                                                 " @ ",
                                                 "eval(",
                                                 "base64_decode(",
                                                 "gzinflate(",
                                                 "str_rot13(",
                                                 "$_POST['c']",
                                                 "$GLOBALS['a']",
                                                 "${\"GLOBALS\"}[\"b\"]",
                                                 "${${\"GLOBALS\"}['k']}",
                                                 "'ab'.'cd'",
                                                 "\"x\" . \"y\"",
                                                 "'a' + 'b'",
                                                 "\"q\".\n\"r\"",
                                                 "chr(101)",
                                                 "CHR(0x41)",
                                                 "chr(0101)",
                                                 "chr(7^3)",
                                                 "chr(  65 )",
                                                 "\\x41\\x42",
                                                 "\\101\\777",
                                                 "\\X7a",
                                                 "\\'",
                                                 "\\\\",
                                                 "%41%4a",
                                                 "%2541",
                                                 "%zz",
                                                 "&amp;",
                                                 "&lt;?php",
                                                 "&#x41;&#66;",
                                                 "&amp;amp;lt;",
                                                 "&bogus;",
                                                 "&#0;",
                                                 "&#x110000;",
                                                 "// line comment\n",
                                                 "# hash\n",
                                                 "/* block */",
                                                 "/** doc\n */",
                                                 "<<<EOT\nhere $v\nEOT;\n",
                                                 "<<<'N'\nnow\nN;\n",
                                                 "`ls`",
                                                 "function f($a) { return $a; }",
                                                 "if($x){echo 1;}else{echo 2;}",
                                                 "$a=array(1,2,3);",
                                                 "\xFF\xFE",
                                                 "\xFE\xFF",
                                                 "\xC0\xAF",
                                                 "\xE0\x80\x80",
                                                 "\xED\xA0\x80",
                                                 "\xF4\x90\x80\x80",
                                                 "\x80",
                                                 "\xC3",
                                                 "\xC3\xA9",
                                                 "\xE2\x82\xAC",
                                                 "\xF0\x9F\x98\x80",
                                                 "\xD0\xB0\xD0\xB5\xD0\xBE",
                                                 "\xCE\xBF",
                                                 "\xEF\xBC\xA1",
                                                 "\x00",
                                                 "\x01\x02",
                                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                                 "abcdefghijklmnopqrstuvwxyz0123456789",
                                                 ";",
                                                 ",",
                                                 "(",
                                                 ")",
                                                 "{",
                                                 "}",
                                                 "[",
                                                 "]",
                                                 "=",
                                                 "==",
                                                 "=>",
                                                 "->",
                                                 "::",
                                                 ".",
                                                 "+",
                                                 "-",
                                                 "*",
                                                 "/",
                                                 "<",
                                                 ">",
                                                 "!",
                                                 "?",
                                                 ":",
                                                 "'",
                                                 "\"",
                                                 "$",
                                                 "_",
                                                 "preg_replace('/e/e',",
                                                 "assert(",
                                                 "document.write(unescape('%3C'))",
                                                 "String.fromCharCode(60,63)",
                                                 "<iframe src=x>",
                                                 "<a href=\"http://e.x/\">",
                                                 "<!-- c -->",
                                                 "<style>b{}</style>",
                                                 "\\u0041",
                                                 "\\n\\t",
                                                 "aGVsbG8gd29ybGQ=",
                                                 "ZXZhbCgkX1BPU1RbJ2MnXSk7",
                                                 "0x1F",
                                                 "077",
                                                 "1e3",
                                                 "PHP_EOL"};
  std::vector<std::string> out;
  // The start value is fixed so that each call produces the same texts on every machine. It must
  // not be zero: the shifts and XORs below would then return zero for ever.
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  // An xorshift step on 64-bit unsigned state, where bits shifted out are simply dropped. A
  // standard library distribution would not do here, since its results may differ between
  // implementations. Each call advances the shared state, so an extra draw anywhere shifts all the
  // texts that follow.
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  for (int i = 0; i < 400; ++i) {
    // Every tenth text (i = 9, 19, 29 and so on) has up to 4000 pieces and the others up to 120.
    // The added 1 rules out a text with no pieces.
    const std::size_t pieces = 1 + next() % (i % 10 == 9 ? 4000 : 120);
    std::string t;
    // The two prefixes follow different cycles, so they also meet: i = 15 satisfies both 15 % 7 ==
    // 1 and 15 % 3 == 0, and the byte-order mark then stands in front of the PHP opening.
    if (i % 7 == 1) t += "\xEF\xBB\xBF";
    if (i % 3 == 0) t += "<?php\n";
    for (std::size_t k = 0; k < pieces; ++k) t += frags[next() % frags.size()];
    // Picks i = 5, 28, 51 and so on, 18 of the 400 texts. The conversion comes last, so the
    // prefixes and all the pieces are widened too.
    if (i % 23 == 5) {
      // A little-endian UTF-16 text with its mark.
      std::string w = "\xFF\xFE";
      // Widens bytes, not characters: the UTF-8 pair C3 A9 becomes the two units 00C3 and 00A9. A
      // text of n bytes grows to 2n + 2 with the mark.
      for (char c : t) {
        w += c;
        w += '\0';
      }
      t = w;
    }
    out.push_back(std::move(t));
  }
  // Pure-ASCII PHP without any byte the passes look for, the common case of real files.
  for (int i = 0; i < 20; ++i) {
    std::string t = "<?php\n";
    // Sizes step from 50 lines at i = 0 to 1000 lines at i = 19. These texts take nothing from the
    // generator above, so changing them leaves the mixed ones alone.
    for (int k = 0; k < 50 * (i + 1); ++k)
      t +=
          "    $value_" + std::to_string(k) + " = strlen($name) + " + std::to_string(k * i) + ";\n";
    out.push_back(std::move(t));
  }
  return out;
}

// Maps a name to its digest line. The map is sorted, so a rewrite puts the lines in the same order
// whatever order the directory walk returns, and a diff shows just the entries that changed.
std::map<std::string, std::string> current_digests() {
  std::map<std::string, std::string> out;
  const fs::path root = fs::path(QV_CORPUS_DIR);
  std::error_code ec;
  // Without the corpus folder this block is skipped and the generated texts alone are returned.
  // The error code overload keeps a missing folder from throwing.
  if (fs::is_directory(root, ec)) {
    // Construction and increment report through ec, and an error in either ends the walk. A
    // successful increment clears ec, so a failed type query on one entry skips that entry alone.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      // The name is relative to the corpus root and uses forward slashes, so it matches the
      // recorded one wherever the folder lies and on every platform.
      out["corpus/" + fs::relative(it->path(), root).generic_string()] =
          digests_of(read_file(it->path()));
    }
  }
  const auto texts = generated_texts();
  // The position is the name. New texts belong at the end of the list, because one inserted
  // earlier would rename all those after it.
  for (std::size_t i = 0; i < texts.size(); ++i)
    out["generated/" + std::to_string(i)] = digests_of(texts[i]);
  return out;
}

TEST(NormalizeDigests, OutputMatchesTheRecordedDigests) {
  const auto now = current_digests();
  // Just the presence of the variable counts, not its value, so setting it to 0 rewrites the file
  // as well.
  if (std::getenv("QV_WRITE_DIGESTS")) {
    // Opening truncates the file, and only names computed in this run are written back. Run a
    // rewrite with the corpus present to keep its lines.
    std::ofstream f(kGolden, std::ios::binary);
    for (const auto& [name, d] : now) f << name << '\t' << d << '\n';
    // The skip macro returns from the test, so nothing is compared in a run that has just written
    // the expected values.
    GTEST_SKIP() << "rewrote " << kGolden;
  }
  // An unreadable file arrives here as empty text. The loop then does nothing, and the counts
  // checked after it make the test fail.
  std::istringstream golden(read_file(kGolden));
  std::string line;
  std::size_t compared = 0, generated = 0;
  // The loop follows the recorded names, so a corpus file without a recorded line is not compared
  // until the digests are rewritten.
  while (std::getline(golden, line)) {
    // The first tab ends the name. The digest part holds only hex digits and spaces.
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string name = line.substr(0, tab);
    auto it = now.find(name);
    // Corpus files may be absent on a machine without the shared folder.
    if (it == now.end()) {
      // Generated texts do not depend on the machine, so one that is recorded but not produced
      // means the generator has changed.
      EXPECT_TRUE(name.starts_with("corpus/")) << "missing generated text " << name;
      continue;
    }
    EXPECT_EQ(it->second, line.substr(tab + 1)) << name;
    ++compared;
    generated += name.starts_with("generated/");
  }
  // Catches generated texts with no recorded line, which the loop cannot see. With the present
  // loops both sides are 400 + 20 = 420.
  EXPECT_EQ(generated, generated_texts().size());
  EXPECT_GT(compared, 0u);
  // Shown as skipped (failures above still count) so that a run without the corpus says so.
  if (!fs::is_directory(fs::path(QV_CORPUS_DIR))) {
    GTEST_SKIP() << "corpus absent: only the generated texts were compared";
  }
}

}  // namespace
}  // namespace scanner::normalize
