// The keychain backends: the real secret service (the test run sits inside a private D-Bus
// session with an unlocked gnome-keyring), the secret service behind an unreachable bus (in a
// child process, since libsecret keeps its bus connection for the life of the process), the
// in-memory backend and the choice of the default.
#include "platform/keychain.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "test_util.h"

// The process environment, copied by run_child as the base of each child's environment.
extern char** environ;

namespace platform {
namespace {

// Runs a program with an argument vector (no shell) and extra environment entries; gives its
// exit status and, when out is given, its standard output.
int run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
              std::string* out = nullptr) {
  // Each parent entry whose name, up to and including '=', matches an extra entry is dropped and
  // the extras appended, so DBUS_SESSION_BUS_ADDRESS=... replaces the inherited address rather
  // than adding a second one; extras are expected in NAME=value form.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& extra : extra_env) {
      if (entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0) {
        replaced = true;
      }
    }
    if (!replaced) env_strings.push_back(entry);
  }
  for (const auto& extra : extra_env) env_strings.push_back(extra);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to the pipe's write end, and the child closes its copy of the
  // read end.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = 0;
  // args[0] is used as a path; posix_spawn does not search PATH, so callers give absolute paths.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  // After the spawn the parent closes its write end, so the read loop sees end of file once the
  // child and anything holding its output have closed theirs.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string captured;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) captured.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  // Spawn failure is checked only after the read; with the write end already closed, the read then
  // returns at once.
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (out) *out = captured;
  // A child ended by a signal reports -1, the same as a spawn or wait failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh random service per test keeps items left by earlier or parallel runs out of the results.
std::string unique_service() { return "MarovenTest-" + random_name(12); }

TEST(SecretService, WritesReadsReplacesAndRemoves) {
  auto keychain = platform_keychain();
  ASSERT_EQ(keychain->name(), "secret_service");
  ASSERT_TRUE(is_usable(keychain->priority()));
  const std::string service = unique_service();
  const std::string account = "device-key:firm_0123456789abcdef01234567";

  // A fresh service holds nothing: read gives no value and remove reports false rather than
  // throwing.
  EXPECT_EQ(keychain->read(service, account), std::nullopt);
  EXPECT_FALSE(keychain->remove(service, account));

  keychain->write(service, account, "first value");
  keychain->write(service, account, "second väluе");  // replaces, not a second item
  EXPECT_EQ(keychain->read(service, account), "second väluе");
  // Lookups match on both service and account; a neighbouring account or service gives nothing.
  EXPECT_EQ(keychain->read(service, "other-account"), std::nullopt);
  EXPECT_EQ(keychain->read(service + "x", account), std::nullopt);

  // The entry is an ordinary secret-service item with the attributes service and account.
  std::string shown;
  // secret-tool runs with the inherited environment so it reaches the same session bus, and prints
  // the stored secret on standard output.
  ASSERT_EQ(run_child({"/usr/bin/secret-tool", "lookup", "service", service, "account", account},
                      {}, &shown),
            0);
  EXPECT_EQ(shown, "second väluе");

  EXPECT_TRUE(keychain->remove(service, account));
  EXPECT_EQ(keychain->read(service, account), std::nullopt);
  EXPECT_FALSE(keychain->remove(service, account));
}

TEST(SecretService, RefusesValuesItCannotHold) {
  auto keychain = platform_keychain();
  const std::string service = unique_service();
  // A value with an embedded NUL and one that is not UTF-8 are both refused with KeychainError,
  // and the read after shows neither was stored.
  EXPECT_THROW(keychain->write(service, "a", std::string("x\0y", 3)), KeychainError);
  EXPECT_THROW(keychain->write(service, "a", "\xff\xfe"), KeychainError);
  EXPECT_EQ(keychain->read(service, "a"), std::nullopt);
}

TEST(SecretService, IsTheDefaultWhenTheServiceAnswers) {
  auto keychain = default_keychain();
  EXPECT_EQ(keychain->name(), "secret_service");
}

// Runs in a child process whose session bus address names a socket that does not exist.
TEST(SecretServiceChild, UnreachableBusIsAnErrorNeverMissing) {
  // The marker path arrives through the environment only when UnreachableBus starts this binary; a
  // direct run skips.
  const char* marker = std::getenv("MAROVEN_TEST_CHILD_MARKER");
  if (marker == nullptr) GTEST_SKIP() << "runs only as a child of UnreachableBus";
  auto keychain = platform_keychain();
  EXPECT_FALSE(is_usable(keychain->priority()));
  EXPECT_THROW(keychain->read("MarovenTest", "account"), KeychainError);
  EXPECT_THROW(keychain->write("MarovenTest", "account", "value"), KeychainError);
  EXPECT_THROW(keychain->remove("MarovenTest", "account"), KeychainError);
  auto fallback = default_keychain();
  EXPECT_EQ(fallback->name(), "none");
  EXPECT_FALSE(is_usable(fallback->priority()));
  // The marker is written only when every check passed, since a skipped child also exits with
  // status 0.
  if (!::testing::Test::HasFailure()) std::ofstream(marker) << "ran";
}

