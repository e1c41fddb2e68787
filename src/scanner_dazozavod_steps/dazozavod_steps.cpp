#include "scanner_dazozavod_steps/dazozavod_steps.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "signatures/loader.hpp"
#include "state_tracker/state_tracker.hpp"
#include "utils/hash.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace scanner::dazozavod_steps {
namespace {

constexpr const char* kTarget = "quorvane::scanner";

using dazozavod::verdict::Verdict;
using detection::DetectionKind;

std::string quoted(const std::filesystem::path& p) { return utils::debug_quoted(p.native()); }

// The note of the file being scanned on this thread; null when none is armed.
thread_local ScanNote* CURRENT = nullptr;

// The kind a cached verdict replays as. A kind kept in the record is taken only when it is of
// the verdict's own class, so a damaged or foreign record can never raise a finding's weight.
std::optional<DetectionKind> replay_kind(const dazozavod::record::DazozAvodRecord& r) {
  bool malware = false;
  switch (r.verdict) {
    case Verdict::HEURISTIC:
    case Verdict::BLACK:
    case Verdict::RX_MALWARE:
      malware = true;
      break;
    case Verdict::RX_SUSPICIOUS:
    case Verdict::RX_SUSPICIOUS_EXTENDED:
      break;
    default:
      return std::nullopt;
  }
  if (r.finding && r.finding->kind < detection::kDetectionKindCount) {
    const auto kept = static_cast<DetectionKind>(r.finding->kind);
    if (detection::is_malware(kept) == malware) return kept;
  }
  return malware ? DetectionKind::PhpMalware : DetectionKind::Suspicious;
}

}  // namespace

std::string detection_settings(const config::ScanConfig& cfg) {
  const char* heuristics = "off";
  switch (cfg.elf_mode) {
    case config::ElfHeuristicsMode::Off:
      break;
    case config::ElfHeuristicsMode::Malicious:
      heuristics = "malicious";
      break;
    case config::ElfHeuristicsMode::Suspicious:
      heuristics = "suspicious";
      break;
    case config::ElfHeuristicsMode::Ignore:
      heuristics = "ignore";
      break;
  }
  // Modes above paranoid scan as paranoid.
  const int mode = std::min(signatures::mode_number(cfg.mode), 2);
  // The archive limit, not only whether archives are opened: an archive past it is scanned as
  // its own bytes alone, and the clean verdict that gives would not hold for a run that opens
  // it. (Archives past the entry limits are errors unless flagged, so they are never recorded
  // clean.)
  return fmt::format("mode={} deobfuscate={} with_suspicious={} heuristics={} smart={} archives={}",
                     mode, int{cfg.deobfuscate}, int{cfg.with_suspicious}, heuristics,
                     int{cfg.smart}, cfg.archive_max_size);
}

void witness_scanned_content(std::string_view content) {
  if (CURRENT) CURRENT->digest_ = utils::sha256(content);
}

void witness_scanned_digest(const dazozavod::record::Sha256& digest) {
  if (CURRENT) CURRENT->digest_ = digest;
}

ScanNote::ScanNote(bool armed) noexcept : armed_(armed) {
  if (!armed_) return;
  outer_ = CURRENT;
  CURRENT = this;
}

ScanNote::~ScanNote() {
  if (armed_) CURRENT = outer_;
}

void ScanNote::keep(const finder::FileEntry& entry, const FileScanResult& r,
                    std::vector<ScannedFile>& out) {
  if (!armed_ || !r || !digest_) return;
  ScannedFile f{entry.path, *digest_, std::nullopt};
  if (*r && !(*r)->empty()) f.first = (*r)->front();
  out.push_back(std::move(f));
}

std::optional<CacheRun> CacheRun::open(const config::ScanConfig& cfg,
                                       const signatures::loader::SignatureDatabase& db,
                                       EngineAccess engine) {
  if (!cfg.dazozavod) return std::nullopt;
  if (!cfg.cloud_token) {
    QV_WARN(kTarget, "DazozAvod requires --cloud-assist to be enabled. Disabling DazozAvod.");
    return std::nullopt;
  }
  dazozavod::config::DazozAvodConfig dc;
  dc.db_path = *cfg.dazozavod;
  dc.rescan_frequency = cfg.dazozavod_rescan_frequency;
  // Every finding the database can name, of any section, and the names of its name table: a
  // cached finding whose signature is still loaded keeps its verdict.
  for (std::size_t slot = 0; slot < signatures::loader::kSectionCount; ++slot) {
    for (const auto& sig : db.section(slot)) dc.signature_names.insert(sig.name);
  }
  for (const auto& [id, name] : db.mnemo) dc.signature_names.insert(name);
  dc.rescan_mode = cfg.rescan_mode;
  dc.detection_settings = detection_settings(cfg);
  state_tracker::start_state("dazozavod_init");
  auto inc = dazozavod::IncrementalScan::open(std::move(dc));
  state_tracker::end_state();
  if (!inc) {
    QV_WARN(kTarget, "Failed to initialize DazozAvod: {}. Continuing without caching.",
            inc.error().message);
    return std::nullopt;
  }
  QV_INFO(kTarget, "DazozAvod enabled: db={}, mode={}", quoted(*cfg.dazozavod),
          cfg.rescan_mode.to_string());
  return CacheRun(std::move(engine), std::move(*inc));
}

