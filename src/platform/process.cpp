#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct FileActions {
  posix_spawn_file_actions_t fa{};
  bool live = false;
  ~FileActions() {
    if (live) posix_spawn_file_actions_destroy(&fa);
  }
};

// Reads what is ready on fd; returns false at end of file or on a read error.
bool drain(int fd, std::string& out, size_t max_output) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t room = max_output > out.size() ? max_output - out.size() : 0;
      out.append(buf, std::min(room, static_cast<size_t>(n)));
      continue;  // keep reading so a chatty child never blocks on a full pipe
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void fill_status(int status, ProcessResult& r) {
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          size_t max_output) {
  if (argv.empty() || argv[0].empty()) throw ProcessError("bad_argv");
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) throw ProcessError("bad_argv");

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessError("spawn_failed");
  Fd rd, wr;
  rd.fd = fds[0];
  wr.fd = fds[1];

  FileActions actions;
  if (posix_spawn_file_actions_init(&actions.fa) != 0) throw ProcessError("spawn_failed");
  actions.live = true;
  if (posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(&actions.fa, wr.fd, 1) != 0 ||
      posix_spawn_file_actions_adddup2(&actions.fa, wr.fd, 2) != 0)
    throw ProcessError("spawn_failed");
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors the parent opened without close-on-exec stay out of the child.
  if (posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3) != 0)
    throw ProcessError("spawn_failed");
#endif

  pid_t pid = -1;
  int err = ::posix_spawn(&pid, argv[0].c_str(), &actions.fa, nullptr, cargv.data(), environ);
  wr.reset();
  if (err != 0) throw ProcessError("spawn_failed");

  ProcessResult result;
  ::fcntl(rd.fd, F_SETFL, ::fcntl(rd.fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      // The child has ended; take what it left in the pipe without waiting for descendants
      // that may still hold the pipe open.
      if (rd.fd >= 0) drain(rd.fd, result.output, max_output);
      fill_status(status, result);
      return result;
    }
    if (w < 0 && errno != EINTR) throw ProcessError("wait_failed");
    auto now = Clock::now();
    if (now >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result.timed_out = true;
      fill_status(status, result);
      result.exit_status = -1;
      return result;
    }
    // Sleep until output arrives or a short slice passes, then look at the child again: the
    // slice bounds how late an exit is noticed when the child writes nothing.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    int slice = static_cast<int>(std::min<long long>(left + 1, 20));
    if (rd.fd >= 0) {
      pollfd p{rd.fd, POLLIN, 0};
      int n = ::poll(&p, 1, slice);
      if (n > 0 && !drain(rd.fd, result.output, max_output)) rd.reset();
    } else {
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, slice);
    }
  }
}

}  // namespace platform
