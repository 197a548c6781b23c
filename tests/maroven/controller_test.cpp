#include "maroven/controller.h"

#include <gtest/gtest.h>

#include <thread>

#include "maroven/enrol_failed.h"
#include "maroven/server_error.h"
#include "platform/files.h"
#include "test_util.h"

namespace maroven {
namespace {

const char* UNREACHABLE = "Maroven could not reach the firm server. Check your connection.";

// The controller only hands the key on to the client factory, so a token stands in for it.
std::shared_ptr<const DeviceKey> token_key() {
  static char token;
  return std::shared_ptr<const DeviceKey>(std::shared_ptr<void>(),
                                          reinterpret_cast<const DeviceKey*>(&token));
}

struct FakeServer {
  platform::Json config = {{"email", "ann@firm.example"},
                           {"extensions", {".pdf", ".docx"}},
                           {"max_file_bytes", 1000},
                           {"max_total_bytes", 100}};
  std::optional<ServerError> config_error;
  int config_calls = 0;
};

class FakeClient : public FirmClient {
 public:
  explicit FakeClient(FakeServer& s) : s_(s) {}
  platform::Json get_config() override {
    ++s_.config_calls;
    if (s_.config_error) throw *s_.config_error;
    return s_.config;
  }
  platform::Json manifest(const std::string&) override { return {{"roots", platform::Json::object()}}; }
  platform::Json put_file(const std::string&, const std::string&, const std::string&, double) override { return {}; }
  platform::Json delete_file(const std::string&, const std::string&) override { return {}; }
  platform::Json forget(const std::string&) override { return {}; }

 private:
  FakeServer& s_;
};

class FakeRun : public SyncRun {
 public:
  explicit FakeRun(SyncResult r) : r_(std::move(r)) {}
  SyncResult run_once() override { return r_; }

 private:
  SyncResult r_;
};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::canonical(tmp.path()) / "home";
    app = fs::canonical(tmp.path()) / "app";
    fs::create_directories(home);
  }

  AppController make() {
    return AppController(
        app, [this](auto&&...) { enrol_calls++; if (enrol_error) throw *enrol_error; save(app, base()); },
        [this](const std::string&) { return has_key ? token_key() : nullptr; },
        [this](const std::string&, std::shared_ptr<const DeviceKey>) -> std::unique_ptr<FirmClient> {
          return std::make_unique<FakeClient>(server);
        },
        [this](FirmClient&, const Settings&, const fs::path&, const platform::Json&, StopFn, ProgressFn) {
          engine_builds++;
          return std::make_unique<FakeRun>(run_result);
        },
        home, [this](const std::string&) { has_key = false; });
  }

  static Settings base() {
    return {"firm_0123456789abcdef01234567", "https://files.firm.example", "ann@firm.example", {}};
  }

  fs::path make_folder(const std::string& name, std::vector<int> sizes) {
    fs::path d = home / name;
    fs::create_directories(d);
    int i = 0;
    for (int n : sizes) platform::write_private_atomic(d / ("f" + std::to_string(i++) + ".pdf"), std::string(n, 'x'));
    return d;
  }

  TempDir tmp;
  fs::path home, app;
  FakeServer server;
  bool has_key = true;
  std::optional<EnrolFailed> enrol_error;
  int enrol_calls = 0;
  int engine_builds = 0;
  SyncResult run_result;
};

TEST_F(ControllerTest, PageFollowsSettingsAndKey) {
  auto c = make();
  EXPECT_EQ(c.page(), "signup");
  save(app, base());
  has_key = false;
  EXPECT_EQ(c.page(), "signup");
  has_key = true;
  EXPECT_EQ(c.page(), "folders");
  EXPECT_EQ(c.add_folder(make_folder("Matters", {1}).string()), std::nullopt);
  EXPECT_EQ(c.page(), "status");
  c.remove_folder("Matters");
  EXPECT_EQ(c.page(), "folders");
}

