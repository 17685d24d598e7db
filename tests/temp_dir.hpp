#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zulproxy::testing {

/// A fresh directory under the system's temporary directory, removed with
/// everything in it when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  /// The whole content of a file in the directory.
  std::string read(const std::string& name) const;
  /// The names of the regular files in the directory, sorted.
  std::vector<std::string> files() const;

 private:
  std::filesystem::path path_;
};

}  // namespace zulproxy::testing
