// The daemon's errors: utils::Error values whose message is the display text of each kind.
#pragma once

#include <filesystem>
#include <string>

#include "utils/error.hpp"

namespace resident {

using ResidentError = utils::Error;

inline ResidentError initialization_error(const std::string& message) {
  return ResidentError("Initialization failed: " + message);
}
inline ResidentError parse_job_error(const std::filesystem::path& job, const std::string& message) {
  return ResidentError("Failed to parse job file " + job.string() + ": " + message);
}
ResidentError send_signal_error(int pid, int err);
inline ResidentError write_report_error(const std::filesystem::path& report,
                                        const std::string& io_error) {
  return ResidentError("Failed to write report to " + report.string() + ": " + io_error);
}
inline ResidentError scanner_error(const utils::Error& e) {
  return ResidentError("Scanner error: " + e.chain());
}

}  // namespace resident
