// Captures the log lines emitted while it lives (levels as enabled by `filter`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/log.hpp"
#include "utils/mutex.hpp"

namespace test_support {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "quorvane=debug");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Lines that contain `needle`.
  std::vector<std::string> matching(std::string_view needle) const;
  bool contains(std::string_view needle) const { return !matching(needle).empty(); }
  // Lines of one level ("WARN", "INFO", ...) that contain `needle`.
  std::vector<std::string> matching(utils::log::Level level, std::string_view needle) const;

 private:
  struct Entry {
    utils::log::Level level;
    std::string line;
  };
  mutable utils::Mutex mu_;
  std::vector<Entry> entries_ QV_GUARDED_BY(mu_);
};

}  // namespace test_support
