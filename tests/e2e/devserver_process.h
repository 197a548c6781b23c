// The real ondrel-devserver as a child process for end-to-end tests: started with an argument
// vector (no shell), its start-up line read from its standard output, and stopped with SIGTERM,
// after which it must exit 0. The child inherits the test's environment, so it shares the
// test's secret service.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json.h"

extern char** environ;

namespace e2e {

#ifdef MAROVEN_BIN_DIR
inline std::string devserver_binary() { return std::string(MAROVEN_BIN_DIR) + "/ondrel-devserver"; }
#endif

class DevServerProcess {
 public:
  DevServerProcess(const std::string& binary, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binary, "serve"};
    argv.insert(argv.end(), args.begin(), args.end());
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
    if (rc != 0) {
      close(out_);
      throw std::runtime_error("the development server could not be started");
    }
    std::string line = read_line(std::chrono::seconds(120));
    auto doc = platform::parse_json(line);
    if (!doc || !doc->is_object()) {
      stop();
      throw std::runtime_error("the development server did not report ready");
    }
    ready_ = *doc;
  }
  ~DevServerProcess() {
    if (pid_ > 0) stop();
    if (out_ >= 0) close(out_);
  }
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  const platform::Json& ready() const { return ready_; }
  std::string get(const char* key) const { return ready_.at(key).get<std::string>(); }

  // SIGTERM, then the exit status (-1 when it did not exit normally).
  int stop() {
    if (pid_ <= 0) return exit_status_;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_status_;
  }

 private:
  std::string read_line(std::chrono::seconds timeout) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return line;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char c;
      ssize_t n = read(out_, &c, 1);
      if (n <= 0) return line;  // the server ended before it was ready
      if (c == '\n') return line;
      line += c;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int exit_status_ = -1;
  platform::Json ready_;
};

}  // namespace e2e
