/*
 * Files detections into one list per kind, joins results, refiles admin-tool findings, and derives
 * the summary text and exit code from the lists. The summary and the exit code are computed from
 * the lists at the moment of the call, so merging and refiling must come before them. Code that
 * moves a finding between lists must change its kind too, because list_for is what ties the two
 * together.
 */
#include "scanner_result/result.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <limits>
#include <utility>

#include "utils/text.hpp"

namespace scanner::result {
namespace {

// Signature names of admin tools: "admin" and "tool" joined by '.' or '-', in any letter case
// ("admin-tools", "Admin.Tool").
bool is_admin_tool_name(std::string_view name) {
  // The shortest match has 5 + 1 + 4 = 10 characters, so the bound keeps name[i + 5] in range.
  // Written as a sum, it also holds for names under ten characters, where size() - 10 would wrap.
  for (size_t i = 0; i + 10 <= name.size(); ++i) {
    if (utils::ascii_caseless_at(name, i, "admin") && (name[i + 5] == '.' || name[i + 5] == '-') &&
        utils::ascii_caseless_at(name, i + 6, "tool")) {
      return true;
    }
  }
  return false;
}

// Replaces each non-overlapping "-BLKH-SA-", "-BLKH-", "-INJ-" or "-SA-" (any letter case,
// leftmost first, alternatives tried in that order) with "-ESUS-".
std::string to_esus_name(std::string_view name) {
  // "blkh-sa" must stand before "blkh": otherwise "X-BLKH-SA-a" would match the shorter one first
  // and give "X-ESUS-SA-a".
  static constexpr std::string_view kInfixes[] = {"blkh-sa", "blkh", "inj", "sa"};
  std::string out;
  // "-SA-" grows by two characters and "-INJ-" by one, while the others do not grow. Four spare
  // characters cover two "-SA-" replacements; more only cost a reallocation.
  out.reserve(name.size() + 4);
  size_t i = 0;
  while (i < name.size()) {
    if (name[i] == '-') {
      bool replaced = false;
      for (std::string_view infix : kInfixes) {
        const size_t end = i + 1 + infix.size();
        // `end` is where the closing dash must be. In "X-SAadmin-tools" that place holds 'a', so
        // nothing is replaced.
        if (utils::ascii_caseless_at(name, i + 1, infix) && end < name.size() && name[end] == '-') {
          out += "-ESUS-";
          // The closing dash is consumed and cannot open the next match: "X-SA-INJ-a" becomes
          // "X-ESUS-INJ-a".
          i = end + 1;
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    out += name[i++];
  }
  return out;
}

// Leaves `into` unchanged when the sum does not fit. The builtin is used because signed overflow
// in a plain addition is undefined.
bool add_duration(Duration& into, Duration more) {
  Duration::rep sum = 0;
  if (__builtin_add_overflow(into.count(), more.count(), &sum)) return false;
  into = Duration(sum);
  return true;
}

// The same test as add_duration without the write, so that merge can check everything before it
// changes anything.
bool fits(Duration a, Duration b) {
  Duration::rep sum = 0;
  return !__builtin_add_overflow(a.count(), b.count(), &sum);
}

std::string secs(Duration d) { return fmt::format("{:.2f}", duration_seconds(d)); }

}  // namespace

ScanResult ScanResult::error_result(std::string_view scan_path, std::string_view db_version) {
  ScanResult r;
  r.scan_path = std::string(scan_path);
  r.db_version = std::string(db_version);
  return r;
}

std::vector<Detection>& ScanResult::list_for(DetectionKind kind) noexcept {
  // There is no default label, so a compiler can warn when a new kind has no case. Values outside
  // the enum leave the switch and share the PHP list.
  switch (kind) {
    case DetectionKind::JsMalware:
      return js_malware;
    case DetectionKind::Phishing:
      return phishing;
    case DetectionKind::Adware:
      return adware;
    case DetectionKind::Suspicious:
      return suspicious;
    case DetectionKind::ExtendedSuspicious:
      return extended_suspicious;
    case DetectionKind::CloudHash:
      return cloudhash;
    case DetectionKind::PhpMalware:
      break;
  }
  return php_malware;
}

const std::vector<Detection>& ScanResult::list_for(DetectionKind kind) const noexcept {
  // Casting const away is harmless here because the other overload only picks a member and writes
  // nothing.
  return const_cast<ScanResult*>(this)->list_for(kind);
}

void ScanResult::add_detection(Detection d) {
  // The list is chosen before `d` is moved from, while its kind is still certain to be intact.
  auto& list = list_for(d.kind);
  list.push_back(std::move(d));
}

std::expected<void, utils::Error> ScanResult::merge(ScanResult other) {
  // An error result usually has an empty version, so it merges only with a receiver whose version
  // is empty too.
  if (db_version != other.db_version) {
    return std::unexpected(utils::Error{
        fmt::format("Cannot merge ScanResults with different db_versions: '{}' vs '{}'", db_version,
                    other.db_version)});
  }
  // Check every duration first so that a refusal leaves the receiver as it was.
  Duration* mine[] = {&scan_time,     &finder_time,    &deobfuscate_time, &scan_time_hs,
                      &smart_time_hs, &scan_time_preg, &smart_time_preg,  &cas_time};
  // The arrays pair up by position: a new duration must go into both at the same place, or one
  // stage's time is added to another's.
  const Duration theirs[] = {other.scan_time,       other.finder_time,   other.deobfuscate_time,
                             other.scan_time_hs,    other.smart_time_hs, other.scan_time_preg,
                             other.smart_time_preg, other.cas_time};
  for (size_t i = 0; i < std::size(mine); ++i) {
    if (!fits(*mine[i], theirs[i])) {
      return std::unexpected(utils::Error{"overflow when adding durations"});
    }
  }

  auto append = [](std::vector<Detection>& to, std::vector<Detection>& from) {
    // `other` is this function's own value, so its strings can be moved out instead of copied.
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  append(php_malware, other.php_malware);
  append(js_malware, other.js_malware);
  append(phishing, other.phishing);
  append(adware, other.adware);
  append(suspicious, other.suspicious);
  append(extended_suspicious, other.extended_suspicious);
  append(cloudhash, other.cloudhash);
  errors.insert(errors.end(), std::make_move_iterator(other.errors.begin()),
                std::make_move_iterator(other.errors.end()));

  // The counters are unsigned and wrap on overflow; among the sums, only a duration can refuse the
  // merge.
  total_files += other.total_files;
  scanned_files += other.scanned_files;
  skipped_size += other.skipped_size;
  skipped_smart += other.skipped_smart;
  skipped_early_hs += other.skipped_early_hs;
  skipped_vm += other.skipped_vm;

  // The returned flag can be dropped: the first loop proved that each sum fits, and the pointers
  // name distinct members, so no addition affects a later one.
  for (size_t i = 0; i < std::size(mine); ++i) add_duration(*mine[i], theirs[i]);
  interrupted = interrupted || other.interrupted;
  return {};
}

void ScanResult::sanitize_admin_tools_detections(bool detect_admin_tools) {
  if (detect_admin_tools) return;
  // extended_suspicious must stay out of this set, since the loop body appends to it. Phishing and
  // adware findings keep their kind whatever their name.
  for (auto* list : {&php_malware, &js_malware, &suspicious, &cloudhash}) {
    std::vector<size_t> moved;
    for (size_t i = 0; i < list->size(); ++i) {
      Detection& d = (*list)[i];
      if (!is_admin_tool_name(d.signature_name)) continue;
      d.signature_name = to_esus_name(d.signature_name);
      d.kind = DetectionKind::ExtendedSuspicious;
      moved.push_back(i);
    }
    // Going from the back keeps the remaining indices valid: with 1 and 3 noted, erasing 3 does
    // not shift 1. Findings of one list therefore arrive in reverse order.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      extended_suspicious.push_back(std::move((*list)[*it]));
      list->erase(list->begin() + static_cast<std::ptrdiff_t>(*it));
    }
  }
}

std::string ScanResult::summary_text() const {
  std::string s;
  auto line = [&s](std::string_view text) {
    s += text;
    s += '\n';
  };
  line("");
  line("=== Scan Summary ===");
  line(fmt::format("Files scanned: {}/{}", scanned_files, total_files));
  // One non-zero counter brings out all three lines, zeros included.
  if (skipped_size != 0 || skipped_smart != 0 || skipped_early_hs != 0) {
    line(fmt::format("  Skipped (size): {}", skipped_size));
    line(fmt::format("  Skipped (smart): {}", skipped_smart));
    line(fmt::format("  Skipped (early HS): {}", skipped_early_hs));
  }
  if (skipped_vm != 0) line(fmt::format("  Skipped (VM): {}", skipped_vm));
  line(fmt::format("Scan time: {}s", secs(scan_time)));
  line(fmt::format("Finder time: {}s", secs(finder_time)));
  // The smart and CAS times do not open this block by themselves; they show only when one of these
  // three is set.
  if (deobfuscate_time.count() != 0 || scan_time_hs.count() != 0 || scan_time_preg.count() != 0) {
    line(fmt::format("Deobfuscate time: {}s", secs(deobfuscate_time)));
    line(fmt::format("Hyperscan scan: {}s", secs(scan_time_hs)));
    line(fmt::format("Hyperscan smart: {}s", secs(smart_time_hs)));
    line(fmt::format("PCRE2 scan: {}s", secs(scan_time_preg)));
    line(fmt::format("PCRE2 smart: {}s", secs(smart_time_preg)));
    line(fmt::format("CAS time: {}s", secs(cas_time)));
  }
  line("");
  line("Detections:");
  line(fmt::format("  PHP Malware: {}", php_malware.size()));
  line(fmt::format("  JS Malware: {}", js_malware.size()));
  line(fmt::format("  Phishing: {}", phishing.size()));
  line(fmt::format("  Adware: {}", adware.size()));
  line(fmt::format("  Suspicious: {}", suspicious.size()));
  line(fmt::format("  Extended Suspicious: {}", extended_suspicious.size()));
  line(fmt::format("  Cloud Hash: {}", cloudhash.size()));
  line("");
  // Phishing, adware and extended suspicious findings enter neither total, in line with exit_code.
  line(
      fmt::format("Total Critical: {}", php_malware.size() + js_malware.size() + cloudhash.size()));
  line(fmt::format("Total Suspicious: {}", suspicious.size()));
  if (!errors.empty()) {
    line("");
    line(fmt::format("Errors: {}", errors.size()));
  }
  return s;
}

void ScanResult::print_summary() const {
  const std::string s = summary_text();
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

int ScanResult::exit_code() const noexcept {
  // The critical lists are tested first so that a result that also has suspicious findings still
  // gives 2.
  if (!php_malware.empty() || !js_malware.empty() || !cloudhash.empty()) return 2;
  if (!suspicious.empty()) return 1;
  return 0;
}

}  // namespace scanner::result
