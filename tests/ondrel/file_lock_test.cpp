/*
 * Exercises the ondrel file lock: acquire returns a LockHandle over a lock file, exclusive or
 * shared, with an optional time-out and pause between attempts, and release drops it.
 * locked_append takes a data file's sidecar lock before appending to it. Several tests fork
 * children and synchronise with them through pipes, so the lock is contended across processes.
 * Each child reports failures through distinct _exit statuses.
 */
#include "ondrel/file_lock.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "ondrel/private_dir.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Uses lstat so a symbolic link is reported rather than its target, and keeps only the permission,
// setuid, setgid and sticky bits; for example, a regular file with st_mode 0100600 gives 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Counts the entries of /proc/self/fd, so it works only on Linux; the iterator's own descriptor is
// included in every sample, which keeps two samples comparable.
size_t open_fd_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits for a forked child and reports whether it exited with status 0.
bool child_ok(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FileLock, BackendIsFlockHere) { EXPECT_STREQ(ondrel::BACKEND, "fcntl"); }

TEST(FileLock, AcquireCreatesFolderAndPrivateLockFileThatOutlivesRelease) {
  TempDir tmp;
  fs::path lock = tmp.path() / "new" / "deeper" / "x.lock";
  ondrel::LockHandle h = ondrel::acquire(lock);
  EXPECT_FALSE(h.released());
  EXPECT_EQ(h.path(), lock.string());
  EXPECT_EQ(h.backend(), "fcntl");
  EXPECT_FALSE(h.shared());
  EXPECT_EQ(mode_of(lock), 0600u);
  EXPECT_NE(h.to_string().find("held"), std::string::npos);
  h.release();
  EXPECT_TRUE(h.released());
  EXPECT_NE(h.to_string().find("released"), std::string::npos);
  h.release();  // a second release does nothing
  // The free function on an already released handle must also do nothing and not throw.
  ondrel::release(h);
  // Release drops the lock but leaves the file in place, so later claimants open the same file.
  EXPECT_TRUE(fs::exists(lock));
}

TEST(FileLock, RefusesASymbolicLinkAsLockFile) {
  TempDir tmp;
  spit(tmp.path() / "target", "keep");
  fs::create_symlink(tmp.path() / "target", tmp.path() / "x.lock");
  try {
    ondrel::acquire(tmp.path() / "x.lock", false, 0.0);
    FAIL() << "a symbolic link was followed";
  } catch (const platform::FileError& e) {
    // The refusal surfaces as a FileError carrying ELOOP, and the link's target keeps its content.
    EXPECT_EQ(e.error_code(), ELOOP);
  }
  EXPECT_EQ(slurp(tmp.path() / "target"), "keep");
}

TEST(FileLock, NotReentrantAndSharedLocksCoexist) {
  TempDir tmp;
  fs::path lock = tmp.path() / "x.lock";
  {
    ondrel::LockHandle held = ondrel::acquire(lock);
    // The same process claiming again waits like anyone else: with no time left it fails.
    try {
      ondrel::acquire(lock, false, 0.0);
      FAIL() << "an exclusive lock was taken twice";
    } catch (const ondrel::LockTimeout& e) {
      // The message prints the time-out in its shortest form: 0.0 gives "0", and 0.25 below gives
      // "0.25".
      EXPECT_STREQ(e.what(), "Timeout after 0 seconds");
      EXPECT_EQ(e.error_code(), ETIMEDOUT);
    }
    EXPECT_THROW(ondrel::acquire(lock, true, 0.0), ondrel::LockTimeout);
  }
  // held was destroyed at the closing brace above, so these shared claims succeeding with a zero
  // time-out show that its destructor released the lock.
  ondrel::LockHandle a = ondrel::acquire(lock, true, 0.0);
  ondrel::LockHandle b = ondrel::acquire(lock, true, 0.0);
  EXPECT_TRUE(b.shared());
  try {
    // The fourth argument is the pause between attempts, so 0.25 s with 0.01 s pauses allows
    // roughly 25 tries before the time-out.
    ondrel::acquire(lock, false, 0.25, 0.01);
    FAIL() << "an exclusive lock was taken beside shared ones";
  } catch (const platform::FileError& e) {  // LockTimeout is an I/O error
    EXPECT_STREQ(e.what(), "Timeout after 0.25 seconds");
  }
  a.release();
  b.release();
  EXPECT_NO_THROW(ondrel::acquire(lock, false, 0.0));
}

