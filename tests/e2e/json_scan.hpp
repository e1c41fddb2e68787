// A scan of the built binary with a JSON report, for the end-to-end tests that read the report.
// Kept apart from run_binary.hpp so only the tests that parse JSON pay for its header.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/run_binary.hpp"

namespace e2e {

// Every list of findings a report has.
inline constexpr const char* kReportLists[] = {"php_malware", "js_malware", "cloudhash",
                                               "phishing",    "suspicious", "extended-suspicious",
                                               "adware"};

// A scan with a JSON report; the parsed report (null when none was written).
struct Scan {
  RunResult run;
  nlohmann::json report;
};

// The parsed report at `p`; null when there is none, discarded when it is not JSON.
inline nlohmann::json read_json(const std::filesystem::path& p) {
  if (!std::filesystem::exists(p)) return nlohmann::json();
  return nlohmann::json::parse(slurp(p), nullptr, false);
}

// The "fn" of each entry of the report's list `list`, in report order; empty when the report
// has no such list.
inline std::vector<std::string> list_files(const nlohmann::json& report, const char* list) {
  std::vector<std::string> out;
  if (!report.is_object() || !report.contains(list)) return out;
  for (const auto& e : report[list]) out.push_back(e.value("fn", ""));
  return out;
}

// The file names (last path component) of the "php_malware" entries of the report at `json`;
// empty when there is none.
inline std::set<std::string> php_malware_file_names(const std::filesystem::path& json) {
  std::set<std::string> out;
  for (const std::string& fn : list_files(read_json(json), "php_malware")) {
    out.insert(std::filesystem::path(fn).filename().string());
  }
  return out;
}

inline Scan scan(std::vector<std::string> args, const TempDir& work) {
  const std::filesystem::path json = work.path() / "r.json";
  std::filesystem::remove(json);
  args.insert(args.end(), {"--json_report", json.string(), "--quiet"});
  RunResult r = e2e::run(args);
  return Scan{std::move(r), read_json(json)};
}

}  // namespace e2e
