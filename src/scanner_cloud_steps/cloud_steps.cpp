#include "scanner_cloud_steps/cloud_steps.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "cloudscan/limits.hpp"
#include "feature_flags/feature_flags.hpp"
#include "scanner_result/findings.hpp"
#include "state_tracker/state_tracker.hpp"
#include "utils/budget_allocator.hpp"
#include "utils/fd.hpp"
#include "utils/hash.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace scanner::cloud_steps {
namespace {

constexpr const char* kTarget = "quorvane::scanner";

// Files per front-end batch, hashes per request and the total time of one request.
constexpr std::uint64_t kFilesPerBatch = 5000;
constexpr std::uint64_t kHashesPerRequest = cloudscan::limits::kMaxHashesPerRequest;
constexpr std::uint64_t kRequestTimeoutSecs = 60;

// The message of a file the service calls vulnerable that is too large to hold for its digests.
constexpr const char* kTooLargeForTheBudget = "File too large for the memory budget";

// The digests of a file the service calls vulnerable, for its finding, with its size: read
// through the scan's open, still the file that was hashed, and no more than its measured size.
struct VulnerableFile {
  std::uint64_t size = 0;
  std::pair<std::string, std::string> hashes;  // SHA-256, SHA-1
};
utils::Result<VulnerableFile> hash_vulnerable(
    const std::string& path, const std::map<std::string, const finder::FileEntry*>& by_path,
    const PrepassContext& ctx) {
  const auto it = by_path.find(path);
  if (it == by_path.end()) return std::unexpected(utils::Error("not a file of this batch"));
  const finder::FileEntry& entry = *it->second;
  finder::OpenForScan plain = [](const std::string& p) -> utils::Result<utils::UniqueFd> {
    utils::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(utils::Error(utils::errno_text(errno)));
    return fd;
  };
  auto fd = finder::open_selected(ctx.open ? ctx.open : plain, entry);
  if (!fd) return std::unexpected(std::move(fd.error()));
  char head[4];
  const bool elf =
      ::pread(fd->get(), head, sizeof head, 0) == sizeof head && std::memcmp(head,
                                                                             "\x7f"
                                                                             "ELF",
                                                                             sizeof head) == 0;
  if (elf) {
    // An ELF file's digests are plain ones, taken as it is read: it may be as large as the
    // hash check's ELF limit, past what the memory budget holds, and is never held.
    utils::Sha256Hasher sha256;
    utils::Sha1Hasher sha1;
    if (auto r = finder::read_selected(fd->get(), entry, entry.size,
                                       [&](std::string_view piece) {
                                         sha256.update(piece);
                                         sha1.update(piece);
                                       });
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    return VulnerableFile{entry.size,
                          {utils::hex::encode(sha256.finish()), utils::hex::encode(sha1.finish())}};
  }
  // Any other file's SHA-1 is taken over its tokens, which needs it whole: it is no larger
  // than the hash check's limit for such files, and must fit what is left of the budget.
  if (entry.size > utils::ALLOCATOR.remaining()) {
    return std::unexpected(utils::Error(
        fmt::format("{} {}", kTooLargeForTheBudget, utils::debug_quoted(entry.path.native())),
        fmt::format("{} bytes", entry.size)));
  }
  auto content = finder::read_selected(fd->get(), entry, entry.size);
  if (!content) return std::unexpected(std::move(content.error()));
  return VulnerableFile{content->size(), compute_tesmira_hashes(*content)};
}

}  // namespace

std::shared_ptr<SharedCloudScanner> make_cloud_scanner(const config::ScanConfig& cfg) {
  if (!cfg.cloud_token) return nullptr;
  cloudscan::config::CloudScanConfig c;
  c.token = *cfg.cloud_token;
  c.endpoint = cloudscan::config::hash_check_endpoint();
  c.max_file_size = cfg.cloudscan_size;
  c.max_elf_size = cfg.cloudscan_max_elf_size;
  c.files_per_batch = kFilesPerBatch;
  c.hashes_per_request = kHashesPerRequest;
  c.timeout_secs = cfg.cloud_timeout_secs != 0 ? cfg.cloud_timeout_secs : kRequestTimeoutSecs;
  auto fe = cloudscan::CloudScanner::create(std::move(c));
  if (!fe) {
    QV_WARN(kTarget,
            "Failed to initialise persistent CloudScan client: {}. Continuing without cloud "
            "assistance.",
            fe.error().to_string());
    return nullptr;
  }
  QV_INFO(kTarget, "CloudScan client initialised (shared across scans)");
  return std::make_shared<SharedCloudScanner>(std::move(*fe));
}

void hash_prepass(const std::shared_ptr<SharedCloudScanner>& cloud,
                  std::vector<finder::FileEntry>& input, std::vector<finder::FileEntry>& out,
                  const PrepassContext& ctx) {
  auto pass_all = [&] {
    out.insert(out.end(), std::make_move_iterator(input.begin()),
               std::make_move_iterator(input.end()));
    input.clear();
  };
  if (!cloud) return pass_all();
  // The mutex is never left poisoned: a holder that throws unlocks it while unwinding.
  utils::MutexLock lock(cloud->mutex);
  if (cloud->front_end.client().disabled()) return pass_all();

  std::vector<cloudscan::CloudFileEntry> refs;
  refs.reserve(input.size());
  std::map<std::string, const finder::FileEntry*> by_path;
  for (const auto& e : input) {
    refs.push_back({e.path, e.size, e.handle ? e.handle->get() : -1});
    by_path.emplace(e.path.native(), &e);
  }
  // Without the scan's open (a caller that has none) each path is opened refusing a final link.
  cloudscan::CloudScanner::FileOpener open;
  if (ctx.open) {
    open = [&](std::size_t i) { return finder::open_selected(ctx.open, input[i]); };
  }
  const auto started = std::chrono::steady_clock::now();
  const auto answer = cloud->front_end.process_files(refs, ctx.go_on, open);
  ctx.result.cas_time += std::chrono::steady_clock::now() - started;

  std::vector<detection::Detection> found;
  auto cloud_hash = [&](const std::string& path, const std::string& verdict) {
    detection::Detection d;
    d.path = ctx.report_path(std::filesystem::path(path));
    d.signature_name = verdict;
    const auto h = answer.sha256.find(path);
    d.sha256 = sha256_or_warn(
        h == answer.sha256.end() ? std::nullopt : std::optional<std::string>(h->second), path,
        "CloudScan");
    d.sha1 = d.sha256;
    if (const auto it = by_path.find(path); it != by_path.end()) {
      d.size = it->second->size;
      d.mtime = static_cast<std::int64_t>(it->second->mtime);
      d.created = static_cast<std::int64_t>(it->second->created);
    }
    d.kind = detection::DetectionKind::CloudHash;
    found.push_back(std::move(d));
  };
  for (const auto& [path, verdict] : answer.malicious) cloud_hash(path, verdict);
  for (const auto& [path, verdict] : answer.injected) cloud_hash(path, verdict);
  for (const auto& [path, ids] : answer.vulnerable) {
    auto file = hash_vulnerable(path, by_path, ctx);
    const std::string q = utils::debug_quoted(path);
    // Rewritten in place since it was hashed (same file, same size): the service's answer is
    // about other bytes, and the finding would name it for these.
    if (const auto sent = answer.sha256.find(path);
        file && sent != answer.sha256.end() && file->hashes.first != sent->second) {
      file = std::unexpected(utils::Error(fmt::format("{}: {}", finder::kChangedDuringScan, q),
                                          "its bytes are not those that were hashed"));
    }
    if (!file) {
      QV_WARN(kTarget, "VULN-ESUS: failed to read {} for hash computation, skipping: {}", q,
              file.error().chain());
      // Grown, shrunk or replaced since it was hashed, or too large to hold now: the file was
      // neither judged by the service's answer nor scanned, and the report must say so.
      if (file.error().message.starts_with(finder::kChangedDuringScan) ||
          file.error().message.starts_with(kTooLargeForTheBudget)) {
        ctx.result.errors.push_back(result::ScanError{
            utils::utf8_lossy(path, utils::Utf8Repair::kPerByte), file.error().chain()});
      }
    } else if (file->size == 0) {
      QV_WARN(kTarget, "VULN-ESUS: empty content for {}, skipping detection", q);
    } else {
      found.push_back(make_vuln_esus_detection(ctx.report_path(std::filesystem::path(path)), ids,
                                               std::move(file->hashes)));
    }
  }
  for (auto& d : found) ctx.result.add_detection(std::move(d));

  for (auto& e : input) {
    const std::string& p = e.path.native();
    if (answer.whitelisted.count(p) || answer.malicious.count(p) || answer.injected.count(p) ||
        answer.vulnerable.count(p)) {
      ctx.settle(e);
    } else {
      out.push_back(std::move(e));
    }
  }
  input.clear();
}

std::filesystem::path feature_flags_path() {
  const char* env = std::getenv("QUORVANE_FEATURE_FLAGS");
  if (env != nullptr && *env != '\0') return env;
  return feature_flags::kDefaultPath;
}

std::unique_ptr<cis::client::CisClient> start_instant_scan(const config::ScanConfig& cfg) {
  constexpr const char* kFlag = "cis_enabled";
  if (!feature_flags::read_flag_from(feature_flags_path(), kFlag, false)) return nullptr;
  if (!cfg.cloud_token) {
    QV_WARN(kTarget, "{} feature flag is set but --cloud-assist token is missing. CIS disabled.",
            kFlag);
    return nullptr;
  }
  const std::string url = cfg.cloud_instant_scan ? *cfg.cloud_instant_scan : kDefaultInstantScanUrl;
  auto c = cis::client::CisClient::create(url, *cfg.cloud_token);
  if (!c) {
    QV_WARN(kTarget, "Failed to initialize CIS client: {}. Continuing without CIS.",
            c.error().to_string());
    return nullptr;
  }
  QV_INFO(kTarget, "Cloud Instant Scan enabled: {}", url);
  return std::move(*c);
}

void submit_detections_to_cis(cis::client::CisClient* cis,
                              std::span<const detection::Detection> batch,
                              std::span<const finder::FileEntry> scanned,
                              const finder::OpenForScan& open) {
  if (cis == nullptr || batch.empty() || cis->disabled()) return;
  // The inode each path had when it was scanned: a file swapped for another one since then
  // (even a regular file of the same size) is not the one whose verdict is being asked for.
  std::unordered_map<std::string, std::uint64_t> scanned_inode;
  for (const auto& e : scanned) {
    if (e.inode != 0) scanned_inode.emplace(e.path.string(), e.inode);
  }
  std::set<std::string> seen;
  for (const auto& d : batch) {
    if (d.kind != detection::DetectionKind::Suspicious) continue;
    if (!seen.insert(d.path).second) continue;
    const std::string q = utils::debug_quoted(d.path);
    // lstat: a path that has become a link since the scan is not followed to another file.
    struct stat st {};
    if (::lstat(d.path.c_str(), &st) != 0) {
      QV_DEBUG(kTarget, "[CIS] Failed to stat file for upload {}: {}", q, utils::errno_text(errno));
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      QV_DEBUG(kTarget, "[CIS] Failed to stat file for upload {}: {}", q, "not a regular file");
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < 1 || size > cis::client::kMaxUploadBytes) continue;
    int err = 0;
    std::string content;
    utils::UniqueFd file;
    if (open) {
      auto opened = open(d.path);
      if (!opened) {
        QV_DEBUG(kTarget, "[CIS] Failed to read file for upload {}: {}", q, opened.error().chain());
        continue;
      }
      file = std::move(*opened);
    } else {
      file =
          utils::UniqueFd(::open(d.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file) err = errno;
    }
    const int fd = file.get();
    struct stat now {};
    if (fd < 0) {
      // err holds the open's failure
    } else if (::fstat(fd, &now) != 0) {
      err = errno;
    } else if (const auto it = scanned_inode.find(d.path);
               now.st_dev != st.st_dev || now.st_ino != st.st_ino ||
               static_cast<std::uint64_t>(now.st_size) != d.size ||
               (it != scanned_inode.end() && it->second != now.st_ino)) {
      err = ESTALE;  // replaced or changed since it was scanned
    } else {
      char chunk[65536];
      for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
          content.append(chunk, static_cast<std::size_t>(n));
          if (content.size() > cis::client::kMaxUploadBytes) break;
        } else if (n == 0) {
          break;
        } else if (errno != EINTR) {
          err = errno;
          break;
        }
      }
    }
    file.reset();
    if (err != 0) {
      QV_DEBUG(kTarget, "[CIS] Failed to read file for upload {}: {}", q, utils::errno_text(err));
      continue;
    }
    // Rewritten in place since the scan (same inode and size): the service must judge the bytes
    // whose finding it is asked about, not what the file holds now.
    if (utils::sha256_hex(content) != d.sha256) {
      QV_DEBUG(kTarget, "[CIS] Content of {} changed since its scan, skipping upload", q);
      continue;
    }
    cis->submit(d.path, std::move(content), st.st_uid);
  }
}

