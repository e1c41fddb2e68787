#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "utils/base64.hpp"
#include "utils/byte_scan.hpp"

namespace utils {
namespace {

using namespace std::string_literals;

TEST(StripBom, Cases) {
  struct Case {
    std::string in;
    std::string want;
    bool borrowed;
  };
  const Case kCases[] = {
      {"\xEF\xBB\xBF"
       "abc"s,
       "abc", true},
      {"\xEF\xBB\xBF"s, "", true},
      {"\xFF\xFE\x41\x00\x42\x00"s, "AB", false},
      {"\xFE\xFF\x00\x41\x00\x42"s, "AB", false},
      // Odd length: not UTF-16, mark kept.
      {"\xFF\xFE\x41\x00\x42"s, "\xFF\xFE\x41\x00\x42"s, true},
      // Too short to convert.
      {"\xFF\xFE"s, "\xFF\xFE"s, true},
      // Unpaired high surrogate (LE), returned unchanged with its mark.
      {"\xFF\xFE\x00\xD8\x41\x00"s, "\xFF\xFE\x00\xD8\x41\x00"s, true},
      // Unpaired low surrogate (BE).
      {"\xFE\xFF\xDC\x00\x00\x41"s, "\xFE\xFF\xDC\x00\x00\x41"s, true},
      // Surrogate pair U+1F600 and a two-byte character U+00E9.
      {"\xFF\xFE\x3D\xD8\x00\xDE\xE9\x00"s, "\xF0\x9F\x98\x80\xC3\xA9"s, false},
      {"plain"s, "plain", true},
      {""s, "", true},
  };
  for (const auto& c : kCases) {
    auto r = strip_bom_and_convert(c.in);
    EXPECT_EQ(std::string(r.view()), c.want);
    EXPECT_EQ(r.is_borrowed(), c.borrowed);
    if (r.is_borrowed()) {
      // A borrowed result points into the input: no copy was made.
      EXPECT_GE(r.view().data(), c.in.data());
      EXPECT_LE(r.view().data() + r.view().size(), c.in.data() + c.in.size());
    }
  }
}

TEST(NormalizeLineEndings, Cases) {
  struct Case {
    std::string in;
    std::string want;
    bool borrowed;
  };
  const Case kCases[] = {
      {"a\r\nb\rc\r", "a\nb\nc\n", false},
      {"a\nb", "a\nb", true},
      {"\r\r\n\n", "\n\n\n", false},
      {"\r", "\n", false},
      {"", "", true},
  };
  for (const auto& c : kCases) {
    auto r = normalize_line_endings(c.in);
    EXPECT_EQ(std::string(r.view()), c.want) << c.in;
    EXPECT_EQ(r.is_borrowed(), c.borrowed) << c.in;
  }
  const std::string in = "x\ny";
  EXPECT_EQ(normalize_line_endings(in).view().data(), in.data());
}

TEST(TrimUnicodeWhitespace, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r\v\fx", "x"},
      {"\xC2\xA0php\xE3\x80\x80", "php"},    // NBSP and ideographic space
      {"\xE2\x80\x83js\xE2\x80\xA8", "js"},  // em space, line separator
      {"\xC3\xA9", "\xC3\xA9"},              // é is not space
      {"\xFF ", "\xFF"},                     // invalid byte kept
      {"   ", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(trim_unicode_whitespace(c.in), c.want) << c.in;
    std::string in_place = c.in;
    trim_unicode_whitespace_in_place(in_place);
    EXPECT_EQ(in_place, c.want) << c.in;
  }
}

TEST(TrimUnicodeWhitespace, OneEndOnly) {
  struct Case {
    std::string in;
    std::string start;
    std::string end;
  };
  const Case kCases[] = {
      {" \xC2\xA0x\xE2\x80\xA8 "s, "x\xE2\x80\xA8 "s, " \xC2\xA0x"s},
      {"\xA0x\xA0"s, "\xA0x\xA0"s, "\xA0x\xA0"s},  // a stray continuation byte is not space
      {"\x85 "s, "\x85 "s, "\x85"s},
      {"\xE2\x80"s, "\xE2\x80"s, "\xE2\x80"s},  // truncated sequence kept
      {"", "", ""},
      {"\xE3\x80\x80"s, "", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(trim_unicode_whitespace_start(c.in), c.start) << c.in;
    EXPECT_EQ(trim_unicode_whitespace_end(c.in), c.end) << c.in;
  }
  EXPECT_TRUE(is_unicode_space(0x3000));
  EXPECT_FALSE(is_unicode_space(0x200B));  // zero-width space is not White_Space
}

TEST(ToLowerUnicode, Cases) {
  EXPECT_EQ(to_lower_unicode("PHP.Js"), "php.js");
  EXPECT_EQ(to_lower_unicode("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  EXPECT_EQ(to_lower_unicode("\xD0\x9F\xD0\xA5"), "\xD0\xBF\xD1\x85");    // ПХ
  EXPECT_EQ(to_lower_unicode("A\xFF"
                             "B"),
            "a\xFF"
            "b");
}

TEST(Utf8Lossy, TheThreeRepairs) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, maximal, per_byte, whole;
  };
  const Case kCases[] = {
      {"a\xFF"
       "b",
       "a" + r + "b", "a" + r + "b", "a" + r + "b"},
      {"\xE0\x80\x80"
       "x",
       r + r + r + "x", r + r + r + "x", r + "x"},  // overlong
      {"\xED\xA0\x80", r + r + r, r + r + r, r},    // surrogate
      {"\xE2\x82", r, r + r, r},                    // cut short
      {"\xC3\xA9\x80\x80", "\xC3\xA9" + r + r, "\xC3\xA9" + r + r, "\xC3\xA9" + r + r},
      {"\xF4\x90\x80\x80\x80", r + r + r + r + r, r + r + r + r + r, r + r},  // > U+10FFFF
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(utf8_lossy(c.in), c.maximal) << c.in;
    EXPECT_EQ(utf8_lossy(c.in, Utf8Repair::kPerByte), c.per_byte) << c.in;
    EXPECT_EQ(utf8_lossy(c.in, Utf8Repair::kWholeSequence), c.whole) << c.in;
    EXPECT_EQ(utf8_lossy_owned(std::string(c.in)), c.maximal) << c.in;
    EXPECT_EQ(utf8_lossy_owned(std::string(c.in), Utf8Repair::kPerByte), c.per_byte) << c.in;
    EXPECT_EQ(utf8_lossy_owned(std::string(c.in), Utf8Repair::kWholeSequence), c.whole) << c.in;
    EXPECT_EQ(utf8_lossy_size(c.in), c.maximal.size()) << c.in;
    EXPECT_EQ(utf8_lossy_size(c.in, Utf8Repair::kPerByte), c.per_byte.size()) << c.in;
  }
}

TEST(Utf8Lossy, OwnedValidTextKeepsItsBufferAndRepairedTextIsSizedExactly) {
  std::string valid(1 << 20, 'a');
  valid += "\xC3\xA9";
  const char* buffer = valid.data();
  const std::string same = utf8_lossy_owned(std::move(valid));
  EXPECT_EQ(same.data(), buffer);
  // Every byte replaced: three times the input, with no spare capacity left behind.
  const std::string binary(1 << 20, '\xFF');
  const std::string repaired = utf8_lossy(binary);
  EXPECT_EQ(repaired.size(), 3u << 20);
  EXPECT_EQ(repaired.capacity(), repaired.size());
  EXPECT_EQ(utf8_lossy_owned(std::string(binary)), repaired);
}

TEST(CollapseAsciiWhitespace, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {{"", ""},
                         {"a \t\n b", "a b"},
                         {"  x  ", " x "},
                         {"a\t\v\nb", "a b"},
                         {"abcdefghijkl   mnopqrstuvwxyz\t\t\t\t\t\t\t\t\t0123456789 ",
                          "abcdefghijkl mnopqrstuvwxyz 0123456789 "}};
  for (const Case& c : kCases) {
    EXPECT_EQ(collapse_ascii_whitespace(c.in), c.want) << c.in;
    std::string in_place = c.in;
    collapse_ascii_whitespace_in_place(in_place);
    EXPECT_EQ(in_place, c.want) << c.in;
  }
}

// The fold moves the text in stretches that lone spaces join, 16 bytes at a time where it can;
// over random texts, copied or in place, it must give what folding byte by byte gives.
TEST(CollapseAsciiWhitespace, MatchesTheByteRule) {
  auto reference = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      if (!is_ascii_space(s[i])) {
        out += s[i++];
        continue;
      }
      out += ' ';
      while (i < s.size() && is_ascii_space(s[i])) ++i;
    }
    return out;
  };
  std::mt19937 rng(21);
  const std::string_view kPieces[] = {
      "a", "@", " ", " ", "\t", "\n\r", "  ", "word", "0123456789abcdefghij"};
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    const int pieces = static_cast<int>(rng() % 60);
    for (int k = 0; k < pieces; ++k) in += kPieces[rng() % std::size(kPieces)];
    const std::string want = reference(in);
    ASSERT_EQ(collapse_ascii_whitespace(in), want) << debug_quoted(in);
    std::string in_place = in;
    collapse_ascii_whitespace_in_place(in_place);
    ASSERT_EQ(in_place, want) << debug_quoted(in);
  }
}

