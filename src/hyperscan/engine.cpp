#include "hyperscan/engine.hpp"

#include <fcntl.h>
#include <hs/hs.h>
#if defined(QV_SANITIZE)
#include <sanitizer/lsan_interface.h>
#endif
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "hyperscan/crc32c.hpp"
#include "hyperscan/limits.hpp"
#include "pcre2_utils/pcre2_utils.hpp"
#include "signatures/text.hpp"
#include "utils/budget_allocator.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/regular_file.hpp"
#include "utils/text.hpp"

namespace hyperscan::engine {
namespace {

constexpr const char* kLog = "quorvane::hyperscan::engine";

using signatures::text::quoted;

// Anonymous, page-aligned memory holding a file's bytes. Reads that Hyperscan makes of a
// header field past a short file's end stay inside the mapping's last page.
struct AnonBuffer {
  void* data = nullptr;
  size_t bytes = 0;
  size_t mapped = 0;
  AnonBuffer() = default;
  AnonBuffer(const AnonBuffer&) = delete;
  AnonBuffer& operator=(const AnonBuffer&) = delete;
  ~AnonBuffer() { reset(); }
  void reset() {
    if (data != nullptr) ::munmap(data, mapped);
    data = nullptr;
    bytes = mapped = 0;
  }
  bool allocate(size_t n) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    mapped = (n + page) / page * page;  // at least one spare byte past the data, zero-filled
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      mapped = 0;
      return false;
    }
    data = p;
    bytes = n;
    return true;
  }
  void release_to(void** out, size_t* out_mapped) {
    *out = data;
    *out_mapped = mapped;
    data = nullptr;
    bytes = mapped = 0;
  }
};

// Reads exactly `n` bytes from the start of `fd` into `dst`.
bool read_all(int fd, char* dst, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, dst + done, n - done, static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return false;  // the file shrank under us
    done += static_cast<size_t>(r);
  }
  return true;
}

struct FirstMatch {
  uint32_t id = 0;
  bool matched = false;
};

int match_callback(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                   void* context) {
  auto* m = static_cast<FirstMatch*>(context);
  m->id = id;
  m->matched = true;
  return 1;
}

uint32_t read_u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Hyperscan checks an in-place image's header when it is first used but not its bytecode; a
// truncated or damaged file would be read past its end or followed through garbage. The
// bytecode must lie inside the file and match the header's checksum.
bool image_is_intact(const char* data, size_t size) {
  if (size < limits::kImageHeaderBytes) return false;
  const uint64_t length = read_u32(data + limits::kImageLengthAt);
  const uint64_t offset = read_u32(data + limits::kImageBytecodeAt);
  if (offset + length > size) return false;
  // An empty bytecode has the checksum 0 and would pass; what it points Hyperscan at is junk
  // whose scratch sizes can ask for any amount of memory.
  if (offset < limits::kImageMinBytecodeOffset || length < limits::kImageMinBytecodeBytes) {
    return false;
  }
  return crc32c::checksum(reinterpret_cast<const unsigned char*>(data) + offset, length) ==
         read_u32(data + limits::kImageCrcAt);
}

std::atomic<uint64_t> next_db_serial{1};

}  // namespace

HsDb::HsDb() : serial_(next_db_serial.fetch_add(1, std::memory_order_relaxed)) {}

ScratchWrapper& ScratchWrapper::operator=(ScratchWrapper&& o) noexcept {
  if (this != &o) {
    if (scratch_ != nullptr) hs_free_scratch(scratch_);
    scratch_ = o.scratch_;
    o.scratch_ = nullptr;
  }
  return *this;
}

ScratchWrapper::~ScratchWrapper() {
  if (scratch_ != nullptr) hs_free_scratch(scratch_);
}

ScratchLease::~ScratchLease() {
  if (db_ != nullptr) db_->return_scratch(std::move(scratch_));
}

HsDb::~HsDb() {
  for (auto& shard : scratch_shards_) {
    utils::MutexLock lock(shard.mu);
    shard.pool.clear();
  }
  if (storage_ == DbStorage::Deserialized && database_ != nullptr) hs_free_database(database_);
  if (image_ != nullptr) ::munmap(image_, image_bytes_);
}

