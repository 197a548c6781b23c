/*
 * Tests run_process, which starts a program from an argument vector with a time limit and an
 * optional cap on captured bytes, and returns its exit status, a timed_out flag and standard
 * output and error merged into one string.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test_util.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, ReportsExitStatusAndCapturesBothStreams) {
  auto ok = run_process({"/bin/sh", "-c", "echo out; echo err >&2; exit 0"}, 10s);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.output, "out\nerr\n");

  auto failed = run_process({"/bin/sh", "-c", "exit 7"}, 10s);
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(failed.timed_out);
  EXPECT_EQ(failed.exit_status, 7);
}

TEST(RunProcess, PassesArgumentsLiterallyWithoutAShell) {
  TempDir tmp;
  const std::string marker = (tmp.path() / "touched").string();
  // Were this line given to a shell, the substitution would create the marker file.
  const std::string hostile = "a b; $(touch " + marker + ") `touch " + marker + "` *";
  auto r = run_process({"/bin/echo", hostile, "", "--args"}, 10s);
  ASSERT_TRUE(r.ok());
  // echo joins its arguments with single spaces, so the empty argument shows as two spaces and the
  // shell-looking text comes back unchanged.
  EXPECT_EQ(r.output, hostile + "  --args\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunProcess, KillsAChildThatOutlivesTheTimeOut) {
  auto start = std::chrono::steady_clock::now();
  auto r = run_process({"/bin/sleep", "30"}, 200ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  // A child killed at the time limit has exit status -1.
  EXPECT_EQ(r.exit_status, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunProcess, ReturnsWhenTheChildEndsEvenIfADescendantKeepsThePipe) {
  auto start = std::chrono::steady_clock::now();
  // The backgrounded sleep keeps the output pipe open for 3 s after the shell exits; the call must
  // return on the shell's exit, not on end of file.
  auto r = run_process({"/bin/sh", "-c", "/bin/sleep 3 & echo started"}, 20s);
  EXPECT_TRUE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunProcess, CapsCapturedOutputButLetsTheChildFinish) {
  // The child writes 200000 bytes; only the first 1000 are kept, yet the child still runs to its
  // exit status 3.
  auto r = run_process({"/bin/sh", "-c", "head -c 200000 /dev/zero; exit 3"}, 20s, 1000);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.output.size(), 1000u);
}

TEST(RunProcess, RefusesWhatCannotBeStarted) {
  TempDir tmp;
  EXPECT_THROW(run_process({(tmp.path() / "missing").string()}, 1s), ProcessError);
  EXPECT_THROW(run_process({}, 1s), ProcessError);
  // No search path: a bare name is not looked up.
  EXPECT_THROW(run_process({"true"}, 1s), ProcessError);
  // An argument with an embedded NUL cannot reach the program intact and is refused.
  EXPECT_THROW(run_process({"/bin/echo", std::string("a\0b", 3)}, 1s), ProcessError);
}

}  // namespace
}  // namespace platform