TEST_F(ControllerTest, SignUpReturnsSentences) {
  auto c = make();
  EXPECT_EQ(c.sign_up("HK1.x", "ann@firm.example"), std::nullopt);
  EXPECT_EQ(c.page(), "folders");
  enrol_error = EnrolFailed("bad_key", "That sign-up key is not valid.");
  EXPECT_EQ(c.sign_up("HK1.x", "ann@firm.example"), "That sign-up key is not valid.");
  AppController crashing(app, [](auto&&...) { throw std::runtime_error("boom"); });
  EXPECT_EQ(crashing.sign_up("k", "e"), SIGN_UP_CRASHED_TEXT);
}

TEST_F(ControllerTest, PreviewChecksServerThenFolderThenSize) {
  auto c = make();
  EXPECT_EQ(c.preview_folder("/x").error, "Sign up first.");
  save(app, base());
  server.config_error = ServerError(0, "unreachable", UNREACHABLE);
  EXPECT_EQ(c.preview_folder("relative").error, UNREACHABLE);  // the server is asked first
  server.config_error.reset();
  EXPECT_EQ(c.preview_folder(home.string()).error, FolderError("too_broad").message());

  fs::path exact = make_folder("Exact", {60, 40});
  Preview p = c.preview_folder(exact.string());
  EXPECT_FALSE(p.error);
  EXPECT_EQ(p.folder, (Folder{"Exact", exact.string()}));
  EXPECT_EQ(p.text, "2 files, 100 bytes");

  fs::path over = make_folder("Over", {60, 41});
  p = c.preview_folder(over.string());
  EXPECT_FALSE(p.folder);
  EXPECT_EQ(p.total, 101);
  EXPECT_EQ(p.error,
            "This folder holds 101 bytes of files, which is larger than the firm server allows "
            "(100 bytes). Choose a smaller folder.");

  EXPECT_EQ(c.preview_folder(make_folder("One", {1}).string()).text, "1 file, 1 byte");
  server.config["max_total_bytes"] = 1 << 20;
  std::vector<int> many(1234, 1);
  many[0] += 1536 - 1234;
  EXPECT_EQ(c.preview_folder(make_folder("Many", many).string()).text, "1,234 files, 1.5 KB");

  has_key = false;
  EXPECT_EQ(c.preview_folder(exact.string()).error, SIGNED_OUT_TEXT);
}

