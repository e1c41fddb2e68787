#include "dazozavod/incremental.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "dazozavod/key.hpp"
#include "dazozavod/limits.hpp"
#include "utils/fd.hpp"
#include "utils/hash.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace dazozavod {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "quorvane::dazozavod";

std::string quoted(const fs::path& p) { return utils::debug_quoted(p.native()); }

utils::Error os_error(int e) {
  return utils::Error{e == ENOENT                   ? utils::ErrorKind::NotFound
                      : (e == EACCES || e == EPERM) ? utils::ErrorKind::PermissionDenied
                                                    : utils::ErrorKind::Other,
                      utils::errno_text(e)};
}

struct EvpCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

}  // namespace

record::Sha256 compute_sha256(std::string_view bytes) { return utils::sha256(bytes); }

utils::Result<record::Sha256> sha256_of_file(const fs::path& p) {
  // Non-blocking, so a FIFO put in place of a file cannot hang the run.
  utils::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  // Never more than the file held when it was opened: one that grows meanwhile (a sparse
  // terabyte appears in an instant) has changed, and is not read to its new end.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::unique_ptr<EVP_MD_CTX, EvpCtxFree> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // One buffer per thread, left uninitialised: hashing runs once per file of every run.
  thread_local const std::unique_ptr<char[]> buf(new char[limits::kHashChunk]);
  std::uint64_t total = 0;
  for (;;) {
    // One byte past the size, to see whether the file has grown.
    const std::uint64_t room = size + 1 - total;
    const ssize_t n =
        ::read(fd.get(), buf.get(),
               static_cast<std::size_t>(std::min<std::uint64_t>(room, limits::kHashChunk)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > size) {
      return std::unexpected(utils::Error(fmt::format("File changed during scan: {}", quoted(p)),
                                          fmt::format("grew past {} bytes", size)));
    }
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
  }
  fd.reset();
  record::Sha256 out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

utils::Result<IncrementalScan> IncrementalScan::open(config::DazozAvodConfig config) {
  if (auto v = storage::validate_db_path(config.db_path); !v) return std::unexpected(v.error());
  const fs::path dir = config.db_path;
  const std::string_view mode = config.rescan_mode.to_string();
  auto s = storage::DazozAvodStorage::open(std::move(config));
  if (!s) return std::unexpected(s.error());
  QV_INFO(kTarget, "DazozAvod initialized: db={}, mode={}, has_current={}", quoted(dir), mode,
          s->has_current());
  return IncrementalScan(std::move(*s));
}

utils::Result<std::int64_t> IncrementalScan::key_of(const fs::path& path) const {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  return key::compute_key(path.native(), static_cast<std::uint64_t>(st.st_ino));
}

utils::Result<IncrementalScan::Lookup> IncrementalScan::lookup(const fs::path& path) {
  const auto key = key_of(path);
  if (!key) return std::unexpected(key.error());
  return Lookup{*key, storage_.get_old(*key)};
}

FileCheck IncrementalScan::decide(const fs::path& path, Lookup found,
                                  const record::Sha256& digest) {
  const auto& cfg = storage_.config();
  const auto decision = actions::determine_action(found.cached, digest, cfg, cfg.clock());
  stats_.record(decision);
  QV_DEBUG(kTarget, "DazozAvod check: path={}, key={}, action={}, reason={}", quoted(path),
           found.key, actions::to_string(decision.first), actions::to_string(decision.second));
  FileCheck check;
  check.action = decision.first;
  check.reason = decision.second;
  check.scan = decision.first != actions::Action::Skip;
  check.cached = std::move(found.cached);
  return check;
}

utils::Result<FileCheck> IncrementalScan::check_file(const fs::path& path) {
  auto found = lookup(path);
  if (!found) return std::unexpected(found.error());
  // Without a record the answer is Rescan whatever the content: the file is not read here.
  record::Sha256 digest{};
  if (found->cached) {
    auto d = sha256_of_file(path);
    if (!d) return std::unexpected(d.error());
    digest = *d;
  }
  return decide(path, std::move(*found), digest);
}

utils::Result<void> IncrementalScan::record_result(const fs::path& path, verdict::Verdict v,
                                                   const record::Sha256& digest,
                                                   std::string_view signature_name,
                                                   std::optional<record::Finding> finding) {
  const auto key = key_of(path);
  if (!key) return std::unexpected(key.error());
  const auto r = record::DazozAvodRecord::make(v, digest, std::string(signature_name),
                                               storage_.config().clock(), finding);
  if (auto p = storage_.put(*key, r); !p) return std::unexpected(p.error());
  QV_DEBUG(kTarget, "DazozAvod recorded: path={}, key={}, verdict={}", quoted(path), *key,
           verdict::to_string(v));
  return {};
}

utils::Result<void> IncrementalScan::preserve_cached(const fs::path& path,
                                                     const record::DazozAvodRecord& r) {
  const auto key = key_of(path);
  if (!key) return std::unexpected(key.error());
  return storage_.put(*key, r);
}

utils::Result<DazozAvodSummary> IncrementalScan::finish() && {
  auto s = std::move(storage_).finish();
  if (!s) return std::unexpected(s.error());
  DazozAvodSummary out;
  out.stats = stats_;
  out.skipped = stats_.skip;
  out.rescanned = stats_.rescan + stats_.recalc_hash;
  out.lookups = s->lookups;
  out.writes = s->writes;
  out.hits = s->hits;
  out.misses = s->misses;
  return out;
}

}  // namespace dazozavod
