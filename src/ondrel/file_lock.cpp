/*
 * Provides inter-process locking on separate lock files and appends that run under such a lock.
 * acquire creates the parent folders, opens or creates the lock file, and hands the descriptor to
 * take_lock, whose body depends on the backend compiled in. The result is a LockHandle that owns
 * the descriptor and unlocks and closes it once: on release, on destruction, or after a move into
 * another handle. locked_append takes the sidecar lock first, then probes the data file's last
 * byte and writes under that same lock.
 */
#include "ondrel/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <sys/locking.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

#include <spdlog/spdlog.h>

namespace ondrel {

#if defined(_WIN32)
const char* const BACKEND = "msvcrt";
#elif defined(LOCK_EX)
const char* const BACKEND = "fcntl";
#else
const char* const BACKEND = "none";
#endif

namespace {

// std::to_chars without a precision gives the shortest text that reads back as the same double, so
// 2.5 gives "2.5" and 30.0 gives "30".
std::string format_seconds(double seconds) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, seconds);
  return std::string(buf, res.ptr);
}

void close_quietly(int fd) {
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
}

void make_parents(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw platform::FileError("could not create folder", ec.value());
}

// _SH_DENYNO lets every process open the file; exclusion comes only from the lock taken on it
// afterwards. On POSIX an EINTR from open is retried, and any other failure is thrown with its
// errno.
int open_lock_file(const fs::path& path) {
#ifdef _WIN32
  int fd = -1;
  if (::_wsopen_s(&fd, path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                  _S_IREAD | _S_IWRITE) != 0)
    throw platform::FileError("could not open lock file", errno);
  return fd;
#else
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw platform::FileError("could not open lock file", errno);
  return fd;
#endif
}

using Clock = std::chrono::steady_clock;

void pause_for(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool timed_out(Clock::time_point start, double timeout) {
  return std::chrono::duration<double>(Clock::now() - start).count() >= timeout;
}

#if defined(_WIN32)
// The lock covers one byte at offset 0, and _locking starts at the current file position, so each
// attempt seeks back first. "Busy" errnos are retried until the time-out and any other errno is
// thrown. `shared` is ignored, so every lock is exclusive.
void take_lock(int fd, bool /*shared: always exclusive here*/, std::optional<double> timeout,
               double poll) {
  Clock::time_point start = Clock::now();
  for (;;) {
    ::_lseek(fd, 0, SEEK_SET);
    if (::_locking(fd, _LK_NBLCK, 1) == 0) return;
    int err = errno;
    if (err != EACCES && err != EAGAIN && err != EWOULDBLOCK && err != EDEADLK)
      throw platform::FileError("could not lock file", err);
    if (timeout && timed_out(start, *timeout)) throw LockTimeout(*timeout);
    pause_for(poll);
  }
}
#elif defined(LOCK_EX)
void take_lock(int fd, bool shared, std::optional<double> timeout, double poll) {
  int kind = shared ? LOCK_SH : LOCK_EX;
  // With no time-out, flock blocks, and only an interrupted call is retried.
  if (!timeout) {
    while (::flock(fd, kind) != 0) {
      if (errno != EINTR) throw platform::FileError("could not lock file", errno);
    }
    return;
  }
  // Each attempt is non-blocking, and an EINTR retries at once without checking the clock. With a
  // time-out of 0, the first busy answer already has elapsed >= 0, so exactly one attempt is made.
  Clock::time_point start = Clock::now();
  for (;;) {
    if (::flock(fd, kind | LOCK_NB) == 0) return;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EACCES && err != EWOULDBLOCK)
      throw platform::FileError("could not lock file", err);
    if (timed_out(start, *timeout)) throw LockTimeout(*timeout);
    pause_for(poll);
  }
}
#else
// Returns at once without locking anything; call_once limits the warning to one per process.
void take_lock(int, bool, std::optional<double>, double) {
  static std::once_flag warned;
  std::call_once(warned, [] { spdlog::warn("File locking is disabled (no backend available)"); });
}
#endif

