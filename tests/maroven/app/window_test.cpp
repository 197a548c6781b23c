/*
 * Tests the desktop window against a controller whose every collaborator is a fixture lambda:
 * enrolment writes settings, key loading returns a placeholder handle, clients are NullClient and
 * runs are OkRun. HeldRunner queues background work instead of running it, so each test clicks or
 * calls start_sync, inspects the busy state, then calls run_all to finish the work and fire its
 * completion. enrol() writes settings with or without a folder, which decides whether a new window
 * opens on the sign-up, folders or status page. The tests check page names, widget object names
 * and texts, the sync timer, the one-run-at-a-time rule and the sentences shown for failed or
 * departed runs.
 */
#include "maroven/app/window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <deque>

#include "maroven/server_error.h"
#include "test_util.h"

namespace maroven {
namespace {

// Holds background jobs until the test runs them, so the test decides when work finishes.
struct HeldRunner {
  // Each entry pairs the background work with the callback that receives its outcome, kept in
  // submission order.
  std::deque<std::pair<Work, Done>> jobs;
  // The returned runner captures this, so the HeldRunner must outlive every window given it. As a
  // fixture member it outlives the windows made inside each test.
  Runner runner() {
    return [this](Work w, Done d) { jobs.emplace_back(std::move(w), std::move(d)); };
  }
  void run_all() {
    // The emptiness check is repeated on every pass, so jobs queued by a completion callback also
    // run within the same call.
    while (!jobs.empty()) {
      auto [work, done] = std::move(jobs.front());
      jobs.pop_front();
      Outcome o;
      // A throwing job is recorded as the outcome's failure rather than escaping, so the callback
      // sees errors the way it would from a real runner.
      try {
        o.value = work();
      } catch (...) {
        o.failure = std::current_exception();
      }
      done(o);
    }
  }
};

// Uses the aliasing constructor with an empty owner, so no control block exists and nothing is
// freed when copies go away. The pointer is non-null but points at a single static char, so it can
// only stand as a handle and must not be dereferenced.
std::shared_ptr<const DeviceKey> token_key() {
  static char token;
  return std::shared_ptr<const DeviceKey>(std::shared_ptr<void>(), reinterpret_cast<const DeviceKey*>(&token));
}

// Every call returns a copy of the same stored result, fixed when the run was made.
class OkRun : public SyncRun {
 public:
  explicit OkRun(SyncResult r) : r_(std::move(r)) {}
  SyncResult run_once() override { return r_; }
  SyncResult r_;
};

// The config allows only ".pdf" files, at most 100 bytes each and 1000 bytes in total. Every other
// call answers with empty JSON.
class NullClient : public FirmClient {
 public:
  platform::Json get_config() override {
    return {{"extensions", {".pdf"}}, {"max_file_bytes", 100}, {"max_total_bytes", 1000}};
  }
  platform::Json manifest(const std::string&) override { return {}; }
  platform::Json put_file(const std::string&, const std::string&, const std::string&, double) override { return {}; }
  platform::Json delete_file(const std::string&, const std::string&) override { return {}; }
  platform::Json forget(const std::string&) override { return {}; }
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = fs::canonical(tmp.path());
    fs::create_directories(app / "home" / "Matters");
  }
  // Settings without folders make a new window open on the folders page. Adding the "Matters"
  // folder makes it open on the status page.
  void enrol(bool with_folder) {
    Settings s{"firm_0123456789abcdef01234567", "https://files.firm.example", "ann@firm.example", {}};
    if (with_folder) s.folders.push_back({"Matters", (app / "home" / "Matters").string()});
    save(app, s);
  }
  // The enrol step writes settings without a folder, so a finished sign-up lands on the folders
  // page. The run factory counts calls, throws when asked, reports progress (0, 0) and copies
  // `result` at the moment it is called. That happens inside the held job, so a test may set
  // `result` after start_sync as long as it does so before run_all.
  std::unique_ptr<AppController> controller() {
    return std::make_unique<AppController>(
        app, [this](auto&&...) { enrol(false); },
        [](const std::string&) { return token_key(); },
        [](const std::string&, auto) -> std::unique_ptr<FirmClient> { return std::make_unique<NullClient>(); },
        [this](FirmClient&, const Settings&, const fs::path&, const platform::Json&, StopFn, ProgressFn p) {
          ++runs;
          if (throw_in_run) throw std::runtime_error("boom");
          p(0, 0);
          return std::make_unique<OkRun>(result);
        },
        app / "home", [](const std::string&) {});
  }
  template <typename T>
  T* find(MarovenWindow& w, const char* name) {
    // EXPECT_NE records a failure naming the widget but does not stop the test.
    auto* found = w.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  TempDir tmp;
  fs::path app;
  HeldRunner held;
  int runs = 0;
  bool throw_in_run = false;
  SyncResult result;
};

TEST_F(WindowTest, PagesCarryTheirWidgets) {
  auto c = controller();
  MarovenWindow w(*c, held.runner());
  EXPECT_EQ(w.windowTitle(), "Maroven");
  // No settings file exists yet, so the window opens on sign-up.
  EXPECT_EQ(w.current_page(), "signup");
  EXPECT_EQ(find<QLineEdit>(w, "keyEdit")->placeholderText(), "HK1....");
  find<QLineEdit>(w, "emailEdit");
  EXPECT_EQ(find<QPushButton>(w, "signUpButton")->text(), "Sign up");
  find<QLabel>(w, "signUpError");
  find<QListWidget>(w, "folderList");
  EXPECT_EQ(find<QPushButton>(w, "addFolderButton")->text(), "Add folder...");
  EXPECT_EQ(find<QPushButton>(w, "removeFolderButton")->text(), "Remove");
  find<QLabel>(w, "folderMessage");
  EXPECT_EQ(find<QPushButton>(w, "doneButton")->text(), "Done");
  find<QLabel>(w, "statusLabel");
  find<QLabel>(w, "progressLabel");
  EXPECT_EQ(find<QPushButton>(w, "syncNowButton")->text(), "Sync now");
  EXPECT_EQ(find<QPushButton>(w, "changeFoldersButton")->text(), "Change folders");
}

TEST_F(WindowTest, SignUpFlow) {
  auto c = controller();
  MarovenWindow w(*c, held.runner());
  auto* error = find<QLabel>(w, "signUpError");
  find<QPushButton>(w, "signUpButton")->click();
  EXPECT_EQ(error->text(), "Enter both the key and your email.");
  // The key has padding spaces. After success the key field ends up empty while the email field
  // keeps its text.
  find<QLineEdit>(w, "keyEdit")->setText(" HK1.abc ");
  find<QLineEdit>(w, "emailEdit")->setText("ann@firm.example");
  find<QPushButton>(w, "signUpButton")->click();
  // The enrol job is only queued, so the button stays disabled until run_all delivers its outcome.
  EXPECT_FALSE(find<QPushButton>(w, "signUpButton")->isEnabled());
  EXPECT_EQ(error->text(), "Finish signing in in your browser. This window will move on by itself.");
  // Running the job calls the enrol lambda, which writes settings without a folder, so the window
  // moves on to the folders page.
  held.run_all();
  EXPECT_TRUE(find<QPushButton>(w, "signUpButton")->isEnabled());
  EXPECT_EQ(w.current_page(), "folders");
  EXPECT_TRUE(find<QLineEdit>(w, "keyEdit")->text().isEmpty());
  EXPECT_EQ(find<QLineEdit>(w, "emailEdit")->text(), "ann@firm.example");
}

TEST_F(WindowTest, DoneNeedsAFolderAndPagesDriveTheTimer) {
  enrol(false);
  auto c = controller();
  MarovenWindow w(*c, held.runner());
  EXPECT_EQ(w.current_page(), "folders");
  find<QPushButton>(w, "doneButton")->click();
  // Done is refused while the settings hold no folder.
  EXPECT_EQ(w.current_page(), "folders");

  enrol(true);
  // Showing the page again re-reads the settings just rewritten with one folder.
  w.show_page("folders");
  EXPECT_EQ(find<QListWidget>(w, "folderList")->count(), 1);
  EXPECT_EQ(find<QListWidget>(w, "folderList")->item(0)->toolTip().toStdString(),
            (app / "home" / "Matters").string());
  find<QPushButton>(w, "doneButton")->click();
  EXPECT_EQ(w.current_page(), "status");
  EXPECT_EQ(find<QLabel>(w, "statusLabel")->text(), "Not synced yet.");
  EXPECT_TRUE(w.sync_timer().isActive());
  // 300000 ms is a five-minute interval between automatic runs.
  EXPECT_EQ(w.sync_timer().interval(), 300000);
  EXPECT_EQ(runs, 0);  // showing the status page starts no run
  find<QPushButton>(w, "changeFoldersButton")->click();
  EXPECT_EQ(w.current_page(), "folders");
  EXPECT_FALSE(w.sync_timer().isActive());
}

TEST_F(WindowTest, SyncNowTwiceStartsOneRun) {
  enrol(true);
  auto c = controller();
  MarovenWindow w(*c, held.runner());
  EXPECT_EQ(w.current_page(), "status");
  auto* button = find<QPushButton>(w, "syncNowButton");
  w.start_sync();
  w.start_sync();  // a click or timer tick during a run is dropped
  // Only the first start_sync queued a job. The second was dropped because a run was in progress.
  EXPECT_EQ(held.jobs.size(), 1u);
  EXPECT_FALSE(button->isEnabled());
  // A successful result with no message and three zero counts, which the status line reports as 0
  // sent, 0 removed and 0 skipped.
  result = {"ok", "", 0, 0, 0};
  held.run_all();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(button->isEnabled());
  EXPECT_FALSE(w.busy());
  EXPECT_EQ(find<QLabel>(w, "progressLabel")->text(), "Up to date");
  EXPECT_EQ(find<QLabel>(w, "statusLabel")->text(), "Last sync: 0 sent, 0 removed, 0 skipped.");
}

TEST_F(WindowTest, FailingWorkShowsGenericSentence) {
  enrol(true);
  auto c = controller();
  MarovenWindow w(*c, held.runner());
  throw_in_run = true;
  w.start_sync();
  held.run_all();
  // The run factory threw inside the job, so the window shows its fixed retry sentence instead of
  // the exception text.
  EXPECT_EQ(find<QLabel>(w, "statusLabel")->text(), "Sync did not finish. Maroven will try again later.");
  EXPECT_TRUE(find<QPushButton>(w, "syncNowButton")->isEnabled());
}

TEST_F(WindowTest, DepartedRunReturnsToSignUp) {
  enrol(true);
  auto c = controller();
  MarovenWindow w(*c, held.runner());
  const char* departed =
      "You were removed from Maroven, so this computer stopped syncing and forgot its sign-up.";
  result = {"departed", departed, 0, 0, 0};
  w.start_sync();
  // The settings are wiped before the outcome arrives, as they would be after a departed run.
  wipe(app);  // the engine wipes the folder when the server says the lawyer departed
  held.run_all();
  EXPECT_EQ(w.current_page(), "signup");
  EXPECT_EQ(find<QLabel>(w, "signUpError")->text(), departed);
}

TEST_F(WindowTest, AddFolderAsksThenAdds) {
  enrol(false);
  auto c = controller();
  QString asked;
  bool answer = false;
  fs::path folder = app / "home" / "Matters";
  // The two injected functions stand in for the folder picker and the yes/no question, so no
  // dialog opens.
  MarovenWindow w(*c, held.runner(), [&] { return QString::fromStdString(folder.string()); },
                  [&](const QString& q) { asked = q; return answer; });
  find<QPushButton>(w, "addFolderButton")->click();
  // The question appears only after run_all, so sizing the folder happens as background work
  // before asking.
  held.run_all();
  // The folder made in SetUp is empty, hence 0 files and 0 bytes.
  EXPECT_EQ(asked, "Add \"Matters\" (0 files, 0 bytes)? Its files will be copied to your firm's Maroven server.");
  EXPECT_EQ(find<QListWidget>(w, "folderList")->count(), 0);  // answered No
  answer = true;
  find<QPushButton>(w, "addFolderButton")->click();
  held.run_all();
  EXPECT_EQ(find<QListWidget>(w, "folderList")->count(), 1);
  find<QListWidget>(w, "folderList")->setCurrentRow(0);
  find<QPushButton>(w, "removeFolderButton")->click();
  EXPECT_EQ(find<QListWidget>(w, "folderList")->count(), 0);
}

TEST_F(WindowTest, DefaultRunnerDeliversOnGuiThreadAndCloseSetsStop) {
  auto c = controller();
  // No runner is passed, so the window uses default_runner.
  MarovenWindow w(*c);
  bool delivered = false;
  Qt::HANDLE gui = QThread::currentThreadId();
  Qt::HANDLE worker = nullptr;
  // The work throws so the test can see that the failure reaches the callback as a failed Outcome
  // on the GUI thread.
  default_runner([&]() -> std::any { worker = QThread::currentThreadId(); throw std::runtime_error("x"); },
                 [&](const Outcome& o) {
                   delivered = o.failed() && QThread::currentThreadId() == gui;
                 });
  EXPECT_TRUE(QTest::qWaitFor([&] { return delivered; }, 5000));
  EXPECT_NE(worker, gui);
  EXPECT_FALSE(w.stop_requested());
  w.show();
  w.close();
  // Closing the window raises the stop flag that runs poll.
  EXPECT_TRUE(w.stop_requested());
  drain_runner();
}

}  // namespace
}  // namespace maroven

int main(int argc, char** argv) {
  // The offscreen platform must be set before QApplication is built, so the tests need no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
