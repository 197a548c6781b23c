// Sync runs through the real client, over real TLS, against a firm server fake that checks
// every request with the real Verifier, with the device key in the real secret service.
#include <gtest/gtest.h>

#include "firm_fake.h"
#include "maroven/client.h"
#include "maroven/controller.h"
#include "maroven/device_key.h"
#include "maroven/sync_engine.h"
#include "platform/files.h"
#include "test_util.h"

namespace maroven {
namespace {

// Names the device key in the secret service. SetUp and TearDown delete it so each test starts
// with a new key and leaves none behind.
const std::string FIRM = "firm_00112233445566778899aabb";

class SyncHttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Deleting first makes load_or_create_device_key create a new key rather than reuse one from
    // an earlier run.
    delete_device_key(FIRM);
    key = load_or_create_device_key(FIRM);
    // The server is given this device's public key and the account name, and it serves
    // certificates issued by ca.
    server = std::make_unique<firm_fake::FirmFake>(ca, key->public_text(), "ann@firm.example");
    root = fs::canonical(tmp.path());
    app = root / "app";
    folder = root / "Matters";
    fs::create_directories(folder / "Smith");
    platform::write_private_atomic(folder / "a.pdf", "alpha");
    platform::write_private_atomic(folder / "Smith" / "b.docx", "bravo");
    // Not expected to be sent: the first sync uploads only a.pdf and Smith/b.docx.
    platform::write_private_atomic(folder / "skip.exe", "not synced");
    std::string url = server->url();
    url.replace(url.find("127.0.0.1"), 9, "localhost");
    save(app, Settings{FIRM, url, "ann@firm.example", {{"Matters", folder.string()}}});
  }
  void TearDown() override { delete_device_key(FIRM); }

  // One HttpSession that trusts ca is shared by every client the controller makes. The run factory
  // builds a SyncEngine whose sleep only records seconds, so backoff costs no time, while stop and
  // progress come from the controller.
  AppController controller() {
    auto session = std::make_shared<platform::HttpSession>(firm_fake::FirmFake::trusting(ca));
    return AppController(
        app, {}, {},
        [session](const std::string& url, std::shared_ptr<const DeviceKey> k) -> std::unique_ptr<FirmClient> {
          return std::make_unique<ServerClient>(url, std::move(k), session);
        },
        [this](FirmClient& c, const Settings& s, const fs::path& d, const platform::Json& cfg, StopFn stop,
               ProgressFn progress) -> std::unique_ptr<SyncRun> {
          return std::make_unique<SyncEngine>(c, s, d, cfg, [this](double secs) { sleeps.push_back(secs); },
                                              stop, progress);
        });
  }

  tls_fixture::TestCa ca;
  std::shared_ptr<const DeviceKey> key;
  std::unique_ptr<firm_fake::FirmFake> server;
  TempDir tmp;
  fs::path root, app, folder;
  std::vector<double> sleeps;
};

// "Former" is not in settings, so the first sync forgets it. The nested file is stored under the
// relative path Smith/b.docx.
TEST_F(SyncHttpsTest, SyncsChangesAndDeletesOverSignedRequests) {
  server->put("Former", "x.pdf", "x");
  auto c = controller();
  EXPECT_EQ(c.page(), "status");
  SyncResult r = c.sync();
  EXPECT_EQ(r.state, "ok") << r.message;
  EXPECT_EQ(r.uploaded, 2);
  auto files = server->files();
  EXPECT_FALSE(files.count("Former"));
  EXPECT_EQ(files["Matters"]["a.pdf"], "alpha");
  EXPECT_EQ(files["Matters"]["Smith/b.docx"], "bravo");
  EXPECT_EQ(files["Matters"].size(), 2u);

  platform::write_private_atomic(folder / "a.pdf", "alpha, second draft");
  fs::remove(folder / "Smith" / "b.docx");
  r = c.sync();
  EXPECT_EQ(r.state, "ok");
  EXPECT_EQ(r.uploaded, 1);
  EXPECT_EQ(r.deleted, 1);
  EXPECT_EQ(server->files()["Matters"], (std::map<std::string, std::string>{{"a.pdf", "alpha, second draft"}}));
  // The second sync sent the edited a.pdf and removed the deleted b.docx, and the status line
  // reports those counts.
  EXPECT_EQ(c.status_line(), "Last sync: 1 sent, 1 removed, 0 skipped.");
  // Zero refused signatures shows that every request passed verification.
  EXPECT_EQ(server->refused_signatures(), 0);
}

// The upload route fails once with a wait of 5, and the manifest fails once with no wait, which
// the engine turns into 30 s.
TEST_F(SyncHttpsTest, WaitsAsTheServerAsks) {
  server->fail({"files", 429, "rate_limited", "5"});
  server->fail({"manifest", 503, "unavailable", ""});
  auto c = controller();
  // The manifest fails first (30 s backoff), then the first upload (Retry-After 5).
  SyncResult r = c.sync();
  EXPECT_EQ(r.state, "ok");
  EXPECT_EQ(sleeps, (std::vector<double>{30, 5}));

  // Four manifest failures lead to three waits and then server_busy, as in the engine tests.
  server->fail({"manifest", 503, "unavailable", ""}, 4);
  sleeps.clear();
  r = c.sync();
  EXPECT_EQ(r.state, "server_busy");
  EXPECT_EQ(sleeps.size(), 3u);
}

// A first successful sync is needed so that a cache file exists to be removed.
TEST_F(SyncHttpsTest, DepartedForgetsKeyAndLocalFiles) {
  auto c = controller();
  EXPECT_EQ(c.sync().state, "ok");
  ASSERT_TRUE(fs::exists(app / CACHE_FILE));
  server->fail({"manifest", 403, "departed", ""});
  SyncResult r = c.sync();
  EXPECT_EQ(r.state, "departed");
  EXPECT_EQ(r.message, DEPARTED_TEXT);
  // A null result shows the device key was deleted.
  EXPECT_EQ(load_device_key(FIRM), nullptr);  // gone from the secret service
  EXPECT_FALSE(fs::exists(app / SETTINGS_FILE));
  EXPECT_FALSE(fs::exists(app / CACHE_FILE));
  // After the departure the controller shows the signup page again.
  EXPECT_EQ(c.page(), "signup");
}

}  // namespace
}  // namespace maroven
