/*
 * Tests loading, saving and placing the settings and cache files. load accepts only a settings
 * file that exactly matches a fixed schema and returns no value otherwise; save validates before
 * it writes a private, ASCII-only file. The cache lives in its own file with its own schema check.
 * app_dir and legacy_app_dir pick the directory from environment overrides and the platform, and
 * prepare_app_dir moves settings and cache out of the legacy directory when that is unambiguous.
 * check_folder vets a folder the user picks, and make_label derives its label.
 */
#include "maroven/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files.h"
#include "test_util.h"

namespace maroven {
namespace {

// Exactly five top-level keys; each case below changes one spot in this text.
const char* VALID = R"({
  "schema_version": 1,
  "firm_id": "firm_0123456789abcdef01234567",
  "server_url": "https://files.firm.example",
  "email": "ann@firm.example",
  "folders": [{"label": "Matters", "path": "/home/ann/Matters"}]
})";

// Replaces the first occurrence only, and throws when the text is absent, so a mistyped case
// cannot quietly test the unchanged valid file.
std::string with(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("fixture text not found");
  return text.replace(at, from.size(), to);
}

TEST(SettingsLoad, AcceptsOnlyExactValidFiles) {
  // Quoted, so the edits touch only the JSON value and not the other keys.
  const std::string url = "\"https://files.firm.example\"";
  // An explicit port is the only URL change accepted; a path, a trailing slash, an upper-case host
  // or plain http is rejected.
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  } cases[] = {
      {"valid", VALID, true},
      {"port", with(VALID, url, "\"https://files.firm.example:8443\""), true},
      {"sixth key", with(VALID, "\"schema_version\": 1,", "\"schema_version\": 1, \"x\": 0,"), false},
      {"missing key", with(VALID, "\"email\": \"ann@firm.example\",", ""), false},
      {"schema true", with(VALID, "\"schema_version\": 1", "\"schema_version\": true"), false},
      {"schema 1.0", with(VALID, "\"schema_version\": 1", "\"schema_version\": 1.0"), false},
      {"schema 2", with(VALID, "\"schema_version\": 1", "\"schema_version\": 2"), false},
      {"capital in email", with(VALID, "ann@", "Ann@"), false},
      {"untrimmed email", with(VALID, "\"ann@", "\" ann@"), false},
      {"trailing slash", with(VALID, url, "\"https://files.firm.example/\""), false},
      {"path", with(VALID, url, "\"https://files.firm.example/api\""), false},
      {"capital in host", with(VALID, url, "\"https://Files.firm.example\""), false},
      {"http", with(VALID, url, "\"http://files.firm.example\""), false},
      {"201 characters",
       with(VALID, url, "\"https://" + std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                            std::string(63, 'c') + ".ex\""),
       false},
      {"bad firm id", with(VALID, "firm_0123", "firm_X123"), false},
      {"relative folder", with(VALID, "/home/ann/Matters", "Matters"), false},
      {"folder extra key", with(VALID, "\"path\": \"/home/ann/Matters\"}", "\"path\": \"/home/ann/Matters\", \"x\": 1}"), false},
      {"duplicate label",
       with(VALID, "}]", "}, {\"label\": \"Matters\", \"path\": \"/other\"}]"), false},
      {"duplicate path",
       with(VALID, "}]", "}, {\"label\": \"Other\", \"path\": \"/home/ann/Matters\"}]"), false},
      {"not json", "{", false},
      {"array", "[]", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    platform::write_private_atomic(dir.path() / SETTINGS_FILE, c.text);
    // Each case gets its own directory, so no case sees another's file.
    EXPECT_EQ(load(dir.path()).has_value(), c.loads) << c.name;
  }
  TempDir empty;
  // A directory without a settings file yields no value rather than an error.
  EXPECT_FALSE(load(empty.path()));
}

