/*
 * Tries the signature sections in a fixed order over several versions of a file's text and turns
 * the first match, or else a suspicious id from an earlier stage, into one detection. Runner wraps
 * each version in a Text and passes it with a category to try_text(), which fetches candidate bits
 * and calls confirm::check_signatures_first(). A match lands in found_, and hit() completes and
 * returns it at once, so the order of the calls decides which signature is reported. Candidate
 * sets stay with their Text, so categories share one prefilter pass.
 */
#include "scanner_content/cascade.hpp"

#include <array>
#include <string>
#include <utility>

#include "deobfuscator_helpers/decode_ops.hpp"
#include "deobfuscator_helpers/string_ops.hpp"
#include "filters/file_filter.hpp"
#include "scanner_content/perf_timings.hpp"
#include "scanner_normalize/normalize.hpp"
#include "utils/text.hpp"

namespace scanner::cascade {
namespace {

using content::CandidateSets;
using detection::Detection;
using signatures::compiler::CompiledSignature;

// A new value needs a case in section() and, if prefiltered, in try_text(); otherwise it would run
// the PHP section without candidate bits.
enum class Category { Php, Js, Adware, Phishing, Sus, Cron };

// One version of the file's text with its lazily computed candidate sets.
struct Text {
  // Borrowed: the input or one of the Runner's strings must keep these bytes alive.
  std::string_view bytes;
  std::optional<CandidateSets> candidates;
  // Tells a set not asked for yet from one that stayed empty, so the prefilter runs at most once
  // per text.
  bool candidates_done = false;
};

class Runner {
 public:
  Runner(const CascadeInput& in, const content::ContentComponents& c,
         const content::ContentOptions& o)
      : in_(in), c_(c), o_(o), db_(*c.db) {}

  content::ContentResult run() {
    scanning_.bytes = in_.scanning;
    raw_.bytes = in_.raw;
    normalized_.bytes = in_.normalized;
    if (in_.plain_scanning) plain_.bytes = *in_.plain_scanning;
    // The two texts every category uses get their sets up front unless inline verify
    // already covered them; the others get theirs on first use.
    if (in_.inline_skip) {
      // Marked done and left empty, these two texts go on only to adware and phishing, which use
      // no candidates; the other categories skip them under the same flag.
      scanning_.candidates_done = true;
      raw_.candidates_done = true;
    } else {
      candidates(scanning_);
      if (!in_.raw_equals_scanning) candidates(raw_);
    }

    if (php_on()) {
      if (!in_.inline_skip && try_text(Category::Php, scanning_)) return hit();
      if (!in_.scanning_is_normalized && try_text(Category::Php, normalized_)) return hit();
      if (in_.payload) {
        payload_norm_ = normalize::normalize_content_with_hints(*in_.payload, true, false, false);
        payload_.bytes = payload_norm_;
        if (try_text(Category::Php, payload_)) return hit();
      }
      if (in_.goto_text) {
        goto_norm_ = normalize::normalize_content_with_hints(*in_.goto_text, true, false, false);
        goto_.bytes = goto_norm_;
        if (try_text(Category::Php, goto_)) return hit();
      }
      if (!in_.raw_equals_scanning && !in_.inline_skip && try_text(Category::Php, raw_)) {
        return hit();
      }
      // The normalized text was tried above; only its expansion is new.
      if (plain_expanded() && try_text(Category::Php, plain_)) return hit();
    }
    if (js_on()) {
      if (!in_.inline_skip && try_text(Category::Js, scanning_)) return hit();
      // Joining rewrites the whole text, so it is done only for HTML-like input with at least one
      // quote.
      if (in_.html_hint && utils::find_any_byte(in_.raw, "\"'") != std::string_view::npos) {
        build_quote_joined();
        if (try_text(Category::Js, quote_joined_)) return hit();
      }
      if (!in_.raw_equals_scanning && !in_.inline_skip && try_text(Category::Js, raw_)) {
        return hit();
      }
      // JS has not tried the normalized text yet, so plain() may return it here, whereas PHP takes
      // only an expanded text.
      if (in_.plain_scanning && !in_.plain_inline_skip && try_text(Category::Js, plain())) {
        return hit();
      }
    }
    // Adware and phishing run whatever inline_skip and the precheck say.
    if (try_text(Category::Adware, scanning_)) return hit();
    if (!in_.raw_equals_scanning && try_text(Category::Adware, raw_)) return hit();
    if (in_.plain_scanning && try_text(Category::Adware, plain())) return hit();
    if (runs_phishing(in_.extension)) {
      if (try_text(Category::Phishing, scanning_)) return hit();
      if (!in_.raw_equals_scanning && try_text(Category::Phishing, raw_)) return hit();
      if (in_.plain_scanning && try_text(Category::Phishing, plain())) return hit();
    }
    if (sus_on() && !in_.inline_skip) {
      if (try_text(Category::Sus, scanning_)) return hit();
      if (!in_.scanning_is_normalized && try_text(Category::Sus, normalized_)) return hit();
      if (!in_.raw_equals_scanning && try_text(Category::Sus, raw_)) return hit();
      if (plain_expanded() && try_text(Category::Sus, plain_)) return hit();
    }
    if (cron_on() && !in_.inline_skip) {
      // When raw equals scanning, raw_ has no candidate set until this call, which then costs a
      // prefilter pass of its own.
      if (try_text(Category::Cron, raw_)) return hit();
    }
    // hit() records the time itself, so this covers the path without a match and no path counts
    // twice.
    record_pcre_time();
    if (in_.extended_suspicious_id) {
      std::vector<Detection> out;
      out.push_back(
          fallback_detection(*in_.extended_suspicious_id, file_raw(), in_.js_extension, *in_.ctx));
      return out;
    }
    return std::nullopt;
  }

