/*
 * Checks the goto untangler in two ways. Whole-script tests feed short PHP texts to `unwrap_goto`
 * and `unwrap_goto_in_functions` and mostly compare the output byte for byte, so blanks left
 * behind by removed labels and gotos count as part of the result. The hand-written scanners are
 * held against a slower reference, a PCRE2 expression or a plain rename loop, on chosen edge cases
 * and on pseudo-random texts. Seeds are constants, so a failing text comes back on the next run.
 * Further tests push long word runs, large blocks and a directory of sample files through the same
 * entry points.
 */
#include "deobfuscator/goto.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "deobfuscator/limits.hpp"
#include "deobfuscator_helpers/decode_ops.hpp"
#include "pcre2_utils/pcre2_utils.hpp"
#include "pcre2_utils/quick.hpp"
#include "utils/text.hpp"

namespace deobfuscator::goto_ {
namespace {

// The keyword needs no word boundary on its left, so "xgoto a" counts, and a blank at the very end
// is enough, so "goto " counts too. A vertical tab is not among the accepted separators, which is
// why "goto\va" gives 0.
TEST(CountGotos, NeedsWhiteSpaceAfterTheKeyword) {
  struct Case {
    std::string in;
    std::size_t n;
  } cases[] = {
      {"goto a;", 1}, {"GoTo\ta; goto\nb;", 2}, {"goto;", 0}, {"xgoto a", 1}, {"goto", 0},
      {"goto ", 1},   {"goto\va", 0},           {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(count_gotos(c.in), c.n) << c.in;
}

// The first jump skips a and lands on b, b leads back to a, and a leads on to c, so the blocks
// stored as a, b, c must come out as b, a, c. The expected text also fixes the line feed after
// "<?php" and the blank at the end.
TEST(UnwrapGoto, WalksTheChainInExecutionOrder) {
  EXPECT_EQ(unwrap_goto("<?php goto b; a: $x = 2; goto c; b: $x = 1; goto a; c: echo $x;"),
            "<?php\n$x = 1; $x = 2; echo $x; ");
}

// Jumps into if/else bodies and blocks: the blocks come out in the order PHP runs them (the
// text is only matched, so the braces left around them do not matter).
TEST(UnwrapGoto, JumpsIntoIfBodiesComeOutInRunOrder) {
  // Each program echoes single letters, so the order of the emitted blocks can be written as a
  // short string and compared with the output PHP would give, whatever braces surround the blocks.
  struct Case {
    std::string in;
    std::string echoes;  // what php8.2 prints for the program
  } const cases[] = {
      {"<?php goto b; if ($u) { b: echo 'B'; } echo 'C';", "BC"},
      {"<?php goto x; if ($u) { echo 'a'; if ($u) { x: echo 'X'; } echo 'Y'; } echo 'Z';", "XYZ"},
      {"<?php goto e; if ($t) { echo 'T'; } else { e: echo 'E'; } echo 'Z';", "EZ"},
      {"<?php $t = 1; goto k; { echo 'n'; k: echo 'K'; } echo 'Z';", "KZ"},
      {"<?php goto a; if ($u) { a: echo 'A'; goto z; } echo 'n'; z: echo 'Z';", "AZ"},
  };
  for (const auto& c : cases) {
    const std::string out = unwrap_goto(c.in);
    std::string echoes;
    // "echo '" is 6 bytes long, so p + 6 is the letter between the quotes. Resuming at p + 1 keeps
    // the search from finding the same echo again.
    for (std::size_t p = out.find("echo '"); p != std::string::npos; p = out.find("echo '", p + 1))
      echoes.push_back(out[p + 6]);
    // Both texts go into the message because the letters alone do not show which jump was followed
    // wrongly.
    EXPECT_EQ(echoes, c.echoes) << c.in << "\n" << out;
  }
}

// Each input breaks one condition for untangling, and the answer must then be the exact input,
// with no half-done rewriting in it. The last case meets its undefined label only after block b
// has been walked, so output already gathered has to be dropped as well.
TEST(UnwrapGoto, InputComesBackUnchanged) {
  const std::string many = [] {
    std::string s = "<?php $x = 1; a: ";
    // The `<=` makes the loop run kMaxGotoCount + 1 times, which puts the text just one goto over
    // the cap.
    for (std::size_t i = 0; i <= limits::kMaxGotoCount; ++i) s += "goto a; ";
    return s;
  }();
  // The padding alone is as long as the limit, so the script in front of it pushes the total past
  // it. With less padding this small script could be untangled and the case would prove nothing.
  const std::string huge = "<?php goto a; a: $x = 1;" + std::string(limits::kMaxGotoInputSize, ' ');
  const std::string cases[] = {
      "<?php $x = 1; echo $x;",                          // no goto
      many,                                              // too many gotos
      huge,                                              // too long
      "<?php goto a; A::b(); $x := 1;",                  // only :: and :=
      "<?php goto a; a: echo 1;",                        // no variable-like token
      "<?php goto a; a: $(1);",                          // "$(" is no variable
      "<?php goto zz; a: $x = 1; goto a;",               // undefined label
      "<?php goto b; b: $x = 1; goto nowhere; echo 2;",  // undefined label later in the walk
  };
  // Two of the inputs are built to exceed a cap, so only their first 80 bytes are printed on
  // failure.
  for (const auto& c : cases) EXPECT_EQ(unwrap_goto(c), c) << c.substr(0, 80);
}

// The expected strings are literal results, odd spacing included. "case 1: $u" becomes "case  $u"
// with two blanks, because "1:" is removed as a short label, while "http:" stays because "//"
// follows it. hex2bin("27") yields a single quote, which has to be escaped inside the new
// single-quoted literal. "\xe9" is one Latin-1 character and becomes the two UTF-8 bytes C3 A9,
// whereas bytes that are already UTF-8 must not be converted a second time.
TEST(UnwrapGoto, Rewrites) {
  struct Case {
    std::string name, in, out;
  } cases[] = {
      {"a loop is emitted once", "<?php goto a; a: $x = 1; goto a; goto b; b: echo $x;",
       "<?php\n$x = 1; echo $x; "},
      {"non-ASCII label gets an invented name", "<?php goto \xC3\xB1; \xC3\xB1: $x = 1; echo $x;",
       "<?php\n$x = 1; echo $x; "},
      {"bare if gets braces", "<?php goto s; s: $x = 1; if ($x) goto a; a: echo $x;",
       "<?php\n$x = 1; if ($x)  { echo $x; "},
      {"a brace before a goto is labelled once",
       "<?php goto s; s: if ($y) { $x = 1; } goto a; a: echo $x;",
       "<?php\nif ($y) { $x = 1;  } echo $x; "},
      {"short labels vanish but not before //",
       "<?php goto s; s: switch ($a) { case 1: $u = \"http://x\"; }",
       "<?php\nswitch ($a) { case  $u = \"http://x\"; } "},
      {"hex2bin and pack fold",
       "<?php goto s; s: $a = hex2bin('414243'); $b = pack(\"H*\", \"41\"); "
       "$c = pack(\"N\", \"41\"); $d = hex2bin(\"27\");",
       "<?php\n$a = 'ABC'; $b = 'A'; $c = pack(\"N\", \"41\"); $d = '\\''; "},
      {"hex2bin in capitals with double quotes, pack formats other than H* stay",
       "<?php goto s; s: $a = hex2bin('6162'); $b = HEX2BIN(\"6162\"); "
       "$c = pack(\"h*\", '6162'); $d = pack(\"A*\", '6162');",
       "<?php\n$a = 'ab'; $b = 'ab'; $c = pack(\"h*\", '6162'); $d = pack(\"A*\", '6162'); "},
      {"C escapes are resolved as Latin-1", "<?php goto s; s: $a = \"\\x41\\xe9\";",
       "<?php\n$a = \"A\xC3\xA9\"; "},
      {"UTF-8 text in the blocks is kept as it is",
       "<?php goto s; s: $a = \"\xD0\x9F\xC3\xB1\\x41\";",
       "<?php\n$a = \"\xD0\x9F\xC3\xB1"
       "A\"; "},
      {"text after the last walked block is dropped",
       "<?php goto a; b: $y = 2; a: $x = 1; goto c; c: echo $x; goto a; $dead = 1;",
       "<?php\n$x = 1; echo $x; "},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrap_goto(c.in), c.out) << c.name;
}

TEST(UnwrapGoto, ConditionalsBecomeStructuredText) {
  // The brace before "goto B;" gets an invented label, which makes the if/goto shape a
  // conditional: it is rewritten with the negated condition, and the walk follows the
  // else chain.
  const std::string in =
      "<?php goto L; L: if ($x > 1) { goto A; } goto B; A: echo 'big'; goto E; "
      "B: echo 'small'; goto E; E: $done = 1;";
  // With the condition negated, the body of the if is the path that starts at B: 'small', then the
  // jump to E and its assignment. Block A with 'big' is not emitted, and neither is a closing
  // brace.
  EXPECT_EQ(unwrap_goto(in), "<?php\nif (!($x > 1)) { echo 'small'; $done = 1; ");
  // An already negated condition loses its "!".
  const std::string neg = "<?php goto L; L: if (!$x) { goto A; } goto B; A: echo 1; B: $y = 2;";
  // The condition must read ($x), not (!(!$x)). As above, the text continues with block B, and A's
  // echo does not appear.
  EXPECT_EQ(unwrap_goto(neg), "<?php\nif ($x) { $y = 2; ");
}

TEST(UnwrapGotoInFunctions, ScopesAndFallbacks) {
  const std::string two = "<?php goto a; a: $x = 1; goto b; b: echo $x;";
  // The more-than-two rule holds for the whole-text step too: this script has exactly two gotos
  // and no function, and comes back as it was, although `unwrap_goto` itself accepts scripts with
  // a single goto.
  EXPECT_EQ(unwrap_goto_in_functions(two), two);
  const std::string three = "<?php goto b; a: $x = 2; goto c; b: $x = 1; goto a; c: echo $x;";
  // A third goto passes the threshold. With no function body to treat first, the result must equal
  // that of a direct `unwrap_goto` call.
  EXPECT_EQ(unwrap_goto_in_functions(three), unwrap_goto(three));

  // Each body is untangled on its own; a brace inside a string does not end the body.
  const std::string fn =
      "<?php function f() { goto b; a: $s = '}'; goto c; b: $x = 1; goto a; c: return $x; }\n"
      "echo f();";
  const std::string out = unwrap_goto_in_functions(fn);
  // The body of f holds three gotos, just enough for it to be untangled by itself. None may be
  // left over, neither in the body nor around it.
  EXPECT_EQ(out.find("goto"), std::string::npos) << out;
  EXPECT_NE(out.find("function f() {"), std::string::npos) << out;
  // Run order is b, a, c. Were the quoted brace taken for the end of the body, the scan would stop
  // inside block a and `return $x;` would not follow the assignment.
  EXPECT_NE(out.find("$x = 1; $s = '}'; return $x;"), std::string::npos) << out;
  // Code behind the closing brace must survive when the rewritten body is put back.
  EXPECT_NE(out.find("echo f();"), std::string::npos) << out;

  // Unbalanced input stops the function scan without losing text.
  const std::string open = "<?php function g() { goto a; a: $x = \"{ goto b; goto c; b: c:";
  // The body of g never closes, so there is no body to cut out. The three gotos still qualify the
  // text for the whole-text step, whose result is expected here.
  EXPECT_EQ(unwrap_goto_in_functions(open), unwrap_goto(open));
}

// The list includes the spots where a one-pass scan easily departs from the expression. In "2goto
// a;" the match starts at offset 1, inside a word, and in "goto_x: 1" the keyword is merely the
// start of a label. In "a::b" the first colon already completes a label, and a vertical tab counts
// as white space here, unlike in `count_gotos`.
TEST(FirstGotoOrLabel, StopsWhereTheLazyPrefixExpressionStops) {
  std::vector<std::string> texts = {"",
                                    "no labels here",
                                    "<?php goto a; a: echo 1;",
                                    "x = 1; lbl: y",
                                    "agoto x;",
                                    "GoTo\t\vabc;",
                                    "goto ;",
                                    "goto x",
                                    "a::b",
                                    "\xff\xfe goto z;",
                                    std::string(3000, 'w') + " end: ",
                                    "x goto  y; z:",
                                    "goto_x: 1",
                                    "2goto a;",
                                    "goto\n\nx\n;"};
  // Short random texts over the bytes that matter.
  const std::string alphabet = "goTO :;_a1 \t\n\x80";
  // A linear congruential generator: the unsigned product wraps at 2^32 by definition, so the
  // sequence is the same on every platform. The low bits of such a generator repeat after short
  // periods, hence the `>> 16` wherever a value is taken.
  std::uint32_t seed = 7;
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    seed = seed * 1103515245 + 12345;
    // Lengths run from 0 to 23. Texts this short over so few bytes often come close to a match or
    // contain one, and they stay readable in a failure message.
    const std::size_t len = (seed >> 16) % 24;
    for (std::size_t k = 0; k < len; ++k) {
      seed = seed * 1103515245 + 12345;
      t.push_back(alphabet[(seed >> 16) % alphabet.size()]);
    }
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    const auto m =
        pcre2_utils::quick::captures_with_offsets(R"((?msi)(.*?)(?:goto\s+\w+;|\w+:))", t);
    std::optional<std::size_t> want;
    // Group 1 is the lazy prefix, so its end is the start of the goto or label. Without a match
    // `want` stays empty, and the scanner must then return nothing as well.
    if (m && m->offsets.size() > 1 && m->offsets[1]) want = m->offsets[1]->second;
    EXPECT_EQ(first_goto_or_label(t), want) << t;
  }
  // A long run of word characters before the first label costs one pass.
  const std::string run = std::string(400'000, 'w') + " a: $x = 1; goto a;";
  // The word run fills offsets 0 to 399,999 and a blank follows at 400,000, so the label "a:"
  // starts at 400,001.
  EXPECT_EQ(first_goto_or_label(run), std::optional<std::size_t>(400'001));
}

// The 99-byte limit does not rule out longer labels: the expression may start in the middle of a
// word, so 150 word bytes before ":<?php" still match through the last 99. "a :<?php" fails
// because the colon must touch the label, while white space after the colon is allowed.
TEST(PhpOpenAfterLabel, StopsWhereTheLabelExpressionStops) {
  std::vector<std::string> texts = {"",
                                    "a:<?php",
                                    "a: \n <?PHP x",
                                    ":<?php",
                                    "a :<?php",
                                    "a:b:<?php",
                                    std::string(150, 'w') + ":<?php",
                                    "a:<?ph"};
  const std::string alphabet = "a_:<?phP \n\x80";
  std::uint32_t seed = 11;
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    seed = seed * 1103515245 + 12345;
    const std::size_t len = (seed >> 16) % 24;
    for (std::size_t k = 0; k < len; ++k) {
      seed = seed * 1103515245 + 12345;
      t.push_back(alphabet[(seed >> 16) % alphabet.size()]);
    }
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    const auto m = pcre2_utils::quick::captures_with_offsets(R"((?msi)\w{1,99}:\s*(<\?php))", t);
    std::optional<std::size_t> want;
    // This takes the start of group 1, the open tag itself, not the start of the match, which is
    // the label before it.
    if (m && m->offsets.size() > 1 && m->offsets[1]) want = m->offsets[1]->first;
    EXPECT_EQ(php_open_after_label(t), want) << t;
  }
}

// Random texts of up to `max_len` bytes over `alphabet`, from a fixed seed.
std::vector<std::string> random_texts(std::string_view alphabet, std::size_t count,
                                      std::size_t max_len, std::uint32_t seed) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string t;
    seed = seed * 1103515245 + 12345;
    // The + 1 makes `max_len` itself a possible length. It also keeps the divisor above zero when
    // `max_len` is 0.
    const std::size_t len = (seed >> 16) % (max_len + 1);
    for (std::size_t k = 0; k < len; ++k) {
      seed = seed * 1103515245 + 12345;
      t.push_back(alphabet[(seed >> 16) % alphabet.size()]);
    }
    out.push_back(std::move(t));
  }
  return out;
}

// A label longer than 20 bytes loses just its tail: with 25 word bytes before the colon, the first
// start that can reach the colon is offset 5, so five bytes remain. A single slash after the colon
// does not protect a label, only two do. Bytes of UTF-8 letters are not word bytes, so the
// accented letter before "a:" stays.
TEST(StripShortLabels, RemovesWhatTheLabelExpressionRemoves) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a: b", " b"},
      {"case 1: x", "case  x"},
      {"http://x a:", "http://x "},
      {"a:/ b:/", "/ /"},
      {"a:b:c", "c"},
      {"a::b", ":b"},
      {std::string(25, 'w') + ":", std::string(5, 'w')},
      {"\xC3\xA9"
       "a: \xC3\xA9",
       "\xC3\xA9 \xC3\xA9"},
      {"x:/", "/"},
      {"x://", "x://"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_short_labels(c.in), c.out) << c.in;

  std::vector<std::string> texts = random_texts("ab_1 :/\n\xC3\xA9\x80", 3000, 40, 5);
  // Two limits in one text: the 30-byte word keeps its first 10 bytes, the 19-byte word stays
  // whole because "//" follows its colon, and "u:" right after the slashes is removed.
  texts.push_back(std::string(30, 'w') + ":" + std::string(19, 'v') + "://" + "u:");
  for (const auto& t : texts) {
    EXPECT_EQ(strip_short_labels(t),
              pcre2_utils::quick::replace_all_str(R"((?msi)\w{1,20}:(?!//))", t, ""))
        << t;
  }
}

TEST(RenameStrangeLabels, GivesWhatRenamingOneByOneGives) {
  // Rename by rename, as the untangler's first stage describes it.
  auto one_by_one = [](std::string w, const std::vector<std::pair<std::string, std::string>>& r) {
    // Scans once from left to right and never looks again at text it has just inserted. `from`
    // cannot be empty, since the callers always add a colon or "goto " and a semicolon, so the
    // loop moves forward on each hit.
    auto replace_all = [](std::string& s, const std::string& from, const std::string& to) {
      std::string out;
      std::size_t pos = 0;
      for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, pos)) {
        out.append(s, pos, p - pos).append(to);
        pos = p + from.size();
      }
      s = out.append(s, pos, std::string::npos);
    };
    // The order inside a step matters: gotos first, then labels, and the next rename sees the
    // outcome of both. That lets one rename create or destroy targets for a later one, which the
    // single pass has to reproduce.
    for (const auto& [old_label, new_label] : r) {
      replace_all(w, "goto " + old_label + ";", "goto " + new_label + "; ");
      replace_all(w, old_label + ":", new_label + ":");
    }
    return w;
  };
  // "#:" also occurs inside "!#:". As the longer label is renamed first, no stray "#:" is left
  // there for the second rename to take.
  EXPECT_EQ(rename_strange_labels("goto !#; !#: $x; #: goto #;", {{"!#", "n1"}, {"#", "n2"}}),
            "goto n1;  n1: $x; n2: goto n2; ");
  // "!:" lies inside "#!:": the first rename takes it, and the second finds no "#!:" left.
  EXPECT_EQ(rename_strange_labels("goto !; goto #!; #!: !:", {{"!", "n1"}, {"#!", "n2"}}),
            "goto n1;  goto n2;  #n1: n1:");
  EXPECT_EQ(rename_strange_labels("goto #!; goto !; #!: !:", {{"#!", "n1"}, {"!", "n2"}}),
            "goto n1;  goto n2;  n1: n2:");
  // Renames that form new targets: "#:" becomes "n1:", whose colon starts ":!:"; "goto !;"
  // becomes "goto n1; ", whose blank starts " :".
  const std::pair<std::string, std::vector<std::pair<std::string, std::string>>> forming[] = {
      {"#:!: goto #; goto :!;", {{"#", "n1"}, {":!", "n2"}}},
      {"#:!: goto #; goto :!;", {{":!", "n1"}, {"#", "n2"}}},
      {"goto !;: goto  ;", {{"!", "n1"}, {" ", "n2"}}},
      {"#:!:!: #:", {{"#", "n1"}, {":!", "n2"}, {":!:!", "n3"}}},
  };
  for (const auto& [text, renames] : forming) {
    EXPECT_EQ(rename_strange_labels(text, renames), one_by_one(text, renames)) << text;
  }
  // Spelled out so that the result does not rest on the reference loop alone. The first rename
  // turns "#:!:" into "n1:!:", the second finds ":!:" in that and replaces it with "n2:", which
  // leaves "n1n2:".
  EXPECT_EQ(rename_strange_labels("#:!: goto #; goto :!;", {{"#", "n1"}, {":!", "n2"}}),
            "n1n2: goto n1;  goto n2; ");
  std::uint32_t seed = 13;
  auto next = [&seed] {
    seed = seed * 1103515245 + 12345;
    return seed >> 16;
  };
  // Blank and colon must stay the last two bytes, because the loop below leaves them out by
  // shortening the range by 2. The two bytes of the accented letter are drawn separately, so
  // labels may hold half a character.
  const std::string label_bytes = "!#%-\xC3\xB1\t :";
  const std::string pieces[] = {"goto ", ";", ":", " ",        "\t", "!",
                                "#",     "%", "-", "\xC3\xB1", "a",  "$x"};
  std::size_t checked = 0;
  for (int i = 0; i < 4000; ++i) {
    std::vector<std::pair<std::string, std::string>> renames;
    const std::size_t count = 1 + next() % 4;
    for (std::size_t k = 0; k < count; ++k) {
      std::string label;
      // Mostly labels without blanks or colons, as real ones are; some with them, which may
      // take the one-by-one way.
      const std::size_t kinds = i % 4 == 0 ? label_bytes.size() : label_bytes.size() - 2;
      for (std::size_t len = 1 + next() % 3; len > 0; --len) label += label_bytes[next() % kinds];
      bool repeated = false;
      for (const auto& r : renames) repeated = repeated || r.first == label;
      // A repeated old label is dropped, so the numbers in the new names may have gaps. The first
      // label drawn is always kept, so `renames` is never empty when the text below picks from it
      // with a remainder.
      if (!repeated) renames.emplace_back(label, "tmp_spec_label" + std::to_string(k + 1));
    }
    std::string text;
    for (std::size_t n = next() % 20; n > 0; --n) {
      // About a third of the pieces are complete uses of a listed label. The loose pieces supply
      // near misses and matches that form by chance across piece borders.
      if (next() % 3 == 0) {
        const auto& label = renames[next() % renames.size()].first;
        text += next() % 2 ? "goto " + label + ";" : label + ":";
      } else {
        text += pieces[next() % std::size(pieces)];
      }
    }
    EXPECT_EQ(rename_strange_labels(text, renames), one_by_one(text, renames)) << text;
    ++checked;
  }
  EXPECT_EQ(checked, 4000u);
  // Thousands of different labels cost one pass, not one per label.
  std::string many = "<?php $x = 1; ";
  std::vector<std::pair<std::string, std::string>> renames;
  // These 21 bytes give 441 two-byte labels, every ordered pair once. Colon, semicolon and blank
  // are absent, so no label can reach into the syntax around a neighbour.
  const std::string punct = "!#%&*+,-./<=>?@[]^`|~";
  for (char a : punct) {
    for (char b : punct) {
      const std::string label = {a, b};
      many += "goto " + label + "; " + label + ": ";
      renames.emplace_back(label, "tmp_spec_label" + std::to_string(renames.size() + 1));
    }
  }
  EXPECT_EQ(rename_strange_labels(many, renames), one_by_one(many, renames));
}

