/*
 * Turns the job files of the spool into Job values and decides which queued job is served next.
 * Job::parse() checks and reads a file, then parse_files() streams its text through FilesReader,
 * which keeps the decoded paths and stops as soon as a bound is passed. The process id or notify
 * id comes from the file name, not from the content. JobPoller collects candidate files through
 * find_jobs(), and JobQueue hands out uploads before notify jobs that are due.
 */
#include "resident/job.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "resident/limits.hpp"
#include "utils/base64.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/owner.hpp"
#include "utils/text.hpp"

namespace resident::job {
namespace {

constexpr const char* kTarget = "quorvane::resident::job";

// Without the dot, which find_jobs() adds. upload_dir_has_jobs() spells out its own suffix, so a
// change to the upload extension must be made there too.
const char* extension(JobType t) { return t == JobType::Upload ? "upload_job" : "notify_job"; }

// Sets `owner` once the checks have passed. A reason stored in `refused` at any step becomes the
// error, and bytes already read are dropped.
utils::Result<std::string> read_job_file(const std::filesystem::path& path, uid_t& owner) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link. O_NONBLOCK keeps it
  // from hanging on a FIFO without a writer, since the file type is checked afterwards.
  const utils::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return std::unexpected(utils::Error(std::generic_category().message(errno)));
  struct stat st {};
  std::string out;
  std::string refused;
  const int fd = file.get();
  // The checks go through the open descriptor, not the path, so they describe the very file that
  // is read even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    refused = std::generic_category().message(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refused = "not a regular file";
  } else if (!utils::trusted_owner(st.st_uid)) {
    // Only root and the daemon's own user may hand it work; anyone else could make it signal
    // processes or scan files on their behalf.
    refused = "owned by uid " + std::to_string(st.st_uid) + ", neither root nor the daemon's user";
  } else if (static_cast<std::uint64_t>(st.st_size) > limits::kMaxJobFileBytes) {
    refused = "larger than " + std::to_string(limits::kMaxJobFileBytes) + " bytes";
  } else {
    owner = st.st_uid;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        refused = std::generic_category().message(errno);
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      // st_size was a snapshot and the file may still grow, so the bound is checked again on the
      // bytes received; `out` passes it by at most one buffer.
      if (out.size() > limits::kMaxJobFileBytes) {
        refused = "grew past its size limit while read";
        break;
      }
    }
  }
  if (!refused.empty()) return std::unexpected(utils::Error(refused));
  return out;
}

// Reads the file list while the text is parsed, without building the document: a job costs
// its decoded paths and little more, however it is shaped. Accepts {"files": [...], ...} (other
// members skipped; the last "files" counts) and [[...]]; refuses a list longer than
// kMaxJobEntries and anything nested deeper than kMaxJobNesting.
struct FilesReader final : nlohmann::json_sax<nlohmann::json> {
  enum class Files { Missing, NotArray, Ok };

  std::vector<std::filesystem::path> files;
  std::string refusal;  // set when reading stopped on a bound

