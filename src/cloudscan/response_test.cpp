#include "cloudscan/response.hpp"

#include <gtest/gtest.h>

namespace {

using cloudscan::response::CloudScanResult;
using cloudscan::response::parse_wrapper;
using cloudscan::response::to_result;

const std::vector<std::string> kPaths = {"/w/a.php", "/w/b.php", "/w/c.php"};
const std::vector<std::string> kHashes = {"aa", "bb", "cc"};

CloudScanResult map(const std::string& json) {
  auto w = parse_wrapper(json);
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().message);
  return to_result(w->result, kPaths, kHashes);
}

TEST(CloudApiResponse, BlackPositionsTakeTheirOwnVerdictOrTheDefault) {
  const auto r = map(R"({"result":{"black":[0,7,2],"verdicts_black":["Trojan.A"]}})");
  EXPECT_EQ(r.malicious, (std::map<std::string, std::string>{{"/w/a.php", "Trojan.A"},
                                                             {"/w/c.php", "SMW-CLOUD-HASH"}}));
  EXPECT_EQ(r.sha256, (std::map<std::string, std::string>{{"/w/a.php", "aa"}, {"/w/c.php", "cc"}}));
  const auto inj = map(R"({"result":{"injection":[1],"verdicts_injection":[]}})");
  EXPECT_EQ(inj.injected.at("/w/b.php"), "SMW-INJ-CLOUD");
  EXPECT_EQ(inj.sha256.at("/w/b.php"), "bb");
}

TEST(CloudApiResponse, VulnerableIdentifiersAsTextAndMissingListsGiveNoEntry) {
  const auto r = map(
      R"({"result":{"vulnerable":[0,1,2],"vulnerable_vulnerability_ids":[[12,"CVE-2024-1",-3],[]],
          "vulnerable_paths":[["x"]]}})");
  EXPECT_EQ(
      r.vulnerable,
      (std::map<std::string, std::vector<std::string>>{{"/w/a.php", {"12", "CVE-2024-1", "-3"}}}));
}

TEST(CloudApiResponse, ListsDoNotExcludeEachOther) {
  const auto r =
      map(R"({"status":"ok","result":{"white":[1],"white_extended":[0,9],"black":[1]}})");
  EXPECT_EQ(r.whitelisted, (std::set<std::string>{"/w/a.php", "/w/b.php"}));
  EXPECT_EQ(r.malicious.count("/w/b.php"), 1u);
}

TEST(CloudApiResponse, StrictTypes) {
  struct Case {
    const char* json;
    const char* error;  // empty: readable
  } const kCases[] = {
      {"{}", ""},
      {R"({"status":"ok"})", ""},
      {R"({"unknown":{"deep":[1.5]},"result":{"other":true}})", ""},
      {R"({"result":{"vulnerable_vulnerability_ids":[[9223372036854775807]]}})", ""},
      {R"({"result":{"black":[-1]}})", "expected u64"},
      {R"({"result":{"black":[2.0]}})", "expected u64"},
      {R"({"result":{"white":"0"}})", "expected a sequence"},
      {R"({"result":{"verdicts_black":[1]}})", "expected a string"},
      {R"({"result":{"vulnerable_vulnerability_ids":[[1.5]]}})",
       "expected an integer or string vulnerability ID"},
      {R"({"result":{"vulnerable_vulnerability_ids":[[true]]}})",
       "expected an integer or string vulnerability ID"},
      {R"({"result":{"vulnerable_vulnerability_ids":[[null]]}})",
       "expected an integer or string vulnerability ID"},
      {R"({"result":{"vulnerable_vulnerability_ids":[[18446744073709551615]]}})",
       "expected an integer or string vulnerability ID"},
      {R"({"result":null})", "expected struct CloudApiResponse"},
      {"[]", "expected struct CloudApiResponseWrapper"},
      {"42", "expected struct CloudApiResponseWrapper"},
      {R"({"error":5})", "expected a string or null"},
      {"{", "parse error"},
  };
  for (const auto& c : kCases) {
    const auto r = parse_wrapper(c.json);
    if (*c.error == '\0') {
      EXPECT_TRUE(r.has_value()) << c.json << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos)
          << c.json << ": " << r.error().message;
    }
  }
}

TEST(CloudScanResult, MergeReplacesTheValuesOfAPathAlreadyPresent) {
  CloudScanResult a, b;
  a.whitelisted = {"/x"};
  a.malicious = {{"/m", "Old"}};
  b.whitelisted = {"/y"};
  b.malicious = {{"/m", "New"}, {"/n", "N"}};
  b.vulnerable = {{"/v", {"1"}}};
  a.merge(std::move(b));
  EXPECT_EQ(a.whitelisted, (std::set<std::string>{"/x", "/y"}));
  EXPECT_EQ(a.malicious, (std::map<std::string, std::string>{{"/m", "New"}, {"/n", "N"}}));
  EXPECT_EQ(a.vulnerable.size(), 1u);
}

}  // namespace
