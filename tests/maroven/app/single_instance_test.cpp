#include "maroven/app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "test_util.h"

namespace maroven {
namespace {

// The test binary may or may not bring its own main with an application object.
void ensure_app() {
  if (QCoreApplication::instance()) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "single_instance_test";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

QString unique_name() {
  static int n = 0;
  return QStringLiteral("maroven-test-%1-%2").arg(::getpid()).arg(++n);
}

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_app();
    // Every socket of these tests lives in a private folder of the test's own.
    runtime_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", tmp_.path().c_str());
  }
  TempDir tmp_;
  std::unique_ptr<ScopedEnv> runtime_;
};

// Writes raw bytes as a client would and waits until the server has closed the connection.
void raw_send_and_await_close(const QString& name, const QByteArray& bytes) {
  QLocalSocket s;
  s.connectToServer(socket_path(name));
  ASSERT_TRUE(s.waitForConnected(2000));
  s.write(bytes);
  ASSERT_TRUE(s.waitForBytesWritten(2000) || s.bytesToWrite() == 0);
  // The server drops the connection itself; a connection it kept open would time out here. The
  // server runs on this thread, so the wait must keep the event loop turning.
  EXPECT_TRUE(QTest::qWaitFor([&] { return s.state() == QLocalSocket::UnconnectedState; }, 5000));
}

TEST(ServerName, IsPerUserAndStable) {
  ensure_app();
  EXPECT_EQ(server_name_for("ana"), "maroven-desktop-24d4b96f58da");
  EXPECT_EQ(server_name_for(""), "maroven-desktop-04f8996da763");  // hashed as "user"
  EXPECT_NE(server_name_for("ana"), server_name_for("ben"));
  EXPECT_TRUE(QRegularExpression("^maroven-desktop-[0-9a-f]{12}$").match(server_name()).hasMatch());
}

TEST_F(SingleInstance, SocketLivesInTheRuntimeFolder) {
  const QString name = unique_name();
  EXPECT_EQ(socket_path(name), QString::fromStdString(tmp_.path().string()) + "/" + name);
  EXPECT_EQ(socket_path("/elsewhere/sock"), "/elsewhere/sock");
  InstanceServer server(name);
  ASSERT_TRUE(server.listen());
  struct stat st {};
  ASSERT_EQ(::lstat((tmp_.path() / name.toStdString()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);  // only this user may connect
}

TEST_F(SingleInstance, DeliversMessagesTrimmedOnePerConnection) {
  const QString name = unique_name();
  InstanceServer server(name);
  ASSERT_TRUE(server.listen());
  QSignalSpy spy(&server, &InstanceServer::message);

  const QString link = "maroven://enrol?k=HK1.x&e=ana%40firm.example";
  ASSERT_TRUE(send_to_running(link, name));
  ASSERT_TRUE(send_to_running("", name));  // a start without a link
  ASSERT_TRUE(send_to_running(QString::fromUtf8("  \xC3\xA5sa \t"), name));
  ASSERT_TRUE(spy.count() >= 3 || QTest::qWaitFor([&] { return spy.count() >= 3; }, 5000));
  EXPECT_EQ(spy.at(0).at(0).toString(), link);
  EXPECT_EQ(spy.at(1).at(0).toString(), "");
  EXPECT_EQ(spy.at(2).at(0).toString(), QString::fromUtf8("\xC3\xA5sa"));
}

TEST_F(SingleInstance, EnforcesTheMessageLimitAtBothEnds) {
  const QString name = unique_name();
  InstanceServer server(name);
  ASSERT_TRUE(server.listen());
  QSignalSpy spy(&server, &InstanceServer::message);

  // Exactly 1024 bytes arrive whole.
  const QString exact(MAX_MESSAGE, 'a');
  ASSERT_TRUE(send_to_running(exact, name));
  ASSERT_TRUE(spy.wait(5000));
  EXPECT_EQ(spy.takeFirst().at(0).toString(), exact);

  // The sender cuts a longer text to 1024 bytes, even inside a character.
  const QString longer = QString(MAX_MESSAGE - 1, 'b') + QString::fromUtf8("\xC3\xA9tc");
  ASSERT_TRUE(send_to_running(longer, name));
  ASSERT_TRUE(spy.wait(5000));
  EXPECT_EQ(spy.takeFirst().at(0).toString(), QString(MAX_MESSAGE - 1, 'b') + QChar(0xFFFD));

  // A receiver drops 1025 bytes without a newline, and a line of 1025 bytes, without a signal.
  raw_send_and_await_close(name, QByteArray(MAX_MESSAGE + 1, 'c'));
  raw_send_and_await_close(name, QByteArray(MAX_MESSAGE + 1, 'd') + "\n");
  // Only the first line counts; invalid UTF-8 is replaced.
  raw_send_and_await_close(name, "first\xFF\nsecond\n");
  ASSERT_TRUE(spy.count() >= 1 || spy.wait(5000));
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toString(), QString("first") + QChar(0xFFFD));
}

TEST_F(SingleInstance, AMessageInPiecesIsJoined) {
  const QString name = unique_name();
  InstanceServer server(name);
  ASSERT_TRUE(server.listen());
  QSignalSpy spy(&server, &InstanceServer::message);
  QLocalSocket s;
  s.connectToServer(socket_path(name));
  ASSERT_TRUE(s.waitForConnected(2000));
  s.write("maroven://en");
  s.flush();
  QTest::qWait(0);
  for (int i = 0; i < 20 && spy.isEmpty(); ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(spy.isEmpty());
  s.write("rol\n");
  s.flush();
  ASSERT_TRUE(spy.wait(5000));
  EXPECT_EQ(spy.at(0).at(0).toString(), "maroven://enrol");
}

TEST_F(SingleInstance, NoListenerOrAStaleSocketMeansNoDelivery) {
  const QString name = unique_name();
  EXPECT_FALSE(send_to_running("x", name));

  // A copy that crashed leaves its socket file behind: nobody answers, and a new copy can
  // still claim the name.
  const std::string path = socket_path(name).toStdString();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_FALSE(send_to_running("x", name));

  InstanceServer server(name);
  ASSERT_TRUE(server.listen());
  QSignalSpy spy(&server, &InstanceServer::message);
  EXPECT_TRUE(send_to_running("after", name));
  ASSERT_TRUE(spy.wait(5000));
  EXPECT_EQ(spy.at(0).at(0).toString(), "after");
}

TEST_F(SingleInstance, WithoutARuntimeFolderUsesAPrivateFolderOfOurOwn) {
  TempDir shared_tmp;
  ::chmod(shared_tmp.path().c_str(), 01777);
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv tmpdir("TMPDIR", shared_tmp.path().c_str());
  const std::filesystem::path own = shared_tmp.path() / ("maroven-" + std::to_string(::geteuid()));

  const QString name = unique_name();
  EXPECT_EQ(socket_path(name).toStdString(), (own / name.toStdString()).string());
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  InstanceServer server(name);
  ASSERT_TRUE(server.listen());
  QSignalSpy spy(&server, &InstanceServer::message);
  EXPECT_TRUE(send_to_running("via fallback", name));
  ASSERT_TRUE(spy.wait(5000));

  // A folder opened up to others is closed again before use.
  ::chmod(own.c_str(), 0777);
  EXPECT_FALSE(socket_path(name).isEmpty());
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SingleInstance, AFolderClaimedByAnotherUserOrALinkIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir shared_tmp;
  ::chmod(shared_tmp.path().c_str(), 01777);
  ScopedEnv tmpdir("TMPDIR", shared_tmp.path().c_str());
  const std::filesystem::path own = shared_tmp.path() / ("maroven-" + std::to_string(::geteuid()));
  const QString name = unique_name();

  {
    // Another user made the predictable folder first.
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
    ASSERT_EQ(::mkdir(own.c_str(), 0777), 0);
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(socket_path(name).isEmpty());
    EXPECT_FALSE(send_to_running("maroven://enrol?k=secret", name));
    InstanceServer server(name);
    EXPECT_FALSE(server.listen());
    ::rmdir(own.c_str());

    // A symbolic link in its place, even to a folder of ours, is refused too.
    std::filesystem::create_directory_symlink(tmp_.path(), own);
    EXPECT_TRUE(socket_path(name).isEmpty());
  }
  {
    // A runtime folder that is not ours is not trusted; the private folder is used instead.
    std::filesystem::remove(own);
    TempDir foreign;
    ASSERT_EQ(::chown(foreign.path().c_str(), 65534, 65534), 0);
    ScopedEnv runtime("XDG_RUNTIME_DIR", foreign.path().c_str());
    EXPECT_EQ(socket_path(name).toStdString(), (own / name.toStdString()).string());
  }
}

// Runs this test binary as the user "nobody" in one of the helper modes below.
class AsNobody {
 public:
  AsNobody(const QString& mode, const QString& path) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MAROVEN_TEST_HELPER", mode);
    env.insert("MAROVEN_TEST_HELPER_PATH", path);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    proc.setProcessEnvironment(env);
    proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc.start("/usr/sbin/runuser",
               {"-u", "nobody", "-m", "--", QFile::decodeName(self_exe().c_str()),
                "--gtest_also_run_disabled_tests", "--gtest_filter=CrossUserHelper.DISABLED_Run"});
  }
  ~AsNobody() {
    if (proc.state() != QProcess::NotRunning) {
      proc.kill();
      proc.waitForFinished(5000);
    }
  }
  // The next report line of the helper (marked "@@ "), or empty on time-out or exit.
  std::string line() {
    for (;;) {
      while (!proc.canReadLine())
        if (!proc.waitForReadyRead(20000)) return {};
      QByteArray l = proc.readLine().trimmed();
      if (l.startsWith("@@ ")) return l.mid(3).toStdString();
    }
  }
  static std::filesystem::path self_exe() {
    return std::filesystem::read_symlink("/proc/self/exe");
  }
  QProcess proc;
};

bool can_run_as_nobody() {
  if (::geteuid() != 0 || ::access("/usr/sbin/runuser", X_OK) != 0) return false;
  // The helper is this binary, so "nobody" must be able to run it from where it was built.
  QProcess p;
  p.start("/usr/sbin/runuser", {"-u", "nobody", "--", "/usr/bin/test", "-x",
                                QFile::decodeName(AsNobody::self_exe().c_str())});
  return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A folder every user can reach, as a shared temporary folder is.
std::unique_ptr<TempDir> shared_folder() {
  auto dir = std::make_unique<TempDir>();
  ::chmod(dir->path().c_str(), 01777);
  return dir;
}

TEST_F(SingleInstance, AnotherUserCannotConnect) {
  if (!can_run_as_nobody()) GTEST_SKIP() << "needs root and runuser";
  auto shared = shared_folder();
  const QString path = QFile::decodeName((shared->path() / "sock").c_str());
  InstanceServer server(path);
  ASSERT_TRUE(server.listen());
  QSignalSpy spy(&server, &InstanceServer::message);

  AsNobody helper("send", path);
  EXPECT_EQ(helper.line(), "sent 0");
  ASSERT_TRUE(helper.proc.waitForFinished(20000));

  // The next message is the first the server has seen.
  ASSERT_TRUE(send_to_running("mine", path));
  ASSERT_TRUE(spy.wait(5000));
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toString(), "mine");
}

TEST_F(SingleInstance, NeverWritesToAListenerOfAnotherUser) {
  if (!can_run_as_nobody()) GTEST_SKIP() << "needs root and runuser";
  auto shared = shared_folder();
  const QString path = QFile::decodeName((shared->path() / "sock").c_str());
  AsNobody helper("listen", path);
  ASSERT_EQ(helper.line(), "listening");
  // Root can reach any socket, so only the peer check stands between the key and the listener.
  EXPECT_FALSE(send_to_running("maroven://enrol?k=HK1.secret&e=a%40b.co", path));
  EXPECT_EQ(helper.line(), "received 0 bytes");
}

// Not a test of its own: the body of the helper process started by AsNobody.
TEST(CrossUserHelper, DISABLED_Run) {
  const QString mode = qEnvironmentVariable("MAROVEN_TEST_HELPER");
  const QString path = qEnvironmentVariable("MAROVEN_TEST_HELPER_PATH");
  ensure_app();
  if (mode == "send") {
    std::cout << "@@ sent " << (send_to_running("maroven://from-another-user", path) ? 1 : 0)
              << std::endl;
  } else if (mode == "listen") {
    // What a hostile local user would run: a socket anyone may reach, reading whatever comes.
    QLocalServer server;
    server.setSocketOptions(QLocalServer::WorldAccessOption);
    ASSERT_TRUE(server.listen(path));
    std::cout << "@@ listening" << std::endl;
    ASSERT_TRUE(server.waitForNewConnection(20000));
    QLocalSocket* s = server.nextPendingConnection();
    QByteArray got = s->readAll();
    while (s->state() == QLocalSocket::ConnectedState && s->waitForReadyRead(5000))
      got += s->readAll();
    got += s->readAll();
    std::cout << "@@ received " << got.size() << " bytes" << std::endl;
  }
}

}  // namespace
}  // namespace maroven
