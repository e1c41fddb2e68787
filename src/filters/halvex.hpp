// The host product's exclusion lists (admin pattern, admin path list, internal pattern with
// its watched exceptions), read only and each loaded lazily on first need for the life of
// the filter. `check` is safe from many threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace filters::halvex {

inline constexpr std::string_view kDefaultConfDir =
    "/etc/sysconfig/halvexia/malware-filters-admin-conf";

// Codes of `check`; callers skip a file when one of the two low bits is set.
enum CheckCode : std::uint8_t {
  kScan = 0,
  kAdminPattern = 1,
  kAdminPath = 2,
  kInternalPattern = 3,
  kInternalButWatched = 4,
};

inline bool should_skip(std::uint8_t code) { return (code & 0x3) != 0; }

// Prefix tree over path components; a leaf covers its path and everything below it.
class PathTree {
 public:
  void add_path(std::string_view path);
  // True when a leaf covers `path` (whole components; empty and repeated '/' ignored).
  bool covers(std::string_view path) const;
  bool empty() const { return root_.children.empty(); }

 private:
  struct Node {
    bool leaf = false;
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  };
  Node root_;
};

class HalvexFilter {
 public:
  // Reads the lists under the host's default configuration folder.
  static HalvexFilter new_filter();
  // Reads the lists under `conf_dir` (the folder holding processed/ and admin/).
  explicit HalvexFilter(std::filesystem::path conf_dir);

  HalvexFilter(HalvexFilter&&) noexcept;
  HalvexFilter& operator=(HalvexFilter&&) noexcept;
  ~HalvexFilter();

  // Any of the three pattern files existed when the filter was built.
  bool enabled() const;

  // `path_text` is the path's text with invalid UTF-8 replaced by U+FFFD.
  std::uint8_t check(std::string_view path_text) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace filters::halvex