std::expected<std::shared_ptr<const HsDb>, utils::Error> HsDb::load_from_file(
    const std::filesystem::path& path) {
  const std::string qp = quoted(path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    QV_DEBUG(kLog, "Hyperscan database not found: {}", qp);
    return std::shared_ptr<const HsDb>();
  }
  // Non-blocking: a FIFO at the path must not hold start-up (it is refused below).
  const utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    return std::unexpected(utils::Error{"Failed to open " + qp, {utils::errno_text(errno)}});
  }
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(
        utils::Error{"Failed to read metadata for " + qp, {utils::errno_text(errno)}});
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // A FIFO or device reports size 0 too: it is refused as what it is, not skipped as empty.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(utils::Error{"Failed to read " + qp, {"not a regular file"}});
  }
  if (size == 0) {
    QV_WARN(kLog, "Hyperscan database is empty, skipping load: {}", qp);
    return std::shared_ptr<const HsDb>();
  }
  // Refused by its size before a byte is read: the whole file would go into memory (a sparse
  // file of gigabytes costs nothing on disk).
  if (size > limits::kMaxDatabaseFileBytes) {
    return std::unexpected(
        utils::Error{"Failed to read " + qp,
                     {fmt::format("{} bytes, more than a Hyperscan database can be "
                                  "({} bytes)",
                                  size, limits::kMaxDatabaseFileBytes)}});
  }
  if (size > utils::ALLOCATOR.remaining()) {
    return std::unexpected(
        utils::Error{"Failed to read " + qp,
                     {fmt::format("{} bytes, more than the memory budget has left ({} bytes)", size,
                                  utils::ALLOCATOR.remaining())}});
  }

  // The whole file goes into memory of our own: an image used in place from a shared mapping
  // would fault every running scan if the host product rewrote the file.
  AnonBuffer buf;
  if (!buf.allocate(static_cast<size_t>(size))) {
    return std::unexpected(utils::Error{"Failed to mmap " + qp, {utils::errno_text(errno)}});
  }
  if (!read_all(fd.get(), static_cast<char*>(buf.data), buf.bytes)) {
    return std::unexpected(utils::Error{"Failed to read " + qp, {utils::errno_text(errno)}});
  }
  const char* bytes = static_cast<const char*>(buf.data);

  auto deserialize = [&](hs_error_t* code) -> std::shared_ptr<const HsDb> {
    // Hyperscan accepts an empty bytecode (its checksum is 0) and later reads junk through it
    // when a scratch space is sized; a real database is never that short.
    if (buf.bytes < limits::kImageLengthAt + 4 ||
        read_u32(bytes + limits::kImageLengthAt) < limits::kImageMinBytecodeBytes) {
      *code = HS_INVALID;
      return nullptr;
    }
    hs_database_t* db = nullptr;
    *code = hs_deserialize_database(bytes, buf.bytes, &db);
    if (*code != HS_SUCCESS || db == nullptr) return nullptr;
    std::shared_ptr<HsDb> out(new HsDb());
    out->storage_ = DbStorage::Deserialized;
    out->database_ = db;
    QV_INFO(kLog, "Loaded Hyperscan database (deserialized): {} ({} bytes)", qp, buf.bytes);
    return out;
  };

  if (size < limits::kMinImageBytes) {
    QV_WARN(kLog,
            "Hyperscan database too small for mmap header ({} bytes), trying deserialize only: {}",
            size, qp);
    hs_error_t code = HS_SUCCESS;
    auto db = deserialize(&code);
    if (!db) {
      QV_WARN(kLog,
              "Failed to load hyperscan database {}: file too small and deserialize failed "
              "(error {})",
              qp, code);
    }
    return db;
  }

  // In place: the image's own length must fit in the file before Hyperscan reads its body.
  auto* image = reinterpret_cast<hs_database_t*>(buf.data);
  size_t declared = 0;
  hs_error_t code = hs_database_size(image, &declared);
  if (code == HS_SUCCESS && declared > buf.bytes) {
    QV_DEBUG(kLog, "Hyperscan image {} declares {} bytes but the file holds {}", qp, declared,
             buf.bytes);
    code = HS_INVALID;
  } else if (code == HS_SUCCESS && !image_is_intact(bytes, buf.bytes)) {
    QV_DEBUG(kLog, "Hyperscan image {} fails its checksum", qp);
    code = HS_INVALID;
  }
  if (code == HS_SUCCESS) {
    hs_scratch_t* trial = nullptr;
    code = hs_alloc_scratch(image, &trial);
    if (code == HS_SUCCESS && trial != nullptr) {
      hs_free_scratch(trial);
      ::mprotect(buf.data, buf.mapped, PROT_READ);
      std::shared_ptr<HsDb> out(new HsDb());
      out->storage_ = DbStorage::Mapped;
      out->database_ = image;
      const size_t len = buf.bytes;
      buf.release_to(&out->image_, &out->image_bytes_);
      QV_INFO(kLog, "Loaded Hyperscan database (direct mmap): {} ({} bytes)", qp, len);
      return std::shared_ptr<const HsDb>(std::move(out));
    }
    if (trial != nullptr) hs_free_scratch(trial);
    if (code == HS_SUCCESS) code = HS_INVALID;
  }
  QV_DEBUG(kLog, "Mmap failed (error {}), trying deserialization for {}", code, qp);
  auto db = deserialize(&code);
  if (!db) {
    QV_WARN(kLog, "Failed to load hyperscan database {}: all methods failed (deserialize error {})",
            qp, code);
  }
  return db;
}