TEST(ReplaceAll, GrowingTextIsSizedExactly) {
  std::string text;
  for (int i = 0; i < 100'000; ++i) text += "<?php x;";
  const std::string out = replace_all(text, "<?php", "<?php ");
  EXPECT_EQ(out.size(), text.size() + 100'000);
  EXPECT_EQ(out.capacity(), out.size());
  EXPECT_EQ(out.substr(0, 16), "<?php  x;<?php  ");
}

TEST(ReplaceAll, OverlapsAndEmptyPattern) {
  EXPECT_EQ(replace_all("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("abc", "", "x"), "abc");
}

TEST(ErrnoText, MessageAndNumber) {
  EXPECT_EQ(errno_text(2), "No such file or directory (os error 2)");
}

TEST(ToLowerUnicode, FullFormAndInputOffsets) {
  // U+0130 is the one letter whose simple and full forms differ.
  EXPECT_EQ(to_lower_unicode("\xC4\xB0X"), "ix");
  EXPECT_EQ(to_lower_unicode("\xC4\xB0X", LowerCase::kFull), "i\xCC\x87x");
  std::vector<std::size_t> starts;
  EXPECT_EQ(to_lower_unicode("\xC4\xB0\xFFZ", LowerCase::kFull, &starts), "i\xCC\x87\xFFz");
  // Output bytes 0..2 come from the two-byte letter at 0, the stray byte from 2, 'z' from 3.
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 0, 0, 2, 3, 4}));
}

TEST(AsciiClasses, BlanksDigitsAndLowering) {
  // Over every byte: the blanks are PHP's five (no VT, no NUL), the digits '0'..'9'.
  std::string blanks, digits;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (is_blank(c)) blanks += c;
    if (is_digit(c)) digits += c;
  }
  EXPECT_EQ(blanks, "\t\n\f\r ");
  EXPECT_EQ(digits, "0123456789");
  EXPECT_EQ(ascii_lower(std::string_view("MiXeD Case_09\xC3\x89Z")), "mixed case_09\xC3\x89z");
  EXPECT_EQ(ascii_lower(std::string_view()), "");

  // Without capitals the text itself comes back and the storage is left alone.
  std::string storage = "untouched";
  const std::string_view plain = "already_lower\xC3\x89";
  EXPECT_EQ(ascii_lower_view(plain, storage).data(), plain.data());
  EXPECT_EQ(storage, "untouched");
  EXPECT_EQ(ascii_lower_view("StrRev", storage), "strrev");
  EXPECT_EQ(storage, "strrev");
}

