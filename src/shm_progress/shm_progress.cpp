/*
 * Publishes scan progress as one JSON record in a System V shared memory segment.
 * ShmProgress::create() makes or attaches the segment and writes a first record, so the object it
 * returns is already attached. The setters that publish change data_ and go through rewrite(),
 * which refreshes the time fields and calls write(); write() builds the JSON, shortens the file
 * name if needed and overwrites the segment. release() undoes create(), steered by attached_ and
 * created_, and serves both the destructor and a failed first write.
 */
#include "shm_progress/shm_progress.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "shm_progress/limits.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace shm_progress {
namespace {

constexpr const char* kTarget = "quorvane::shm_progress";
constexpr const char* kDefaultSelf = "/opt/quorvane/quorvane";

double wall_seconds() {
  const double s =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which is reported as 0.
  return s > 0 ? s : 0.0;
}

std::string self_path() {
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return kDefaultSelf;
  return utils::utf8_lossy(p.native(), utils::Utf8Repair::kPerByte);
}

// UTF-8 continuation bytes have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80, so it matches, while the
// lead byte 0xC3 gives 0xC0 and does not.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

const char* stage_name(Stage stage) {
  switch (stage) {
    case Stage::Start:
      return "start";
    case Stage::List:
      return "list";
    case Stage::Scan:
      return "scan";
    case Stage::Done:
      return "done";
  }
  return "start";
}

std::string serialize(const ProgressData& d, std::string_view current_file) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of keys in
  // the record.
  nlohmann::ordered_json j;
  j["self"] = d.self;
  j["started"] = d.started;
  j["updated"] = d.updated;
  j["progress"] = d.progress;
  j["time_elapsed"] = d.time_elapsed;
  j["time_left"] = d.time_left;
  j["files_left"] = d.files_left;
  j["files_total"] = d.files_total;
  // Taken from the parameter rather than from `d`, so that write() can try shorter names, or none,
  // without changing data_.
  j["current_file"] = std::string(current_file);
  j["stage"] = stage_name(d.stage);
  j["list_speed"] = d.list_speed ? nlohmann::ordered_json(*d.list_speed) : nullptr;
  j["scan_speed"] = d.scan_speed ? nlohmann::ordered_json(*d.scan_speed) : nullptr;
  // Non-finite numbers come out as null.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

utils::Result<std::shared_ptr<ShmProgress>> ShmProgress::create(std::int32_t key, bool create) {
  std::shared_ptr<ShmProgress> p(new ShmProgress());
  if (create) {
    // IPC_EXCL matters for ownership: without it an existing segment could be returned, and
    // created_ would later make release() remove it.
    const int id =
        ::shmget(static_cast<key_t>(key), limits::kSegmentSize, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0)
      return std::unexpected(
          utils::Error(fmt::format("shmget(create) failed: {}", utils::errno_text(errno))));
    void* addr = ::shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      // errno is saved before shmctl can overwrite it. The new segment is removed here because
      // created_ is not set yet, so release() would leave it behind.
      const int e = errno;
      ::shmctl(id, IPC_RMID, nullptr);
      return std::unexpected(utils::Error(fmt::format("shmat failed: {}", utils::errno_text(e))));
    }
    std::memset(addr, 0, limits::kSegmentSize);
    p->shm_id_ = id;
    p->addr_ = addr;
    p->created_ = true;
  } else {
    // Size 0 and no flags look up an existing segment without creating one; its real size is
    // checked below.
    const int id = ::shmget(static_cast<key_t>(key), 0, 0);
    if (id < 0)
      return std::unexpected(
          utils::Error(fmt::format("shmget(attach) failed: {}", utils::errno_text(errno))));
    struct shmid_ds ds;
    if (::shmctl(id, IPC_STAT, &ds) != 0) {
      return std::unexpected(
          utils::Error(fmt::format("shmctl(IPC_STAT) failed: {}", utils::errno_text(errno))));
    }
    // The record names every file scanned, and the host product trusts what it reads there:
    // only a segment that root or this user made and that nobody else can open is used. The
    // creator is checked as well as the owner, because the creator of a segment can hand its
    // ownership to root and still change it afterwards.
    const uid_t me = ::geteuid();
    if (ds.shm_perm.uid != me && ds.shm_perm.uid != 0) {
      return std::unexpected(utils::Error(fmt::format(
          "shared memory segment owned by uid {} (need this user or root)", ds.shm_perm.uid)));
    }
    if (ds.shm_perm.cuid != me && ds.shm_perm.cuid != 0) {
      return std::unexpected(utils::Error(fmt::format(
          "shared memory segment created by uid {} (need this user or root)", ds.shm_perm.cuid)));
    }
    // The mask drops status flags kept beside the permission bits. Mode 0640 leaves 040 after &
    // 077 and is refused; 0600 leaves 0 and passes.
    if (const unsigned mode = ds.shm_perm.mode & 0777; (mode & 077) != 0) {
      return std::unexpected(utils::Error(fmt::format(
          "shared memory segment has mode {:o}, open to group or others (need 600)", mode)));
    }
    // write() clears kSegmentSize bytes whatever the real size, so a smaller segment would be
    // overrun.
    if (ds.shm_segsz < limits::kSegmentSize) {
      return std::unexpected(
          utils::Error(fmt::format("shared memory segment too small: {} bytes (need {} bytes)",
                                   ds.shm_segsz, limits::kSegmentSize)));
    }
    void* addr = ::shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      return std::unexpected(
          utils::Error(fmt::format("shmat failed: {}", utils::errno_text(errno))));
    }
    p->shm_id_ = id;
    p->addr_ = addr;
  }
  p->attached_ = true;
  QV_DEBUG(kTarget, "ShmProgress: {} shm segment key={} id={} ptr={}",
           p->created_ ? "created" : "attached to", key, p->shm_id_, p->addr_);

  const double now = wall_seconds();
  p->data_.self = self_path();
  p->data_.started = now;
  p->data_.updated = now;
  // Elapsed time uses the steady clock, so changes to the wall clock do not disturb it.
  p->scan_start_ = std::chrono::steady_clock::now();
  if (auto w = p->write(); !w) {
    p->release();
    return std::unexpected(w.error());
  }
  return p;
}

