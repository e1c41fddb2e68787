// Reading the tesmira database layers, sections, name table and metadata.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "signatures/loader.hpp"
#include "signatures/text.hpp"
#include "tests/support/tesmira_writer.hpp"
#include "utils/base64.hpp"
#include "utils/text.hpp"

namespace signatures::loader {
namespace {

using test_support::base64_encode;
using test_support::encode_file;
using test_support::TesmiraDb;

// Puts an LF between lines but none after the last, so a trailing empty entry adds no line of its
// own: join({"a", ""}) is "a\n", which text::lines reads as one line. Cases that need an exact
// line count depend on this.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Twelve empty sections. The last one is a single piece without LF ("a"), which reads as
// empty: an empty twelfth line at the end of the text would not count as a line.
std::vector<std::string> empty_sections() {
  std::vector<std::string> lines(12, "");
  lines[11] = utils::base64::encode("a");
  return lines;
}

// Passes through the layers in order: build_file encodes the database, parse_database_raw undoes
// the outer layers and reads names and metadata, then parse_avdb_raw_patterns splits the remaining
// text into sections. These expressions carry no mark for the preprocessor, so they must come back
// unchanged.
TEST(DatabaseFormat, RoundTripsSectionsNamesAndMetadata) {
  TesmiraDb db;
  db.sections[kFlexDbShe] = {"alpha_one\\(", "beta_two\\s+x"};
  db.sections[kJsVirSig] = {"gamma\\.js"};
  db.sections[kSusDb] = {"delta"};
  test_support::add_name(db, "alpha_one\\(", "QV-PHP-1-a");
  db.version = "7.1";
  db.build_date = "2026-02-03";
  auto parsed = SignatureDatabase::parse_database_raw(test_support::build_file(db));
  // ASSERT ends the test here, since the lines below dereference the result. The streamed error()
  // is evaluated only on failure, so it is not called on a result that holds a value.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().chain();
  EXPECT_EQ(parsed->version, "7.1");
  EXPECT_EQ(parsed->build_date, "2026-02-03");
  ASSERT_EQ(parsed->mnemo.size(), 1u);
  // The lookup key is computed from the expression's own text, backslash included, not from its
  // Base64 or its place in the section.
  EXPECT_EQ(parsed->mnemo.at(test_support::expression_crc32("alpha_one\\(")), "QV-PHP-1-a");
  EXPECT_EQ(parsed->names_text, "QV-PHP-1-a");

  auto raw = SignatureDatabase::parse_avdb_raw_patterns(parsed->text);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->sections[kFlexDbShe], db.sections[kFlexDbShe]);
  EXPECT_EQ(raw->sections[kJsVirSig], db.sections[kJsVirSig]);
  // Piece counts of slots 0, 1, 2, 3, 4, 8, 9, 11, 10: "x\n" is two pieces.
  const std::array<uint64_t, 9> counts = {0, 0, 3, 0, 0, 2, 0, 0, 2};
  EXPECT_EQ(raw->raw_counts, counts);
}

// Twelve lines are enough for the sections. The name list is the 15th line and the key list the
// 16th, and they are read only together, so a 15-line text yields no names although its name list
// is present. The 17th line adds the metadata. In each case the sections must still read the same.
TEST(DatabaseFormat, LineCountDecidesWhatIsRead) {
  struct Case {
    int lines;
    bool names, meta;
  } const kCases[] = {{12, false, false}, {15, false, false}, {16, true, false}, {17, true, true}};
  for (const auto& c : kCases) {
    TesmiraDb db;
    db.sections[kFlexDbShe] = {"abc"};
    db.sections[kCronDb] = {"cron"};  // the last line of a 12-line text must not be empty
    test_support::add_name(db, "abc", "N-A-1-x");
    db.lines = c.lines;
    auto parsed = SignatureDatabase::parse_database_raw(test_support::build_file(db));
    ASSERT_TRUE(parsed.has_value()) << c.lines;
    EXPECT_EQ(!parsed->mnemo.empty(), c.names) << c.lines;
    EXPECT_EQ(!parsed->version.empty(), c.meta) << c.lines;
    EXPECT_EQ(!parsed->build_date.empty(), c.meta) << c.lines;
    auto raw = SignatureDatabase::parse_avdb_raw_patterns(parsed->text);
    ASSERT_TRUE(raw.has_value()) << c.lines;
    EXPECT_EQ(raw->sections[kFlexDbShe], std::vector<std::string>{"abc"});
  }
}

TEST(DatabaseFormat, FewerThanTwelveLinesIsAnError) {
  // The line count is tested before decoding starts, so eleven lines of "x", which is not valid
  // Base64, report the count and not a decode failure.
  auto raw = SignatureDatabase::parse_avdb_raw_patterns(join(std::vector<std::string>(11, "x")));
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error().message, "Invalid database format: expected at least 12 parts, got 11");
  // Text after the last LF is a line only when it is not empty.
  auto raw2 =
      SignatureDatabase::parse_avdb_raw_patterns(join(std::vector<std::string>(11, "x")) + "\n");
  ASSERT_FALSE(raw2.has_value());
  EXPECT_EQ(raw2.error().message, "Invalid database format: expected at least 12 parts, got 11");
}

