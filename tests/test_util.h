// Small helpers shared by the tests: a per-test temporary folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so after success tmpl holds the
    // name of the folder it created; on failure nothing is created and the constructor throws.
    std::string tmpl = (std::filesystem::temp_directory_path() / "mrv-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Owner rights are added back to the top folder before removal, and both calls report through
    // ec, so the destructor never throws even if removal fails.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
