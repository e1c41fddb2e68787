/*
 * Answers whether a path is excluded by lists kept in a configuration folder, and by which one.
 * The constructor only looks for the pattern files and fixes whether the filter is enabled; the
 * contents are read when check first needs them, each list under its own once flag in State. check
 * asks the admin pattern, then the admin path tree, then the internal pattern, and consults the
 * watched globs only after an internal match. A list that cannot be read or compiled acts as an
 * empty one, so it excludes nothing.
 */
#include "filters/halvex.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "filters/regex.hpp"
#include "utils/base64.hpp"
#include "utils/glob.hpp"
#include "utils/log.hpp"
#include "utils/regular_file.hpp"
#include "utils/text.hpp"

namespace filters::halvex {
namespace {

constexpr const char* kTarget = "quorvane::filters::halvex";
constexpr std::string_view kAdminFile = "processed/ignored/av-admin.txt";
constexpr std::string_view kInternalOptimizedFile = "processed/ignored/av-internal-optimized.txt";
constexpr std::string_view kInternalFile = "processed/ignored/av-internal.txt";
constexpr std::string_view kAdminPathsFile = "processed/ignored/av-admin-paths.txt";
constexpr std::string_view kBasedirsFile = "processed/basedirs-list.txt";
constexpr std::string_view kWatchedFile = "admin/watched.txt";

// The whole file as UTF-8 text, or the reason it could not be read.
std::optional<std::string> read_text(const std::filesystem::path& p, std::string& error) {
  auto bytes = utils::read_regular_file(p);
  if (!bytes) {
    error = bytes.error().message;
    return std::nullopt;
  }
  // One invalid byte rejects the whole file, not just the line that holds it.
  if (!utils::utf8_valid(*bytes)) {
    error = "stream did not contain valid UTF-8";
    return std::nullopt;
  }
  return std::move(*bytes);
}

// Lines split at LF, a CR before the LF dropped, each trimmed.
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // The bound includes s.size() so that text ending in LF yields a last empty line: "a\n" gives
  // "a" and "". Callers therefore skip empty lines. The results are views into `s`, which must
  // outlive them.
  while (pos <= s.size()) {
    std::size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) nl = s.size();
    std::string_view line = s.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(utils::trim_unicode_whitespace(line));
    if (nl == s.size()) break;
    pos = nl + 1;
  }
  return out;
}

bool regular_file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code overload reports a failure as false instead of throwing, so an unreachable file
  // counts as absent.
  return std::filesystem::is_regular_file(p, ec);
}

// With multiline, ^ and $ also match at line breaks inside a path, and with dotall a dot matches a
// line break too.
std::optional<Regex> compile_list_pattern(std::string_view text, std::string& error) {
  auto r = Regex::compile(text, RegexOptions{.caseless = true, .multiline = true, .dotall = true});
  if (!r) {
    error = r.error().message;
    return std::nullopt;
  }
  return std::move(*r);
}

}  // namespace

// Walks down to the parent of the last component, creating nodes on the way, and then puts a leaf
// there. The tree keeps only the shortest of nested paths, whichever order they arrive in.
void PathTree::add_path(std::string_view path) {
  std::vector<std::string_view> comps;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t s = path.find('/', pos);
    if (s == std::string_view::npos) s = path.size();
    if (s > pos) comps.push_back(path.substr(pos, s - pos));
    pos = s + 1;
  }
  // A path of slashes alone has no components; without this return comps.back() below would be
  // called on an empty vector.
  if (comps.empty()) return;
  Node* node = &root_;
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
    auto it = node->children.find(comps[i]);
    if (it == node->children.end()) {
      it = node->children.emplace(std::string(comps[i]), std::make_unique<Node>()).first;
    } else if (it->second->leaf) {
      return;  // already covered by a shorter admin path
    }
    node = it->second.get();
  }
  auto leaf = std::make_unique<Node>();
  leaf->leaf = true;
  // Assigning over an existing node drops the longer paths below it, which the new leaf now
  // covers: "/home/u" added after "/home/u/site" leaves one leaf at "u". Adding a path twice
  // changes nothing.
  node->children.insert_or_assign(std::string(comps.back()), std::move(leaf));
}

// Descends one component at a time and stops at the first leaf. A path that ends on an inner node
// is not covered: with "/home/u/site" in the tree, "/home/u" gives false.
bool PathTree::covers(std::string_view path) const {
  const Node* node = &root_;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t s = path.find('/', pos);
    if (s == std::string_view::npos) s = path.size();
    if (s > pos) {
      auto it = node->children.find(path.substr(pos, s - pos));
      if (it == node->children.end()) return false;
      if (it->second->leaf) return true;
      node = it->second.get();
    }
    pos = s + 1;
  }
  return false;
}

