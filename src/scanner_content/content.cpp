#include "scanner_content/content.hpp"

#include <chrono>
#include <utility>

#include "deobfuscator/goto.hpp"
#include "deobfuscator_helpers/decode_ops.hpp"
#include "scanner_content/base64_expand.hpp"
#include "scanner_content/cascade.hpp"
#include "scanner_content/content_limits.hpp"
#include "scanner_content/heuristics.hpp"
#include "scanner_content/perf_timings.hpp"
#include "scanner_memory/limits.hpp"
#include "scanner_memory/memory_reservation.hpp"
#include "scanner_normalize/normalize.hpp"
#include "scanner_php_tokenizer/php_tokenizer.hpp"
#include "utils/budget_allocator.hpp"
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

using utils::is_blank;

// The window test for content neither likelihood test recognised: a leading comment that
// hides goto chains, or a leading variable assignment feeding eval.
bool php_like_window(std::string_view raw) noexcept {
  size_t start = 0;
  while (start < raw.size() && is_blank(raw[start])) ++start;
  if (start == raw.size()) start = 0;
  std::string_view window = raw.substr(start, lim::kPhpWindowLength);
  if ((window.starts_with("/*!") || window.starts_with("/**/")) && contains(window, "goto ")) {
    return true;
  }
  return window.starts_with("$") && contains(window, "eval(");
}

// "<?php" or "<?PHP" anywhere, in one pass over the text.
bool has_php_open_tag(std::string_view text) noexcept {
  for (size_t at = text.find("<?"); at != std::string_view::npos; at = text.find("<?", at + 1)) {
    const std::string_view word = text.substr(at + 2, 3);
    if (word == "php" || word == "PHP") return true;
  }
  return false;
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
  auto stripped = php_tokenizer::PhpTokenizer::strip_comments_fast(code);
  return deobfuscator::goto_::unwrap_goto_in_functions(utils::utf8_lossy(stripped.view()));
}

}  // namespace

