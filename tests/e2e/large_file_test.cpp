// End-to-end runs on large files under a tight memory budget: a file whose scan fits what is
// left of the budget is scanned and its finding reported; one whose texts would outgrow it is
// that file's error, and the run goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/json_scan.hpp"
#include "tests/e2e/run_binary.hpp"
#include "utils/hash.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// `size` bytes made of `line` repeated, cut to length, then `tail`.
std::string repeated(std::string_view line, std::size_t size, std::string_view tail) {
  std::string out;
  out.reserve(size + tail.size());
  while (out.size() < size) out.append(line);
  out.resize(size);
  out.append(tail);
  return out;
}

// Peak resident memory (KiB) of one run of the binary with `args`; -1 when it did not run.
long peak_rss_kib(const std::vector<std::string>& args) {
  std::vector<std::string> argv_strings{binary().string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid <= 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) >= 3) {
    return -1;
  }
  return usage.ru_maxrss;
}

TEST(LargeFiles, OneLargeTextPeaksNearItsSizeAndItsNormalisedText) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer keeps freed memory in quarantine";
#endif
#if defined(QV_TSAN)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory more than doubles the peak resident size";
#endif
  // The scan of a plain text holds the file and its normalised text (about as long), and a
  // pass's next version only where it builds one; more copies at once would pass 2.5 times
  // the file's size.
  constexpr std::size_t kSize = 40u << 20;
  TempDir work;
  work.write("big/notes.txt", repeated("a quiet harbour lantern by the meadow wall\n", kSize, ""));
  work.write("small/notes.txt", "a quiet harbour lantern\n");
  const long base = peak_rss_kib({"--path", (work.path() / "small").string(), "--quiet"});
  const long peak =
      peak_rss_kib({"--path", (work.path() / "big").string(), "--size", "100M", "--quiet"});
  ASSERT_GT(base, 0);
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak - base, static_cast<long>(kSize / 1024 * 5 / 2)) << base << " " << peak;
}

TEST(LargeFiles, ScannedWithinTheBudgetOrRefusedAsThatFilesError) {
  // A 100 MiB budget (104.9 MB), of which start-up takes well under 1 MiB. A 26.5 MB text file
  // needs its bytes and 2.75 times its text (99.4 MB), which fits; four copies of it (106 MB)
  // would not. 12 MB of bytes that are no UTF-8 become a 36 MB text, which does not fit.
  constexpr std::size_t kText = 26'500'000;
  struct Case {
    const char* name;
    std::string content;
    bool fits;
  };
  const Case cases[] = {
      {"code.php",
       repeated(
           "<?php\nfunction total($items) { // sum\n  return array_sum($items) . 'x';\n}\n?>\n",
           kText, kShell),
       true},
      {"notes.txt", repeated("the quick harbour lantern rests by the meadow\n", kText, kShell),
       true},
      {"bytes.bin", repeated("\xFF", 12'000'000, ""), false},
  };
  for (const Case& c : cases) {
    TempDir work;
    const fs::path big = work.write(std::string("site/") + c.name, c.content);
    const fs::path small = work.write("site/a.php", kShell);
    const fs::path json = work.path() / "r.json";
    const RunResult r = run({"--path", (work.path() / "site").string(), "--memory", "100M",
                             "--size", "100M", "--json_report", json.string()});
    EXPECT_EQ(r.signal, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 2) << c.name << "\n" << r.err;
    EXPECT_FALSE(contains(r.err, "FATAL: Quorvane memory limit exceeded!")) << c.name;
    std::vector<std::string> found = list_files(read_json(json), "php_malware");
    std::sort(found.begin(), found.end());
    std::vector<std::string> want{small.string()};
    if (c.fits) want.insert(want.begin(), big.string());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want) << c.name << "\n" << r.err;
    EXPECT_EQ(contains(r.err, "File too large for the memory budget"), !c.fits) << c.name << "\n"
                                                                                << r.err;
    EXPECT_EQ(contains(r.out, "Errors: 1"), !c.fits) << c.name << "\n" << r.out;
  }
}

