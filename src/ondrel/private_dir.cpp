/*
 * Puts the POSIX and Windows ways of making a private folder behind one call. Only the POSIX
 * branch sets a mode itself, and only on the last folder.
 */
#include "ondrel/private_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/files.h"

namespace ondrel {

namespace fs = std::filesystem;

fs::path make_private_dir(const fs::path& path) {
  std::error_code ec;
#ifdef _WIN32
  fs::create_directories(path, ec);
  if (ec) throw platform::FileError("could not create folder", ec.value());
  if (!fs::is_directory(path, ec)) throw platform::FileError("could not create folder", EEXIST);
#else
  // The parents are made first, with ordinary permissions, so that mkdir below creates just the
  // final folder and only that folder gets 0700.
  fs::path parent = path.parent_path();
  if (!parent.empty() && !fs::is_directory(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) throw platform::FileError("could not create folder", ec.value());
  }
  // If another process creates the folder first, mkdir fails with EEXIST and the directory check
  // below decides whether that is acceptable.
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    if (err != EEXIST) throw platform::FileError("could not create folder", err);
    // "Already exists" is accepted only for a folder; a file in the way is an error.
    if (!fs::is_directory(path, ec)) throw platform::FileError("could not create folder", EEXIST);
  }
#endif
  return path;
}

}  // namespace ondrel
