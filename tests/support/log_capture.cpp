/*
 * Installs a log sink that copies lines into a vector under a mutex, while the readers return
 * copies taken under the same mutex, so lines may arrive while a test reads.
 */
#include "tests/support/log_capture.hpp"

namespace test_support {

LogCapture::LogCapture(std::string_view filter) {
  utils::log::configure(filter, false);
  utils::log::set_sink([this](utils::log::Level level, std::string_view, std::string_view line) {
    utils::MutexLock lock(mu_);
    entries_.push_back({level, std::string(line)});
  });
}

LogCapture::~LogCapture() {
  // The sink captures `this`, so it is replaced before the mutex and the entries are destroyed.
  utils::log::set_sink(nullptr);
  utils::log::configure("", false);
}

std::vector<std::string> LogCapture::lines() const {
  utils::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.line);
  return out;
}

std::vector<std::string> LogCapture::matching(std::string_view needle) const {
  utils::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    // An empty needle is found at position 0, so it selects every stored line.
    if (e.line.find(needle) != std::string::npos) out.push_back(e.line);
  }
  return out;
}

std::vector<std::string> LogCapture::matching(utils::log::Level level,
                                              std::string_view needle) const {
  utils::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.level == level && e.line.find(needle) != std::string::npos) out.push_back(e.line);
  }
  return out;
}

}  // namespace test_support