  // The error of a completed parse, or empty.
  std::string finish() const {
    // In the [[...]] form the outer array must hold exactly one element, itself an array.
    // [["L3RtcC9h"], []] counts two and is reported as a missing field.
    if (top_array_) {
      if (top_elements_ != 1 || !first_is_array_) return "Invalid JSON: missing field `files`";
      if (bad_entry_) return "Invalid JSON: a `files` entry is not a string";
      return {};
    }
    // A bare scalar such as "L3RtcC9h" sets neither top-level flag and ends here too.
    if (!top_object_ || files_ == Files::Missing) return "Invalid JSON: missing field `files`";
    if (files_ == Files::NotArray) return "Invalid JSON: `files` is not an array";
    if (bad_entry_) return "Invalid JSON: a `files` entry is not a string";
    return {};
  }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& s) override {
    if (!in_list()) return value();
    // Counts the paths kept so far, so entries dropped below do not use up the limit. Returning
    // false ends the parse, and `refusal` tells parse_files() why.
    if (files.size() >= limits::kMaxJobEntries) {
      refusal = fmt::format("Refused: more than {} entries", limits::kMaxJobEntries);
      return false;
    }
    auto decoded = utils::base64::decode_strict(s);
    // A string that does not decode, or decodes to nothing, is dropped without failing the job;
    // ["%%%", "L3RtcC9h"] yields just /tmp/a.
    if (decoded && !decoded->empty()) files.emplace_back(std::move(*decoded));
    return true;
  }
  bool start_object(std::size_t) override {
    // Runs before open() changes depth_, so the object counts as an element of the level it
    // appears on; inside the list that makes it a bad entry.
    element();
    if (!open()) return false;
    if (depth_ == 1) top_object_ = true;
    return true;
  }
  bool end_object() override { return close(); }
  bool key(string_t& k) override {
    files_key_ = depth_ == 1 && k == "files";
    if (files_key_) {
      // A later "files" member replaces an earlier one.
      files.clear();
      bad_entry_ = false;
      // Stands until start_array() sees the value: {"files": "x"} stays NotArray, {"files": []}
      // becomes Ok.
      files_ = Files::NotArray;
    }
    return true;
  }
  bool start_array(std::size_t) override {
    // Both are worked out before element(), which clears files_key_ and raises top_elements_.
    const bool files_value = depth_ == 1 && files_key_;
    const bool first_element = depth_ == 1 && top_array_ && top_elements_ == 0;
    element();
    if (!open()) return false;
    if (depth_ == 1) {
      top_array_ = true;
    } else if (files_value) {
      files_ = Files::Ok;
      list_depth_ = depth_;
    } else if (first_element) {
      first_is_array_ = true;
      list_depth_ = depth_;
    }
    return true;
  }
  bool end_array() override {
    // Compared before close() lowers depth_. Without the reset, the array in {"files": [], "o":
    // ["L3RtcC9h"]} would sit at the same depth and be read as the list.
    if (depth_ == list_depth_) list_depth_ = 0;
    return close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The test against 0 matters for a document that is a single string: depth_ is 0 there as well.
  bool in_list() const { return list_depth_ != 0 && depth_ == list_depth_; }
  // What any value (scalar or container) does at the level it appears on.
  void element() {
    // string() handles list entries itself and does not come here, so whatever reaches this point
    // inside the list is not a string.
    if (in_list()) bad_entry_ = true;
    if (depth_ == 1 && top_array_) ++top_elements_;
    files_key_ = false;
  }
  bool value() {
    element();
    return true;
  }
  bool open() {
    if (++depth_ > limits::kMaxJobNesting) {
      refusal = fmt::format("Refused: nested deeper than {} levels", limits::kMaxJobNesting);
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::size_t list_depth_ = 0;  // depth of the array being read as the list, 0 for none
  bool top_object_ = false;
  bool top_array_ = false;
  bool first_is_array_ = false;
  std::size_t top_elements_ = 0;
  bool files_key_ = false;  // the next value is the top-level "files" member
  Files files_ = Files::Missing;
  bool bad_entry_ = false;
};

}  // namespace

const char* to_string(JobType t) noexcept { return t == JobType::Upload ? "Upload" : "Notify"; }

utils::Result<Job> Job::parse(const std::filesystem::path& path, JobType type,
                              const std::filesystem::path& as) {
  Job job;
  // Set before reading, so that the errors below already carry the name given in `as`.
  job.path = as.empty() ? path : as;
  job.type = type;
  auto text = read_job_file(path, job.owner);
  if (!text) {
    return std::unexpected(
        parse_job_error(job.path, "Failed to read file: " + text.error().chain()));
  }
  job.bytes = text->size();
  auto files = parse_files(job.path, *text);
  if (!files) return std::unexpected(files.error());
  job.files = std::move(*files);
  return job;
}

utils::Result<std::vector<std::filesystem::path>> Job::parse_files(
    const std::filesystem::path& path, std::string_view text) {
  if (!utils::utf8_valid(text)) {
    return std::unexpected(
        parse_job_error(path, "Failed to read file: stream did not contain valid UTF-8"));
  }
  FilesReader reader;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text, &reader);
  } catch (const std::exception&) {
    parsed = false;
  }
  // Looked at first, because a refusal also makes sax_parse() return false and would otherwise be
  // reported as a syntax error.
  if (!reader.refusal.empty()) return std::unexpected(parse_job_error(path, reader.refusal));
  if (!parsed) return std::unexpected(parse_job_error(path, "Invalid JSON: syntax error"));
  if (auto why = reader.finish(); !why.empty()) {
    return std::unexpected(parse_job_error(path, why));
  }
  return std::move(reader.files);
}

