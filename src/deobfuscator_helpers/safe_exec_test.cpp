/*
 * Checks the safe functions mostly through execute_wrapper_core, with tables that pair a name and
 * its arguments with the expected result. Further tests cover the size bounds, the deadline inside
 * str_replace, the hand-over of other names to an installed library, and the trace line of a
 * failed base64 decode. Those last three set up a deadline, a library or a log sink, and each has
 * to be gone again before the next test runs.
 */
#include "deobfuscator_helpers/safe_exec.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "deobfuscator_helpers/limits.hpp"
#include "php_vm_builtins_hooks/deadline.hpp"
#include "php_vm_builtins_hooks/library.hpp"
#include "utils/log.hpp"

namespace deobfuscator::helpers::safe_exec {
namespace {

using namespace std::string_literals;
using Opt = std::optional<std::string>;

// Takes the arguments by value so that brace lists work in the rows; the span made from them is
// only used until the call returns, and the result owns its text.
Opt call(std::string_view name, std::vector<std::string> args) {
  return execute_wrapper_core(name, args);
}

// Separates the elements of an array text. Built from a count and a character because a plain "\0"
// literal would convert to an empty string.
const std::string NUL(1, '\0');

// The rows fix the order of the steps: white space is trimmed before '@' is dropped. "
// @@BASE64_Decode" therefore matches, while "@ base64_decode" keeps its inner space and finds
// nothing.
TEST(ConvertToSafeFunc, NormalisesCaseSpaceAndAtSigns) {
  struct Case {
    std::string in;
    std::optional<std::string_view> out;
  } cases[] = {
      {" @@BASE64_Decode", "base64_decode"},
      {"@ base64_decode", std::nullopt},
      {"\xC2\xA0strrev\xE3\x80\x80", "strrev"},   // Unicode white space at both ends
      {"CHUN\xE2\x84\xAA_SPLIT", "chunk_split"},  // Kelvin sign lowers to k
      {"\xC4\xB0NTVAL", std::nullopt},            // capital dotted I lowers to two characters
      {"ucwords", std::nullopt},
      {"", std::nullopt},
      {"strcmp", "strcmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_to_safe_func(c.in), c.out) << c.in;
  // Each canonical name must map to itself, so an entry added to the table is covered here without
  // a new row.
  for (auto name : SAFE_FUNCS) EXPECT_EQ(convert_to_safe_func(name), name);
}

// An `out` of nullopt means the call gave no result, which differs from an empty text: hex2bin of
// "zz" succeeds with "", hex2bin of "abc" fails.
struct CallCase {
  std::string name;
  std::vector<std::string> args;
  Opt out;
};

// All rows share one assertion, so the label with name and arguments is what identifies a failing
// row. EXPECT_EQ lets the remaining rows run.
void run_cases(const std::vector<CallCase>& cases) {
  for (const auto& c : cases) {
    std::string label = c.name;
    for (const auto& a : c.args) label += " [" + a + "]";
    EXPECT_EQ(call(c.name, c.args), c.out) << label;
  }
}

// Several rows show which view of a text a function reads. For "\xC3\xA9", one character,
// base64_encode takes the two UTF-8 bytes and gives "w6k=", whereas bin2hex takes the low 8 bits
// of the character and gives "e9". In the other direction a decoded byte FF comes back as the
// character U+00FF, written "\xC3\xBF".
TEST(ExecuteWrapperCore, DecodersAndEncoders) {
  run_cases({
      {"Base64_Decode", {"aGVsbG8="}, "hello"},
      {"base64_decode", {"aGVsbG8"}, "hello"},
      {"base64_decode", {"aGVs\nbG8="}, "hello"},
      {"base64_decode", {"aGVsbG8===="}, "hello"},
      {"base64_decode", {"a"}, std::nullopt},
      {"base64_decode", {""}, ""},
      {"base64_decode", {"QQ==QQ=="}, std::nullopt},
      {"base64_decode", {"/w=="}, "\xC3\xBF"},
      {"base64_decode", {"aGVsbG9="}, "hello"},  // non-zero unused bits accepted
      {"base64_encode", {"\xC3\xA9"}, "w6k="},
      {"base64_encode", {"hello"}, "aGVsbG8="},
      {"hex2bin", {"48 65 6c 6c 6f"}, "Hello"},
      {"hex2bin", {"abc"}, std::nullopt},
      {"hex2bin", {"zz"}, ""},
      {"hex2bin", {"ff"}, "\xC3\xBF"},
      {"bin2hex", {"AB"}, "4142"},
      {"bin2hex", {"\xC3\xA9"}, "e9"},
      {"bin2hex", {"\xC4\x80\xC3\xBF"}, "00ff"},
      {"convert_uudecode", {"begin 644 x\n#86)C\n`\nend"}, "abc"},
      {"convert_uudecode", {"#86)C\r\n#86)C"}, "abcabc"},
      {"convert_uudecode", {"#86)"}, ""},  // incomplete group ignored
      {"pack", {"H*", "414243"}, "ABC"},
      {"pack", {"H", "41"}, "A"},
      {"pack", {"h*", "414243"}, std::nullopt},
      {"unpack", {"H*", "ABC"}, std::nullopt},
      {"preg_replace", {"/a/", "b", "a"}, std::nullopt},
      {"urldecode", {"a+b%41"}, "a bA"},
      {"rawurldecode", {"a+b"}, "a b"},
      {"htmlspecialchars_decode", {"&amp;lt;&quot;&#039;&nbsp;"}, "<\"'&nbsp;"},
      {"html_entity_decode", {"&#65;&nbsp;"}, "A\xC2\xA0"},
      {"utf8_encode", {"\xC3\xA9"}, "\xC3\xA9"},
      {"utf8_decode", {"x"}, "x"},
      {"stripslashes", {"\\'a"}, "'a"},
      {"stripcslashes", {"\\x41"}, "A"},
      {"md5", {"abc"}, "900150983cd24fb0d6963f7d28e17f72"},
      {"sha1", {"abc"}, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"crc32", {"The quick brown fox jumped over the lazy dog."}, "2191738434"},
  });
}

// Edge cases worth knowing before changing a function: strtr pairs only as many characters as the
// shorter list has, so 'b' stays in "xbcxb". A substr start before the text is moved to its
// beginning, and a negative length that leaves nothing gives "". chr wraps modulo 256: 256 gives 0
// and -1 gives 255. str_pad of "ab" to 7 adds five characters and cuts the last "xy" short.
TEST(ExecuteWrapperCore, StringOperations) {
  // A trailing NUL counts as one more, empty element: "x" + NUL joined with "-" is "x-". array_map
  // fails as a whole when one element has no result. For sprintf, a placeholder without an
  // argument stays as written, and an unsupported one such as %05d leaves the whole format
  // untouched.
  run_cases({
      {"@@strrev", {"abc"}, "cba"},
      {"strrev", {"\xC2\xA9\xC3\x83"}, "\xC3\xA9"},  // reversed bytes C3 A9 are UTF-8
      {"str_rot13", {"Hello, World"}, "Uryyb, Jbeyq"},
      {"strtr", {"abcab", "ab", "x"}, "xbcxb"},
      {"strtr", {"aaa", "aa", "xy"}, "xxx"},  // first index wins
      {"substr", {"abcdef", "-2"}, "ef"},
      {"substr", {"abcdef", "1", "-1"}, "bcde"},
      {"substr", {"abc", "5"}, ""},
      {"substr", {"abc", "1", "x"}, "bc"},
      {"substr", {"abc"}, "abc"},
      {"substr", {"abc", "-9", "2"}, "ab"},
      {"substr", {"abc", "1", "-5"}, ""},
      {"substr", {"abc", "1", "99"}, "bc"},
      {"str_pad", {"5", "3", "0", "0"}, "005"},
      {"str_pad", {"ab", "7", "xy"}, "abxyxyx"},
      {"str_pad", {"abc", "2"}, "abc"},
      {"str_pad", {"a", "x"}, std::nullopt},
      {"str_pad", {"a", "3", ""}, "a"},
      {"str_pad", {"a", "3", "-", "2"}, "a"},
      {"chunk_split", {"abcd", "2", "|"}, "ab|cd|"},
      {"chunk_split", {"abc", "0"}, std::nullopt},
      {"chunk_split", {"abc", "2"}, "ab\r\nc\r\n"},
      {"chunk_split", {""}, ""},
      {"implode", {",", "a" + NUL + "b" + NUL + "c"}, "a,b,c"},
      {"implode", {"a" + NUL + "b"}, "ab"},
      {"join", {"-", "x" + NUL}, "x-"},
      {"explode", {",", "a,,b"}, "a" + NUL + NUL + "b"},
      {"explode", {"", "a"}, std::nullopt},
      {"array_reverse", {"a" + NUL + "b" + NUL}, NUL + "b" + NUL + "a"},
      {"array_map", {"strrev", "ab" + NUL + "cd"}, "ba" + NUL + "dc"},
      {"array_map", {"ucwords", "ab"}, std::nullopt},
      {"array_map", {"ord", "a" + NUL}, std::nullopt},  // the empty element has no ord
      {"array_map", {"array_map", "a"}, std::nullopt},
      {"strtolower", {"AbC\xC3\x89"}, "abc\xC3\x89"},  // only ASCII changes
      {"strtoupper", {"abc"}, "ABC"},
      {"ucfirst", {"abc"}, "Abc"},
      {"ucfirst", {""}, ""},
      {"lcfirst", {"ABC"}, "aBC"},
      {"strlen", {"a\xC3\xA9"}, "2"},
      {"ord", {""}, std::nullopt},
      {"ord", {"A"}, "65"},
      {"chr", {"65"}, "A"},
      {"chr", {"256"}, NUL},
      {"chr", {"-1"}, "\xC3\xBF"},
      {"chr", {"x"}, NUL},
      {"trim",
       {" \t\xC2\xA0"
        "a b\n"},
       "a b"},
      {"trim", {NUL + "a"}, NUL + "a"},
      {"ltrim", {"  a  "}, "a  "},
      {"rtrim", {"  a  "}, "  a"},
      {"strstr", {"abcabc", "ca"}, "cabc"},
      {"strstr", {"abc", "x"}, std::nullopt},
      {"strstr", {"abc", ""}, std::nullopt},
      {"stristr", {"HayStack", "st"}, "Stack"},
      {"str_ireplace", {"AB", "x", "abAB"}, "xx"},
      {"str_ireplace", {"", "x", "ab"}, "ab"},
      {"str_ireplace", {"\xC3\x89", "e", "\xC3\xA9t\xC3\x89"}, "ete"},
      {"str_ireplace", {"i", "_", "\xC4\xB0x"}, "_x"},  // never cuts a character
      {"strcmp", {"a", "b"}, "-1"},
      {"strcmp", {"b", "a"}, "1"},
      {"strcmp", {"a", "a"}, "0"},
      {"strcmp", {"a", "ab"}, "-1"},
      {"strcmp", {"\xC3\xA9", "z"}, "1"},
      {"str_replace", {"a", "bb", "aaa"}, "bbbbbb"},
      {"str_replace", {"", "x", "abc"}, "abc"},
      {"str_replace", {"ab", "", "xabyab"}, "xy"},
      {"str_repeat", {"ab", "3"}, "ababab"},
      {"str_repeat", {"ab", "100001"}, std::nullopt},
      {"str_repeat", {"ab", " 3"}, std::nullopt},
      {"str_repeat", {"ab", "0"}, ""},
      {"sprintf", {"%s-%d-%x%%", "a", "12", "255"}, "a-12-ff%"},
      {"sprintf", {"%d", "x"}, "0"},
      {"sprintf", {"%s %s", "a"}, "a %s"},
      {"sprintf", {"%x", "-1"}, "ffffffffffffffff"},
      {"sprintf", {"%05d|%s", "1", "2"}, "%05d|%s"},
      {"sprintf", {"100%", "a"}, "100%"},
      {"sprintf", {"%%s", "a"}, "%s"},
  });
  // The largest allowed count still works, 2 * 100000 bytes; the table above has 100001 refused.
  EXPECT_EQ(call("str_repeat", {"ab", "100000"})->size(), 200'000u);
}

// Negative numbers are shown as 64-bit two's complement: dechex of -1 is sixteen 'f', decoct a 1
// followed by 21 sevens. hexdec strips repeated prefixes, so "0x0x0X10" is read as "10", 16.
// intval cuts fractions towards zero and clamps to the signed 64-bit range, while text that is not
// wholly a number, like "12abc", gives 0. base_convert refuses digits outside the source base and
// values beyond 64 bits.
TEST(ExecuteWrapperCore, NumberConversions) {
  run_cases({
      {"hexdec", {" 0x1f "}, "31"},
      {"hexdec", {"0x0x0X10"}, "16"},
      {"hexdec", {"g"}, std::nullopt},
      {"octdec", {"17"}, "15"},
      {"octdec", {"8"}, std::nullopt},
      {"dechex", {"255"}, "ff"},
      {"dechex", {"-1"}, "ffffffffffffffff"},
      {"dechex", {"0x10"}, std::nullopt},
      {"dechex", {" 1"}, std::nullopt},
      {"decoct", {"8"}, "10"},
      {"decoct", {"-1"}, "1777777777777777777777"},
      {"base_convert", {"ff", "16", "2"}, "11111111"},
      {"base_convert", {"-ff", "16", "10"}, "-255"},
      {"base_convert", {"-ff", "16", "16"}, "ff"},
      {"base_convert", {"z", "37"}, std::nullopt},
      {"base_convert", {"12", "1"}, std::nullopt},
      {"base_convert", {"0", "10", "36"}, "0"},
      {"base_convert", {"35", "10", "36"}, "z"},
      {"base_convert", {"2", "2"}, std::nullopt},
      {"base_convert", {"99999999999999999999"}, std::nullopt},
      {"intval", {" 42 "}, "42"},
      {"intval", {"0x1A", "16"}, "26"},
      {"intval", {"012", "8"}, "10"},
      {"intval", {"1e3"}, "1000"},
      {"intval", {"abc"}, "0"},
      {"intval", {"12abc"}, "0"},
      {"intval", {"3.9"}, "3"},
      {"intval", {"-3.9"}, "-3"},
      {"intval", {"1e30"}, "9223372036854775807"},
      {"intval", {"-1e30"}, "-9223372036854775808"},
      {"intval", {"nan"}, "0"},
      {"intval", {"inf"}, "9223372036854775807"},
      {"intval", {"7", "x"}, "7"},
  });
}

// Running through the whole table makes sure that no function reads an argument that isn't there.
TEST(ExecuteWrapperCore, TooFewArgumentsGiveNoResult) {
  for (auto name : SAFE_FUNCS) EXPECT_EQ(call(name, {}), std::nullopt) << name;
  EXPECT_EQ(call("str_replace", {"a", "b"}), std::nullopt);
  EXPECT_EQ(call("str_repeat", {"a"}), std::nullopt);
  EXPECT_EQ(call("strcmp", {"a"}), std::nullopt);
}

// Each row would exceed 10 MiB. chunk_split puts 10 bytes after each of 2^20 characters, 11 MiB;
// 20 NULs are 21 empty elements with 20 separators of 1 MiB between them; base64 turns 8 MiB into
// 11184812 bytes. The array_map row has six results of 2 MiB, each within the bound, so it is
// their sum that must be checked. The str_pad length 2^64 - 1 would wrap if anything were added to
// it.
TEST(ExecuteWrapperCore, GrowingResultsAreBounded) {
  const std::string mib(1 << 20, 'x');
  const std::vector<CallCase> cases = {
      {"str_repeat", {mib, "100000"}, std::nullopt},
      {"str_pad", {"a", "99999999999999"}, std::nullopt},
      {"str_pad", {"a", "18446744073709551615", "ab"}, std::nullopt},
      {"chunk_split", {mib, "1", "----------"}, std::nullopt},
      {"implode", {mib, std::string(20, '\0')}, std::nullopt},
      {"str_replace", {"x", mib, std::string(20, 'x')}, std::nullopt},
      {"str_ireplace", {"x", mib, std::string(20, 'x')}, std::nullopt},
      {"sprintf",
       {"%s%s%s%s%s%s%s%s%s%s%s", mib, mib, mib, mib, mib, mib, mib, mib, mib, mib, mib},
       std::nullopt},
      {"bin2hex", {std::string(6 << 20, 'x')}, std::nullopt},
      {"base64_encode", {std::string(8 << 20, 'x')}, std::nullopt},
      {"array_map",
       {"bin2hex", mib + '\0' + mib + '\0' + mib + '\0' + mib + '\0' + mib + '\0' + mib},
       std::nullopt},
  };
  // Results are compared by presence only: printing megabytes helps nobody.
  for (const auto& c : cases) EXPECT_FALSE(call(c.name, c.args).has_value()) << c.name;
  // Right at the bound still works.
  const std::string ten(limits::kMaxResultSize / 10, 'y');
  // Ten times 1 MiB is exactly the bound, which is inclusive.
  EXPECT_EQ(call("str_repeat", {ten, "10"})->size(), limits::kMaxResultSize);
  // 5 MiB doubles to exactly the bound.
  EXPECT_EQ(call("bin2hex", {std::string(limits::kMaxResultSize / 2, 'x')})->size(),
            limits::kMaxResultSize);
}

TEST(StrReplace, StopsReplacingOnceTheDeadlineHasPassed) {
  // Long enough for deadline checks at 0, 4096 and 8192.
  const std::string subject(3 * limits::kDeadlineCheckInterval, 'a');
  {
    // Each deadline has its own block so that it ends before the next case starts.
    php_vm::builtins::ScopedVmDeadline past(php_vm::builtins::VmClock::now() -
                                            std::chrono::seconds(1));
    // Position 0 is checked first: the whole subject comes back unchanged.
    EXPECT_EQ(call("str_replace", {"a", "b", subject}), subject);
  }
  {
    php_vm::builtins::ScopedVmDeadline future(php_vm::builtins::VmClock::now() +
                                              std::chrono::hours(1));
    // A deadline that has not passed must not change the result, even across several check
    // positions.
    EXPECT_EQ(call("str_replace", {"a", "b", subject}), std::string(subject.size(), 'b'));
  }
  // Without a deadline, replacement runs to the end.
  EXPECT_EQ(call("str_replace", {"a", "b", "aa"}), "bb");
}

// Knows a single function and marks its answers with "Vm:", so a result shows whether it came from
// the library or from a safe function.
class FakeVm final : public php_vm::builtins::Library {
 public:
  void reset_run_state() const noexcept override {}
  void store_file_source(std::string_view) const override {}
  std::optional<std::string> execute(std::string_view name,
                                     std::span<const std::string> args) const override {
    if (name == "ucwords" && !args.empty()) return "Vm:" + args[0];
    return std::nullopt;
  }
};

TEST(ExecuteWrapper, OtherNamesGoToTheBuiltinLibrary) {
  const std::vector<std::string> args = {"ab"};
  EXPECT_EQ(execute_wrapper("ucwords", args), std::nullopt);  // nothing installed
  const FakeVm fake_vm;
  // Only a pointer to the local object is handed over, so it has to be uninstalled before the test
  // ends. The checks in between are EXPECT, not ASSERT, because an early return would skip that.
  php_vm::builtins::install_library(&fake_vm);
  EXPECT_EQ(execute_wrapper("ucwords", args), "Vm:ab");
  EXPECT_EQ(execute_wrapper("nl2br", args), std::nullopt);
  EXPECT_EQ(execute_wrapper("strrev", args), "ba");  // safe names never reach the library
  EXPECT_EQ(execute_wrapper("unpack", args), std::nullopt);
  php_vm::builtins::install_library(nullptr);
  // Confirms that uninstalling restores the initial behaviour.
  EXPECT_EQ(execute_wrapper("ucwords", args), std::nullopt);
}

TEST(Base64Decode, FailureIsLoggedAtTrace) {
  std::vector<std::string> lines;
  // The filter names a prefix of the logging target used by the decoders, which is enough to
  // enable their trace lines.
  utils::log::configure("quorvane::deobfuscator=trace", false);
  // Copies each line, since the sink only gets a view. The lambda refers to the local vector and
  // must not outlive it.
  utils::log::set_sink([&](utils::log::Level, std::string_view, std::string_view line) {
    lines.emplace_back(line);
  });
  EXPECT_EQ(base64_decode("a"), std::nullopt);
  // The sink and the filter are reset before the ASSERT below, which leaves the test at once on
  // failure and would otherwise leave them in place.
  utils::log::set_sink(nullptr);
  utils::log::configure("", false);
  // Guards the access to lines[0] and also requires that one failure logs exactly one line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("base64_decode failed: "), std::string::npos) << lines[0];
  // The second length is that of "a===", the input after its padding was rebuilt.
  EXPECT_NE(lines[0].find("input len=1, normalized len=4"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace deobfuscator::helpers::safe_exec
