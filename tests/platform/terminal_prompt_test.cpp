// The no-echo prompt on a real pseudo-terminal: what is typed never shows, and the terminal's
// echo comes back however the prompt ends.
#include "platform/terminal_prompt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>

#include "pty_util.h"

namespace {

constexpr const char* SECRET = "ABCD-EFGH-secret-typed-here";

TEST(TerminalPrompt, TypedLineIsReturnedAndNeverShown) {
  PtyChild child([] {
    std::string line = platform::prompt_hidden("Recovery code: ");
    // Tell the test what was read without showing it.
    const char* verdict = line == SECRET ? "READ-OK\n" : "READ-WRONG\n";
    (void)!::write(STDOUT_FILENO, verdict, std::strlen(verdict));
    return 0;
  });
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.wait_for("Recovery code: ")) << child.output();
  EXPECT_EQ(child.local_modes() & ECHO, 0u) << "echo is off while the prompt waits";
  child.type(std::string(SECRET) + "\n");
  EXPECT_EQ(child.finish(), 0) << child.output();
  EXPECT_NE(child.output().find("READ-OK"), std::string::npos) << child.output();
  EXPECT_EQ(child.output().find("secret-typed"), std::string::npos) << child.output();
  EXPECT_NE(child.local_modes() & ECHO, 0u) << "echo is back after the prompt";
}

TEST(TerminalPrompt, EchoComesBackWhenTheUserInterrupts) {
  struct Case {
    const char* label;
    std::function<void(PtyChild&)> act;  // what ends the prompt
    int status;                          // 128 + the signal that ends the child
  };
  const Case cases[] = {
      {"Ctrl-C", [](PtyChild& c) { c.type("half-typed\x03"); }, 128 + SIGINT},
      {"terminated",
       [](PtyChild& c) {
         c.type("half-typed");
         ::kill(c.pid(), SIGTERM);
       },
       128 + SIGTERM},
      {"hang-up",
       [](PtyChild& c) {
         c.type("half-typed");
         ::kill(c.pid(), SIGHUP);
       },
       128 + SIGHUP},
  };
  for (const Case& c : cases) {
    PtyChild child([] {
      (void)platform::prompt_hidden("Code: ");
      return 0;
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("Code: ")) << c.label;
    c.act(child);
    EXPECT_EQ(child.finish(), c.status) << c.label << ": " << child.output();
    EXPECT_EQ(child.output().find("half-typed"), std::string::npos) << c.label;
    EXPECT_NE(child.local_modes() & ECHO, 0u) << c.label << ": echo restored";
  }
}

TEST(TerminalPrompt, EndOfInputGivesWhatWasTypedAndRestoresEcho) {
  PtyChild child([] {
    std::string line = platform::prompt_hidden("Code: ");
    return line == "partial" ? 0 : 1;
  });
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.wait_for("Code: "));
  child.type("partial\x04\x04");  // Ctrl-D twice: the first sends the text, the second ends input
  EXPECT_EQ(child.finish(), 0) << child.output();
  EXPECT_EQ(child.output().find("partial"), std::string::npos);
  EXPECT_NE(child.local_modes() & ECHO, 0u);
}

TEST(TerminalPrompt, WithoutATerminalItRefuses) {
  // A test runner's standard input may itself be a terminal; then the prompt would use it.
  if (platform::is_terminal(STDIN_FILENO)) GTEST_SKIP() << "standard input is a terminal";
  // A child with no controlling terminal.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int rc = 1;
    try {
      (void)platform::prompt_hidden("Code: ");
    } catch (const platform::TerminalError& e) {
      rc = e.reason() == "no_terminal" ? 0 : 2;
    } catch (...) {
      rc = 3;
    }
    ::_exit(rc);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
