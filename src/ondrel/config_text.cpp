/*
 * Reads a configuration file whole into a string, following a final symbolic link, and caps its
 * size twice: once against fstat's size before reading and again against the bytes actually read,
 * so a file that grows while it is read is still refused. A missing path gives std::nullopt; any
 * other failure throws platform::FileError.
 */
#include "ondrel/config_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace ondrel {

std::optional<std::string> read_config_text(const std::filesystem::path& path, uint64_t max_bytes) {
  int fd;
  do {
    // O_NONBLOCK keeps a FIFO in the file's place from hanging the open.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Only a missing file or a missing directory on the way counts as absent; permission and every
    // other open error throws.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw platform::FileError("could not open file", errno);
  }
  // Closes the descriptor on every exit from here on, including each throw below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw platform::FileError("could not read file", errno);
  if (!S_ISREG(st.st_mode)) throw platform::FileError("not a regular file", EINVAL);
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    throw platform::FileError("file too large", EFBIG);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw platform::FileError("could not read file", errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) throw platform::FileError("file too large", EFBIG);
  }
  return out;
}

}  // namespace ondrel