TEST(SettingsSave, WritesPureAsciiTwoSpaceFilePrivately) {
  TempDir dir;
  // The label Caf_ follows make_label, which turns the accented letter into an underscore.
  Settings s{"firm_0123456789abcdef01234567", "https://files.firm.example", "ann@firm.example",
             {{"Caf_", "/home/ann/Caf\xc3\xa9 \xf0\x9f\x93\x81"}}};
  fs::path file = save(dir.path() / "app", s);
  EXPECT_EQ(platform::read_file(file),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"firm_id\": \"firm_0123456789abcdef01234567\",\n"
            "  \"server_url\": \"https://files.firm.example\",\n"
            "  \"email\": \"ann@firm.example\",\n"
            "  \"folders\": [\n"
            "    {\n"
            "      \"label\": \"Caf_\",\n"
            "      \"path\": \"/home/ann/Caf\\u00e9 \\ud83d\\udcc1\"\n"
            "    }\n"
            "  ]\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the settings file remains, so the atomic write leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "app"), fs::directory_iterator()), 1);
  EXPECT_EQ(load(dir.path() / "app"), s);

  Settings bad = s;
  bad.email = "Ann@firm.example";
  // Invalid settings are rejected before anything is written.
  EXPECT_THROW(save(dir.path() / "bad", bad), std::invalid_argument);
  EXPECT_FALSE(fs::exists(dir.path() / "bad" / SETTINGS_FILE));
}

TEST(SettingsCache, RoundTripsAndRejectsOtherSchemas) {
  TempDir dir;
  EXPECT_TRUE(load_cache(dir.path()).empty());
  // The cache maps a folder label to file paths, each with a [size, mtime_ns, hash] entry.
  platform::Json files = {{"Matters", {{"a.pdf", {3, 1700000000123456789LL, std::string(64, 'a')}}}}};
  save_cache(dir.path(), files);
  EXPECT_EQ(load_cache(dir.path()), files);
  // A string schema version, and below a files value that is an array, both make load_cache return
  // an empty cache instead of throwing.
  platform::write_private_atomic(dir.path() / CACHE_FILE, R"({"schema_version": "1", "files": {"x": {}}})");
  EXPECT_TRUE(load_cache(dir.path()).empty());
  platform::write_private_atomic(dir.path() / CACHE_FILE, R"({"schema_version": 1, "files": []})");
  EXPECT_TRUE(load_cache(dir.path()).empty());
  wipe(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / CACHE_FILE));
  EXPECT_NO_THROW(wipe(dir.path()));  // nothing left to delete is fine
}

TEST(AppDir, FollowsOverridesAndPlatformRules) {
  fs::path home = "/home/ann";
  // The new override variable beats the legacy one, and the legacy one is used when it is the only
  // one set.
  EXPECT_EQ(app_dir({{"MAROVEN_HOME", "/x"}, {"HALVORNE_HOME", "/y"}}, OsKind::Linux, home), "/x");
  EXPECT_EQ(app_dir({{"HALVORNE_HOME", "/y"}}, OsKind::MacOS, home), "/y");
  EXPECT_EQ(app_dir({}, OsKind::MacOS, home), "/home/ann/Library/Application Support/Maroven");
  // On Windows, APPDATA is preferred and home/AppData/Roaming is the fallback; on Linux,
  // XDG_CONFIG_HOME replaces ~/.config.
  EXPECT_EQ(app_dir({{"APPDATA", "/appdata"}}, OsKind::Windows, home), "/appdata/Maroven");
  EXPECT_EQ(app_dir({}, OsKind::Windows, home), "/home/ann/AppData/Roaming/Maroven");
  EXPECT_EQ(app_dir({}, OsKind::Linux, home), "/home/ann/.config/maroven");
  EXPECT_EQ(app_dir({{"XDG_CONFIG_HOME", "/cfg"}}, OsKind::Linux, home), "/cfg/maroven");
  // A legacy directory exists only when neither override variable is set.
  EXPECT_EQ(legacy_app_dir({}, OsKind::Linux, home), fs::path("/home/ann/.config/halvorne"));
  EXPECT_FALSE(legacy_app_dir({{"MAROVEN_HOME", "/x"}}, OsKind::Linux, home));
  EXPECT_FALSE(legacy_app_dir({{"HALVORNE_HOME", "/x"}}, OsKind::Linux, home));
}

Settings sample() {
  return {"firm_0123456789abcdef01234567", "https://files.firm.example", "ann@firm.example", {}};
}

TEST(LegacyMove, MovesOnceAndRemovesTheOldFolder) {
  TempDir home;
  fs::path legacy = home.path() / ".config" / "halvorne";
  fs::path target = home.path() / ".config" / "maroven";
  save(legacy, sample());
  platform::Json files = {{"Matters", platform::Json::object()}};
  save_cache(legacy, files);
  // The settings and cache are moved, and the new directory is returned.
  EXPECT_EQ(prepare_app_dir({}, OsKind::Linux, home.path()), target);
  EXPECT_EQ(load(target), sample());
  EXPECT_EQ(load_cache(target), files);
  // The legacy folder is removed once nothing else is left in it.
  EXPECT_FALSE(fs::exists(legacy));
  auto before = platform::read_file(target / SETTINGS_FILE);
  EXPECT_EQ(prepare_app_dir({}, OsKind::Linux, home.path()), target);  // second start: no change
  EXPECT_EQ(platform::read_file(target / SETTINGS_FILE), before);
}

TEST(LegacyMove, KeepsFoldersWithOtherFilesAndDifferentSettings) {
  TempDir home;
  fs::path legacy = home.path() / ".config" / "halvorne";
  fs::path target = home.path() / ".config" / "maroven";
  save(legacy, sample());
  platform::write_private_atomic(legacy / "notes.txt", "keep");
  // The settings move, but the folder stays because another file is left in it; only the settings
  // file is taken out.
  prepare_app_dir({}, OsKind::Linux, home.path());
  EXPECT_EQ(load(target), sample());
  EXPECT_TRUE(fs::exists(legacy / "notes.txt"));
  EXPECT_FALSE(fs::exists(legacy / SETTINGS_FILE));

  Settings other = sample();
  other.email = "bob@firm.example";
  save(legacy, other);
  prepare_app_dir({}, OsKind::Linux, home.path());  // both valid and different: both stay
  EXPECT_EQ(load(legacy), other);
  EXPECT_EQ(load(target), sample());
}