TEST(FirstConditionalGoto, FindsWhatTheConditionalExpressionsFind) {
  // In both expressions group 2 is the parenthesised condition, and `(?2)` recurses into it to
  // accept nested pairs. A capture group added before it would shift the number and break the
  // recursion.
  const std::string bare = R"((?msi)\b(if\s*(\([^)(]*+(?:(?2)[^)(]*)*+\))\s*)(goto\s*\w+;))";
  const std::string cond =
      R"((?msi)\b(\w+):\s*if\s*(\([^)(]*+(?:(?2)[^)(]*)*+\))\s*\{\s*goto\s*(\w+);\s*()"
      R"(tmp_spec_label[0-9]+):\s*\}\s*goto\s*(\w+);)";
  // Near misses stand beside matches: "xif" has no word boundary before the keyword,
  // "tmp_spec_label:" lacks the digits an invented label must have, and the hundred open
  // parentheses never balance. "xL:" does match, since the label is the whole word.
  std::vector<std::string> texts = {
      "",
      "if ($x) goto a;",
      "xif ($x) goto a; if($y)goto b;",
      "IF (($a)(b)) goto c;",
      "if ($x goto a;",
      "L: if ($x) { goto A; tmp_spec_label1: } goto B;",
      "xL: if ($x) { goto A; tmp_spec_label1: } goto B;",
      "a b: IF(1){goto A;TMP_SPEC_LABEL22:}goto B;",
      "L: if ($x) { goto A; tmp_spec_label: } goto B;",
      std::string(5000, 'w') + " L:\n if (($x)) { goto A; tmp_spec_label7: } goto B;",
      "L: if (" + std::string(100, '(') + ") { goto A; tmp_spec_label1: } goto B;",
  };
  for (auto& t : random_texts("if(){};: gotoAL_tmp_spec_label12\n", 4000, 60, 9))
    texts.push_back(std::move(t));
  // Pieces of both shapes glued at random, so that whole matches occur.
  const std::vector<std::string> pieces = {"if ($x) goto A;",
                                           "L: if ($x) { goto A; tmp_spec_label3: } goto B;",
                                           "if",
                                           " ",
                                           "(",
                                           ")",
                                           "$x",
                                           "goto",
                                           " A;",
                                           "L:",
                                           "{",
                                           "}",
                                           "tmp_spec_label3:",
                                           "goto B;",
                                           "x",
                                           "\n"};
  std::uint32_t seed = 3;
  for (int i = 0; i < 4000; ++i) {
    std::string t;
    seed = seed * 1103515245 + 12345;
    const std::size_t n = (seed >> 16) % 16;
    for (std::size_t k = 0; k < n; ++k) {
      seed = seed * 1103515245 + 12345;
      t += pieces[(seed >> 16) % pieces.size()];
    }
    texts.push_back(t);
  }
  for (const bool labelled : {false, true}) {
    auto re = pcre2_utils::Pcre2Code::create(labelled ? cond : bare, false, false, false, false);
    ASSERT_TRUE(re.has_value());
    auto ctx = pcre2_utils::Pcre2MatchContext::for_deobfuscation();
    std::size_t found = 0;
    for (const auto& t : texts) {
      const auto m = re->captures_with_offsets_at(t, 0, ctx);
      // The outer optional is empty on a match error, the inner one when there is no match. An
      // error has to stop the test here, because `first_conditional_goto` returns nothing in both
      // cases and the comparison could not tell them apart.
      ASSERT_TRUE(m.has_value()) << t;
      std::optional<std::pair<std::size_t, std::size_t>> want;
      // Entry 0 is the span of the whole match, the same pair of start and end that the function
      // returns.
      if (*m && !(*m)->offsets.empty()) want = (*m)->offsets[0];
      found += want.has_value();
      EXPECT_EQ(first_conditional_goto(t, labelled), want) << labelled << " " << t;
    }
    // Two empty results also count as equal, so a generator that hardly ever built a conditional
    // would let the comparison pass without testing much. This demands more than 20 real matches
    // for each shape.
    EXPECT_GT(found, 20u) << labelled;
  }
}

