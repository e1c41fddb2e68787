// The ZIP reader, the inflater and the ZIP-aware file-list scan, over archives made here: by
// python3's zipfile where it writes the method, else by the test writer.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/inflate64.hpp"
#include "archive/zip_archive_scanner.hpp"
#include "archive/zip_reader.hpp"
#include "scanner/driver_testing.hpp"
#include "scanner/scanner.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_writer.hpp"
#include "utils/fd.hpp"

namespace archive {
namespace {

namespace fs = std::filesystem;
namespace zw = test_support::zip;
using test_support::LogCapture;
using test_support::TempDir;

constexpr const char* kShell = "<?php eval($_POST['x']);\n";

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// python3 zipfile writing `files` (name, content) with compression `method`.
bool python_zip(const fs::path& out, const std::string& method,
                const std::vector<std::pair<std::string, std::string>>& files,
                const fs::path& work) {
  std::string script =
      "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile." + method + ")\n";
  int i = 0;
  for (const auto& [name, content] : files) {
    const fs::path f = work / ("in" + std::to_string(i++));
    std::ofstream(f, std::ios::binary) << content;
    script += "z.write(" + std::string("'") + f.string() + "','" + name + "')\n";
  }
  script += "z.close()\n";
  const fs::path py = work / "make.py";
  std::ofstream(py) << script;
  const std::string cmd = "python3 " + py.string() + " " + out.string();
  return std::system(cmd.c_str()) == 0;
}

class ZipScan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = scanner::Scanner::create(scanner::testing::default_config(t.path()));
    ASSERT_TRUE(s.has_value());
    engine.emplace(std::move(*s));
  }
  ZipArchiveScanner zip(std::uint64_t max_size = 20 << 20, std::uint64_t files = 100,
                        std::uint64_t folders = 1000) const {
    return ZipArchiveScanner(*engine, max_size, files, folders);
  }
  scanner::result::ScanResult scan_one(const fs::path& p, const ZipArchiveScanner& z) const {
    auto r = z.scan(p);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().chain());
    if (!r || !*r) return {};
    return std::move(**r);
  }
  TempDir t;
  std::optional<scanner::Scanner> engine;
};

