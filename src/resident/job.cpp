#include "resident/job.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "resident/limits.hpp"
#include "utils/base64.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace resident::job {
namespace {

constexpr const char* kTarget = "quorvane::resident::job";

const char* extension(JobType t) { return t == JobType::Upload ? "upload_job" : "notify_job"; }

utils::Result<std::string> read_job_file(const std::filesystem::path& path, uid_t& owner) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(utils::Error(std::generic_category().message(errno)));
  struct stat st {};
  std::string out;
  std::string refused;
  if (::fstat(fd, &st) != 0) {
    refused = std::generic_category().message(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refused = "not a regular file";
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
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
      if (out.size() > limits::kMaxJobFileBytes) {
        refused = "grew past its size limit while read";
        break;
      }
    }
  }
  ::close(fd);
  if (!refused.empty()) return std::unexpected(utils::Error(refused));
  return out;
}

}  // namespace

const char* to_string(JobType t) noexcept { return t == JobType::Upload ? "Upload" : "Notify"; }

utils::Result<Job> Job::parse(const std::filesystem::path& path, JobType type) {
  Job job;
  job.path = path;
  job.type = type;
  auto text = read_job_file(path, job.owner);
  if (!text)
    return std::unexpected(parse_job_error(path, "Failed to read file: " + text.error().chain()));
  auto files = parse_files(path, *text);
  if (!files) return std::unexpected(files.error());
  job.files = std::move(*files);
  return job;
}

utils::Result<std::vector<std::filesystem::path>> Job::parse_files(
    const std::filesystem::path& path, std::string_view text) {
  std::vector<std::filesystem::path> out;
  if (!utils::utf8_valid(text)) {
    return std::unexpected(
        parse_job_error(path, "Failed to read file: stream did not contain valid UTF-8"));
  }
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(parse_job_error(path, "Invalid JSON: syntax error"));
  if (j.is_array() && j.size() == 1 && j[0].is_array()) {
    j = nlohmann::json{{"files", j[0]}};
  }
  if (!j.is_object() || !j.contains("files")) {
    return std::unexpected(parse_job_error(path, "Invalid JSON: missing field `files`"));
  }
  const auto& files = j["files"];
  if (!files.is_array()) {
    return std::unexpected(parse_job_error(path, "Invalid JSON: `files` is not an array"));
  }
  for (const auto& f : files) {
    if (!f.is_string()) {
      return std::unexpected(
          parse_job_error(path, "Invalid JSON: a `files` entry is not a string"));
    }
    auto decoded = utils::base64::decode_strict(f.get<std::string>());
    if (decoded && !decoded->empty()) out.emplace_back(std::move(*decoded));
  }
  return out;
}

std::optional<int> Job::upload_pid() const {
  if (type != JobType::Upload) return std::nullopt;
  std::string stem = path.stem().string();
  if (!stem.empty() && stem[0] == '+') stem.erase(0, 1);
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
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.filename().native() < b.filename().native();
  });
  return out;
}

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

std::optional<Job> JobQueue::pop_next() {
  auto it = std::find_if(jobs_.begin(), jobs_.end(),
                         [](const Job& j) { return j.type == JobType::Upload; });
  if (it == jobs_.end()) it = jobs_.begin();
  if (it == jobs_.end()) return std::nullopt;
  Job j = std::move(*it);
  jobs_.erase(it);
  return j;
}

std::size_t JobQueue::upload_count() const {
  return static_cast<std::size_t>(std::count_if(
      jobs_.begin(), jobs_.end(), [](const Job& j) { return j.type == JobType::Upload; }));
}
std::size_t JobQueue::notify_count() const { return jobs_.size() - upload_count(); }

void JobPoller::add_directory(std::filesystem::path dir, JobType type) {
  QV_DEBUG(kTarget, "Polling {} for {} jobs", utils::debug_quoted(dir.native()), to_string(type));
  dirs_.emplace_back(std::move(dir), type);
}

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