std::optional<ScratchWrapper> HsDb::alloc_scratch() const {
  hs_scratch_t* s = nullptr;
  const hs_error_t code = hs_alloc_scratch(database_, &s);
  if (code != HS_SUCCESS || s == nullptr) {
    if (s != nullptr) hs_free_scratch(s);
    QV_WARN(kLog,
            "Failed to allocate hyperscan scratch: error {} (HS_NOMEM=-1, HS_INVALID=-2, "
            "HS_DB_PLATFORM=-6)",
            code);
    return std::nullopt;
  }
  return ScratchWrapper(s);
}

namespace {

// The scratch shard a thread uses first; threads are numbered as they first ask.
size_t own_shard(size_t shards) {
  static std::atomic<size_t> next{0};
  thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed);
  return index % shards;
}

}  // namespace

std::optional<ScratchLease> HsDb::lease_scratch() const {
  // Own shard first, then any other, last returned first within a shard; a new scratch only
  // when every shard is empty, so the pool holds no more than were ever in use at once.
  const size_t own = own_shard(kScratchShards);
  for (size_t k = 0; k < kScratchShards; ++k) {
    ScratchShard& shard = scratch_shards_[(own + k) % kScratchShards];
    utils::MutexLock lock(shard.mu);
    if (!shard.pool.empty()) {
      ScratchWrapper s = std::move(shard.pool.back());
      shard.pool.pop_back();
      return ScratchLease(this, std::move(s));
    }
  }
  auto fresh = alloc_scratch();
  if (!fresh) return std::nullopt;
  return ScratchLease(this, std::move(*fresh));
}

void HsDb::return_scratch(ScratchWrapper scratch) const {
  if (scratch.get() == nullptr) return;
  ScratchShard& shard = scratch_shards_[own_shard(kScratchShards)];
  utils::MutexLock lock(shard.mu);
  shard.pool.push_back(std::move(scratch));
}

size_t HsDb::pooled_scratch_count() const {
  size_t n = 0;
  for (auto& shard : scratch_shards_) {
    utils::MutexLock lock(shard.mu);
    n += shard.pool.size();
  }
  return n;
}

// The scratch spaces one thread keeps between its scans, one per database it scanned with.
// Every scan of a file takes a scratch for each database it searches; through the shared pool
// that was a lock taken and released for every scan by all scan threads at once. An entry
// holds its database only weakly: when the thread ends, a scratch of a database still alive
// goes back to that database's pool, any other is freed.
struct ThreadScratch {
  // A cache line of its own: `busy` is written by every scan, and entries of different threads
  // made at the same moment would otherwise share lines.
  struct alignas(64) Entry {
    const HsDb* db = nullptr;
    uint64_t serial = 0;              // tells the database from a later one at the same address
    std::weak_ptr<const HsDb> owner;  // read only when an entry is made and when the thread ends
    ScratchWrapper scratch{nullptr};
    bool busy = false;  // lent to a scan of this thread that has not returned
  };
  std::vector<std::unique_ptr<Entry>> entries;

  ThreadScratch() = default;
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
  ~ThreadScratch() {
    for (auto& e : entries) {
      if (auto db = e->owner.lock()) db->return_scratch(std::move(e->scratch));
    }
  }

