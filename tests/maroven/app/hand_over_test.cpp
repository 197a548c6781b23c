// End to end: the real maroven program started as a second copy hands its link to the first.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileOpenEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <cstdlib>
#include <filesystem>

#include "maroven/app/link_delivery.h"
#include "maroven/app/single_instance.h"
#include "maroven/app/url_filter.h"
#include "maroven/app/window.h"
#include "maroven/controller.h"
#include "maroven/device_key.h"
#include "maroven/settings.h"
#include "test_util.h"

namespace maroven {
namespace {

namespace fs = std::filesystem;

// The same key that LINK carries in its k parameter; the tests expect it to arrive in the sign-up
// field unchanged.
const char* const KEY = "HK1.firm_0123456789abcdef01234567.ABCD-EFGH-IJKL-MNOP-QRST-UV12";
// The e parameter carries an escaped '@' and mixed case, and the tests expect the address to show
// up lowercased.
const char* const LINK =
    "maroven://enrol?k=HK1.firm_0123456789abcdef01234567.ABCD-EFGH-IJKL-MNOP-QRST-UV12"
    "&e=Ana.Ruiz%40Firm.Example";

// QApplication keeps the argc and argv it is given for its whole life, which is why they are
// static; the application is never deleted and lasts as long as the test process.
void ensure_app() {
  if (QCoreApplication::instance()) return;
  // The offscreen platform is chosen before the application exists, so no display is needed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "hand_over_test";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

// A started copy of the real program, with its own app folder and our runtime folder.
class Program {
 public:
  // The child inherits this process's environment but gets the test's runtime folder, where the
  // instance socket lives, and its own MAROVEN_HOME app folder.
  Program(const fs::path& runtime, const fs::path& home, QStringList args) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    env.insert("MAROVEN_HOME", QString::fromStdString(home.string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    proc_.setProcessEnvironment(env);
    // Merged channels make output() include the program's stderr for failure messages.
    proc_.setProcessChannelMode(QProcess::MergedChannels);
    proc_.start(MAROVEN_BIN_DIR "/maroven", args);
    // The result of waitForStarted is not checked; a failed start shows up later as the process
    // not running.
    proc_.waitForStarted(30000);
  }
  // Kills a copy that is still running, so a failed test leaves no program behind holding the
  // socket.
  ~Program() {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.kill();
      proc_.waitForFinished(10000);
    }
  }
  // Waits, with the event loop turning, until the program has ended; its exit status, or -1.
  int await_exit(int ms = 60000) {
    // qWaitFor keeps the event loop turning, which lets the first copy's server, running in this
    // process, accept the hand-over while the test waits. A timeout gives -1.
    if (!QTest::qWaitFor([&] { return proc_.state() == QProcess::NotRunning; }, ms)) return -1;
    // A crash or kill also gives -1, so a 0 means the program exited normally with code 0.
    if (proc_.exitStatus() != QProcess::NormalExit) return -1;
    return proc_.exitCode();
  }
  bool running() const { return proc_.state() == QProcess::Running; }
  QByteArray output() { return proc_.readAll(); }

 private:
  QProcess proc_;
};

class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_app();
    ASSERT_TRUE(fs::exists(MAROVEN_BIN_DIR "/maroven")) << "build the maroven program first";
    runtime_ = tmp_.path() / "runtime";
    fs::create_directories(runtime_);
    // Setting the permissions to owner_all leaves the runtime folder at 0700.
    fs::permissions(runtime_, fs::perms::owner_all);
    old_runtime_ = qgetenv("XDG_RUNTIME_DIR");
    // This process must use the same runtime folder as the child, so that both resolve the same
    // socket path.
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime_.string()));
  }
  void TearDown() override { qputenv("XDG_RUNTIME_DIR", old_runtime_); }

  // The second copy gets its own app folder but shares the runtime folder, so it finds the first
  // copy's socket.
  Program second(QStringList args) { return {runtime_, tmp_.path() / "second-home", args}; }
  fs::path socket() const { return fs::path(socket_path(server_name()).toStdString()); }

  TempDir tmp_;
  fs::path runtime_;
  QByteArray old_runtime_;
};

// The first copy as main builds it: the window, and the server routed to it.
struct FirstCopy {
  // Members are built in declaration order: the controller, then the window that uses it, then the
  // server. Routing is connected before listen(), so a message that arrives at once already
  // reaches the window.
  explicit FirstCopy(const fs::path& app_dir) : controller(app_dir), window(controller) {
    route_links(server, window);
    listening = server.listen();
    window.show();
  }
  QString text(const char* name) {
    if (auto* e = window.findChild<QLineEdit*>(name)) return e->text();
    if (auto* l = window.findChild<QLabel*>(name)) return l->text();
    return "<none>";
  }
  AppController controller;
  MarovenWindow window;
  InstanceServer server;
  bool listening = false;
};

