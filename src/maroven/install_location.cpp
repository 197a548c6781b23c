/*
 * Finds the running macOS app bundle, decides whether it runs from a disk image or a translocated
 * copy, copies it into an Applications folder through an injected runner, and starts the copy.
 * bundle_path feeds needs_move; when that answers true, move_to_applications gives the
 * destination, which relaunch then opens with the link. Paths are tidied before they are compared,
 * so a trailing slash or a ".." does not defeat the folder checks. Each overload without arguments
 * only binds the process runner, the home folder or the writable check and calls the testable
 * form.
 */
#include "maroven/install_location.h"

#include <unistd.h>

#include <system_error>

#include "platform/environ.h"
#include "platform/text.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace maroven {
namespace {

// The name must be longer than the four characters of ".app", so a folder named just ".app" is not
// a bundle, while "Foo.APP" counts.
bool ends_with_app(const fs::path& p) {
  std::string name = platform::ascii_lower(p.filename().string());
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0;
}

// lexically_normal keeps a trailing separator ("/Applications/" stays "/Applications/"). Stripping
// it makes parent_path and equality agree with the constants. The root "/" keeps its one slash.
fs::path tidy(const fs::path& p) {
  fs::path n = p.lexically_normal();
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

fs::path user_applications(const fs::path& home) { return home / "Applications"; }

// Example: dest "/Applications/Maroven.app" with STAGING_SUFFIX gives
// "/Applications/Maroven.app.maroven-new", a sibling in the same folder as the destination.
fs::path beside(const fs::path& dest, const char* suffix) {
  return dest.parent_path() / (dest.filename().string() + suffix);
}

// Removes a leftover of an earlier attempt; a failure here is not the move's failure.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// symlink_status does not follow links, so a dangling link at the destination still counts as
// present. A lookup that sets an error answers false.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

// launch_failed picks the launch sentence; every other reason gets the copy sentence.
MoveError::MoveError(const std::string& reason)
    : platform::Error(reason, reason == "launch_failed" ? MOVE_LAUNCH_FAILED : MOVE_COPY_FAILED) {}

ProcessRunner process_runner() {
  return [](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    return platform::run_process(argv, timeout);
  };
}

// Search permission (X_OK) is needed as well as W_OK, because creating an entry in a folder
// requires both.
WritableFn default_writable() {
  return [](const fs::path& dir) {
    std::error_code ec;
    return fs::is_directory(dir, ec) && ::access(dir.c_str(), W_OK | X_OK) == 0;
  };
}

// Walks up from the executable's folder. For ".../Maroven.app/Contents/MacOS/maroven" it tests
// MacOS, then Contents, then Maroven.app, and returns that. The up == dir check stops at "/",
// whose parent is itself.
std::optional<fs::path> bundle_path(const fs::path& executable, bool on_macos, bool packaged) {
  if (!on_macos || !packaged) return std::nullopt;
  fs::path dir = tidy(executable).parent_path();
  while (!dir.empty()) {
    if (ends_with_app(dir)) return dir;
    fs::path up = dir.parent_path();
    if (up == dir) break;
    dir = up;
  }
  return std::nullopt;
}

std::optional<fs::path> bundle_path() {
#ifdef __APPLE__
  // The first call only reports the needed size; the second fills the buffer. The resize then
  // drops the terminator.
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  // A compiled program is always the packaged one; a build tree has no ".app" above it.
  return bundle_path(fs::path(buf), true, true);
#else
  return std::nullopt;
#endif
}

// A bundle directly inside /Applications or home/Applications never moves. Otherwise only a path
// starting with "/Volumes/" or containing "/AppTranslocation/" moves. Example:
// "/Volumes/Maroven/Maroven.app" moves, while "/Users/a/Downloads/Maroven.app" stays.
bool needs_move(const std::optional<fs::path>& bundle, const fs::path& home) {
  if (!bundle) return false;
  fs::path b = tidy(*bundle);
  fs::path parent = b.parent_path();
  if (parent == fs::path(SYSTEM_APPLICATIONS) || parent == tidy(user_applications(home)))
    return false;
  const std::string s = b.string();
  return s.rfind("/Volumes/", 0) == 0 || s.find("/AppTranslocation/") != std::string::npos;
}

bool needs_move(const std::optional<fs::path>& bundle) {
  return needs_move(bundle, platform::home_dir(platform::process_environ()));
}

// The copy goes to a staging name first, so an incomplete copy never sits under the final name.
fs::path move_to_applications(const fs::path& bundle, const ProcessRunner& run,
                              const fs::path& apps_dir, const fs::path& home,
                              const WritableFn& writable) {
  const fs::path source = tidy(bundle);
  std::optional<fs::path> staging;
  try {
    fs::path dir = apps_dir;
    // When apps_dir is not writable, the copy falls back to home/Applications, which is created if
    // missing; a failure there ends in copy_failed.
    if (!writable(dir)) {
      dir = user_applications(home);
      fs::create_directories(dir);
    }
    const fs::path dest = dir / source.filename();
    staging = beside(dest, STAGING_SUFFIX);
    // A staging folder left by an interrupted attempt is cleared first, so the copy starts from
    // nothing.
    remove_quietly(*staging);

    auto copied = run({COPY_TOOL, source.string(), staging->string()}, COPY_TIMEOUT);
    if (!copied.ok()) throw MoveError("copy_failed");

    if (!present(dest)) {
      fs::rename(*staging, dest);
      return dest;
    }
    // Swap in two renames; the older copy is only removed once the new one stands in its place.
    const fs::path previous = beside(dest, PREVIOUS_SUFFIX);
    remove_quietly(previous);
    // If this rename throws, the catch removes staging, and dest still holds the older copy.
    fs::rename(dest, previous);
    std::error_code ec;
    fs::rename(*staging, dest, ec);
    // The older copy is put back under its own name. The restore's own error is ignored, because
    // the move has already failed.
    if (ec) {
      std::error_code restore;
      fs::rename(previous, dest, restore);
      throw MoveError("copy_failed");
    }
    // A failure to remove the previous copy is ignored; the new copy already stands in place.
    remove_quietly(previous);
    return dest;
  } catch (const std::exception&) {
    // File-system errors, a failed or timed-out copy, or a copy tool that would not start.
    if (staging) remove_quietly(*staging);
    // This also catches the MoveError thrown above, so every failure ends as copy_failed, with
    // staging removed.
    throw MoveError("copy_failed");
  }
}

fs::path move_to_applications(const fs::path& bundle) {
  return move_to_applications(bundle, process_runner(), SYSTEM_APPLICATIONS,
                              platform::home_dir(platform::process_environ()), default_writable());
}

// "-n" asks open for a new instance even when one is running; everything after "--args" goes to
// the app as its arguments.
void relaunch(const fs::path& destination, const std::string& link, const ProcessRunner& run) {
  std::vector<std::string> argv = {LAUNCHER, "-n", destination.string()};
  if (!link.empty()) {
    argv.push_back("--args");
    argv.push_back(link);
  }
  try {
    // A non-zero exit, a time-out and a program that will not start all become launch_failed.
    if (run(argv, LAUNCH_TIMEOUT).ok()) return;
  } catch (const std::exception&) {
  }
  throw MoveError("launch_failed");
}

void relaunch(const fs::path& destination, const std::string& link) {
  relaunch(destination, link, process_runner());
}

}  // namespace maroven