  // This thread's entry for `db`, made with a scratch from the pool on first use; nullptr when
  // `db` is not shared-owned or no scratch could be had.
  Entry* entry_for(const HsDb& db) {
    for (auto& e : entries) {
      if (e->db == &db && e->serial == db.serial_) return e.get();
    }
    std::weak_ptr<const HsDb> owner = db.weak_from_this();
    if (owner.expired()) return nullptr;
    // Entries of databases that are gone free their scratch before a new one is added.
    std::erase_if(entries, [](const std::unique_ptr<Entry>& e) { return e->owner.expired(); });
    auto lease = db.lease_scratch();
    if (!lease) return nullptr;
    auto e = std::make_unique<Entry>();
    e->db = &db;
    e->serial = db.serial_;
    e->owner = std::move(owner);
    e->scratch = std::move(lease->scratch_);
    lease->db_ = nullptr;  // the scratch now lives in the entry
    entries.push_back(std::move(e));
    return entries.back().get();
  }
};

namespace {

thread_local ThreadScratch thread_scratch;

}  // namespace

int HsDb::scan_with(std::string_view text, MatchHandler handler, void* context) const {
  if (text.size() > limits::kMaxScanBytes) {
    QV_WARN(kLog, "Hyperscan scan refused: text of {} bytes exceeds the 32-bit scan length",
            text.size());
    return HS_INVALID;
  }
  // Hyperscan needs a valid pointer even for an empty block.
  const char* data = text.data() != nullptr ? text.data() : "";
  const auto length = static_cast<unsigned int>(text.size());
  ThreadScratch::Entry* mine = thread_scratch.entry_for(*this);
  if (mine != nullptr && !mine->busy) {
    mine->busy = true;
    const hs_error_t rc =
        hs_scan(database_, data, length, 0, mine->scratch.get(), handler, context);
    mine->busy = false;
    return rc;
  }
  // A scan started from inside a match handler of this thread, or a database that is not
  // shared-owned: a scratch from the pool for this one scan.
  auto scratch = lease_scratch();
  if (!scratch) return HS_NOMEM;
  return hs_scan(database_, data, length, 0, scratch->get(), handler, context);
}

ScanStatus HsDb::scan_status(std::string_view text) const {
  FirstMatch m;
  const int rc = scan_with(text, match_callback, &m);
  ScanStatus st;
  if (rc != HS_SUCCESS && rc != HS_SCAN_TERMINATED) {
    QV_DEBUG(kLog, "hs_scan returned error: {}", rc);
    return st;
  }
  st.ran = true;
  if (m.matched) {
    QV_DEBUG(kLog, "hs_scan found pattern {}", m.id);
    st.first_id = m.id;
  }
  return st;
}

std::optional<uint32_t> HsDb::scan(std::string_view text) const {
  return scan_status(text).first_id;
}

bool HsDb::scan_with_inline_verify(std::string_view text,
                                   inline_verify::InlineVerifyContext& ctx) const {
  const int rc = scan_with(text, inline_verify::inline_verify_callback, &ctx);
  if (rc != HS_SUCCESS && rc != HS_SCAN_TERMINATED) {
    QV_DEBUG(kLog, "hs_scan (inline verify) returned error: {}", rc);
    return false;
  }
  return true;
}