// Lives behind a pointer because a once_flag can be neither copied nor moved, while the filter
// itself must be movable. `dir` and `enabled` are set in the constructor and only read afterwards.
struct HalvexFilter::State {
  std::filesystem::path dir;
  bool enabled = false;

  // One flag per list, so loading one does not block users of another. A loader that returns early
  // still uses up its flag: a missing or bad file is not tried again, and a changed one is not
  // reread. get_watched_patterns enters basedirs_once while inside watched_once, so a basedirs
  // loader must never ask for the watched list.
  std::once_flag admin_once, paths_once, internal_once, watched_once, basedirs_once;
  std::optional<Regex> admin_pattern;
  PathTree admin_paths;
  std::optional<Regex> internal_pattern;
  utils::glob::GlobSet watched;
  std::vector<std::string> basedirs;

  const std::optional<Regex>& get_admin_pattern() {
    std::call_once(admin_once, [this] {
      std::string err;
      auto text_opt = read_text(dir / kAdminFile, err);
      if (!text_opt) {
        QV_TRACE(kTarget, "Could not read av-admin.txt: {}", err);
        return;
      }
      const std::string_view t = utils::trim_unicode_whitespace(*text_opt);
      // An empty expression matches every path, so compiling it would exclude everything.
      if (t.empty() || t == "^$") {
        QV_DEBUG(kTarget, "av-admin.txt is empty or trivial, no admin pattern");
        return;
      }
      admin_pattern = compile_list_pattern(t, err);
      if (admin_pattern) {
        QV_DEBUG(kTarget, "Loaded admin pattern from av-admin.txt");
      } else {
        QV_WARN(kTarget, "Failed to compile admin pattern from av-admin.txt: {}", err);
      }
    });
    return admin_pattern;
  }

  const PathTree& get_admin_paths() {
    std::call_once(paths_once, [this] {
      std::string err;
      auto text_opt = read_text(dir / kAdminPathsFile, err);
      if (!text_opt) {
        QV_TRACE(kTarget, "Could not read av-admin-paths.txt: {}", err);
        return;
      }
      std::size_t count = 0;
      for (std::string_view line : lines_of(*text_opt)) {
        if (line.empty()) continue;
        auto decoded_or = utils::base64::decode_strict(line);
        // A bad line costs only itself; the lines after it are still loaded.
        if (!decoded_or) {
          QV_TRACE(kTarget, "Failed to decode base64 path: {}",
                   utils::base64::describe(decoded_or.error()));
          continue;
        }
        const std::string& decoded = *decoded_or;
        if (!utils::utf8_valid(decoded)) continue;
        admin_paths.add_path(decoded);
        // Counts accepted lines, not leaves, so a path already covered by a shorter one is counted
        // too.
        ++count;
      }
      if (count > 0) QV_DEBUG(kTarget, "Loaded {} admin paths from av-admin-paths.txt", count);
    });
    return admin_paths;
  }

  // Prefers the optimized file and falls back to the plain one when the first is unreadable, blank
  // or does not compile. The two are alternatives and are never combined.
  const std::optional<Regex>& get_internal_pattern() {
    std::call_once(internal_once, [this] {
      std::string err;
      const auto opt_path = dir / kInternalOptimizedFile;
      if (auto t = read_text(opt_path, err)) {
        const std::string_view trimmed = utils::trim_unicode_whitespace(*t);
        if (!trimmed.empty()) {
          internal_pattern = compile_list_pattern(trimmed, err);
          if (internal_pattern) {
            QV_DEBUG(kTarget, "Loaded internal pattern from {}", opt_path.string());
            return;
          }
          QV_WARN(kTarget, "Failed to compile pattern from {}: {}, falling back", opt_path.string(),
                  err);
        }
      }
      const auto plain = dir / kInternalFile;
      auto t = read_text(plain, err);
      if (!t) {
        QV_TRACE(kTarget, "Could not read {}: {}", plain.string(), err);
        return;
      }
      const std::string_view trimmed = utils::trim_unicode_whitespace(*t);
      if (trimmed.empty()) {
        QV_DEBUG(kTarget, "{} is empty, no internal pattern", plain.string());
        return;
      }
      internal_pattern = compile_list_pattern(trimmed, err);
      if (internal_pattern) {
        QV_DEBUG(kTarget, "Loaded internal pattern from {}", plain.string());
      } else {
        QV_WARN(kTarget, "Failed to compile internal pattern from {}: {}", plain.string(), err);
      }
    });
    return internal_pattern;
  }

