// File-system primitives every module writes through.
//
// write_private_atomic is the only way a module replaces a file: a uniquely named temporary
// file (".tmp-" + random + ".part", mode 0600) in the target's folder is written, flushed and
// forced to disk, renamed over the target, and the folder is forced to disk; on any failure the
// temporary file is removed and the old target is left as it was. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

namespace fs = std::filesystem;

// Thrown for an I/O failure; the message never holds the path.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& what, int err) : std::runtime_error(what), err_(err) {}
  int error_code() const noexcept { return err_; }

 private:
  int err_;
};

struct WriteOptions {
  // Create missing parent folders (0700) and set the target folder to 0700 on every write.
  bool private_dir = true;
  unsigned file_mode = 0600;
};

void write_private_atomic(const fs::path& target, std::string_view data,
                          const WriteOptions& options = {});

// Reads a whole regular file without following a final symbolic link. std::nullopt when the
// file is missing; throws FileError for other failures or when it exceeds max_bytes.
std::optional<std::string> read_file(const fs::path& path, uint64_t max_bytes = UINT64_MAX);

// Creates the folder and missing parents with mode 0700; sets the folder itself to 0700.
void make_private_dirs(const fs::path& dir);

// Forces a folder's entries to disk.
void fsync_dir(const fs::path& dir);

// Removes a file; false when it was already gone, FileError for other failures.
bool remove_file(const fs::path& path);

// Random lower-case alphanumeric characters for temporary names.
std::string random_name(size_t n);

}  // namespace platform
