// End-to-end runs with the cloud hash check against a scripted service on 127.0.0.1.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/detached_spawn.hpp"
#include "tests/e2e/run_binary.hpp"
#include "tests/support/hostile_json.hpp"
#include "tests/support/http_server.hpp"
#include "utils/fd.hpp"
#include "utils/hash.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;

constexpr const char* kToken = "e2e-Token-7731";

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// The service's knowledge: what it answers for each content hash.
struct Known {
  std::set<std::string> white, black, injection;
  std::map<std::string, Json> vulnerable;  // hash -> identifier list
};

HttpReply answer(const HttpRequest& req, const Known& k) {
  const Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("hashes")) return {400, "bad request"};
  Json result = {
      {"white", Json::array()},          {"black", Json::array()},
      {"verdicts_black", Json::array()}, {"injection", Json::array()},
      {"vulnerable", Json::array()},     {"vulnerable_vulnerability_ids", Json::array()}};
  for (std::size_t i = 0; i < body["hashes"].size(); ++i) {
    const std::string h = body["hashes"][i];
    if (k.white.count(h)) result["white"].push_back(i);
    if (k.black.count(h)) {
      result["black"].push_back(i);
      result["verdicts_black"].push_back("SMW-CLOUD-TEST-BLACK");
    }
    if (k.injection.count(h)) result["injection"].push_back(i);
    if (auto it = k.vulnerable.find(h); it != k.vulnerable.end()) {
      result["vulnerable"].push_back(i);
      result["vulnerable_vulnerability_ids"].push_back(it->second);
    }
  }
  return {200, Json{{"status", "ok"}, {"result", result}}.dump()};
}

struct CloudRun {
  RunResult run;
  Json report;
  std::string report_text;
};

CloudRun scan(const std::vector<std::string>& extra, const fs::path& root, const Env& env) {
  TempDir work;
  const fs::path json = work.path() / "r.json";
  std::vector<std::string> args = {"--path", root.string(), "--json_report", json.string(),
                                   "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  // The host's own flag file never decides a test run: no flags unless the test names a file.
  Env with_flags = env;
  with_flags.try_emplace("QUORVANE_FEATURE_FLAGS", (work.path() / "no-flags.json").string());
  CloudRun r{e2e::run(args, with_flags), Json(), ""};
  if (fs::exists(json)) {
    r.report_text = slurp(json);
    r.report = Json::parse(r.report_text, nullptr, false);
  }
  return r;
}

std::map<std::string, std::string> list(const Json& report, const char* name) {
  std::map<std::string, std::string> out;
  if (!report.is_object() || !report.contains(name)) return out;
  for (const auto& e : report[name]) {
    out[fs::path(e.value("fn", "")).filename().string()] = e.value("sn", "");
  }
  return out;
}

std::set<std::string> hashes_sent(const HttpServer& s) {
  std::set<std::string> out;
  for (const auto& r : s.requests()) {
    const Json b = Json::parse(r.body, nullptr, false);
    if (b.is_object() && b.contains("hashes")) {
      for (const auto& h : b["hashes"]) out.insert(h.get<std::string>());
    }
  }
  return out;
}

std::string padded(const std::string& head, std::size_t size) {
  std::string s = head;
  s.resize(size, ' ');
  return s;
}

TEST(CloudE2E, KnownFilesAreSettledByTheHashCheck) {
  TempDir t;
  const std::string clean_shell = std::string(kShell) + "// known clean\n";
  const std::string black = "<?php echo 'black';\n";
  const std::string injected = "<?php echo 'injected';\n";
  const std::string vulnerable = "<?php echo 'old plugin';\n";
  const std::string at_limit = padded(std::string(kShell) + "/* at limit */", 665600);
  const std::string over_limit = padded(std::string(kShell) + "/* over limit */", 665601);
  const std::string elf_small = padded(std::string("\x7f"
                                                   "ELF",
                                                   4) +
                                           "small",
                                       1024);
  const std::string elf_big = padded(std::string("\x7f"
                                                 "ELF",
                                                 4) +
                                         "big",
                                     1025);
  t.write("site/clean.php", clean_shell);
  t.write("site/black.php", black);
  t.write("site/inj.php", injected);
  t.write("site/vuln.php", vulnerable);
  t.write("site/at-limit.php", at_limit);
  t.write("site/over-limit.php", over_limit);
  t.write("site/local.php", kShell);
  t.write("site/small.so", elf_small);
  t.write("site/big.so", elf_big);

  Known k;
  k.white = {utils::sha256_hex(clean_shell), utils::sha256_hex(at_limit),
             utils::sha256_hex(over_limit)};
  k.black = {utils::sha256_hex(black)};
  k.injection = {utils::sha256_hex(injected)};
  k.vulnerable[utils::sha256_hex(vulnerable)] = Json::array({12, "CVE-2024-1"});
  HttpServer server;
  server.set_handler([k](const HttpRequest& r) { return answer(r, k); });

  const Env env = {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")},
                   {"QUORVANE_LOG", "quorvane=debug"}};
  const CloudRun r =
      scan({"--cloud-assist", kToken, "--cloudscan-max-elf-size", "1K"}, t.path() / "site", env);
  ASSERT_TRUE(r.report.is_object()) << r.run.err;
  EXPECT_EQ(r.run.exit_code, 2) << r.run.err;

  // One request, with the identifier and the indexed form.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target,
            std::string("/api/hashes/check?server_id=") + kToken + "&indexed=1");
  const auto sent = hashes_sent(server);
  EXPECT_EQ(sent.size(), 7u);
  EXPECT_TRUE(sent.count(utils::sha256_hex(at_limit)));
  EXPECT_FALSE(sent.count(utils::sha256_hex(over_limit)));
  EXPECT_TRUE(sent.count(utils::sha256_hex(elf_small)));
  EXPECT_FALSE(sent.count(utils::sha256_hex(elf_big)));

  // The known-clean shell is never scanned locally; the one over the limit and the unknown
  // one are.
  EXPECT_EQ(list(r.report, "php_malware"),
            (std::map<std::string, std::string>{
                {"local.php", list(r.report, "php_malware")["local.php"]},
                {"over-limit.php", list(r.report, "php_malware")["over-limit.php"]}}));
  EXPECT_EQ(list(r.report, "cloudhash"),
            (std::map<std::string, std::string>{{"black.php", "SMW-CLOUD-TEST-BLACK"},
                                                {"inj.php", "SMW-INJ-CLOUD"}}));
  EXPECT_EQ(list(r.report, "extended-suspicious"),
            (std::map<std::string, std::string>{{"vuln.php", "id_VULN-ESUS-12,CVE-2024-1"}}));
  for (const auto& e : r.report["cloudhash"]) {
    EXPECT_EQ(e.value("sha256", ""), e.value("hash", "")) << e.dump();
  }
  EXPECT_EQ(r.report["summary"]["scanned_files"], 9) << r.report["summary"].dump();

  EXPECT_TRUE(has(r.run.err, "CloudScan client initialised (shared across scans)")) << r.run.err;
  EXPECT_TRUE(has(r.run.err, "Cloud-assisted scanning enabled"));
  EXPECT_TRUE(has(r.run.err, "CloudScan: Skipped 2 files exceeding size limits"));
  EXPECT_FALSE(has(r.run.err, kToken)) << r.run.err;
  EXPECT_FALSE(has(r.report_text, kToken));
}

