// One finding of the scanner, whatever produced it. A plain owned value: moved into the
// result list of its kind, never shared between threads.
#pragma once

#include <cstdint>
#include <string>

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

// PHP malware, JavaScript malware and cloud-hash findings: what makes a scan's status 2 and
// what the progress line counts as malware.
constexpr bool is_malware(DetectionKind kind) noexcept {
  return kind == DetectionKind::PhpMalware || kind == DetectionKind::JsMalware ||
         kind == DetectionKind::CloudHash;
}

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

}  // namespace scanner::detection
