/*
 * Sorts detections into one list per kind and derives the process exit code from which of those
 * lists are filled.
 */
#include "scanner/result.hpp"

#include <utility>

namespace scanner::result {

double duration_seconds(Duration d) noexcept {
  const auto ns = d.count();
  // Whole seconds and the remainder are converted apart, so a large nanosecond count is not
  // rounded as one double: 1'500'000'000 gives 1 + 0.5.
  return static_cast<double>(ns / 1'000'000'000) +
         static_cast<double>(ns % 1'000'000'000) / 1e9;
}

ScanResult ScanResult::error_result(std::string_view scan_path, std::string_view db_version) {
  ScanResult r;
  r.scan_path = std::string(scan_path);
  r.db_version = std::string(db_version);
  return r;
}

std::vector<Detection>& ScanResult::list_for(DetectionKind kind) noexcept {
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
  // PhpMalware and a value outside the enum both end here, so the caller gets a valid list.
  return php_malware;
}

const std::vector<Detection>& ScanResult::list_for(DetectionKind kind) const noexcept {
  return const_cast<ScanResult*>(this)->list_for(kind);
}

void ScanResult::add_detection(Detection d) {
  auto& list = list_for(d.kind);
  list.push_back(std::move(d));
}

int ScanResult::exit_code() const noexcept {
  // Phishing, adware and extended suspicious findings do not raise the code: a run with those
  // alone returns 0.
  if (!php_malware.empty() || !js_malware.empty() || !cloudhash.empty()) return 2;
  if (!suspicious.empty()) return 1;
  return 0;
}

}  // namespace scanner::result
