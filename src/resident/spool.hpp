// The spool directories: created private to the daemon's user, and refused at start-up when
// someone else could plant or swap job files in them.
#pragma once

#include <sys/types.h>

#include <filesystem>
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

// Takes a job file out of its name once read, so that the submitter may hand in a new job under
// that name while the old one is served: renamed to ".NAME.N.taken" in the same directory (N
// the first number free). Empty when the rename fails; the file then stays where it is.
std::filesystem::path take_out(const std::filesystem::path& job);
// The job file name a take_out name stands for, or empty when `held` is no such name.
std::string taken_name(const std::string& held);
// Files of `dir` that take_out made for names ending in `suffix`, in byte order.
std::vector<std::filesystem::path> find_taken(const std::filesystem::path& dir,
                                              std::string_view suffix);

}  // namespace resident::spool
