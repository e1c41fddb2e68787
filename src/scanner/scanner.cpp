#include "scanner/scanner.hpp"

#include <utility>

namespace scanner {

std::expected<Scanner, ScannerError> Scanner::create(config::ScanConfig config) {
  return Scanner(std::make_shared<const config::ScanConfig>(std::move(config)));
}

// File discovery and the content pipeline are not wired in yet: the scan reports the
// configured target with no files.
std::expected<result::ScanResult, ScannerError> Scanner::scan() const {
  return result::ScanResult::error_result(config_->scan_path.string(), "");
}

}  // namespace scanner
