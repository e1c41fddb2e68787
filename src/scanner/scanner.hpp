// The scan engine: built once from the configuration, then runs the scan of the configured
// target. Shared read-only by the scan threads once built.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "scanner/config.hpp"
#include "scanner/result.hpp"

namespace scanner {

// A failed engine construction or scan; `message` is the outermost text.
struct ScannerError {
  std::string message;
  const std::string& to_string() const noexcept { return message; }
};

class Scanner {
 public:
  // Builds the engine from the configuration (taken over).
  static std::expected<Scanner, ScannerError> create(config::ScanConfig config);

  // Runs the whole scan of the configured target.
  std::expected<result::ScanResult, ScannerError> scan() const;

  const config::ScanConfig& config() const noexcept { return *config_; }
  std::shared_ptr<const config::ScanConfig> shared_config() const noexcept { return config_; }

 private:
  explicit Scanner(std::shared_ptr<const config::ScanConfig> config) : config_(std::move(config)) {}

  std::shared_ptr<const config::ScanConfig> config_;
};

}  // namespace scanner