ShmProgress::~ShmProgress() { release(); }

// Each flag is cleared once handled, so a second call does nothing. A segment that was only
// attached is detached but not removed.
void ShmProgress::release() {
  if (attached_) {
    if (::shmdt(addr_) != 0) QV_ERROR(kTarget, "shmdt failed: {}", utils::errno_text(errno));
    attached_ = false;
    addr_ = nullptr;
  }
  if (created_) {
    QV_DEBUG(kTarget, "Marking shm segment {} for deletion", shm_id_);
    if (::shmctl(shm_id_, IPC_RMID, nullptr) != 0) {
      QV_DEBUG(kTarget, "shmctl(IPC_RMID) failed (may be already deleted): {}",
               utils::errno_text(errno));
    }
    created_ = false;
  }
}

// A failed write is only logged, so the setters never report it to their callers.
void ShmProgress::rewrite() {
  data_.updated = wall_seconds();
  data_.time_elapsed =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::steady_clock::now() - scan_start_)
                                     .count());
  if (auto w = write(); !w) QV_WARN(kTarget, "Failed to write shm progress: {}", w.error());
}

void ShmProgress::set_stage(Stage stage) {
  data_.stage = stage;
  rewrite();
}

// Both time_elapsed and the speed in update_scan() count from this moment, so time spent before
// the scan does not lower the average speed.
void ShmProgress::reset_scan_timer() {
  scan_start_ = std::chrono::steady_clock::now();
  QV_DEBUG(kTarget, "ShmProgress: reset scan timer");
}

void ShmProgress::set_files_total(std::uint64_t total) {
  data_.files_total = total;
  data_.files_left = total;
  rewrite();
}