// The fast validity check against decoding one sequence at a time, on random bytes drawn
// mostly from the lead and continuation ranges so that near-valid text is common.
TEST(Utf8Valid, AgreesWithTheDecoderOnRandomBytes) {
  const auto by_decoder = [](std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      if (decode_utf8_at(s, i) < 0) return false;
    }
    return true;
  };
  std::mt19937 rng(20261227);
  const unsigned char kPool[] = {'a',  0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4,
                                 0xF5, 0xFF, 0xBB, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kPool) - 1);
  std::uniform_int_distribution<int> len(0, 40);
  int valid = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string s(static_cast<std::size_t>(len(rng)), '\0');
    for (char& c : s) c = static_cast<char>(kPool[pick(rng)]);
    const bool want = by_decoder(s);
    valid += want;
    ASSERT_EQ(utf8_valid(s), want) << base64::encode(s);
  }
  EXPECT_GT(valid, 1000);  // the draw reaches valid multi-byte text, not only junk
}

TEST(Utf8SequenceLength, ValidAndMaximalIllFormedPrefix) {
  struct Case {
    std::string in;
    std::size_t len;
    std::size_t bad;  // only when len == 0
  };
  const Case kCases[] = {
      {"a", 1, 0},
      {"\xC3\xA9"s, 2, 0},
      {"\xE2\x82\xAC"s, 3, 0},
      {"\xF0\x9F\x98\x80"s, 4, 0},
      {"\xF4\x8F\xBF\xBF"s, 4, 0},  // U+10FFFF
      {"\x80"s, 0, 1},              // stray continuation byte
      {"\xC0\xAF"s, 0, 1},          // overlong lead
      {"\xE0\x80\x80"s, 0, 1},      // overlong: second byte out of range
      {"\xED\xA0\x80"s, 0, 1},      // surrogate
      {"\xF4\x90\x80\x80"s, 0, 1},  // above U+10FFFF
      {"\xF5\x80"s, 0, 1},
      {"\xE2\x82"s, 0, 2},      // truncated after one continuation
      {"\xF0\x9F\x98"s, 0, 3},  // truncated after two
      {"\xE2\x82x"s, 0, 2},     // broken by an ASCII byte
  };
  for (const auto& c : kCases) {
    std::size_t bad = 99;
    EXPECT_EQ(utf8_sequence_length(c.in, 0, &bad), c.len) << c.in;
    if (c.len == 0) {
      EXPECT_EQ(bad, c.bad) << c.in;
    }
    EXPECT_EQ(utf8_valid(c.in), c.len == c.in.size()) << c.in;
  }
}