TEST(UnwrapGoto, EachConditionalRewriteKeepsItsResult) {
  // Texts of random pieces that reach the back-edge loop, the do-while, the while with a
  // negated condition and the exit test, with the results the searches gave when they ran
  // over the whole text; the same texts behind a word run give the same results.
  const std::pair<std::string, std::string> cases[] = {
      {"<?php x_2: if (f($z)) { goto c1; } goto x_2;http://x } } x_2: a: goto a;\\x41$v = 2;b: ",
       "<?php\n} while (f($z)); "},
      {"<?php B:  B: goto c1;\ngoto c1;echo 'x';\nb: if (f($z)) { goto B; } goto b;echo "
       "'x';hex2bin('41')\n L: $w0 = 1; goto a; c1: $w0 = 1; goto a; b: $w2 = 1; goto a; "
       "Tmp_Spec_Label2: $w2 = 1; goto B; x_2: $w3 = 1; goto B; a: $w0 = 1; goto B; B: $w2 = 1; "
       "goto B; tmp_spec_label1: $w0 = 1;",
       "<?php\ndo { $w0 = 1; $w0 = 1; "},
      {"<?php { x_2: if (!$y) { goto x_2; } goto x_2;c1: Tmp_Spec_Label2: goto L; goto "
       "a;hex2bin('41')B: if (!(2)) { goto B; } goto L;a: if (!$y) { goto Tmp_Spec_Label2; } goto "
       "B;echo 'x';b:  b: goto c1; goto b;function f() { http://x if  ($x)  { goto a; }\ngoto b;{ "
       "{ http://x }  x_2: $w0 = 1; L: $w3 = 1;} Tmp_Spec_Label2: $w3 = 1; b: $w0 = 1; c1: $w2 = "
       "1; goto B; B: $w3 = 1; a: $w0 = 1;} tmp_spec_label1: $w0 = 1; goto a;",
       "<?php {\nif ($y) { $w3 = 1;}  $w3 = 1;  $w0 = 1;  $w2 = 1; if (!(2)) { do { } while (!$y); "
       " "},
      {"<?php if ($a > 1) goto x_2;{ { L:B: goto b;a: L:a:\ngoto L;a: goto a; goto B;a:  http://x "
       "{ c1: if (!$y) { goto B; } goto Tmp_Spec_Label2;GOTOa;a: goto a; goto L;b: goto a; goto "
       "Tmp_Spec_Label2;\n B: $w2 = 1;} L: $w1 = 1; tmp_spec_label1: $w3 = 1; goto a; "
       "Tmp_Spec_Label2: $w0 = 1; goto B; c1: $w2 = 1; x_2: $w2 = 1; a: $w1 = 1; goto a; b: $w1 = "
       "1;",
       "<?php if ($a > 1)  {\n$w2 = 1;  $w1 = 1;  } else { $w0 = 1; "},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(unwrap_goto(in), out) << in;
    const std::string run(5000, 'w');
    // `substr(6)` drops "<?php " with its blank, and the word run is put in its place, followed by
    // a blank so that it does not fuse with the script or become a label. A search that starts too
    // late or counts offsets from the wrong place would now give another result.
    const std::string behind = "<?php " + run + " " + in.substr(6);
    // Only the 5 bytes of "<?php" are cut here, because the byte after them differs between
    // results: a line feed in some, a blank in others. It has to reappear right after the run.
    const std::string want = "<?php " + run + out.substr(5);
    EXPECT_EQ(unwrap_goto(behind), want) << in;
  }
}

