/*
 * Flattens one detection into the entry that report writers serialise; the path is repaired to
 * UTF-8 before any base64 step, so decoding `fn` gives valid text again.
 */
#include "report/entry.hpp"

#include <fmt/format.h>

#include "utils/base64.hpp"

namespace report {

DetectionEntry entry_of(const scanner::detection::Detection& d, int64_t now,
                        const EntryOptions& options) {
  DetectionEntry e;
  std::string text = utils::utf8_lossy(d.path, options.path_repair);
  e.fn = options.base64_path ? utils::base64::encode(text) : std::move(text);
  if (d.kind == scanner::detection::DetectionKind::ExtendedSuspicious) {
    e.sigid = "id_" + d.signature_name;
    e.name = e.sigid;
  } else {
    // The cast keeps the low 32 bits: 4294967551 (0x1000000ff) becomes "id_000000ff".
    e.sigid = fmt::format("id_{:08x}", static_cast<uint32_t>(d.signature_id));
    e.name = d.signature_name;
  }
  e.pos = d.offset;
  e.sz = d.size;
  e.ct = d.created;
  e.mt = d.mtime;
  e.et = now;
  e.sha256 = d.sha256;
  e.sha1 = d.sha1;
  return e;
}

}  // namespace report
