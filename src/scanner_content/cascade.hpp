// The last stage of the content pipeline: the signature sections run category by category
// (PHP malware, JS malware, adware, phishing, suspicious, cron) over a fixed list of texts
// each; the first confirmed match anywhere becomes the file's only detection, else the
// Hyperscan extended-suspicious id becomes one "SMW-ESUS-" detection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "scanner_content/content.hpp"

namespace scanner::cascade {

// The texts and flags the pipeline prepared for one file. Texts are borrowed.
struct CascadeInput {
  std::string_view raw;
  std::string_view normalized;
  std::string_view scanning;
  bool scanning_is_normalized = true;
  std::optional<std::string_view> payload;  // longest eval capture of the interpreter run
  std::optional<std::string_view> goto_text;
  // Only with a deobfuscated text: the text the scan matches first without one (the normalized
  // text, or its base64 expansion), tried after each category's own texts so that unwrapping
  // never hides what the plain scan finds. `plain_inline_skip` is the inline-skip flag the
  // plain scan would have had.
  std::optional<std::string_view> plain_scanning;
  bool plain_scanning_is_normalized = true;
  bool plain_inline_skip = false;
  std::string_view path;
  std::string_view extension;  // lower-cased
  bool php_hint = false;
  bool html_hint = false;
  bool inline_skip = false;
  bool raw_equals_scanning = false;
  std::optional<content::PrecheckResult> precheck;
  std::optional<uint32_t> extended_suspicious_id;
  bool js_extension = false;
  const detection::DetectionContext* ctx = nullptr;
  std::chrono::steady_clock::time_point pcre_start{};
  // The file's content when the texts above are not the file's own (captured code matched as
  // a program of its own): the detection's hashes are the file's. Nothing: `raw`.
  std::optional<std::string_view> file_raw;
  // Whether the matching time goes to the file's run-state trace; a program of its own adds
  // only to the stage timings, so that the file's sub-step keeps the file's own matching.
  bool record_substate = true;
};

// Runs the cascade; the result is the pipeline's result.
content::ContentResult run(const CascadeInput& in, const content::ContentComponents& components,
                           const content::ContentOptions& options);

// The ExtendedSuspicious detection "SMW-ESUS-<id>" completed for the file.
detection::Detection fallback_detection(uint32_t id, std::string_view raw, bool js_extension,
                                        const detection::DetectionContext& ctx);

// Phishing expressions run only for PHP and HTML-template extensions.
bool runs_phishing(std::string_view extension) noexcept;

}  // namespace scanner::cascade
