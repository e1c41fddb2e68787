#include "scanner/content.hpp"

#include <chrono>
#include <utility>

#include "deobfuscator/goto.hpp"
#include "deobfuscator/helpers/decode_ops.hpp"
#include "scanner/base64_expand.hpp"
#include "scanner/cascade.hpp"
#include "scanner/content_limits.hpp"
#include "scanner/heuristics.hpp"
#include "scanner/normalize/normalize.hpp"
#include "scanner/perf_timings.hpp"
#include "scanner/php_tokenizer/php_tokenizer.hpp"
#include "utils/hash.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace scanner {
namespace {

constexpr std::string_view kTarget = "quorvane::scanner";
namespace lim = scanner::content_limits;
using Clock = std::chrono::steady_clock;
using content::ContentComponents;
using detection::Detection;

bool contains(std::string_view text, std::string_view word) noexcept {
  return text.find(word) != std::string_view::npos;
}

bool is_blank(char c) noexcept {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// The window test for content neither likelihood test recognised: a leading comment that
// hides goto chains, or a leading variable assignment feeding eval.
bool php_like_window(std::string_view raw) noexcept {
  size_t start = 0;
  while (start < raw.size() && is_blank(raw[start])) ++start;
  if (start == raw.size()) start = 0;
  // The opening is tested at the first non-blank byte and the keyword inside this window only.
  // "$a='x';eval($a);" passes; the same code with its eval( beyond the window does not.
  std::string_view window = raw.substr(start, lim::kPhpWindowLength);
  if ((window.starts_with("/*!") || window.starts_with("/**/")) && contains(window, "goto ")) {
    return true;
  }
  return window.starts_with("$") && contains(window, "eval(");
}

void log_info_fields(std::string_view message, const std::string& fields) {
  if (utils::log::enabled(utils::log::Level::Info, kTarget)) {
    utils::log::emit(utils::log::Level::Info, kTarget, message, fields);
  }
}

void add_elapsed(PerfTimings::Duration& slot, Clock::time_point since) {
  slot += std::chrono::duration_cast<PerfTimings::Duration>(Clock::now() - since);
}

double seconds_since(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Comments stripped, read as text, then goto-untangled.
std::string untangle(std::string_view code) {
  // Removing comments alone can change the text, so a result that differs from the input does not
  // prove that a goto was untangled. The callers look for gotos beforehand and also require a
  // minimum length.
  auto stripped = php_tokenizer::PhpTokenizer::strip_comments_fast(code);
  return deobfuscator::goto_::unwrap_goto_in_functions(
      deobfuscator::helpers::decode_ops::utf8_lossy(stripped.view()));
}

}  // namespace

namespace content {

// Compares exactly, so the extension has to be in lower case and without its dot.
bool is_js_extension(std::string_view ext) noexcept {
  return ext == "js" || ext == "jsx" || ext == "mjs";
}

ContentClass classify(std::string_view raw) {
  ContentClass cls;
  cls.php_hint = normalize::is_likely_php(raw);
  // Looks past the head as well, so a PHP tag far down in a long file of another kind still sets
  // the hint.
  if (!cls.php_hint && raw.size() > lim::kPhpHintHead) {
    std::string_view tail = raw.substr(lim::kPhpHintHead);
    cls.php_hint = contains(tail, "<?php") || contains(tail, "<?PHP");
  }
  cls.html_hint = normalize::is_likely_html(raw);
  // The window test is a last resort: it runs only when both hints are unset and the content is
  // long enough.
  if (!cls.php_hint && !cls.html_hint && raw.size() >= lim::kPhpWindowMinContent) {
    cls.php_hint = php_like_window(raw);
  }
  return cls;
}

}  // namespace content

using content::classify;
using content::ContentClass;
using content::ContentOptions;
using content::ContentResult;
using content::InlineVerifyOutcome;
using content::InterpreterResult;
using content::is_js_extension;
using content::PrecheckResult;

ContentScanner::ContentScanner(ContentComponents components, ContentOptions options)
    : components_(std::move(components)), options_(options) {}

ContentResult ContentScanner::scan_content_core(std::string_view raw, std::string_view path,
                                                std::string_view extension_in,
                                                const detection::DetectionContext& ctx) const {
  const auto& c = components_;
  // The database must be set, as it is dereferenced without a test; the other components used here
  // may be absent and are tested first.
  const auto& db = *c.db;
  const std::string extension = utils::to_lower_unicode(extension_in);

  // 1. Extension gate.
  if (is_pure_binary_extension(extension)) return std::nullopt;

  // 2. Classification.
  const ContentClass cls = classify(raw);
  const bool php_or_html = cls.php_hint || cls.html_hint;
  const bool js_extension = is_js_extension(extension);

  // 3-4. Normalisation.
  const auto total_start = Clock::now();
  const auto norm_start = total_start;
  const std::string normalized =
      normalize::normalize_content_with_hints(raw, false, cls.php_hint, cls.html_hint);
  if (c.record_substate) c.record_substate("normalization", seconds_since(norm_start));

  // 5. Whitelist.
  if (c.whitelisted) {
    // Content with a NUL byte is hashed as it stands. Anything else is hashed by way of its
    // normalised form, so copies that differ only in what normalisation removes share a key.
    // Whitelist entries have to be made the same way to match.
    std::string key = raw.find('\0') != std::string_view::npos ? utils::sha1_hex(raw)
                                                               : utils::sha1_normalized(normalized);
    if (c.whitelisted(key)) {
      QV_TRACE(kTarget, "Content {} is whitelisted (hash: {})", utils::debug_quoted(path), key);
      return std::nullopt;
    }
  }

  // 6. Ignore list.
  if (c.ignored) {
    // Taken over the raw bytes, unlike the whitelist key, so a single changed byte ends the
    // exemption.
    std::string key = utils::sha256_hex(raw);
    if (c.ignored(key)) {
      QV_DEBUG(kTarget, "Content {} ignored by SHA256 hash ({})", utils::debug_quoted(path), key);
      return std::nullopt;
    }
  }

  // 7. Inline verify.
  bool inline_ran = false;
  bool inline_no_candidate = false;
  if (c.hyperscan && c.hyperscan->has_inline_verify()) {
    inline_ran = true;
    const auto hs_start = Clock::now();
    InlineVerifyOutcome outcome = c.hyperscan->scan_inline_verify(
        raw, normalized, path, options_.with_suspicious, scanning_context());
    add_elapsed(perf_timings().scan_hs, hs_start);
    if (c.inline_stats) {
      // Relaxed order is enough, as these are separate counters and no other data depends on their
      // order. Detections are counted before the filters below, so a candidate that is dropped
      // later is included.
      auto& s = *c.inline_stats;
      s.files_scanned.fetch_add(1, std::memory_order_relaxed);
      s.hs_matches.fetch_add(outcome.hs_matches, std::memory_order_relaxed);
      s.pcre_attempts.fetch_add(outcome.pcre_attempts, std::memory_order_relaxed);
      s.pcre_confirms.fetch_add(outcome.pcre_confirms, std::memory_order_relaxed);
      if (outcome.detection) s.files_with_detections.fetch_add(1, std::memory_order_relaxed);
      if (outcome.hs_matches == 0) s.files_no_hs_match.fetch_add(1, std::memory_order_relaxed);
      if (outcome.raw_equals_normalized) {
        s.raw_scans_skipped.fetch_add(1, std::memory_order_relaxed);
      }
    }
    // Read before the filters below can reset the candidate. A hit dropped for its kind or by an
    // exception leaves this false, so the cascade is not told to skip anything. An incomplete pass
    // does the same, since it proves no absence.
    inline_no_candidate = !outcome.detection.has_value() && outcome.complete;
    std::optional<Detection> candidate = std::move(outcome.detection);
    // Kinds numbered 2 and up are not reported from this stage; the file goes on to the later
    // ones.
    if (candidate && static_cast<uint8_t>(candidate->kind) >= 2) candidate.reset();
    if (candidate && !db.except_flex.empty()) {
      // The offset refers to the text the hit was confirmed in, so the window is cut there.
      std::string_view hit_text = outcome.hit_in_raw ? raw : std::string_view(normalized);
      if (confirm::matches_exception_window(confirm::exception_window(hit_text, candidate->offset),
                                            db.except_flex)) {
        candidate.reset();
      }
    }
    if (candidate) {
      // Counted from total_start, so this slot includes normalisation, the list lookups and the
      // inline pass.
      add_elapsed(perf_timings().scan_preg, total_start);
      if (c.record_substate) c.record_substate("pcre_matching", seconds_since(total_start));
      std::vector<Detection> out;
      out.push_back(detection::build_detection(std::move(*candidate), raw, js_extension, ctx));
      return out;
    }
  }

  // 8. Deobfuscation.
  const auto deob_start = Clock::now();
  const size_t goto_count = heuristics::count_occurrences(raw, "goto ");
  const bool goto_heavy = goto_count >= lim::kGotoMinCount;
  std::optional<std::string> deobfuscated;
  std::optional<std::string> payload;
  std::optional<std::string> goto_text;
  auto build_goto_text = [&] {
    if (raw.size() > lim::kGotoTextMaxContent || !goto_heavy) return;
    std::string g = untangle(raw);
    if (g.size() >= lim::kMinUnwrappedText && g != raw) goto_text = std::move(g);
  };
  if (c.interpreter && raw.size() <= lim::kInterpreterMaxContent && options_.deobfuscate &&
      php_or_html && heuristics::looks_like_obfuscated_php(raw) &&
      !heuristics::is_ioncube_or_binary(raw)) {
    InterpreterResult vm = c.interpreter->run(raw, path);
    // Kept even when the interpreter's source turns out to be missing or is discarded below.
    payload = std::move(vm.payload);
    if (vm.source) {
      std::string& s = *vm.source;
      if (s.size() < lim::kTinyInterpreterOutput && goto_heavy) {
        log_info_fields("discarding tiny VM output for goto fallback",
                        fmt::format("path={} vm_len={}", utils::debug_quoted(path), s.size()));
        build_goto_text();
      } else {
        // Output that still holds gotos is untangled once more; the output itself is used when
        // that gives too short a text or no change.
        if (contains(s, "goto ")) {
          std::string u = untangle(s);
          deobfuscated = (u.size() >= lim::kMinUnwrappedText && u != s) ? std::move(u) : s;
        } else if (contains(s, "base64_decode") && contains(s, "eval(")) {
          deobfuscated = php_tokenizer::PhpTokenizer::normalize_for_scanning(s);
        } else {
          deobfuscated = s;
        }
        build_goto_text();
      }
    }
  }
  if (!deobfuscated && raw.size() <= lim::kGotoFallbackMaxContent && php_or_html &&
      options_.deobfuscate && goto_heavy) {
    std::string u = untangle(raw);
    if (u.size() >= lim::kMinUnwrappedText && u != raw) {
      log_info_fields("goto fallback (with function scope) applied",
                      fmt::format("path={} goto_count={} unwrapped_len={}",
                                  utils::debug_quoted(path), goto_count, u.size()));
      deobfuscated = std::move(u);
    }
  }
  add_elapsed(perf_timings().deobfuscate, deob_start);
  if (c.record_substate) c.record_substate("deobfuscation", seconds_since(deob_start));

  // 9. Scanning text.
  std::string scanning_owned;
  bool scanning_is_normalized = true;
  bool raw_equals_scanning = false;
  if (!deobfuscated) {
    raw_equals_scanning = raw == normalized;
  } else {
    std::string expanded = base64_expand::expand_inline_base64_evals(*deobfuscated);
    // A changed length is the sign that something was expanded; at equal length the earlier text
    // is kept.
    if (expanded.size() != deobfuscated->size()) *deobfuscated = std::move(expanded);
    scanning_owned = normalize::normalize_content_with_hints(*deobfuscated, true, false, false);
    scanning_is_normalized = false;
  }

  // 10. Second base64 expansion.
  bool base64_changed = false;
  if (cls.php_hint) {
    std::string_view current =
        scanning_is_normalized ? std::string_view(normalized) : std::string_view(scanning_owned);
    if (contains(current, "base64_decode") && contains(current, "eval(")) {
      std::string expanded = base64_expand::expand_inline_base64_evals(current);
      if (expanded.size() != current.size()) {
        // `current` may point into scanning_owned, so it must not be read after this move.
        scanning_owned = std::move(expanded);
        scanning_is_normalized = false;
        base64_changed = true;
      }
    }
  }
  // Points into one of two local strings, so neither may be changed from here on.
  const std::string_view scanning =
      scanning_is_normalized ? std::string_view(normalized) : std::string_view(scanning_owned);
  const bool inline_skip = inline_ran && inline_no_candidate && !deobfuscated && !base64_changed;

  // 11. Extended-suspicious id.
  const auto hs_start = Clock::now();
  std::optional<uint32_t> esus_id;
  if (c.hyperscan) {
    // The scanning text is tried first and the raw bytes only if it gives no id. By itself the id
    // ends nothing: the gate below or the cascade decides what becomes of it.
    esus_id = c.hyperscan->scan_extended_suspicious(scanning);
    if (!esus_id) esus_id = c.hyperscan->scan_extended_suspicious(raw);
  }

  // 12. Precheck gate.
  std::optional<PrecheckResult> precheck;
  // Left unset when the inline pass ran or there is no matcher, and the cascade receives it in
  // that state.
  if (c.hyperscan && !inline_ran) {
    precheck = c.hyperscan->precheck(raw, scanning, options_.with_suspicious);
    bool any = precheck->php || precheck->js || precheck->cron || precheck->sus;
    bool txt_like = (extension == "htaccess" || extension == "txt") &&
                    signatures::with_expert_sections(options_.mode);
    // With nothing expanded, a "php" file without a precheck hit ends here, with a fallback
    // detection if there is an id and with nothing otherwise. An "htaccess" or "txt" file goes on
    // to the cascade all the same when the mode includes the expert sections.
    if (!any && !base64_changed && !txt_like) {
      if (!esus_id) return std::nullopt;
      std::vector<Detection> out;
      out.push_back(cascade::fallback_detection(*esus_id, raw, js_extension, ctx));
      return out;
    }
  }

  // 13. Cascade.
  add_elapsed(perf_timings().scan_hs, hs_start);
  cascade::CascadeInput in;
  in.raw = raw;
  in.normalized = normalized;
  in.scanning = scanning;
  in.scanning_is_normalized = scanning_is_normalized;
  // Without a payload or goto text the matching field keeps its default.
  if (payload) in.payload = *payload;
  if (goto_text) in.goto_text = *goto_text;
  in.path = path;
  in.extension = extension;
  in.php_hint = cls.php_hint;
  in.html_hint = cls.html_hint;
  in.inline_skip = inline_skip;
  in.raw_equals_scanning = raw_equals_scanning;
  in.precheck = precheck;
  in.extended_suspicious_id = esus_id;
  in.js_extension = js_extension;
  in.ctx = &ctx;
  // Taken last, so time measured from it leaves out the stages above.
  in.pcre_start = Clock::now();
  return cascade::run(in, c, options_);
}

}  // namespace scanner
