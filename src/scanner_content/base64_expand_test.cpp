/*
 * Runs expand_inline_base64_evals on whole texts and compares what comes back, where an expanded
 * call is replaced by its payload and a refused one stays byte for byte. The first tests fix which
 * spellings of a call are taken and how many nested layers are peeled. The later ones work near
 * the size limits, 999,999 bytes for an inflated payload and 16 MiB for the whole output, and fix
 * which calls win when not all of them fit.
 */
#include "scanner_content/base64_expand.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "tests/support/tesmira_writer.hpp"

namespace scanner::base64_expand {
namespace {

using test_support::base64_encode;

// compressBound gives room for the worst case, and compress2 sets `len` to the bytes really
// written, so the resize drops the unused tail. The result has the zlib header and Adler-32
// trailer that gzuncompress expects.
std::string zlib_compress(const std::string& in) {
  uLongf len = compressBound(in.size());
  std::string out(len, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(in.data()),
            in.size(), 9);
  out.resize(len);
  return out;
}

TEST(ExpandInlineBase64Evals, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::string b64 = base64_encode("echo 1;");  // ZWNobyAxOw==
  // Rows whose two texts are equal fix the shapes that must stay untouched. An expanded call takes
  // its own semicolon with it, since the payload brings one. In the last row the zlib header byte
  // 0x78, read as raw deflate, opens a stored block because its low three bits are 0; the length
  // check then fails and the call stays.
  const Case kCases[] = {
      {"no base64_decode", "<?php eval($x);", "<?php eval($x);"},
      {"plain call with semicolon", "<?php eval(base64_decode('" + b64 + "')); ?>",
       "<?php echo 1; ?>"},
      {"double quotes, no semicolon", "eval(base64_decode(\"" + b64 + "\"))X", "echo 1;X"},
      {"space after eval(", "eval( base64_decode('" + b64 + "'));",
       "eval( base64_decode('" + b64 + "'));"},
      {"space before quote", "eval(base64_decode( '" + b64 + "'));",
       "eval(base64_decode( '" + b64 + "'));"},
      {"ten characters", "eval(base64_decode('ZWNobyAxOw'));",
       "eval(base64_decode('ZWNobyAxOw'));"},
      {"eleven characters with repaired padding", "eval(base64_decode('ZWNobyAxOw='));", "echo 1;"},
      {"space inside literal", "eval(base64_decode('ZWNob yAxOw=='));",
       "eval(base64_decode('ZWNob yAxOw=='));"},
      {"dash inside literal", "eval(base64_decode('ZWNob-yAxOw=='));",
       "eval(base64_decode('ZWNob-yAxOw=='));"},
      {"missing closing quote", "eval(base64_decode('" + b64, "eval(base64_decode('" + b64},
      {"one closing parenthesis only", "eval(base64_decode('" + b64 + "');",
       "eval(base64_decode('" + b64 + "');"},
      {"malformed call before good one",
       "eval(base64_decode('x')); eval(base64_decode('" + b64 + "'));",
       "eval(base64_decode('x')); echo 1;"},
      {"two calls in one pass",
       "eval(base64_decode('" + b64 + "'));eval(base64_decode('" + b64 + "'));", "echo 1;echo 1;"},
      {"gzinflate",
       "eval(gzinflate(base64_decode('" + base64_encode(test_support::raw_deflate("echo 2;")) +
           "')));",
       "echo 2;"},
      {"gzuncompress",
       "eval(gzuncompress(base64_decode('" + base64_encode(zlib_compress("echo 3;")) + "')));",
       "echo 3;"},
      {"gzinflate over zlib data fails",
       "eval(gzinflate(base64_decode('" + base64_encode(zlib_compress("echo 3;")) + "')));",
       "eval(gzinflate(base64_decode('" + base64_encode(zlib_compress("echo 3;")) + "')));"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(expand_inline_base64_evals(c.input), c.expected) << c.name;
  }
}

TEST(ExpandInlineBase64Evals, NestedPayloadsUnwrapPerPassUpToTwenty) {
  std::string code = "echo 'core';";
  for (int i = 0; i < 3; ++i) code = "eval(base64_decode('" + base64_encode(code) + "'));";
  EXPECT_EQ(expand_inline_base64_evals(code), "echo 'core';");

  std::string deep = "echo 'x';";
  // Each round encodes the whole call of the round before, so the layers peel from the last one
  // added back to the first.
  for (int i = 0; i < 21; ++i) deep = "eval(base64_decode('" + base64_encode(deep) + "'));";
  std::string out = expand_inline_base64_evals(deep);
  // 20 passes peel 20 layers; one call remains.
  EXPECT_EQ(out.rfind("eval(base64_decode('", 0), 0u);
  // The layer left over is the innermost, so it must equal the core text wrapped exactly once.
  std::string once = "echo 'x';";
  once = "eval(base64_decode('" + base64_encode(once) + "'));";
  EXPECT_EQ(out, once);
}

TEST(ExpandInlineBase64Evals, InflatedPayloadBound) {
  // The two sizes stand on either side of the payload limit; one byte more and the call must come
  // back unchanged.
  for (size_t size : {size_t{999'999}, size_t{1'000'000}}) {
    std::string payload(size, 'a');
    std::string call = "eval(gzinflate(base64_decode('" +
                       base64_encode(test_support::raw_deflate(payload)) + "')));";
    std::string out = expand_inline_base64_evals(call);
    if (size == 999'999) {
      EXPECT_EQ(out, payload);
    } else {
      EXPECT_EQ(out, call);
    }
  }
}

TEST(ExpandInlineBase64Evals, PassExpandsTheCallsThatFitAndLeavesTheRest) {
  // Each call inflates to nearly the per-call bound; together they would pass the output
  // bound, so the ones that fit are expanded and the rest stay as calls.
  const std::string call = "eval(gzinflate(base64_decode('" +
                           base64_encode(test_support::raw_deflate(std::string(900'000, 'a'))) +
                           "')));";
  std::string text = "<?php ";
  for (int i = 0; i < 20; ++i) text += call;
  const std::string out = expand_inline_base64_evals(text);
  EXPECT_LE(out.size(), size_t{16} << 20);
  // The limit is 16,777,216 bytes: 18 payloads take 16,200,000 and a nineteenth would make
  // 17,100,000. The 6 is the length of "<?php ", and the two calls left are the last in the text.
  EXPECT_EQ(out.find(call), 6u + 18u * 900'000u) << "18 expanded, then the calls left";
  EXPECT_EQ(out.substr(6u + 18u * 900'000u), call + call);
  // A handful of them still expands.
  std::string few = call + call;
  EXPECT_EQ(expand_inline_base64_evals(few), std::string(1'800'000, 'a'));
}

TEST(ExpandInlineBase64Evals, PaddingCannotHideASmallPayload) {
  const std::string pad = "eval(gzinflate(base64_decode('" +
                          base64_encode(test_support::raw_deflate(std::string(999'999, ' '))) +
                          "')));";
  std::string text = "<?php ";
  // Sixteen paddings make 15,999,984 bytes and a seventeenth would pass 16 MiB. The payload stands
  // behind them all, so it must get its room whatever the paddings before it ask for.
  for (int i = 0; i < 17; ++i) text += pad;
  text += "eval(base64_decode('" + base64_encode("system($_GET['c']);") + "'));";
  const std::string out = expand_inline_base64_evals(text);
  EXPECT_NE(out.find("system($_GET['c']);"), std::string::npos);
  EXPECT_LE(out.size(), size_t{16} << 20);
}

TEST(ExpandInlineBase64Evals, DistinctPaddingLeavesOnlyTheLargestCall) {
  // Seventeen different paddings: the sixteen smallest fit beside the payload, the largest
  // (the first) stays a call.
  auto pad = [](size_t size) {
    return "eval(gzinflate(base64_decode('" +
           base64_encode(test_support::raw_deflate(std::string(size, ' '))) + "')));";
  };
  std::string text = "<?php ";
  // Sizes fall from 999,999 to 999,983. The sixteen smallest sum to 15,999,848, and the largest
  // stays a call although it comes first, so size decides and not position.
  for (size_t i = 0; i < 17; ++i) text += pad(999'999 - i);
  text += "eval(base64_decode('" + base64_encode("system($_GET['c']);") + "'));";
  std::string want = "<?php " + pad(999'999);
  for (size_t i = 1; i < 17; ++i) want += std::string(999'999 - i, ' ');
  want += "system($_GET['c']);";
  EXPECT_EQ(expand_inline_base64_evals(text), want);
}

TEST(ExpandInlineBase64Evals, ACallThatFailsOnlyWhenInflatedMakesRoomForTheRest) {
  // The smallest call reads well but carries a wrong checksum: taken first, it fails when
  // inflated, and the seventeen calls behind it then all fit.
  std::string bad = zlib_compress(std::string(700'000, 'b'));
  // The last byte belongs to the Adler-32 trailer. The deflate data stays intact, so
  // measure_deflate still reports 700,000 bytes and only inflating shows the damage.
  bad.back() = static_cast<char>(bad.back() ^ 1);
  const std::string bad_call = "eval(gzuncompress(base64_decode('" + base64_encode(bad) + "')));";
  const std::string good_call = "eval(gzuncompress(base64_decode('" +
                                base64_encode(zlib_compress(std::string(950'000, 'g'))) + "')));";
  std::string text = bad_call;
  for (int i = 0; i < 17; ++i) text += good_call;
  // The good calls need 16,150,000 bytes. With the 700,000 of the bad call still counted the sum
  // would be 16,850,000, over the limit, and one good call would be left behind.
  EXPECT_EQ(expand_inline_base64_evals(text), bad_call + std::string(17 * 950'000, 'g'));
}

TEST(ExpandInlineBase64Evals, CallsSeenAgainInLaterPassesGiveTheSameResult) {
  const std::string inner = "eval(base64_decode('" + base64_encode("echo 'in';") + "'));";
  const std::string corrupt =
      "eval(gzinflate(base64_decode('" + base64_encode("not deflate") + "')));";
  struct Case {
    const char* name;
    std::string input, expected;
  };
  // In the first row the first pass expands one copy of `inner` and uncovers another, which the
  // next pass must expand again. In the second, the corrupt call fails at its first block ('n' is
  // 0x6e, block type 3) and a second copy of it appears after one pass; both must stay.
  const Case kCases[] = {
      {"a payload holding the same call as its neighbour",
       inner + "eval(base64_decode('" + base64_encode(inner) + "'));", "echo 'in';echo 'in';"},
      {"a corrupt call stays in every pass",
       corrupt + "eval(base64_decode('" + base64_encode(inner + corrupt) + "'));",
       corrupt + "echo 'in';" + corrupt},
      {"repeated calls all expand", inner + inner + inner, "echo 'in';echo 'in';echo 'in';"},
  };
  for (const auto& c : kCases) EXPECT_EQ(expand_inline_base64_evals(c.input), c.expected) << c.name;
}

}  // namespace
}  // namespace scanner::base64_expand
