/*
 * Puts the Hyperscan engine and the combined literal prefilter behind the interfaces the content
 * pipeline calls, using adapters that share ownership of the engines and translate their results.
 * The prefilter is built on the calling thread, and an error is returned to the caller. Hyperscan
 * instead loads in side tasks started by the HyperscanLoading constructor; finish() waits for
 * them, cross-checks the engine's pattern ids against the signature lookup and decides whether the
 * stage is installed with inline verify, without it, or not at all.
 */
#include "scanner_fast_path/fast_path.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "filters/file_filter.hpp"
#include "hyperscan/engine.hpp"
#include "prefilter/super_prefilter.hpp"
#include "proc_stats/rss.hpp"
#include "signatures/text.hpp"
#include "utils/log.hpp"

namespace scanner::fast_path {
namespace {

constexpr const char* kLog = "quorvane::scanner";

class PrefilterAdapter final : public content::CandidateFinder {
 public:
  explicit PrefilterAdapter(
      std::shared_ptr<const prefilter::super_prefilter::SuperPrefilterEngine> e)
      : engine_(std::move(e)) {}
  content::CandidateSets find_candidates(std::string_view text) const override {
    auto r = engine_->find_candidates(text);
    // The four sets are passed by position, so this order has to follow the field order of
    // CandidateSets.
    return content::CandidateSets{std::move(r.php), std::move(r.js), std::move(r.sus),
                                  std::move(r.cron)};
  }

 private:
  std::shared_ptr<const prefilter::super_prefilter::SuperPrefilterEngine> engine_;
};

class HyperscanAdapter final : public content::HyperscanStage {
 public:
  HyperscanAdapter(std::shared_ptr<const hyperscan::engine::HyperscanEngine> engine,
                   std::shared_ptr<const signatures::loader::UnmergedSignatureLookup> lookup)
      : engine_(std::move(engine)), lookup_(std::move(lookup)) {}

  // A null lookup is how inline verify is switched off; finish() leaves it null when the lookup
  // could not be used.
  bool has_inline_verify() const override { return lookup_ != nullptr; }

  content::InlineVerifyOutcome scan_inline_verify(
      std::string_view raw, std::string_view normalized, std::string_view path,
      bool with_suspicious, pcre2_utils::Pcre2MatchContext& ctx) const override {
    content::InlineVerifyOutcome out;
    // The lookup is dereferenced below, so without one the default outcome goes back and nothing
    // is scanned.
    if (!lookup_) return out;
    // The path test only matters where there is a cron database to scan with.
    const bool crontab_path = engine_->cron != nullptr && filters::FileFilter::is_cron_file(path);
    auto r =
        engine_->scan_inline_verify(raw, normalized, *lookup_, ctx, crontab_path, with_suspicious);
    // The counters and flags are copied whether or not there is a detection; a failure and a
    // detection are then handled independently, so one outcome can carry both.
    out.hs_matches = r.hs_matches;
    out.pcre_attempts = r.pcre_attempts;
    out.pcre_confirms = r.pcre_confirms;
    out.raw_equals_normalized = r.raw_equals_normalized;
    out.complete = r.complete;
    if (r.failure) {
      std::string name = std::move(r.failure->signature_name);
      // A failure without a usable name is labelled by its id in eight hex digits: id 42 becomes
      // "sig_0000002a".
      if (name.empty() || name == "unknown") {
        name = fmt::format("sig_{:08x}", static_cast<uint32_t>(r.failure->signature_id));
      }
      out.failure.emplace(std::move(name), r.failure->error);
    }
    if (r.detection) {
      detection::Detection d;
      d.signature_name = std::move(r.detection->signature_name);
      d.signature_id = r.detection->signature_id;
      d.offset = r.detection->offset;
      d.length = r.detection->length;
      // The cast carries the number over unchanged, so the engine's kinds and DetectionKind must
      // keep the same values; reordering one alone would mislabel detections.
      d.kind = static_cast<detection::DetectionKind>(r.detection->kind);
      out.hit_in_raw = r.detection->in_raw;
      out.detection = std::move(d);
    }
    return out;
  }

  std::optional<uint32_t> scan_extended_suspicious(std::string_view text) const override {
    // Without this database the answer is nullopt, not a zero.
    if (!engine_->susext) return std::nullopt;
    return engine_->susext->scan(text);
  }

  content::PrecheckResult precheck(std::string_view raw, std::string_view scanning,
                                   bool with_suspicious) const override {
    return engine_->precheck(raw, scanning, with_suspicious);
  }

