/*
 * Checks app_config. It covers the server-mode switch, folder placement per platform and mode,
 * settings, setup and pause paths, settings loading, validation and saving, export of settings and
 * setup to environment pairs, data-root and Microsoft app resolution, build info and the install
 * root. Environments are passed as Environ maps, not read from the process. Files are made in
 * per-test temporary folders through slurp and spit, so tests share no state. config_error turns a
 * thrown AppConfigError into a value whose reason, message and path can be checked.
 */
#include "ondrel/app_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "test_util.h"

namespace fs = std::filesystem;
using ondrel::AppConfigError;
using ondrel::AppDirs;
using platform::Environ;
using platform::OrderedJson;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates parent folders first and writes in binary mode, so bytes such as an invalid UTF-8 byte
// reach the file unchanged.
void spit(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Dereferences the parse result, so the text must be valid JSON.
OrderedJson doc(const std::string& text) { return *platform::parse_ordered_json(text); }

// Equal as documents, whatever the key order.
std::string sorted(const OrderedJson& j) {
  // Compact output with sorted keys and ASCII escapes gives one canonical string per document, so
  // equal documents compare equal.
  return platform::dump_json(j, platform::compact_sorted_ascii());
}

// Runs fn, which must throw AppConfigError, and returns the error.
template <typename F>
AppConfigError config_error(F&& fn) {
  try {
    fn();
  } catch (const AppConfigError& e) {
    return e;
  }
  // Reached only if fn returned normally. The returned error has "none" as its reason and message.
  // Exceptions of other types are not caught.
  ADD_FAILURE() << "no AppConfigError";
  return AppConfigError("none", "none");
}

// Whitespace is trimmed and case ignored, but the whole value must be the word: "servers" is
// rejected. An unset variable means not server mode.
TEST(AppConfig, ServerModeIsTheTrimmedWordServerInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"server", true}, {"  SeRvEr \t", true}, {"servers", false}, {"desktop", false}, {"", false}};
  for (const auto& [value, want] : cases)
    EXPECT_EQ(ondrel::is_server_mode(Environ{{"ONDREL_MODE", value}}), want) << value;
  EXPECT_FALSE(ondrel::is_server_mode(Environ{}));
}

// ONDREL_HOME, with ~ expanded from HOME, outranks server mode. Blank variables count as unset:
// blank ProgramData falls back to C:\ProgramData and blank APPDATA to the home folder. macOS uses
// one folder for both config and data. XDG values are used literally, without expanding ~, and
// freebsd follows the linux rules.
TEST(AppConfig, FolderPlacementPerSystemAndMode) {
  struct Case {
    const char* label;
    Environ env;
    const char* platform;
    AppDirs want;
  };
  const fs::path h = "/home/ann";
  const Case cases[] = {
      {"home wins over server mode",
       {{"ONDREL_HOME", "~/ond"}, {"ONDREL_MODE", "server"}, {"HOME", "/home/ann"}},
       "linux",
       {"/home/ann/ond/config", "/home/ann/ond/data", "/home/ann/ond/cache", "/home/ann/ond/logs"}},
      {"server on linux",
       {{"ONDREL_MODE", "server"}},
       "linux",
       {"/etc/ondrel", "/var/lib/ondrel", "/var/cache/ondrel", "/var/log/ondrel"}},
      {"server on windows without ProgramData",
       {{"ONDREL_MODE", "server"}, {"ProgramData", "  "}},
       "win32",
       {"C:\\ProgramData/Ondrel/config", "C:\\ProgramData/Ondrel/data",
        "C:\\ProgramData/Ondrel/cache", "C:\\ProgramData/Ondrel/logs"}},
      {"server on windows with ProgramData",
       {{"ONDREL_MODE", "server"}, {"ProgramData", "D:\\PD"}},
       "win32",
       {"D:\\PD/Ondrel/config", "D:\\PD/Ondrel/data", "D:\\PD/Ondrel/cache", "D:\\PD/Ondrel/logs"}},
      {"macos",
       {},
       "darwin",
       {h / "Library/Application Support/Ondrel", h / "Library/Application Support/Ondrel",
        h / "Library/Caches/Ondrel", h / "Library/Logs/Ondrel"}},
      {"windows with blank APPDATA",
       {{"APPDATA", " "}, {"LOCALAPPDATA", "L:\\Local"}},
       "win32",
       {h / "AppData/Roaming/Ondrel", "L:\\Local/Ondrel", "L:\\Local/Ondrel/Cache",
        "L:\\Local/Ondrel/Logs"}},
      {"linux defaults and blank XDG",
       {{"XDG_CONFIG_HOME", "\t"}},
       "linux",
       {h / ".config/ondrel", h / ".local/share/ondrel", h / ".cache/ondrel",
        h / ".local/state/ondrel/log"}},
      {"linux XDG taken literally",
       {{"XDG_CONFIG_HOME", "~/c"},
        {"XDG_DATA_HOME", "/d"},
        {"XDG_CACHE_HOME", "/k"},
        {"XDG_STATE_HOME", "/s"}},
       "freebsd",
       {"~/c/ondrel", "/d/ondrel", "/k/ondrel", "/s/ondrel/log"}},
  };
  // The third argument is the home folder that the defaults are built on.
  for (const auto& c : cases) EXPECT_EQ(ondrel::user_dirs(c.env, c.platform, h), c.want) << c.label;
}