std::optional<detection::Detection> CacheRun::replay(
    const finder::FileEntry& entry, const dazozavod::record::DazozAvodRecord& r) const {
  const auto kind = replay_kind(r);
  if (!kind) return std::nullopt;
  detection::Detection d;
  d.path = engine_.report_path(entry.path);
  d.signature_name = r.signature_name.empty() ? r.prefix_text() : r.signature_name;
  d.sha256 = utils::hex::encode(r.sha256);
  if (auto content = engine_.read_file(entry)) {
    d.sha1 = compute_sha1(*content);
  } else {
    QV_WARN(kTarget, "DazozAvod replay: failed to re-read {} for sha1, falling back to sha256: {}",
            quoted(entry.path), content.error().chain());
    d.sha1 = d.sha256;
  }
  d.signature_id = r.finding ? r.finding->signature_id : 0;
  d.size = entry.size;
  d.mtime = static_cast<std::int64_t>(entry.mtime);
  d.created = static_cast<std::int64_t>(entry.created);
  d.kind = *kind;
  return d;
}

utils::Result<dazozavod::record::Sha256> CacheRun::digest_of(const finder::FileEntry& entry) const {
  // Without the scan's open (a caller that has none) the path is opened as the cache's own
  // check opens it.
  if (!engine_.open) return dazozavod::sha256_of_file(entry.path);
  auto fd = finder::open_selected(engine_.open, entry);
  if (!fd) return std::unexpected(std::move(fd.error()));
  utils::Sha256Hasher h;
  if (auto r = finder::read_selected(fd->get(), entry, entry.size,
                                     [&h](std::string_view piece) { h.update(piece); });
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  return h.finish();
}

void CacheRun::decide(std::vector<finder::FileEntry>& in, std::vector<finder::FileEntry>& out,
                      Detections& replayed,
                      const std::function<void(const finder::FileEntry&)>& skipped,
                      const ForEachIndex& for_each) {
  using Found = utils::Result<dazozavod::IncrementalScan::Lookup>;
  using Digest = utils::Result<dazozavod::record::Sha256>;
  std::vector<Found> found;
  found.reserve(in.size());
  std::vector<std::size_t> with_record;
  for (std::size_t i = 0; i < in.size(); ++i) {
    found.push_back(inc_.lookup(in[i].path));
    if (found.back() && found.back()->cached) with_record.push_back(i);
  }
  // Hashing reads every file with a record whole: the one costly part, spread over the workers.
  std::vector<Digest> digests(in.size(), Digest(dazozavod::record::Sha256{}));
  const auto hash = [&](std::size_t k) {
    const std::size_t i = with_record[k];
    digests[i] = digest_of(in[i]);
  };
  if (for_each) {
    for_each(with_record.size(), hash);
  } else {
    for (std::size_t k = 0; k < with_record.size(); ++k) hash(k);
  }

  for (std::size_t i = 0; i < in.size(); ++i) {
    finder::FileEntry& entry = in[i];
    if (!found[i] || !digests[i]) {
      QV_DEBUG(kTarget, "DazozAvod check failed for {}: {}", quoted(entry.path),
               (!found[i] ? found[i].error() : digests[i].error()).message);
      out.push_back(std::move(entry));
      continue;
    }
    auto check = inc_.decide(entry.path, std::move(*found[i]), *digests[i]);
    if (check.scan || !check.cached) {
      out.push_back(std::move(entry));
      continue;
    }
    ++hits_;
    if (auto d = replay(entry, *check.cached)) replayed.push_back(std::move(*d));
    if (auto p = inc_.preserve_cached(entry.path, *check.cached); !p) {
      QV_DEBUG(kTarget, "Failed to preserve cached record: {}", p.error().message);
    }
    skipped(entry);
  }
  in.clear();
}

void CacheRun::record_dazozavod_results(const std::vector<ScannedFile>& files) {
  for (const auto& f : files) {
    Verdict v = Verdict::RX_GOOD;
    std::string_view name;
    std::optional<dazozavod::record::Finding> finding;
    if (f.first) {
      v = detection::is_malware(f.first->kind) ? Verdict::RX_MALWARE : Verdict::RX_SUSPICIOUS;
      name = f.first->signature_name;
      finding = dazozavod::record::Finding{static_cast<std::uint8_t>(f.first->kind),
                                           static_cast<std::uint32_t>(f.first->signature_id)};
    }
    if (auto r = inc_.record_result(f.path, v, f.digest, name, finding); !r) {
      QV_DEBUG(kTarget, "Failed to record DazozAvod result: {}", r.error().message);
    }
  }
}

void CacheRun::finish() && {
  const std::uint64_t hits = hits_;
  auto summary = std::move(inc_).finish();
  if (!summary) {
    QV_WARN(kTarget, "Failed to finalize DazozAvod database: {}", summary.error().message);
    return;
  }
  QV_INFO(kTarget, "DazozAvod complete: {} skipped (cache hit), {} rescanned, {} written", hits,
          summary->rescanned, summary->writes);
}

}  // namespace scanner::dazozavod_steps
