#include "report/csv_report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "report/json_report.hpp"
#include "report/text.hpp"

namespace report::csv_report {
namespace {

using scanner::detection::Detection;
using scanner::detection::DetectionKind;

// Flushed to the file whenever it holds this much.
constexpr size_t kBufferBytes = 8 * 1024;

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
  const std::string path = text::lossy_utf8(d.path);
  out += kind_code(d.kind);
  out += ',';
  field(out, b64 ? text::base64_encode(path) : path);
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
void records(const scanner::result::ScanResult& r, int64_t report_time, bool b64,
             std::string& buf, const std::function<bool(std::string&)>& sink) {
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

std::expected<void, std::string> CsvReport::write(const scanner::result::ScanResult& result,
                                                  const std::filesystem::path& path,
                                                  bool base64_filenames) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(fmt::format("cannot create directory {}: {}",
                                         text::debug_quoted(parent.native()), ec.message()));
    }
  }
  const int64_t report_time = json_report::unix_now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(
        fmt::format("cannot create {}: {}", text::debug_quoted(path.native()), std::strerror(err)));
  }
  std::string error;
  auto flush = [&](std::string& buf) {
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        error = fmt::format("cannot write {}: {}", text::debug_quoted(path.native()),
                            std::strerror(err));
        return false;
      }
      done += static_cast<size_t>(n);
    }
    buf.clear();
    return true;
  };
  std::string buf;
  buf.reserve(kBufferBytes * 2);
  records(result, report_time, base64_filenames, buf,
          [&](std::string& b) { return b.size() < kBufferBytes || flush(b); });
  if (error.empty()) flush(buf);
  if (::close(fd) != 0 && error.empty()) {
    const int err = errno;
    error = fmt::format("cannot write {}: {}", text::debug_quoted(path.native()),
                        std::strerror(err));
  }
  if (!error.empty()) return std::unexpected(error);
  return {};
}

}  // namespace report::csv_report
