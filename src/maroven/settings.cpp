/*
 * Keeps the app's per-user folder and what lives in it. It picks that folder from an override
 * variable or the OS default, and moves settings and the hash cache once out of an older folder.
 * It reads and writes settings.json and cache.json, and vets a folder the user picks before it
 * becomes a sync root. Reads reject anything malformed by returning nothing or an empty map rather
 * than throwing, while save refuses settings that fail validate. prepare_app_dir is built from
 * load, save, load_cache, save_cache and wipe, so they all share one file layout.
 */
#include "maroven/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "platform/files.h"
#include "platform/text.h"

namespace maroven {
namespace {

// Each pattern is compiled once, on first use. C++ makes the first initialisation of a
// function-local static thread-safe, so callers on any thread share one object.
const platform::Pattern& firm_id_re() {
  static const platform::Pattern p(FIRM_ID_RE);
  return p;
}
const platform::Pattern& server_url_re() {
  static const platform::Pattern p(SERVER_URL_RE);
  return p;
}
const platform::Pattern& email_re() {
  static const platform::Pattern p(EMAIL_RE);
  return p;
}
const platform::Pattern& label_re() {
  static const platform::Pattern p(LABEL_RE);
  return p;
}

// An unset variable and one set to the empty string both give the empty string, so callers treat
// them alike.
std::string env_value(const EnvMap& env, const char* name) {
  return platform::env_get(env, name).value_or("");
}

// mac_win is the folder name on macOS and Windows, and other is the name on Linux and any other
// kind. Windows prefers APPDATA and Linux prefers XDG_CONFIG_HOME, each falling back to a folder
// under home when the variable is empty: on Linux with XDG_CONFIG_HOME unset, home /home/u and
// other "app", the result is /home/u/.config/app.
fs::path os_dir(const EnvMap& env, OsKind os, const fs::path& home, const std::string& mac_win,
                const std::string& other) {
  switch (os) {
    case OsKind::MacOS:
      return home / "Library" / "Application Support" / mac_win;
    case OsKind::Windows: {
      std::string appdata = env_value(env, "APPDATA");
      if (!appdata.empty()) return fs::path(appdata) / mac_win;
      return home / "AppData" / "Roaming" / mac_win;
    }
    case OsKind::Linux:
    default: {
      std::string xdg = env_value(env, "XDG_CONFIG_HOME");
      return (xdg.empty() ? home / ".config" : fs::path(xdg)) / other;
    }
  }
}

// True when `inner` is `outer` or lies below it, comparing whole path components.
bool is_within(const fs::path& inner, const fs::path& outer) {
  // Compares whole components: /a/b/c is within /a/b, but /a/bc is not, because "bc" differs from
  // "b". When inner runs out first, as /a against /a/b, the result is false.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Absolute, links followed, "." and ".." removed; the path need not exist.
fs::path resolve_loose(const fs::path& p) {
  // On any error it falls back to a lexical cleanup that follows no links, so the result can
  // differ from a resolved path when a link is involved.
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) return fs::absolute(p).lexically_normal();
  return r;
}

// Errors are absorbed through ec: a folder that still holds entries, or that cannot be read, is
// left in place.
void remove_dir_if_empty(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec) && fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
}

// A locale-free test, so the bytes of a multi-byte UTF-8 character never count as letters or
// digits.
bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// lstat examines the entry itself, so a symbolic link to a folder still reports as a link; a
// missing path gives false.
bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

bool is_firm_id(const std::string& text) { return firm_id_re().full_match(text); }
// The length cap is checked first, so an overlong string never reaches the pattern.
bool is_server_url(const std::string& text) {
  return text.size() <= 200 && server_url_re().full_match(text);
}
bool is_email(const std::string& text) { return email_re().full_match(text); }
bool is_label(const std::string& text) { return text != ".." && label_re().full_match(text); }

// An empty message picks a default sentence by reason. Any other reason, not_a_folder included,
// gets the sentence asking for an existing folder.
FolderError::FolderError(const std::string& reason, const std::string& message)
    : platform::Error(reason, [&]() -> std::string {
        if (!message.empty()) return message;
        if (reason == "too_broad")
          return "That folder is too broad. Pick the folder that holds your matters, not your "
                 "whole home folder or drive.";
        if (reason == "nested")
          return "That folder overlaps one you already chose. Pick folders that are not inside "
                 "each other.";
        if (reason == "duplicate") return "You already chose that folder.";
        return "Pick a folder that exists on this computer.";
      }()) {}

// Decided at compile time; any platform other than Apple or Windows counts as Linux.
OsKind current_os() {
#if defined(__APPLE__)
  return OsKind::MacOS;
#elif defined(_WIN32)
  return OsKind::Windows;
#else
  return OsKind::Linux;
#endif
}

fs::path user_home() { return platform::home_dir(platform::process_environ()); }

// Precedence is the current override variable, then the older override variable, then the OS
// default. An override is returned as given, without being resolved.
fs::path app_dir(const EnvMap& env, OsKind os, const fs::path& home) {
  if (auto v = env_value(env, ENV_HOME); !v.empty()) return v;
  if (auto v = env_value(env, LEGACY_ENV_HOME); !v.empty()) return v;
  return os_dir(env, os, home, "Maroven", "maroven");
}

fs::path app_dir() { return app_dir(platform::process_environ(), current_os(), user_home()); }

// No older folder is offered when either override is set, so pointing the app at a folder of one's
// own never triggers a move.
std::optional<fs::path> legacy_app_dir(const EnvMap& env, OsKind os, const fs::path& home) {
  if (!env_value(env, ENV_HOME).empty() || !env_value(env, LEGACY_ENV_HOME).empty())
    return std::nullopt;
  return os_dir(env, os, home, LEGACY_DIR_NAME, "halvorne");
}

// Nothing moves when there is no older folder or both resolve to one place. If the target already
// has settings, the older files are wiped only when their settings are identical, so differing
// settings are never lost.
fs::path prepare_app_dir(const EnvMap& env, OsKind os, const fs::path& home) {
  fs::path target = app_dir(env, os, home);
  try {
    auto legacy = legacy_app_dir(env, os, home);
    if (!legacy || resolve_loose(*legacy) == resolve_loose(target)) return target;
    auto current = load(target);
    auto old = load(*legacy);
    if (current) {
      if (old && *old == *current) {
        wipe(*legacy);
        remove_dir_if_empty(*legacy);
      }
      return target;
    }
    // Without settings in the older folder there is nothing to move, and an older folder that is a
    // link is left alone.
    if (!old) return target;
    if (is_link(*legacy)) return target;
    // The cache is written before the settings. A stop between the two leaves the target without
    // settings, so the next start tries the move again instead of treating it as done.
    platform::Json files = load_cache(*legacy);
    if (!files.empty()) save_cache(target, files);
    save(target, *old);
    // The reload proves the copy reads back equal before the older files go. On a mismatch the
    // target's copies are removed and the older folder keeps its files.
    if (load(target) == old) {
      wipe(*legacy);
      remove_dir_if_empty(*legacy);
    } else {
      wipe(target);
    }
  } catch (...) {
    // The move is best effort: the worst case is that nothing moved and the app starts on
    // the sign-up page with the old folder intact.
  }
  return target;
}

fs::path prepare_app_dir() { return prepare_app_dir(platform::process_environ(), current_os(), user_home()); }

std::vector<std::string> validate(const Settings& s) {
  std::vector<std::string> problems;
  if (!is_firm_id(s.firm_id)) problems.push_back("firm_id");
  if (!is_server_url(s.server_url)) problems.push_back("server_url");
  if (!is_email(s.email) || platform::to_lower(platform::trim(s.email)) != s.email)
    problems.push_back("email");
  std::set<std::string> labels, paths;
  for (const Folder& f : s.folders) {
    if (!is_label(f.label)) problems.push_back("folder label: \"" + f.label + "\"");
    if (!fs::path(f.path).is_absolute()) problems.push_back("folder path");
    if (!labels.insert(f.label).second) problems.push_back("duplicate label");
    if (!paths.insert(f.path).second) problems.push_back("duplicate path");
  }
  return problems;
}

std::string settings_text(const Settings& s) {
  platform::OrderedJson folders = platform::OrderedJson::array();
  for (const Folder& f : s.folders) folders.push_back({{"label", f.label}, {"path", f.path}});
  platform::OrderedJson doc = {{"schema_version", SCHEMA_VERSION},
                               {"firm_id", s.firm_id},
                               {"server_url", s.server_url},
                               {"email", s.email},
                               {"folders", std::move(folders)}};
  return platform::dump_json(doc, platform::pretty2_ascii());
}

fs::path save(const fs::path& directory, const Settings& settings) {
  // The check runs before the file is touched, so invalid settings never reach disk.
  if (!validate(settings).empty()) throw std::invalid_argument("invalid settings");
  fs::path target = directory / SETTINGS_FILE;
  platform::write_private_atomic(target, settings_text(settings));
  return target;
}

// Strict reading: exactly the five known keys, a matching schema version, and each folder with
// exactly label and path. The file is read with a 16 MiB cap. Anything else, or any exception,
// gives nothing, so callers see only settings that pass validate.
std::optional<Settings> load(const fs::path& directory) {
  try {
    auto text = platform::read_file(directory / SETTINGS_FILE, 16 * 1024 * 1024);
    if (!text) return std::nullopt;
    auto doc = platform::parse_json(*text);
    if (!doc || !doc->is_object() || doc->size() != 5) return std::nullopt;
    for (const char* key : {"schema_version", "firm_id", "server_url", "email", "folders"})
      if (!doc->contains(key)) return std::nullopt;
    if (platform::get_int(*doc, "schema_version") != SCHEMA_VERSION) return std::nullopt;
    auto firm_id = platform::get_string(*doc, "firm_id");
    auto server_url = platform::get_string(*doc, "server_url");
    auto email = platform::get_string(*doc, "email");
    if (!firm_id || !server_url || !email) return std::nullopt;
    const auto& folders = (*doc)["folders"];
    if (!folders.is_array()) return std::nullopt;
    Settings s{*firm_id, *server_url, *email, {}};
    for (const auto& f : folders) {
      if (!f.is_object() || f.size() != 2) return std::nullopt;
      auto label = platform::get_string(f, "label");
      auto path = platform::get_string(f, "path");
      if (!label || !path) return std::nullopt;
      s.folders.push_back({*label, *path});
    }
    if (!validate(s).empty()) return std::nullopt;
    return s;
  } catch (...) {
    return std::nullopt;
  }
}

// Returns only the inner files map. A missing file, a different schema version, a non-object files
// entry or any exception gives an empty map.
platform::Json load_cache(const fs::path& directory) {
  try {
    auto text = platform::read_file(directory / CACHE_FILE, 1ULL << 31);
    if (!text) return platform::Json::object();
    auto doc = platform::parse_json(*text);
    if (!doc || !doc->is_object()) return platform::Json::object();
    if (platform::get_int(*doc, "schema_version") != SCHEMA_VERSION) return platform::Json::object();
    auto it = doc->find("files");
    if (it == doc->end() || !it->is_object()) return platform::Json::object();
    return std::move(*it);
  } catch (...) {
    return platform::Json::object();
  }
}

void save_cache(const fs::path& directory, const platform::Json& files) {
  // Wraps the map with the schema version that load_cache checks when reading it back.
  platform::OrderedJson doc = {{"schema_version", SCHEMA_VERSION}, {"files", files}};
  platform::write_private_atomic(directory / CACHE_FILE, platform::dump_json(doc));
}

// Removes the two files only; the folder itself stays, and prepare_app_dir removes it separately
// once it is empty.
void wipe(const fs::path& directory) {
  platform::remove_file(directory / SETTINGS_FILE);
  platform::remove_file(directory / CACHE_FILE);
}

std::string make_label(const std::string& name, const std::vector<Folder>& folders) {
  // Each character (a UTF-8 sequence, or a lone byte that is not one) outside the allowed
  // ASCII set becomes one underscore.
  std::string label;
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    size_t len = 1;
    // A lead byte of 0xC0 or above announces 2, 3 or 4 bytes. The run counts as one character only
    // when every continuation byte (10xxxxxx) is present; otherwise only the lead byte is
    // consumed. For "Café" the two bytes of é become one underscore, giving "Caf_".
    if (c >= 0xC0) {
      size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      size_t k = 1;
      while (k < want && i + k < name.size() &&
             (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80)
        ++k;
      if (k == want) len = want;
    }
    bool ok = len == 1 && (ascii_alnum(c) || c == ' ' || c == '_' || c == '.' || c == '-');
    label += ok ? static_cast<char>(c) : '_';
    i += len;
  }
  // A label must start with an ASCII letter or digit, so leading characters that are not one are
  // dropped. Then at most 60 characters are kept and trailing spaces are trimmed: "__ Notes "
  // becomes "Notes".
  size_t start = 0;
  while (start < label.size() && !ascii_alnum(static_cast<unsigned char>(label[start]))) ++start;
  label = label.substr(start, 60);
  while (!label.empty() && label.back() == ' ') label.pop_back();
  // A name with nothing usable left, such as one made only of non-ASCII characters, becomes
  // "Folder".
  if (label.empty()) label = "Folder";
  std::set<std::string> taken;
  for (const Folder& f : folders) taken.insert(f.label);
  if (!taken.count(label)) return label;
  // Numbering starts at 2: with "Notes" and "Notes-2" taken, the result is "Notes-3".
  for (long n = 2;; ++n) {
    std::string candidate = label + "-" + std::to_string(n);
    if (!taken.count(candidate)) return candidate;
  }
}

// Checks run in order: an absolute, existing directory (links followed), then breadth, then
// overlap with each folder already chosen. "too_broad" covers the file system root and any folder
// that is the home folder or contains it.
Folder check_folder(const std::string& path, const std::vector<Folder>& folders,
                    const std::optional<fs::path>& home) {
  if (path.empty() || !fs::path(path).is_absolute()) throw FolderError("not_a_folder");
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec || !fs::is_directory(resolved, ec) || ec) throw FolderError("not_a_folder");
  fs::path home_resolved = resolve_loose(home ? *home : user_home());
  if (resolved == resolved.root_path() || is_within(home_resolved, resolved))
    throw FolderError("too_broad");
  for (const Folder& f : folders) {
    fs::path chosen = resolve_loose(f.path);
    if (chosen == resolved) throw FolderError("duplicate");
    // Nesting is refused both ways: a new folder inside a chosen one, and one that contains a
    // chosen one.
    if (is_within(resolved, chosen) || is_within(chosen, resolved)) throw FolderError("nested");
  }
  // The label comes from the resolved path, so a link contributes its target's name, not the name
  // typed.
  std::string label = make_label(resolved.filename().string(), folders);
  if (!is_label(label)) throw FolderError("not_a_folder");
  return Folder{label, resolved.string()};
}

}  // namespace maroven