TEST(Utf8Lossy, RepairModes) {
  struct Case {
    std::string in;
    std::string maximal;
    std::string per_byte;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case kCases[] = {
      {"", "", ""},
      {"plain \xC3\xA9"s, "plain \xC3\xA9"s, "plain \xC3\xA9"s},
      {"a\xE2\x82z"s, "a" + r + "z", "a" + r + r + "z"},
      {"\xF0\x9F\x98"s, r, r + r + r},
      {"\xFF\xFE"s, r + r, r + r},
      {"\xED\xA0\x80"s, r + r + r, r + r + r},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(utf8_lossy(c.in), c.maximal) << c.in;
    EXPECT_EQ(utf8_lossy(c.in, Utf8Repair::kPerByte), c.per_byte) << c.in;
    EXPECT_TRUE(utf8_valid(utf8_lossy(c.in)));
  }
}

TEST(FindAnyByte, FirstByteOfTheSet) {
  struct Case {
    std::string_view text, set;
    std::size_t want;
  };
  constexpr auto npos = std::string_view::npos;
  const Case kCases[] = {
      {"", "ab", npos},
      {"xyz", "", npos},
      {"xyz", "ab", npos},
      {"xaybz", "ba", 1},
      {"'q\"", "\"'", 0},
      {"abc\xFF", "\xFF", 3},
      {std::string_view("ab\0c", 4), std::string_view("\0", 1), 2},
      {"no dot+here", ".+", 6},
  };
  for (const auto& c : kCases) EXPECT_EQ(find_any_byte(c.text, c.set), c.want) << c.text;
}

// Every position of the hit inside or across eight- and sixteen-byte blocks, control bytes that are
// not white space (false alarms of the word test) before it, and the extra byte.
TEST(FindSpaceOr, FirstWhiteSpaceOrExtraByte) {
  for (std::size_t at = 0; at < 40; ++at) {
    for (const char hit : {' ', '\t', '\n', '\v', '\f', '\r', '@'}) {
      std::string s(at, 'x');
      if (at > 2) s[at / 2] = '\x01';
      if (at > 4) s[at - 1] = '\x80';
      s += hit;
      s += "tail @ end";
      EXPECT_EQ(find_space_or(s, 0, '@'), at) << at << " " << int(hit);
      if (hit != '@') {
        EXPECT_EQ(find_space_or(s, 0, ' '), at) << at;
      }
    }
    const std::string plain(at, 'y');
    EXPECT_EQ(find_space_or(plain, 0, '@'), at);
  }
  EXPECT_EQ(find_space_or("ab cd ef", 3, '@'), 5u);
  EXPECT_EQ(find_space_or("ab", 2, '@'), 2u);
  EXPECT_EQ(find_space_or(std::string_view("a\x1F\0"
                                           "bcdefghij@",
                                           13),
                          0, '@'),
            12u);
}

TEST(FindEither, FirstOfTwoBytesWhereverItSits) {
  for (std::size_t at = 0; at < 40; ++at) {
    for (const char hit : {'\'', '"'}) {
      std::string s(at, 'q');
      if (at > 3) s[at - 2] = '\x80';
      s += hit;
      s += "x'y\"";
      EXPECT_EQ(find_either(s, 0, '\'', '"'), at) << at;
      EXPECT_EQ(find_either(s, at + 1, '\'', '"'), at + 2) << at;
    }
    EXPECT_EQ(find_either(std::string(at, 'q'), 0, '\'', '"'), at);
  }
}

// The bulk scans must stop exactly where the byte-by-byte reading would, also when the first
// non-ASCII byte sits inside, at the start or at the end of an eight- or sixteen-byte block.
TEST(Utf8Prefix, StopsAtTheFirstByteOfInterestWhereverItSits) {
  const std::string r = "\xEF\xBF\xBD";
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string ascii(at, 'a');
    struct Case {
      std::string tail;
      std::size_t ascii_len, valid_len;
      std::string lossy_tail;
    };
    const Case kCases[] = {
        {"", at, at, ""},
        {"\xC3\xA9"
         "bcdefghijk"s,
         at, at + 12,
         "\xC3\xA9"
         "bcdefghijk"s},
        {"\xFFxyz0123456789"s, at, at, r + "xyz0123456789"},
        {"\xE2\x82\xACtail\x80"s, at, at + 7, "\xE2\x82\xACtail" + r},
        {"\xF0\x9F\x98"s, at, at, r},
    };
    for (const auto& c : kCases) {
      const std::string in = ascii + c.tail;
      EXPECT_EQ(ascii_prefix_length(in), c.ascii_len) << in;
      EXPECT_EQ(utf8_valid_prefix_length(in), c.valid_len) << in;
      EXPECT_EQ(utf8_valid(in), c.valid_len == in.size()) << in;
      EXPECT_EQ(utf8_lossy(in), ascii + c.lossy_tail) << in;
    }
  }
}

