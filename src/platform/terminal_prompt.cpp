#include "platform/terminal_prompt.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

namespace platform {

namespace {

// What the signal handler needs to put the terminal back. Written only while no handler is
// installed; read by the handler.
int g_fd = -1;
struct termios g_saved {};
// Set when a signal arrived during the read and its previous handler let the program go on:
// the terminal shows typing again by then, so the read stops.
volatile sig_atomic_t g_interrupted = 0;

constexpr std::array<int, 4> SIGNALS = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
std::array<struct sigaction, 4> g_previous{};

extern "C" void restore_and_reraise(int sig) {
  // tcsetattr, sigaction and raise are async-signal-safe.
  if (g_fd >= 0) ::tcsetattr(g_fd, TCSANOW, &g_saved);
  g_interrupted = 1;
  for (size_t i = 0; i < SIGNALS.size(); ++i) {
    if (SIGNALS[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  }
  ::raise(sig);
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a prompt that cannot be shown does not stop the read
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Echo off for the life of the object; the previous settings and signal handlers come back
// however the scope is left.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0)
      throw TerminalError("terminal_failed", "The terminal's settings could not be read.");
    g_saved = saved_;
    g_fd = fd;
    g_interrupted = 0;
    struct sigaction sa {};
    sa.sa_handler = restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (size_t i = 0; i < SIGNALS.size(); ++i) ::sigaction(SIGNALS[i], &sa, &g_previous[i]);
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
      restore_handlers();
      throw TerminalError("terminal_failed", "The terminal's echo could not be turned off.");
    }
  }
  ~EchoOff() {
    ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    restore_handlers();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void restore_handlers() {
    for (size_t i = 0; i < SIGNALS.size(); ++i) ::sigaction(SIGNALS[i], &g_previous[i], nullptr);
    g_fd = -1;
    g_interrupted = 0;
  }
  int fd_;
  struct termios saved_ {};
};

struct Fd {
  int fd = -1;
  bool owned = false;
  ~Fd() {
    if (owned && fd >= 0) ::close(fd);
  }
};

}  // namespace

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::string read_line(int fd, size_t max_bytes) {
  std::string line;
  char ch = 0;
  for (;;) {
    ssize_t n = ::read(fd, &ch, 1);
    if (n < 0 && errno == EINTR && !g_interrupted) continue;
    if (n < 0) {
      OPENSSL_cleanse(line.data(), line.size());
      if (errno == EINTR) throw TerminalError("interrupted", "The input was interrupted.");
      throw TerminalError("terminal_failed", "The input could not be read.");
    }
    if (n == 0 || ch == '\n') break;
    if (line.size() < max_bytes) line += ch;
  }
  OPENSSL_cleanse(&ch, 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string prompt_hidden(std::string_view prompt, size_t max_bytes) {
  Fd in;
  Fd out;
  int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    in.fd = tty;
    in.owned = true;
    out.fd = tty;
  } else if (is_terminal(STDIN_FILENO)) {
    in.fd = STDIN_FILENO;
    out.fd = STDERR_FILENO;
  } else {
    throw TerminalError("no_terminal", "There is no terminal to ask on.");
  }
  std::string line;
  {
    EchoOff quiet(in.fd);
    write_all(out.fd, prompt);
    line = read_line(in.fd, max_bytes);
  }
  // The typed line end was not echoed: move to the next line for whatever is printed next.
  write_all(out.fd, "\n");
  return line;
}

}  // namespace platform