TEST(UnwrapGoto, LongLabelsInConditionalsKeepTheirResults) {
  // Both lengths are far above the 20 bytes at which `strip_short_labels` stops and the 99 of
  // `php_open_after_label`, so a length limit creeping into the conditional rewrites would show up
  // here.
  const std::string w(3000, 'w'), v(300, 'v');
  const std::pair<std::string, std::string> cases[] = {
      {"<?php goto " + w + "; " + w + ": if ($x) { goto a; } goto b; a: $y = 1; goto " + w +
           "; b: $z = 2;",
       "<?php\nif (!($x)) { $z = 2; "},
      {"<?php goto L; L: if ($x) { goto " + w + "; } goto b; " + w + ": $y = 1; goto L; b: $z = 2;",
       "<?php\nif (!($x)) { $z = 2; "},
      {"<?php goto L; L: if (!$x) { goto A; } goto " + v + "; A: " + v + ": goto L; " + v +
           ": $z = 2;",
       "<?php\nif ($x) { "},
      {"<?php goto " + v + "; " + v + ": if ($x) { goto a; } goto b; a: $y = 1; b: goto " + v +
           "; " + w + ": goto a;",
       "<?php\nif (!($x)) { $y = 1;  "},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unwrap_goto(in), out) << in.substr(0, 60);
}

