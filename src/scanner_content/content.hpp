// The content pipeline: one file's bytes to at most one detection. Classification,
// normalisation, the whitelist and ignore-list tests, Hyperscan inline verify, deobfuscation
// (interpreter or goto untangling), inline base64 expansion, the Hyperscan extended-suspicious
// fallback and precheck, and the signature cascade over several versions of the text.
//
// A ContentScanner holds shared, read-only components and may be used by any number of scan
// threads at once; per-thread state (match context, stage timings) lives on each thread.
// Optional stages (Hyperscan, prefilter, interpreter) are seams: a null pointer switches the
// stage off, and with the prefilter off every expression of a section is tried.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hyperscan/precheck.hpp"
#include "pcre2_utils/pcre2_utils.hpp"
#include "scanner_content/confirm.hpp"
#include "scanner_content/inline_verify_stats.hpp"
#include "scanner_result/findings.hpp"
#include "scanner_vm_dispatch/stage.hpp"
#include "signatures/loader.hpp"
#include "utils/error.hpp"

namespace scanner::content {

// What inline verify found for one file.
struct InlineVerifyOutcome {
  // Partial detection (name, id, offset, length, kind) of the first confirmed hit.
  std::optional<detection::Detection> detection;
  uint64_t hs_matches = 0;
  uint64_t pcre_attempts = 0;
  uint64_t pcre_confirms = 0;
  bool raw_equals_normalized = false;
  // The hit was confirmed on the raw bytes rather than on the normalized text; its offset
  // refers to that text, and the exception window is cut from it.
  bool hit_in_raw = false;
  // Every Hyperscan scan that was due ran. When one could not, the absence of a hit proves
  // nothing and the cascade must not skip the texts inline verify covered.
  bool complete = true;
  // A hit whose confirmation could not be finished (the search failed, its interpreter
  // fallback too): the signature's name and why. Such a file is not clean by inline verify.
  std::optional<std::pair<std::string, pcre2_utils::MatchError>> failure;
};

// Which signature categories need PCRE2 for a file, by the Hyperscan precheck.
using PrecheckResult = hyperscan::engine::PrecheckResult;

// The Hyperscan stages of the pipeline, installed by the scan engine when its databases
// loaded. Implementations must be callable from many threads at once.
class HyperscanStage {
 public:
  virtual ~HyperscanStage() = default;
  // Both the engine and the inline-verify lookup are loaded.
  virtual bool has_inline_verify() const = 0;
  virtual InlineVerifyOutcome scan_inline_verify(std::string_view raw, std::string_view normalized,
                                                 std::string_view path, bool with_suspicious,
                                                 pcre2_utils::Pcre2MatchContext& ctx) const = 0;
  // First id the extended-suspicious database reports on `text`; nothing without that
  // database or without a hit.
  virtual std::optional<uint32_t> scan_extended_suspicious(std::string_view text) const = 0;
  virtual PrecheckResult precheck(std::string_view raw, std::string_view scanning,
                                  bool with_suspicious) const = 0;
};

// Candidate expressions per filtered section for one text (bit i = expression i).
struct CandidateSets {
  confirm::CandidateBits php;
  confirm::CandidateBits js;
  confirm::CandidateBits sus;
  confirm::CandidateBits cron;
};

// The combined literal prefilter over the merged PHP, JS, suspicious and cron sections.
class CandidateFinder {
 public:
  virtual ~CandidateFinder() = default;
  virtual CandidateSets find_candidates(std::string_view text) const = 0;
};

// The interpreter stage (scanner_vm_dispatch/stage.hpp).
using vm_dispatch::InterpreterResult;
using vm_dispatch::InterpreterStage;

// Settings of the scan that the pipeline reads.
struct ContentOptions {
  bool deobfuscate = false;        // --deobfuscate: interpreter stage and goto fallback
  bool with_suspicious = false;    // --with-suspicious
  bool disable_prefilter = false;  // --disable-prefilter
  signatures::ScanMode mode = signatures::ScanMode::Paranoid;  // --mode
};

// Everything the pipeline needs, shared read-only for the life of the engine.
struct ContentComponents {
  // Required: the database as merged for the scan mode.
  std::shared_ptr<const signatures::loader::SignatureDatabase> db;
  // Whitelist lookup by lower-case hex SHA-1; empty when no whitelist is loaded.
  std::function<bool(std::string_view sha1_hex)> whitelisted;
  // Ignore-list lookup by lower-case hex SHA-256; empty when the list is empty.
  std::function<bool(std::string_view sha256_hex)> ignored;
  std::shared_ptr<const HyperscanStage> hyperscan;
  std::shared_ptr<const CandidateFinder> prefilter;
  std::shared_ptr<const InterpreterStage> interpreter;
  // Inline-verify counters; may be null.
  std::shared_ptr<InlineVerifyAggregateStats> inline_stats;
  // Confirmation's caches for the life of the engine; the ContentScanner makes its own when
  // this is null.
  std::shared_ptr<confirm::MatchCaches> match_caches;
  // Run-state trace of the current file (sub-step name, seconds); may be empty.
  std::function<void(std::string_view substep, double seconds)> record_substate;
  // Whether the current file's sub-steps are recorded at all (empty: they are). Asked before
  // a sub-step's clock is read, so that a trace that is off costs no clock reads.
  bool (*substates_wanted)() = nullptr;
};

// Classification of raw content.
struct ContentClass {
  bool php_hint = false;
  bool html_hint = false;
};

// PHP hint (the likelihood test, a PHP tag past the first 1,024 bytes, or a PHP-like first
// window of a comment with goto or a variable with eval) and HTML hint.
ContentClass classify(std::string_view raw);

// "js", "jsx" or "mjs". Requires: `ext` lower-cased.
bool is_js_extension(std::string_view ext) noexcept;

using ContentResult = std::expected<std::optional<std::vector<detection::Detection>>, utils::Error>;

}  // namespace scanner::content

namespace scanner {

class ContentScanner {
 public:
  ContentScanner(content::ContentComponents components, content::ContentOptions options);

  // The pipeline for one file: no finding, or a list of exactly one detection. `extension`
  // may be in any case; the pipeline lower-cases it.
  content::ContentResult scan_content_core(std::string_view raw, std::string_view path,
                                           std::string_view extension,
                                           const detection::DetectionContext& ctx) const;

  const content::ContentOptions& options() const noexcept { return options_; }
  const content::ContentComponents& components() const noexcept { return components_; }

 private:
  content::ContentComponents components_;
  content::ContentOptions options_;
};

}  // namespace scanner