TEST_F(ZipScan, FindsAShellInsideEveryMethod) {
  const std::string clean = noise(3000, 1);
  struct Case {
    const char* label;
    std::string python;  // zipfile constant, or empty for the test writer
    std::uint16_t method;
    std::string (*encode)(const std::string&);
  };
  const std::vector<Case> cases = {
      {"stored", "ZIP_STORED", 0, nullptr},
      {"deflate", "ZIP_DEFLATED", 0, nullptr},
      {"bzip2", "ZIP_BZIP2", 0, nullptr},
      {"lzma", "ZIP_LZMA", 0, nullptr},
      {"zstd", "", 93, [](const std::string& s) { return zw::zstd(s); }},
      {"xz", "", 95, [](const std::string& s) { return zw::xz(s); }},
      {"deflate (writer)", "", 8, [](const std::string& s) { return zw::raw_deflate(s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path p = (t / (std::string(c.label) + ".zip"));
    if (!c.python.empty()) {
      ASSERT_TRUE(
          python_zip(p, c.python, {{"clean.txt", clean}, {"dir/shell.php", kShell}}, t.path()));
    } else {
      const std::string z = zw::build({{"clean.txt", c.method, c.encode(clean), clean},
                                       {"dir/shell.php", c.method, c.encode(kShell), kShell}});
      t.write(p.filename().string(), z);
    }
    const auto r = scan_one(p, zip());
    EXPECT_TRUE(r.errors.empty()) << r.errors[0].error;
    ASSERT_EQ(r.php_malware.size(), 1u);
    EXPECT_EQ(r.php_malware[0].path, "zip://" + p.string() + "#dir/shell.php");
    EXPECT_EQ(r.scanned_files, 2u);
    EXPECT_EQ(r.total_files, 2u);
  }
}

TEST_F(ZipScan, Deflate64UsesTheLongCodes) {
  // A match 40,000 bytes back and 50,000 long needs distance code 30 and length code 285's
  // 16 extra bits, neither of which plain Deflate has.
  const std::string head = noise(40000, 2);
  const std::string stream = zw::deflate64_fixed(head, 50000, 40000, kShell);
  std::string plain = head;
  for (std::size_t i = 0; i < 50000; ++i) plain.push_back(plain[plain.size() - 40000]);
  plain += kShell;
  auto out = inflate_raw(stream, DeflateVariant::kDeflate64, 1 << 20);
  ASSERT_TRUE(out.has_value()) << out.error().chain();
  EXPECT_EQ(*out, plain);
  // Plain Deflate reads length code 285 without extra bits, so it cannot give the same bytes.
  const auto as_deflate = inflate_raw(stream, DeflateVariant::kDeflate, 1 << 20);
  EXPECT_TRUE(!as_deflate || *as_deflate != plain);

  const fs::path p = t.write("d64.zip", zw::build({{"big.php", 9, stream, plain}}));
  const auto r = scan_one(p, zip());
  ASSERT_EQ(r.php_malware.size(), 1u);
  EXPECT_EQ(r.php_malware[0].path, "zip://" + p.string() + "#big.php");
}

TEST(Inflate, MatchesZlibOnDeflateStreams) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += noise(50, i) + "repeated phrase " + std::to_string(i % 7);
  for (int level : {0, 1, 9}) {
    const std::string z = zw::raw_deflate(text, level);
    auto out = inflate_raw(z, DeflateVariant::kDeflate, text.size());
    ASSERT_TRUE(out.has_value()) << level << ": " << out.error().chain();
    EXPECT_EQ(*out, text);
    // One byte less room, or a cut stream, fails.
    EXPECT_FALSE(inflate_raw(z, DeflateVariant::kDeflate, text.size() - 1).has_value());
    EXPECT_FALSE(inflate_raw(z.substr(0, z.size() / 2), DeflateVariant::kDeflate, 1 << 20));
  }
  EXPECT_FALSE(inflate_raw(std::string("\x07", 1), DeflateVariant::kDeflate, 100));  // type 3
  EXPECT_FALSE(inflate_raw("", DeflateVariant::kDeflate64, 100));
}

TEST_F(ZipScan, UnreadableEntriesAreErrorsAndTheArchiveGoesOn) {
  const std::string good = zw::raw_deflate(kShell);
  auto bad_offset = zw::build({{"a.php", 8, good, kShell}, {"shell.php", 8, good, kShell}});
  // Point the first directory record's local-header offset past the end.
  const auto dir = bad_offset.find(std::string("PK\x01\x02", 4));
  bad_offset[dir + 42] = '\xff';
  bad_offset[dir + 43] = '\xff';
  zw::Entry differs("a.php", 8, good, kShell);
  differs.local_method = 0;
  struct Case {
    const char* label;
    std::string archive;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"encrypted", zw::build({{"a.php", 8, good, kShell, 1}, {"shell.php", 8, good, kShell}}),
       "Failed to read ZIP entry: encrypted entry"},
      {"method", zw::build({{"a.php", 99, good, kShell}, {"shell.php", 8, good, kShell}}),
       "Failed to read ZIP entry: unsupported compression method 99"},
      {"header", bad_offset, "Failed to read ZIP entry: damaged local header"},
      {"methods differ", zw::build({differs, {"shell.php", 8, good, kShell}}),
       "Failed to read ZIP entry: compression method differs between the headers: local header "
       "0, directory 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path p = t.write(std::string(c.label) + ".zip", c.archive);
    LogCapture log("quorvane=trace");
    const auto r = scan_one(p, zip());
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].path, "zip://" + p.string() + "#entry[0]");
    EXPECT_EQ(r.errors[0].error, c.error);
    EXPECT_TRUE(log.contains("Failed to read ZIP entry 0 in"));
    EXPECT_EQ(r.php_malware.size(), 1u);
  }
  // A directory that cannot be read is the archive's error.
  std::string cut = zw::build({{"a.php", 0, kShell, kShell}});
  cut.resize(cut.size() - 30);
  const fs::path p = t.write("cut.zip", cut);
  auto r = zip().scan(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Failed to open ZIP archive");
}

// Entries that cannot be opened cost an archive 46 bytes each and count against no limit:
// the first hundred have their WARN and error, the rest are counted, by name, in the
// archive's error, in a list scan as in the normal scan's hook; the entries after them are
// still scanned.
TEST_F(ZipScan, UnreadableEntriesPastTheFirstHundredAreCountedInTheArchivesError) {
  std::vector<zw::Entry> entries;
  for (int i = 0; i < 150; ++i) entries.push_back({fmt::format("e{:03}", i), 99, "x", "x"});
  entries.push_back({"shell.php", 8, zw::raw_deflate(kShell), kShell});
  const fs::path p = t.write("many.zip", zw::build(entries));
  const std::string why = " (unsupported compression method 99)";
  {
    LogCapture log("quorvane=trace");
    const auto r = scan_one(p, zip());
    ASSERT_EQ(r.errors.size(), 101u);
    for (std::size_t i = 0; i < 100; ++i) {
      EXPECT_EQ(r.errors[i].path, fmt::format("zip://{}#entry[{}]", p.string(), i));
    }
    EXPECT_EQ(r.errors[100].path, p.string());
    EXPECT_EQ(r.errors[100].error,
              "ZIP archive not scanned whole: 50 entries could not be read past the first 100: "
              "\"e100\"" +
                  why + ", \"e101\"" + why + ", \"e102\"" + why + ", \"e103\"" + why +
                  ", \"e104\"" + why + " and 45 more");
    EXPECT_EQ(log.matching("Failed to read ZIP entry").size(), 100u);
    ASSERT_EQ(r.php_malware.size(), 1u);
    EXPECT_EQ(r.php_malware[0].path, "zip://" + p.string() + "#shell.php");
  }
  LogCapture log("quorvane=trace");
  const utils::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  std::optional<utils::Error> left_out;
  auto r = zip().scan_fd(fd.get(), p, {}, &left_out);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->php_malware.size(), 1u);
  ASSERT_TRUE(left_out.has_value());
  EXPECT_EQ(left_out->chain(),
            "ZIP archive not scanned whole: 150 entries could not be read: "
            "\"e000\"" +
                why + ", \"e001\"" + why + ", \"e002\"" + why + ", \"e003\"" + why + ", \"e004\"" +
                why + " and 145 more");
  EXPECT_EQ(log.matching("Failed to read ZIP entry").size(), 100u);
}

