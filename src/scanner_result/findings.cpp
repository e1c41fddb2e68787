/*
 * Builds the finished detection records and the hashes they carry, and classifies files by
 * extension or path. Both ways of making a record take their SHA-1 from compute_sha1, so records
 * from either path stay comparable.
 */
#include "scanner_result/findings.hpp"

#include <array>

#include "scanner_php_tokenizer/php_tokenizer.hpp"
#include "utils/hash.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace scanner {
namespace {

constexpr std::string_view kTarget = "quorvane::scanner";

bool is_elf(std::string_view content) noexcept {
  // The literal is split because a hex escape takes in as many hex digits as follow, and the "E"
  // would become part of it.
  return content.size() >= 4 && content.substr(0, 4) == std::string_view(
                                                            "\x7f"
                                                            "ELF",
                                                            4);
}

}  // namespace

// Identity, times and hashes are overwritten, while the signature, offset and length of `partial`
// are kept. Only PhpMalware is refiled for a JavaScript extension; a Suspicious finding in such a
// file stays Suspicious.
detection::Detection build_detection(detection::Detection partial, std::string_view raw,
                                     bool js_extension, const detection::DetectionContext& ctx) {
  partial.sha256 = utils::sha256_hex(raw);
  partial.sha1 = compute_sha1(raw);
  if (js_extension && partial.kind == detection::DetectionKind::PhpMalware) {
    partial.kind = detection::DetectionKind::JsMalware;
  }
  partial.path = ctx.report_path;
  partial.size = ctx.size;
  partial.mtime = ctx.mtime;
  partial.created = ctx.created;
  return partial;
}

std::string compute_sha1(std::string_view content) {
  if (is_elf(content)) return utils::sha1_hex(content);
  return php_tokenizer::PhpTokenizer::normalized_sha1(content);
}

std::pair<std::string, std::string> compute_tesmira_hashes(std::string_view content) {
  // The order is SHA-256, then SHA-1; make_vuln_esus_detection reads the pair by position.
  return {utils::sha256_hex(content), compute_sha1(content)};
}

bool is_pure_binary_extension(std::string_view ext) noexcept {
  static constexpr std::array<std::string_view, 15> kBinary = {
      "eot", "ttf", "otf",  "mp3",  "ogg",  "wav",  "mp4",  "avi",
      "mov", "wmv", "woff", "flac", "webm", "wasm", "woff2"};
  for (auto e : kBinary) {
    // The comparison is exact, so the caller must pass the extension in lower case and without its
    // dot.
    if (e == ext) return true;
  }
  return false;
}

// A prefix test that ignores ASCII case: "/VAR/spool/cron/root" matches. Paths that are not valid
// UTF-8 never do.
bool is_crontab_file(std::string_view path) noexcept {
  static constexpr std::string_view kSpool = "/var/spool/cron";
  if (!utils::utf8_valid(path) || path.size() < kSpool.size()) return false;
  for (size_t i = 0; i < kSpool.size(); ++i) {
    char c = path[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kSpool[i]) return false;
  }
  return true;
}

detection::Detection make_vuln_esus_detection(std::string report_path,
                                              const std::vector<std::string>& vuln_ids,
                                              std::string_view content) {
  return make_vuln_esus_detection(std::move(report_path), vuln_ids,
                                  compute_tesmira_hashes(content));
}

// Serves callers that already hold the hashes. Ids "12" and "34" give "VULN-ESUS-12,34"; size,
// times, offset and signature id keep their zero defaults.
detection::Detection make_vuln_esus_detection(std::string report_path,
                                              const std::vector<std::string>& vuln_ids,
                                              std::pair<std::string, std::string> hashes) {
  detection::Detection d;
  d.signature_name = "VULN-ESUS-";
  for (size_t i = 0; i < vuln_ids.size(); ++i) {
    if (i > 0) d.signature_name += ',';
    d.signature_name += vuln_ids[i];
  }
  d.sha256 = std::move(hashes.first);
  d.sha1 = std::move(hashes.second);
  d.path = std::move(report_path);
  d.kind = detection::DetectionKind::ExtendedSuspicious;
  return d;
}

std::string sha256_or_warn(const std::optional<std::string>& hash, std::string_view path,
                           std::string_view context) {
  // An absent hash and an empty one are treated alike: a warning is logged and the empty string
  // returned, which a detection accepts as "no hash".
  if (hash && !hash->empty()) return *hash;
  QV_WARN(kTarget, "{}: missing/empty sha256 for {}", context, utils::debug_quoted(path));
  return {};
}

}  // namespace scanner
