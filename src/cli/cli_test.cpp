/*
 * Runs argument lists through `parse` and checks the record, or the exit status and texts, that
 * come back. Most tests are tables: each row is parsed by itself, and a failing expectation prints
 * the row's arguments, so one bad row does not hide the next. The list helpers of `Cli` are tested
 * on records that `parse` produced, so option names and splitting rules are covered together. The
 * last test feeds the same arguments to `parse` and to `mask_secret_arguments`, which have to
 * agree on where the token is.
 */
#include "cli/cli.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>

namespace cli {
namespace {

// Returns the whole result, so tests of help, version and usage errors can read `exit`. The
// arguments start after the program name, as `parse` expects.
ParseResult run(std::vector<std::string> args, std::optional<std::string> cis = std::nullopt) {
  return parse(args, std::move(cis));
}

// For arguments that must parse. A refusal is recorded as a failure with the parser's error text,
// and a default record is returned instead of dereferencing an empty optional, so the calling test
// runs on.
Cli ok(std::vector<std::string> args, std::optional<std::string> cis = std::nullopt) {
  auto r = run(args, std::move(cis));
  EXPECT_TRUE(r.cli.has_value()) << r.exit.err;
  return r.cli ? *r.cli : Cli{};
}

TEST(CliParse, DefaultsWithoutArguments) {
  Cli c = ok({});
  EXPECT_FALSE(c.path || c.file || c.listing);
  EXPECT_EQ(c.mode, 2);
  // Sizes are kept as texts in the record, so the defaults are compared as strings and no unit is
  // worked out here.
  EXPECT_EQ(c.max_size, "1048576");
  EXPECT_EQ(c.memory, "1G");
  EXPECT_EQ(c.max_decompress_size, "100M");
  EXPECT_EQ(c.cloudscan_size, "650K");
  EXPECT_EQ(c.cloudscan_max_elf_size, "100M");
  EXPECT_EQ(c.archive_max_size, "20M");
  EXPECT_EQ(c.dazozavod_type, "SUSPICIOUS");
  EXPECT_EQ(c.format, "text");
  EXPECT_EQ(c.batch_size, 100u);
  EXPECT_EQ(c.resident_stay_alive, 300u);
  EXPECT_EQ(c.resident_max_files, 500u);
  EXPECT_EQ(c.max_num_files_in_archive, 100u);
  EXPECT_EQ(c.archive_max_folders_count, 1000u);
  EXPECT_EQ(c.resident_dir, "/var/halvexia/tesmira/resident");
  EXPECT_EQ(c.resident_sensor_socket, "/var/run/sorrelmind/sensor.sock.2");
  // These options have no default number or address: an empty optional tells "not given" apart
  // from a given value such as 0.
  EXPECT_FALSE(c.jobs);
  EXPECT_FALSE(c.cloud_instant_scan);
  EXPECT_FALSE(c.shared_mem_progress);
  EXPECT_FALSE(c.fast || c.quiet || c.resident || c.json_stdout);
}

TEST(CliParse, ValuesAndForms) {
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const Cli&)> check;
  };
  // The rows cover separate, "=" and attached values, aliases, and the ends of the number ranges:
  // 255 is the largest `mode`, 4294967295 the largest rescan frequency. A leading "+" is accepted
  // on numbers. Size texts such as "10X" or "abc" pass unchanged, because parsing does not check
  // them.
  const Case kCases[] = {
      {{"--path", "/var/www"}, [](const Cli& c) { return c.path == "/var/www"; }},
      {{"--path=/srv"}, [](const Cli& c) { return c.path == "/srv"; }},
      {{"-p/srv/x"}, [](const Cli& c) { return c.path == "/srv/x"; }},
      {{"-j", "f.php"}, [](const Cli& c) { return c.file == "f.php"; }},
      {{"--listing", "l.txt"}, [](const Cli& c) { return c.listing == "l.txt"; }},
      {{"--mode", "7"}, [](const Cli& c) { return c.mode == 7; }},
      {{"-x", "255"}, [](const Cli& c) { return c.mode == 255; }},
      {{"--mode", "+0"}, [](const Cli& c) { return c.mode == 0; }},
      {{"--jobs", "+4"}, [](const Cli& c) { return c.jobs == 4u; }},
      {{"-J", "16"}, [](const Cli& c) { return c.jobs == 16u; }},
      {{"--shared-mem-progress=-5"}, [](const Cli& c) { return c.shared_mem_progress == -5; }},
      {{"--shared-mem-progress", "-2147483648"},
       [](const Cli& c) { return c.shared_mem_progress == INT32_MIN; }},
      {{"--dazozavod-rescan-frequency", "4294967295"},
       [](const Cli& c) { return c.dazozavod_rescan_frequency == UINT32_MAX; }},
      {{"--resident-stay-alive", "0"}, [](const Cli& c) { return c.resident_stay_alive == 0; }},
      {{"--size", "10X"}, [](const Cli& c) { return c.max_size == "10X"; }},
      {{"-s", "2M", "-m", "abc"},
       [](const Cli& c) { return c.max_size == "2M" && c.memory == "abc"; }},
      {{"--max-size-scan-bytes", "5K"}, [](const Cli& c) { return c.max_size == "5K"; }},
      {{"--max-size-scan-bytes=6K"}, [](const Cli& c) { return c.max_size == "6K"; }},
      {{"--quite"}, [](const Cli& c) { return c.quiet; }},
      {{"-q"}, [](const Cli& c) { return c.quiet; }},
      {{"--follow-symlink"}, [](const Cli& c) { return c.follow_symlinks; }},
      {{"--encode-b64-fn"}, [](const Cli& c) { return c.encode_b64_filenames; }},
      {{"--hs", "/h"}, [](const Cli& c) { return c.hyperscan_db == "/h"; }},
      {{"--json_report", "r.json", "--csv_report", "r.csv", "--json-stdout"},
       [](const Cli& c) {
         // Comparing an optional with a plain value is false when the optional is empty, so an
         // option that was not stored fails the check without a separate test for presence.
         return c.json_report == "r.json" && c.csv_report == "r.csv" && c.json_stdout;
       }},
      {{"-o", "r.json"}, [](const Cli& c) { return c.json_report == "r.json"; }},
      {{"--progress", "p.json"}, [](const Cli& c) { return c.progress_file == "p.json"; }},
      {{"--scan", "php"}, [](const Cli& c) { return c.scan_extensions == "php"; }},
      {{"-fabyqv"},
       [](const Cli& c) {
         // One dash followed by six letters has to set six separate flags.
         return c.fast && c.all && c.smart && c.deobfuscate && c.quiet && c.verbose;
       }},
      {{"--all", "--skip-halvexia-storage", "--skip-system-owner", "--ignore-quarantine",
        "--use-template-in-path", "--no-html", "--extended-report", "--disable-inline-verify",
        "--verbose", "--format", "whatever", "--debug-ca", "http://x"},
       [](const Cli& c) { return c.format == "whatever" && c.debug_ca == "http://x"; }},
      {{"--resident", "--resident-dir", "/r", "--scan-archive", "--archive-max-size", "1M"},
       [](const Cli& c) {
         return c.resident && c.resident_dir == "/r" && c.scan_archive &&
                c.archive_max_size == "1M";
       }},
  };
  for (const auto& c : kCases) {
    Cli cli = ok(c.args);
    EXPECT_TRUE(c.check(cli)) << testing::PrintToString(c.args);
  }
}