TEST_F(ZipScan, BombsStopAtTheirCap) {
  // 10 MB of zeros deflated to ~10 KB but declared as 1,000 bytes; a Deflate64 run of
  // 2,000 matches of 65,538 bytes (131 MB) declared as 2,000. Each is cut one byte past
  // its declared size.
  const std::string zeros(10 << 20, '\0');
  std::string d64;
  {
    zw::BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    zw::fixed_litlen(w, 'A');
    for (int i = 0; i < 2000; ++i) {
      zw::fixed_litlen(w, 285);
      w.bits(65535, 16);
      w.code(0, 5);  // distance 1
    }
    zw::fixed_litlen(w, 256);
    d64 = w.done();
  }
  const std::string deflated = zw::raw_deflate(zeros, 9);
  ASSERT_LT(deflated.size(), 20000u);
  const std::string archive = zw::build({
      {"zeros.bin", 8, deflated, zeros, 0, 1000},
      {"run.bin", 9, d64, "", 0, 2000},
      {"huge.bin", 8, deflated, zeros, 0, 0xfffffff0ull},
      {"shell.php", 0, kShell, kShell},
  });
  const fs::path p = t.write("bomb.zip", archive);
  LogCapture log("quorvane=trace");
  const auto r = scan_one(p, zip());
  // What an extractor would write is followed only up to the scan's largest file (1 MiB
  // here), whatever the entry declares, and those bytes are scanned; the archive says that
  // the rest was not.
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].error,
            "ZIP archive not scanned whole: 3 entries larger than the size limit (1048576 "
            "bytes), scanned only up to it: \"zeros.bin\", \"run.bin\", \"huge.bin\"");
  EXPECT_FALSE(log.contains("Damaged ZIP entry"));
  EXPECT_EQ(r.php_malware.size(), 1u);
  EXPECT_EQ(r.scanned_files, 4u);
}