TEST_F(HandOver, ASecondStartWithALinkFillsTheRunningSignUpPageAndExits) {
  FirstCopy first(tmp_.path() / "first-home");
  ASSERT_TRUE(first.listening);
  QSignalSpy spy(&first.server, &InstanceServer::message);

  auto p = second({LINK});
  EXPECT_EQ(p.await_exit(), 0) << p.output().toStdString();
  // The signal may already have fired inside await_exit's event loop, so the spy is checked before
  // waiting.
  ASSERT_TRUE(!spy.isEmpty() || spy.wait(10000));
  EXPECT_EQ(first.window.current_page(), "signup");
  EXPECT_EQ(first.text("keyEdit"), KEY);
  EXPECT_EQ(first.text("emailEdit"), "ana.ruiz@firm.example");
  EXPECT_EQ(first.text("signUpError"), "");
}

TEST_F(HandOver, ASecondStartWithoutALinkExitsAndChangesNothing) {
  FirstCopy first(tmp_.path() / "first-home");
  ASSERT_TRUE(first.listening);
  QSignalSpy spy(&first.server, &InstanceServer::message);

  auto p = second({});
  EXPECT_EQ(p.await_exit(), 0) << p.output().toStdString();
  ASSERT_TRUE(!spy.isEmpty() || spy.wait(10000));
  // A start without a link hands over an empty message.
  EXPECT_EQ(spy.at(0).at(0).toString(), "");
  EXPECT_EQ(first.text("keyEdit"), "");

  // An invalid link is handed over too, and fills nothing.
  auto bad = second({"maroven://enrol?k=nonsense&e=a%40b.co"});
  EXPECT_EQ(bad.await_exit(), 0);
  // The invalid link is the second message this spy has seen.
  ASSERT_TRUE(spy.count() >= 2 || spy.wait(10000));
  EXPECT_EQ(first.text("keyEdit"), "");
  EXPECT_EQ(first.text("emailEdit"), "");
}

TEST_F(HandOver, WhenAlreadySetUpTheStatusPageSaysSo) {
  // Set up for real: settings with a folder and a device key in the session's keychain.
  const std::string firm = "firm_" + std::string(24, 'e');
  const fs::path app_dir = tmp_.path() / "first-home";
  fs::create_directories(tmp_.path() / "Matters");
  // Saved settings with a folder make the controller open on the status page instead of sign-up.
  save(app_dir, Settings{firm,
                         "https://files.firm.example",
                         "ann@firm.example",
                         {{"Matters", (tmp_.path() / "Matters").string()}}});
  ASSERT_TRUE(load_or_create_device_key(firm));
  // The destructor deletes the keychain entry even when an ASSERT below returns early.
  struct Cleanup {
    std::string firm;
    ~Cleanup() { delete_device_key(firm); }
  } cleanup{firm};

  FirstCopy first(app_dir);
  ASSERT_TRUE(first.listening);
  ASSERT_EQ(first.window.current_page(), "status");
  QSignalSpy spy(&first.server, &InstanceServer::message);

  // An unrelated flag comes before the link, yet the running copy still only reports that it is
  // set up and fills no field.
  auto p = second({"--some-flag", LINK});
  EXPECT_EQ(p.await_exit(), 0) << p.output().toStdString();
  ASSERT_TRUE(!spy.isEmpty() || spy.wait(10000));
  EXPECT_EQ(first.window.current_page(), "status");
  EXPECT_EQ(first.text("statusLabel"), "Maroven is already set up on this computer.");
  EXPECT_EQ(first.text("keyEdit"), "");
}

TEST_F(HandOver, TwoRealCopies) {
  // Alone, the program keeps running and claims the channel.
  Program first(runtime_, tmp_.path() / "first-home", {});
  // Waits until the first copy's socket appears or the copy has exited, so the next assert can
  // tell which happened.
  ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(socket()) || !first.running(); }, 60000));
  ASSERT_TRUE(first.running()) << first.output().toStdString();

  // Later starts, with and without a link, hand over and end at once.
  auto with_link = second({LINK});
  EXPECT_EQ(with_link.await_exit(), 0) << with_link.output().toStdString();
  auto without = second({});
  EXPECT_EQ(without.await_exit(), 0) << without.output().toStdString();
  // Both hand-overs leave the first copy running.
  EXPECT_TRUE(first.running());
}

TEST(OpenUrlFilter, TakesMarovenLinksAndPassesEverythingElse) {
  ensure_app();
  QStringList got;
  // The callback collects every URL the filter takes, so the test can count them afterwards.
  OpenUrlFilter filter([&](const QString& url) { got << url; });
  qApp->installEventFilter(&filter);

  // The scheme is given in mixed case, so the match must ignore case.
  QFileOpenEvent link(QUrl(QString::fromLatin1(LINK).replace("maroven:", "MaRoVeN:")));
  QFileOpenEvent file(QUrl("file:///tmp/maroven.txt"));
  QEvent other(QEvent::User);
  // sendEvent returns the filter's result, and true means the filter consumed the event.
  EXPECT_TRUE(QCoreApplication::sendEvent(qApp, &link));  // consumed
  QCoreApplication::sendEvent(qApp, &file);
  QCoreApplication::sendEvent(qApp, &other);
  qApp->removeEventFilter(&filter);

  // The file URL and the user event pass through, so only the link is collected.
  ASSERT_EQ(got.size(), 1);
  // The link arrives with its escapes intact, and parses.
  EXPECT_TRUE(got[0].contains("%40"));
  EXPECT_EQ(parse(got[0].toStdString()), (Invite{KEY, "ana.ruiz@firm.example"}));
}

}  // namespace
}  // namespace maroven
