// The daemon's errors: utils::Error values whose message is the display text of each kind.
#pragma once

#include <filesystem>
#include <string>

#include "utils/error.hpp"

namespace resident {

inline utils::Error initialization_error(const std::string& message) {
  return utils::Error("Initialization failed: " + message);
}
inline utils::Error parse_job_error(const std::filesystem::path& job, const std::string& message) {
  return utils::Error("Failed to parse job file " + job.string() + ": " + message);
}
utils::Error send_signal_error(int pid, int err);
inline utils::Error write_report_error(const std::filesystem::path& report,
                                       const std::string& io_error) {
  return utils::Error("Failed to write report to " + report.string() + ": " + io_error);
}
// The scan's error beneath "Scanner error", its causes kept.
inline utils::Error scanner_error(const utils::Error& e) { return e.wrap("Scanner error"); }

}  // namespace resident