TEST_F(ZipScan, BombsAreScannedOnlyUpToTheirCap) {
  // Two entries that inflate to 10 MiB while declaring 100 bytes: a shell past the cap of
  // 1 MiB is never reached, one before it is found.
  const std::string zeros(10 << 20, '\0');
  const std::string late = zeros + kShell;
  const std::string early = kShell + zeros;
  const fs::path p =
      t.write("bombs.zip", zw::build({{"late.php", 8, zw::raw_deflate(late, 9), late, 0, 100},
                                      {"early.php", 8, zw::raw_deflate(early, 9), early, 0, 100}}));
  const auto r = scan_one(p, zip());
  ASSERT_EQ(r.php_malware.size(), 1u);
  EXPECT_EQ(r.php_malware[0].path, "zip://" + p.string() + "#early.php");
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].error,
            "ZIP archive not scanned whole: 2 entries larger than the size limit (1048576 "
            "bytes), scanned only up to it: \"late.php\", \"early.php\"");
}

TEST_F(ZipScan, DeclaredSizesDoNotHideAnEntry) {
  for (const auto& c : zw::size_claiming_archives(kShell)) {
    SCOPED_TRACE(c.label);
    const fs::path p = t.write("claims.zip", c.archive);
    LogCapture log("quorvane=trace");
    const auto r = scan_one(p, zip());
    EXPECT_TRUE(r.errors.empty()) << r.errors[0].error;
    ASSERT_EQ(r.php_malware.size(), 1u);
    EXPECT_EQ(r.php_malware[0].path, "zip://" + p.string() + "#s.php");
    EXPECT_EQ(r.scanned_files, 1u);
    // The claim is what is wrong with the entry.
    EXPECT_EQ(log.matching(fmt::format("Damaged ZIP entry \"zip://{}#s.php\": size mismatch: ",
                                       p.string()))
                  .size(),
              1u);
  }
}

TEST_F(ZipScan, WhatTheLimitsLeaveOutIsAnErrorOfTheArchive) {
  for (const auto& c : zw::out_of_reach_archives(kShell)) {
    SCOPED_TRACE(c.label);
    const fs::path p = t.write("reach.zip", c.archive);
    LogCapture log("quorvane=trace");
    const auto r = scan_one(p, zip());
    EXPECT_TRUE(r.php_malware.empty());
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].path, p.string());
    EXPECT_EQ(r.errors[0].error, "ZIP archive not scanned whole: " + c.left_out);
    EXPECT_EQ(log.matching(fmt::format(" WARN quorvane::archive: ZIP archive \"{}\" not scanned "
                                       "whole: {}",
                                       p.string(), c.left_out))
                  .size(),
              1u);
    EXPECT_EQ(log.matching("not scanned whole").size(), 1u);
  }
}

