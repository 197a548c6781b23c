// The installation root of the running program: the folder that holds the library's own files
// (the build information file, the owner identity files).
//
// For a compiled program it is the folder above the executable's "bin" folder, found through
// the running executable's real path (/proc/self/exe on Linux): build/release/bin/ondrel has
// the root build/release, /opt/ondrel/bin/ondrel has /opt/ondrel. An executable that does not
// sit in a folder named "bin" has its own folder as the root. No environment variable moves the
// root, so a settings file or an inherited environment cannot redirect what is read from it;
// operations that read below the root take it as a parameter, so tests pass their own folder.
// Thread-safe: the root is worked out once per process.
#pragma once

#include <filesystem>

namespace ondrel {

// The root for an executable at `executable` (a real, absolute path).
std::filesystem::path install_root_of(const std::filesystem::path& executable);

// The root of the running program; an empty path when the executable's path cannot be found
// (then nothing is read from an installation root).
const std::filesystem::path& install_root();

}  // namespace ondrel