TEST(CliParse, UsageErrorsExitTwoWithUsage) {
  // Each row breaks one rule: two exclusive targets, a number outside its field's range (256 is
  // one above the `mode` limit, 2147483648 one above the signed 32-bit limit), a malformed or
  // empty number, an unknown or repeated option, a stray positional, a missing value, or a value
  // given to a flag. An alias counts as its option, so "--quiet" with "--quite" is a repeat.
  const std::vector<std::vector<std::string>> kCases = {
      {"--path", "/a", "--file", "/b"},
      {"--path", "/a", "--listing", "/b"},
      {"--file", "/a", "--listing", "/b"},
      {"--mode", "256"},
      {"--mode", "-1"},
      {"--mode", "x"},
      {"--jobs", "-1"},
      {"--jobs", "1.5"},
      {"--batch-size", ""},
      {"--shared-mem-progress", "2147483648"},
      {"--dazozavod-rescan-frequency", "-1"},
      {"--no-such-option"},
      {"--path", "/a", "--path", "/b"},
      {"--fast", "--fast"},
      {"--quiet", "--quite"},
      {"--size", "1K", "--max-size-scan-bytes", "2K"},
      {"positional"},
      {"--path"},
      {"--fast=false"},
      {"--json-stdout=1"},
      {"--quite=yes"},
  };
  for (const auto& args : kCases) {
    auto r = run(args);
    EXPECT_FALSE(r.cli.has_value()) << testing::PrintToString(args);
    EXPECT_EQ(r.exit.status, 2) << testing::PrintToString(args);
    // Both the error and the usage line belong to standard error, so whoever reads standard output
    // gets nothing from a refused command line.
    EXPECT_TRUE(r.exit.out.empty());
    EXPECT_NE(r.exit.err.find("error: "), std::string::npos) << r.exit.err;
    EXPECT_NE(r.exit.err.find("Usage: quorvane [OPTIONS]"), std::string::npos) << r.exit.err;
  }
}

