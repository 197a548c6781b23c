// A child process on a pseudo-terminal, for tests of what a user at a terminal sees: the child
// gets the terminal as its controlling terminal and as its standard streams; the test types into
// it and reads everything the terminal shows.
#pragma once

#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class PtyChild {
 public:
  // Runs fn in a forked child on a new pseudo-terminal; the child exits with fn's result.
  explicit PtyChild(const std::function<int()>& fn) {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      int rc = 3;
      try {
        rc = fn();
      } catch (...) {
        rc = 3;
      }
      ::_exit(rc);
    }
  }
  // Runs a program (argv[0] a path) with exactly the environment given.
  PtyChild(const std::vector<std::string>& argv, const std::vector<std::string>& envp)
      : PtyChild([argv, envp] {
          std::vector<char*> a, e;
          for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
          for (const std::string& s : envp) e.push_back(const_cast<char*>(s.c_str()));
          a.push_back(nullptr);
          e.push_back(nullptr);
          ::execve(a[0], a.data(), e.data());
          return 127;
        }) {}
  ~PtyChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  bool started() const { return pid_ > 0 && master_ >= 0; }
  int master() const { return master_; }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

  // Reads what the terminal shows until `text` has appeared (true) or the child closed the
  // terminal or the time ran out (false).
  bool wait_for(std::string_view text,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }

  void type(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(master_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads until the child closes the terminal, then reaps it. The exit status, 128 + signal
  // for a child ended by a signal, -1 when the time ran out.
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (read_some(deadline)) {
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The terminal's local modes as they are now (shared by both ends of the terminal).
  tcflag_t local_modes() const {
    struct termios t {};
    ::tcgetattr(master_, &t);
    return t.c_lflag;
  }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {
      master_, POLLIN, 0
    };
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) return true;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;  // EIO: every copy of the child's side is closed
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::string output_;
};