TEST_F(ZipScan, EntryNamesCannotForgeLogLines) {
  const std::string name = "a.php\n2026-12-27T10:00:00.000000Z ERROR quorvane::resident: forged";
  const std::string shown = "a.php\\n2026-12-27T10:00:00.000000Z ERROR quorvane::resident: forged";
  std::string bad_crc = zw::build({{name, 8, zw::raw_deflate(kShell), kShell}});
  zw::patch(bad_crc, zw::Field::kLocalCrc, 0, 1);
  zw::patch(bad_crc, zw::Field::kCentralCrc, 0, 1);
  const std::string big(2u << 20, 'x');
  std::vector<zw::Entry> many;
  for (int i = 0; i < 100; ++i) many.push_back({fmt::format("f{}.txt", i), 0, "x", "x"});
  many.push_back({name, 0, kShell, kShell});
  struct Case {
    const char* label;
    std::string archive;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"damaged", bad_crc, "Damaged ZIP entry"},
      {"undecodable", zw::build({{name, 8, "\xff\xff\xff", kShell}}),
       "Failed to extract ZIP entry"},
      {"past the size limit", zw::build({{name, 0, big, big}}), "not scanned whole"},
      {"past the file limit", zw::build(many), "not scanned whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path p = t.write("names.zip", c.archive);
    LogCapture log("quorvane=trace");
    (void)scan_one(p, zip());
    std::size_t naming = 0;
    for (std::string line : log.lines()) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
      naming += line.find(c.line) != std::string::npos && line.find(shown) != std::string::npos;
    }
    EXPECT_EQ(naming, 1u);
  }
}

TEST_F(ZipScan, EntriesAnExtractorWritesAreScannedWhateverTheirHeadersSay) {
  for (const auto& c : zw::damaged_archives(kShell)) {
    SCOPED_TRACE(c.label);
    const fs::path p = t.write("lying.zip", c.archive);
    LogCapture log("quorvane=trace");
    const auto r = scan_one(p, zip());
    EXPECT_TRUE(r.errors.empty()) << r.errors[0].error;
    ASSERT_EQ(r.php_malware.size(), 1u);
    EXPECT_EQ(r.php_malware[0].path, "zip://" + p.string() + "#s.php");
    // One WARN line names the archive or the entry and the problem.
    const std::string where =
        c.problem.starts_with("the end record")
            ? fmt::format("Damaged ZIP directory in \"{}\": ", p.string())
            : fmt::format("Damaged ZIP entry \"zip://{}#s.php\": ", p.string());
    EXPECT_EQ(log.matching(where + c.problem).size(), 1u);
  }
}