// Under ONDREL_HOME, settings and setup sit in config. The pause file moves from config to data in
// server mode. ONDREL_CONFIG_FILE has ~ expanded from HOME.
TEST(AppConfig, SettingsSetupAndPausePaths) {
  Environ env{{"HOME", "/home/ann"}, {"ONDREL_HOME", "/o"}};
  EXPECT_EQ(ondrel::settings_path(env), "/o/config/settings.json");
  EXPECT_EQ(ondrel::setup_path(env), "/o/config/setup.json");
  EXPECT_EQ(ondrel::pause_path(env), "/o/config/paused");
  env["ONDREL_MODE"] = "server";
  EXPECT_EQ(ondrel::pause_path(env), "/o/data/paused");
  env["ONDREL_CONFIG_FILE"] = "~/s.json";
  env["ONDREL_SETUP_FILE"] = "/etc/x/setup.json";
  EXPECT_EQ(ondrel::settings_path(env), "/home/ann/s.json");
  EXPECT_EQ(ondrel::setup_path(env), "/etc/x/setup.json");

  TempDir tmp;
  Environ local{{"ONDREL_HOME", tmp.path().string()}};
  // In server mode, is_paused looks in data/paused, so the file in config no longer counts.
  EXPECT_FALSE(ondrel::is_paused(local));
  spit(tmp.path() / "config" / "paused", "");
  EXPECT_TRUE(ondrel::is_paused(local));
  local["ONDREL_MODE"] = "server";
  EXPECT_FALSE(ondrel::is_paused(local));
}

// A missing or whitespace-only file loads as an empty object. Key order is kept and nothing is
// validated. Error messages carry no path; the path is available through path().
TEST(AppConfig, LoadSettingsReadsWithoutValidatingAndNamesNoPathInErrors) {
  TempDir tmp;
  Environ env{{"ONDREL_HOME", tmp.path().string()}};
  // A nullopt path falls back to settings_path(env).
  EXPECT_EQ(ondrel::load_settings(std::nullopt, env), OrderedJson::object());  // missing
  fs::path p = tmp.path() / "config" / "settings.json";
  spit(p, " \n\t");
  EXPECT_EQ(ondrel::load_settings(std::nullopt, env), OrderedJson::object());  // blank
  spit(p, "{\"env\": 5, \"z\": 1, \"a\": 2}");
  OrderedJson loaded = ondrel::load_settings(p, env);
  EXPECT_EQ(loaded.begin().key(), "env");  // document order kept
  EXPECT_EQ(loaded["env"], 5);             // no validation on load

  struct Case {
    const char* label;
    std::string content;
    const char* reason;
    const char* message;
  };
  // Invalid UTF-8 is reported as unreadable_file, not as invalid_json.
  const Case cases[] = {
      {"array", "[]", "not_an_object", "Settings file does not contain a JSON object"},
      {"bad json", "{\"a\": }", "invalid_json", "Invalid JSON in settings file"},
      {"bad utf-8", "{\"a\": \"\xff\"}", "unreadable_file", "Cannot read settings file"},
  };
  for (const auto& c : cases) {
    spit(p, c.content);
    AppConfigError e = config_error([&] { ondrel::load_settings(p, env); });
    EXPECT_EQ(e.reason(), c.reason) << c.label;
    EXPECT_EQ(e.message(), c.message) << c.label;
    EXPECT_EQ(e.path(), p) << c.label;
  }
  fs::remove(p);
  fs::create_directory(p);  // a folder in the file's place cannot be read
  EXPECT_EQ(config_error([&] { ondrel::load_settings(p, env); }).reason(), "unreadable_file");
}