TEST(UnwrapGoto, WalkOutputPastItsBoundLeavesTheTextAsItWas) {
  // A hundred labels in a row share one large block: each is emitted in full.
  std::string text = "<?php $a = 1; goto l0; ";
  for (int i = 0; i < 100; ++i) text += fmt::format("l{}: ", i);
  // The block is 120,000 bytes long and lies behind all hundred labels. Emitting it once per label
  // would turn roughly 120 KB of input into about 12 MB of output.
  for (int i = 0; i < 20'000; ++i) text += "$x=1;";
  // Together with the opening jump to l0, each label is the target of exactly one goto, so the
  // walk has a reason to visit every one of them.
  for (int i = 1; i < 100; ++i) text += " goto l" + std::to_string(i) + ";";
  EXPECT_EQ(unwrap_goto(text), text);
}

TEST(UnwrapGoto, CorpusFilesNeverCrash) {
  const std::filesystem::path root = QV_CORPUS_DIR;
  // A checkout without the sample files skips the test instead of failing it. A directory that
  // exists but holds no regular file does fail, through the count at the end.
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "corpus absent";
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    // The pipeline hands over text with invalid UTF-8 repaired.
    const std::string text = utils::utf8_lossy(ss.str());
    const std::string out = unwrap_goto_in_functions(text);
    // No exact output is known for these files, so the check is weak on purpose: a text with
    // content must not come back empty. An empty file is allowed to give an empty result.
    EXPECT_FALSE(out.empty() && !text.empty()) << e.path();
    ++files;
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace deobfuscator::goto_
