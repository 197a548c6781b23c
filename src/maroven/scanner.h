// Finds, in one chosen folder, each file worth syncing, and plans uploads and deletes against
// the server's manifest for that folder. No network, no window; never logs a name or a path.
// The same folder and path rules as the firm server's store apply (protocol/folder_rules).
// Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace maroven {

struct LocalFile {
  std::string path;      // relative, "/"-joined, NFC: the file's key on the server and in the cache
  std::string abs_path;  // as the file system gives it
  int64_t size = 0;
  double mtime = 0;  // seconds since the epoch (mtime_ns / 1e9)
  int64_t mtime_ns = 0;
  bool operator==(const LocalFile&) const = default;
};

// The caller asked the scan to stop.
class Stopped : public std::runtime_error {
 public:
  Stopped() : std::runtime_error("stopped") {}
};

// The chosen folder does not exist, is not a directory, or cannot be listed.
class FolderMissing : public std::runtime_error {
 public:
  FolderMissing() : std::runtime_error("folder missing") {}
};

struct FolderStats {
  int64_t count = 0;
  int64_t total = 0;
};

struct Plan {
  std::vector<std::pair<LocalFile, std::string>> uploads;  // file and its SHA-256, in scan order
  std::vector<std::string> deletes;                        // relative paths, sorted
  platform::Json cache = platform::Json::object();         // the folder's new cache map
};

// One walk of a chosen folder: the files found (sorted by path), and the relative paths (NFC,
// sorted) of what the walk could not see: subfolders that could not be listed and entries whose
// status could not be read. A plan never deletes a server path at or beneath one of those.
struct ScanResult {
  std::vector<LocalFile> files;
  std::vector<std::string> unreadable;
};

using StopFn = std::function<bool()>;
using HashFn = std::function<std::string(const std::string& abs_path)>;

// The sync run should call scan_folder and pass its result to plan, so that a folder it could
// not read does not make the plan delete the server's copies. scan() gives the files alone.
ScanResult scan_folder(const std::string& folder, const std::set<std::string>& extensions,
                       int64_t max_file_bytes, const StopFn& should_stop = {});
std::vector<LocalFile> scan(const std::string& folder, const std::set<std::string>& extensions,
                            int64_t max_file_bytes, const StopFn& should_stop = {});
FolderStats folder_stats(const std::string& folder, const std::set<std::string>& extensions,
                         int64_t max_file_bytes);
// Lower-case hex SHA-256 of the file's bytes, read in 1 MiB pieces without following a final
// symbolic link. Throws platform::FileError when the file cannot be opened or read.
std::string hash_file(const std::string& abs_path);
// A hasher's platform::FileError leaves that file out of the uploads and the new cache; it
// still counts as present, so it is not deleted.
Plan plan(const ScanResult& scanned, const platform::Json& cache, const platform::Json& remote,
          const HashFn& hasher = hash_file);
Plan plan(const std::vector<LocalFile>& local, const platform::Json& cache,
          const platform::Json& remote, const HashFn& hasher = hash_file);

}  // namespace maroven
