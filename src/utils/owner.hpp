// Who may own what this process trusts (the folders that hold its state, the files that hand
// it work): root, or the user the process runs as. Anyone else could swap, plant or forge it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace utils {

inline bool trusted_owner(uid_t uid) noexcept { return uid == 0 || uid == ::geteuid(); }

}  // namespace utils
