// Where the library keeps its configuration, data, cache and logs, per operating system and
// mode; the per-user settings file; the first-run setup file; the data root; the environment
// exported from settings and setup; the Entra application used for sign-in; the build
// information and version of the running program.
//
// The library runs in per-user mode (a lawyer's computer or a development tree) or in server
// mode (ONDREL_MODE is "server"). Every operation that consults the environment takes a
// platform::Environ, by default a snapshot of the process environment taken at the call; none
// reads the process environment itself. Nothing here creates folders except save_settings
// (the settings file's parent folders). Nothing is cached: every call reads its file afresh,
// and the settings file is replaced atomically, so readers see the old or the new document.
// All functions are safe from any thread.
//
// Error messages never hold a path; AppConfigError::path() names the file for tools that show
// it to IT.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ondrel/install_root.h"
#include "platform/environ.h"
#include "platform/error.h"
#include "platform/json.h"

namespace ondrel {

namespace fs = std::filesystem;

inline constexpr std::string_view APP_NAME = "Ondrel";         // folder name on macOS, Windows
inline constexpr std::string_view APP_FOLDER_NAME = "ondrel";  // Linux, and server mode elsewhere
inline constexpr std::string_view MODE_ENV = "ONDREL_MODE";
inline constexpr std::string_view BUILD_INFO_NAME = "build_info.json";
inline constexpr std::string_view DEFAULT_TENANT = "organizations";
extern const std::string_view DEFAULT_CLIENT_ID;  // a GUID fixed at build time
inline constexpr int SETUP_SCHEMA_VERSION = 1;

struct AppDirs {
  fs::path config_dir;
  fs::path data_dir;
  fs::path cache_dir;
  fs::path log_dir;
  bool operator==(const AppDirs&) const = default;
};

// A settings document (a JSON object when valid); key order is the document's.
using Settings = platform::OrderedJson;
// Environment variables to export, in order.
using EnvExport = std::vector<std::pair<std::string, std::string>>;

struct MicrosoftApp {
  std::string client_id;
  std::string tenant;
  bool operator==(const MicrosoftApp&) const = default;
};

// The one error of this module. Reasons: "invalid_settings" (validation; the message joins
// every problem with "; "), "unreadable_file", "invalid_json", "not_an_object",
// "invalid_setup".
class AppConfigError : public platform::Error {
 public:
  AppConfigError(std::string reason, const std::string& message, fs::path path = {})
      : platform::Error(std::move(reason), message), path_(std::move(path)) {}
  // The file concerned, when there is one. For IT's tools; never for logs.
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ONDREL_MODE, trimmed and lower-cased, is "server".
bool is_server_mode(const platform::Environ& env = platform::process_environ());

// "linux", "darwin" or "win32": the running system, as user_dirs names platforms.
std::string current_platform();

// The four folders. `platform` defaults to current_platform() and is told by its beginning
// ("win", "darwin", anything else is Linux); `home` defaults to the user's home folder.
AppDirs user_dirs(const platform::Environ& env = platform::process_environ(),
                  const std::optional<std::string>& platform = std::nullopt,
                  const std::optional<fs::path>& home = std::nullopt);

// ONDREL_CONFIG_FILE when set ("~" expanded), else config_dir/"settings.json".
fs::path settings_path(const platform::Environ& env = platform::process_environ());
// ONDREL_SETUP_FILE when set ("~" expanded), else config_dir/"setup.json".
fs::path setup_path(const platform::Environ& env = platform::process_environ());

// The settings object; empty when the file is missing or blank. Does not validate the content.
Settings load_settings(const std::optional<fs::path>& path = std::nullopt,
                       const platform::Environ& env = platform::process_environ());

// Every problem, in document order; empty when valid.
std::vector<std::string> validate_settings(const Settings& settings);

// Validates, then writes the settings (2-space indent, sorted keys, ASCII with \u escapes, a
// final newline, mode 0600) atomically through platform::write_private_atomic, creating the
// parent folders. Returns the path written. File-system failures pass as platform::FileError.
fs::path save_settings(const Settings& settings, const std::optional<fs::path>& path = std::nullopt,
                       const platform::Environ& env = platform::process_environ());

// The pause flag: data_dir/"paused" in server mode (the configuration folder is read-only to
// the service there), else config_dir/"paused".
fs::path pause_path(const platform::Environ& env = platform::process_environ());
bool is_paused(const platform::Environ& env = platform::process_environ());

// The setup object, or std::nullopt when the file is missing, blank or of another schema.
std::optional<platform::OrderedJson> load_setup(
    const std::optional<fs::path>& path = std::nullopt,
    const platform::Environ& env = platform::process_environ());

// The data root: ONDREL_DATA_ROOT, else the settings' data_root (settings loaded when none are
// passed), else `fallback`, else data_dir/"runtime"; "~" expanded.
fs::path data_root(const std::optional<fs::path>& fallback = std::nullopt,
                   const platform::Environ& env = platform::process_environ(),
                   const Settings* settings = nullptr);

// Validates as save_settings does, then ONDREL_DATA_ROOT (from data_root, "~" expanded) and
// every env entry in document order; booleans "1"/"0", integers in decimal. Refuses names that
// would let a settings file load code into the process or redirect its traffic or folders.
EnvExport env_from_settings(const Settings& settings,
                            const platform::Environ& env = platform::process_environ());

// The sign-in and mailbox variables from a setup object (may be null) and the Entra app.
EnvExport env_from_setup(const platform::OrderedJson* setup, const MicrosoftApp& identity);

// client_id: ONDREL_CLIENT_ID, settings microsoft.client_id, DEFAULT_CLIENT_ID; tenant:
// ONDREL_TENANT, settings microsoft.tenant, "organizations". Blank candidates are skipped;
// values are returned untrimmed. Settings are loaded when none are passed.
MicrosoftApp microsoft_app(const platform::Environ& env = platform::process_environ(),
                           const Settings* settings = nullptr);

// The build information object of the installation root, or std::nullopt when it is missing,
// unreadable or has no non-empty string "version". Never throws.
std::optional<platform::OrderedJson> build_info(const fs::path& root = install_root());

// True in a packaged build (compiled with ONDREL_PACKAGED defined).
bool is_frozen();
bool is_installed(const fs::path& root = install_root());
// The build information's version, or "dev".
std::string app_version(const fs::path& root = install_root());

}  // namespace ondrel
