/*
 * Builds the JSON report as a plain value, then turns it into text and puts that on disk.
 * from_scan_result copies the scan result and process statistics into a JsonReport, shortening the
 * two suspicious lists but counting from the full ones. to_pretty_string walks that value through
 * a small streaming Writer, so the order of the calls is the key order of the document. The
 * finished text goes through ReportFile as create, write and close, and a failure at any of these
 * steps is returned to the caller.
 */
#include "report/json_report.hpp"

#include <fmt/format.h>

#include <chrono>

#include "report/report_file.hpp"
#include "utils/text.hpp"
#include "utils/version.hpp"

namespace report::json_report {
namespace {

using scanner::detection::Detection;

// A pretty-printer that writes members in the order they are added. Strings are expected to
// be UTF-8 already; any invalid byte is repaired on the way out so that the document always
// parses.
class Writer {
 public:
  // Moves the buffer out, so this is the last call on a writer, made once every container is
  // closed.
  std::string take() { return std::move(out_); }

  void open_object() { open('{'); }
  void close_object() { close('}'); }
  void open_array() { open('['); }
  void close_array() { close(']'); }

  // The key takes the comma and line break of its member; after_key_ then keeps the value on the
  // same line. Exactly one value or open call must follow, since nothing here checks it.
  void key(std::string_view k) {
    element();
    string(k);
    out_ += ": ";
    after_key_ = true;
  }
  void value(std::string_view s) {
    element();
    string(s);
  }
  void value(uint64_t v) {
    element();
    out_ += fmt::format("{}", v);
  }
  void value(int64_t v) {
    element();
    out_ += fmt::format("{}", v);
  }
  void value(double v) {
    element();
    std::string t = fmt::format("{}", v);
    // A whole number such as 2.0 is formatted as "2" and becomes "2.0", so the field reads as
    // floating point in each report. 0.25 and 1e+20 already show it and stay as they are.
    if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
    out_ += t;
  }
  // T must match a value() overload closely: a plain int would be ambiguous between the three
  // numeric ones.
  template <typename T>
  void member(std::string_view k, const T& v) {
    key(k);
    value(v);
  }

 private:
  // element() runs before the depth grows, because the bracket is itself an element of the
  // enclosing container. From then on first_ describes the new container.
  void open(char c) {
    element();
    out_ += c;
    ++depth_;
    first_ = true;
  }
  // The depth drops first so the closing bracket lines up with the line that opened it. An empty
  // container still has first_ set and closes on the same line, as "[]". Clearing first_
  // afterwards is right for the parent, which now holds at least this container, so one flag
  // serves all levels without a stack.
  void close(char c) {
    --depth_;
    if (!first_) newline();
    out_ += c;
    first_ = false;
  }
  // Separator and indentation before a member or element (nothing right after a key).
  void element() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    // The root value gets neither a comma nor a line break, so the text starts with its bracket.
    if (depth_ == 0) return;
    if (!first_) out_ += ',';
    newline();
    first_ = false;
  }
  void newline() {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }
  // Repair comes before escaping, so the escaper sees whole UTF-8 sequences. Text that was
  // repaired earlier passes through unchanged.
  void string(std::string_view raw) {
    out_ += '"';
    utils::append_json_escaped(out_, utils::utf8_lossy(raw));
    out_ += '"';
  }

  std::string out_;
  int depth_ = 0;
  bool first_ = true;
  bool after_key_ = false;
};

// Keeps the first `cap` detections in list order: 250 with a cap of 200 gives the first 200, and a
// shorter list is kept whole.
std::vector<MalwareEntry> entries(const std::vector<Detection>& list, int64_t now, size_t cap) {
  std::vector<MalwareEntry> out;
  const size_t n = std::min(list.size(), cap);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(entry_of(list[i], now));
  return out;
}

// The match offset is the one entry field that is not written.
void write_entries(Writer& w, std::string_view name, const std::vector<MalwareEntry>& list) {
  w.key(name);
  w.open_array();
  for (const auto& e : list) {
    w.open_object();
    w.member("fn", e.fn);
    w.member("sigid", e.sigid);
    w.member("sn", e.name);
    w.member("et", e.et);
    w.member("sz", e.sz);
    w.member("ct", e.ct);
    w.member("mt", e.mt);
    w.member("sha256", e.sha256);
    w.member("hash", e.sha1);
    w.close_object();
  }
  w.close_array();
}

}  // namespace

int64_t unix_now() noexcept {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<int64_t>(s);
}

JsonReport JsonReport::from_scan_result(const scanner::result::ScanResult& result) {
  return from_scan_result(result, unix_now(), proc_stats::ProcStats::collect());
}