// The validity scan takes common characters without the general sequence check; it must accept
// and refuse exactly what reading one sequence at a time does, at the edges of every lead byte's
// range of continuation bytes and with sequences cut short by the end of the text.
TEST(Utf8Prefix, ValidPrefixAgreesWithOneSequenceAtATime) {
  const std::string kSequences[] = {
      "\xC2\x80"s,     "\xDF\xBF"s,         "\xC1\xBF"s,         "\xC2\x7F"s,     "\xC2\xC0"s,
      "\xE0\xA0\x80"s, "\xE0\x9F\xBF"s,     "\xE1\x80\x80"s,     "\xEC\xBF\xBF"s, "\xED\x9F\xBF"s,
      "\xED\xA0\x80"s, "\xEE\x80\x80"s,     "\xEF\xBF\xBF"s,     "\xEF\xBF\x7F"s, "\xE1\x80"s,
      "\xE1"s,         "\xF0\x90\x80\x80"s, "\xF4\x90\x80\x80"s, "\x80"s,         "\xFE"s,
  };
  auto reference = [](std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      const std::size_t n = utf8_sequence_length(s, i);
      if (n == 0) break;
      i += n;
    }
    return i;
  };
  for (const std::string& seq : kSequences) {
    for (const std::string& text : {seq, "ab" + seq, seq + "z", "\xD0\xB0 " + seq + "\xD0\xB1",
                                    std::string(17, 'q') + seq + std::string(3, 'q')}) {
      EXPECT_EQ(utf8_valid_prefix_length(text), reference(text)) << debug_quoted(text);
    }
  }
  // Texts of common characters with one of the sequences above wherever it falls in the
  // sixteen-byte blocks, and random mixtures of all of them.
  const std::string kCommon[] = {"a"s, " "s, "\xD0\xB0"s, "\xE4\xB8\xAD"s, "\xF1\x80\x80\x80"s};
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int pieces = static_cast<int>(rng() % 40);
    for (int k = 0; k < pieces; ++k) {
      text += rng() % 8 == 0 ? kSequences[rng() % std::size(kSequences)]
                             : kCommon[rng() % std::size(kCommon)];
    }
    ASSERT_EQ(utf8_valid_prefix_length(text), reference(text)) << debug_quoted(text);
  }
}

// The two-byte candidate search must find what std::string_view::find finds: needles of every
// length, at every offset of the blocks, next to lookalike prefixes, and from later offsets.
TEST(FindText, AgreesWithFind) {
  const std::string_view kNeedles[] = {"", "a", "ab", "<?php", "<?php  ", "\xEF\xBB\xBF", "__"};
  std::mt19937 rng(3);
  const std::string alphabet = "ab<?php _\xEF\xBB\xBF";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 70);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    for (std::string_view needle : kNeedles) {
      for (std::size_t from :
           {std::size_t{0}, std::size_t{1}, text.size() / 2, text.size(), text.size() + 1}) {
        ASSERT_EQ(find_text(text, needle, from), std::string_view(text).find(needle, from))
            << debug_quoted(text) << " " << debug_quoted(needle) << " " << from;
      }
    }
  }
}

// The white-space tests look at blocks of sixteen bytes and carry the last byte of each into
// the next; pairs and lone tabs or line feeds must count wherever they sit.
TEST(WhitespaceShape, PairsAndLoneOthersAnywhere) {
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string pad(at, 'x');
    struct Case {
      std::string tail;
      bool adjacent, folded;
    };
    const Case kCases[] = {
        {"", false, true},     {" y", false, true},  {"  y", true, false},
        {"\ty", false, false}, {" \n", true, false}, {"\r\n", true, false},
        {" y z", false, true}, {"\v", false, false}, {"@\x01\x1F", false, true},
    };
    for (const Case& c : kCases) {
      const std::string text = pad + c.tail + "q";
      EXPECT_EQ(has_adjacent_space(text), c.adjacent) << debug_quoted(text);
      EXPECT_EQ(whitespace_folded(text), c.folded) << debug_quoted(text);
      EXPECT_EQ(whitespace_folded(text), collapse_ascii_whitespace(text) == text)
          << debug_quoted(text);
    }
  }
}