TEST(DatabaseFormat, SectionPieces) {
  struct Case {
    std::string decoded;  // decoded text of the section line ("" = empty line)
    bool raw_line;        // use `decoded` as the line itself, not its Base64
    std::vector<std::string> expected;
    uint64_t count;
  } const kCases[] = {
      {"single", false, {}, 0},
      {"one\n", false, {"one"}, 2},
      {"a\n\nb\n", false, {"a", "b"}, 4},
      {"  \n\t\n", false, {}, 3},
      {" keep spaces \n", false, {" keep spaces "}, 2},
      {"cr\r\nnext\n", false, {"cr\r", "next"}, 3},
      {"", true, {}, 0},
      {" \t ", true, {}, 0},
  };
  // The count and the list differ on purpose. "a\n\nb\n" has three LFs and so four pieces, of
  // which only the two that are not blank become expressions; "  \n\t\n" counts three pieces and
  // yields no expression.
  for (const auto& c : kCases) {
    auto lines = empty_sections();
    // A raw line tests the line itself: an empty or whitespace-only one is skipped before Base64
    // decoding, so " \t " is an empty section and no error.
    lines[kFlexDbShe] = c.raw_line ? c.decoded : utils::base64::encode(c.decoded);
    auto raw = SignatureDatabase::parse_avdb_raw_patterns(join(lines));
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->sections[kFlexDbShe], c.expected) << c.decoded;
    // Entry 2 of raw_counts belongs to slot 2, the section filled here; from entry 5 on, the index
    // and the slot number no longer agree.
    EXPECT_EQ(raw->raw_counts[2], c.count) << c.decoded;
  }
}

// The inner layer has no checksum: a changed byte inflates into altered text. A line of
// records that does not decode is that damage, not an empty list, and ends the read.
TEST(DatabaseFormat, LinesThatDoNotDecodeAreErrors) {
  struct Case {
    int line;
    std::string text;
    std::string error;
  } const kCases[] = {
      {kFlexDbShe, " " + utils::base64::encode("lead\n"), "section _FlexDBShe does not decode"},
      {kFlexDbShe, utils::base64::encode("trail\n") + " ", "section _FlexDBShe does not decode"},
      {kDbShe, "!!!!", "section _DBShe does not decode"},
      {kCronDb, utils::base64::encode("a\n") + "A", "section _CronDB does not decode"},
      {kJsVirSig, utils::base64::encode("bad\xff\xfe\n"), "section _JSVirSig does not decode"},
      {14, "QV-S?-1", "the name list does not decode"},
      {15, utils::base64::encode("1a\n\xc3"), "the key list does not decode"},
  };
  // Each case damages one line of an otherwise readable database, so the error can come only from
  // that line. The space cases show that Base64 decoding does not trim, and the \xff\xfe and \xc3
  // cases that valid Base64 is refused when its bytes are not UTF-8.
  for (const auto& c : kCases) {
    TesmiraDb db;
    db.sections[kSusDb] = {"fine"};
    test_support::add_name(db, "fine", "QV-SUS-1-x");
    // The override replaces the finished line, so the damage sits inside the inner text while the
    // outer layers, added afterwards by encode_file, stay intact.
    db.line_overrides[c.line] = c.text;
    const std::string inner = test_support::inner_text(db);
    auto parsed = SignatureDatabase::parse_database_raw(encode_file(inner));
    std::string error;
    if (!parsed) {
      error = parsed.error().message;
    } else {
      auto raw = SignatureDatabase::parse_avdb_raw_patterns(parsed->text);
      ASSERT_FALSE(raw.has_value()) << c.error;
      error = raw.error().message;
      // count_raw_pieces decodes the same sections, so it must refuse the text too and not return
      // counts for a damaged database.
      EXPECT_FALSE(SignatureDatabase::count_raw_pieces(parsed->text).has_value()) << c.error;
    }
    EXPECT_EQ(error, "Invalid database format: " + c.error);
  }
}