 private:
  // Without a precheck nothing is ruled out. A txt or htaccess file without any PHP or HTML hint
  // still runs if the mode includes the expert sections.
  bool php_on() const {
    if (!in_.precheck) return true;
    bool txt_like = (in_.extension == "htaccess" || in_.extension == "txt") &&
                    signatures::with_expert_sections(o_.mode);
    return in_.php_hint || in_.precheck->php || in_.html_hint || txt_like;
  }
  bool js_on() const { return !in_.precheck || in_.precheck->js || in_.html_hint; }
  bool sus_on() const { return o_.with_suspicious && (!in_.precheck || in_.precheck->sus); }
  bool cron_on() const { return !db_.cron_db.empty() && is_crontab_file(in_.path); }
  std::string_view file_raw() const { return in_.file_raw ? *in_.file_raw : in_.raw; }

  // The plain scan's first text; the normalized text's own entry (and candidates) when it is
  // that text.
  Text& plain() { return in_.plain_scanning_is_normalized ? normalized_ : plain_; }
  bool plain_expanded() const { return in_.plain_scanning && !in_.plain_scanning_is_normalized; }

  void candidates(Text& t) {
    if (t.candidates_done) return;
    // Set before the early return: a disabled or absent prefilter leaves the set empty for good,
    // and try_text() then runs the whole section.
    t.candidates_done = true;
    if (o_.disable_prefilter || !c_.prefilter) return;
    t.candidates = c_.prefilter->find_candidates(t.bytes);
  }

  void build_quote_joined() {
    // Valid UTF-8 reads as itself: only a text that needs repair is copied first.
    std::string repaired;
    std::string_view text = in_.raw;
    if (!utils::utf8_valid(text)) {
      repaired = utils::utf8_lossy(text);
      text = repaired;
    }
    std::string joined = deobfuscator::helpers::string_ops::concat_strings_in_content(text);
    // Frees the repaired copy early; `text` may point into it and must not be read from here on.
    std::string().swap(repaired);
    normalize::strip_multibyte_utf8_in_place(joined);
    quote_joined_str_ = std::move(joined);
    // The view is taken after the move: a short string can keep its bytes inside the object, so a
    // view of `joined` would dangle.
    quote_joined_.bytes = quote_joined_str_;
  }

