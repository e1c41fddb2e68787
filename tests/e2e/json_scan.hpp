// A scan of the built binary with a JSON report, for the end-to-end tests that read the report.
// Kept apart from run_binary.hpp so only the tests that parse JSON pay for its header.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/run_binary.hpp"

namespace e2e {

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

inline Scan scan(std::vector<std::string> args, const TempDir& work) {
  const std::filesystem::path json = work.path() / "r.json";
  std::filesystem::remove(json);
  args.insert(args.end(), {"--json_report", json.string(), "--quiet"});
  RunResult r = e2e::run(args);
  return Scan{std::move(r), read_json(json)};
}

}  // namespace e2e