TEST(FileLock, ZeroTimeoutMakesOneAttemptWithoutPausing) {
  TempDir tmp;
  fs::path lock = tmp.path() / "x.lock";
  ondrel::LockHandle held = ondrel::acquire(lock);
  auto start = std::chrono::steady_clock::now();
  // A pause of a minute between attempts would show if a second attempt were made.
  EXPECT_THROW(ondrel::acquire(lock, false, 0.0, 60.0), ondrel::LockTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(FileLock, HolderKilledWithSigkillReleasesItsLock) {
  TempDir tmp;
  fs::path lock = tmp.path() / "x.lock";
  // ready tells the parent that the child holds the lock; hold is never written, so the child's
  // read blocks while the parent keeps hold[1] open.
  int ready[2];
  int hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    try {
      ondrel::LockHandle h = ondrel::acquire(lock);
      char c = 'x';
      if (::write(ready[1], &c, 1) != 1) ::_exit(2);
      ::read(hold[0], &c, 1);  // blocks until killed
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_THROW(ondrel::acquire(lock, false, 0.0), ondrel::LockTimeout);
  // SIGKILL gives the child no chance to run destructors, so only the cleanup done at process
  // death can free the lock.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_NO_THROW(ondrel::acquire(lock, false, 0.0));
  ::close(ready[0]);
  ::close(hold[1]);
}

TEST(FileLock, WaitingClaimantGetsTheLockWhenTheOtherProcessReleases) {
  TempDir tmp;
  fs::path lock = tmp.path() / "x.lock";
  fs::path data = tmp.path() / "order.txt";
  ondrel::LockHandle held = ondrel::acquire(lock);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    char c = 'x';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    try {
      // With no time-out the call waits as long as needed. h is destroyed at the end of the try
      // block, which releases the lock before _exit. The copy of held inherited through fork is
      // never destroyed, because _exit does not unwind.
      ondrel::LockHandle h = ondrel::acquire(lock);  // no time-out: blocks
      std::ofstream(data, std::ios::app) << "child\n";
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // The parent writes its line while still holding the lock, so a working lock gives "parent" then
  // "child". A child that got in early would put its line first.
  std::ofstream(data, std::ios::app) << "parent\n";
  held.release();
  ASSERT_TRUE(child_ok(pid));
  EXPECT_EQ(slurp(data), "parent\nchild\n");
}

TEST(FileLock, NoDescriptorLeaksOverAThousandCycles) {
  TempDir tmp;
  fs::path lock = tmp.path() / "x.lock";
  size_t before = open_fd_count();
  for (int i = 0; i < 1000; ++i) {
    ondrel::LockHandle h = ondrel::acquire(lock, i % 2 == 0, 1.0);
    // Every hundredth iteration is even, so a shared lock is held: the exclusive probe must fail.
    // locked_append on a separate log file also runs here, so its descriptors are counted too.
    if (i % 100 == 0) {
      EXPECT_THROW(ondrel::acquire(lock, false, 0.0), ondrel::LockTimeout);
      ondrel::locked_append(tmp.path() / "log", "x\n");
    }
    h.release();
  }
  // Equal counts after 1000 acquires, 10 failed probes and 10 appends mean that every opened
  // descriptor was closed, including on the throwing paths.
  EXPECT_EQ(open_fd_count(), before);
}

struct AppendCase {
  const char* label;
  std::optional<std::string> existing;
  std::string data;
  std::string want;
};

TEST(FileLock, LockedAppendRepairsAnUnterminatedLastLine) {
  // A line feed is inserted only when the old content is non-empty, lacks a final line feed, and
  // the new data ends with one: "a" plus "b" stays "ab", and a carriage return does not count as a
  // terminator. The explicit lengths 4 and 7 keep the zero byte inside the strings.
  const AppendCase cases[] = {
      {"after unterminated line", "a", "b\n", "a\nb\n"},
      {"after terminated line", "a\n", "b\n", "a\nb\n"},
      {"empty file", "", "b\n", "b\n"},
      {"missing file", std::nullopt, "b\n", "b\n"},
      {"data without line feed joins", "a", "b", "ab"},
      {"bytes kept as they are", "x\r", std::string("\xff\x00y\n", 4),
       std::string("x\r\n\xff\x00y\n", 7)},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path file = tmp.path() / "sub" / "x.jsonl";
    if (c.existing) {
      fs::create_directories(file.parent_path());
      spit(file, *c.existing);
    }
    ondrel::locked_append(file, c.data);
    EXPECT_EQ(slurp(file), c.want) << c.label;
    EXPECT_TRUE(fs::exists(tmp.path() / "sub" / "x.jsonl.lock")) << c.label;
  }
}

TEST(FileLock, LockedAppendCreatesWithModeAndHonoursTheLock) {
  TempDir tmp;
  fs::path file = tmp.path() / "records.jsonl";
  // The extra arguments are the time-out in seconds and the creation mode, which is applied to
  // both the data file and its sidecar lock.
  ondrel::locked_append(file, "one\n", 30.0, 0600);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(ondrel::sidecar_lock_path(file)), 0600u);
  {
    ondrel::LockHandle rewriting = ondrel::acquire(ondrel::sidecar_lock_path(file));
    EXPECT_THROW(ondrel::locked_append(file, "two\n", 0.0), ondrel::LockTimeout);
  }
  ondrel::locked_append(file, "two\n", 0.0);
  EXPECT_EQ(slurp(file), "one\ntwo\n");
  // A symbolic link in place of the data file is not followed.
  spit(tmp.path() / "elsewhere", "");
  fs::create_symlink(tmp.path() / "elsewhere", tmp.path() / "link.jsonl");
  EXPECT_THROW(ondrel::locked_append(tmp.path() / "link.jsonl", "x\n"), platform::FileError);
  EXPECT_EQ(slurp(tmp.path() / "elsewhere"), "");
}

TEST(FileLock, TwoProcessesAppendFortyThousandIntactLines) {
  TempDir tmp;
  fs::path file = tmp.path() / "shared.log";
  constexpr int LINES = 20000;
  constexpr size_t LINE_BYTES = 5 * 1024;  // with its line feed
  // Line i of writer w is w, then i, then a colon, then w repeated up to LINE_BYTES: line('A', 0)
  // is "A0:" plus 5116 A's and a line feed, 5120 bytes.
  auto line = [&](char who, int i) {
    std::string s = std::string(1, who) + std::to_string(i) + ":";
    s.append(LINE_BYTES - 1 - s.size(), who);
    s += '\n';
    return s;
  };
  pid_t pids[2];
  const char who[2] = {'A', 'B'};
  for (int k = 0; k < 2; ++k) {
    pids[k] = ::fork();
    ASSERT_GE(pids[k], 0);
    if (pids[k] == 0) {
      try {
        for (int i = 0; i < LINES; ++i) ondrel::locked_append(file, line(who[k], i));
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
  }
  ASSERT_TRUE(child_ok(pids[0]));
  ASSERT_TRUE(child_ok(pids[1]));
  std::ifstream in(file, std::ios::binary);
  std::string got;
  std::set<std::string> seen;
  size_t count = 0;
  size_t bad = 0;
  int next[2] = {0, 0};
  while (std::getline(in, got)) {
    ++count;
    got += '\n';
    char w = got.empty() ? '?' : got[0];
    int k = w == 'A' ? 0 : w == 'B' ? 1 : -1;
    // Each writer's lines arrive whole and in its own order.
    if (k < 0 || got != line(w, next[k])) {
      ++bad;
      continue;
    }
    ++next[k];
  }
  // count shows that no line was lost or split, bad that none was torn or interleaved, and next
  // that each writer's lines ran from 0 to 19999 in order.
  EXPECT_EQ(count, 2u * LINES);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(next[0], LINES);
  EXPECT_EQ(next[1], LINES);
}

TEST(PrivateDir, CreatesOwnerOnlyFolderAndLeavesExistingOnesAlone) {
  TempDir tmp;
  // The umask can only be read by setting it, so it is set to 0 and restored at once, then used to
  // compute the expected modes.
  mode_t mask = ::umask(0);
  ::umask(mask);
  fs::path made = tmp.path() / "a" / "b" / "private";
  EXPECT_EQ(ondrel::make_private_dir(made), made);
  // The private folder asks for 0700 and the umask can only clear bits; with umask 022 it stays
  // 0700.
  EXPECT_EQ(mode_of(made), 0700u & ~static_cast<unsigned>(mask));
  // Parents get ordinary permissions.
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0777u & ~static_cast<unsigned>(mask));

  fs::path open_dir = tmp.path() / "open";
  fs::create_directory(open_dir);
  fs::permissions(open_dir, fs::perms(0755));
  EXPECT_NO_THROW(ondrel::make_private_dir(open_dir));
  EXPECT_EQ(mode_of(open_dir), 0755u);

  spit(tmp.path() / "file", "x");
  try {
    ondrel::make_private_dir(tmp.path() / "file");
    FAIL() << "a file was accepted as a folder";
  } catch (const platform::FileError& e) {
    EXPECT_EQ(e.error_code(), EEXIST);
  }
}

}  // namespace
