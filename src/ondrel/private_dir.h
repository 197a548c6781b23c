// Folders that only the running account can use.
//
// On POSIX a folder created here gets 0700 (less the umask); missing parents are created with
// ordinary permissions and a folder that already exists keeps the permissions it has. On
// Windows the folder inherits its parent's access list: an owner-only list would lock the
// service account out of folders that an elevated command-line run creates, and the installer
// already restricts the data folders. Safe from any thread.
#pragma once

#include <filesystem>

namespace ondrel {

// Creates `path` and any missing parents and returns `path`. An existing folder (or a symbolic
// link to one) is accepted as it is; any other failure, for example a file in the way, throws
// platform::FileError with the OS error number.
std::filesystem::path make_private_dir(const std::filesystem::path& path);

}  // namespace ondrel