// validate_settings returns every problem, in order, as a list of strings, and an empty list when
// the settings are valid. A whitespace-only but non-empty data_root or tenant passes, while ""
// fails. Unknown top-level keys are ignored. Env values must be strings, bools or ints, so 1.5,
// null, arrays and objects fail. The key pattern must match the whole key. Denied names are
// matched exactly, so PATHS passes, and ONDREL_DATA_ROOT passes when data_root is absent.
TEST(AppConfig, ValidationCollectsEveryProblemInOrder) {
  struct Case {
    const char* label;
    std::string settings;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"valid",
       R"({"data_root": " ", "env": {"A": "x", "B_1": true, "C": -3}, "microsoft": {"tenant": " "}, "other": [1]})",
       {}},
      {"not an object", "[1]", {"settings must be a dictionary"}},
      {"two env problems, one per entry",
       R"({"env": {"lower": 1, "OK": 1.5}})",
       {"env key 'lower' must match ^[A-Z][A-Z0-9_]*$",
        "env value for 'OK' must be str, bool, or int"}},
      {"key with something after its end",
       R"({"env": {"A\n": "x"}})",
       {"env key 'A\n' must match ^[A-Z][A-Z0-9_]*$"}},
      {"null and nested values",
       R"({"env": {"N": null, "L": [], "O": {}}})",
       {"env value for 'N' must be str, bool, or int",
        "env value for 'L' must be str, bool, or int",
        "env value for 'O' must be str, bool, or int"}},
      {"data root competes with env, even when equal",
       R"({"data_root": "/d", "env": {"ONDREL_DATA_ROOT": "/d"}})",
       {"data_root present and env contains ONDREL_DATA_ROOT (ambiguous)"}},
      {"wrong types everywhere",
       R"({"data_root": "", "env": [], "microsoft": "x"})",
       {"data_root must be a non-empty string", "env must be a dictionary",
        "microsoft must be a dictionary"}},
      {"microsoft fields",
       R"({"microsoft": {"client_id": "", "tenant": 3}})",
       {"microsoft.client_id must be a non-empty string",
        "microsoft.tenant must be a non-empty string"}},
      {"names that would load code, redirect traffic or move the library",
       R"({"env": {"LD_PRELOAD": "/x.so", "DYLD_INSERT_LIBRARIES": "x", "PATH": "/tmp", "HTTPS_PROXY": "h", "NO_PROXY": "*",
                   "SSL_CERT_FILE": "c", "SSL_CERT_DIR": "d", "ONDREL_MODE": "server", "ONDREL_HOME": "/h",
                   "PATHS": "fine", "ONDREL_DATA_ROOT": "/fine"}})",
       {"env key 'LD_PRELOAD' is not allowed in settings",
        "env key 'DYLD_INSERT_LIBRARIES' is not allowed in settings",
        "env key 'PATH' is not allowed in settings",
        "env key 'HTTPS_PROXY' is not allowed in settings",
        "env key 'NO_PROXY' is not allowed in settings",
        "env key 'SSL_CERT_FILE' is not allowed in settings",
        "env key 'SSL_CERT_DIR' is not allowed in settings",
        "env key 'ONDREL_MODE' is not allowed in settings",
        "env key 'ONDREL_HOME' is not allowed in settings"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ondrel::validate_settings(doc(c.settings)), c.want) << c.label;
}

