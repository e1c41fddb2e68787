// How the scanner completes its findings: the content hashes, the special detections it
// builds itself, and the extension and path tests that decide a detection's kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scanner_result/detection.hpp"
#include "utils/error.hpp"

namespace scanner {

// The findings of one file.
using Detections = std::vector<detection::Detection>;
// Nothing (skipped or no finding), the findings, or why the file could not be scanned.
using FileScanResult = utils::Result<std::optional<Detections>>;

// Completes a partial detection (name, id, offset, length and kind set) of one file: both
// content hashes of `raw`, the context's path, size and times, and PHP malware in a file with
// a JavaScript extension filed as JS malware.
detection::Detection build_detection(detection::Detection partial, std::string_view raw,
                                     bool js_extension, const detection::DetectionContext& ctx);

// 40 lower-case hex characters: SHA-1 of the raw bytes for ELF content, otherwise the
// whitespace- and non-ASCII-insensitive SHA-1 of the token-normalised text (the whitelist's
// key for text files).
std::string compute_sha1(std::string_view content);

// (hex SHA-256 of the bytes, compute_sha1 of the bytes).
std::pair<std::string, std::string> compute_tesmira_hashes(std::string_view content);

// True for the 15 media, font and WebAssembly extensions whose files are never scanned.
// Requires: `ext` already lower-cased.
bool is_pure_binary_extension(std::string_view ext) noexcept;

// True for paths under /var/spool/cron (ASCII case ignored); false for invalid UTF-8.
bool is_crontab_file(std::string_view path) noexcept;

// Extended-suspicious detection "VULN-ESUS-<id1>,<id2>..." of a file reported vulnerable.
detection::Detection make_vuln_esus_detection(std::string report_path,
                                              const std::vector<std::string>& vuln_ids,
                                              std::string_view content);
// The same from the file's digests as compute_tesmira_hashes gives them (SHA-256, SHA-1).
detection::Detection make_vuln_esus_detection(std::string report_path,
                                              const std::vector<std::string>& vuln_ids,
                                              std::pair<std::string, std::string> hashes);

// The hash when present and not empty; otherwise logs WARN "<context>: missing/empty sha256
// for <path>" and returns an empty text.
std::string sha256_or_warn(const std::optional<std::string>& hash, std::string_view path,
                           std::string_view context);

}  // namespace scanner