// The remembering scan must answer as the one-shot searches do, for offsets that move forward
// by any step, also when the text below each offset asked for has been rewritten meanwhile
// (the passes compact a text where it stands).
TEST(ByteScan, AgreesWithTheOneShotSearches) {
  std::mt19937 rng(9);
  const std::string alphabet = "ab @\t\n\x0B\r\x01'\"\x80";
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 90);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    const std::string original = text;
    ByteScan<true> spaces(text, '@');
    ByteScan<false> quotes(text, '\'', '"');
    for (std::size_t from = 0; from <= text.size(); from += 1 + rng() % 7) {
      for (std::size_t k = 0; k < from; ++k) text[k] = alphabet[rng() % alphabet.size()];
      ASSERT_EQ(spaces.next(from), find_space_or(original, from, '@')) << from;
      ASSERT_EQ(quotes.next(from), find_either(original, from, '\'', '"')) << from;
    }
  }
}

// Moving stretches down as the in-place passes do: whatever the gap and length, the bytes moved
// and every byte not yet read (at or after the source) must be as memmove leaves them.
TEST(ByteScan, MoveDownKeepsWhatIsStillToBeRead) {
  for (std::size_t gap = 1; gap < 40; ++gap) {
    for (std::size_t k = 0; k <= 20; ++k) {
      for (std::size_t tail : {std::size_t{0}, std::size_t{3}, std::size_t{30}}) {
        std::string text;
        for (std::size_t i = 0; i < gap + k + tail; ++i) text += static_cast<char>('A' + i % 50);
        std::string want = text;
        std::memmove(want.data(), want.data() + gap, k);
        move_down(text.data(), text.data() + gap, k, text.data() + text.size(), true);
        ASSERT_EQ(text.substr(0, k), want.substr(0, k)) << gap << " " << k;
        ASSERT_EQ(text.substr(gap), want.substr(gap)) << gap << " " << k;
      }
    }
  }
  // Into another buffer as large as the source.
  const std::string src = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string dst(src.size(), '.');
  move_down(dst.data() + 2, src.data() + 5, 7, src.data() + src.size(), false);
  EXPECT_EQ(dst.substr(2, 7), "56789ab");
}

TEST(DebugQuoted, Styles) {
  struct Case {
    std::string in;
    std::string plain;
    std::string upper_hex;
    std::string c1;
  };
  const Case kCases[] = {
      {"", "\"\"", "\"\"", "\"\""},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t"s + '\0', R"("\n\r\t\0")", R"("\n\r\t\0")", R"("\n\r\t\0")"},
      {"\x01\x7F", R"("\u{1}\u{7f}")", R"("\u{1}\u{7f}")", R"("\u{1}\u{7f}")"},
      {"x\xFFy\xE2\x82"s, R"("x\xffy\xe2\x82")", R"("x\xFFy\xE2\x82")", R"("x\xffy\xe2\x82")"},
      {"\xC2\x85\xC3\xA9"s, "\"\xC2\x85\xC3\xA9\""s, "\"\xC2\x85\xC3\xA9\""s,
       "\"\\u{85}\xC3\xA9\""s},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(debug_quoted(c.in), c.plain) << c.in;
    EXPECT_EQ(debug_quoted(c.in, {.upper_hex = true}), c.upper_hex) << c.in;
    EXPECT_EQ(debug_quoted(c.in, {.escape_c1 = true}), c.c1) << c.in;
  }
}

TEST(DebugQuoted, RawInvalidKeepsTheBytesAndEscapesTheRest) {
  EXPECT_EQ(debug_quoted("x\xFFy\xE2\x82\n\xC3\xA9"s, {.raw_invalid = true}),
            "\"x\xFFy\xE2\x82\\n\xC3\xA9\""s);
}

TEST(DigitInBase, LettersInEitherCaseBelowTheBase) {
  EXPECT_EQ(digit_in_base('7', 8), 7);
  EXPECT_EQ(digit_in_base('8', 8), -1);
  EXPECT_EQ(digit_in_base('z', 36), 35);
  EXPECT_EQ(digit_in_base('Z', 36), 35);
  EXPECT_EQ(digit_in_base('f', 15), -1);
  EXPECT_EQ(digit_in_base('-', 36), -1);
}

