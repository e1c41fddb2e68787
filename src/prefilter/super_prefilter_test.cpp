#include "prefilter/super_prefilter.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace prefilter::super_prefilter {
namespace {

using signatures::compiler::CompiledSignature;

Section section(std::initializer_list<const char*> patterns) {
  Section s;
  for (const char* p : patterns) {
    CompiledSignature c;
    c.pattern = p;
    s.push_back(std::move(c));
  }
  return s;
}

std::vector<size_t> set_bits(const BitSet& b) {
  std::vector<size_t> out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i]) out.push_back(i);
  }
  return out;
}

using Idx = std::vector<size_t>;

TEST(SuperPrefilter, CandidatesPerText) {
  const Section php = section(
      {"~evil_func\\(~msi", "~[a-z]+~msi", "~shared_word~msi", "~(?:abcdefg|bcdefgh)x~msi"});
  const Section js = section({"~shared_word~msi", "~document\\.wr~msi"});
  const Section sus = section({});
  const Section cron = section({"~wget_cmd~msi"});
  test_support::LogCapture logs("quorvane=info");
  auto e = SuperPrefilterEngine::build(php, js, sus, cron);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(logs.contains(
      "SuperPrefilterEngine built: 6 unique literals. PHP 1/4 always check, JS 0/2 always check, "
      "SUS 0/0 always check, CRON 0/1 always check"));
  struct Case {
    const char* text;
    Idx php, js, cron;
  };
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
    EXPECT_EQ(r.sus.size(), 0u);
    EXPECT_EQ(set_bits(r.cron), c.cron);
  }
}

TEST(SuperPrefilter, NonAsciiMatchesOnlyInTheSameCase) {
  auto e = SuperPrefilterEngine::build(section({"~\xC3\xA4pfel_x~msi"}), {}, {}, {});
  ASSERT_TRUE(e.has_value());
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
    auto e = PrefilterEngine::build(section({"~abcd~", "~.~", "~abcd|efgh~"}), with_automaton);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(logs.contains(
        "PrefilterEngine built: 2 sigs with literals, 1 without (2 unique literals)"));
    EXPECT_EQ(e->fast_patterns.size(), 3u);
    EXPECT_EQ(e->literal_sigs.size(), 2u);
    EXPECT_EQ(e->automaton != nullptr, with_automaton);
  }
}

}  // namespace
}  // namespace prefilter::super_prefilter
