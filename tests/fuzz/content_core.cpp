// Fuzz target: one file's content through the whole content pipeline with the built-in
// signature set. The first byte picks the extension, path and options; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "scanner_content/content.hpp"
#include "signatures/loader.hpp"

namespace {

// Feeds fuzz input to scan_content_core() as the content of one file. The four scanners, one for
// each pair of options, are built on the first call and kept in statics with one shared database,
// so later inputs pay only for the scan. The entry point takes its choices from the first byte and
// passes on the rest.
const scanner::ContentScanner& scanner_for(bool deobfuscate, bool with_suspicious) {
  static const auto db = std::make_shared<const signatures::loader::SignatureDatabase>(
      signatures::loader::SignatureDatabase::builtin());
  auto make = [&](bool d, bool s) {
    scanner::content::ContentComponents c;
    c.db = db;
    scanner::content::ContentOptions o;
    o.deobfuscate = d;
    o.with_suspicious = s;
    return std::make_unique<scanner::ContentScanner>(c, o);
  };
  static const auto k00 = make(false, false);
  static const auto k01 = make(false, true);
  static const auto k10 = make(true, false);
  static const auto k11 = make(true, true);
  if (deobfuscate) return with_suspicious ? *k11 : *k10;
  return with_suspicious ? *k01 : *k00;
}

// Must keep eight entries, since the index is the low three bits of the selector.
constexpr std::string_view kExtensions[] = {"php", "html",  "js",       "txt",
                                            "",    "PHTML", "htaccess", "woff"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view ext = kExtensions[sel & 7];
  std::string_view path = (sel & 0x40) ? "/var/spool/cron/crontabs/u" : "/srv/www/f";
  const auto& s = scanner_for((sel & 0x08) != 0, (sel & 0x10) != 0);
  scanner::detection::DetectionContext ctx{std::string(path), content.size(), 0, 0};
  auto r = s.scan_content_core(content, path, ext, ctx);
  // An error or an absent result is accepted, but a result that is present must hold exactly one
  // entry.
  if (r && r->has_value() && (*r)->size() != 1) __builtin_trap();
  return 0;
}
