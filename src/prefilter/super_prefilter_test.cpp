/*
 * Builds prefilters from short regex lists and checks which signatures remain candidates for a
 * text, what the build logs, and how the automaton copes with nested and parallel searches. The
 * engine tests turn patterns into sections with section() and read the answers back with
 * set_bits(). The automaton tests skip the engine and collect ids with found(), where an id is the
 * position of a literal in the list given to build.
 */
#include "prefilter/super_prefilter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/support/log_capture.hpp"

namespace prefilter::super_prefilter {
namespace {

using signatures::compiler::CompiledSignature;

// Fills in just the pattern, which is what the prefilter draws its literals from. The place of a
// pattern in the list is the signature index that set_bits reports later.
Section section(std::initializer_list<const char*> patterns) {
  Section s;
  for (const char* p : patterns) {
    CompiledSignature c;
    c.pattern = p;
    s.push_back(std::move(c));
  }
  return s;
}

// Gives the indexes in ascending order, so a whole bit set can be compared with a list such as {1,
// 3}.
std::vector<size_t> set_bits(const BitSet& b) {
  std::vector<size_t> out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i]) out.push_back(i);
  }
  return out;
}

using Idx = std::vector<size_t>;

TEST(SuperPrefilter, CandidatesPerText) {
  // Signature 1 has no fixed text and so is a candidate for every input, which is why each
  // expected PHP list below contains 1.
  const Section php = section(
      {"~evil_func\\(~msi", "~[a-z]+~msi", "~shared_word~msi", "~(?:abcdefg|bcdefgh)x~msi"});
  const Section js = section({"~shared_word~msi", "~document\\.wr~msi"});
  const Section sus = section({});
  const Section cron = section({"~wget_cmd~msi"});
  // The capture has to exist before build, which writes the line that is checked.
  test_support::LogCapture logs("quorvane=info");
  auto e = SuperPrefilterEngine::build(php, js, sus, cron);
  ASSERT_TRUE(e.has_value());
  // The six are evil_func(, shared_word, abcdefg, bcdefgh, document.wr and wget_cmd; shared_word
  // stands in two sections but counts once.
  EXPECT_TRUE(logs.contains(
      "SuperPrefilterEngine built: 6 unique literals. PHP 1/4 always check, JS 0/2 always check, "
      "SUS 0/0 always check, CRON 0/1 always check"));
  struct Case {
    const char* text;
    Idx php, js, cron;
  };
  // The row "abcdefgh" lacks the x that signature 3 needs, yet 3 is expected: the prefilter
  // nominates signatures and does not run the regex.
  const Case cases[] = {
      {"", {1}, {}, {}},
      {"nothing to see", {1}, {}, {}},
      // ASCII-caseless, one id shared by two categories.
      {"SHARED_Word", {1, 2}, {0}, {}},
      {"EVIL_FUNC( document.WR", {0, 1}, {1}, {}},
      // Overlapping occurrences: both literals of one signature end inside each other.
      {"abcdefgh", {1, 3}, {}, {}},
      {"xx wget_cmd", {1}, {}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = (*e)->find_candidates(c.text);
    EXPECT_EQ(set_bits(r.php), c.php);
    EXPECT_EQ(set_bits(r.js), c.js);
    EXPECT_TRUE(set_bits(r.sus).empty());
    // A bit set is as long as its section, so the empty section gives no bits rather than cleared
    // ones.
    EXPECT_EQ(r.sus.size(), 0u);
    EXPECT_EQ(set_bits(r.cron), c.cron);
  }
}

TEST(SuperPrefilter, NonAsciiMatchesOnlyInTheSameCase) {
  auto e = SuperPrefilterEngine::build(section({"~\xC3\xA4pfel_x~msi"}), {}, {}, {});
  ASSERT_TRUE(e.has_value());
  // The bytes C3 A4 are a lowercase umlaut in UTF-8 and C3 84 its uppercase form. PFEL_X still
  // matches because its letters are ASCII, while the differing second byte in the next check
  // prevents a match.
  EXPECT_EQ(set_bits((*e)->find_candidates("\xC3\xA4PFEL_X").php), Idx{0});
  EXPECT_TRUE(set_bits((*e)->find_candidates("\xC3\x84pfel_x").php).empty());
}

TEST(SuperPrefilter, NoLiteralsAtAll) {
  auto e = SuperPrefilterEngine::build(section({"~.*~"}), {}, {}, {});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->unique_literals(), 0u);
  EXPECT_EQ(set_bits((*e)->find_candidates("anything").php), Idx{0});
}

