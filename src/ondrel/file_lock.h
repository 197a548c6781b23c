// Inter-process locks on dedicated lock files, and appends serialised by them.
//
// Several server processes (the service, IT's command-line runs, scheduled jobs) read-modify-
// write the same files and append to the same logs; they serialise through a lock held on a
// separate lock file, never on the data file itself, because on Windows the byte-range lock is
// mandatory and would stop the holder's own readers. Rules that follow and hold everywhere:
//   - callers lock a separate lock file (locked_append uses "<data file>.lock");
//   - a shared lock is exclusive on Windows;
//   - locks are NOT re-entrant: a second acquire of the same lock file from the same process
//     waits like any other claimant, so never nest acquires of one lock file.
// Lock files are created 0600, opened without following a final symbolic link, and never
// deleted. A LockHandle belongs to one thread at a time; different handles may be used from
// different threads freely.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.h"

namespace ondrel {

namespace fs = std::filesystem;

// The locking mechanism compiled in: "fcntl" (flock on POSIX), "msvcrt" (Windows byte-range
// lock on byte 0) or "none" (no locking; every acquire succeeds, with one warning per process).
extern const char* const BACKEND;

// A lock not obtained in time. An I/O error like every other failure of this module (which are
// platform::FileError carrying the OS error number); the message names the time-out only:
// "Timeout after 2.5 seconds" (a whole number prints without a fraction: "Timeout after 30
// seconds").
class LockTimeout : public platform::FileError {
 public:
  explicit LockTimeout(double timeout_seconds);
};

// One held lock. Move-only; releases on destruction if still held.
class LockHandle {
 public:
  LockHandle(int fd, std::string path, std::string backend, bool shared)
      : fd_(fd), path_(std::move(path)), backend_(std::move(backend)), shared_(shared) {}
  ~LockHandle() { release(); }
  LockHandle(LockHandle&& other) noexcept;
  LockHandle& operator=(LockHandle&& other) noexcept;
  LockHandle(const LockHandle&) = delete;
  LockHandle& operator=(const LockHandle&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  const std::string& backend() const { return backend_; }
  bool shared() const { return shared_; }
  bool released() const { return released_; }

  // Unlocks and closes; errors from the unlock and the close are ignored. A second call does
  // nothing.
  void release() noexcept;

  // "LockHandle(path=..., backend=fcntl, held)". Holds the path: for debugging, never for logs.
  std::string to_string() const;

 private:
  int fd_;
  std::string path_;
  std::string backend_;
  bool shared_;
  bool released_ = false;
};

// Takes the lock on `path`, creating its parent folders (ordinary permissions) and the lock
// file (0600) when missing. `timeout` in seconds, std::nullopt waits for ever; a time-out of 0
// means exactly one attempt. `poll` is the pause between attempts. Throws LockTimeout, or
// platform::FileError for any other failure (nothing is held then).
LockHandle acquire(const fs::path& path, bool shared = false,
                   std::optional<double> timeout = std::nullopt, double poll = 0.05);

// Idempotent release (same as handle.release()).
inline void release(LockHandle& handle) noexcept { handle.release(); }

// Scoped form: runs fn(handle) under the lock and releases it on every exit.
template <typename F>
decltype(auto) locked(const fs::path& path, F&& fn, bool shared = false,
                      std::optional<double> timeout = std::nullopt, double poll = 0.05) {
  LockHandle handle = acquire(path, shared, timeout, poll);
  return std::forward<F>(fn)(handle);
}

// The sidecar lock file of a data file: its path with ".lock" appended.
fs::path sidecar_lock_path(const fs::path& data_file);

// Appends `data` to `path` under an exclusive lock on its sidecar lock file. When `data` ends
// in a line feed and the file is not empty and does not end in one, a line feed is written
// first, so a line left unterminated by an earlier writer cannot swallow this one. Creates the
// data file with `mode` and its parent folders when missing; writes until every byte is
// written. The data file is opened without following a final symbolic link. Throws LockTimeout
// or platform::FileError; bytes already written stay.
void locked_append(const fs::path& path, std::string_view data, double timeout = 30.0,
                   unsigned mode = 0666);

}  // namespace ondrel
