#include "signatures/compiler.hpp"

#include <gtest/gtest.h>

#include "pcre2_utils/limits.hpp"

namespace signatures::compiler {
namespace {

bool matches(const pcre2_utils::SharedCode& re, std::string_view subject) {
  auto ctx = pcre2_utils::Pcre2MatchContext::for_deobfuscation();
  auto r = re->is_match(subject, ctx);
  return r && *r;
}

TEST(CompileTesmiraPattern, DelimitersAndFlags) {
  struct Case {
    const char* text;
    const char* subject;
    bool matches;
  } const kCases[] = {
      // Empty options: caseless, multi-line and dot-all, like a bare text.
      {"~abc~", "ABC", true},
      {"~a.c~", "a\nc", true},
      {"abc", "xABCx", true},
      // "i" only: case-insensitive, "." does not take a newline.
      {"~abc~i", "ABC", true},
      {"~a.c~i", "a\nc", false},
      // "ms": case-sensitive.
      {"~abc~ms", "ABC", false},
      {"~a.c~ms", "a\nc", true},
      {"~^b~m", "a\nb", true},
      // A letter outside the set makes the text bare: tildes are part of the expression.
      {"~abc~q", "~ABC~Q", true},
      {"~abc~q", "abc", false},
      // A repeated delimiter makes the text bare.
      {"~~abc~i", "~~ABC~I", true},
      // The last delimiter counts.
      {"/a/b/i", "A/B", true},
      // "n" is accepted and has no effect: all three options off.
      {"~abc~n", "ABC", false},
      {"#x#U", "x", true},
  };
  for (const auto& c : kCases) {
    auto re = compile_tesmira_pattern_impl(c.text);
    ASSERT_TRUE(re.has_value()) << c.text;
    EXPECT_EQ(matches(*re, c.subject), c.matches) << c.text << " on " << c.subject;
  }
}

TEST(CompileTesmiraPattern, Errors) {
  EXPECT_EQ(compile_tesmira_pattern_impl("").error().message, "Empty pattern");
  auto bad = compile_tesmira_pattern_impl("~ab(~i");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error().chain().rfind("Failed to compile pattern: PCRE2 compile error at offset ", 0), 0u)
      << bad.error().chain();
}

TEST(CompileSignatureWithId, PlacesTheMarker) {
  auto ctx = pcre2_utils::Pcre2MatchContext::for_deobfuscation();
  struct Case {
    const char* text;
    const char* subject;
    bool matches;
  } const kCases[] = {
      {"~abc~i", "ABC", true},     // marker before the last delimiter keeps the flags
      {"abc", "abc", true},        // bare: marker appended
      {"~abc~n", "~abc~n", true},  // "n" is not a marker flag: appended, then bare
      {"~abc~n", "abc", false},
  };
  for (const auto& c : kCases) {
    auto sig = compile_signature_with_id(c.text, 7, std::nullopt, kCategoryJsMalware);
    ASSERT_TRUE(sig.has_value()) << c.text;
    EXPECT_EQ(sig->pattern, c.text);
    EXPECT_EQ(sig->name, "unknown");
    EXPECT_EQ(sig->id, 7u);
    EXPECT_EQ(sig->category, kCategoryJsMalware);
    EXPECT_TRUE(sig->group_ids.empty());
    auto g = sig->regex->find_with_captured_groups(c.subject, ctx);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->has_value(), c.matches) << c.text;
    if (c.matches) {
      EXPECT_EQ((*g)->groups, std::vector<uint32_t>{1}) << c.text;
    }
  }
}

TEST(CompileSignatureWithId, EmptyExpressionIsTheMarkerAlone) {
  auto sig = compile_signature_with_id("", 9, std::string("Named"), 0);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->name, "Named");
  EXPECT_TRUE(matches(sig->regex, ""));
  EXPECT_TRUE(matches(sig->regex, "anything"));
}

TEST(CompilePatternsWithIds, IdsAreCrcAndFailuresAreDropped) {
  const std::vector<std::string> texts = {"~first~i", "~bro(ken~i", "~second~"};
  auto sigs = compile_patterns_with_ids(texts, kCategoryPhishing);
  ASSERT_EQ(sigs.size(), 2u);
  EXPECT_EQ(sigs[0].id, crc32("~first~i"));
  EXPECT_EQ(sigs[1].pattern, "~second~");
  EXPECT_EQ(sigs[1].category, kCategoryPhishing);
}

TEST(Crc32, StandardCheckValue) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32(""), 0u);
}

}  // namespace
}  // namespace signatures::compiler