std::optional<int> Job::upload_pid() const {
  if (type != JobType::Upload) return std::nullopt;
  std::string stem = path.stem().string();
  if (!stem.empty() && stem[0] == '+') stem.erase(0, 1);
  // Ten characters are enough for 2147483647 and keep `v` far from overflowing 64 bits. 4294967295
  // passes this test and is turned down by the range check below.
  if (stem.empty() || stem.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : stem) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v < 1 || v > 2147483647ull) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<std::string> Job::notify_uuid() const {
  if (type != JobType::Notify) return std::nullopt;
  std::string stem = path.stem().string();
  if (!utils::utf8_valid(stem)) return std::nullopt;
  return stem;
}

std::vector<std::filesystem::path> find_jobs(const std::filesystem::path& dir, JobType type) {
  std::vector<std::filesystem::path> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  const std::string suffix = std::string(".") + extension(type);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    // "*.ext": at least the suffix, and (as the glob's '*' may be empty) the bare suffix too.
    if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
      continue;
    }
    out.push_back(dir / std::string(name));
  }
  ::closedir(d);
  // readdir() promises no order. Comparing bytes puts 10.upload_job before 9.upload_job.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.filename().native() < b.filename().native();
  });
  return out;
}

// Stops at the first match and builds no list, unlike find_jobs(). A directory that cannot be
// opened counts as having no jobs.
bool upload_dir_has_jobs(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  constexpr std::string_view kSuffix = ".upload_job";
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::optional<Job> JobQueue::pop_next(Clock::time_point now, bool start_notify) {
  // Uploads are taken in queue order whatever their not_before says.
  auto it = std::find_if(jobs_.begin(), jobs_.end(),
                         [](const Job& j) { return j.type == JobType::Upload; });
  if (it == jobs_.end()) {
    // No upload is left at this point, so the jobs tested are notify jobs. `progress` is
    // dereferenced and must not be null.
    it = std::find_if(jobs_.begin(), jobs_.end(), [now, start_notify](const Job& j) {
      return j.not_before <= now && (start_notify || j.progress->begun());
    });
  }
  if (it == jobs_.end()) return std::nullopt;
  Job j = std::move(*it);
  jobs_.erase(it);
  return j;
}

std::size_t JobQueue::upload_count() const {
  return static_cast<std::size_t>(std::count_if(
      jobs_.begin(), jobs_.end(), [](const Job& j) { return j.type == JobType::Upload; }));
}
std::uint64_t JobQueue::bytes() const {
  std::uint64_t sum = 0;
  for (const auto& j : jobs_) sum += j.bytes;
  return sum;
}

std::uint64_t JobQueue::held_findings_bytes() const {
  std::uint64_t sum = 0;
  for (const auto& j : jobs_) sum += j.progress->held_bytes;
  return sum;
}

std::size_t JobQueue::notify_count() const { return jobs_.size() - upload_count(); }

bool JobQueue::has_due_notify_jobs(Clock::time_point now) const {
  return std::any_of(jobs_.begin(), jobs_.end(), [now](const Job& j) {
    return j.type == JobType::Notify && j.not_before <= now;
  });
}

void JobPoller::add_directory(std::filesystem::path dir, JobType type) {
  QV_DEBUG(kTarget, "Polling {} for {} jobs", utils::debug_quoted(dir.native()), to_string(type));
  dirs_.emplace_back(std::move(dir), type);
}

// Directories are visited in the order they were added, and names are sorted within a directory,
// not across them.
std::vector<std::filesystem::path> JobPoller::poll_type(JobType type) const {
  std::vector<std::filesystem::path> out;
  for (const auto& [dir, t] : dirs_) {
    if (t != type) continue;
    auto found = find_jobs(dir, type);
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

}  // namespace resident::job