namespace content {

bool is_js_extension(std::string_view ext) noexcept {
  return ext == "js" || ext == "jsx" || ext == "mjs";
}

ContentClass classify(std::string_view raw) {
  ContentClass cls;
  cls.php_hint = normalize::is_likely_php(raw);
  if (!cls.php_hint && raw.size() > lim::kPhpHintHead) {
    cls.php_hint = has_php_open_tag(raw.substr(lim::kPhpHintHead));
  }
  cls.html_hint = normalize::is_likely_html(raw);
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
    : components_(std::move(components)), options_(options) {
  if (!components_.match_caches)
    components_.match_caches = std::make_shared<confirm::MatchCaches>();
  // The goto unwrapping reaches the builtin library even when no interpreter runs.
  vm_dispatch::install_builtin_library();
}

namespace {

// One file through the pipeline, as the steps of scan_content_core. Lives on the calling
// thread for one call; reads the scanner's components and options, owns the texts it makes.
//
// The same steps match captured code as a program of its own (`file_raw` set): the code is
// the content, as if it were the whole file, under the file's path and extension; the steps
// that belong to the file alone (whitelist, ignore list, deobfuscation, inline-verify
// statistics, run-state sub-steps) are left out, and the detection is the file's, with the
// file's hashes.
class FileContentScan {
 public:
  FileContentScan(const ContentComponents& components, const ContentOptions& options,
                  std::string_view raw, std::string_view path, std::string_view extension_in,
                  const detection::DetectionContext& ctx,
                  std::optional<std::string_view> file_raw = std::nullopt)
      : c_(components),
        options_(options),
        raw_(raw),
        path_(path),
        extension_(utils::to_lower_unicode(extension_in)),
        ctx_(ctx),
        file_raw_(file_raw) {}

  ContentResult run() {
    // 1. Extension gate.
    if (is_pure_binary_extension(extension_)) return std::nullopt;
    if (auto refused = over_budget()) return std::move(*refused);
    // 2. Classification.
    cls_ = classify(raw_);
    js_extension_ = is_js_extension(extension_);
    // 3-4. Normalisation.
    total_start_ = Clock::now();
    normalize();
    // 5-6. Whitelist and ignore list.
    if (!program() && (whitelisted() || ignored())) return std::nullopt;
    // 7. Inline verify.
    if (auto found = inline_verify()) return std::move(*found);
    // 8. Deobfuscation.
    if (!program()) deobfuscate();
    // 9-10. The text the signatures see, with a second base64 expansion.
    build_scanning_text();
    // 11-12. Extended-suspicious id and the precheck gate.
    const auto hs_start = Clock::now();
    find_extended_suspicious_id();
    if (auto settled = precheck_gate()) {
      add_elapsed(perf_timings().scan_hs, hs_start);
      return match_programs(std::move(*settled));
    }
    add_elapsed(perf_timings().scan_hs, hs_start);
    // 13. Cascade.
    return match_programs(run_cascade());
  }

 private:
  bool program() const { return file_raw_.has_value(); }
  // The content whose hashes the detection carries.
  std::string_view file_raw() const { return file_raw_ ? *file_raw_ : raw_; }

  bool substates_wanted() const {
    return !program() && c_.record_substate && (!c_.substates_wanted || c_.substates_wanted());
  }

  // A file the texts above gave no finding is matched once more through the captured code,
  // each as a program of its own: first what the splice put into them, then the run's other
  // captures, largest first; the first finding is the file's. A finding of the file's own
  // texts always stands as it is.
  ContentResult match_programs(ContentResult settled) {
    if (!settled || settled->has_value() || programs_.empty()) return settled;
    // The file's texts are done with: only the programs' own are built from here on.
    release_texts();
    for (const std::string& code : programs_) {
      FileContentScan scan(c_, options_, code, path_, extension_, ctx_, raw_);
      ContentResult found = scan.run();
      if (!found) {
        // A program is an extra look at a file that has no finding: its error is not the
        // file's.
        QV_DEBUG(kTarget, "Captured program of {} not matched: {}", utils::debug_quoted(path_),
                 found.error().message);
        continue;
      }
      if (found->has_value()) return found;
    }
    return settled;
  }

  void release_texts() {
    std::string().swap(normalized_);
    std::string().swap(scanning_owned_);
    std::string().swap(plain_owned_);
    deobfuscated_.reset();
    payload_.reset();
    goto_text_.reset();
  }

  std::string_view normalized() const {
    return normalized_is_raw_ ? raw_ : std::string_view(normalized_);
  }
  std::string_view scanning() const {
    return scanning_is_normalized_ ? normalized() : std::string_view(scanning_owned_);
  }

  // Content whose texts cannot fit what is left of the memory budget is this file's error: an
  // allocation beyond the budget would end the whole run. Texts can outgrow the content
  // (invalid UTF-8 becomes three bytes a byte, UTF-16 half as much again), so the bound is
  // taken from the text's real length whenever the content's own could be too small. Large
  // texts are covered by the file's reservation (taken here when the gate took none, as for
  // archive entries), so that files scanned beside it cannot count on the same bytes.
  std::optional<ContentResult> over_budget() {
    const uint64_t remaining = utils::ALLOCATOR.remaining();
    const uint64_t size = raw_.size();
    FileReservation* reservation = FileReservation::current();
    if (!reservation && memory_limits::text_budget(size) * 3 < kReservedNeedFrom &&
        memory_limits::text_budget(size) * 3 <= remaining) {
      return std::nullopt;
    }
    const bool utf16 = raw_.starts_with("\xFF\xFE") || raw_.starts_with("\xFE\xFF");
    const uint64_t text_length = utf16 ? size + size / 2 : utils::utf8_lossy_size(raw_);
    const uint64_t need = memory_limits::text_budget(text_length);
    if (!reservation && need < kReservedNeedFrom) {
      if (need <= remaining) return std::nullopt;
    } else {
      if (!reservation) reservation = &own_reservation_.emplace();
      if (reservation->cover(need)) return std::nullopt;
    }
    return ContentResult(std::unexpected(
        utils::Error{"File too large for the memory budget " + utils::debug_quoted(path_),
                     fmt::format("{} bytes", ctx_.size)}));
  }

  void normalize() {
    const auto norm_start = total_start_;
    normalized_ =
        normalize::normalize_content_with_hints(raw_, false, cls_.php_hint, cls_.html_hint);
    if (substates_wanted()) c_.record_substate("normalization", seconds_since(norm_start));
  }

  bool whitelisted() const {
    if (!c_.whitelisted) return false;
    std::string key = raw_.find('\0') != std::string_view::npos
                          ? utils::sha1_hex(raw_)
                          : utils::sha1_normalized(normalized());
    if (!c_.whitelisted(key)) return false;
    QV_TRACE(kTarget, "Content {} is whitelisted (hash: {})", utils::debug_quoted(path_), key);
    return true;
  }

  bool ignored() const {
    if (!c_.ignored) return false;
    std::string key = utils::sha256_hex(raw_);
    if (!c_.ignored(key)) return false;
    QV_DEBUG(kTarget, "Content {} ignored by SHA256 hash ({})", utils::debug_quoted(path_), key);
    return true;
  }

  void count_inline_stats(const InlineVerifyOutcome& outcome) const {
    if (!c_.inline_stats || program()) return;
    auto& s = *c_.inline_stats;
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

  // The detection of a hit Hyperscan saw and PCRE2 confirmed, unless it is of a kind inline
  // verify does not settle or an exception expression covers it.
  std::optional<ContentResult> inline_verify() {
    if (!c_.hyperscan || !c_.hyperscan->has_inline_verify()) return std::nullopt;
    inline_ran_ = true;
    const auto hs_start = Clock::now();
    InlineVerifyOutcome outcome = c_.hyperscan->scan_inline_verify(
        raw_, normalized(), path_, options_.with_suspicious, scanning_context());
    add_elapsed(perf_timings().scan_hs, hs_start);
    count_inline_stats(outcome);
    // A hit that could not be confirmed either way is what the cascade reports for a search it
    // cannot finish; and the texts it covered are not cleared.
    if (outcome.failure) {
      confirm::note_incomplete(outcome.failure->first, outcome.failure->second, *c_.match_caches);
    }
    inline_no_candidate_ =
        !outcome.detection.has_value() && outcome.complete && !outcome.failure.has_value();
    std::optional<Detection> candidate = std::move(outcome.detection);
    if (candidate && static_cast<uint8_t>(candidate->kind) >= 2) candidate.reset();
    if (candidate && !c_.db->except_flex.empty()) {
      // The offset refers to the text the hit was confirmed in, so the window is cut there.
      std::string_view hit_text = outcome.hit_in_raw ? raw_ : normalized();
      if (confirm::matches_exception_window(confirm::exception_window(hit_text, candidate->offset),
                                            c_.db->except_flex)) {
        candidate.reset();
      }
    }
    if (!candidate) return std::nullopt;
    add_elapsed(perf_timings().scan_preg, total_start_);
    if (substates_wanted()) c_.record_substate("pcre_matching", seconds_since(total_start_));
    std::vector<Detection> out;
    out.push_back(build_detection(std::move(*candidate), file_raw(), js_extension_, ctx_));
    return ContentResult(std::move(out));
  }

  void build_goto_text() {
    if (raw_.size() > lim::kGotoTextMaxContent || !goto_heavy_) return;
    std::string g = untangle(raw_);
    if (g.size() >= lim::kMinUnwrappedText && g != raw_) goto_text_ = std::move(g);
  }

  // The interpreter's output for obfuscated PHP, else the goto untangler's.
  void deobfuscate() {
    const auto deob_start = Clock::now();
    const bool php_or_html = cls_.php_hint || cls_.html_hint;
    // Only the interpreter and goto steps below read it, and both need these two.
    if (options_.deobfuscate && php_or_html) {
      goto_heavy_ = heuristics::occurs_at_least(raw_, "goto ", lim::kGotoMinCount);
    }
    if (c_.interpreter && raw_.size() <= lim::kInterpreterMaxContent && options_.deobfuscate &&
        php_or_html && heuristics::looks_like_obfuscated_php(raw_) &&
        !heuristics::is_ioncube_or_binary(raw_)) {
      run_interpreter();
    }
    if (!deobfuscated_ && raw_.size() <= lim::kGotoFallbackMaxContent && php_or_html &&
        options_.deobfuscate && goto_heavy_) {
      std::string u = untangle(raw_);
      if (u.size() >= lim::kMinUnwrappedText && u != raw_) {
        log_info_fields(
            "goto fallback (with function scope) applied",
            fmt::format("path={} goto_count={} unwrapped_len={}", utils::debug_quoted(path_),
                        heuristics::count_occurrences(raw_, "goto "), u.size()));
        deobfuscated_ = std::move(u);
      }
    }
    add_elapsed(perf_timings().deobfuscate, deob_start);
    if (substates_wanted()) c_.record_substate("deobfuscation", seconds_since(deob_start));
  }

  void run_interpreter() {
    InterpreterResult vm = c_.interpreter->run(raw_, path_);
    if (vm.skipped) ++perf_timings().vm_skipped;
    payload_ = std::move(vm.payload);
    programs_ = std::move(vm.programs);
    if (!vm.source) return;
    std::string& s = *vm.source;
    if (s.size() < lim::kTinyInterpreterOutput && goto_heavy_) {
      log_info_fields("discarding tiny VM output for goto fallback",
                      fmt::format("path={} vm_len={}", utils::debug_quoted(path_), s.size()));
      build_goto_text();
      return;
    }
    if (contains(s, "goto ")) {
      std::string u = untangle(s);
      deobfuscated_ = (u.size() >= lim::kMinUnwrappedText && u != s) ? std::move(u) : s;
    } else if (contains(s, "base64_decode") && contains(s, "eval(")) {
      deobfuscated_ = php_tokenizer::PhpTokenizer::normalize_for_scanning(s);
    } else {
      deobfuscated_ = s;
    }
    build_goto_text();
  }

  void build_scanning_text() {
    if (!deobfuscated_) {
      raw_equals_scanning_ = raw_ == normalized_;
      // The same bytes twice: the raw content serves as both.
      if (raw_equals_scanning_) {
        std::string().swap(normalized_);
        normalized_is_raw_ = true;
      }
    } else {
      std::string expanded = base64_expand::expand_inline_base64_evals(*deobfuscated_);
      if (expanded.size() != deobfuscated_->size()) *deobfuscated_ = std::move(expanded);
      scanning_owned_ = normalize::normalize_content_with_hints(*deobfuscated_, true, false, false);
      scanning_is_normalized_ = false;
      // The unwrapped text is matched in addition to what the scan would match without it,
      // never instead: an interpreter answer or untangled order can miss what the file's own
      // text shows.
      if (cls_.php_hint) plain_changed_ = expand_base64(normalized(), plain_owned_);
    }
    if (!cls_.php_hint) return;
    if (expand_base64(scanning(), scanning_owned_)) {
      scanning_is_normalized_ = false;
      base64_changed_ = true;
    }
  }

  // The second base64 expansion of `text` into `out`, when it holds a call and changes length.
  static bool expand_base64(std::string_view text, std::string& out) {
    if (!contains(text, "base64_decode") || !contains(text, "eval(")) return false;
    std::string expanded = base64_expand::expand_inline_base64_evals(text);
    if (expanded.size() == text.size()) return false;
    out = std::move(expanded);
    return true;
  }

  // The text the scan matches first without a deobfuscated text.
  std::string_view plain_scanning() const {
    return plain_changed_ ? std::string_view(plain_owned_) : normalized();
  }

  void find_extended_suspicious_id() {
    if (!c_.hyperscan) return;
    esus_id_ = c_.hyperscan->scan_extended_suspicious(scanning());
    if (!esus_id_) esus_id_ = c_.hyperscan->scan_extended_suspicious(raw_);
    if (!esus_id_ && deobfuscated_) {
      esus_id_ = c_.hyperscan->scan_extended_suspicious(plain_scanning());
    }
  }

  // Without inline verify, a file no Hyperscan database matched ends here (with its
  // extended-suspicious finding, if any), unless base64 expansion changed it or it is a text
  // file the expert mode reads.
  std::optional<ContentResult> precheck_gate() {
    if (!c_.hyperscan || inline_ran_) return std::nullopt;
    precheck_ = c_.hyperscan->precheck(raw_, scanning(), options_.with_suspicious);
    if (deobfuscated_) {
      // A category the plain scan's text needs stays on with the unwrapped text.
      const PrecheckResult plain =
          c_.hyperscan->precheck(raw_, plain_scanning(), options_.with_suspicious);
      precheck_->php = precheck_->php || plain.php;
      precheck_->js = precheck_->js || plain.js;
      precheck_->cron = precheck_->cron || plain.cron;
      precheck_->sus = precheck_->sus || plain.sus;
    }
    const bool any = precheck_->php || precheck_->js || precheck_->cron || precheck_->sus;
    const bool txt_like = (extension_ == "htaccess" || extension_ == "txt") &&
                          signatures::with_expert_sections(options_.mode);
    if (any || base64_changed_ || plain_changed_ || txt_like) return std::nullopt;
    if (!esus_id_) return ContentResult(std::nullopt);
    std::vector<Detection> out;
    out.push_back(cascade::fallback_detection(*esus_id_, file_raw(), js_extension_, ctx_));
    return ContentResult(std::move(out));
  }

  ContentResult run_cascade() const {
    cascade::CascadeInput in;
    in.raw = raw_;
    in.normalized = normalized();
    in.scanning = scanning();
    in.scanning_is_normalized = scanning_is_normalized_;
    if (payload_) in.payload = *payload_;
    if (goto_text_) in.goto_text = *goto_text_;
    in.path = path_;
    in.extension = extension_;
    in.php_hint = cls_.php_hint;
    in.html_hint = cls_.html_hint;
    in.inline_skip = inline_ran_ && inline_no_candidate_ && !deobfuscated_ && !base64_changed_;
    in.raw_equals_scanning = raw_equals_scanning_;
    if (deobfuscated_) {
      in.plain_scanning = plain_scanning();
      in.plain_scanning_is_normalized = !plain_changed_;
      in.plain_inline_skip = inline_ran_ && inline_no_candidate_ && !plain_changed_;
    }
    in.precheck = precheck_;
    in.extended_suspicious_id = esus_id_;
    in.js_extension = js_extension_;
    in.ctx = &ctx_;
    in.pcre_start = Clock::now();
    if (program()) {
      in.file_raw = file_raw();
      in.record_substate = false;
    }
    return cascade::run(in, c_, options_);
  }

  const ContentComponents& c_;
  const ContentOptions& options_;
  const std::string_view raw_;
  const std::string_view path_;
  const std::string extension_;
  const detection::DetectionContext& ctx_;
  const std::optional<std::string_view> file_raw_;
  // Declared before the texts, so that it is given back only once they are freed.
  std::optional<FileReservation> own_reservation_;

  ContentClass cls_;
  bool js_extension_ = false;
  Clock::time_point total_start_;
  std::string normalized_;
  bool normalized_is_raw_ = false;
  bool inline_ran_ = false;
  bool inline_no_candidate_ = false;
  bool goto_heavy_ = false;
  std::optional<std::string> deobfuscated_;
  std::optional<std::string> payload_;
  std::optional<std::string> goto_text_;
  std::vector<std::string> programs_;
  std::string scanning_owned_;
  bool scanning_is_normalized_ = true;
  bool raw_equals_scanning_ = false;
  bool base64_changed_ = false;
  std::string plain_owned_;
  bool plain_changed_ = false;
  std::optional<uint32_t> esus_id_;
  std::optional<PrecheckResult> precheck_;
};

}  // namespace

ContentResult ContentScanner::scan_content_core(std::string_view raw, std::string_view path,
                                                std::string_view extension,
                                                const detection::DetectionContext& ctx) const {
  // All the signature searches of the file, inline verify's and the cascade's over every text
  // made from it, end together in proportion to its size.
  const pcre2_utils::SearchScope searches(raw.size());
  return FileContentScan(components_, options_, raw, path, extension, ctx).run();
}

}  // namespace scanner
