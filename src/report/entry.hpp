// One detection as a report entry. The scan report and the resident report both build their
// entries here and each writes the fields it carries under its own keys, so the two never
// disagree on what a signature id or a path looks like. A plain value.
#pragma once

#include <cstdint>
#include <string>

#include "scanner_result/detection.hpp"
#include "utils/text.hpp"

namespace report {

struct DetectionEntry {
  std::string fn;     // the path as UTF-8 text, or the base64 of that text
  std::string sigid;  // "id_" + the id's low 32 bits as 8 hex digits; "id_" + name when
                      // extended-suspicious
  std::string name;   // the signature name; the same text as `sigid` when extended-suspicious
  uint64_t pos = 0;   // match offset
  uint64_t sz = 0;    // file size in bytes
  int64_t ct = 0;     // creation time, Unix seconds (0 when unknown)
  int64_t mt = 0;     // modification time, Unix seconds
  int64_t et = 0;     // when the entry was built, Unix seconds
  std::string sha256;
  std::string sha1;
};

struct EntryOptions {
  // How bytes of the path that are not UTF-8 become U+FFFD.
  utils::Utf8Repair path_repair = utils::Utf8Repair::kMaximalSubpart;
  bool base64_path = false;  // `fn` is the base64 of the repaired text
};

// `now` becomes `et`.
DetectionEntry entry_of(const scanner::detection::Detection& d, int64_t now,
                        const EntryOptions& options = {});

}  // namespace report
