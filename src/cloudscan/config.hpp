// Settings of the cloud hash check and the resolution of the cloud token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace cloudscan::config {

// The host identity record whose "id" is the token when "auto" is asked for.
inline constexpr const char* kLicensePath = "/var/halvexia/license.json";

// The hash-check service when QUORVANE_CLOUD_HASH_URL does not name another (whole address,
// path included).
inline constexpr const char* kDefaultEndpoint =
    "https://cloud-hashes.quorvane.invalid/api/hashes/check";
inline constexpr const char* kEndpointVariable = "QUORVANE_CLOUD_HASH_URL";

// QUORVANE_CLOUD_HASH_URL when set and not empty, else kDefaultEndpoint.
std::string hash_check_endpoint();

struct CloudScanConfig {
  std::string token;
  std::string endpoint;
  uint64_t max_file_size = 0;  // bytes, non-ELF files
  uint64_t max_elf_size = 0;   // bytes, ELF files
  uint64_t files_per_batch = 0;
  uint64_t hashes_per_request = 0;
  uint64_t timeout_secs = 0;
  // Trust anchors in place of the system's; only tests set it.
  std::optional<std::filesystem::path> ca_file;

  // The token from `--cloud-assist`, else the CLOUD_ASSIST environment variable; "auto" (any
  // case) reads the host identity record. Never fails; problems are logged. The token is a
  // credential and never logged in clear.
  [[nodiscard]] static std::optional<std::string> resolve_token(
      const std::optional<std::string>& cli_value);
  // The same with another identity record (tests).
  [[nodiscard]] static std::optional<std::string> resolve_token(
      const std::optional<std::string>& cli_value, const std::filesystem::path& license_path);

  // The non-empty string under "id" of the host identity record, or none (logged).
  [[nodiscard]] static std::optional<std::string> read_token_from_license();
  // The same for a record at `path` (tests).
  [[nodiscard]] static std::optional<std::string> read_token_from_license_at(
      const std::filesystem::path& path);
};

}  // namespace cloudscan::config