TEST(ZipReader, StoredEntryWithoutSizesEndsWhereTheNextRecordBegins) {
  const std::string shell = kShell;
  using F = zw::Field;
  const auto sizeless = [](std::string zip) {
    for (F f : {F::kLocalCompressedSize, F::kLocalUncompressedSize, F::kCentralCompressedSize,
                F::kCentralUncompressedSize}) {
      zw::patch(zip, f, 0, 0);
    }
    return zip;
  };
  zw::Entry streamed("s.php", 0, shell, shell);
  streamed.descriptor = true;
  // A body of 5000 bytes with no signature in it, read with a cap of 1000.
  const std::string body = noise(5000, 3);
  struct Case {
    const char* label;
    std::string archive;
    std::string content;
    std::vector<std::string> problems;
  };
  const std::string mismatch = fmt::format("size mismatch: 0 bytes declared, {} decoded", 25);
  std::string past_end = zw::build({{"s.php", 0, shell, shell, 0, 2'000'000}});
  zw::patch(past_end, F::kLocalCompressedSize, 0, 2'000'000);
  zw::patch(past_end, F::kCentralCompressedSize, 0, 2'000'000);
  const std::vector<Case> cases = {
      {"next local header",
       sizeless(zw::build({{"s.php", 0, shell, shell}, {"b", 0, "x", "x"}})),
       shell,
       {mismatch}},
      {"data descriptor", sizeless(zw::build({streamed, {"b", 0, "x", "x"}})), shell, {mismatch}},
      {"directory", sizeless(zw::build({{"s.php", 0, shell, shell}})), shell, {mismatch}},
      {"past the cap",
       sizeless(zw::build({{"big", 0, body, body}})),
       body.substr(0, 1000),
       {"entry expands past its limit of 1000 bytes"}},
      // Stored sizes that run past the archive say nothing of where the data ends either.
      {"sizes past the archive",
       past_end,
       shell,
       {"size mismatch: 2000000 bytes declared, 25 decoded"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto reader = ZipReader::open(c.archive);
    ASSERT_TRUE(reader.has_value()) << reader.error().chain();
    ASSERT_TRUE(reader->open_entry(0).has_value());
    auto out = reader->extract(0, 1000);
    ASSERT_TRUE(out.has_value()) << out.error().chain();
    EXPECT_EQ(out->content, c.content);
    EXPECT_EQ(out->problems, c.problems);
  }
}

TEST(ZipReader, OutputPastTheCapIsCutThereInEveryMethod) {
  // 10,000 bytes declared as 10,000 and read with a cap of 1,000: the first 1,000 bytes, and
  // the problem that says why there are no more.
  const std::string plain = noise(10000, 4);
  struct Case {
    const char* label;
    std::uint16_t method;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"stored", 0, plain},
      {"deflate", 8, zw::raw_deflate(plain)},
      {"deflate64", 9, zw::deflate64_fixed(plain, 3, 1, "")},
      {"bzip2", 12, zw::bzip2(plain)},
      {"zstd", 93, zw::zstd(plain)},
      {"xz", 95, zw::xz(plain)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string archive = zw::build({{"e", c.method, c.data, plain}});
    auto reader = ZipReader::open(archive);
    ASSERT_TRUE(reader.has_value());
    auto out = reader->extract(0, 1000);
    ASSERT_TRUE(out.has_value()) << out.error().chain();
    EXPECT_EQ(out->content, plain.substr(0, 1000));
    EXPECT_EQ(out->problems,
              (std::vector<std::string>{"entry expands past its limit of 1000 bytes"}));
    // With room for all of it, the entry is whole and sound.
    out = reader->extract(0, 1 << 20);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->content.size(), c.method == 9 ? plain.size() + 3 : plain.size());
  }
}

TEST_F(ZipScan, LimitsOfTheArchive) {
  // Files: 150 entries, 100 scanned.
  std::vector<zw::Entry> many;
  for (int i = 0; i < 150; ++i) many.push_back({fmt::format("f{}.txt", i), 0, "x", "x"});
  auto r = scan_one(t.write("many.zip", zw::build(many)), zip());
  EXPECT_EQ(r.scanned_files, 100u);
  EXPECT_EQ(r.total_files, 100u);
  // The first few of those left out are named, the rest counted.
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].error,
            "ZIP archive not scanned whole: 50 entries past the limit of 100 files: "
            "\"f100.txt\", \"f101.txt\", \"f102.txt\", \"f103.txt\", \"f104.txt\" and 45 more");

  // Folders: the shell after the third folder is never reached with max folders 2.
  r = scan_one(t.write("dirs.zip", zw::build({{"a/", 0, "", ""},
                                              {"b/", 0, "", ""},
                                              {"c/", 0, "", ""},
                                              {"c/shell.php", 0, kShell, kShell}})),
               zip(20 << 20, 100, 2));
  EXPECT_TRUE(r.php_malware.empty());

  // Empty files only: nothing counted.
  r = scan_one(t.write("empty.zip", zw::build({{"a.php", 0, "", ""},
                                               {"b.php", 0, "", ""},
                                               {"c.php", 8, zw::raw_deflate(""), ""}})),
               zip());
  EXPECT_EQ(r.scanned_files, 0u);
  EXPECT_TRUE(r.errors.empty());

  // The scan stops at the first malware entry.
  r = scan_one(t.write("stop.zip", zw::build({{"a.txt", 0, "x", "x"},
                                              {"s.php", 0, kShell, kShell},
                                              {"t.php", 0, kShell, kShell}})),
               zip());
  EXPECT_EQ(r.php_malware.size(), 1u);
  EXPECT_EQ(r.scanned_files, 2u);

  // Exactly the size limit is scanned; one byte more is skipped without an error.
  const std::string one = zw::build({{"s.php", 0, kShell, kShell}});
  const fs::path p = t.write("exact.zip", one);
  EXPECT_EQ(scan_one(p, zip(one.size())).php_malware.size(), 1u);
  auto over = zip(one.size() - 1).scan(p);
  ASSERT_TRUE(over.has_value());
  EXPECT_FALSE(over->has_value());
}

