/*
 * Finds the token and the service address for cloud hash checks. A token is sought in the
 * command-line value first, then in the environment, and either source may say "auto" to send the
 * search to the licence file. Once "auto" is chosen the file's outcome is final: a failure there
 * yields no token and no other source is tried. Problems are logged and returned as an empty
 * optional, so a caller sees only whether there is a token.
 */
#include "cloudscan/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cloudscan/limits.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/regular_file.hpp"
#include "utils/text.hpp"

namespace cloudscan::config {
namespace {

constexpr const char* kLog = "quorvane::cloudscan::config";

// The length check makes this a match of the whole value: "AUTO" qualifies, while " auto" and
// "automatic" are ordinary tokens.
bool is_auto(std::string_view v) { return v.size() == 4 && utils::ascii_caseless_at(v, 0, "auto"); }

// The identifier is a credential: the log shows only its length.
std::string redacted(const std::string& id) {
  return fmt::format("<redacted, {} chars>", id.size());
}

}  // namespace

// The environment is read on each call, and its value is returned as it stands, with no check that
// it is an address.
std::string hash_check_endpoint() {
  const char* env = std::getenv(kEndpointVariable);
  if (env != nullptr && *env != '\0') return env;
  return kDefaultEndpoint;
}

std::optional<std::string> CloudScanConfig::resolve_token(
    const std::optional<std::string>& cli_value) {
  return resolve_token(cli_value, kLicensePath);
}

std::optional<std::string> CloudScanConfig::resolve_token(
    const std::optional<std::string>& cli_value, const std::filesystem::path& license_path) {
  // An empty argument counts as absent and falls through to the environment.
  if (cli_value && !cli_value->empty()) {
    if (is_auto(*cli_value)) {
      QV_DEBUG(kLog, "CloudScan: CLI specified AUTO, resolving from license file");
      return read_token_from_license_at(license_path);
    }
    QV_DEBUG(kLog, "CloudScan: Using token from CLI argument");
    return *cli_value;
  }
  const char* env = std::getenv("CLOUD_ASSIST");
  if (env != nullptr && is_auto(env)) {
    QV_DEBUG(kLog, "CloudScan: Environment specified AUTO, resolving from license file");
    return read_token_from_license_at(license_path);
  }
  // A value that is not valid UTF-8 is treated like an unset variable and ends in the "No token"
  // line.
  if (env != nullptr && *env != '\0' && utils::utf8_valid(env)) {
    QV_DEBUG(kLog, "CloudScan: Using token from CLOUD_ASSIST environment variable");
    return std::string(env);
  }
  QV_DEBUG(kLog, "CloudScan: No token provided, cloud scanning disabled");
  return std::nullopt;
}

std::optional<std::string> CloudScanConfig::read_token_from_license() {
  return read_token_from_license_at(kLicensePath);
}

std::optional<std::string> CloudScanConfig::read_token_from_license_at(
    const std::filesystem::path& path) {
  struct stat st {};
  // This gives a missing file its own message. A directory or a pipe passes here and is refused by
  // the read below.
  if (::stat(path.c_str(), &st) != 0) {
    QV_WARN(kLog, "CloudScan: License file not found at {}", path.string());
    return std::nullopt;
  }
  // Only a regular file: a FIFO at the path would hold the scan's start.
  auto read = utils::read_regular_file(path, limits::kMaxLicenseFileBytes);
  if (!read) {
    QV_WARN(kLog, "CloudScan: Failed to read license file: {}", read.error().message);
    return std::nullopt;
  }
  const std::string text = std::move(*read);
  // Checked before parsing, so bad bytes are reported as a read failure and not as a JSON error.
  if (!utils::utf8_valid(text)) {
    QV_WARN(kLog, "CloudScan: Failed to read license file: {}",
            "stream did not contain valid UTF-8");
    return std::nullopt;
  }
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    QV_WARN(kLog, "CloudScan: Failed to parse license file: {}", e.what());
    return std::nullopt;
  }
  if (value.is_object()) {
    const auto it = value.find("id");
    // The type is tested first because `get` throws on a number or null, and this code is outside
    // the `try`.
    if (it != value.end() && it->is_string()) {
      // Kept exactly as stored: surrounding spaces are not trimmed.
      std::string id = it->get<std::string>();
      if (!id.empty()) {
        // For "abc-123" the line shows `<redacted, 7 chars>`.
        QV_INFO(kLog, "CloudScan: Resolved token from license file (id: {})", redacted(id));
        return id;
      }
    }
  }
  QV_WARN(kLog, "CloudScan: No id found in license file");
  return std::nullopt;
}

}  // namespace cloudscan::config