std::optional<std::vector<uint32_t>> HsDb::pattern_ids() const {
  size_t size = 0;
  if (database_ == nullptr || hs_database_size(database_, &size) != HS_SUCCESS) return std::nullopt;
  const auto* base = reinterpret_cast<const unsigned char*>(database_);
  if (size < limits::kImageHeaderBytes) return std::nullopt;
  const uint64_t bytecode =
      read_u32(reinterpret_cast<const char*>(base) + limits::kImageBytecodeAt);
  const uint64_t length = read_u32(reinterpret_cast<const char*>(base) + limits::kImageLengthAt);
  if (bytecode + length > size || length < limits::kRoseReportProgramsAt + 8) return std::nullopt;
  const unsigned char* rose = base + bytecode;
  auto u32_at = [&](uint64_t at) -> std::optional<uint32_t> {
    if (at + 4 > length) return std::nullopt;
    uint32_t v;
    std::memcpy(&v, rose + at, sizeof v);
    return v;
  };
  const auto table = u32_at(limits::kRoseReportProgramsAt);
  const auto count = u32_at(limits::kRoseReportProgramsAt + 4);
  if (!table || !count || uint64_t{*table} + uint64_t{*count} * 4 > length) return std::nullopt;
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < *count; ++i) {
    const auto program = u32_at(uint64_t{*table} + uint64_t{i} * 4);
    if (!program) return std::nullopt;
    // A report program opens with its report, or with the catch-up and the exhaustion and
    // dedupe tests that come before it; programs of internal reports (chains, start-of-match
    // slots) name no pattern.
    uint64_t at = *program;
    for (size_t step = 0; step < limits::kRoseReportGuardsMax + 1 && at < length; ++step) {
      const unsigned char code = rose[at];
      if (code == limits::kRoseCatchUp || code == limits::kRoseCatchUpMpv) {
        at += limits::kRoseCatchUpBytes;
        continue;
      }
      if (code == limits::kRoseCheckExhausted) {
        at += limits::kRoseCheckExhaustedBytes;
        continue;
      }
      if (code == limits::kRoseDedupe) {
        at += limits::kRoseDedupeBytes;
        continue;
      }
      std::optional<uint32_t> id;
      if (code == limits::kRoseReport || code == limits::kRoseReportExhaust ||
          code == limits::kRoseReportSom || code == limits::kRoseReportSomExhaust ||
          code == limits::kRoseFinalReport) {
        id = u32_at(at + 4);
      } else if (code == limits::kRoseDedupeAndReport) {
        id = u32_at(at + 8);
      }
      if (id) ids.push_back(*id);
      break;
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::optional<std::string> HsDb::info() const {
  char* text = nullptr;
  if (hs_database_info(database_, &text) != HS_SUCCESS || text == nullptr) return std::nullopt;
  std::string out(text);
  // The text comes from Hyperscan's misc allocator, which start-up may replace (the memory
  // budget's) and which Hyperscan offers no call to free through. Freeing it with the wrong
  // allocator corrupts the heap, so the few bytes of this once-per-load text are kept.
#if defined(QV_SANITIZE)
  __lsan_ignore_object(text);
#endif
  return out;
}

std::expected<std::shared_ptr<const HyperscanEngine>, utils::Error> HyperscanEngine::load(
    const std::filesystem::path& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    QV_WARN(kLog, "Hyperscan database folder not found: {}", quoted(folder));
    return std::shared_ptr<const HyperscanEngine>();
  }
  QV_INFO(kLog, "Hyperscan library version: {} (variant: {})", std::string_view(hs_version()),
          "core2");

  auto engine = std::make_shared<HyperscanEngine>();
  const auto version_path = folder / "version.txt";
  if (::stat(version_path.c_str(), &st) != 0) {
    QV_WARN(kLog, "No version.txt found in Hyperscan folder");
  } else if (!S_ISREG(st.st_mode)) {
    QV_WARN(kLog, "version.txt in the Hyperscan folder is not a regular file, ignored");
  } else if (auto text = utils::read_regular_file(version_path, limits::kMaxVersionTextBytes)) {
    engine->version = std::string(utils::trim_ascii_whitespace(*text));
  }

  struct Slot {
    const char* file;
    std::shared_ptr<const HsDb> HyperscanEngine::*field;
  };
  static constexpr Slot kSlots[] = {
      {"hs_php.db", &HyperscanEngine::php},
      {"hs_js.db", &HyperscanEngine::js},
      {"hs_sus.db", &HyperscanEngine::sus},
      {"hs_cron.db", &HyperscanEngine::cron},
      {"hs_combined.db", &HyperscanEngine::combined},
      {"hs_susext.db", &HyperscanEngine::susext},
      {"hs_early_filter.db", &HyperscanEngine::early_filter},
  };
  for (const auto& slot : kSlots) {
    auto db = HsDb::load_from_file(folder / slot.file);
    if (!db) {
      // One bad file costs its own database only; the others still serve.
      QV_WARN(kLog, "Hyperscan database skipped: {}", db.error().chain());
      continue;
    }
    (*engine).*slot.field = std::move(*db);
  }
  if (engine->early_filter) QV_INFO(kLog, "Early filter database loaded");
  if (!engine->php && !engine->js && !engine->sus && !engine->cron) {
    QV_WARN(kLog, "No Hyperscan databases could be loaded");
    return std::unexpected(utils::Error{"No Hyperscan databases could be loaded", {}});
  }
  if (engine->php) {
    if (auto info = engine->php->info()) QV_INFO(kLog, "PHP database info: {}", *info);
  }
  if (engine->combined) {
    QV_INFO(kLog, "Combined (PHP+JS+SUS) database loaded - single-scan mode enabled");
  }
  QV_INFO(kLog,
          "Hyperscan engine initialized: PHP={}, JS={}, SUS={}, CRON={}, COMBINED={}, SUSEXT={}, "
          "EARLY_FILTER={}, version={}",
          engine->php != nullptr, engine->js != nullptr, engine->sus != nullptr,
          engine->cron != nullptr, engine->combined != nullptr, engine->susext != nullptr,
          engine->early_filter != nullptr, engine->version);
  return std::shared_ptr<const HyperscanEngine>(std::move(engine));
}

PrecheckResult HyperscanEngine::precheck(std::string_view raw_content,
                                         std::string_view normalized_content,
                                         bool with_suspicious) const {
  QV_TRACE(kLog, "precheck: raw_content len={}, normalized_content len={}", raw_content.size(),
           normalized_content.size());
  struct Hit {
    bool any = false;
    bool normalized = false;
  };
  // A scan that could not run leaves the category to PCRE2: skipping it would lose findings.
  auto check = [&](const HsDb& db) {
    Hit h;
    const ScanStatus n = db.scan_status(normalized_content);
    h.normalized = !n.ran || n.first_id.has_value();
    if (h.normalized) {
      h.any = true;
      return h;
    }
    const ScanStatus r = db.scan_status(raw_content);
    h.any = !r.ran || r.first_id.has_value();
    return h;
  };
  PrecheckResult out;
  if (!php) {
    out.php = true;
  } else {
    const Hit h = check(*php);
    QV_TRACE(kLog, "precheck PHP: matched={}, unwrapped_matched={}", h.any, h.normalized);
    out.php = h.any;
  }
  out.js = js ? check(*js).any : true;
  out.cron = cron ? check(*cron).any : true;
  if (with_suspicious) out.sus = sus ? check(*sus).any : true;
  return out;
}

inline_verify::InlineVerifyOutcome HyperscanEngine::scan_inline_verify(
    std::string_view raw, std::string_view normalized,
    const signatures::loader::UnmergedSignatureLookup& lookup,
    pcre2_utils::Pcre2MatchContext& pcre_ctx, bool crontab_path, bool with_suspicious) const {
  inline_verify::InlineVerifyContext ctx;
  ctx.raw_equals_normalized = raw == normalized;
  ctx.lookup = &lookup;
  ctx.pcre_context = &pcre_ctx;
  bool complete = true;

  auto finish = [&]() {
    inline_verify::InlineVerifyOutcome out;
    out.detection = std::move(ctx.detection);
    out.hs_matches = ctx.hs_matches;
    out.pcre_attempts = ctx.pcre_attempts;
    out.pcre_confirms = ctx.pcre_confirms;
    out.raw_equals_normalized = ctx.raw_equals_normalized;
    // A hit the signature database knows nothing of cannot be confirmed or refuted here.
    out.complete = complete && ctx.unknown_ids == 0;
    out.unknown_ids = ctx.unknown_ids;
    out.failure = std::move(ctx.failure);
    return out;
  };
  // True when a confirmed hit ends the call.
  auto run = [&](const HsDb& db, std::string_view subject, bool is_raw) {
    ctx.subject = subject;
    ctx.subject_is_raw = is_raw;
    const bool ok = db.scan_with_inline_verify(subject, ctx);
    if (!ok) complete = false;
    return ok && ctx.detection.has_value();
  };
  auto both = [&](const HsDb& db) {
    if (run(db, normalized, false)) return true;
    return !ctx.raw_equals_normalized && run(db, raw, true);
  };

  // A category without a database is not searched here: a clean outcome would let the
  // cascade skip its expressions, so it is not a complete one.
  if (!combined && (!php || !js || (with_suspicious && !sus))) complete = false;
  if (crontab_path && !cron) complete = false;

  if (combined) {
    if (both(*combined)) return finish();
  } else {
    // The raw bytes go through every database, not only PHP: a file that inline verify
    // clears skips the cascade's raw-content matching of all these categories, so a JS or
    // suspicious expression that matches only the raw bytes would otherwise never be seen.
    if (php && both(*php)) return finish();
    if (js && both(*js)) return finish();
    if (sus && with_suspicious && both(*sus)) return finish();
  }
  if (crontab_path && cron && both(*cron)) return finish();

  if (ctx.hs_matches > 0) {
    QV_DEBUG(kLog, "Inline verify: {} HS matches, {} PCRE attempts, {} confirms (no detection)",
             ctx.hs_matches, ctx.pcre_attempts, ctx.pcre_confirms);
  }
  return finish();
}

}  // namespace hyperscan::engine
