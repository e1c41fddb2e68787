#include "cloudscan/config.hpp"

namespace cloudscan::config {

std::optional<std::string> CloudScanConfig::resolve_token(
    const std::optional<std::string>& cli_value) {
  return resolve_token(cli_value, kLicensePath);
}

std::optional<std::string> CloudScanConfig::resolve_token(
    const std::optional<std::string>& cli_value, const std::filesystem::path& license_path) {
  if (cli_value && !cli_value->empty()) return *cli_value;
  return std::nullopt;
}

std::optional<std::string> CloudScanConfig::read_token_from_license() {
  return read_token_from_license_at(kLicensePath);
}

std::optional<std::string> CloudScanConfig::read_token_from_license_at(
    const std::filesystem::path& path) {
  return std::nullopt;
}

}  // namespace cloudscan::config
