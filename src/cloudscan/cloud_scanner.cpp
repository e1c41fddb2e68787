#include "cloudscan/cloud_scanner.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "utils/fd.hpp"
#include "utils/hash.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace cloudscan {
namespace {

constexpr const char* kLog = "quorvane::cloudscan";

using Fd = utils::UniqueFd;

// The SHA-256 of at most `limit` bytes from offset 0, read in chunks and never held (a file
// may be as large as the ELF limit, far past what the memory budget holds), with the number of
// bytes and whether they start as an ELF file. pread leaves the shared file position of a
// duplicated descriptor where it was.
struct Hashed {
  std::string sha256;
  std::uint64_t size = 0;
  bool elf = false;
};
std::optional<Hashed> hash_bounded(int fd, std::uint64_t limit, int& err) {
  utils::Sha256Hasher h;
  char chunk[65536];
  char head[4];
  Hashed out;
  while (out.size < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, limit - out.size));
    const ssize_t n = ::pread(fd, chunk, want, static_cast<off_t>(out.size));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (out.size < sizeof head) {
      const std::size_t k = std::min<std::size_t>(sizeof head - out.size, got);
      std::memcpy(head + out.size, chunk, k);
    }
    h.update(std::string_view(chunk, got));
    out.size += got;
  }
  out.elf = out.size >= sizeof head && std::memcmp(head,
                                                   "\x7f"
                                                   "ELF",
                                                   sizeof head) == 0;
  out.sha256 = utils::hex::encode(h.finish());
  return out;
}

}  // namespace

std::expected<CloudScanner, client::CloudScanError> CloudScanner::create(
    config::CloudScanConfig config, client::Clock clock) {
  auto c = client::CloudScanClient::create(config, std::move(clock));
  if (!c) return std::unexpected(c.error());
  return CloudScanner(std::move(*c), std::move(config));
}

response::CloudScanResult CloudScanner::process_files(const std::vector<CloudFileEntry>& entries,
                                                      const std::function<bool()>& go_on,
                                                      const FileOpener& open) {
  const std::uint64_t limit = std::max(config_.max_file_size, config_.max_elf_size);
  std::vector<CloudFileInfo> hashed;
  std::size_t skipped = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CloudFileEntry& e = entries[i];
    // Reading a long list of large files takes long as well.
    if (go_on && !go_on()) {
      QV_DEBUG(kLog, "CloudScan: Stopped before the requests, the caller asked to stop");
      return {};
    }
    const std::string q = utils::debug_quoted(e.path.native());
    if (e.size > limit) {
      ++skipped;
      continue;
    }
    int raw = -1;
    if (e.fd >= 0) {
      raw = ::fcntl(e.fd, F_DUPFD_CLOEXEC, 0);
      if (raw < 0) {
        QV_DEBUG(kLog, "CloudScan: Failed to clone FD for {}: {}", q, utils::errno_text(errno));
        continue;
      }
    } else if (open) {
      auto opened = open(i);
      if (!opened) {
        QV_DEBUG(kLog, "CloudScan: Failed to open file {}: {}", q, opened.error().chain());
        continue;
      }
      raw = opened->release();
    } else {
      // No link is followed and no FIFO or device is waited on: a site user must not make the
      // scanner hash a file it could not read itself or block on a pipe.
      raw = ::open(e.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (raw < 0) {
        QV_DEBUG(kLog, "CloudScan: Failed to open file {}: {}", q, utils::errno_text(errno));
        continue;
      }
    }
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      QV_DEBUG(kLog, "CloudScan: Failed to open file {}: {}", q, utils::errno_text(errno));
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      QV_DEBUG(kLog, "CloudScan: Failed to open file {}: {}", q, "not a regular file");
      continue;
    }
    int err = 0;
    // No further than the size the stat measured, and one byte to see whether it has grown.
    const auto content = hash_bounded(fd.get(), e.size + 1, err);
    if (!content) {
      QV_DEBUG(kLog, "CloudScan: Failed to read file {}: {}", q, utils::errno_text(err));
      continue;
    }
    const std::uint64_t n = content->size;
    if (n > limit) {
      ++skipped;
      continue;
    }
    // What was hashed must be what was measured, or the answer would be about other bytes.
    if (n != e.size) {
      QV_DEBUG(kLog, "CloudScan: File {} changed since its stat ({} bytes, now {})", q, e.size,
               n > e.size ? fmt::format("more than {}", e.size) : std::to_string(n));
      continue;
    }
    if (n > (content->elf ? config_.max_elf_size : config_.max_file_size)) {
      ++skipped;
      continue;
    }
    hashed.push_back({e.path.native(), content->sha256});
  }
  if (skipped > 0) QV_DEBUG(kLog, "CloudScan: Skipped {} files exceeding size limits", skipped);
  response::CloudScanResult total;
  if (hashed.empty()) {
    QV_DEBUG(kLog, "CloudScan: No files to check");
    return total;
  }
  const std::size_t batch = std::max<std::uint64_t>(1, config_.files_per_batch);
  QV_INFO(kLog, "CloudScan: Processing {} files in batches of {}", hashed.size(), batch);
  for (std::size_t start = 0; start < hashed.size(); start += batch) {
    if (start > 0 && go_on && !go_on()) break;
    const std::size_t end = std::min(hashed.size(), start + batch);
    const std::vector<CloudFileInfo> part(hashed.begin() + static_cast<std::ptrdiff_t>(start),
                                          hashed.begin() + static_cast<std::ptrdiff_t>(end));
    total.merge(process_batch(part, go_on));
    if (client_.disabled()) {
      QV_WARN(kLog, "CloudScan: Client disabled, stopping batch processing");
      break;
    }
  }
  QV_INFO(kLog, "CloudScan: Completed - {} whitelisted, {} detected", total.whitelisted.size(),
          total.malicious.size() + total.injected.size() + total.vulnerable.size());
  return total;
}

response::CloudScanResult CloudScanner::process_batch(const std::vector<CloudFileInfo>& batch,
                                                      const std::function<bool()>& go_on) {
  std::vector<std::string> hashes, paths;
  hashes.reserve(batch.size());
  paths.reserve(batch.size());
  for (const auto& f : batch) {
    hashes.push_back(f.sha256);
    paths.push_back(f.path);
  }
  const std::size_t step = client_.request_step();
  response::CloudScanResult r;
  // Each answer is mapped as it arrives, so that one answer's lists are held at a time.
  client_.check_hashes_batched(
      hashes, go_on, [&](std::size_t k, response::CloudApiResponse&& answer) {
        const std::size_t from = k * step;
        if (from >= batch.size()) return;
        const std::size_t to = std::min(batch.size(), from + step);
        const std::vector<std::string> p(paths.begin() + static_cast<std::ptrdiff_t>(from),
                                         paths.begin() + static_cast<std::ptrdiff_t>(to));
        const std::vector<std::string> h(hashes.begin() + static_cast<std::ptrdiff_t>(from),
                                         hashes.begin() + static_cast<std::ptrdiff_t>(to));
        r.merge(response::to_result(answer, p, h));
      });
  return r;
}

}  // namespace cloudscan