TEST_F(ZipScan, FileListMixesArchivesAndPlainFiles) {
  const fs::path shell = t.write("w/plain.php", kShell);
  const fs::path arch = t.write("w/a.zip", zw::build({{"in.php", 0, kShell, kShell}}));
  // "PK\5\6" is an empty archive's end record, not a local header: a plain file.
  const fs::path end_record = t.write("w/end.zip", std::string("PK\x05\x06", 4) + kShell);
  const fs::path missing = (t / "w/missing.php");
  LogCapture log("quorvane=trace");
  auto r = zip().scan_files_with_interrupt_cloud_mode(
      {shell, arch, end_record, missing}, [] { return false; }, false);
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> paths;
  for (const auto& d : r->php_malware) paths.push_back(d.path);
  // The archive's stored entry is in its own bytes as well.
  EXPECT_EQ(paths,
            (std::vector<std::string>{shell.string(), arch.string(),
                                      "zip://" + arch.string() + "#in.php", end_record.string()}));
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].error, "File not found");
  EXPECT_TRUE(log.contains("File not found: "));
  EXPECT_FALSE(r->interrupted);

  // An interrupt that fires during the second path's plain scan stops the list there: asked
  // before each path, and twice by each plain scan (before its cloud step and its file).
  int asked = 0;
  r = zip().scan_files_with_interrupt_cloud_mode(
      {arch, shell, end_record}, [&] { return ++asked >= 6; }, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->interrupted);
  EXPECT_EQ(r->php_malware.size(), 2u);
}

// A file that is a page as well as an archive (a web server runs its bytes as they are)
// keeps the findings of its own bytes in a list scan, whether its entries are opened or the
// archive limit leaves them closed.
TEST_F(ZipScan, AFileThatIsAlsoAnArchiveIsScannedAsAFileToo) {
  for (const auto& c : zw::page_archives(kShell)) {
    SCOPED_TRACE(c.label);
    const fs::path p = t.write("up.php", c.archive);
    // A standard extractor takes it for the archive it is.
    const std::string check = "python3 -m zipfile -t " + p.string() + " >/dev/null";
    EXPECT_EQ(std::system(check.c_str()), 0);
    for (const std::uint64_t max_size : {std::uint64_t{20} << 20, std::uint64_t{100}}) {
      SCOPED_TRACE(max_size);
      LogCapture log("quorvane=trace");
      auto r = zip(max_size).scan_files_with_interrupt_cloud_mode(
          {p}, [] { return false; }, false);
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->php_malware.size(), 1u);
      EXPECT_EQ(r->php_malware[0].path, p.string());
      EXPECT_TRUE(r->errors.empty());
      const bool opened = max_size > c.archive.size();
      // The file, and its one entry when it was opened.
      EXPECT_EQ(r->scanned_files, opened ? 2u : 1u);
      EXPECT_EQ(log.matching(fmt::format("Skipping ZIP archive (too large): \"{}\" ({} bytes > "
                                         "100 max)",
                                         p.string(), c.archive.size()))
                    .size(),
                opened ? 0u : 1u);
    }
  }
}

