// Calls whose result would outgrow every sane bound give false at once and build nothing.

#include <bzlib.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string_view>

#include "php_vm_builtins/builtins_testing.hpp"
#include "php_vm_builtins/limits.hpp"
#include "php_vm_builtins/registry.hpp"
#include "php_vm_builtins_hooks/deadline.hpp"
#include "php_vm_builtins_hooks/text_hook.hpp"
#include "utils/log.hpp"

namespace php_vm::builtins {
namespace {

using namespace testing;

// The rendered text keeps a refusal ("false") apart from a call that was not handled
// ("UNHANDLED"), and the tests below rely on that difference.
std::string call(const char* name, const std::vector<PhpValue>& args) {
  return render(BuiltinRegistry().call(name, args));
}

TEST(Bombs, GiveFalseAndTheProcessSurvives) {
  const BuiltinRegistry r;
  // str_repeat('x', 1 << 20) itself is refused: the count is above 100,000.
  EXPECT_EQ(render(r.call("str_repeat", std::vector<PhpValue>{S("x"), I(1 << 20)})), "false");
  // One MiB is harmless alone but grows past the bound in the rows below: three copies make 3 MiB,
  // and chunk_split with a 3-byte ending after each byte makes 4 MiB.
  const PhpValue mib = S(std::string(1u << 20, 'x'));
  // Just over half the limit, so anything that doubles it, such as inserting it into itself or
  // escaping each byte, must be refused.
  const std::string half_limit(MAX_STRING_RESULT_LEN / 2 + 1, 'a');

  PhpArray big;
  // 100,000 items of 32 bytes are 3,200,000 bytes before any separator is added, so join without a
  // separator has to fail too.
  for (int i = 0; i < 100'000; ++i) big.as_mut_map().push(S("0123456789abcdefghijklmnopqrstuv"));
  const PhpValue big_array(big);

  // Growth comes from different places in these rows: a huge count or width, repeated replacement,
  // escaping, or captures. In the preg rows nine nested groups plus the whole match each capture
  // the full MiB, about 10 MiB in all. The str_replace row with lists doubles twice, to 2 MiB and
  // then 4 MiB, so the size has to be checked after the first pair as well.
  struct Bomb {
    const char* name;
    std::vector<PhpValue> args;
  } const kBombs[] = {
      {"str_repeat", {mib, I(3)}},
      {"str_repeat", {S("ab"), I(INT64_MAX)}},
      {"str_pad", {S(""), I(int64_t{1} << 40)}},
      {"str_pad", {S("a"), I(INT64_MAX), S("xy"), I(2)}},
      {"sprintf", {S("%999999999s"), S("x")}},
      {"sprintf", {S("%.999999999f"), F(1.5)}},
      {"sprintf", {S("%s%s%s"), mib, mib, mib}},
      {"sprintf", {S("%'x2097153s"), S("")}},
      {"implode", {S(","), big_array}},
      {"join", {big_array}},
      {"chunk_split", {mib, I(1), S("abc")}},
      {"str_replace", {S("x"), S("xyz"), mib}},
      {"str_replace", {L({S("x"), S("y")}), L({S("yy"), S("zz")}), mib}},
      {"str_ireplace", {S("X"), S("xyz"), mib}},
      {"strtr", {mib, A({{S("x"), S("xyz")}})}},
      {"substr_replace", {S(half_limit), S(half_limit), I(0), I(0)}},
      {"ereg_replace", {S("x"), S("$0$0$0"), mib}},
      {"ereg_replace", {S("(x)"), S("$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1"), mib}},
      {"number_format", {F(1e300), I(2), S("."), S(half_limit)}},
      {"number_format", {F(1), I(int64_t{1} << 40)}},
      {"htmlspecialchars", {S(std::string(MAX_STRING_RESULT_LEN / 4, '<'))}},
      {"addcslashes", {S(half_limit), S("a")}},
      {"addslashes", {S(std::string(MAX_STRING_RESULT_LEN / 2 + 1, '\''))}},
      {"preg_quote", {S(std::string(MAX_STRING_RESULT_LEN / 2 + 1, '.'))}},
      {"preg_match", {S(fmt::format("/{}x*{}/", std::string(9, '('), std::string(9, ')'))), mib}},
      {"preg_match_all",
       {S(fmt::format("/{}x*{}/", std::string(9, '('), std::string(9, ')'))), mib}},
      {"gmdate", {S(std::string(MAX_STRING_RESULT_LEN / 4, 'U'))}},
      {"nl2br", {S(std::string(MAX_STRING_RESULT_LEN / 4, '\n'))}},
  };
  for (const Bomb& b : kBombs) {
    const std::string got = call(b.name, b.args);
    // Only the first 40 bytes are compared, so a builtin that does build its result fails with a
    // short message instead of printing megabytes.
    EXPECT_EQ(got.substr(0, 40), "false") << b.name << " gave " << got.size() << " bytes";
  }
}

// Searches that a naive scan would make quadratic stay linear.
TEST(Bombs, HostileNeedlesDoNotMakeSearchesQuadratic) {
  // The needle matches 2^20 bytes at each of the 2^20 possible starts and fails only on its final
  // "b". A naive scan would need about 2^40 comparisons.
  const std::string hay(1u << 21, 'a');
  const std::string needle = std::string(1u << 20, 'a') + "b";
  for (const char* name : {"strpos", "strrpos", "stripos", "strstr", "substr_count", "str_contains",
                           "explode", "str_replace", "str_ireplace"}) {
    std::vector<PhpValue> args = {S(hay), S(needle)};
    // explode takes the separator before the text, unlike the searches that take the haystack
    // first.
    if (std::string_view(name) == "explode") args = {S(needle), S(hay)};
    // Selects str_replace and str_ireplace, which take three arguments with the subject last;
    // str_contains has the prefix but not the suffix.
    if (std::string_view(name).starts_with("str_") && std::string_view(name).ends_with("replace")) {
      args = {S(needle), S("x"), S(hay)};
    }
    const auto r = BuiltinRegistry().call(name, args);
    // No time is asserted: a quadratic search would show up as a test that hardly ends. The answer
    // itself is not compared, only that there is one.
    EXPECT_TRUE(r.has_value()) << name;
  }
}

TEST(Bombs, ManyLongStrtrKeysStopAtTheDeadline) {
  PhpArray pairs;
  for (int i = 0; i < 2000; ++i) {
    // Keys have 501 to 2500 bytes, each of a different length, and each ends in a "b" that the
    // subject lacks. Every key therefore shares a long prefix with the text without ever matching.
    pairs.as_mut_map().set(value::PhpArrayKey::from_bytes(std::string(500 + i, 'a') + "b"), S("x"));
  }
  // With every budget at its maximum, the expired deadline is what is left to stop the call.
  value::ScopedRunBudget unlimited(SIZE_MAX, SIZE_MAX, SIZE_MAX);
  ScopedVmDeadline past(VmClock::now() - std::chrono::seconds(1));
  // strtr gives up with no answer at all here, whereas str_replace in the next test hands back its
  // subject.
  EXPECT_EQ(call("strtr", {S(std::string(1u << 20, 'a')), PhpValue(pairs)}), "UNHANDLED");
}

TEST(Bombs, ReplacementListsStopAtTheDeadline) {
  PhpArray searches;
  // None of "b0" to "b49999" occurs in a subject made of "a", so the work is purely one scan per
  // search string.
  for (int i = 0; i < 50'000; ++i) searches.as_mut_map().push(S(fmt::format("b{}", i)));
  const PhpValue subject = S(std::string(1u << 21, 'a'));
  ScopedVmDeadline past(VmClock::now() - std::chrono::seconds(1));
  const std::string got = call("str_replace", {PhpValue(searches), S("x"), subject});
  EXPECT_EQ(got.size(), (1u << 21) + 2);  // unchanged, quoted
}

TEST(Bombs, ArraysPastTheRunLimitAreNotBuilt) {
  // The second budget figure, 1000, is the one these calls run into: 5000 commas separate 5001
  // pieces.
  value::ScopedRunBudget budget(value::limits::kDefaultMaxStringSize, 1000, SIZE_MAX);
  const std::string commas(5000, ',');
  EXPECT_EQ(call("preg_split", {S("/,/"), S(commas)}), "false");
  EXPECT_EQ(call("preg_match_all", {S("/,/"), S(commas)}), "false");
  EXPECT_EQ(call("preg_split", {S("/,/"), S(",,")}), "[0=>'',1=>'',2=>'']");
  EXPECT_EQ(call("explode", {S(","), S(commas)}), "false");
  EXPECT_EQ(call("explode", {S(","), S(commas), I(2)}).substr(0, 16), "[0=>'',1=>',,,,,");
  // A negative limit drops pieces from the end, so 5001 - 4500 = 501 remain and the call fits. The
  // size that counts is that of the result, not of all the pieces in the input.
  EXPECT_EQ(call("explode", {S(","), S(commas), I(-4500)}).substr(0, 14), "[0=>'',1=>'',2");
  // 999 commas make exactly 1000 pieces, which shows that the bound itself is still allowed.
  EXPECT_EQ(call("explode", {S(","), S(std::string(999, ','))}).substr(0, 10), "[0=>'',1=>");
  EXPECT_EQ(call("str_split", {S(commas)}), "false");
  // Chunks of 5 bytes turn 5000 bytes into 1000 entries, again exactly at the bound.
  EXPECT_EQ(call("str_split", {S(commas), I(5)}).substr(0, 9), "[0=>',,,,");
  EXPECT_EQ(call("str_getcsv", {S(commas)}), "false");
  set_vm_deadline(std::nullopt);
  set_vm_file_source(std::string(5000, '\n'));
  // Past the bound, file answers with an empty array, not with false as the splitters do.
  EXPECT_EQ(call("file", {S("/tmp/file.php")}), "[]");
  set_vm_deadline(std::nullopt);
}

// Deflate of `data`: raw (window bits -15) or gzip (31).
std::string deflate_raw(const std::string& data, int window_bits = -15) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound needs the initialised stream. A buffer of that size lets a single deflate call
  // with Z_FINISH reach Z_STREAM_END, so no output loop is needed.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Bombs, ResultsOfTheSafeFunctionsAreBoundedToo) {
  const BuiltinRegistry r;
  // 4 MiB of zeros inflate past the result limit; 1 MiB inflates fine.
  const std::string big = deflate_raw(std::string(4u << 20, '\0'));
  EXPECT_EQ(render(r.call("gzinflate", std::vector<PhpValue>{S(big)})), "false");
  const std::string small = deflate_raw(std::string(1u << 20, 'z'));
  const auto inflated = r.call("gzinflate", std::vector<PhpValue>{S(small)});
  ASSERT_TRUE(inflated && inflated->is_string());
  EXPECT_EQ(inflated->string_if()->size(), 1u << 20);
  // The same for gzip members, also exactly at the limit.
  const std::string gz_big = deflate_raw(std::string(4u << 20, '\0'), 31);
  EXPECT_EQ(render(r.call("gzdecode", std::vector<PhpValue>{S(gz_big)})), "false");
  // Data of exactly the limit must come back whole, so the bound is inclusive.
  const std::string gz_at = deflate_raw(std::string(MAX_STRING_RESULT_LEN, '\xff'), 31);
  const auto at_limit = r.call("gzdecode", std::vector<PhpValue>{S(gz_at)});
  ASSERT_TRUE(at_limit && at_limit->is_string());
  EXPECT_EQ(at_limit->string_if()->size(), MAX_STRING_RESULT_LEN);
  EXPECT_EQ(render(r.call("gzinflate", std::vector<PhpValue>{})), "false");
  // Bad input gives false as well, so false alone can't show that the size bound was the cause;
  // the log check in the last test settles that.
  EXPECT_EQ(render(r.call("gzdecode", std::vector<PhpValue>{S("not gzip")})), "false");
}

std::string bzip(const std::string& data) {
  std::string out(data.size() + data.size() / 100 + 1600, '\0');
  // The length goes in as the buffer's capacity and comes back as the compressed size, which then
  // trims the string.
  auto len = static_cast<unsigned>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                     static_cast<unsigned>(data.size()), 9, 0, 0),
            BZ_OK);
  out.resize(len);
  return out;
}

// Every decompressor of the fallback stops inflating at the result limit; the limit named in
// the abort line shows that the 100 MiB the safe table allows was never reached for.
TEST(Bombs, DecompressorsStopInflatingAtTheResultLimit) {
  const BuiltinRegistry r;
  const std::string zeros(4u << 20, '\0');
  const std::string at_limit(MAX_STRING_RESULT_LEN, '\xff');
  // Each format gets one stream that inflates to 4 MiB and one that inflates to exactly the limit,
  // so a bound that is off by one in either direction is more likely to be caught.
  struct Case {
    const char* name;
    std::string big;
    std::string exact;
  } cases[] = {
      {"gzinflate", deflate_raw(zeros), deflate_raw(at_limit)},
      {"gzdecode", deflate_raw(zeros, 31), deflate_raw(at_limit, 31)},
      {"gzuncompress", deflate_raw(zeros, 15), deflate_raw(at_limit, 15)},
      {"bzdecompress", bzip(zeros), bzip(at_limit)},
  };
  std::vector<std::string> lines;
  utils::log::configure("quorvane::deobfuscator=warn", false);
  utils::log::set_sink([&lines](utils::log::Level, std::string_view, std::string_view line) {
    lines.emplace_back(line);
  });
  for (const Case& c : cases) {
    // Lines from the previous case, or from the calls before it, must not satisfy this one's
    // search.
    lines.clear();
    EXPECT_EQ(render(r.call(c.name, std::vector<PhpValue>{S(c.big)})), "false") << c.name;
    // Both fragments have to be in the same line. The text between them is left open, so the test
    // does not depend on how many bytes had been produced when inflation stopped.
    const std::string what = std::string(c.name) + ": Decompression limit exceeded (";
    const std::string bound = " > " + std::to_string(MAX_STRING_RESULT_LEN) + " bytes)";
    bool seen = false;
    for (const std::string& l : lines)
      seen = seen || (l.find(what) != std::string::npos && l.find(bound) != std::string::npos);
    EXPECT_TRUE(seen) << c.name << ": " << (lines.empty() ? "no log line" : lines[0]);
    const auto out = r.call(c.name, std::vector<PhpValue>{S(c.exact)});
    ASSERT_TRUE(out && out->is_string()) << c.name;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of the full limit
    // size.
    EXPECT_TRUE(out->string_if()->view() == at_limit) << c.name;
  }
  utils::log::set_sink(nullptr);
  utils::log::configure("", false);
}

}  // namespace
}  // namespace php_vm::builtins
