/*
 * Implements the file helpers on raw POSIX calls so that open flags and modes stay under direct
 * control. write_private_atomic ties the rest together. It prepares the folder through
 * make_private_dirs, creates a temporary file named by random_name and fills it with write_all. It
 * then renames that file over the target and finishes with fsync_dir. Each descriptor opened here
 * is held in an Fd, which closes it when the scope ends unless fd has been set to -1.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void write_all(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // write may accept fewer bytes than asked, so the loop advances by what was written; EINTR
    // retries the same call.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("could not write file", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string random_name(size_t n) {
  static constexpr char ALPHA[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(n, 'a');
  unsigned char buf[64];
  size_t i = 0;
  while (i < n) {
    if (RAND_bytes(buf, sizeof buf) != 1) throw FileError("no random source", 0);
    for (unsigned char b : buf) {
      if (i == n) break;
      // 252 is 36 × 7, so bytes 0..251 give each character exactly seven byte values; a fresh
      // batch of 64 is drawn whenever one runs out before n characters are filled.
      if (b >= 252) continue;  // keep the choice uniform over 36 characters
      out[i++] = ALPHA[b % 36];
    }
  }
  return out;
}

void make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::path abs = dir;
  if (!fs::exists(abs, ec)) {
    // Missing parents are created first by recursion; a relative name with no parent, such as "a",
    // recurses no further.
    if (abs.has_parent_path() && abs.parent_path() != abs) {
      fs::path parent = abs.parent_path();
      if (!fs::exists(parent, ec)) make_private_dirs(parent);
    }
    // EEXIST is tolerated for a folder that appeared between the exists check and mkdir.
    if (::mkdir(abs.c_str(), 0700) != 0 && errno != EEXIST)
      throw FileError("could not create folder", errno);
  }
  // Already private: left as it is, so that a busy writer does not touch the folder's inode.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700) return;
  if (::chmod(dir.c_str(), 0700) != 0) throw FileError("could not protect folder", errno);
}

void fsync_dir(const fs::path& dir) {
  Fd d;
  d.fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd < 0) throw FileError("could not open folder", errno);
  // EINVAL is ignored, as some file systems do not support fsync on a folder.
  if (::fsync(d.fd) != 0 && errno != EINVAL) throw FileError("could not sync folder", errno);
}

void write_private_atomic(const fs::path& target, std::string_view data,
                          const WriteOptions& options) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (options.private_dir) {
    make_private_dirs(dir);
  } else {
    std::error_code ec;
    fs::create_directories(dir, ec);
  }
  fs::path tmp;
  Fd f;
  for (int attempt = 0; attempt < 16 && f.fd < 0; ++attempt) {
    tmp = dir / (".tmp-" + random_name(12) + ".part");
    // O_EXCL makes a name collision fail with EEXIST, which only leads to a retry with a new name;
    // 16 collisions in a row give up.
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  options.file_mode);
    if (f.fd < 0 && errno != EEXIST) throw FileError("could not create temporary file", errno);
  }
  if (f.fd < 0) throw FileError("could not create temporary file", EEXIST);
  try {
    // fchmod sets the mode exactly, since the mode passed to open is reduced by the process umask.
    if (::fchmod(f.fd, options.file_mode) != 0) throw FileError("could not protect file", errno);
    write_all(f.fd, data);
    if (::fsync(f.fd) != 0) throw FileError("could not sync file", errno);
    if (::close(f.fd) != 0) {
      // fd is cleared before throwing so that Fd does not close the descriptor a second time.
      f.fd = -1;
      throw FileError("could not close file", errno);
    }
    f.fd = -1;
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw FileError("could not replace file", errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // The folder sync runs after the rename, so if it throws, the new content is already in place.
  fsync_dir(dir);
}

std::optional<std::string> read_file(const fs::path& path, uint64_t max_bytes) {
  Fd f;
  // With O_NOFOLLOW, a symbolic link as the last component fails with an error other than ENOENT,
  // so it throws instead of returning std::nullopt.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (f.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw FileError("could not open file", errno);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw FileError("could not read file", errno);
  if (!S_ISREG(st.st_mode)) throw FileError("not a regular file", EINVAL);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) throw FileError("file too large", EFBIG);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("could not read file", errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The size check before reading refuses an oversized file at once; this check also catches a
    // file that grows while it is read.
    if (out.size() > max_bytes) throw FileError("file too large", EFBIG);
  }
  return out;
}

bool remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw FileError("could not remove file", errno);
}

}  // namespace platform