TEST(AppConfig, SaveWritesExactBytesPrivatelyAndAtomically) {
  TempDir tmp;
  fs::path p = tmp.path() / "new" / "folder" / "settings.json";
  OrderedJson s = doc(
      R"({"microsoft": {"tenant": "t"}, "env": {"B": false, "A": 42}, "data_root": "/d\u00e9\ud83d\ude00", "x": [1.0, null, {}]})");
  EXPECT_EQ(ondrel::save_settings(s, p, Environ{}), p);
  EXPECT_EQ(slurp(p),
            "{\n"
            "  \"data_root\": \"/d\\u00e9\\ud83d\\ude00\",\n"
            "  \"env\": {\n"
            "    \"A\": 42,\n"
            "    \"B\": false\n"
            "  },\n"
            "  \"microsoft\": {\n"
            "    \"tenant\": \"t\"\n"
            "  },\n"
            "  \"x\": [\n"
            "    1.0,\n"
            "    null,\n"
            "    {}\n"
            "  ]\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Only the owner can read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(p.parent_path()))
    names.push_back(e.path().filename());
  // No other file is left in the folder, such as a temporary file from the write.
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
  EXPECT_EQ(sorted(ondrel::load_settings(p, Environ{})), sorted(s));

  // Invalid settings are refused with every problem, and the file stays as it was.
  AppConfigError e = config_error([&] {
    // The problems are joined with "; " in validation order, and the existing file is not touched.
    ondrel::save_settings(doc(R"({"data_root": 1, "env": {"PATH": "/x"}})"), p, Environ{});
  });
  EXPECT_EQ(e.reason(), "invalid_settings");
  EXPECT_EQ(e.message(),
            "data_root must be a non-empty string; env key 'PATH' is not allowed in settings");
  EXPECT_EQ(sorted(ondrel::load_settings(p, Environ{})), sorted(s));

  // Without a path the settings land where settings_path says.
  Environ env{{"ONDREL_CONFIG_FILE", (tmp.path() / "via-env.json").string()}};
  EXPECT_EQ(ondrel::save_settings(OrderedJson::object(), std::nullopt, env),
            tmp.path() / "via-env.json");
  EXPECT_EQ(slurp(tmp.path() / "via-env.json"), "{}\n");
}

// ONDREL_DATA_ROOT comes first, with ~ expanded, followed by env entries in document order. Bools
// become "1" or "0", ints are written in decimal up to the largest 64-bit unsigned value, and
// strings stay exactly as they are.
TEST(AppConfig, SettingsExportInDocumentOrder) {
  Environ env{{"HOME", "/home/ann"}};
  auto out = ondrel::env_from_settings(
      doc(R"({"env": {"Z": true, "Y": false, "X": 0, "W": 42, "V": "as is ", "U": 18446744073709551615}, "data_root": "~/data"})"),
      env);
  ondrel::EnvExport want{{"ONDREL_DATA_ROOT", "/home/ann/data"},
                         {"Z", "1"},
                         {"Y", "0"},
                         {"X", "0"},
                         {"W", "42"},
                         {"V", "as is "},
                         {"U", "18446744073709551615"}};
  EXPECT_EQ(out, want);
  AppConfigError e = config_error([&] {
    ondrel::env_from_settings(
        doc(R"({"data_root": "/d", "env": {"ONDREL_DATA_ROOT": "/d", "bad": 1}})"), env);
  });
  // The per-entry key problem is listed before the ambiguity problem.
  EXPECT_EQ(e.message(),
            "env key 'bad' must match ^[A-Z][A-Z0-9_]*$; data_root present and env contains "
            "ONDREL_DATA_ROOT (ambiguous)");
  // Empty settings export nothing.
  EXPECT_EQ(ondrel::env_from_settings(OrderedJson::object(), env), ondrel::EnvExport{});
}

// A missing or blank setup file, or one whose schema_version is not the number 1 (1.0 counts), is
// ignored and returns nullopt even when its fields are invalid. For version 1, only the first
// problem is reported, with reason invalid_setup; mailbox is checked before account.
TEST(AppConfig, SetupFileSchemaAndFieldChecks) {
  TempDir tmp;
  fs::path p = tmp.path() / "setup.json";
  Environ env;
  EXPECT_EQ(ondrel::load_setup(p, env), std::nullopt);  // missing
  spit(p, "  ");
  EXPECT_EQ(ondrel::load_setup(p, env), std::nullopt);  // blank
  const char* ignored[] = {R"({"schema_version": 2, "mailbox": ""})", R"({"mailbox": ""})",
                           R"({"schema_version": true, "mailbox": ""})",
                           R"({"schema_version": "1", "mailbox": ""})"};
  for (const char* text : ignored) {
    spit(p, text);
    EXPECT_EQ(ondrel::load_setup(p, env), std::nullopt) << text;
  }
  spit(
      p,
      R"({"schema_version": 1.0, "mailbox": "m@example.com", "account": {"username": "u@example.com"}, "local_folders": ["a"], "imanage_libraries": []})");
  auto setup = ondrel::load_setup(p, env);
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ((*setup)["mailbox"], "m@example.com");

  const std::pair<const char*, const char*> bad[] = {
      {R"({"schema_version": 1, "mailbox": ""})",
       "mailbox must be a non-empty string in the setup file"},
      {R"({"schema_version": 1, "account": []})", "account must be a dictionary in the setup file"},
      {R"({"schema_version": 1, "account": {"username": 5}})",
       "account.username must be a non-empty string in the setup file"},
      {R"({"schema_version": 1, "local_folders": "a"})",
       "local_folders must be a list in the setup file"},
      {R"({"schema_version": 1, "local_folders": ["a", 1]})",
       "local_folders items must be strings in the setup file"},
      {R"({"schema_version": 1, "imanage_libraries": {}})",
       "imanage_libraries must be a list in the setup file"},
      {R"({"schema_version": 1, "imanage_libraries": [null]})",
       "imanage_libraries items must be strings in the setup file"},
      {R"({"schema_version": 1, "mailbox": 3, "account": []})",
       "mailbox must be a non-empty string in the setup file"},
  };
  for (const auto& [text, message] : bad) {
    spit(p, text);
    AppConfigError e = config_error([&] { ondrel::load_setup(p, env); });
    EXPECT_EQ(e.message(), message) << text;
    EXPECT_EQ(e.reason(), "invalid_setup") << text;
  }
  spit(p, "[]");
  EXPECT_EQ(config_error([&] { ondrel::load_setup(p, env); }).message(),
            "Setup file does not contain a JSON object");
}

// Without setup, the client id and tenant are each exported under two names. Any account key, even
// an empty one, adds auth mode "delegated". The mailbox and then the user email are appended in
// this fixed order, whatever the key order in the document.
TEST(AppConfig, SetupExportAlwaysInTheSameOrder) {
  ondrel::MicrosoftApp app{"cid", "tid"};
  ondrel::EnvExport base{{"OUTLOOK_POLL_CLIENT_ID", "cid"},
                         {"ONDREL_MSAL_CLIENT_ID", "cid"},
                         {"OUTLOOK_POLL_TENANT_ID", "tid"},
                         {"ONDREL_MSAL_TENANT", "tid"}};
  EXPECT_EQ(ondrel::env_from_setup(nullptr, app), base);
  OrderedJson only_account = doc(R"({"schema_version": 1, "account": {}})");
  ondrel::EnvExport with_mode = base;
  with_mode.emplace_back("OUTLOOK_POLL_AUTH_MODE", "delegated");
  EXPECT_EQ(ondrel::env_from_setup(&only_account, app), with_mode);
  OrderedJson full =
      doc(R"({"account": {"username": "u@x"}, "schema_version": 1, "mailbox": "m@x"})");
  ondrel::EnvExport all = with_mode;
  all.emplace_back("OUTLOOK_POLL_MAILBOX_EMAIL", "m@x");
  all.emplace_back("OUTLOOK_POLL_USER_EMAIL", "u@x");
  EXPECT_EQ(ondrel::env_from_setup(&full, app), all);
}

// ONDREL_DATA_ROOT in the environment wins even over invalid settings. Next comes the settings
// data_root, then the fallback argument, then ONDREL_HOME/data/runtime. ~ is expanded from HOME.
TEST(AppConfig, DataRootOrder) {
  TempDir tmp;
  Environ env{{"HOME", "/home/ann"}, {"ONDREL_HOME", tmp.path().string()}};
  OrderedJson with_root = doc(R"({"data_root": "~/from-settings"})");
  OrderedJson empty = OrderedJson::object();
  EXPECT_EQ(ondrel::data_root("~/fallback", env, &with_root), "/home/ann/from-settings");
  EXPECT_EQ(ondrel::data_root("~/fallback", env, &empty), "/home/ann/fallback");
  EXPECT_EQ(ondrel::data_root(std::nullopt, env, &empty), tmp.path() / "data" / "runtime");
  OrderedJson bad = doc(R"({"data_root": ""})");
  EXPECT_EQ(config_error([&] { ondrel::data_root("/f", env, &bad); }).message(),
            "data_root must be a non-empty string");
  // Settings are loaded from the settings file when none are passed.
  spit(tmp.path() / "config" / "settings.json", R"({"data_root": "/srv/loaded"})");
  EXPECT_EQ(ondrel::data_root("/f", env), "/srv/loaded");
  env["ONDREL_DATA_ROOT"] = "~/from-env";
  EXPECT_EQ(ondrel::data_root("/f", env, &bad), "/home/ann/from-env");
}

// Whitespace-only candidates are skipped, but kept values are not trimmed. The environment
// outranks settings, a non-object microsoft entry is ignored, and the tenant defaults to
// "organizations". Without a settings pointer, the settings file under ONDREL_HOME is read.
TEST(AppConfig, MicrosoftAppSkipsBlankCandidates) {
  OrderedJson blank_id = doc(R"({"microsoft": {"client_id": "   ", "tenant": " contoso "}})");
  ondrel::MicrosoftApp got = ondrel::microsoft_app(Environ{}, &blank_id);
  EXPECT_EQ(got.client_id, ondrel::DEFAULT_CLIENT_ID);
  EXPECT_EQ(got.tenant, " contoso ");
  OrderedJson not_object = doc(R"({"microsoft": "x"})");
  EXPECT_EQ(ondrel::microsoft_app(Environ{{"ONDREL_TENANT", " "}}, &not_object),
            (ondrel::MicrosoftApp{std::string(ondrel::DEFAULT_CLIENT_ID), "organizations"}));
  EXPECT_EQ(ondrel::microsoft_app(Environ{{"ONDREL_CLIENT_ID", " env-id"}, {"ONDREL_TENANT", "t"}},
                                  &blank_id),
            (ondrel::MicrosoftApp{" env-id", "t"}));
  TempDir tmp;
  spit(tmp.path() / "config" / "settings.json", R"({"microsoft": {"client_id": "from-file"}})");
  EXPECT_EQ(ondrel::microsoft_app(Environ{{"ONDREL_HOME", tmp.path().string()}}).client_id,
            "from-file");
}

// build_info.json counts only if it is a JSON object with a non-empty string version. Otherwise
// the version is "dev". is_installed is false when no file exists and equals is_frozen() when the
// file is unusable.
TEST(AppConfig, BuildInformationAndVersion) {
  TempDir tmp;
  const fs::path info = tmp.path() / "build_info.json";
  EXPECT_EQ(ondrel::app_version(tmp.path()), "dev");
  EXPECT_FALSE(ondrel::is_installed(tmp.path()));
  const char* absent[] = {"", "not json", "[]", R"({"version": ""})", R"({"version": 3})", "\xff"};
  for (const char* text : absent) {
    spit(info, text);
    EXPECT_EQ(ondrel::build_info(tmp.path()), std::nullopt) << text;
    EXPECT_EQ(ondrel::app_version(tmp.path()), "dev") << text;
    EXPECT_EQ(ondrel::is_installed(tmp.path()), ondrel::is_frozen()) << text;
  }
  spit(info, R"({"version": "2.4.1", "commit": "abc"})");
  EXPECT_EQ(ondrel::app_version(tmp.path()), "2.4.1");
  EXPECT_TRUE(ondrel::is_installed(tmp.path()));
  EXPECT_EQ((*ondrel::build_info(tmp.path()))["commit"], "abc");
  // An empty folder path gives no build info.
  EXPECT_EQ(ondrel::build_info(fs::path()), std::nullopt);
}

// If the executable sits in a folder named bin, the root is that folder's parent; otherwise it is
// the executable's own folder. /bin/ondrel gives /.
TEST(InstallRoot, FolderAboveBinElseTheExecutablesFolder) {
  EXPECT_EQ(ondrel::install_root_of("/opt/ondrel/bin/ondrel"), "/opt/ondrel");
  EXPECT_EQ(ondrel::install_root_of("/work/build/release/bin/ondrel"), "/work/build/release");
  EXPECT_EQ(ondrel::install_root_of("/usr/local/ondrel/ondrel"), "/usr/local/ondrel");
  EXPECT_EQ(ondrel::install_root_of("/bin/ondrel"), "/");
  // This test program runs from the build's bin folder.
  EXPECT_EQ(ondrel::install_root(), fs::canonical(fs::path(MAROVEN_BIN_DIR)).parent_path());
}

}  // namespace