// Loops until every byte is out, so short writes are continued from where they stopped. On Windows
// each call is capped at 0x40000000 bytes so the count fits the unsigned argument and the int
// result.
void write_all(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
#ifdef _WIN32
    int n = ::_write(fd, p, static_cast<unsigned>(left > 0x40000000 ? 0x40000000 : left));
#else
    ssize_t n = ::write(fd, p, left);
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      throw platform::FileError("could not write file", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// True when the file exists, is not empty and its last byte is not a line feed. Any failure of
// the probe answers false: the append then goes ahead without a prefix.
bool ends_unterminated(const fs::path& path) {
#ifdef _WIN32
  int fd = -1;
  if (::_wsopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0) != 0)
    return false;
  bool out = false;
  if (::_lseeki64(fd, -1, SEEK_END) >= 0) {
    char c = 0;
    out = ::_read(fd, &c, 1) == 1 && c != '\n';
  }
  ::_close(fd);
  return out;
#else
  // O_NONBLOCK keeps the open of a FIFO from hanging, and S_ISREG limits the probe to regular
  // files. pread reads the last byte without moving the file offset.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  bool out = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    char c = 0;
    ssize_t n;
    do {
      n = ::pread(fd, &c, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    out = n == 1 && c != '\n';
  }
  ::close(fd);
  return out;
#endif
}

}  // namespace

LockTimeout::LockTimeout(double timeout_seconds)
    : platform::FileError("Timeout after " + format_seconds(timeout_seconds) + " seconds",
                          ETIMEDOUT) {}

// The moved-from handle is marked released with fd -1, so its destructor neither unlocks nor
// closes the descriptor that now belongs to this handle.
LockHandle::LockHandle(LockHandle&& other) noexcept
    : fd_(other.fd_),
      path_(std::move(other.path_)),
      backend_(std::move(other.backend_)),
      shared_(other.shared_),
      released_(other.released_) {
  other.released_ = true;
  other.fd_ = -1;
}

LockHandle& LockHandle::operator=(LockHandle&& other) noexcept {
  if (this != &other) {
    // Any lock this handle already holds is released before it takes over the other's descriptor.
    release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    backend_ = std::move(other.backend_);
    shared_ = other.shared_;
    released_ = other.released_;
    other.released_ = true;
    other.fd_ = -1;
  }
  return *this;
}

void LockHandle::release() noexcept {
  // released_ is set before the fd check, so a repeat call or a handle built with fd -1 does
  // nothing further.
  if (released_) return;
  released_ = true;
  if (fd_ < 0) return;
#if defined(_WIN32)
  ::_lseek(fd_, 0, SEEK_SET);
  ::_locking(fd_, _LK_UNLCK, 1);
#elif defined(LOCK_EX)
  ::flock(fd_, LOCK_UN);
#endif
  close_quietly(fd_);
  fd_ = -1;
}

std::string LockHandle::to_string() const {
  return "LockHandle(path=" + path_ + ", backend=" + backend_ + ", " +
         (released_ ? "released" : "held") + ")";
}

LockHandle acquire(const fs::path& path, bool shared, std::optional<double> timeout, double poll) {
  make_parents(path);
  int fd = open_lock_file(path);
  try {
    take_lock(fd, shared, timeout, poll);
  } catch (...) {
    close_quietly(fd);
    throw;
  }
  return LockHandle(fd, path.string(), BACKEND, shared);
}

fs::path sidecar_lock_path(const fs::path& data_file) {
  fs::path out = data_file;
  out += ".lock";
  return out;
}

void locked_append(const fs::path& path, std::string_view data, double timeout, unsigned mode) {
  // The lock comes before the last-byte probe, so no other locked_append can add bytes between the
  // probe and this write.
  LockHandle lock = acquire(sidecar_lock_path(path), false, timeout);
  make_parents(path);
  bool prefix = !data.empty() && data.back() == '\n' && ends_unterminated(path);
#ifdef _WIN32
  int fd = -1;
  // Only the owner-write bit 0200 of `mode` matters here: 0666 gives a read-write file and 0444
  // gives a read-only one.
  if (::_wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                  _SH_DENYNO, (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD) != 0)
    throw platform::FileError("could not open file", errno);
#else
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw platform::FileError("could not open file", errno);
#endif
  try {
    if (prefix) {
      // One write for the prefix and the data keeps a reader from seeing the bare line feed
      // alone; a short write is still completed by write_all.
      std::string joined;
      joined.reserve(data.size() + 1);
      joined += '\n';
      joined += data;
      write_all(fd, joined);
    } else {
      write_all(fd, data);
    }
  } catch (...) {
    close_quietly(fd);
    throw;
  }
#ifdef _WIN32
  if (::_close(fd) != 0) throw platform::FileError("could not close file", errno);
#else
  // An EINTR from close is not reported as a failure.
  if (::close(fd) != 0 && errno != EINTR) throw platform::FileError("could not close file", errno);
#endif
}

}  // namespace ondrel