TEST(SinglePrefilter, BuildLogLine) {
  // Without the automaton the figures, the line and the literal lists are the same.
  for (const bool with_automaton : {true, false}) {
    test_support::LogCapture logs("quorvane=info");
    // The literal abcd belongs to signatures 0 and 2 but is counted once, so abcd and efgh make
    // two unique literals. The pattern with a lone dot yields none.
    auto e = PrefilterEngine::build(section({"~abcd~", "~.~", "~abcd|efgh~"}), with_automaton);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(logs.contains(
        "PrefilterEngine built: 2 sigs with literals, 1 without (2 unique literals)"));
    // There is one fast_patterns slot per signature, but one literal_sigs list per unique literal.
    EXPECT_EQ(e->fast_patterns.size(), 3u);
    EXPECT_EQ(e->literal_sigs.size(), 2u);
    EXPECT_EQ(e->automaton != nullptr, with_automaton);
  }
}

}  // namespace
}  // namespace prefilter::super_prefilter

namespace prefilter {
namespace {

// Sorts the ids so that the tests do not depend on the order in which the hook is called.
std::vector<uint32_t> found(const LiteralAutomaton& a, std::string_view text) {
  std::vector<uint32_t> ids;
  a.for_each_found(text, [&](uint32_t id) { ids.push_back(id); });
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Each thread keeps a few scratch spaces between searches. More automatons than it keeps,
// built and dropped in turn (a new one may sit where an old one was), searches on many threads
// at once, and a search started from inside another's hook all find what they should.
TEST(LiteralAutomaton, SearchesWithTheThreadsKeptScratch) {
  using Ids = std::vector<uint32_t>;
  for (int round = 0; round < 10; ++round) {
    const std::string word = "word" + std::to_string(round);
    // The word changes each round, so a search still tied to the previous automaton would miss it:
    // word0 does not occur in the text of round 1.
    auto a = LiteralAutomaton::build({word, "other"});
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(found(**a, "xx " + word + " other"), (Ids{0, 1})) << round;
    EXPECT_EQ(found(**a, "nothing here"), Ids{}) << round;
  }

  auto outer = LiteralAutomaton::build({"alpha", "beta"});
  auto inner = LiteralAutomaton::build({"gamma"});
  ASSERT_TRUE(outer.has_value() && inner.has_value());
  std::vector<Ids> nested;
  (*outer)->for_each_found("alpha beta", [&](uint32_t) {
    // The outer search is still running here, so this one must not disturb the scratch space in
    // use.
    nested.push_back(found(**outer, "beta"));
    nested.push_back(found(**inner, "gamma"));
  });
  // The hook runs once for alpha and once for beta and stores two results each time; even places
  // come from outer, odd ones from inner.
  ASSERT_EQ(nested.size(), 4u);
  for (size_t i = 0; i < nested.size(); i += 2) {
    EXPECT_EQ(nested[i], Ids{1});
    EXPECT_EQ(nested[i + 1], Ids{0});
  }

  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Adding t puts neighbouring threads out of step: at i = 0 thread 0 expects a hit while
        // thread 1 expects none.
        const bool hit = (i + t) % 2 == 0;
        if (found(**outer, hit ? "..alpha.." : "..alp ha..") != (hit ? Ids{0} : Ids{})) ++wrong;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace prefilter