TEST(CloudE2E, AFailingServiceLeavesEveryFileToTheLocalScan) {
  TempDir t;
  t.write("site/a.php", kShell);
  t.write("site/b.php", "<?php echo 1;\n");
  struct Case {
    HttpReply reply;
    const char* log;
  } const kCases[] = {
      {{500, std::string("oops ") + kToken},
       "CloudScan: API returned error status 500 Internal Server Error: oops <token>"},
      {{429, "slow"}, "CloudScan: API returned error status 429 Too Many Requests: slow"},
      // A body cannot start a log line of its own.
      {{500, "oops\n2026-01-01T00:00:00.000000Z ERROR quorvane: FORGED"},
       "CloudScan: API returned error status 500 Internal Server Error: "
       "oops\\n2026-01-01T00:00:00.000000Z ERROR quorvane: FORGED"},
      {{200, "garbage"}, "CloudScan: Failed to parse API response: "},
      {{200, R"({"result":{"white":[0,1],"black":[2.0]}})"},
       "CloudScan: Failed to parse API response: "},
  };
  for (const auto& c : kCases) {
    HttpServer server;
    server.set_default(c.reply);
    const CloudRun r = scan({"--cloud-assist", kToken}, t.path() / "site",
                            {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")}});
    EXPECT_EQ(r.run.exit_code, 2) << r.run.err;
    EXPECT_EQ(list(r.report, "php_malware").count("a.php"), 1u) << r.run.err;
    EXPECT_TRUE(list(r.report, "cloudhash").empty());
    EXPECT_TRUE(has(r.run.err, c.log)) << r.run.err;
    EXPECT_FALSE(has(r.run.err, "\n2026-01-01T00:00:00.000000Z ERROR quorvane: FORGED"))
        << r.run.err;
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_FALSE(has(r.run.err, kToken)) << r.run.err;
    EXPECT_FALSE(has(r.report_text, kToken));
  }
}

TEST(CloudE2E, WithoutATokenNothingIsSentAndTheScanIsUnchanged) {
  TempDir t;
  t.write("site/a.php", kShell);
  t.write("site/b.php", "<?php echo 1;\n");
  HttpServer server;
  const Env env = {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")},
                   {"CLOUD_ASSIST", std::nullopt}};
  const CloudRun with_url = scan({}, t.path() / "site", env);
  const CloudRun plain = scan({}, t.path() / "site", {{"CLOUD_ASSIST", std::nullopt}});
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(with_url.run.exit_code, plain.run.exit_code);
  EXPECT_EQ(list(with_url.report, "php_malware"), list(plain.report, "php_malware"));
  EXPECT_FALSE(has(with_url.run.err, "CloudScan client"));
  EXPECT_FALSE(has(with_url.run.err, "Cloud-assisted"));
}

TEST(CloudE2E, APlainAddressOffLoopbackIsRefusedAndTheScanGoesOn) {
  TempDir t;
  t.write("site/a.php", kShell);
  const CloudRun r =
      scan({"--cloud-assist", kToken}, t.path() / "site",
           {{"QUORVANE_CLOUD_HASH_URL", "http://cloud-hashes.quorvane.invalid/api/hashes/check"}});
  EXPECT_EQ(r.run.exit_code, 2) << r.run.err;
  EXPECT_TRUE(has(r.run.err,
                  "Failed to initialise persistent CloudScan client: HTTP request "
                  "failed: refused hash-check address"))
      << r.run.err;
  EXPECT_TRUE(has(r.run.err, "Continuing without cloud assistance."));
  EXPECT_EQ(list(r.report, "php_malware").count("a.php"), 1u);
}

// What the dynamic loader traced (LD_DEBUG) into `dir` during one run, every process's file but
// that of the symbolizer a ThreadSanitizer build starts for its reports (its own libraries are
// no part of the scan).
std::string loader_trace(const fs::path& dir) {
  std::string all;
  for (const auto& f : fs::directory_iterator(dir)) {
    const std::string trace = slurp(f.path());
    if (trace.find("llvm-symbolizer") == std::string::npos) all += trace;
  }
  return all;
}

TEST(CloudE2E, TheHttpLibraryIsLoadedOnlyByARunThatSendsARequest) {
  TempDir t;
  t.write("site/a.php", kShell);
  HttpServer server;
  server.set_default({200, R"({"status":"ok"})"});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool loads;
  } const kCases[] = {
      {"plain scan", {}, false},
      {"hash check", {"--cloud-assist", kToken}, true},
  };
  for (const auto& c : kCases) {
    TempDir trace;
    const CloudRun r = scan(c.args, t.path() / "site",
                            {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")},
                             {"CLOUD_ASSIST", std::nullopt},
                             {"LD_DEBUG", "files"},
                             {"LD_DEBUG_OUTPUT", (trace.path() / "ld").string()}});
    EXPECT_EQ(r.run.exit_code, 2) << c.name << r.run.err;
    EXPECT_EQ(list(r.report, "php_malware").count("a.php"), 1u) << c.name;
    const std::string ld = loader_trace(trace.path());
    ASSERT_TRUE(has(ld, "file=libc.so.6")) << c.name << ": no loader trace";
    EXPECT_EQ(has(ld, "file=libcurl.so.4"), c.loads) << c.name;
  }
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(CloudE2E, AnUnusableHttpLibraryLeavesTheScanToGoOnWithoutTheCloud) {
  TempDir t;
  t.write("site/a.php", kShell);
  // Found first on the library path, and not a shared object at all.
  t.write("lib/libcurl.so.4", "");
  HttpServer server;
  const CloudRun r = scan({"--cloud-assist", kToken}, t.path() / "site",
                          {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")},
                           {"LD_LIBRARY_PATH", (t.path() / "lib").string()}});
  EXPECT_EQ(r.run.signal, 0) << r.run.err;
  EXPECT_EQ(r.run.exit_code, 2) << r.run.err;
  EXPECT_TRUE(has(r.run.err, "could not load the HTTP library libcurl.so.4: ")) << r.run.err;
  EXPECT_TRUE(has(r.run.err, "Continuing without cloud assistance.")) << r.run.err;
  EXPECT_EQ(list(r.report, "php_malware").count("a.php"), 1u);
  EXPECT_EQ(server.request_count(), 0u);
}

std::string elf_exe(const std::string& tail) {
  return std::string(
             "\x7f"
             "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00",
             18) +
         tail;
}

// Hash check knows nothing; the upload service calls the file named "t0.bin" malicious, or
// answers every upload with `upload_reply` when one is given.
void serve_cloud(HttpServer& server, std::optional<HttpReply> upload_reply = std::nullopt) {
  server.set_handler([upload_reply](const HttpRequest& r) -> HttpReply {
    if (r.target.starts_with("/api/hashes/check")) return {200, R"({"status":"ok"})"};
    if (r.target != "/api/v1/scan") return {404, ""};
    if (upload_reply) return *upload_reply;
    const auto name = r.header("X-Filename").value_or("");
    if (name.ends_with("/t0.bin")) {
      return {200, R"({"status":"ok","result":{"black":true,"verdicts_black":["CIS-Black.A"]}})"};
    }
    return {200, R"({"status":"ok","result":{"white":true}})"};
  });
}

std::vector<HttpRequest> uploads(const HttpServer& s) {
  std::vector<HttpRequest> out;
  for (const auto& r : s.requests()) {
    if (r.target == "/api/v1/scan") out.push_back(r);
  }
  return out;
}

TEST(CloudE2E, SuspiciousFilesAreUploadedAndTheirVerdictsReported) {
  TempDir t;
  for (int i = 0; i < 3; ++i)
    t.write("site/t" + std::to_string(i) + ".bin", elf_exe(std::to_string(i)));
  t.write("site/odd%\tname.bin", elf_exe("odd"));
  t.write("site/index.php", "<?php echo 1;\n");
  const auto flags = t.write("flags.json", R"({"cis_enabled": true})");
  HttpServer server;
  serve_cloud(server);
  const Env env = {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")},
                   {"QUORVANE_FEATURE_FLAGS", flags.string()},
                   {"CIS_URL", server.url("/")},
                   {"QUORVANE_LOG", "quorvane=debug"}};
  const CloudRun r =
      scan({"--cloud-assist", kToken, "--use-heuristics-suspicious"}, t.path() / "site", env);
  ASSERT_TRUE(r.report.is_object()) << r.run.err;
  EXPECT_EQ(r.run.exit_code, 2) << r.run.err;

  const auto up = uploads(server);
  ASSERT_EQ(up.size(), 4u) << r.run.err;
  std::set<std::string> names;
  for (const auto& u : up) {
    EXPECT_EQ(u.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(u.header("X-Server-ID"), kToken);
    EXPECT_EQ(u.header("X-Username"), std::to_string(::getuid()));
    names.insert(fs::path(u.header("X-Filename").value_or("")).filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"t0.bin", "t1.bin", "t2.bin", "odd%25%09name.bin"}));

  const auto cloud = list(r.report, "cloudhash");
  EXPECT_EQ(cloud, (std::map<std::string, std::string>{{"t0.bin", "CIS-Black.A"}}));
  std::string suspicious_sha;
  for (const auto& e : r.report["suspicious"]) {
    if (fs::path(e.value("fn", "")).filename() == "t0.bin") suspicious_sha = e.value("sha256", "");
  }
  ASSERT_FALSE(suspicious_sha.empty()) << r.report.dump();
  EXPECT_EQ(r.report["cloudhash"][0].value("sha256", ""), suspicious_sha);

  EXPECT_TRUE(has(r.run.err, "Cloud Instant Scan enabled: " + server.url("/"))) << r.run.err;
  EXPECT_TRUE(has(r.run.err, "[CIS] Summary: submitted=4, errors=0, skipped=0, bytes=78"))
      << r.run.err;
  EXPECT_FALSE(has(r.run.err, kToken)) << r.run.err;
  EXPECT_FALSE(has(r.report_text, kToken));
}

// An answer far larger than any the services give is refused as it arrives: the request fails
// like a malformed answer and the local scan goes on. The budget is small, so that keeping such
// an answer would end the run; the server produces it as it sends, and stops when the client
// hangs up.
TEST(CloudE2E, AHugeAnswerFailsItsRequestAndTheScanGoesOn) {
  TempDir t;
  t.write("site/a.php", kShell);
  t.write("site/t0.bin", elf_exe("0"));
  const auto flags = t.write("flags.json", R"({"cis_enabled": true})");
  constexpr std::uint64_t kHuge = 1024ull * 1024 * 1024;
  const auto huge = [](bool close_delimited) {
    HttpReply r{200, R"({"status":"ok","result":{"white":[0,1]}})"};
    r.filler = kHuge;
    r.close_delimited = close_delimited;
    return r;
  };
  struct Case {
    const char* name;
    bool hash_check_huge;  // else the upload's answer is
    bool close_delimited;
    const char* log;
  } const kCases[] = {
      {"hash check, no length", true, true,
       "CloudScan: Failed to read response text: the answer's body exceeds 4194304 bytes"},
      {"hash check, announced", true, false,
       "CloudScan: Failed to read response text: the answer's body exceeds 4194304 bytes"},
      {"upload, no length", false, true, "[CIS] Upload got HTTP 200 but unparseable response"},
      {"upload, announced", false, false, "[CIS] Upload got HTTP 200 but unparseable response"},
  };
  for (const auto& c : kCases) {
    HttpServer server;
    const HttpReply big = huge(c.close_delimited);
    const bool hash_huge = c.hash_check_huge;
    server.set_handler([big, hash_huge](const HttpRequest& r) -> HttpReply {
      const bool hash = r.target.starts_with("/api/hashes/check");
      if (hash == hash_huge) return big;
      return {200, hash ? R"({"status":"ok"})" : R"({"status":"ok","result":{"white":true}})"};
    });
    const Env env = {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")},
                     {"QUORVANE_FEATURE_FLAGS", flags.string()},
                     {"CIS_URL", server.url("/")}};
    const CloudRun r = scan({"--cloud-assist", kToken, "--use-heuristics-suspicious", "--memory",
                             "128M", "--jobs", "1"},
                            t.path() / "site", env);
    EXPECT_EQ(r.run.signal, 0) << c.name << r.run.err;
    EXPECT_EQ(r.run.exit_code, 2) << c.name << r.run.err;
    EXPECT_FALSE(has(r.run.err, "FATAL")) << c.name;
    EXPECT_TRUE(has(r.run.err, c.log)) << c.name << r.run.err;
    // Nothing the huge answer said was taken: both files were scanned here.
    EXPECT_EQ(list(r.report, "php_malware").count("a.php"), 1u) << c.name;
    EXPECT_EQ(list(r.report, "suspicious").count("t0.bin"), 1u) << c.name;
    EXPECT_TRUE(has(r.run.err, c.hash_check_huge ? "[CIS] Summary: submitted=1, errors=0"
                                                 : "[CIS] Summary: submitted=0, errors=1"))
        << c.name << r.run.err;
  }
}

// An answer under the body cap that a reader of the whole document would need many times its
// size to hold fails its request like a malformed answer: at a small budget the run goes on
// without that answer and writes its report.
TEST(CloudE2E, AHostileAnswerUnderTheBodyCapFailsItsRequestAtASmallBudget) {
  TempDir t;
  t.write("site/a.php", kShell);
  t.write("site/t0.bin", elf_exe("0"));
  const auto flags = t.write("flags.json", R"({"cis_enabled": true})");
  struct Case {
    std::string name;
    bool hash_check;  // else the upload's reply is hostile
    std::string body;
  };
  std::vector<Case> cases;
  for (auto& b : test_support::hostile_hash_check_answers()) {
    cases.push_back({std::string("hash check: ") + b.name, true, std::move(b.body)});
  }
  for (auto& b : test_support::hostile_instant_scan_replies()) {
    cases.push_back({std::string("upload: ") + b.name, false, std::move(b.body)});
  }
  for (const auto& c : cases) {
    HttpServer server;
    const HttpReply hostile{200, c.body};
    const bool hash_hostile = c.hash_check;
    server.set_handler([hostile, hash_hostile](const HttpRequest& r) -> HttpReply {
      const bool hash = r.target.starts_with("/api/hashes/check");
      if (hash == hash_hostile) return hostile;
      return {200, hash ? R"({"status":"ok"})" : R"({"status":"ok","result":{"white":true}})"};
    });
    const Env env = {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")},
                     {"QUORVANE_FEATURE_FLAGS", flags.string()},
                     {"CIS_URL", server.url("/")}};
    const CloudRun r =
        scan({"--cloud-assist", kToken, "--use-heuristics-suspicious", "--memory", "64M"},
             t.path() / "site", env);
    EXPECT_EQ(r.run.signal, 0) << c.name << r.run.err;
    EXPECT_EQ(r.run.exit_code, 2) << c.name << r.run.err;
    EXPECT_FALSE(has(r.run.err, "FATAL")) << c.name;
    if (!r.report.is_object()) {
      ADD_FAILURE() << c.name << ": no report\n" << r.run.err;
      continue;
    }
    EXPECT_TRUE(has(r.run.err, c.hash_check ? "CloudScan: Failed to parse API response: "
                                            : "[CIS] Upload got HTTP 200 but unparseable response"))
        << c.name << r.run.err;
    // Nothing the hostile answer said was taken: both files were scanned here.
    EXPECT_EQ(list(r.report, "php_malware").count("a.php"), 1u) << c.name;
    EXPECT_EQ(list(r.report, "suspicious").count("t0.bin"), 1u) << c.name;
    EXPECT_TRUE(list(r.report, "cloudhash").empty()) << c.name;
    EXPECT_TRUE(has(r.run.err, c.hash_check ? "[CIS] Summary: submitted=1, errors=0"
                                            : "[CIS] Summary: submitted=0, errors=1"))
        << c.name << r.run.err;
  }
}

// Each answer below is cheap to read, but a finding keeps its verdict text for the whole scan:
// with kilobytes of it for every file a hash-check answer names, or megabytes for every upload,
// a few thousand files (ten uploads) would outgrow a small budget. Such an answer fails like a
// malformed one, and the scan goes on and writes its report.
TEST(CloudE2E, LongVerdictTextsFailTheirAnswersAndASmallBudgetHolds) {
  TempDir t;
  t.write("site/a.php", kShell);
  for (int i = 0; i < 5000; ++i) t.write(fmt::format("site/d{}/f{}.txt", i % 10, i), "text");
  for (int i = 0; i < 16; ++i) t.write(fmt::format("site/t{}.bin", i), elf_exe(std::to_string(i)));
  const auto flags = t.write("flags.json", R"({"cis_enabled": true})");
  struct Case {
    std::string name;
    bool hash_check;  // else the upload's reply is hostile
    std::string body;
  };
  std::vector<Case> cases;
  for (auto& b : test_support::long_hash_check_verdicts()) {
    cases.push_back({std::string("hash check: ") + b.name, true, std::move(b.body)});
  }
  for (auto& b : test_support::long_instant_scan_verdicts()) {
    cases.push_back({std::string("upload: ") + b.name, false, std::move(b.body)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    const HttpReply hostile{200, c.body};
    const bool hash_hostile = c.hash_check;
    server.set_handler([hostile, hash_hostile](const HttpRequest& r) -> HttpReply {
      const bool hash = r.target.starts_with("/api/hashes/check");
      if (hash == hash_hostile) return hostile;
      return {200, hash ? R"({"status":"ok"})" : R"({"status":"ok","result":{"white":true}})"};
    });
    const Env env = {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")},
                     {"QUORVANE_FEATURE_FLAGS", flags.string()},
                     {"CIS_URL", server.url("/")}};
    const CloudRun r =
        scan({"--cloud-assist", kToken, "--use-heuristics-suspicious", "--memory", "64M"},
             t.path() / "site", env);
    EXPECT_EQ(r.run.signal, 0) << r.run.err.substr(0, 4000);
    EXPECT_FALSE(has(r.run.err, "FATAL"));
    if (!r.report.is_object()) {
      ADD_FAILURE() << "no report\n" << r.run.err.substr(0, 4000);
      continue;
    }
    EXPECT_EQ(r.run.exit_code, 2);
    EXPECT_TRUE(has(r.run.err, c.hash_check ? "CloudScan: Failed to parse API response: "
                                            : "[CIS] Upload got HTTP 200 but unparseable response"))
        << r.run.err.substr(0, 4000);
    EXPECT_EQ(list(r.report, "php_malware").count("a.php"), 1u);
    EXPECT_TRUE(list(r.report, "cloudhash").empty());
    EXPECT_TRUE(r.report["extended-suspicious"].empty());
  }
}

// An honest service may list an old library file, of which a host has hundreds of copies, with
// dozens of advisories: a full request's answer is read within the bounds each file keeps to,
// also at a small budget, and the one malicious file among the copies is reported.
TEST(CloudE2E, AnHonestAnswerForAFullRequestIsRead) {
  TempDir t;
  const std::string old_library = "<?php /* an old library */ function lib() { return 1; }\n";
  const std::string black = "<?php echo 'black among the copies';\n";
  for (int i = 0; i < 999; ++i) t.write(fmt::format("site/c{}/lib.php", i), old_library);
  t.write("site/black.php", black);
  struct Case {
    const char* name;
    Json ids;
  };
  std::vector<Case> cases = {{"60 advisory ids of 14 bytes", Json::array()},
                             {"the most identifiers a file may have", Json::array()}};
  for (int i = 0; i < 60; ++i) cases[0].ids.push_back(fmt::format("CVE-2024-{:05}", i));
  for (int i = 0; i < 128; ++i) cases[1].ids.push_back(i % 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Known k;
    k.black = {utils::sha256_hex(black)};
    k.vulnerable[utils::sha256_hex(old_library)] = c.ids;
    HttpServer server;
    server.set_handler([k](const HttpRequest& r) { return answer(r, k); });
    const CloudRun r = scan({"--cloud-assist", kToken, "--memory", "64M"}, t.path() / "site",
                            {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")},
                             {"QUORVANE_LOG", "quorvane=info"}});
    EXPECT_EQ(r.run.signal, 0) << r.run.err.substr(0, 4000);
    ASSERT_TRUE(r.report.is_object()) << r.run.err.substr(0, 4000);
    EXPECT_EQ(r.run.exit_code, 2) << r.run.err.substr(0, 4000);
    EXPECT_FALSE(has(r.run.err, "Failed to parse API response")) << r.run.err.substr(0, 4000);
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(list(r.report, "cloudhash"),
              (std::map<std::string, std::string>{{"black.php", "SMW-CLOUD-TEST-BLACK"}}));
    EXPECT_TRUE(has(r.run.err, "CloudScan: Completed - 0 whitelisted, 1000 detected"))
        << r.run.err.substr(0, 4000);
    // The report keeps the first of the many extended-suspicious findings.
    ASSERT_FALSE(r.report["extended-suspicious"].empty());
    std::vector<std::string> texts;
    for (const auto& id : c.ids)
      texts.push_back(id.is_string() ? id.get<std::string>() : id.dump());
    for (const auto& e : r.report["extended-suspicious"]) {
      EXPECT_EQ(e.value("sn", ""), "id_VULN-ESUS-" + fmt::format("{}", fmt::join(texts, ",")));
    }
  }
}

// A folder that a tenant swaps for a link to a folder outside the tree after the walk listed
// it: the hash check opens the files below it as the scan does, so what lies outside is
// neither hashed nor sent. The swap is made while the service answers the first group, so the
// next group's hash check comes after it (a group holds at least 5000 files).
TEST(CloudE2E, AFolderSwappedForALinkAfterTheWalkIsNotHashed) {
  TempDir t;
  for (int i = 0; i < 5000; ++i) t.write(fmt::format("site/a/f{:04}.txt", i), "text");
  t.write("site/d/secret.txt", "a decoy of the same name");
  const std::string secret = "what only root may read";
  const fs::path outside = t.write("outside/secret.txt", secret).parent_path();
  const fs::path d = t.path() / "site/d";
  std::atomic<int> asked{0};
  HttpServer server;
  server.set_handler([&](const HttpRequest&) -> HttpReply {
    if (asked++ == 0) {
      fs::rename(d, t.path() / "site/d.old");
      fs::create_directory_symlink(outside, d);
    }
    return {200, R"({"status":"ok"})"};
  });
  const CloudRun r = scan({"--cloud-assist", kToken}, t.path() / "site",
                          {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")},
                           {"QUORVANE_LOG", "quorvane=debug"}});
  EXPECT_EQ(r.run.signal, 0) << r.run.err.substr(0, 4000);
  ASSERT_TRUE(r.report.is_object()) << r.run.err.substr(0, 4000);
  ASSERT_GT(asked.load(), 0);
  const auto sent = hashes_sent(server);
  EXPECT_TRUE(sent.count(utils::sha256_hex("text")));
  EXPECT_FALSE(sent.count(utils::sha256_hex(secret)));
  EXPECT_TRUE(has(r.run.err, "CloudScan: Failed to open file \"" + (d / "secret.txt").string() +
                                 "\": Skipping file outside scan root"))
      << r.run.err.substr(r.run.err.size() > 4000 ? r.run.err.size() - 4000 : 0);
}

// A file the service calls vulnerable that changes while the service answers (grown to a
// sparse 100 GiB, replaced by another file under its name, cut short): its re-read for the
// finding's digests stops at the size the scan measured, on the file that was hashed, and the
// change is an error of that file; the scan goes on within a small budget.
TEST(CloudE2E, AVulnerableFileThatChangesBeforeItsReReadIsAnErrorOfThatFile) {
  const std::string old_library = "<?php /* an old library */ function lib() { return 2; }\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  } const kCases[] = {
      {"grown to 100 GiB", [](const fs::path& p) { fs::resize_file(p, std::uint64_t{100} << 30); }},
      {"replaced by another file",
       [](const fs::path& p) {
         const fs::path other = p.parent_path() / "other.tmp";
         std::ofstream(other) << "<?php /* another library */ function lib() { return 3; }\n";
         fs::rename(other, p);
       }},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 5); }},
      {"rewritten in place with as many bytes",
       [](const fs::path& p) {
         const std::string shell = kShell;
         std::string same = shell + std::string(fs::file_size(p) - shell.size() - 1, ' ') + "\n";
         std::ofstream(p, std::ios::in | std::ios::out | std::ios::binary) << same;
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path lib = t.write("site/old.php", old_library);
    t.write("site/shell.php", kShell);
    Known k;
    k.vulnerable[utils::sha256_hex(old_library)] = Json::array({"CVE-2020-0001"});
    HttpServer server;
    const auto change = c.change;
    server.set_handler([k, lib, change](const HttpRequest& r) {
      change(lib);
      return answer(r, k);
    });
    const CloudRun r = scan({"--cloud-assist", kToken, "--memory", "64M"}, t.path() / "site",
                            {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")}});
    EXPECT_EQ(r.run.signal, 0) << r.run.err.substr(0, 4000);
    EXPECT_FALSE(has(r.run.err, "FATAL"));
    ASSERT_TRUE(r.report.is_object()) << r.run.err.substr(0, 4000);
    EXPECT_EQ(r.run.exit_code, 2) << r.run.err.substr(0, 4000);
    EXPECT_EQ(list(r.report, "php_malware").count("shell.php"), 1u);
    EXPECT_TRUE(r.report["extended-suspicious"].empty()) << r.report.dump().substr(0, 2000);
    EXPECT_TRUE(has(r.run.err, "VULN-ESUS: failed to read \"" + lib.string() +
                                   "\" for hash computation, skipping: File changed during scan"))
        << r.run.err.substr(0, 4000);
    EXPECT_TRUE(has(r.run.out, "Errors: 1")) << r.run.out;
  }
}

// A folder that a tenant swaps, while the service answers, for a link to a folder outside the
// tree where the file the service calls vulnerable has another name (a hard link, so it is the
// same file): its re-read opens it as the scan does, beneath the root, and reads nothing through
// the link; the finding is left out as the scan leaves out a file outside the root.
TEST(CloudE2E, AFolderSwappedForALinkBeforeTheVulnerableReReadIsNotRead) {
  const std::string old_library = "<?php /* an old library */ function lib() { return 4; }\n";
  TempDir t;
  const fs::path lib = t.write("site/d/old.php", old_library);
  t.write("site/shell.php", kShell);
  fs::create_directory(t.path() / "outside");
  fs::create_hard_link(lib, t.path() / "outside/old.php");
  const fs::path d = t.path() / "site/d";
  Known k;
  k.vulnerable[utils::sha256_hex(old_library)] = Json::array({"CVE-2019-0004"});
  std::atomic<bool> swapped{false};
  HttpServer server;
  server.set_handler([&](const HttpRequest& r) {
    if (!swapped.exchange(true)) {
      fs::rename(d, t.path() / "site/d.old");
      fs::create_directory_symlink(t.path() / "outside", d);
    }
    return answer(r, k);
  });
  const CloudRun r = scan({"--cloud-assist", kToken}, t.path() / "site",
                          {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")}});
  EXPECT_TRUE(swapped.load());
  EXPECT_EQ(r.run.signal, 0) << r.run.err.substr(0, 4000);
  ASSERT_TRUE(r.report.is_object()) << r.run.err.substr(0, 4000);
  EXPECT_EQ(r.run.exit_code, 2) << r.run.err.substr(0, 4000);
  EXPECT_EQ(list(r.report, "php_malware").count("shell.php"), 1u);
  EXPECT_TRUE(r.report["extended-suspicious"].empty()) << r.report.dump().substr(0, 2000);
  EXPECT_TRUE(has(r.run.err, "VULN-ESUS: failed to read \"" + (d / "old.php").string() +
                                 "\" for hash computation, skipping: Skipping file outside scan "
                                 "root"))
      << r.run.err.substr(0, 4000);
}

// An ELF file within --size and the hash check's ELF limit but larger than the budget (a sparse
// file, made in an instant on no disk space): the hash check and the re-read of a file the
// service calls vulnerable take its digests as they read it, so the run goes on at a small
// budget and the service's verdict on it is reported with the digests of its bytes.
TEST(CloudE2E, AnElfFileLargerThanTheBudgetIsHashedWithoutBeingHeld) {
  constexpr std::size_t kElf = 90u << 20;
  std::string bytes = elf_executable("tool");
  bytes.resize(kElf, '\0');
  const std::string sha256 = utils::sha256_hex(bytes);
  struct Case {
    const char* name;
    bool black;  // else vulnerable
  };
  for (const Case c : {Case{"black", true}, Case{"vulnerable", false}}) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::resize_file(t.write("site/tool.bin", elf_executable("tool")), kElf);
    t.write("site/a.php", "<?php echo 1;\n");
    Known k;
    if (c.black) k.black = {sha256};
    if (!c.black) k.vulnerable[sha256] = Json::array({"CVE-2021-0002"});
    HttpServer server;
    server.set_handler([k](const HttpRequest& r) { return answer(r, k); });
    const CloudRun r =
        scan({"--cloud-assist", kToken, "--size", "100M", "--memory", "64M"}, t.path() / "site",
             {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")}});
    EXPECT_EQ(r.run.signal, 0) << r.run.err.substr(0, 4000);
    EXPECT_FALSE(has(r.run.err, "FATAL"));
    ASSERT_TRUE(r.report.is_object()) << r.run.err.substr(0, 4000);
    EXPECT_TRUE(hashes_sent(server).count(sha256));
    const char* section = c.black ? "cloudhash" : "extended-suspicious";
    ASSERT_EQ(r.report[section].size(), 1u) << r.report.dump().substr(0, 2000);
    const Json& e = r.report[section][0];
    EXPECT_EQ(fs::path(e.value("fn", "")).filename(), "tool.bin");
    EXPECT_EQ(e.value("sha256", ""), sha256);
    if (!c.black) {
      EXPECT_EQ(e.value("sn", ""), "id_VULN-ESUS-CVE-2021-0002");
      EXPECT_EQ(e.value("hash", ""), utils::sha1_hex(bytes));
    }
  }
}

// A file that a tenant grows while the service answers, after the scan measured it and before
// the scan reads it: the scan takes it at its size when it reads it, so its memory is checked
// for what it reads. Grown to a sparse GiB under a large --size it is its own error and the run
// goes on; grown within the budget it is scanned whole, the end that was added too.
TEST(CloudE2E, AFileGrownBeforeItsScanIsReadWithinWhatItsMemoryWasCheckedFor) {
  const std::string tail = std::string(2u << 20, ' ') + kShell;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> grow;
    const char* shell_in;  // the file reported as PHP malware besides shell.php, or none
    const char* out;       // in the summary
  } const kCases[] = {
      {"a sparse GiB", [](const fs::path& p) { fs::resize_file(p, std::uint64_t{1} << 30); },
       nullptr, "Errors: 1"},
      {"2 MiB with a shell at its end",
       [&tail](const fs::path& p) { std::ofstream(p, std::ios::app) << tail; }, "a.php",
       "PHP Malware: 2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path a = t.write("site/a.php", "<?php echo 1;\n");
    t.write("site/shell.php", kShell);
    std::atomic<bool> grown{false};
    HttpServer server;
    const auto grow = c.grow;
    server.set_handler([&grown, grow, a](const HttpRequest&) -> HttpReply {
      if (!grown.exchange(true)) grow(a);
      return {200, R"({"status":"ok"})"};
    });
    const CloudRun r =
        scan({"--cloud-assist", kToken, "--size", "1G", "--memory", "256M", "--jobs", "1"},
             t.path() / "site", {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")}});
    EXPECT_TRUE(grown.load());
    EXPECT_EQ(r.run.signal, 0) << r.run.err.substr(0, 4000);
    EXPECT_FALSE(has(r.run.err, "FATAL"));
    ASSERT_TRUE(r.report.is_object()) << r.run.err.substr(0, 4000);
    EXPECT_EQ(r.run.exit_code, 2) << r.run.err.substr(0, 4000);
    const auto malware = list(r.report, "php_malware");
    EXPECT_EQ(malware.count("shell.php"), 1u);
    EXPECT_EQ(malware.count("a.php"), c.shell_in != nullptr ? 1u : 0u);
    EXPECT_TRUE(has(r.run.out, c.out)) << r.run.out;
  }
}

// What other users see of a running scan's command line: the token is masked as soon as the
// options are read, in every spelling the parser takes it from.
TEST(CloudE2E, TheTokenIsNotInTheCommandLineOfARunningScan) {
  TempDir t;
  t.write("site/a.php", kShell);
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // the option as /proc shows it
  } const kCases[] = {
      {{"--cloud-assist", kToken}, std::string("--cloud-assist\0xxxxxxxxxxxxxx", 29)},
      {{std::string("--cloud-assist=") + kToken}, "--cloud-assist=xxxxxxxxxxxxxx"},
      {{"--cloud-assist=", kToken}, std::string("--cloud-assist=\0xxxxxxxxxxxxxx", 30)},
      {{"-a-cloud-assist", kToken}, std::string("-a-cloud-assist\0xxxxxxxxxxxxxx", 30)},
      {{"--ignore-filenames", "--", "--cloud-assist", kToken},
       std::string("--\0--cloud-assist\0xxxxxxxxxxxxxx", 32)},
  };
  for (const auto& c : kCases) {
    // The hash check is held until the command line has been read; then the service goes
    // away, and the scan goes on without it.
    auto server = std::make_unique<HttpServer>();
    server->set_default({200, R"({"status":"ok"})", {}, std::chrono::seconds(30)});
    std::vector<std::string> args = {"--path", (t.path() / "site").string(), "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Spawned run = spawn(args,
                        {{"QUORVANE_CLOUD_HASH_URL", server->url("/api/hashes/check")},
                         {"QUORVANE_FEATURE_FLAGS", (t.path() / "no-flags.json").string()}},
                        t.path());
    ASSERT_TRUE(server->wait_for_requests(1, std::chrono::seconds(30))) << c.shown;
    const std::string cmdline = slurp("/proc/" + std::to_string(run.pid) + "/cmdline");
    const std::string target = server->requests()[0].target;
    server.reset();
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_TRUE(has(cmdline, c.shown)) << cmdline;
    EXPECT_FALSE(has(cmdline, kToken)) << cmdline;
    // The scan itself still had it.
    EXPECT_EQ(target, std::string("/api/hashes/check?server_id=") + kToken + "&indexed=1");
  }
}

// A scan whose standard error is a pipe of one page that the test drains itself, so that the
// scan can be held at a chosen log line: a write to a full pipe waits until it is read.
struct PipedScan {
  pid_t pid = -1;
  int err = -1;
  PipedScan(const std::vector<std::string>& args, const Env& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // The hold needs a pipe far smaller than the output that follows the chosen line.
    if (::fcntl(fds[0], F_SETPIPE_SZ, 4096) != 4096) {
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const std::string name = kv.substr(0, kv.find('='));
      if (name != "QUORVANE_LOG" && name != "CIS_URL" && !env.count(name))
        env_strings.push_back(kv);
    }
    for (const auto& [k, v] : env) {
      if (v) env_strings.push_back(k + "=" + *v);
    }
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings{binary().string()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      const int in = ::open("/dev/null", O_RDWR);
      if (in < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(in, 1);
      ::dup2(fds[1], 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    err = fds[0];
  }
  ~PipedScan() {
    if (err >= 0) ::close(err);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Reads standard error to its end; `at_line` is called once for each complete line as it is
  // read, before anything after it. Returns the whole text and the wait status.
  std::pair<std::string, int> drain(const std::function<void(std::string_view)>& at_line) {
    std::string all;
    std::size_t line_start = 0;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(err, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
      for (auto nl = all.find('\n', line_start); nl != std::string::npos;
           nl = all.find('\n', line_start)) {
        at_line(std::string_view(all).substr(line_start, nl - line_start));
        line_start = nl + 1;
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return {all, status};
  }
};

// A suspicious file rewritten in place after its scan (same inode, same size, other bytes) is
// not uploaded: the service would judge bytes that were never scanned. The scan is held, by
// its own log output, between the cache's record of the scanned files (written after the
// whole group was scanned) and the upload step of that group.
TEST(CloudE2E, AFileRewrittenInPlaceAfterItsScanIsNotUploaded) {
  TempDir t;
  // Enough files in one group that their record lines overflow the pipe many times.
  for (int i = 0; i < 400; ++i) {
    t.write("site/p" + std::to_string(i) + ".php", "<?php echo " + std::to_string(i) + ";\n");
  }
  const std::string scanned = elf_exe("scanned-bytes");
  const auto target = t.write("site/r0.bin", scanned);
  t.write("site/k0.bin", elf_exe("kept-bytes"));
  const auto flags = t.write("flags.json", R"({"cis_enabled": true})");
  const fs::path cache = t.path() / "cache";
  fs::create_directory(cache);
  fs::permissions(cache, fs::perms::owner_all, fs::perm_options::replace);
  HttpServer server;
  serve_cloud(server);
  const fs::path json = t.path() / "r.json";
  PipedScan run({"--path", (t.path() / "site").string(), "--json_report", json.string(), "--quiet",
                 "--cloud-assist", kToken, "--use-heuristics-suspicious", "--dazozavod",
                 cache.string(), "--batch-size", "1000"},
                {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")},
                 {"QUORVANE_FEATURE_FLAGS", flags.string()},
                 {"CIS_URL", server.url("/")},
                 {"NO_COLOR", "1"},
                 {"QUORVANE_LOG", "quorvane=debug"}});
  ASSERT_GT(run.pid, 0);
  bool rewritten = false;
  const auto [err, status] = run.drain([&](std::string_view line) {
    if (rewritten || !has(std::string(line), "DazozAvod recorded: ")) return;
    const utils::UniqueFd fd(::open(target.c_str(), O_WRONLY));
    ASSERT_TRUE(fd);
    const std::string other = elf_exe(std::string("scanned-bytes").replace(0, 7, "REWRITE"));
    ASSERT_EQ(other.size(), scanned.size());
    ASSERT_EQ(::pwrite(fd.get(), other.data(), other.size(), 0),
              static_cast<ssize_t>(other.size()));
    rewritten = true;
  });
  ASSERT_TRUE(rewritten) << err;
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  // The hold came before the upload step.
  EXPECT_LT(err.find("DazozAvod recorded: "), err.find("[CIS] Summary: ")) << err;

  const Json report = Json::parse(slurp(json), nullptr, false);
  ASSERT_TRUE(report.is_object()) << err;
  std::map<std::string, std::string> sha;
  for (const auto& e : report["suspicious"]) {
    sha[fs::path(e.value("fn", "")).filename().string()] = e.value("sha256", "");
  }
  EXPECT_EQ(sha["r0.bin"], utils::sha256_hex(scanned));
  const auto up = uploads(server);
  ASSERT_EQ(up.size(), 1u) << err;
  EXPECT_TRUE(up[0].header("X-Filename").value_or("").ends_with("/k0.bin"));
  EXPECT_EQ(utils::sha256_hex(up[0].body), sha["k0.bin"]);
  EXPECT_TRUE(has(err, "changed since its scan, skipping upload")) << err;
}

// The names of the trace's states in the order they started.
std::vector<std::string> states_started(const std::string& err) {
  std::vector<std::string> out;
  const std::string mark = ": Starting '";
  for (auto at = err.find(mark); at != std::string::npos; at = err.find(mark, at + 1)) {
    const auto from = at + mark.size();
    out.push_back(err.substr(from, err.find('\'', from) - from));
  }
  return out;
}

// The cloud parts are set up before the scanning starts, the run ends with the instant-scan
// verdicts and then the cache's swap, and a second run over the same tree still reports the
// service's verdict.
TEST(CloudE2E, TheCloudStepsRunInTheirPlacesInTheRun) {
  TempDir t;
  t.write("site/t0.bin", elf_exe("0"));
  t.write("site/index.php", "<?php echo 1;\n");
  const auto flags = t.write("flags.json", R"({"cis_enabled": true})");
  const fs::path cache = t.path() / "cache";
  fs::create_directory(cache);
  fs::permissions(cache, fs::perms::owner_all, fs::perm_options::replace);
  HttpServer server;
  serve_cloud(server);
  const Env env = {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")},
                   {"QUORVANE_FEATURE_FLAGS", flags.string()},
                   {"CIS_URL", server.url("/")},
                   {"QUORVANE_STATE_TRACE", "1"},
                   {"QUORVANE_STATE_OUTPUT", (t.path() / "trace").string()}};
  for (int round = 0; round < 2; ++round) {
    const CloudRun r = scan(
        {"--cloud-assist", kToken, "--use-heuristics-suspicious", "--dazozavod", cache.string()},
        t.path() / "site", env);
    ASSERT_TRUE(r.report.is_object()) << round << r.run.err;
    const auto summary = r.run.err.find("[CIS] Summary: submitted=1");
    const auto complete = r.run.err.find("DazozAvod complete: ");
    ASSERT_NE(summary, std::string::npos) << round << r.run.err;
    ASSERT_NE(complete, std::string::npos) << round << r.run.err;
    EXPECT_LT(summary, complete) << round << r.run.err;
    const auto enabled =
        r.run.err.find("DazozAvod enabled: db=\"" + cache.string() + "\", mode=SUSPICIOUS");
    ASSERT_NE(enabled, std::string::npos) << r.run.err;
    EXPECT_LT(enabled, r.run.err.find("Starting 'file_scanning'")) << r.run.err;
    EXPECT_EQ(states_started(r.run.err),
              (std::vector<std::string>{"signature_loading", "prefilter_building", "file_discovery",
                                        "dazozavod_init", "file_scanning", "cis_finalization",
                                        "result_processing"}))
        << r.run.err;
    EXPECT_EQ(list(r.report, "cloudhash"),
              (std::map<std::string, std::string>{{"t0.bin", "CIS-Black.A"}}))
        << round;
    EXPECT_FALSE(has(r.run.err, kToken)) << r.run.err;
  }
}

TEST(CloudE2E, InstantScanActivation) {
  TempDir t;
  for (int i = 0; i < 6; ++i)
    t.write("site/t" + std::to_string(i) + ".bin", elf_exe(std::to_string(i)));
  const auto on = t.write("on.json", R"({"cis_enabled": "yes"})");
  const auto off = t.write("off.json", R"({"cis_enabled": false})");
  struct Case {
    const char* name;
    fs::path flags;
    bool token;
    std::optional<HttpReply> upload_reply;
    std::size_t uploads;
    const char* log;
    const char* cis_url = nullptr;  // the local server when not given
  } const kCases[] = {
      {"flag off", off, true, std::nullopt, 0, ""},
      {"flag without token", on, false, std::nullopt, 0,
       "cis_enabled feature flag is set but --cloud-assist token is missing. CIS disabled."},
      {"breaker", on, true, HttpReply{503, ""}, 5,
       "[CIS] Circuit breaker tripped after 5 consecutive errors, disabling CIS"},
      {"plain address off loopback", on, true, std::nullopt, 0,
       "Failed to initialize CIS client: HTTP request failed: refused instant-scan address: "
       "only https:// addresses are accepted (http:// only to loopback). Continuing without CIS.",
       "http://cis.quorvane.invalid:8091"},
  };
  for (const auto& c : kCases) {
    HttpServer server;
    serve_cloud(server, c.upload_reply);
    const Env env = {{"QUORVANE_CLOUD_HASH_URL", server.url("/api/hashes/check")},
                     {"QUORVANE_FEATURE_FLAGS", c.flags.string()},
                     {"CIS_URL", c.cis_url ? std::string(c.cis_url) : server.url()},
                     {"CLOUD_ASSIST", std::nullopt}};
    std::vector<std::string> args = {"--use-heuristics-suspicious"};
    if (c.token) args.insert(args.end(), {"--cloud-assist", kToken});
    const CloudRun r = scan(args, t.path() / "site", env);
    EXPECT_EQ(r.run.exit_code, 1) << c.name << r.run.err;
    EXPECT_EQ(uploads(server).size(), c.uploads) << c.name;
    EXPECT_TRUE(has(r.run.err, c.log)) << c.name << r.run.err;
    EXPECT_EQ(list(r.report, "suspicious").size(), 6u) << c.name;
    EXPECT_TRUE(list(r.report, "cloudhash").empty()) << c.name;
    EXPECT_FALSE(has(r.run.err, kToken)) << r.run.err;
  }
}

}  // namespace
}  // namespace e2e
