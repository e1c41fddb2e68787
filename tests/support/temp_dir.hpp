// A fresh directory under the system's temporary folder, removed with everything in it when
// the value goes out of scope.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes `content` to the file `rel` below the folder, making the folders on its way; returns
  // the file's path.
  std::filesystem::path write(std::string_view rel, std::string_view content) const;
  // A symbolic link `rel` below the folder (folders made) that points to `target`.
  void link(std::string_view rel, const std::filesystem::path& target) const;

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