TEST(CliParse, HelpAndVersion) {
  // Version and help also end parsing without a record, but with status 0 and their text in `out`.
  auto v = run({"--version"});
  EXPECT_EQ(v.exit.status, 0);
  EXPECT_EQ(v.exit.out, "quorvane 33.3.8\n");
  EXPECT_EQ(run({"-V"}).exit.out, "quorvane 33.3.8\n");

  auto s = run({"-h"});
  auto l = run({"--help"});
  // Stops the test here if either call produced a record, since `exit` has no meaning then.
  ASSERT_FALSE(s.cli || l.cli);
  EXPECT_EQ(s.exit.status, 0);
  EXPECT_EQ(l.exit.status, 0);
  EXPECT_NE(s.exit.out, l.exit.out);
  for (const char* name : {"--hs", "--path", "--json_report", "--format", "--size"}) {
    EXPECT_NE(s.exit.out.find(name), std::string::npos) << name;
  }
  // Aliases are accepted by the parser but must stay out of the help. The blank after
  // "--follow-symlink" keeps the search from matching a longer option name that begins the same
  // way.
  for (const char* alias : {"--quite", "--follow-symlink ", "--encode-b64-fn", "max-size-scan"}) {
    EXPECT_EQ(l.exit.out.find(alias), std::string::npos) << alias;
  }
  // The long help of the stay-alive option explains its default; the short one does not.
  EXPECT_NE(l.exit.out.find("cold start"), std::string::npos);
  EXPECT_EQ(s.exit.out.find("cold start"), std::string::npos);
  // `help_text` and the parser must give the same bytes for both forms.
  EXPECT_EQ(s.exit.out, help_text(false));
  EXPECT_EQ(l.exit.out, help_text(true));
}

TEST(CliParse, CloudInstantScanFallsBackToEnvironment) {
  // The environment value is used only when the option is absent. An empty one counts as unset and
  // leaves the field without a value, not with an empty string.
  EXPECT_EQ(ok({}, "https://cis.example").cloud_instant_scan, "https://cis.example");
  EXPECT_EQ(ok({"--cloud-instant-scan", "https://opt"}, "https://env").cloud_instant_scan,
            "https://opt");
  EXPECT_FALSE(ok({}, "").cloud_instant_scan);
  EXPECT_FALSE(ok({}).cloud_instant_scan);
}

TEST(CliHelpers, ScanTarget) {
  EXPECT_EQ(ok({"--path", "/a"}).scan_target(), "/a");
  EXPECT_EQ(ok({"--file", "/f"}).scan_target(), "/f");
  // A listing alone gives no target, although it excludes the other two options.
  EXPECT_FALSE(ok({"--listing", "/l"}).scan_target());
}

TEST(CliHelpers, ListOptions) {
  // " PHP , ,Js " splits into three pieces; trimming empties the middle one, which is dropped,
  // leaving "php" and "js". The bytes C3 89 are a capital E with acute accent in UTF-8 and must
  // become C3 A9, so lower-casing has to reach beyond ASCII. A leading dot is kept.
  Cli c = ok({"--scan", " PHP , ,Js ", "--skip", ".TXT,\xC3\x89XE", "--ignore-filenames",
              "*.PHP, config.*", "--only-filepaths", ",/var/www/*,"});
  // The parentheses around the vector are needed: the preprocessor would otherwise split the
  // macro's arguments at the comma inside the braces.
  EXPECT_EQ(c.parse_scan_extensions(), (std::vector<std::string>{"php", "js"}));
  EXPECT_EQ(c.parse_skip_extensions(), (std::vector<std::string>{".txt", "\xC3\xA9xe"}));
  EXPECT_EQ(c.parse_ignore_filenames(), (std::vector<std::string>{"*.PHP", "config.*"}));
  EXPECT_EQ(c.parse_only_filepaths(), (std::vector<std::string>{"/var/www/*"}));

  // A lone "," means the option was given but names nothing. The result is a present, empty list,
  // which callers can tell from the absent one below.
  Cli comma = ok({"--scan", ","});
  ASSERT_TRUE(comma.parse_scan_extensions().has_value());
  EXPECT_TRUE(comma.parse_scan_extensions()->empty());

  Cli none = ok({});
  EXPECT_FALSE(none.parse_scan_extensions().has_value());
  EXPECT_TRUE(none.parse_skip_extensions().empty());
  EXPECT_TRUE(none.parse_ignore_filenames().empty());
  EXPECT_TRUE(none.parse_only_filepaths().empty());
}

}  // namespace
}  // namespace cli

