/*
 * Judges the report paths and then the progress path by what is on disk at the moment of the call,
 * creating nothing, and returns the first problem as text. The scan targets are gathered first,
 * because each report is compared with all of them. The JSON report comes before the CSV report,
 * and the progress path is reached only when both have passed.
 */
#include "program/output_paths.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "cli/cli.hpp"
#include "utils/text.hpp"

namespace program {

std::optional<std::string> check_output_paths(const cli::Cli& cli) {
  namespace fs = std::filesystem;
  std::vector<fs::path> targets;
  for (const auto* t : {&cli.file, &cli.path, &cli.listing}) {
    if (*t) targets.push_back(**t);
  }
  // Compares device and inode with links followed, so a symlink or hard link to a target counts as
  // the target itself. A report that does not exist yet fails its stat and matches nothing.
  const auto same_file = [](const fs::path& a, const fs::path& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISREG(sa.st_mode) &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  };
  const std::pair<const char*, const std::optional<fs::path>*> reports[] = {
      {"--json_report", &cli.json_report}, {"--csv_report", &cli.csv_report}};
  for (const auto& [option, path] : reports) {
    if (!*path) continue;
    const fs::path& p = **path;
    const std::string shown = utils::debug_quoted(p.native());
    if (p.empty()) return fmt::format("{}: the report path is empty", option);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return fmt::format("{}: the report path {} is a folder", option, shown);
    }
    // The nearest existing ancestor must be a folder, or the parent can never be made.
    fs::path up = p.parent_path();
    // For /a/new/r.csv with only /a there, the climb goes from /a/new to /a and stops. The root is
    // its own parent, which ends the loop; a bare file name has an empty parent and skips both
    // checks.
    while (!up.empty() && ::stat(up.c_str(), &st) != 0 && up != up.parent_path()) {
      up = up.parent_path();
    }
    if (!up.empty() && ::stat(up.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return fmt::format("{}: the folder of the report path {} cannot be made", option, shown);
    }
    for (const auto& t : targets) {
      if (same_file(p, t)) {
        return fmt::format("{}: the report path {} is a scan target", option, shown);
      }
    }
  }
  if (cli.progress_file) {
    const fs::path& p = *cli.progress_file;
    struct stat st {};
    // With lstat a symlink at this path is judged as a link, so it is refused whatever it points
    // to.
    if (::lstat(p.c_str(), &st) == 0) {
      // Only a progress file (ours, from an earlier run) or an empty file may be replaced.
      bool ours = S_ISREG(st.st_mode) && st.st_size == 0;
      // The size bound keeps a large file from being read into memory: from 65536 bytes on it is
      // refused unread.
      if (S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < 65536) {
        std::ifstream in(p, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        ours = text.starts_with("{") && text.find("\"files_total\"") != std::string::npos;
      }
      if (!ours) {
        return fmt::format("--progress: {} exists and is not a progress file",
                           utils::debug_quoted(p.native()));
      }
    }
  }
  return std::nullopt;
}

}  // namespace program
