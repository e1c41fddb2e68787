// One finding of the scanner, whatever produced it. A plain owned value: moved into the
// result list of its kind, never shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scanner::detection {

// The byte value is the position; it indexes the seven detection lists of
// scanner::result::ScanResult. Values outside 0..6 may occur in a corrupted record and are
// filed as PhpMalware.
enum class DetectionKind : uint8_t {
  PhpMalware = 0,
  JsMalware = 1,
  Phishing = 2,
  Adware = 3,
  Suspicious = 4,
  ExtendedSuspicious = 5,
  CloudHash = 6,
};

inline constexpr int kDetectionKindCount = 7;

struct Detection {
  std::string path;            // report path of the file (bytes; may hold invalid UTF-8)
  std::string signature_name;  // e.g. a database name, "SMW-ESUS-<id>", "VULN-ESUS-<ids>"
  std::string sha256;          // lower-case hex of the raw content, or empty
  std::string sha1;            // lower-case hex from scanner::compute_sha1, or empty
  uint64_t signature_id = 0;   // producers store 32-bit values; 0 when there is none
  uint64_t offset = 0;         // match start in the text that matched
  uint64_t length = 0;         // match length
  uint64_t size = 0;           // file size in bytes
  int64_t mtime = 0;           // Unix seconds, 0 when unknown
  int64_t created = 0;         // Unix seconds, 0 when unknown
  DetectionKind kind = DetectionKind::PhpMalware;

  bool operator==(const Detection&) const = default;
};

// What the caller of the content pipeline supplies for every detection of one file. For
// in-memory content the size is the content length and both times are 0.
struct DetectionContext {
  std::string report_path;
  uint64_t size = 0;
  int64_t mtime = 0;
  int64_t created = 0;
};

// Completes a partial detection (name, id, offset, length and kind set) of one file: both
// content hashes of `raw`, the context's path, size and times, and PHP malware in a file with
// a JavaScript extension filed as JS malware.
Detection build_detection(Detection partial, std::string_view raw, bool js_extension,
                          const DetectionContext& ctx);

}  // namespace scanner::detection

namespace scanner {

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

// The hash when present and not empty; otherwise logs WARN "<context>: missing/empty sha256
// for <path>" and returns an empty text.
std::string sha256_or_warn(const std::optional<std::string>& hash, std::string_view path,
                           std::string_view context);

}  // namespace scanner