// Names are keyed by the CRC-32 of their expression: an expression or a key changed in transit
// leaves both an expression without a key and a key without an expression.
TEST(DatabaseFormat, ExpressionsMustMatchTheirNameTableKeys) {
  struct Case {
    std::vector<std::string> php;       // expressions in the file
    std::vector<std::string> keyed;     // expressions the name table was made for
    std::vector<std::string> odd_keys;  // further names, with these key lines that are no keys
    std::string error;                  // after "...checksums: "; empty: the check passes
  } const kCases[] = {
      {{"alpha", "beta"}, {"alpha", "beta"}, {}, ""},
      {{"alpha", "beta", "unnamed"}, {"alpha", "beta"}, {}, ""},  // a signature without a name
      {{"alpha"}, {"alpha", "gone"}, {}, ""},                     // a name of no signature
      {{"alpha"}, {"alpha"}, {"0x1"}, ""},                        // a name without a key
      {{"alpha", "beta"}, {}, {}, ""},                            // no name table at all
      {{"alpha", "bexa"},
       {"alpha", "beta"},
       {},
       "1 expression matches no name-table key and 1 name-table key matches no expression"},
      {{"alpha", "bexa", "gamxa"},
       {"alpha", "beta"},
       {"-7", "x"},
       "2 expressions match no name-table key and 3 name-table keys match no expression, 2 of "
       "them key lines that are not a hexadecimal number"},
      {{"alpha", "bexa"},
       {"alpha"},
       {"g"},
       "1 expression matches no name-table key and 1 name-table key matches no expression, a "
       "key line that is not a hexadecimal number"},
  };
  // In the case with "-7" and "x", "bexa" and "gamxa" find no key, which makes two expressions;
  // the key of "beta" finds no expression and the two odd lines are not keys, which makes three
  // keys. An error needs both sides to be non-zero, so the cases with only one kind of mismatch
  // pass.
  for (const auto& c : kCases) {
    TesmiraDb db;
    db.sections[kFlexDbShe] = c.php;
    std::vector<std::string> names, keys;
    // The name table is made from `keyed`, not from the expressions in the file; where the two
    // differ, the case imitates text that changed after its key was computed.
    for (const auto& e : c.keyed) {
      names.push_back("QV-PHP-" + std::to_string(names.size() + 1) + "-x");
      keys.push_back(fmt::format("{:x}", test_support::expression_crc32(e)));
    }
    // Odd keys get a name as well, because a key line is examined only when a name line stands at
    // the same index.
    for (const auto& k : c.odd_keys) {
      names.push_back("QV-PHP-" + std::to_string(names.size() + 1) + "-odd");
      keys.push_back(k);
    }
    // With no names, the overrides are left out, so the case without a name table uses the
    // builder's own lines.
    if (!names.empty()) {
      db.line_overrides[14] = utils::base64::encode(join(names));
      db.line_overrides[15] = utils::base64::encode(join(keys));
    }
    auto parsed = SignatureDatabase::parse_database_raw(test_support::build_file(db));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().chain();
    auto raw = SignatureDatabase::parse_avdb_raw_patterns(parsed->text);
    ASSERT_TRUE(raw.has_value());
    auto checked = SignatureDatabase::check_names_match(*raw, *parsed);
    // The label is the last expression of the case, which identifies the failing row only roughly.
    ASSERT_EQ(checked.has_value(), c.error.empty()) << c.php.back();
    if (!checked) {
      EXPECT_EQ(checked.error().message,
                "Invalid database format: section _FlexDBShe does not match its checksums: " +
                    c.error + "; a key is the CRC-32 of its expression's text");
    }
  }
}