 private:
  std::shared_ptr<const hyperscan::engine::HyperscanEngine> engine_;
  std::shared_ptr<const signatures::loader::UnmergedSignatureLookup> lookup_;
};

// (ids unknown to the database, ids read) over the databases whose hits stand for signatures
// of the database; the extended-suspicious and early-filter databases have ids of their own.
std::pair<size_t, size_t> unknown_pattern_ids(
    const hyperscan::engine::HyperscanEngine& engine,
    const signatures::loader::UnmergedSignatureLookup& lookup) {
  std::vector<uint32_t> all;
  for (const auto* db : {&engine.php, &engine.js, &engine.sus, &engine.cron, &engine.combined}) {
    if (!*db) continue;
    auto ids = (*db)->pattern_ids();
    if (!ids) continue;  // a layout this reader does not know: hits are checked as they come
    all.insert(all.end(), ids->begin(), ids->end());
  }
  // unique() drops only adjacent repeats, hence the sort. An id held by several databases then
  // counts once: {7, 3} and {7, 9} give 3, 7, 9, and if only 9 is missing from the lookup the
  // result is {1, 3}.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  size_t unknown = 0;
  for (uint32_t id : all) unknown += lookup.count(id) == 0 ? 1 : 0;
  return {unknown, all.size()};
}

}  // namespace

utils::Result<std::shared_ptr<const content::CandidateFinder>> build_prefilter(
    const signatures::loader::SignatureDatabase& db) {
  auto e = prefilter::super_prefilter::SuperPrefilterEngine::build(db.flex_db_she, db.js_vir_sig,
                                                                   db.sus_db, db.cron_db);
  if (!e) return std::unexpected(std::move(e.error()));
  // The single-section prefilters are built for their log lines and released; nothing
  // searches with them, so their literals (a subset of what the combined automaton just
  // compiled) are not compiled again.
  for (const auto* sec : {&db.sus_db, &db.cron_db}) {
    // Only success matters here, yet a failure in either section still fails the whole build.
    auto single = prefilter::PrefilterEngine::build(*sec, false);
    if (!single) return std::unexpected(std::move(single.error()));
  }
  proc_stats::log_rss("after SuperPrefilterEngine");
  return std::shared_ptr<const content::CandidateFinder>(
      std::make_shared<const PrefilterAdapter>(std::move(*e)));
}

// The engine task starts in the initializer list and copies folder_, so folder_ must stay declared
// before engine_. Both tasks capture copies, not the object, so they don't depend on its members.
HyperscanLoading::HyperscanLoading(std::filesystem::path folder,
                                   std::optional<std::filesystem::path> avdb_path,
                                   signatures::ScanMode mode)
    : folder_(std::move(folder)),
      avdb_path_(std::move(avdb_path)),
      mode_(mode),
      engine_([f = folder_] { return Engine(hyperscan::engine::HyperscanEngine::load(f)); }) {
  std::error_code ec;
  // With the error_code overload a failed check doesn't throw; it counts as no folder, and
  // finish() starts the lookup later if the engine loaded after all.
  if (avdb_path_ && std::filesystem::is_directory(folder_, ec)) {
    lookup_.emplace([p = *avdb_path_, mode] { return build_lookup(p, mode); });
  }
}

HyperscanLoading::Lookup HyperscanLoading::build_lookup(const std::filesystem::path& avdb_path,
                                                        signatures::ScanMode mode) {
  proc_stats::log_rss("before inline verify build");
  return Lookup(
      signatures::loader::SignatureDatabase::build_unmerged_signature_lookup(avdb_path, mode));
}

HyperscanLoad HyperscanLoading::finish() {
  HyperscanLoad out;
  auto loaded = engine_.get();
  // Released once the load is done and before anything is logged below, which keeps the load's
  // lines ahead of the verdict on it.
  engine_.lines().release();
  if (!loaded) {
    QV_INFO(kLog, "Hyperscan disabled: failed to load ({})",
            signatures::text::quoted(std::string_view(loaded.error().chain())));
    return out;
  }
  // A load can succeed and still hold a null engine; this is tested apart from an error, before
  // the double dereference below.
  if (!*loaded) {
    QV_INFO(kLog, "Hyperscan disabled: no databases found at {}",
            signatures::text::quoted(folder_));
    return out;
  }
  const auto& engine = **loaded;
  QV_INFO(kLog, "Hyperscan enabled: PHP={}, JS={}, SUS={}, CRON={}, version={}",
          engine.php != nullptr, engine.js != nullptr, engine.sus != nullptr,
          engine.cron != nullptr, engine.version);
  proc_stats::log_rss("after Hyperscan load");

  // Stays null on each warning path that falls through, and the stage is then installed without
  // inline verify.
  std::shared_ptr<const signatures::loader::UnmergedSignatureLookup> lookup;
  if (!avdb_path_) {
    QV_WARN(kLog, "Inline verify requires --avdb, disabling");
  } else {
    if (!lookup_) {
      // The folder appeared after the check at construction.
      lookup_.emplace([p = *avdb_path_, mode = mode_] { return build_lookup(p, mode); });
    }
    auto lk = lookup_->get();
    lookup_->lines().release();
    if (!lk) {
      QV_WARN(kLog, "Failed to build unmerged lookup: {}, disabling inline verify",
              lk.error().to_string());
    } else if (signatures::loader::confirmable_count(*lk) == 0) {
      QV_WARN(kLog,
              "Unmerged signature lookup is empty (all patterns failed to compile?), disabling "
              "inline verify");
    } else if (const auto unknown = unknown_pattern_ids(**loaded, *lk); unknown.first > 0) {
      // Its hits would all go unconfirmed, and its precheck would gate expressions it does not
      // hold: the folder is of another database.
      QV_WARN(kLog,
              "Hyperscan folder {} does not belong to the signature database: {} of its {} "
              "pattern ids are unknown to the database; Hyperscan not used",
              signatures::text::quoted(folder_), unknown.first, unknown.second);
      // Unlike the other lookup problems, this leaves the stage null as well; a single unknown id
      // is enough.
      return out;
    } else {
      QV_INFO(kLog, "Inline verify lookup: {} unmerged signatures",
              signatures::loader::confirmable_count(*lk));
      proc_stats::log_rss("after inline verify build");
      // Moves the lookup out of the task's result, so its count has to be logged before this.
      lookup = std::make_shared<const signatures::loader::UnmergedSignatureLookup>(std::move(*lk));
    }
  }
  // Must be read before the next line moves the pointer away, after which it would be null and
  // this flag false.
  out.inline_verify = lookup != nullptr;
  out.stage = std::make_shared<const HyperscanAdapter>(*loaded, std::move(lookup));
  return out;
}

}  // namespace scanner::fast_path