namespace cli {
namespace {

TEST(CliMask, EverySpellingTheParserTakesTheTokenFromIsMasked) {
  // `args` and `want` are full argument vectors with the program name first, before and after
  // masking.
  struct Case {
    std::vector<std::string> args, want;
    bool token;  // the parser takes "Tok-1" as the cloud token
  } const kCases[] = {
      {{"quorvane", "--cloud-assist", "Tok-1", "--path", "/x"},
       {"quorvane", "--cloud-assist", "xxxxx", "--path", "/x"},
       true},
      {{"quorvane", "--path", "/x", "--cloud-assist=Tok-1"},
       {"quorvane", "--path", "/x", "--cloud-assist=xxxxx"},
       true},
      // An empty value after "=" makes the parser take the next argument.
      {{"quorvane", "--cloud-assist=", "Tok-1"}, {"quorvane", "--cloud-assist=", "xxxxx"}, true},
      // After a flag in a cluster of short options the rest of the cluster is read as an
      // argument of its own, "-a-cloud-assist" as "-a" and "--cloud-assist".
      {{"quorvane", "-a-cloud-assist", "Tok-1"}, {"quorvane", "-a-cloud-assist", "xxxxx"}, true},
      {{"quorvane", "-qa-cloud-assist=Tok-1"}, {"quorvane", "-qa-cloud-assist=xxxxx"}, true},
      {{"quorvane", "-a-cloud-assist=", "Tok-1"}, {"quorvane", "-a-cloud-assist=", "xxxxx"}, true},
      // The value of another option, attached or not, is skipped; "--" as a value ends nothing.
      {{"quorvane", "--ignore-filenames", "--", "--cloud-assist", "Tok-1"},
       {"quorvane", "--ignore-filenames", "--", "--cloud-assist", "xxxxx"},
       true},
      {{"quorvane", "--ignore-filenames=", "--", "--cloud-assist=Tok-1"},
       {"quorvane", "--ignore-filenames=", "--", "--cloud-assist=xxxxx"},
       true},
      {{"quorvane", "-s1M", "--cloud-assist", "Tok-1"},
       {"quorvane", "-s1M", "--cloud-assist", "xxxxx"},
       true},
      {{"quorvane", "-qs", "1M", "--cloud-assist", "Tok-1"},
       {"quorvane", "-qs", "1M", "--cloud-assist", "xxxxx"},
       true},
      {{"quorvane", "--max-size-scan-bytes", "--", "--cloud-assist", "Tok-1"},
       {"quorvane", "--max-size-scan-bytes", "--", "--cloud-assist", "xxxxx"},
       true},
      // Another option's value that looks like the option is that option's value.
      {{"quorvane", "--path", "--cloud-assist", "-s", "Tok-1"},
       {"quorvane", "--path", "--cloud-assist", "-s", "Tok-1"},
       false},
      {{"quorvane", "-p", "--cloud-assist=Tok-1"},
       {"quorvane", "-p", "--cloud-assist=Tok-1"},
       false},
      // No token: a value-less option at the end, a look-alike, anything after a "--" that is
      // no value (the parser refuses what follows it).
      {{"quorvane", "--cloud-assist="}, {"quorvane", "--cloud-assist="}, false},
      {{"quorvane", "--cloud-assist"}, {"quorvane", "--cloud-assist"}, false},
      {{"quorvane", "--cloud-assistant", "Tok-1"},
       {"quorvane", "--cloud-assistant", "Tok-1"},
       false},
      {{"quorvane", "--", "--cloud-assist", "Tok-1"},
       {"quorvane", "--", "--cloud-assist", "Tok-1"},
       false},
      {{"quorvane", "-a-", "--cloud-assist", "Tok-1"},
       {"quorvane", "-a-", "--cloud-assist", "Tok-1"},
       false},
  };
  for (const auto& c : kCases) {
    const std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    // `parse` takes the arguments without the program name, while the masking call below takes
    // them all.
    const ParseResult parsed = parse({c.args.begin() + 1, c.args.end()}, std::nullopt);
    // Ties the table to the real parser, so a change in how it reads arguments shows up here.
    // Refused command lines have no record and count as "no token".
    EXPECT_EQ(parsed.cli && parsed.cli->cloud_assist == "Tok-1", c.token) << shown;
    // Masking writes into the argument bytes, so it works on a copy and leaves the table row
    // intact. `argv` points into these strings, so they must not be resized or destroyed before
    // the results are read.
    std::vector<std::string> storage = c.args;
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    // Mirrors what `main` receives: a null pointer after the last argument, not counted in `argc`.
    argv.push_back(nullptr);
    mask_secret_arguments(static_cast<int>(c.args.size()), argv.data());
    std::vector<std::string> got;
    for (std::size_t i = 0; i < c.args.size(); ++i) got.emplace_back(argv[i]);
    // Comparing all arguments also catches bytes changed outside the token, and rows without a
    // token must come back untouched. "Tok-1" has five bytes, hence five "x".
    EXPECT_EQ(got, c.want) << shown;
  }
}

}  // namespace
}  // namespace cli
