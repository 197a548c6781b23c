// Everything the desktop app keeps on the lawyer's disk: the per-user app folder, the one-time
// move out of the former product's folder, settings.json, the hash cache (cache.json), the
// departed wipe, and the folder check with the label a folder gets on the server.
//
// No network, no window, no keys. No locks: every write is an atomic rename of a complete,
// synced temporary file, so readers never see a partial file. Safe from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/environ.h"
#include "platform/error.h"
#include "platform/json.h"

namespace maroven {

namespace fs = std::filesystem;

inline constexpr const char* ENV_HOME = "MAROVEN_HOME";
inline constexpr const char* LEGACY_ENV_HOME = "HALVORNE_HOME";
inline constexpr const char* LEGACY_DIR_NAME = "Halvorne";
inline constexpr int SCHEMA_VERSION = 1;
inline constexpr const char* SETTINGS_FILE = "settings.json";
inline constexpr const char* CACHE_FILE = "cache.json";

inline constexpr const char* FIRM_ID_RE = "firm_[0-9a-f]{24}";
inline constexpr const char* SERVER_URL_RE =
    "https://[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)*"
    "(?::[0-9]{1,5})?";
inline constexpr const char* EMAIL_RE = "[^@\\s]+@[^@\\s]+\\.[^@\\s]+";
inline constexpr const char* LABEL_RE = "[A-Za-z0-9][A-Za-z0-9 _.-]{0,63}";

bool is_firm_id(const std::string& text);
bool is_server_url(const std::string& text);  // pattern and at most 200 characters
bool is_email(const std::string& text);       // pattern only
bool is_label(const std::string& text);

struct Folder {
  std::string label;
  std::string path;
  bool operator==(const Folder&) const = default;
};

struct Settings {
  std::string firm_id;
  std::string server_url;
  std::string email;
  std::vector<Folder> folders;
  bool operator==(const Settings&) const = default;
};

class FolderError : public platform::Error {
 public:
  explicit FolderError(const std::string& reason, const std::string& message = {});
};

enum class OsKind { Linux, MacOS, Windows };
OsKind current_os();

using EnvMap = platform::Environ;
fs::path user_home();  // HOME, else the account's home folder

fs::path app_dir(const EnvMap& environ, OsKind os, const fs::path& home);
fs::path app_dir();
std::optional<fs::path> legacy_app_dir(const EnvMap& environ, OsKind os, const fs::path& home);
fs::path prepare_app_dir(const EnvMap& environ, OsKind os, const fs::path& home);
fs::path prepare_app_dir();

std::vector<std::string> validate(const Settings& settings);
fs::path save(const fs::path& directory, const Settings& settings);
std::optional<Settings> load(const fs::path& directory);
platform::Json load_cache(const fs::path& directory);
void save_cache(const fs::path& directory, const platform::Json& files);
void wipe(const fs::path& directory);

// The exact text of settings.json for valid settings (two-space indent, pure ASCII).
std::string settings_text(const Settings& settings);

Folder check_folder(const std::string& path, const std::vector<Folder>& folders,
                    const std::optional<fs::path>& home = std::nullopt);
std::string make_label(const std::string& last_component, const std::vector<Folder>& folders);

}  // namespace maroven
