// The move out of the download disk image on macOS: finding the running app bundle, deciding
// whether it must move, copying it into an Applications folder with its signature intact
// (ditto), swapping it in place of an older copy, and starting the moved copy.
//
// The decisions are pure and the child processes go through an injected runner, so this module
// is compiled and tested on every system; only bundle_path() with no arguments looks at the
// running process. Call from the GUI thread before the window exists; the copy blocks (up to
// five minutes). Paths never reach a log line or an error message.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"

namespace maroven {

namespace fs = std::filesystem;

inline constexpr const char* SYSTEM_APPLICATIONS = "/Applications";
inline constexpr const char* STAGING_SUFFIX = ".maroven-new";
inline constexpr const char* PREVIOUS_SUFFIX = ".maroven-old";
inline constexpr const char* COPY_TOOL = "/usr/bin/ditto";
inline constexpr const char* LAUNCHER = "/usr/bin/open";
inline constexpr std::chrono::seconds COPY_TIMEOUT{300};
inline constexpr std::chrono::seconds LAUNCH_TIMEOUT{30};

inline constexpr const char* MOVE_COPY_FAILED =
    "Maroven could not be copied to the Applications folder. Drag Maroven to Applications in "
    "the disk image window instead.";
inline constexpr const char* MOVE_LAUNCH_FAILED =
    "Maroven was copied to Applications but did not start. Open it from the Applications "
    "folder.";

// reason "copy_failed" or "launch_failed", with the matching sentence above.
class MoveError : public platform::Error {
 public:
  explicit MoveError(const std::string& reason);
};

// Runs a child from an argument vector with a time-out (never through a shell). May throw
// platform::ProcessError when the program cannot be started.
using ProcessRunner = std::function<platform::ProcessResult(const std::vector<std::string>& argv,
                                                            std::chrono::milliseconds timeout)>;
ProcessRunner process_runner();  // platform::run_process

// Whether the process may create entries in a folder.
using WritableFn = std::function<bool(const fs::path& dir)>;
WritableFn default_writable();  // access(W_OK) on an existing folder

// The ".app" bundle that holds the executable (the nearest ancestor of its folder whose name
// ends in ".app", any case), or std::nullopt when not on macOS or not running as a packaged
// app. The no-argument form looks at the running process.
std::optional<fs::path> bundle_path(const fs::path& executable, bool on_macos, bool packaged);
std::optional<fs::path> bundle_path();

// True when the bundle runs from a disk image ("/Volumes/...") or a translocated copy, and
// does not already sit in /Applications or home/Applications.
bool needs_move(const std::optional<fs::path>& bundle, const fs::path& home);
bool needs_move(const std::optional<fs::path>& bundle);  // the user's home

// Copies the bundle into apps_dir (or home/Applications, created when missing, when apps_dir
// is not writable), replacing an older copy there, and returns the new bundle's path. An older
// copy survives any failure under its own name. Throws MoveError("copy_failed").
fs::path move_to_applications(const fs::path& bundle, const ProcessRunner& run,
                              const fs::path& apps_dir, const fs::path& home,
                              const WritableFn& writable);
fs::path move_to_applications(const fs::path& bundle);

// Starts the moved copy as a new instance, handing it the link when there is one (non-empty).
// Throws MoveError("launch_failed").
void relaunch(const fs::path& destination, const std::string& link, const ProcessRunner& run);
void relaunch(const fs::path& destination, const std::string& link);

}  // namespace maroven
