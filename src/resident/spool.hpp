// The spool directories: created private to the daemon's user, and refused at start-up when
// someone else could plant or swap job files in them.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "utils/error.hpp"

namespace resident::spool {

inline constexpr mode_t kPrivateMode = 0700;
// The host product's group reads the reports.
inline constexpr mode_t kOutMode = 0750;

// Creates `dir` with `mode` and its missing parents with 0755 (both less the umask); existing
// ones keep what they have. Errors: a component that is no directory or cannot be made.
[[nodiscard]] utils::Result<void> make_dirs(const std::filesystem::path& dir, mode_t mode);

// Creates `dir` when missing; an existing one must be a real directory (not a symbolic link)
// that neither group nor others may write.
[[nodiscard]] utils::Result<void> prepare_dir(const std::filesystem::path& dir, mode_t mode);

// Moves a job file that cannot be served into `rejected_dir` (a unique name when taken);
// removes it when even that fails. Returns where it went, or the removal.
std::filesystem::path move_aside(const std::filesystem::path& job,
                                 const std::filesystem::path& rejected_dir);

}  // namespace resident::spool