// One CR before the LF belongs to the line ending of the inner text and is removed, otherwise
// strict Base64 would refuse each line. Inside a decoded section the split is on LF alone, so
// "crontab\r" keeps its CR. The "@*" before "eval" is removed by preprocessing.
TEST(DatabaseFormat, CrLfInnerLinesAndPreprocessedSections) {
  auto lines = empty_sections();
  lines[kFlexDbShe] = utils::base64::encode("@*eval\n");
  lines[kCronDb] = utils::base64::encode("crontab\r\n");
  std::string inner;
  // Ending the last line with CRLF as well checks that its CR is stripped too and that no
  // thirteenth line appears.
  for (const auto& l : lines) inner += l + "\r\n";
  auto parsed = SignatureDatabase::parse_database_raw(encode_file(inner));
  ASSERT_TRUE(parsed.has_value());
  auto raw = SignatureDatabase::parse_avdb_raw_patterns(parsed->text);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->sections[kFlexDbShe], std::vector<std::string>{"eval"});
  EXPECT_EQ(raw->sections[kCronDb], std::vector<std::string>{"crontab\r"});
}

TEST(DatabaseFormat, NameTableKeys) {
  struct Case {
    std::vector<std::string> names, keys;
    Mnemo expected;
  } const kCases[] = {
      {{"plus"}, {"+1a2b"}, {{6699, "plus"}}},
      {{"hex", "prefix", "minus"}, {"ff", "0x10", "-1"}, {{255, "hex"}}},
      {{"upper", "lower"}, {"FFFFFFFF", "ffffffff"}, {{0xffffffffu, "lower"}}},
      {{"max", "over"}, {"ffffffffffffffff", "1ffffffffffffffff"}, {{UINT64_MAX, "max"}}},
      {{"a", "b", "extra"}, {"1", "2"}, {{1, "a"}, {2, "b"}}},
      {{"a"}, {"1", "2"}, {{1, "a"}}},
      {{"  spaced  ", "blank-key"}, {"  3 ", "  "}, {{3, "spaced"}}},
      {{"", "n"}, {"4", "5"}, {{4, ""}, {5, "n"}}},
  };
  // "+1a2b" is 0x1a2b, or 6699. "0x10" and "-1" are skipped because x and - are not hex digits.
  // For equal keys the later name wins, and a 17-digit key overflows 64 bits and is dropped. Names
  // and keys pair by index up to the shorter list, so surplus lines on either side are ignored,
  // while an empty name with a good key is kept.
  for (const auto& c : kCases) {
    auto m = SignatureDatabase::parse_mnemo_parts(utils::base64::encode(join(c.names)),
                                                  utils::base64::encode(join(c.keys)));
    EXPECT_EQ(m, c.expected) << c.names[0];
  }
  // An absent or undecodable line gives an empty table here and no error; parse_database_raw makes
  // the strict check itself before it calls this function.
  EXPECT_TRUE(
      SignatureDatabase::parse_mnemo_parts(std::nullopt, utils::base64::encode("1")).empty());
  EXPECT_TRUE(SignatureDatabase::parse_mnemo_parts(utils::base64::encode("a"), "%%%").empty());
}

TEST(DatabaseFormat, Metadata) {
  struct Case {
    std::string line;
    std::string version, build_date;
  } const kCases[] = {
      {utils::base64::encode(R"({"version":"v9","build_date":"2026-05-06"})"), "v9", "2026-05-06"},
      {utils::base64::encode(R"({"version":12,"build_date":"2026-05-06"})"), "", "2026-05-06"},
      {utils::base64::encode(R"(["version"])"), "", ""},
      {utils::base64::encode("{\"version\":\"\xff\"}"), "", ""},
      {utils::base64::encode("not json"), "", ""},
      {"@@@", "", ""},
  };
  // Damaged metadata never fails the read, it only leaves fields empty. The fields are
  // independent: a numeric version is ignored while the build_date beside it is still taken.
  for (const auto& c : kCases) {
    TesmiraDb db;
    db.line_overrides[16] = c.line;
    auto meta = SignatureDatabase::parse_metadata_only(test_support::build_file(db));
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->version, c.version) << c.line;
    EXPECT_EQ(meta->build_date, c.build_date) << c.line;
  }
}