  const std::vector<std::string>& get_basedirs() {
    std::call_once(basedirs_once, [this] {
      std::string err;
      auto t = read_text(dir / kBasedirsFile, err);
      if (!t) {
        QV_TRACE(kTarget, "Could not read basedirs-list.txt: {}", err);
        return;
      }
      for (std::string_view line : lines_of(*t)) {
        if (!line.empty()) basedirs.emplace_back(line);
      }
      if (!basedirs.empty()) {
        QV_DEBUG(kTarget, "Loaded {} base directories from basedirs-list.txt", basedirs.size());
      }
    });
    return basedirs;
  }

  std::vector<std::string> resolve_basedirs(std::string_view rel) {
    const auto& dirs = get_basedirs();
    if (dirs.empty()) return {std::string(rel)};
    std::string suffix(rel);
    // Removing a leading slash and then adding one if needed brings "x", "/x" and "//x" all to
    // "/x".
    if (!suffix.empty() && suffix.front() == '/') suffix.erase(0, 1);
    if (suffix.empty() || suffix.front() != '/') suffix.insert(suffix.begin(), '/');
    std::vector<std::string> out;
    out.reserve(dirs.size());
    for (const auto& d : dirs) out.push_back(d + suffix);
    return out;
  }

  const utils::glob::GlobSet& get_watched_patterns() {
    std::call_once(watched_once, [this] {
      std::string err;
      auto t = read_text(dir / kWatchedFile, err);
      if (!t) {
        QV_TRACE(kTarget, "Could not read watched.txt: {}", err);
        return;
      }
      auto add = [&](std::string_view g) {
        if (auto p = utils::glob::Glob::compile(g, utils::glob::kHostList))
          watched.add(std::move(*p));
      };
      for (std::string_view line : lines_of(*t)) {
        if (line.empty() || line.front() == '#') continue;
        // A leading '+' marks a line relative to the base directories, and one such line can add
        // several globs. Other lines are used as written.
        if (line.front() == '+') {
          for (const auto& g : resolve_basedirs(line.substr(1))) add(g);
        } else {
          add(line);
        }
      }
      if (!watched.empty()) {
        QV_DEBUG(kTarget, "Loaded {} watched patterns from watched.txt", watched.size());
      }
    });
    return watched;
  }
};

HalvexFilter HalvexFilter::new_filter() {
  return HalvexFilter(std::filesystem::path(kDefaultConfDir));
}

// Either internal file is enough to enable the filter, but the admin path list alone is not. The
// decision is made once, so a pattern file created later does not switch the filter on.
HalvexFilter::HalvexFilter(std::filesystem::path conf_dir) : state_(std::make_unique<State>()) {
  state_->dir = std::move(conf_dir);
  const bool admin = regular_file_exists(state_->dir / kAdminFile);
  const bool internal = regular_file_exists(state_->dir / kInternalFile) ||
                        regular_file_exists(state_->dir / kInternalOptimizedFile);
  state_->enabled = admin || internal;
  if (!state_->enabled) {
    QV_DEBUG(kTarget, "HalvexFilter disabled: no filter files found");
  } else {
    QV_DEBUG(kTarget, "HalvexFilter enabled: admin_pattern={}, internal_pattern={}", admin,
             internal);
  }
}

// The move operations and the destructor are defined here because unique_ptr needs the complete
// State to delete it.
HalvexFilter::HalvexFilter(HalvexFilter&&) noexcept = default;
HalvexFilter& HalvexFilter::operator=(HalvexFilter&&) noexcept = default;
HalvexFilter::~HalvexFilter() = default;

// A moved-from filter has no state and reports itself disabled, so check on it returns kScan.
bool HalvexFilter::enabled() const { return state_ && state_->enabled; }

// The first list that matches decides the code. The watched globs soften only the internal
// pattern; a path excluded by an admin list stays excluded even if it is watched.
std::uint8_t HalvexFilter::check(std::string_view path) const {
  if (!enabled()) return kScan;
  // Constness does not pass through unique_ptr, which lets this const method fill the lists on
  // first use.
  State& s = *state_;
  if (const auto& admin = s.get_admin_pattern(); admin && admin->search(path)) {
    QV_TRACE(kTarget, "File ignored by admin pattern: {}", path);
    return kAdminPattern;
  }
  if (const auto& tree = s.get_admin_paths(); !tree.empty() && tree.covers(path)) {
    QV_TRACE(kTarget, "File ignored by admin path: {}", path);
    return kAdminPath;
  }
  if (const auto& internal = s.get_internal_pattern(); internal && internal->search(path)) {
    // Reached only after an internal match, so the watched list and base directories stay unread
    // until one occurs.
    if (s.get_watched_patterns().matches(path)) {
      QV_TRACE(kTarget, "File matches internal pattern but is watched, scanning: {}", path);
      return kInternalButWatched;
    }
    QV_TRACE(kTarget, "File ignored by internal pattern: {}", path);
    return kInternalPattern;
  }
  return kScan;
}

}  // namespace filters::halvex
