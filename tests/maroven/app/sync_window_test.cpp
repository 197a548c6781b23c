// The window driving real sync runs, on Qt's thread pool, against the verifying firm fake.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <chrono>

#include "firm_fake.h"
#include "maroven/app/window.h"
#include "maroven/client.h"
#include "maroven/device_key.h"
#include "maroven/sync_engine.h"
#include "platform/files.h"
#include "test_util.h"

namespace maroven {
namespace {

// Serves both as the name under which the device key is stored on this computer and as the firm
// field written into the app's settings.
const std::string FIRM = "firm_aabbccddeeff001122334455";

class SyncWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Deleting first means the next call makes a fresh key, so a key left over from an earlier run
    // cannot disagree with the public text handed to the fake.
    delete_device_key(FIRM);
    auto key = load_or_create_device_key(FIRM);
    server = std::make_unique<firm_fake::FirmFake>(ca, key->public_text(), "ann@firm.example");
    root = fs::canonical(tmp.path());
    fs::create_directories(root / "Matters");
    platform::write_private_atomic(root / "Matters" / "a.pdf", "alpha");
    save(root / "app", Settings{FIRM, "https://localhost:" + server->url().substr(server->url().rfind(':') + 1),
                                "ann@firm.example", {{"Matters", (root / "Matters").string()}}});
    // One session, trusting the run's CA, is shared by every client the factory below makes.
    auto session = std::make_shared<platform::HttpSession>(firm_fake::FirmFake::trusting(ca));
    controller = std::make_unique<AppController>(
        root / "app", EnrolFn{}, KeyLoader{},
        [session](const std::string& url, std::shared_ptr<const DeviceKey> k) -> std::unique_ptr<FirmClient> {
          return std::make_unique<ServerClient>(url, std::move(k), session);
        });
  }
  void TearDown() override { delete_device_key(FIRM); }

  // The CA is declared first, so it is built before the server that depends on it and destroyed
  // after it.
  tls_fixture::TestCa ca;
  std::unique_ptr<firm_fake::FirmFake> server;
  TempDir tmp;
  fs::path root;
  std::unique_ptr<AppController> controller;
};

TEST_F(SyncWindowTest, DepartedRunLeavesSignUpPageWithItsSentence) {
  MarovenWindow w(*controller);
  ASSERT_EQ(w.current_page(), "status");
  // The upload answers 403 "departed", so the run ends the way a removed lawyer's run does.
  server->fail({"files", 403, "departed", ""});
  w.start_sync();
  // The run goes through Qt's thread pool, so the test pumps events until busy() clears, for up to
  // 20 s.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.busy(); }, 20000));
  EXPECT_EQ(w.current_page(), "signup");
  EXPECT_EQ(w.findChild<QLabel*>("signUpError")->text(), DEPARTED_TEXT);
  // Besides moving to the sign-up page, the departed run removed the stored device key.
  EXPECT_EQ(load_device_key(FIRM), nullptr);
  drain_runner();
}

TEST_F(SyncWindowTest, ClosingDuringBackoffEndsTheRunPromptly) {
  auto w = std::make_unique<MarovenWindow>(*controller);
  server->fail({"manifest", 503, "unavailable", ""}, 4);  // the run now waits 30 s
  w->start_sync();
  // Waiting for the first manifest call means the close below lands while the run is in its retry
  // wait.
  ASSERT_TRUE(QTest::qWaitFor([&] { return server->calls("manifest") == 1; }, 20000));
  auto start = std::chrono::steady_clock::now();
  w->close();
  drain_runner();  // what main does after the event loop returns
  w.reset();
  // Two seconds is far below the 30 s wait, so the stop must have cut that wait short rather than
  // let it run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(server->calls("manifest"), 1);  // no further attempt after the stop
  EXPECT_EQ(controller->last_result()->state, "stopped");
}

}  // namespace
}  // namespace maroven