// The normal scan's hook: a ZIP file's outcome is that of its own bytes and its entries
// together; entries that could not be read are the archive's error, named with their reasons,
// when nothing was found, and its WARN when something was.
TEST_F(ZipScan, TheNormalScanHookJoinsTheFilesBytesAndEntries) {
  const auto hook = make_archive_hook(*engine, 20 << 20, 100, 1000);
  const auto call = [&](const fs::path& p, scanner::FileScanResult bytes, int& asked,
                        const scanner::ArchiveHook& with = {}) {
    const utils::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    scanner::finder::FileEntry entry;
    entry.path = p;
    entry.size = fs::file_size(p);
    return (with ? with : hook)(fd.get(), entry, [&] {
      ++asked;
      return bytes;
    });
  };
  scanner::detection::Detection page;
  page.path = "the page";
  page.signature_name = "page-sig";
  page.kind = scanner::detection::DetectionKind::PhpMalware;
  for (const auto& c : zw::unreadable_archives(kShell)) {
    SCOPED_TRACE(c.label);
    const fs::path p = t.write("u.zip", c.archive);
    const std::string left_out = "1 entry could not be read: \"s.php\" (" + c.why + ")";
    {
      LogCapture log("quorvane=trace");
      int asked = 0;
      auto out = call(p, std::optional<scanner::Detections>(), asked);
      EXPECT_EQ(asked, 1);
      ASSERT_TRUE(out.has_value());
      ASSERT_FALSE(out->has_value());
      EXPECT_EQ(out->error().chain(), "ZIP archive not scanned whole: " + left_out);
      // Logged by the run that takes the error.
      EXPECT_FALSE(log.contains("not scanned whole"));
    }
    LogCapture log("quorvane=trace");
    int asked = 0;
    auto out = call(p, std::optional<scanner::Detections>(scanner::Detections{page}), asked);
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(out.has_value() && out->has_value() && out->value().has_value());
    ASSERT_EQ(out->value()->size(), 1u);
    EXPECT_EQ(out->value()->front().path, "the page");
    EXPECT_EQ(log.matching(fmt::format(" WARN quorvane::archive: ZIP archive \"{}\" not scanned "
                                       "whole: {}",
                                       p.string(), left_out))
                  .size(),
              1u);
  }
  // The bytes' findings come before the entries'; an error of the bytes beside findings is
  // a WARN.
  const fs::path p = t.write("s.zip", zw::build({{"s.php", 8, zw::raw_deflate(kShell), kShell}}));
  LogCapture log("quorvane=trace");
  int asked = 0;
  auto out = call(p, std::optional<scanner::Detections>(scanner::Detections{page}), asked);
  ASSERT_TRUE(out.has_value() && out->has_value() && out->value().has_value());
  ASSERT_EQ(out->value()->size(), 2u);
  EXPECT_EQ(out->value()->at(0).path, "the page");
  EXPECT_EQ(out->value()->at(1).path, "zip://" + p.string() + "#s.php");
  out = call(p, std::unexpected(utils::Error("Failed to read", "disk on fire")), asked);
  ASSERT_TRUE(out.has_value() && out->has_value() && out->value().has_value());
  EXPECT_EQ(out->value()->size(), 1u);
  EXPECT_TRUE(
      log.contains(fmt::format("Failed to scan \"{}\": Failed to read: disk on fire", p.string())));
  // Anything else is left to the plain road, its bytes unread here: a file that is no
  // archive, and an archive past the archive limit, named in a WARN.
  asked = 0;
  EXPECT_FALSE(call(t.write("plain.php", kShell), {}, asked).has_value());
  EXPECT_FALSE(call(p, {}, asked, make_archive_hook(*engine, 10, 100, 1000)).has_value());
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(log.matching(fmt::format(" WARN quorvane::archive: Skipping ZIP archive (too large): "
                                     "\"{}\" ({} bytes > 10 max)",
                                     p.string(), fs::file_size(p)))
                .size(),
            1u);
}

}  // namespace
}  // namespace archive