TEST_F(ControllerTest, ConcurrentAddsKeepEveryFolder) {
  save(app, base());
  auto c = make();
  std::vector<fs::path> dirs;
  for (int i = 0; i < 6; ++i) dirs.push_back(make_folder("M" + std::to_string(i), {1}));
  std::vector<std::thread> threads;
  for (const auto& d : dirs) threads.emplace_back([&c, d] { EXPECT_EQ(c.add_folder(d.string()), std::nullopt); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(load(app)->folders.size(), dirs.size());
  // The same folder added twice at once ends up once.
  fs::path twice = make_folder("Twice", {1});
  std::thread a([&] { c.add_folder(twice.string()); });
  std::thread b([&] { c.add_folder(twice.string()); });
  a.join();
  b.join();
  EXPECT_EQ(load(app)->folders.size(), dirs.size() + 1);
}

TEST_F(ControllerTest, RemovingUnknownLabelLeavesFileUntouched) {
  Settings s = base();
  s.folders.push_back({"Matters", (home / "Matters").string()});
  save(app, s);
  auto before = fs::last_write_time(app / SETTINGS_FILE);
  auto ino_before = fs::hard_link_count(app / SETTINGS_FILE);
  platform::write_private_atomic(app / "marker", "");
  auto c = make();
  c.remove_folder("Other");
  EXPECT_EQ(fs::last_write_time(app / SETTINGS_FILE), before);
  EXPECT_EQ(fs::hard_link_count(app / SETTINGS_FILE), ino_before);
  EXPECT_EQ(load(app), s);
}

TEST_F(ControllerTest, SyncMapsConfigurationFailures) {
  save(app, base());
  struct Case {
    int status;
    const char* reason;
    const char* state;
  } cases[] = {
      {401, "unknown_device", "signed_out"}, {401, "bad_signature", "signed_out"},
      {503, "unavailable", "server_busy"},   {429, "busy", "server_busy"},
      {0, "unreachable", "server_busy"},     {401, "stale", "error"},
      {403, "forbidden", "error"},
  };
  for (const auto& c : cases) {
    auto ctl = make();
    server.config_error = ServerError(c.status, c.reason, "Server sentence.");
    SyncResult r = ctl.sync();
    EXPECT_EQ(r.state, c.state) << c.reason;
    EXPECT_EQ(r.message, "Server sentence.");
    EXPECT_EQ(ctl.status_line(), "Server sentence.");
  }
  EXPECT_EQ(engine_builds, 0);
}

TEST_F(ControllerTest, DepartedAtConfigurationForgetsEverything) {
  Settings s = base();
  s.folders.push_back({"Matters", (home / "Matters").string()});
  save(app, s);
  save_cache(app, {{"Matters", platform::Json::object()}});
  auto c = make();
  server.config_error = ServerError(401, "departed", "You were removed.");
  EXPECT_EQ(c.sync().state, "departed");
  EXPECT_FALSE(has_key);
  EXPECT_FALSE(fs::exists(app / SETTINGS_FILE));
  EXPECT_FALSE(fs::exists(app / CACHE_FILE));
  EXPECT_EQ(c.page(), "signup");
  EXPECT_EQ(c.sync().state, "signed_out");  // nothing remembered any more
}

TEST_F(ControllerTest, SyncRunsEngineAndReportsStatus) {
  Settings s = base();
  s.folders.push_back({"Matters", (home / "Matters").string()});
  save(app, s);
  auto c = make();
  EXPECT_EQ(c.status_line(), "Not synced yet.");
  run_result = {"ok", "", 3, 1, 2};
  EXPECT_EQ(c.sync().state, "ok");
  EXPECT_EQ(c.status_line(), "Last sync: 3 sent, 1 removed, 2 skipped.");

  // The settings file unreadable between runs: the remembered settings still sync.
  platform::write_private_atomic(app / SETTINGS_FILE, "{broken");
  EXPECT_EQ(c.sync().state, "ok");
  EXPECT_EQ(engine_builds, 2);
}

TEST_F(ControllerTest, SignedOutRunSendsWindowToSignUp) {
  Settings s = base();
  s.folders.push_back({"Matters", (home / "Matters").string()});
  save(app, s);
  auto c = make();
  run_result = {"signed_out", SIGNED_OUT_TEXT, 0, 0, 0};
  c.sync();
  EXPECT_EQ(c.page(), "signup");
  EXPECT_TRUE(has_key);
  EXPECT_TRUE(load(app));
  EXPECT_EQ(c.sign_up("HK1.x", "ann@firm.example"), std::nullopt);  // signing up again
  EXPECT_EQ(c.page(), "folders");
}

TEST(SizeText, Table) {
  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {{0, "0 bytes"},          {1, "1 byte"},           {2, "2 bytes"},
               {1023, "1023 bytes"},    {1024, "1.0 KB"},        {1536, "1.5 KB"},
               {1048575, "1024.0 KB"},  {1048576, "1.0 MB"},     {1073741823, "1024.0 MB"},
               {1073741824, "1.0 GB"},  {3758096384, "3.5 GB"}};
  for (const auto& c : cases) EXPECT_EQ(size_text(c.n), c.text) << c.n;
  EXPECT_EQ(progress_text(0, 0), "Up to date");
  EXPECT_EQ(progress_text(1234, 5678), "1,234 of 5,678");
}

}  // namespace
}  // namespace maroven