TEST(LargeFiles, LargeFilesScannedAtOnceShareTheBudget) {
  // Four 20 MB files need 20 + 2.75 x 20 = 75 MB each: a 100 MiB budget (104.9 MB) holds one
  // of them at a time, 160 MiB (167.8 MB) two, neither all four. Scanned on four threads, each
  // file waits for the bytes another one has reserved rather than being refused, or crossing
  // the budget together with it. 12 MB of bytes that are no UTF-8 (a 36 MB text) cannot fit
  // 100 MiB even alone and stays that file's error.
  constexpr std::size_t kSize = 20'000'000;
  const std::string php =
      repeated("<?php\nfunction total($items) { // sum\n  return array_sum($items) . 'x';\n}\n?>\n",
               kSize, kShell);
  const std::string text =
      repeated("the quick harbour lantern rests by the meadow\n", kSize, kShell);
  struct Case {
    const char* memory;
    bool with_unfit;
  };
  for (const Case c : {Case{"100M", true}, Case{"160M", false}}) {
    TempDir work;
    std::vector<std::string> want{work.write("site/a.php", kShell).string()};
    for (const char* name : {"one.php", "two.php", "three.txt", "four.txt"}) {
      const bool is_php = std::string_view(name).ends_with(".php");
      want.push_back(work.write(std::string("site/") + name, is_php ? php : text).string());
    }
    if (c.with_unfit) work.write("site/bytes.bin", repeated("\xFF", 12'000'000, ""));
    const fs::path json = work.path() / "r.json";
    const RunResult r = run({"--path", (work.path() / "site").string(), "--memory", c.memory,
                             "--size", "100M", "--jobs", "4", "--json_report", json.string()});
    EXPECT_EQ(r.signal, 0) << c.memory << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 2) << c.memory << "\n" << r.err;
    EXPECT_FALSE(contains(r.err, "FATAL: Quorvane memory limit exceeded!")) << c.memory;
    std::vector<std::string> found = list_files(read_json(json), "php_malware");
    std::sort(found.begin(), found.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want) << c.memory << "\n" << r.err;
    EXPECT_EQ(contains(r.err, "File too large for the memory budget"), c.with_unfit)
        << c.memory << "\n"
        << r.err;
    EXPECT_EQ(contains(r.out, "Errors: 1"), c.with_unfit) << c.memory << "\n" << r.out;
  }
}

// ELF files as large as --size that the heuristics judge: their digests are taken as they are
// read, so neither one of them larger than the budget nor several at once on as many threads
// end the run, and each is reported with the digests of its bytes. The files are sparse: a
// tenant makes them in an instant, on no disk space.
TEST(LargeFiles, ElfFilesAsLargeAsTheSizeLimitAreHashedWithoutBeingHeld) {
  constexpr std::size_t kElf = 100u << 20;
  struct Case {
    const char* memory;
    const char* jobs;
    int files;
  };
  for (const Case c : {Case{"64M", "1", 1}, Case{"256M", "4", 4}}) {
    SCOPED_TRACE(c.memory);
    TempDir work;
    std::vector<std::string> want;
    const std::string head = elf_executable("tool");
    for (int i = 0; i < c.files; ++i) {
      const fs::path p = work.write("site/tool" + std::to_string(i) + ".bin", head);
      fs::resize_file(p, kElf);
      want.push_back(p.string());
    }
    const fs::path json = work.path() / "r.json";
    const RunResult r =
        run({"--path", (work.path() / "site").string(), "--use-heuristics", "--size", "200M",
             "--memory", c.memory, "--jobs", c.jobs, "--json_report", json.string()});
    EXPECT_EQ(r.signal, 0) << r.err.substr(0, 4000);
    EXPECT_FALSE(contains(r.err, "FATAL: Quorvane memory limit exceeded!"));
    ASSERT_EQ(r.exit_code, 2) << r.err.substr(0, 4000);
    std::string bytes = head;
    bytes.resize(kElf, '\0');
    const std::string sha256 = utils::sha256_hex(bytes);
    const std::string sha1 = utils::sha1_hex(bytes);
    const Json report = read_json(json);
    std::vector<std::string> found;
    for (const auto& e : report["php_malware"]) {
      found.push_back(e.value("fn", ""));
      EXPECT_EQ(e.value("sn", ""), "SMW-HEUR-ELF");
      EXPECT_EQ(e.value("sha256", ""), sha256);
      EXPECT_EQ(e.value("hash", ""), sha1);
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, want);
  }
}

}  // namespace
}  // namespace e2e