TEST(DatabaseFormat, OuterLayerErrors) {
  const std::string good = test_support::build_file(TesmiraDb{});
  std::string broken = good;
  // Whitespace is trimmed only at the ends of the file, so an LF in the middle reaches the strict
  // Base64 decoder and is refused.
  broken.insert(broken.size() / 2, "\n");
  // A valid Base64 text whose bytes are not a complete raw DEFLATE stream.
  std::string not_deflate = utils::base64::encode("this is not deflate data at all");
  // Reversal moves characters and rot13 maps each one by itself, so the two can be applied in
  // either order; the truncated stream below applies them the other way round.
  std::reverse(not_deflate.begin(), not_deflate.end());
  not_deflate = test_support::rot13(not_deflate);
  // Six bytes are only the beginning of the compressed stream, so the input runs out before the
  // final block ends.
  std::string truncated_stream = test_support::base64_encode(
      test_support::raw_deflate(std::string(5000, 'x') + "tail").substr(0, 6));
  truncated_stream = test_support::rot13(truncated_stream);
  std::reverse(truncated_stream.begin(), truncated_stream.end());
  struct Case {
    std::string bytes;
    const char* error;  // nullptr: reads
  } const kCases[] = {
      {good, nullptr},
      {"\n \t" + good + " \r\n", nullptr},
      {broken, "Base64 decode failed"},
      {good.substr(0, good.size() - 1), "Base64 decode failed"},
      {"\xff\xfe", "Base64 decode failed"},
      {not_deflate, "Deflate decompression failed"},
      {truncated_stream, "Deflate decompression failed"},
      {"", "Deflate decompression failed"},
  };
  // Dropping the last byte of the file removes the first Base64 character after reversal, and the
  // length is no longer a multiple of four. Empty input is valid Base64 of nothing, so it fails
  // one layer later, in the inflater.
  for (const auto& c : kCases) {
    auto parsed = SignatureDatabase::parse_database_raw(c.bytes);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed.has_value()) << parsed.error().chain();
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.error;
      EXPECT_EQ(parsed.error().message, c.error);
      // The outer message names the layer; the causes keep the detail from the decoder or inflater
      // that was wrapped.
      EXPECT_FALSE(parsed.error().causes.empty());
    }
  }
}

TEST(TextHelpers, Base64IsStrict) {
  struct Case {
    const char* in;
    bool ok;
  } const kCases[] = {
      {"", true},       {"YQ==", true},    {"YWI=", true},  {"YWJj", true},  {"YR==", false},
      {"YWJ=", false},  {"YQ=", false},    {"YQ", false},   {"Y===", false}, {"YQ==YQ==", false},
      {"YW Jj", false}, {"YWJj\n", false}, {"YW=j", false},
  };
  // Unused bits must be zero: "YQ==" leaves 0000 after its one byte, but the R in "YR==" leaves
  // 0001 and is refused. Missing padding, padding before the end and whitespace are refused too.
  for (const auto& c : kCases) EXPECT_EQ(text::base64_decode(c.in).has_value(), c.ok) << c.in;
  EXPECT_EQ(*text::base64_decode(utils::base64::encode("\x00\xff\x10z")),
            std::string("\x00\xff\x10z"));
}

TEST(TextHelpers, TrimLinesReverseQuote) {
  // The trimmed characters include U+2003 and U+00A0, not just ASCII blanks; the space between a
  // and b stays.
  EXPECT_EQ(utils::trim_unicode_whitespace("\xE2\x80\x83 a b\t\xC2\xA0"), "a b");
  EXPECT_EQ(text::lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(text::lines("a\n"), (std::vector<std::string_view>{"a"}));
  // Reversal works on characters, so the two bytes of é keep their order. The expected literal is
  // split because an "a" directly after \xA9 would be read as another hex digit of the escape.
  EXPECT_EQ(text::reverse_chars("a\xC3\xA9z"),
            "z\xC3\xA9"
            "a");
  // Quotes and backslashes get a backslash, the LF becomes \n, and a byte that is not valid UTF-8
  // is written as \xFF.
  EXPECT_EQ(text::quoted(std::string_view("/a \"b\"\\\n\xff")), "\"/a \\\"b\\\"\\\\\\n\\xFF\"");
  // Full lower-casing can lengthen text: U+0130 becomes "i" followed by the combining dot U+0307.
  EXPECT_EQ(utils::to_lower_unicode("\xC4\xB0X\xC3\x89", utils::LowerCase::kFull),
            "i\xCC\x87x\xC3\xA9");
}

}  // namespace
}  // namespace signatures::loader