TEST(LegacyMove, OverrideOrSymlinkedLegacyFolderMovesNothing) {
  TempDir home;
  fs::path legacy = home.path() / ".config" / "halvorne";
  save(legacy, sample());
  fs::path custom = home.path() / "custom";
  // With an override set, nothing moves: the custom directory is returned empty and the legacy
  // settings stay where they were.
  EXPECT_EQ(prepare_app_dir({{"MAROVEN_HOME", custom.string()}}, OsKind::Linux, home.path()), custom);
  EXPECT_FALSE(load(custom));
  EXPECT_TRUE(load(legacy));

  TempDir home2;
  fs::create_directories(home2.path() / ".config");
  // A legacy path that is a symlink to a real legacy folder is not moved from.
  fs::create_directory_symlink(legacy, home2.path() / ".config" / "halvorne");
  prepare_app_dir({}, OsKind::Linux, home2.path());
  EXPECT_FALSE(load(home2.path() / ".config" / "maroven"));
  EXPECT_TRUE(load(legacy));
}

TEST(CheckFolder, RefusesBroadNestedDuplicateAndMissingFolders) {
  TempDir tmp;
  // Resolved so the expected paths match the resolved paths check_folder compares, even when the
  // temporary directory is reached through a symlink.
  fs::path root = fs::canonical(tmp.path());
  fs::path home = root / "home" / "ann";
  fs::create_directories(home / "Matters" / "Smith");
  fs::create_directories(root / "other");
  // The link resolves to the chosen folder, so picking it counts as a duplicate.
  fs::create_directory_symlink(home / "Matters", root / "link");
  platform::write_private_atomic(home / "file.txt", "x");
  std::vector<Folder> chosen = {{"Matters", (home / "Matters").string()}};
  // The home folder and everything above it are too broad; a file, a relative path and a missing
  // path all count as not_a_folder.
  struct Case {
    const char* name;
    std::string path;
    const char* reason;
  } cases[] = {
      {"home", home.string(), "too_broad"},
      {"parent of home", (root / "home").string(), "too_broad"},
      {"file system root", "/", "too_broad"},
      {"inside a chosen folder", (home / "Matters" / "Smith").string(), "nested"},
      {"chosen folder through a link", (root / "link").string(), "duplicate"},
      {"file", (home / "file.txt").string(), "not_a_folder"},
      {"relative", "Matters", "not_a_folder"},
      {"missing", (root / "nope").string(), "not_a_folder"},
  };
  for (const auto& c : cases) {
    try {
      check_folder(c.path, chosen, home);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const FolderError& e) {
      EXPECT_EQ(e.reason(), c.reason) << c.name;
      // The error message must not contain the path that was checked.
      EXPECT_EQ(std::string(e.what()).find(c.path.empty() ? "\x01" : c.path), std::string::npos);
    }
  }
  std::vector<Folder> inner = {{"Smith", (home / "Matters" / "Smith").string()}};
  try {
    // A parent of a chosen folder is refused as nested, just like a child.
    check_folder((home / "Matters").string(), inner, home);
    ADD_FAILURE() << "parent of a chosen folder was accepted";
  } catch (const FolderError& e) {
    EXPECT_EQ(e.reason(), "nested");
  }
  // An accepted folder keeps its path as given and takes its label from its name.
  Folder ok = check_folder((root / "other").string(), chosen, home);
  EXPECT_EQ(ok, (Folder{"other", (root / "other").string()}));
}

TEST(CheckFolder, MakesLabelsFromTheFolderName) {
  // Parentheses become underscores, a leading # is dropped, and a name made only of accented
  // letters falls back to "Folder". In "Café" the two-byte letter gives a single underscore.
  EXPECT_EQ(make_label("Client Files (2024)", {}), "Client Files _2024_");
  EXPECT_EQ(make_label("#Matters", {}), "Matters");
  EXPECT_EQ(make_label("\xc3\xa9\xc3\xa9", {}), "Folder");
  EXPECT_EQ(make_label("Caf\xc3\xa9", {}), "Caf_");
  // A 61-character name comes back as its first 58 letters, with no trailing spaces.
  EXPECT_EQ(make_label(std::string(58, 'a') + "  b", {}), std::string(58, 'a'));
  std::vector<Folder> taken = {{"Folder", "/a"}};
  // A label that is already taken gets "-2" appended, and "-3" when that is taken as well.
  EXPECT_EQ(make_label("\xe2\x82\xac", taken), "Folder-2");
  taken.push_back({"Folder-2", "/b"});
  EXPECT_EQ(make_label("---", taken), "Folder-3");
}

}  // namespace
}  // namespace maroven