// The single `now` becomes both report_time and the `et` of each entry, so the times within one
// report agree.
JsonReport JsonReport::from_scan_result(const scanner::result::ScanResult& r, int64_t now,
                                        const proc_stats::ProcStats& stats) {
  using scanner::result::duration_seconds;
  JsonReport j;
  ReportSummary& s = j.summary;
  s.scan_path = utils::utf8_lossy(r.scan_path);
  s.scanner_version = std::string(utils::kScannerVersion);
  s.db_version = r.db_version;
  s.scan_time = duration_seconds(r.scan_time);
  s.report_time = now;
  s.total_files = r.total_files;
  s.scanned_files = r.scanned_files;
  s.finder_time = duration_seconds(r.finder_time);
  s.deobfuscate_time = duration_seconds(r.deobfuscate_time);
  s.scan_time_hs = duration_seconds(r.scan_time_hs);
  s.smart_time_hs = duration_seconds(r.smart_time_hs);
  s.scan_time_preg = duration_seconds(r.scan_time_preg);
  s.smart_time_preg = duration_seconds(r.smart_time_preg);
  s.cas_time = duration_seconds(r.cas_time);
  s.mem_peak = stats.peak_rss_bytes;
  // Positional initialisation: the order must follow the fields of ReportCounters. They share one
  // type, so two swapped sizes would still compile. Extended-suspicious detections have no
  // counter.
  s.counters = ReportCounters{r.php_malware.size(), r.js_malware.size(), r.phishing.size(),
                              r.adware.size(),      r.suspicious.size(), r.cloudhash.size()};
  s.cpu_user = stats.user_cpu_secs;
  s.cpu_system = stats.system_cpu_secs;
  s.rchar = stats.rchar;
  s.wchar = stats.wchar;
  s.syscr = stats.syscr;
  s.syscw = stats.syscw;
  s.read_bytes = stats.read_bytes;
  s.write_bytes = stats.write_bytes;
  s.cancelled_write_bytes = stats.cancelled_write_bytes;

  // The largest size_t, which as a cap means no limit.
  constexpr size_t kAll = static_cast<size_t>(-1);
  j.php_malware = entries(r.php_malware, now, kAll);
  j.js_malware = entries(r.js_malware, now, kAll);
  j.cloudhash = entries(r.cloudhash, now, kAll);
  j.phishing = entries(r.phishing, now, kAll);
  j.suspicious = entries(r.suspicious, now, kMaxSuspiciousEntries);
  j.extended_suspicious = entries(r.extended_suspicious, now, kMaxSuspiciousEntries);
  j.adware = entries(r.adware, now, kAll);
  return j;
}

// Readers see members in exactly this call order, and each open needs its close at the matching
// place because Writer does not check nesting.
std::string JsonReport::to_pretty_string() const {
  Writer w;
  w.open_object();
  w.key("summary");
  w.open_object();
  const ReportSummary& s = summary;
  w.member("scan_path", s.scan_path);
  w.member("scanner_version", s.scanner_version);
  w.member("db_version", s.db_version);
  w.member("scan_time", s.scan_time);
  w.member("report_time", s.report_time);
  w.member("total_files", s.total_files);
  w.member("scanned_files", s.scanned_files);
  w.member("finder_time", s.finder_time);
  w.member("deobfuscate_time", s.deobfuscate_time);
  w.member("scan_time_hs", s.scan_time_hs);
  w.member("smart_time_hs", s.smart_time_hs);
  w.member("scan_time_preg", s.scan_time_preg);
  w.member("smart_time_preg", s.smart_time_preg);
  w.member("cas_time", s.cas_time);
  w.member("mem_peak", s.mem_peak);
  w.key("counters");
  w.open_object();
  w.member("php_malware", s.counters.php_malware);
  w.member("js_malware", s.counters.js_malware);
  w.member("phishing", s.counters.phishing);
  w.member("adware", s.counters.adware);
  w.member("suspicious", s.counters.suspicious);
  w.member("cloudhash", s.counters.cloudhash);
  w.close_object();
  w.member("cpu_user", s.cpu_user);
  w.member("cpu_system", s.cpu_system);
  w.member("rchar", s.rchar);
  w.member("wchar", s.wchar);
  w.member("syscr", s.syscr);
  w.member("syscw", s.syscw);
  w.member("read_bytes", s.read_bytes);
  w.member("write_bytes", s.write_bytes);
  w.member("cancelled_write_bytes", s.cancelled_write_bytes);
  w.close_object();
  write_entries(w, "php_malware", php_malware);
  write_entries(w, "js_malware", js_malware);
  write_entries(w, "cloudhash", cloudhash);
  write_entries(w, "phishing", phishing);
  write_entries(w, "suspicious", suspicious);
  write_entries(w, "extended-suspicious", extended_suspicious);
  write_entries(w, "adware", adware);
  w.close_object();
  return w.take();
}

utils::Result<void> write_report_file(const std::filesystem::path& path, std::string_view bytes) {
  auto file = ReportFile::create(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // Returning before close() leaves the clean-up to the destructor of `file`, which removes the
  // temporary file if there is one, so a partial report does not replace an older one.
  if (auto written = file->write(bytes); !written) return written;
  return file->close();
}

utils::Result<void> JsonReport::write(const std::filesystem::path& path) const {
  return write_report_file(path, to_pretty_string());
}

}  // namespace report::json_report
