// A scan of the built binary with a JSON report, for the end-to-end tests that read the report.
// Kept apart from run_binary.hpp so only the tests that parse JSON pay for its header.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/run_binary.hpp"

namespace e2e {

// A scan with a JSON report; the parsed report (null when none was written).
struct Scan {
  RunResult run;
  nlohmann::json report;
};

inline Scan scan(std::vector<std::string> args, const TempDir& work) {
  const std::filesystem::path json = work.path() / "r.json";
  std::filesystem::remove(json);
  args.insert(args.end(), {"--json_report", json.string(), "--quiet"});
  Scan s{e2e::run(args), nlohmann::json()};
  if (std::filesystem::exists(json)) s.report = nlohmann::json::parse(slurp(json), nullptr, false);
  return s;
}

}  // namespace e2e
