/*
 * Decides whether a file needs the full scan, trying the cheapest evidence first and stopping at
 * the first test that settles it. Control runs from the two extension sets to the header bytes
 * and, only when those leave the matter open, to one expression searched over the content. The
 * sets are filled in the constructor and only read afterwards. The two expressions are compiled on
 * first use and shared by every SmartFilter.
 */
#include "filters/smart_filter.hpp"

#include <cstdio>
#include <cstdlib>

#include "filters/regex.hpp"

namespace filters {
namespace {

constexpr const char* kCriticalExtensions[] = {
    "php",      "htaccess", "cgi",  "pl",   "o",    "so",  "py",    "sh",   "phtml",
    "php3",     "php4",     "php5", "php6", "php7", "pht", "shtml", "susp", "suspected",
    "infected", "vir",      "ico",  "js",   "json", "com", "html",  "htm",  "suspicious"};

constexpr std::string_view kInterestingHeader = R"(<(?:\?|html)|#!/|[\x09\x0A\x0D\x20-\x7E]{10})";
constexpr std::string_view kCriticalContent =
    R"((?i)\bcurl_exec\b|\blmp_block_info\b|\bmail\s*\(|\bfputs\b|EICAR-STANDARD-ANTIVIRUS-TEST-FILE|bank|chr\b|create_function|fsockopen|popen|<\s*html|eval\b|setInterval|setTimeou|account|assert|<(?:object|script)|<\s*body|copy\b|print|<\s*form|system[\s\(]|exec\b|array_|mysql|file_(?:get|put)_|RewriteCond|<embed|navigator\.|document\.|location\.|window\.|\$this\.|\$(?:GLOBALS|_FILES|_SERVER|_GET|_POST|_REQUEST)|<\?(?:php|=)|base64_dec|fromCharCod|<\s*title|<iframe|move_|fwrit|reg_replac)";

// The fixed expressions are part of the program; failing to compile them is a build fault.
const Regex& fixed(std::string_view pattern, const char* what) {
  auto r = Regex::compile(pattern, RegexOptions{.caseless = true});
  if (!r) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
  // Moved to the heap and never deleted, so the reference kept by the callers' statics stays valid
  // until the process ends, even for code that runs during exit.
  return *new Regex(std::move(*r));
}

const Regex& interesting_header_regex() {
  // A function-local static is initialised once even when several threads arrive together, so
  // later calls skip the compile.
  static const Regex& INTERESTING_HEADER_REGEX =
      fixed(kInterestingHeader, "Failed to compile interesting header regex");
  return INTERESTING_HEADER_REGEX;
}

const Regex& critical_content_regex() {
  static const Regex& CRITICAL_CONTENT_REGEX =
      fixed(kCriticalContent, "Failed to compile critical content regex");
  return CRITICAL_CONTENT_REGEX;
}

bool starts_with_bytes(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string_view to_string(SmartFilterReason reason) {
  switch (reason) {
    case SmartFilterReason::CriticalExtension:
      return "CriticalExtension";
    case SmartFilterReason::InterestingHeader:
      return "InterestingHeader";
    case SmartFilterReason::CriticalContent:
      return "CriticalContent";
    case SmartFilterReason::NotInteresting:
      return "NotInteresting";
  }
  // Reached only by a value outside the enumerators. Having no default label lets the compiler
  // warn when a new reason lacks a case.
  return "NotInteresting";
}

SmartFilter SmartFilter::new_filter() { return SmartFilter(); }

SmartFilter::SmartFilter() {
  for (const char* e : kCriticalExtensions) critical_extensions_.insert(e);
  esus_only_extensions_.insert("zip");
}

bool SmartFilter::is_interesting_header(std::string_view header) const {
  // The literal is split because E is a hex digit and would be read as part of the \x7f escape. An
  // ELF file can still be scanned, but only for its extension or its content.
  if (starts_with_bytes(header,
                        "\x7f"
                        "ELF"))
    return false;
  if (starts_with_bytes(header, "\xff\xd8")) return true;
  return interesting_header_regex().search(header);
}

bool SmartFilter::has_critical_content(std::string_view content) const {
  return critical_content_regex().search(content);
}

std::pair<SmartScanDecision, SmartFilterReason> SmartFilter::should_scan_smart(
    std::string_view extension, std::string_view header, std::optional<std::string_view> content,
    std::optional<std::string_view> tail) const {
  // The sets hold std::string and have no transparent hash, so a lookup by string_view needs this
  // copy.
  const std::string ext(extension);
  if (critical_extensions_.contains(ext)) {
    return {SmartScanDecision::Scan, SmartFilterReason::CriticalExtension};
  }
  if (esus_only_extensions_.contains(ext)) {
    // Shares its reason with the critical extensions, so only the decision tells the two cases
    // apart.
    return {SmartScanDecision::EsusOnly, SmartFilterReason::CriticalExtension};
  }
  if (starts_with_bytes(header, "\xff\xd8")) {
    // A whole JPEG (start and end markers) only counts when its bytes say so; one with
    // something after its end marker is scanned.
    const bool whole_jpeg = tail && tail->size() == 2 && *tail == "\xff\xd9";
    // A whole JPEG falls through to the content search. It must not reach is_interesting_header,
    // which returns true for any JPEG start marker.
    if (!whole_jpeg) return {SmartScanDecision::Scan, SmartFilterReason::InterestingHeader};
  } else if (is_interesting_header(header)) {
    return {SmartScanDecision::Scan, SmartFilterReason::InterestingHeader};
  }
  if (!content) return {SmartScanDecision::Skip, SmartFilterReason::NotInteresting};
  if (has_critical_content(*content)) {
    return {SmartScanDecision::Scan, SmartFilterReason::CriticalContent};
  }
  return {SmartScanDecision::Skip, SmartFilterReason::NotInteresting};
}

}  // namespace filters