TEST(ParseU32, BasesSignAndBounds) {
  struct Case {
    std::string in;
    unsigned base;
    std::optional<std::uint32_t> want;
  };
  const Case kCases[] = {
      {"0", 10, 0u},
      {"+42", 10, 42u},
      {"ff", 16, 0xFFu},
      {"FfFfFfFf", 16, 0xFFFFFFFFu},
      {"100000000", 16, std::nullopt},  // one past the bound
      {"4294967295", 10, 0xFFFFFFFFu},
      {"4294967296", 10, std::nullopt},
      {"777", 8, 0777u},
      {"8", 8, std::nullopt},  // digit not of the base
      {"1a", 10, std::nullopt},
      {"", 10, std::nullopt},
      {"+", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"00000000000000000001", 10, 1u},  // leading zeros do not overflow
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(parse_u32(c.in, c.base), c.want) << c.in << "/" << c.base;
  }
}

TEST(TrimAsciiWhitespace, OnlyAsciiSpaceIsTrimmed) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\t a b \r\n", "a b"},
      {"\xC2\xA0x\xC2\xA0"s, "\xC2\xA0x\xC2\xA0"s},  // no-break space is not ASCII space
      {"x"s + '\0', "x"s + '\0'},
  };
  for (const auto& c : kCases) EXPECT_EQ(trim_ascii_whitespace(c.in), c.want) << c.in;
  static_assert(ascii_lower('Q') == 'q' && ascii_lower('q') == 'q' && ascii_lower('@') == '@' &&
                ascii_lower('[') == '[' && ascii_lower('\xC9') == '\xC9');
}

TEST(AsciiCaselessAt, Cases) {
  struct Case {
    std::string s;
    std::size_t pos;
    std::string lit;
    bool want;
  };
  const Case kCases[] = {
      {"EvAl(", 0, "eval", true},
      {"x eval", 2, "eval", true},
      {"x eval", 3, "eval", false},  // runs past the end
      {"abc", 3, "", true},
      {"abc", 4, "", false},               // position past the end
      {"\xC9VAL"s, 0, "\xE9val"s, false},  // no folding outside ASCII
      {"EVAL", 0, "EVAL", false},          // the literal is taken as lower-case
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ascii_caseless_at(c.s, c.pos, c.lit), c.want) << c.s << "@" << c.pos;
  }
}

TEST(ReplaceAll, NonOverlappingLeftToRight) {
  struct Case {
    std::string text, from, to, want;
  };
  const Case kCases[] = {
      {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "b", "ba"},
      {"abc", "", "x", "abc"},  // empty needle: unchanged, no endless loop
      {"", "a", "b", ""},
      {"<?php<?php", "<?php", "<?php ", "<?php <?php "},  // replacement holds the needle
      {"x\xEF\xBB\xBFy"s, "\xEF\xBB\xBF"s, "   ", "x   y"},
      {"abc", "abcd", "x", "abc"},
      {"aaaaa", "aa", "aab", "aabaaba"},  // growing, and the needle overlaps itself
      {"<?php  x <?php  y", "<?php  ", "<?php ", "<?php x <?php y"},
      {"a<?phpb<?php", "<?php", "<?php ", "a<?php b<?php "},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(replace_all(c.text, c.from, c.to), c.want) << c.text;
    // In place with no spare room, and with room to grow into.
    std::string tight = c.text;
    replace_all_in_place(tight, c.from, c.to);
    EXPECT_EQ(tight, c.want) << c.text;
    std::string roomy = c.text;
    roomy.reserve(c.text.size() * 3 + 64);
    const char* buffer = roomy.data();
    replace_all_in_place(roomy, c.from, c.to);
    EXPECT_EQ(roomy, c.want) << c.text;
    if (!c.from.empty() && c.from != "aa") {
      EXPECT_EQ(roomy.data(), buffer) << c.text;
    }
  }
}