TEST(SecretService, UnreachableBus) {
  TempDir tmp;
  const auto marker = tmp.path() / "marker";
  // A bus address naming a socket in an empty temporary directory, so connecting fails.
  const std::string bogus = "unix:path=" + (tmp.path() / "no-such-bus").string();
  std::string output;
  // /proc/self/exe re-runs this same test binary, filtered to the child test, with the bogus
  // address and the marker path replacing any inherited values.
  int code = run_child({"/proc/self/exe", "--gtest_filter=SecretServiceChild.*"},
                       {"DBUS_SESSION_BUS_ADDRESS=" + bogus,
                        "MAROVEN_TEST_CHILD_MARKER=" + marker.string()},
                       &output);
  EXPECT_EQ(code, 0) << output;
  // The marker shows the child test really ran its checks rather than skipping.
  EXPECT_TRUE(std::filesystem::exists(marker)) << output;
}

TEST(MemoryKeychain, KeepsEntriesPerServiceAndAccountAndCountsOperations) {
  MemoryKeychain keychain;
  keychain.write("S", "a", "1");
  keychain.write("T", "a", "2");
  EXPECT_EQ(keychain.read("S", "a"), "1");
  EXPECT_EQ(keychain.read("T", "a"), "2");
  EXPECT_EQ(keychain.read("S", "b"), std::nullopt);
  EXPECT_TRUE(keychain.remove("S", "a"));
  EXPECT_FALSE(keychain.remove("S", "a"));
  // Every call is counted, a remove that found nothing included: three reads, two writes, two
  // removes.
  EXPECT_EQ(keychain.reads(), 3u);
  EXPECT_EQ(keychain.writes(), 2u);
  EXPECT_EQ(keychain.removes(), 2u);

  // The fault hook sees each operation with its service and account before it runs; here only
  // reads of service T fail.
  keychain.set_fault([](MemoryKeychain::Op op, const std::string& service, const std::string&) {
    if (op == MemoryKeychain::Op::Read && service == "T") throw KeychainError();
  });
  EXPECT_THROW(keychain.read("T", "a"), KeychainError);
  EXPECT_EQ(keychain.read("S", "x"), std::nullopt);
  // peek reads the stored value without going through the fault hook, so the entry is still there.
  EXPECT_EQ(keychain.peek("T", "a"), "2");
}

TEST(NoKeychain, FailsEveryOperation) {
  NoKeychain keychain;
  EXPECT_FALSE(is_usable(keychain.priority()));
  EXPECT_THROW(keychain.read("S", "a"), KeychainError);
  EXPECT_THROW(keychain.write("S", "a", "v"), KeychainError);
  EXPECT_THROW(keychain.remove("S", "a"), KeychainError);
}

TEST(ChooseKeychain, TakesTheUsableBackendOfHighestPriority) {
  struct Case {
    const char* name;
    KeychainPriority priority;
    bool usable;
  };
  // KeychainPriority holds a number, a bool or nothing; among these cases only numbers of at least
  // 1 are usable, so 0.99, zero, negatives, NaN, bools and a missing value are not.
  const Case cases[] = {
      {"one", 1.0, true},           {"high", 20.0, true},         {"fraction", 1.5, true},
      {"zero", 0.0, false},         {"below one", 0.99, false},   {"negative", -3.0, false},
      {"missing", std::monostate{}, false}, {"yes", true, false}, {"no", false, false},
      {"nan", std::nan(""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_usable(c.priority), c.usable);
    auto only = std::make_shared<MemoryKeychain>(c.priority);
    auto chosen = choose_keychain({only});
    // An unusable backend is never chosen even when it is the only one; the result is then a
    // backend named none.
    EXPECT_EQ(chosen == only, c.usable);
    if (!c.usable) {
      EXPECT_EQ(chosen->name(), "none");
    }
  }

  auto low = std::make_shared<MemoryKeychain>(2.0);
  auto high = std::make_shared<MemoryKeychain>(7.0);
  auto broken = std::make_shared<MemoryKeychain>(true);
  // The highest usable priority wins whatever the order, and the backend with priority true is
  // skipped.
  EXPECT_EQ(choose_keychain({low, broken, high}), high);
  EXPECT_EQ(choose_keychain({high, low}), high);
  // With no candidates at all the choice is still a backend, the one named none.
  EXPECT_EQ(choose_keychain({}).get()->name(), "none");
}

}  // namespace
}  // namespace platform