  const std::vector<CompiledSignature>& section(Category cat) const {
    switch (cat) {
      case Category::Php:
        return db_.flex_db_she;
      case Category::Js:
        return db_.js_vir_sig;
      case Category::Adware:
        return db_.adware_sig;
      case Category::Phishing:
        return db_.phishing_sig;
      case Category::Sus:
        return db_.sus_db;
      case Category::Cron:
        return db_.cron_db;
    }
    return db_.flex_db_she;
  }

  bool try_text(Category cat, Text& t) {
    const confirm::CandidateBits* bits = nullptr;
    // These two have no candidate sets, so bits stays null and the whole section is tried.
    if (cat != Category::Adware && cat != Category::Phishing) {
      candidates(t);
      if (t.candidates) {
        switch (cat) {
          case Category::Php:
            bits = &t.candidates->php;
            break;
          case Category::Js:
            bits = &t.candidates->js;
            break;
          case Category::Sus:
            bits = &t.candidates->sus;
            break;
          case Category::Cron:
            bits = &t.candidates->cron;
            break;
          default:
            break;
        }
      }
    }
    auto d = confirm::check_signatures_first(t.bytes, section(cat), db_, bits, *c_.match_caches);
    if (!d) return false;
    found_ = std::move(*d);
    return true;
  }

  // Counts from the caller's pcre_start, so work between that moment and run() is included, as is
  // the normalizing of extra texts. An absent substates_wanted counts as yes.
  void record_pcre_time() {
    auto elapsed = std::chrono::steady_clock::now() - in_.pcre_start;
    perf_timings().scan_preg += std::chrono::duration_cast<PerfTimings::Duration>(elapsed);
    if (in_.record_substate && c_.record_substate &&
        (!c_.substates_wanted || c_.substates_wanted())) {
      c_.record_substate("pcre_matching", std::chrono::duration<double>(elapsed).count());
    }
  }

  // Moves found_ out, so it is called once, right after a try_text() that returned true.
  content::ContentResult hit() {
    record_pcre_time();
    std::vector<Detection> out;
    out.push_back(build_detection(std::move(found_), file_raw(), in_.js_extension, *in_.ctx));
    return out;
  }

  // The input's ctx may be null only if no detection is built: hit() and the fallback both
  // dereference it.
  const CascadeInput& in_;
  const content::ContentComponents& c_;
  const content::ContentOptions& o_;
  const signatures::loader::SignatureDatabase& db_;
  Text scanning_, raw_, normalized_, payload_, goto_, quote_joined_, plain_;
  std::string payload_norm_, goto_norm_, quote_joined_str_;
  Detection found_;
};

}  // namespace

bool runs_phishing(std::string_view extension) noexcept {
  // Compared exactly, so "html" matches but "HTML" or ".html" does not.
  static constexpr std::array<std::string_view, 6> kHtml = {"htm",   "tpl",   "html",
                                                            "shtml", "xhtml", "khtml"};
  if (filters::FileFilter::is_php_ext(extension)) return true;
  for (auto e : kHtml) {
    if (e == extension) return true;
  }
  return false;
}

Detection fallback_detection(uint32_t id, std::string_view raw, bool js_extension,
                             const detection::DetectionContext& ctx) {
  Detection d;
  // Id 17 gives "SMW-ESUS-17". Offset and length keep their defaults, as no match position is
  // known here.
  d.signature_name = fmt::format("SMW-ESUS-{}", id);
  d.signature_id = id;
  d.kind = detection::DetectionKind::ExtendedSuspicious;
  return build_detection(std::move(d), raw, js_extension, ctx);
}

content::ContentResult run(const CascadeInput& in, const content::ContentComponents& components,
                           const content::ContentOptions& options) {
  Runner runner(in, components, options);
  return runner.run();
}

}  // namespace scanner::cascade