void finish_instant_scan(std::unique_ptr<cis::client::CisClient> cis,
                         std::vector<detection::Detection>& run_detections) {
  if (!cis) return;
  state_tracker::start_state("cis_finalization");
  const auto verdicts = cis->close();
  if (!verdicts.empty()) {
    std::map<std::string, std::string> sha;
    for (const auto& d : run_detections) {
      if (d.kind == detection::DetectionKind::Suspicious) sha[d.path] = d.sha256;
    }
    for (const auto& v : verdicts) {
      detection::Detection d;
      d.path = v.path;
      d.signature_name = v.signature_name;
      struct stat st {};
      if (::stat(v.path.c_str(), &st) == 0) {
        d.size = static_cast<std::uint64_t>(st.st_size);
        d.mtime = st.st_mtim.tv_sec > 0 ? st.st_mtim.tv_sec : 0;
      }
      const auto it = sha.find(v.path);
      d.sha256 =
          sha256_or_warn(it == sha.end() ? std::nullopt : std::optional<std::string>(it->second),
                         v.path, "CIS finalization");
      d.sha1 = d.sha256;
      d.kind = detection::DetectionKind::CloudHash;
      run_detections.push_back(std::move(d));
    }
  }
  state_tracker::end_state();
}

}  // namespace scanner::cloud_steps
