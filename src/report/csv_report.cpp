/*
 * Turns a scan result into CSV text, one line per detection. records() walks the lists in a fixed
 * order, appends each record to a buffer and offers that buffer to a sink, which decides what
 * happens to the text. render() uses a sink that keeps everything, write() one that empties the
 * buffer into the file, so both give the same format.
 */
#include "report/csv_report.hpp"

#include <fmt/format.h>

#include <functional>
#include <optional>

#include "report/json_report.hpp"
#include "report/report_file.hpp"
#include "utils/base64.hpp"
#include "utils/text.hpp"

namespace report::csv_report {
namespace {

using scanner::detection::Detection;
using scanner::detection::DetectionKind;

// Flushed to the file whenever it holds this much.
constexpr size_t kBufferBytes = 8 * 1024;

// Phishing and adware share "p" with PHP malware. The switch has no default label, so a compiler
// can warn when a new kind is not handled.
const char* kind_code(DetectionKind k) {
  switch (k) {
    case DetectionKind::JsMalware:
      return "j";
    case DetectionKind::Suspicious:
      return "s";
    case DetectionKind::ExtendedSuspicious:
      return "es";
    case DetectionKind::CloudHash:
      return "c";
    case DetectionKind::PhpMalware:
    case DetectionKind::Phishing:
    case DetectionKind::Adware:
      break;
  }
  return "p";
}

// Quotes only when needed and doubles inner quotes: a,"b" becomes "a,""b""".
void field(std::string& out, std::string_view f) {
  if (f.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += f;
    return;
  }
  out += '"';
  for (const char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void record(std::string& out, const Detection& d, int64_t report_time, bool b64) {
  out += kind_code(d.kind);
  out += ',';
  // The raw bytes: names that are not UTF-8 stay distinct, so the host product finds the file.
  field(out, b64 ? utils::base64::encode(d.path) : utils::utf8_lossy(d.path));
  // Two commas leave the third column empty; it still counts towards the 11 fields.
  out += ",,";
  out += fmt::format("{},{},{},{},{},", d.created, d.mtime, d.size, report_time, d.signature_id);
  field(out, d.sha1);
  out += ',';
  field(out, d.signature_name);
  out += ',';
  field(out, d.sha256);
  out += '\n';
}

// Calls `sink` after each record with the text accumulated so far.
void records(const scanner::result::ScanResult& r, int64_t report_time, bool b64, std::string& buf,
             const std::function<bool(std::string&)>& sink) {
  for (const auto* list : {&r.php_malware, &r.js_malware, &r.phishing, &r.adware, &r.suspicious,
                           &r.extended_suspicious, &r.cloudhash}) {
    for (const Detection& d : *list) {
      record(buf, d, report_time, b64);
      if (!sink(buf)) return;
    }
  }
}

}  // namespace

std::string CsvReport::render(const scanner::result::ScanResult& result, int64_t report_time,
                              bool base64_filenames) {
  std::string out;
  records(result, report_time, base64_filenames, out, [](std::string&) { return true; });
  return out;
}

utils::Result<void> CsvReport::write(const scanner::result::ScanResult& result,
                                     const std::filesystem::path& path, bool base64_filenames) {
  auto file = ReportFile::create(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // Read once before the first record, so every line carries the same time.
  const int64_t report_time = json_report::unix_now();
  std::optional<utils::Error> error;
  auto flush = [&](std::string& buf) {
    // Returning false makes records() stop at the first failed write.
    if (auto written = file->write(buf); !written) {
      error = std::move(written.error());
      return false;
    }
    buf.clear();
    return true;
  };
  std::string buf;
  // The size is checked after a record is added, so the buffer passes the limit by up to one
  // record; the extra room usually avoids a reallocation.
  buf.reserve(kBufferBytes * 2);
  records(result, report_time, base64_filenames, buf,
          [&](std::string& b) { return b.size() < kBufferBytes || flush(b); });
  // Writes the rest that never reached the limit.
  if (!error) flush(buf);
  // The file is closed even after a failed write, but the earlier error is the one reported.
  if (auto closed = file->close(); !closed && !error) error = std::move(closed.error());
  if (error) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace report::csv_report
