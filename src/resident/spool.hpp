// The spool directories: created private to the daemon's user, and refused at start-up when
// someone else could plant or swap job files in them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace resident::spool {

inline constexpr mode_t kPrivateMode = 0700;
// The host product's group reads the reports.
inline constexpr mode_t kOutMode = 0750;

// Creates `dir` with `mode` and its missing parents with 0755 (both less the umask); existing
// ones keep what they have. Errors: a component that is no directory or cannot be made.
[[nodiscard]] utils::Result<void> make_dirs(const std::filesystem::path& dir, mode_t mode);

// Creates `dir` when missing; an existing one must be a real directory (not a symbolic link),
// owned by root or the daemon's user, that neither group nor others may write.
[[nodiscard]] utils::Result<void> prepare_dir(const std::filesystem::path& dir, mode_t mode);

// Moves a job file that cannot be served into `rejected_dir` under `name` (the file's own name
// when empty; a unique name when taken); removes it when even that fails. Returns where it
// went, or the removal.
std::filesystem::path move_aside(const std::filesystem::path& job,
                                 const std::filesystem::path& rejected_dir,
                                 const std::filesystem::path& name = {});

// Takes a job file out of its name before it is read, so that the submitter may hand in a new
// job under that name while the old one is served: renamed to ".NAME.N.taken" in the same
// directory (N the first number free). Empty when the rename fails (errno tells why); the file
// then stays where it is.
std::filesystem::path take_out(const std::filesystem::path& job);

// What the name of a file that take_out or mark_started made tells: the job file name it stands
// for and how many runs of the daemon started serving it.
struct Held {
  std::string name;
  unsigned starts = 0;
};
// ".NAME.N.taken" (no start counted) or ".NAME.N.taken.K" (K starts); none for any other
// name.
std::optional<Held> parse_held(const std::string& held);
// The job file name a held name stands for, or empty when `held` is no such name.
std::string taken_name(const std::string& held);
// Renames the held file of job file `name` to record `starts` starts in its name (none for 0),
// before the job is served: a run that dies serving it leaves the count behind. Empty when the
// rename fails.
std::filesystem::path mark_started(const std::filesystem::path& held, const std::string& name,
                                   unsigned starts);
// Held files of `dir` for job file names ending in `suffix`, in byte order.
std::vector<std::filesystem::path> find_taken(const std::filesystem::path& dir,
                                              std::string_view suffix);

}  // namespace resident::spool