void ShmProgress::update_scan(std::string_view path, std::uint64_t done, std::uint64_t total) {
  data_.current_file = utils::utf8_lossy(path, utils::Utf8Repair::kPerByte);
  data_.files_total = total;
  // Guards the unsigned subtraction: done 12 of total 10 gives 0 instead of wrapping to a huge
  // number.
  data_.files_left = total > done ? total - done : 0;
  if (total != 0) data_.progress = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  const double e =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - scan_start_).count();
  // The estimate uses the average speed since the timer started: 200 of 1000 files in 50 s is 4
  // files/s, so the 800 left need 200 s. With nothing done, the earlier speed and estimate stay.
  if (done != 0 && e > 0) {
    const double speed = static_cast<double>(done) / e;
    data_.scan_speed = speed;
    if (speed > 0) {
      data_.time_left = static_cast<std::uint64_t>(static_cast<double>(data_.files_left) / speed);
    }
  }
  rewrite();
}

void ShmProgress::done() {
  data_.stage = Stage::Done;
  data_.progress = 100.0;
  data_.time_left = 0;
  data_.files_left = 0;
  rewrite();
}

utils::Result<void> ShmProgress::write() {
  if (!attached_) return std::unexpected(utils::Error("shm not attached"));
  std::string json;
  try {
    json = serialize(data_, data_.current_file);
    // A record of exactly kSegmentSize bytes is too long as well, since the last byte must stay
    // NUL.
    if (json.size() >= limits::kSegmentSize) {
      const std::size_t full = json.size();
      const std::size_t base = serialize(data_, "").size();
      // With a base of 300 bytes the budget is 4696; a plain name cut there plus "..." gives 300 +
      // 4699 = 4999 bytes, the longest that fits.
      std::size_t budget = base >= limits::kNameBudgetBase ? 0 : limits::kNameBudgetBase - base;
      const std::string& name = data_.current_file;
      bool fitted = false;
      // The budget counts raw name bytes, but JSON escapes quotes, backslashes and control
      // characters into longer text, so one cut may not be enough.
      for (int attempt = 0; attempt < limits::kShortenAttempts; ++attempt) {
        std::string used;
        bool shortened = true;
        if (budget == 0) {
          used.clear();
        } else if (budget < name.size()) {
          // Steps back to the start of a character so that none is split: for bytes 61 C3 A9 and a
          // budget of 2, name[2] is a continuation byte, and the cut moves to 1. Reading name[cut]
          // is in range because budget < name.size().
          std::size_t cut = budget;
          while (cut > 0 && is_continuation(static_cast<unsigned char>(name[cut]))) --cut;
          used = name.substr(0, cut) + "...";
        } else {
          used = name;
          shortened = false;
        }
        json = serialize(data_, used);
        if (json.size() < limits::kSegmentSize) {
          if (attempt == 0 && shortened) {
            QV_WARN(
                kTarget,
                "Progress JSON too large ({} bytes), truncated current_file from {} to {} bytes",
                full, name.size(), used.size());
          }
          fitted = true;
          break;
        }
        // The size is at least 5000 here, so `over` is at least 11 and the budget shrinks on every
        // failed attempt until it reaches 0. A 5099-byte record takes 110 off.
        const std::size_t over = json.size() - limits::kShrinkBase;
        budget = budget > over ? budget - over : 0;
      }
      if (!fitted) {
        QV_ERROR(kTarget,
                 "BUG: Truncated JSON still too large after {} retries ({} bytes), forcing byte "
                 "truncation",
                 limits::kShortenAttempts, json.size());
        // The cut text is normally no longer valid JSON, which the reader has to treat as no
        // update, but the closing NUL is kept.
        json.resize(limits::kSegmentSize - 1);
      }
    }
  } catch (const std::exception& e) {
    // Returning here leaves the segment untouched, so the previous record stays readable.
    return std::unexpected(utils::Error(fmt::format("JSON serialization failed: {}", e.what())));
  }
  auto* bytes = static_cast<char*>(addr_);
  // Clearing the whole record area first removes the tail of a longer earlier record and supplies
  // the NULs after the new one.
  std::memset(bytes, 0, limits::kSegmentSize);
  std::memcpy(bytes, json.data(), json.size());
  return {};
}

}  // namespace shm_progress
