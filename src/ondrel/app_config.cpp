/*
 * Resolves the library's folders from the platform, the mode and environment overrides, then
 * reads, validates and writes the JSON settings and setup files kept there. Settings pass through
 * read_json_object, validate_settings and check_valid; save_settings and env_from_settings both
 * validate first, so an invalid document is neither written nor exported. Every lookup takes its
 * environment as an argument and re-reads its file on each call, and each override chain tries an
 * explicit variable first, then the settings, then a built-in default.
 */
#include "ondrel/app_config.h"

#include <system_error>

#include "ondrel/config_text.h"
#include "platform/files.h"
#include "platform/text.h"

#ifndef ONDREL_DEFAULT_CLIENT_ID
// The development application id; packaged builds pass their own with -DONDREL_DEFAULT_CLIENT_ID.
#define ONDREL_DEFAULT_CLIENT_ID "3f1c7a52-6b0e-4d8a-9c21-5e7d4b9a0f63"
#endif

namespace ondrel {

using platform::Environ;
using platform::OrderedJson;

const std::string_view DEFAULT_CLIENT_ID = ONDREL_DEFAULT_CLIENT_ID;

namespace {

// Compiled once on first use and shared by every later validation.
const platform::Pattern& env_key_pattern() {
  static const platform::Pattern pattern("[A-Z][A-Z0-9_]*");
  return pattern;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr clamps to the string's length, so a prefix longer than s simply compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size check must come first: without it the subtraction wraps and substr throws
  // std::out_of_range.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Names a settings file may not export: they would load code into every program the process
// starts (LD_*, DYLD_*), change which programs run (PATH), send traffic through another host
// (*_PROXY) or trust other certificates (SSL_CERT_*), or move the library's own mode and
// folders, which only the real environment decides.
bool refused_env_key(std::string_view key) {
  std::string upper;
  // ASCII upper-casing lets the checks below match any case; e.g. "HTTPS_PROXY" and "NO_PROXY" are
  // refused by the suffix, while "PATHEXT" is allowed because only an exact "PATH" matches.
  for (char c : key) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return starts_with(upper, "LD_") || starts_with(upper, "DYLD_") || upper == "PATH" ||
         ends_with(upper, "_PROXY") || upper == "SSL_CERT_FILE" || upper == "SSL_CERT_DIR" ||
         upper == "ONDREL_MODE" || upper == "ONDREL_HOME";
}

bool is_integer(const OrderedJson& v) { return v.is_number_integer(); }  // also unsigned

bool non_empty_string(const OrderedJson& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

// A non-blank string value.
std::optional<std::string> usable_string(const OrderedJson& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  const std::string& s = it->get_ref<const std::string&>();
  // Whitespace-only counts as missing, but a usable value is returned untrimmed.
  if (platform::is_blank(s)) return std::nullopt;
  return s;
}

std::string single_quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// Reads a settings or setup file: std::nullopt when missing or blank; AppConfigError when it
// cannot be read, is not JSON or not an object. `kind` is "settings" or "setup".
std::optional<OrderedJson> read_json_object(const fs::path& path, const std::string& kind) {
  std::optional<std::string> text;
  try {
    text = read_config_text(path);
  } catch (const platform::FileError&) {
    // Read failures become AppConfigError with the path kept apart from the message, so the
    // message can be logged.
    throw AppConfigError("unreadable_file", "Cannot read " + kind + " file", path);
  }
  if (!text) return std::nullopt;
  // Text that is not valid UTF-8 is reported the same way as a file that cannot be read.
  if (!platform::valid_utf8(*text))
    throw AppConfigError("unreadable_file", "Cannot read " + kind + " file", path);
  std::string stripped = platform::trim(*text);
  // A file holding only whitespace counts as absent, the same as a missing file.
  if (stripped.empty()) return std::nullopt;
  std::optional<OrderedJson> doc = platform::parse_ordered_json(stripped);
  if (!doc) throw AppConfigError("invalid_json", "Invalid JSON in " + kind + " file", path);
  if (!doc->is_object()) {
    std::string title = kind;
    // Capitalises the first ASCII letter, so "settings" yields "Settings file does not contain a
    // JSON object".
    title[0] = static_cast<char>(title[0] - 'a' + 'A');
    throw AppConfigError("not_an_object", title + " file does not contain a JSON object", path);
  }
  return doc;
}

void check_valid(const Settings& settings) {
  std::vector<std::string> errors = validate_settings(settings);
  if (errors.empty()) return;
  std::string joined;
  for (const std::string& e : errors) {
    if (!joined.empty()) joined += "; ";
    joined += e;
  }
  // E.g. two problems become "env must be a dictionary; microsoft must be a dictionary" under
  // reason invalid_settings.
  throw AppConfigError("invalid_settings", joined);
}

}  // namespace

bool is_server_mode(const Environ& env) {
  std::optional<std::string> mode = platform::env_get(env, MODE_ENV);
  // Surrounding spaces and case are ignored, so " Server " turns server mode on.
  return mode && platform::ascii_lower(platform::trim(*mode)) == "server";
}

// Chosen at compile time from the build target, not detected while running.
std::string current_platform() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

AppDirs user_dirs(const Environ& env, const std::optional<std::string>& platform,
                  const std::optional<fs::path>& home) {
  const std::string plat = platform.value_or(current_platform());
  // Platforms are told by prefix, so "win32" and "windows" both pick the Windows layout.
  const bool windows = starts_with(plat, "win");
  const bool mac = starts_with(plat, "darwin");
  auto under = [](const fs::path& base) {
    return AppDirs{base / "config", base / "data", base / "cache", base / "logs"};
  };
  // ONDREL_HOME wins over server mode and every platform default, putting all four folders under
  // one base.
  if (auto base = platform::env_value(env, "ONDREL_HOME"))
    return under(platform::expand_user(*base, env));
  if (is_server_mode(env)) {
    if (windows) {
      fs::path program_data = platform::env_value(env, "ProgramData").value_or("C:\\ProgramData");
      return under(program_data / std::string(APP_NAME));
    }
    // Non-Windows server mode uses fixed system folders and never consults the home folder.
    return AppDirs{"/etc/ondrel", "/var/lib/ondrel", "/var/cache/ondrel", "/var/log/ondrel"};
  }
  // The home folder is only resolved here, after the ONDREL_HOME and server-mode branches have
  // returned.
  const fs::path h = home ? *home : platform::home_dir(env);
  if (mac) {
    fs::path support = h / "Library" / "Application Support" / std::string(APP_NAME);
    // On macOS configuration and data share one Application Support folder.
    return AppDirs{support, support, h / "Library" / "Caches" / std::string(APP_NAME),
                   h / "Library" / "Logs" / std::string(APP_NAME)};
  }
  auto from_env = [&](std::string_view name, const fs::path& fallback) {
    std::optional<std::string> v = platform::env_value(env, name);
    return v ? fs::path(*v) : fallback;
  };
  if (windows) {
    fs::path roaming = from_env("APPDATA", h / "AppData" / "Roaming");
    fs::path local = from_env("LOCALAPPDATA", h / "AppData" / "Local");
    fs::path data = local / std::string(APP_NAME);
    // Configuration lives in the roaming profile while data, cache and logs share the local one.
    return AppDirs{roaming / std::string(APP_NAME), data, data / "Cache", data / "Logs"};
  }
  const std::string folder(APP_FOLDER_NAME);
  // E.g. on Linux with no XDG variables and home /home/a: config /home/a/.config/ondrel and logs
  // /home/a/.local/state/ondrel/log.
  return AppDirs{from_env("XDG_CONFIG_HOME", h / ".config") / folder,
                 from_env("XDG_DATA_HOME", h / ".local" / "share") / folder,
                 from_env("XDG_CACHE_HOME", h / ".cache") / folder,
                 from_env("XDG_STATE_HOME", h / ".local" / "state") / folder / "log"};
}

fs::path settings_path(const Environ& env) {
  if (auto p = platform::env_value(env, "ONDREL_CONFIG_FILE"))
    return platform::expand_user(*p, env);
  return user_dirs(env).config_dir / "settings.json";
}

fs::path setup_path(const Environ& env) {
  if (auto p = platform::env_value(env, "ONDREL_SETUP_FILE")) return platform::expand_user(*p, env);
  return user_dirs(env).config_dir / "setup.json";
}

Settings load_settings(const std::optional<fs::path>& path, const Environ& env) {
  fs::path p = path ? *path : settings_path(env);
  std::optional<OrderedJson> doc = read_json_object(p, "settings");
  // A missing or blank file yields an empty object; content is not validated here.
  return doc ? *doc : Settings::object();
}

std::vector<std::string> validate_settings(const Settings& settings) {
  std::vector<std::string> errors;
  // A non-object returns this single problem, since none of the key checks can run.
  if (!settings.is_object()) return {"settings must be a dictionary"};
  auto data_root_it = settings.find("data_root");
  if (data_root_it != settings.end() && !non_empty_string(*data_root_it))
    errors.push_back("data_root must be a non-empty string");
  auto env_it = settings.find("env");
  if (env_it != settings.end()) {
    if (!env_it->is_object()) {
      errors.push_back("env must be a dictionary");
    } else {
      for (auto it = env_it->begin(); it != env_it->end(); ++it) {
        const std::string& key = it.key();
        const OrderedJson& value = it.value();
        // Each key reports only its first failure: pattern, then refused name, then value type, so
        // "path" fails the pattern before the refusal check.
        if (!env_key_pattern().full_match(key)) {
          errors.push_back("env key " + single_quoted(key) + " must match ^[A-Z][A-Z0-9_]*$");
        } else if (refused_env_key(key)) {
          errors.push_back("env key " + single_quoted(key) + " is not allowed in settings");
        } else if (!value.is_string() && !value.is_boolean() && !is_integer(value)) {
          errors.push_back("env value for " + single_quoted(key) + " must be str, bool, or int");
        }
      }
      // Only checked when env is an object, since contains needs one.
      if (data_root_it != settings.end() && env_it->contains("ONDREL_DATA_ROOT"))
        errors.push_back("data_root present and env contains ONDREL_DATA_ROOT (ambiguous)");
    }
  }
  auto ms = settings.find("microsoft");
  if (ms != settings.end()) {
    if (!ms->is_object()) {
      errors.push_back("microsoft must be a dictionary");
    } else {
      for (const char* key : {"client_id", "tenant"}) {
        auto it = ms->find(key);
        if (it != ms->end() && !non_empty_string(*it))
          errors.push_back(std::string("microsoft.") + key + " must be a non-empty string");
      }
    }
  }
  return errors;
}

fs::path save_settings(const Settings& settings, const std::optional<fs::path>& path,
                       const Environ& env) {
  // Validation runs before any path is resolved or file touched, so an invalid document never
  // reaches disk.
  check_valid(settings);
  fs::path p = path ? *path : settings_path(env);
  platform::DumpOptions options = platform::pretty2_ascii();
  // Sorting keys means the document's own key order is not kept in the written file.
  options.sort_keys = true;
  std::string text = platform::dump_json(settings, options);
  text += '\n';
  // The parent folders get ordinary permissions: in server mode the configuration folder is
  // read by the service account, which an owner-only folder would lock out.
  platform::WriteOptions write;
  write.private_dir = false;
  write.file_mode = 0600;
  platform::write_private_atomic(p, text, write);
  return p;
}

fs::path pause_path(const Environ& env) {
  AppDirs dirs = user_dirs(env);
  return (is_server_mode(env) ? dirs.data_dir : dirs.config_dir) / "paused";
}

bool is_paused(const Environ& env) {
  std::error_code ec;
  // The error_code overload makes a failed check report false instead of throwing.
  return fs::exists(pause_path(env), ec);
}

std::optional<OrderedJson> load_setup(const std::optional<fs::path>& path, const Environ& env) {
  fs::path p = path ? *path : setup_path(env);
  std::optional<OrderedJson> doc = read_json_object(p, "setup");
  if (!doc) return std::nullopt;
  auto version = doc->find("schema_version");
  // A number equal to 1 (1 or 1.0); a boolean is not a number here.
  if (version == doc->end() || !version->is_number() ||
      version->get<double>() != static_cast<double>(SETUP_SCHEMA_VERSION))
    return std::nullopt;
  auto fail = [&](const std::string& what) {
    // fail throws, so after the first problem no later check runs; a non-object account never
    // reaches the username lookup.
    throw AppConfigError("invalid_setup", what + " in the setup file", p);
  };
  if (auto it = doc->find("mailbox"); it != doc->end() && !non_empty_string(*it))
    fail("mailbox must be a non-empty string");
  if (auto it = doc->find("account"); it != doc->end()) {
    if (!it->is_object()) fail("account must be a dictionary");
    if (auto u = it->find("username"); u != it->end() && !non_empty_string(*u))
      fail("account.username must be a non-empty string");
  }
  for (const char* key : {"local_folders", "imanage_libraries"}) {
    auto it = doc->find(key);
    if (it == doc->end()) continue;
    if (!it->is_array()) fail(std::string(key) + " must be a list");
    // An empty list passes; each entry must be a string.
    for (const auto& item : *it)
      if (!item.is_string()) fail(std::string(key) + " items must be strings");
  }
  return doc;
}

fs::path data_root(const std::optional<fs::path>& fallback, const Environ& env,
                   const Settings* settings) {
  // The variable wins without loading settings, so an invalid settings file cannot block it.
  if (auto p = platform::env_value(env, "ONDREL_DATA_ROOT")) return platform::expand_user(*p, env);
  Settings loaded;
  if (settings == nullptr) {
    // Loading only when no settings are passed; any AppConfigError from reading propagates.
    loaded = load_settings(std::nullopt, env);
    settings = &loaded;
  }
  if (settings->is_object()) {
    auto it = settings->find("data_root");
    if (it != settings->end()) {
      // A present but empty or non-string data_root throws instead of falling back.
      if (!non_empty_string(*it))
        throw AppConfigError("invalid_settings", "data_root must be a non-empty string");
      return platform::expand_user(it->get_ref<const std::string&>(), env);
    }
  }
  if (fallback) return platform::expand_user(fallback->string(), env);
  return user_dirs(env).data_dir / "runtime";
}

EnvExport env_from_settings(const Settings& settings, const Environ& env) {
  // Validation guarantees every env value is a string, boolean or integer and no refused name is
  // present, so the branches below cover every case.
  check_valid(settings);
  EnvExport out;
  if (auto it = settings.find("data_root"); it != settings.end())
    out.emplace_back("ONDREL_DATA_ROOT",
                     platform::expand_user(it->get_ref<const std::string&>(), env).string());
  if (auto e = settings.find("env"); e != settings.end()) {
    for (auto it = e->begin(); it != e->end(); ++it) {
      const OrderedJson& v = it.value();
      std::string text;
      if (v.is_boolean()) {
        text = v.get<bool>() ? "1" : "0";
      } else if (v.is_number_unsigned()) {
        text = std::to_string(v.get<uint64_t>());
      } else if (v.is_number_integer()) {
        text = std::to_string(v.get<int64_t>());
      } else {
        text = v.get<std::string>();
      }
      out.emplace_back(it.key(), std::move(text));
    }
  }
  return out;
}

EnvExport env_from_setup(const OrderedJson* setup, const MicrosoftApp& identity) {
  // The four identity variables come first and are exported even when setup is null.
  EnvExport out{{"OUTLOOK_POLL_CLIENT_ID", identity.client_id},
                {"ONDREL_MSAL_CLIENT_ID", identity.client_id},
                {"OUTLOOK_POLL_TENANT_ID", identity.tenant},
                {"ONDREL_MSAL_TENANT", identity.tenant}};
  if (setup == nullptr || !setup->is_object()) return out;
  // Delegated mode is set only when a setup object exists; mailbox and username are copied only
  // when they are strings, without further checks.
  out.emplace_back("OUTLOOK_POLL_AUTH_MODE", "delegated");
  if (auto it = setup->find("mailbox"); it != setup->end() && it->is_string())
    out.emplace_back("OUTLOOK_POLL_MAILBOX_EMAIL", it->get<std::string>());
  if (auto acc = setup->find("account"); acc != setup->end() && acc->is_object()) {
    if (auto u = acc->find("username"); u != acc->end() && u->is_string())
      out.emplace_back("OUTLOOK_POLL_USER_EMAIL", u->get<std::string>());
  }
  return out;
}

MicrosoftApp microsoft_app(const Environ& env, const Settings* settings) {
  Settings loaded;
  if (settings == nullptr) {
    loaded = load_settings(std::nullopt, env);
    settings = &loaded;
  }
  OrderedJson ms = OrderedJson::object();
  if (settings->is_object()) {
    auto it = settings->find("microsoft");
    // A microsoft entry that is not an object is ignored, so both values fall back to their
    // defaults.
    if (it != settings->end() && it->is_object()) ms = *it;
  }
  MicrosoftApp out;
  // The environment variable is taken as it is, ahead of any settings value.
  if (auto v = platform::env_value(env, "ONDREL_CLIENT_ID")) {
    out.client_id = *v;
  } else if (auto s = usable_string(ms, "client_id")) {
    out.client_id = *s;
  } else {
    out.client_id = std::string(DEFAULT_CLIENT_ID);
  }
  if (auto v = platform::env_value(env, "ONDREL_TENANT")) {
    out.tenant = *v;
  } else if (auto s = usable_string(ms, "tenant")) {
    out.tenant = *s;
  } else {
    out.tenant = std::string(DEFAULT_TENANT);
  }
  return out;
}

std::optional<OrderedJson> build_info(const fs::path& root) {
  // An empty root means no installation folder, so no file is read.
  if (root.empty()) return std::nullopt;
  try {
    std::optional<std::string> text = read_config_text(root / std::string(BUILD_INFO_NAME));
    if (!text || !platform::valid_utf8(*text) || platform::is_blank(*text)) return std::nullopt;
    std::optional<OrderedJson> doc = platform::parse_ordered_json(platform::trim(*text));
    if (!doc || !doc->is_object()) return std::nullopt;
    auto v = doc->find("version");
    if (v == doc->end() || !non_empty_string(*v)) return std::nullopt;
    return doc;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_frozen() {
#ifdef ONDREL_PACKAGED
  return true;
#else
  return false;
#endif
}

// A packaged build returns true without reading build information.
bool is_installed(const fs::path& root) { return is_frozen() || build_info(root).has_value(); }

std::string app_version(const fs::path& root) {
  std::optional<OrderedJson> info = build_info(root);
  if (!info) return "dev";
  // build_info has already checked that version is a non-empty string, so this lookup and
  // conversion cannot fail.
  return (*info)["version"].get<std::string>();
}

}  // namespace ondrel
