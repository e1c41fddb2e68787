// The engine's link to the content pipeline: builds it over the loaded components and
// forwards each file to it.
#include "scanner/scanner.hpp"
#include "scanner_content/confirm.hpp"
#include "scanner_content/content.hpp"
#include "scanner_vm_dispatch/vm_dispatch.hpp"
#include "scanner_vm_dispatch/vm_run.hpp"
#include "state_tracker/state_tracker.hpp"
#include "whitelist/whitelist.hpp"

namespace scanner {

std::shared_ptr<const void> Scanner::tables() const {
  struct Tables {
    std::shared_ptr<const signatures::loader::SignatureDatabase> db;
    std::shared_ptr<const ContentScanner> content;
    std::shared_ptr<const content::HyperscanStage> hyperscan;
    std::shared_ptr<const content::CandidateFinder> prefilter;
  };
  return std::make_shared<const Tables>(
      Tables{signature_db_, content_, hyperscan_stage_, prefilter_stage_});
}

void Scanner::init_content_scanner() {
  content::ContentComponents c;
  c.db = signature_db_;
  if (whitelist_ && whitelist_->has_value()) {
    c.whitelisted = [wl = whitelist_](std::string_view sha1) { return wl->contains(sha1); };
  }
  if (ignore_hashes_ && !ignore_hashes_->empty()) {
    c.ignored = [ign = ignore_hashes_](std::string_view sha256) { return ign->contains(sha256); };
  }
  // Fast path (null when off): Hyperscan stages and the combined literal prefilter.
  c.hyperscan = hyperscan_stage_;
  c.prefilter = prefilter_stage_;
  // The interpreter stage; the pipeline runs it only with --deobfuscate.
  c.interpreter = std::make_shared<const vm_dispatch::MemoryCheckedStage>(
      std::make_shared<const vm_dispatch::VmDispatch>(vm_dispatch::run_php_vm));
  c.inline_stats = inline_verify_stats_;
  // Sub-step timings of the run-state trace; a no-op unless the trace is switched on.
  c.record_substate = [](std::string_view step, double seconds) {
    state_tracker::record_substate(seconds, step);
  };
  c.substates_wanted = &state_tracker::traced_here;
  content::ContentOptions o;
  o.deobfuscate = config_->deobfuscate;
  o.with_suspicious = config_->with_suspicious;
  o.disable_prefilter = config_->disable_prefilter;
  o.mode = config_->mode;
  content_ = std::make_shared<const ContentScanner>(std::move(c), o);
}

FileScanResult Scanner::scan_content_core(std::string_view content,
                                          const std::filesystem::path& path, std::string_view ext,
                                          const DetectionContext& ctx) const {
  if (!content_) return std::optional<Detections>();
  confirm::clear_incomplete_note();
  auto r = content_->scan_content_core(content, path.native(), ext, ctx);
  if (!r) return std::unexpected(std::move(r.error()));
  // A signature that could not be searched to the end leaves the file undecided, not clean.
  if (auto note = confirm::take_incomplete_note(); note && (!*r || (*r)->empty())) {
    return std::unexpected(utils::Error{std::move(*note)});
  }
  return std::move(*r);
}

}  // namespace scanner