// Growing in place searches backwards in windows; occurrences near each other, far apart and
// at both ends of a long text, among bytes equal to the needle's first, give what the copying
// form gives.
TEST(ReplaceAll, GrowingInPlaceOverLongTextsMatchesTheCopy) {
  std::string text(300'000, 'x');
  for (std::size_t i = 3; i < 150'000; i += 97) text[i] = '<';  // decoys, then none
  for (const std::size_t at : {0, 6, 12, 1'000, 70'000, 70'300, 299'995}) {
    text.replace(at, 5, "<?php");
  }
  std::string in_place = text;
  in_place.reserve(text.size() * 2);
  replace_all_in_place(in_place, "<?php", "<?php ");
  EXPECT_EQ(in_place, replace_all(text, "<?php", "<?php "));
}

TEST(ParseI64, SignsBasesAndRange) {
  struct Case {
    std::string in;
    unsigned base;
    std::optional<std::int64_t> want;
  };
  const Case kCases[] = {
      {"-0", 10, 0},
      {"+17", 10, 17},
      {"-ff", 16, -255},
      {"zz", 36, 35 * 36 + 35},
      {"Z", 36, 35},
      {"g", 16, std::nullopt},  // a letter past the base
      {"9223372036854775807", 10, INT64_MAX},
      {"9223372036854775808", 10, std::nullopt},
      {"-9223372036854775808", 10, INT64_MIN},
      {"-9223372036854775809", 10, std::nullopt},
      {"-8000000000000000", 16, INT64_MIN},
      {"777", 8, 0777},
      {"", 10, std::nullopt},
      {"-", 10, std::nullopt},
      {"+-1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(parse_i64(c.in, c.base), c.want) << c.in << "/" << c.base;
  }
}

// The path and report forms (per-byte and maximal-subpart repair, C1 escapes), named at
// the call sites that use them.

TEST(LowerExtension, Cases) {
  struct Case {
    std::string path;
    std::string ext;
  } cases[] = {
      {"/a/b.PHP", "php"}, {"/a/.htaccess", ""}, {"/a/site.htaccess", "htaccess"},
      {"/a/g.", ""},       {"/a/readme", ""},    {"/a.d/readme", ""},
      {"x.tar.GZ", "gz"},  {"/a/b.\xff", ""},    {"/a/b.ph\xc3\xa9", "ph\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_extension(c.path), c.ext) << c.path;
}

TEST(PathText, QuotedAndPerByteRepair) {
  EXPECT_EQ(debug_quoted("/a b/\"c\"\\"), "\"/a b/\\\"c\\\"\\\\\"");
  EXPECT_EQ(debug_quoted("a\nb\xff"), "\"a\\nb\\xff\"");
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b",
                       Utf8Repair::kPerByte),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_TRUE(utf8_valid("gr\xc3\xbc\xc3\x9f"));
  EXPECT_FALSE(utf8_valid("\xc0\x80"));      // overlong
  EXPECT_FALSE(utf8_valid("\xed\xa0\x80"));  // surrogate
}

TEST(PathText, StrictBase64AsTheListsReadIt) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"L2hvbWU=", true, "/home"}, {"", true, ""},          {"YQ==", true, "a"},
      {"YWI=", true, "ab"},        {"YQ=", false, ""},      {"YR==", false, ""},  // non-canonical
      {"Y Q==", false, ""},        {"YQ==YQ==", false, ""}, {"Y===", false, ""},
      {"L2hv!!", false, ""},
  };
  for (const auto& c : cases) {
    auto out = base64::decode_strict(c.in);
    EXPECT_EQ(out.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*out, c.out) << c.in;
    } else {
      EXPECT_FALSE(base64::describe(out.error()).empty()) << c.in;
    }
  }
}

TEST(ReportText, LossyUtf8ReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> kCases = {
      {"plain/ascii", "plain/ascii"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe0\xa0", r},  // truncated sequence: one replacement
      {"\xf0\x80\x80"
       "A",
       r + r + r + "A"},            // overlong start: each byte alone
      {"\xed\xa0\x80", r + r + r},  // surrogate
      {"\xc3", r},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(utf8_lossy(c.in), c.want) << c.in;
}

TEST(ReportText, DebugQuotedWithC1Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> kCases = {
      {"/var/www", "\"/var/www\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
      {std::string("z\0", 2), "\"z\\0\""},
      {"\x1b", "\"\\u{1b}\""},
      {"/x/\xff\xfe", "\"/x/\\xff\\xfe\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(debug_quoted(c.in, {.escape_c1 = true}), c.want) << c.in;
}

TEST(ReportText, Base64) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case kCases[] = {{"", ""},
                         {"f", "Zg=="},
                         {"fo", "Zm8="},
                         {"foo", "Zm9v"},
                         {"\xff\xfe\xfd", "//79"},
                         {"/var/www/a,b", "L3Zhci93d3cvYSxi"}};
  for (const auto& c : kCases) EXPECT_EQ(base64::encode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace utils

TEST(AppendJsonEscaped, Cases) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case kCases[] = {
      {"plain /var/www", "plain /var/www"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string_view("\x01\x1f\0", 3), "\\u0001\\u001f\\u0000"},
      {"\x7f \xc3\xa9", "\x7f \xc3\xa9"},
  };
  for (const auto& c : kCases) {
    std::string out = "[";
    utils::append_json_escaped(out, c.in);
    EXPECT_EQ(out, std::string("[").append(c.out)) << c.in;
  }
}
