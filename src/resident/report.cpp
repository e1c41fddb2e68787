/*
 * Turns a scan result into the JSON report and puts it on disk. from_scan_result copies the result
 * into plain report values, to_json renders them, and write_atomic calls to_json itself, so a
 * caller needs only the first and the last. No state is shared between calls. Failures while
 * creating directories, rendering or writing come back as one report error that carries the path
 * and the cause.
 */
#include "resident/report.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "resident/spool.hpp"
#include "utils/atomic_write.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/version.hpp"

namespace resident::report {
namespace {

using Json = nlohmann::ordered_json;

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An empty list gives an empty array, not null, so each of the five list keys holds an array even
// without findings.
Json entries(const std::vector<ReportEntry>& list) {
  Json a = Json::array();
  for (const auto& e : list) {
    a.push_back(Json{{"fn", e.fn},
                     {"sig", e.name},
                     {"sigid", e.sigid},
                     {"sn", ""},
                     {"pos", e.pos},
                     {"sz", e.sz},
                     {"ct", e.ct},
                     {"mt", e.mt},
                     {"et", e.et},
                     {"sha256", e.sha256}});
  }
  return a;
}

}  // namespace

ReportEntry ReportEntry::from_detection(const scanner::result::Detection& d, bool encode_b64) {
  // ReportEntry adds no fields to its base, so the base entry built here fills it by aggregate
  // initialisation. Giving the struct a constructor would break this form.
  return ReportEntry{::report::entry_of(d, now_secs(), {utils::Utf8Repair::kPerByte, encode_b64})};
}

ResidentReport ResidentReport::from_scan_result(const scanner::result::ScanResult& r,
                                                const std::string& job_id, bool encode_b64) {
  ResidentReport rep;
  // Whole seconds since the epoch stored as a double, whereas scan_time is a length in seconds.
  rep.summary.report_time = static_cast<double>(now_secs());
  rep.summary.scan_id = job_id;
  rep.summary.scan_time = scanner::result::duration_seconds(r.scan_time);
  rep.summary.total_files = r.scanned_files;
  rep.summary.db_version = r.db_version;
  for (const auto& e : r.errors) {
    // The path gets the same per-byte UTF-8 repair as the detections, but encode_b64 has no effect
    // on it: error paths are plain text in either mode.
    rep.summary.errors.push_back(
        ReportError{utils::utf8_lossy(e.path, utils::Utf8Repair::kPerByte), e.error});
  }
  const auto map = [&](const std::vector<scanner::result::Detection>& in,
                       std::vector<ReportEntry>& out) {
    for (const auto& d : in) out.push_back(ReportEntry::from_detection(d, encode_b64));
  };
  map(r.php_malware, rep.php_malware);
  map(r.js_malware, rep.js_malware);
  map(r.suspicious, rep.sus);
  map(r.extended_suspicious, rep.extended_suspicious);
  map(r.cloudhash, rep.cloudhash);
  return rep;
}

std::string ResidentReport::to_json() const {
  Json errors = Json::array();
  for (const auto& e : summary.errors) {
    errors.push_back(Json{{"type", "scan"},
                          {"file", e.file},
                          {"hash", ""},
                          {"component", "Scanner"},
                          {"error", e.error}});
  }
  // The library reads a braced list as an object only when each element is a pair that starts with
  // a string; an element of another shape would turn the whole level into an array. The ordered
  // type keeps the members as written here.
  Json j = {{"summary",
             {{"scan_id", summary.scan_id},
              {"scan_time", summary.scan_time},
              {"report_time", summary.report_time},
              {"total_files", summary.total_files},
              {"scanner_version", std::string(utils::kScannerVersion)},
              {"db_version", summary.db_version},
              {"errors", errors}}},
            {"php_malware", entries(php_malware)},
            {"js_malware", entries(js_malware)},
            {"sus", entries(sus)},
            {"extended-suspicious", entries(extended_suspicious)},
            {"cloudhash", entries(cloudhash)}};
  // Bytes that are not valid UTF-8 become U+FFFD; the default handler would throw and lose the
  // whole report over one odd string.
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

utils::Result<void> ResidentReport::write_atomic(const std::filesystem::path& path) const {
  const auto parent = path.parent_path();
  // A bare file name has an empty parent and needs no directory.
  if (!parent.empty()) {
    if (auto made = spool::make_dirs(parent, spool::kOutMode); !made) {
      return std::unexpected(write_report_error(path, made.error().chain()));
    }
  }
  std::string bytes;
  try {
    // The text is complete in memory before the target is touched, so a failure here leaves an
    // earlier report as it was.
    bytes = to_json();
  } catch (const std::exception& e) {
    return std::unexpected(write_report_error(path, e.what()));
  }
  if (auto w = utils::atomic_write(path, bytes); !w) {
    return std::unexpected(write_report_error(path, w.error().message()));
  }
  // The host product's group reads the reports through the 0750 out directory.
  std::error_code ec;
  // Sets the exact mode whatever the umask was. It runs once the report is in place, and its
  // outcome does not change the result.
  std::filesystem::permissions(path, std::filesystem::perms(0640),
                               std::filesystem::perm_options::replace, ec);
  QV_DEBUG("quorvane::resident::report", "Wrote report to {}", utils::debug_quoted(path.native()));
  return {};
}

}  // namespace resident::report
