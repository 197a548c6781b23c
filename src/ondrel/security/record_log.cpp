/*
 * Implements sealed record logs: appending lines with or without encryption, reading them back,
 * removing lines and sealing a log's plain lines in place. append_line maps the path to a slug,
 * then either appends plain text under the sidecar lock or seals the line, moves a plain log aside
 * through rotate_if_plain and appends the envelope. Readers split text with split_record_lines and
 * open envelopes with a MatterStore that is looked up only when a sealed line needs it;
 * read_record_log reads the rotated copies before the log. Removal and in-place sealing write a
 * temporary file in the same directory and check a size-and-mtime stamp before renaming it over
 * the log. A process-wide set of paths records which logs are known to start sealed.
 */
#include "ondrel/security/record_log.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

#include "ondrel/file_lock.h"
#include "ondrel/security/matter_io.h"
#include "ondrel/security/matter_store.h"
#include "platform/base64.h"
#include "platform/files.h"
#include "platform/text.h"

namespace ondrel::security {

namespace {

// A waiting appender retries every millisecond: appends are short, and a long poll would
// leave the lock idle while the waiter sleeps.
constexpr double LOCK_POLL = 0.001;
// Removal always waits up to 30 seconds for the sidecar lock, because remove_record_lines takes no
// timeout from its caller.
constexpr double REMOVAL_LOCK_TIMEOUT = 30.0;

// Guards g_rotation_memory, which appenders on any thread read and update.
std::mutex g_memory_mu;
// Path strings of logs whose first non-blank line was seen to be an envelope. rotate_if_plain
// consults it, and clear_rotation_memory empties it.
std::set<std::string> g_rotation_memory;

bool in_memory(const std::string& p) {
  std::lock_guard lock(g_memory_mu);
  return g_rotation_memory.count(p) > 0;
}
void remember(const std::string& p) {
  std::lock_guard lock(g_memory_mu);
  g_rotation_memory.insert(p);
}

// A line feed is not a blank here because lines are already split at it; only_blanks counts it
// separately.
bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  return s;
}

// substr clamps to the end of s, so an s shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Makes the path absolute, then canonical for the parts that exist, so a log that does not exist
// yet still resolves through its existing parent directories. Errors carry the error code but not
// the path.
fs::path resolve(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) throw platform::FileError("could not resolve a path", ec.value());
  fs::path out = fs::weakly_canonical(abs, ec);
  if (ec) throw platform::FileError("could not resolve a path", ec.value());
  return out;
}

// "*" stands for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy matching with backtracking: star holds the last '*' in the pattern, and mark holds
  // where in text that star's run ends. On a mismatch the star takes one more character and
  // matching resumes after it. '*' also matches '/', which is why record_log_slug compares slash
  // counts first.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string utf8_with_replacement(std::string_view in) {
  // Fast path: well-formed input is returned unchanged without a byte-by-byte walk.
  if (platform::valid_utf8(in)) return std::string(in);
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    // Length from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx
    // gives 4. A continuation byte or any other lead gives 0. For example, a lone 0xC3 as the last
    // byte gets length 2, runs past the end and is replaced.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len > 0 && i + len <= in.size() && platform::valid_utf8(in.substr(i, len))) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // Each byte that does not start a well-formed sequence becomes its own U+FFFD, and the walk
      // moves on by one byte.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Loops over short writes and retries on EINTR. Any other error throws with errno, and the bytes
// already written stay in the file.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw platform::FileError("could not write file", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// True only for a non-empty regular file whose last byte is not a line feed. A file that cannot be
// opened gives false. O_NOFOLLOW refuses a symlink, and O_NONBLOCK keeps the open from waiting on
// a FIFO, which S_ISREG then rejects.
bool ends_unterminated(const fs::path& path) {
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
}

// Takes the lock on the log's sidecar file, polling every LOCK_POLL seconds for up to `timeout`
// seconds. The lock is held for as long as the returned handle lives.
LockHandle take_sidecar(const fs::path& log, double timeout) {
  return acquire(sidecar_lock_path(log), false, timeout, LOCK_POLL);
}

// Appends `line` and a line feed while the caller holds the sidecar lock. A line left
// unterminated by an earlier writer gets its line feed first.
void append_locked(const fs::path& path, std::string_view line) {
  // A failure here is ignored on purpose: if the directory is missing, the open below reports the
  // error.
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::string data;
  data.reserve(line.size() + 2);
  // The last byte is checked before opening and under the lock, so no cooperating appender can add
  // bytes in between. A torn earlier line then stays separate from this record.
  if (ends_unterminated(path)) data += '\n';
  data.append(line);
  data += '\n';
  int fd;
  do {
    // O_APPEND makes the write land at the current end of the file. The 0600 mode applies only
    // when the file is created.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw platform::FileError("could not open file", errno);
  try {
    write_all(fd, data);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

// The lock is released when `lock` goes out of scope, after the append finishes or throws.
void append_under_lock(const fs::path& path, std::string_view line, double timeout) {
  LockHandle lock = take_sidecar(path, timeout);
  append_locked(path, line);
}

// The first line holding more than blanks within the first 64 KiB, leading blanks removed.
std::optional<std::string> first_nonblank_line(const fs::path& path) {
  // Reads at most FIRST_LINE_WINDOW bytes, so a first record longer than the window is seen cut
  // off. A file that cannot be opened gives std::nullopt, and so does one holding only blanks.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string head(FIRST_LINE_WINDOW, '\0');
  size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  for (std::string_view line : split_record_lines(head)) {
    std::string_view t = trim_blanks(line);
    if (!t.empty()) {
      while (!line.empty() && is_blank_char(line.front())) line.remove_prefix(1);
      return std::string(line);
    }
  }
  return std::nullopt;
}

// Without a slug, the file name minus ".jsonl" stands in, so "notes.jsonl" becomes "notes". A name
// that is exactly ".jsonl" is kept whole, because the test needs more than six characters.
std::string slug_or_name(const fs::path& path, const std::optional<fs::path>& log_root_dir,
                         const platform::Environ& env) {
  if (std::optional<std::string> slug = record_log_slug(path, log_root_dir, env)) return *slug;
  std::string name = path.filename().string();
  if (name.size() > 6 && name.compare(name.size() - 6, 6, ".jsonl") == 0)
    name.resize(name.size() - 6);
  return name;
}

// Every generic entry point calls this before touching a file, so audit log files are never read
// or written here.
void refuse_audit(const std::string& slug) {
  if (slug == AUDIT_SLUG)
    throw RecordLogError("audit_log_file",
                         "Audit log files are read and written by the audit log only.");
}

// The caller has already checked for LINE_MAGIC, which is skipped unchecked. If every remaining
// character is base64, the text is decoded as is; otherwise every non-base64 character is dropped
// first. For example, spaces inside the body are removed before decoding.
std::optional<std::string> decode_envelope(std::string_view trimmed) {
  auto is_b64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/' || c == '=';
  };
  const std::string_view body = trimmed.substr(LINE_MAGIC.size());
  if (std::all_of(body.begin(), body.end(), is_b64)) return platform::b64decode(body);
  std::string b64;
  b64.reserve(trimmed.size());
  for (char c : trimmed.substr(LINE_MAGIC.size())) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
        c == '/' || c == '=')
      b64 += c;
  }
  return platform::b64decode(b64);
}

// Opens an envelope with a store; std::nullopt on any failure.
std::optional<std::string> open_envelope(MatterStore& store, const std::string& slug,
                                         std::string_view trimmed) {
  // Every failure is flattened to std::nullopt: bad base64, a store or decryption error, and
  // plaintext that is not UTF-8. Readers then count the line as skipped, and removal keeps it.
  try {
    std::optional<std::string> blob = decode_envelope(trimmed);
    if (!blob) return std::nullopt;
    std::string plain = store.decrypt_blob(slug, *blob);
    if (!platform::valid_utf8(plain)) return std::nullopt;
    return plain;
  } catch (...) {
    return std::nullopt;
  }
}

// Only size and mtime_ns take part in ==. atime and mtime are carried along so
// encrypt_plaintext_lines can put the log's times back after replacing it. The value -1 marks a
// stamp that was never filled.
struct FileStamp {
  int64_t size = -1;
  int64_t mtime_ns = -1;
  struct timespec atime {};
  struct timespec mtime {};
  bool operator==(const FileStamp& o) const { return size == o.size && mtime_ns == o.mtime_ns; }
};

std::optional<FileStamp> stamp_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.size = static_cast<int64_t>(st.st_size);
  // Whole nanoseconds since the epoch: 12 s plus 5 ns gives 12000000005.
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.atime = st.st_atim;
  s.mtime = st.st_mtim;
  return s;
}

// Writes a new file next to `dir`'s log: created exclusively, 0600, forced to disk.
void write_new_file(const fs::path& tmp, std::string_view data) {
  // O_EXCL makes the open fail if the name already exists, instead of writing into an existing
  // file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw platform::FileError("could not create a temporary file", errno);
  try {
    write_all(fd, data);
    // The data is forced to disk before the caller renames the file over the log, so the renamed
    // file holds its full content.
    if (::fsync(fd) != 0) throw platform::FileError("could not force a file to disk", errno);
    ::fchmod(fd, 0600);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

// The date is formatted in UTC as year-month-day, ten characters, which is exactly the shape
// pre_encryption_files recognises as a dated copy.
std::string utc_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Uses lstat, so a dangling symlink counts as existing and its name is not reused.
bool lexists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Moves the log to `target` without replacing anything there.
bool rename_noreplace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  // With RENAME_NOREPLACE, an existing target makes the call fail with EEXIST. EINVAL or ENOSYS
  // means the kernel or filesystem lacks the flag, so the code falls back to link.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // link also fails with EEXIST when the target exists, which gives the same no-replace behaviour.
  // The old name is then removed; errno from a failed link reaches the caller.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// Moves a log aside when its first non-blank line is plain. The head is read once without the lock
// and again under it, because another process may rotate or seal the log in between. Rotated names
// are the log path, PRE_ENCRYPTION_MARK and the UTC date, with "-2", "-3" and so on for later
// rotations the same day.
void rotate_if_plain(const fs::path& log, double timeout) {
  const std::string key = log.string();
  // Only a remembered log at least FIRST_LINE_WINDOW bytes long skips the head read; a smaller
  // remembered log is read again.
  if (in_memory(key)) {
    struct stat st {};
    if (::stat(log.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= FIRST_LINE_WINDOW)
      return;
  }
  std::optional<std::string> first = first_nonblank_line(log);
  if (!first) return;
  if (starts_with(*first, LINE_MAGIC)) {
    remember(key);
    return;
  }
  LockHandle lock = take_sidecar(log, timeout);
  first = first_nonblank_line(log);
  if (!first) return;
  if (starts_with(*first, LINE_MAGIC)) {
    remember(key);
    return;
  }
  const std::string base = key + std::string(PRE_ENCRYPTION_MARK) + utc_date();
  for (int n = 1;; ++n) {
    fs::path target = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    // An existing name is skipped. A rename that loses a race with EEXIST moves on to the next
    // number, and any other error throws.
    if (lexists(target)) continue;
    if (rename_noreplace(log, target)) break;
    if (errno != EEXIST) throw platform::FileError("could not move a record log aside", errno);
  }
  // Syncs the directory so the rename is on disk. The log path is then remembered, because the
  // next line written there is an envelope.
  platform::fsync_dir(log.parent_path());
  remember(key);
}

struct RemovalPass {
  // A number, possibly 0, means this pass finished.
  std::optional<size_t> removed;  // std::nullopt: the file changed, try again
};

// Rebuilds the file without the matching lines. Unreadable or missing files count as finished with
// 0. Invalid bytes are replaced before splitting, so kept lines come from the repaired text.
RemovalPass removal_pass(const fs::path& path, const std::string& slug, MatterStore& store,
                         const std::function<bool(const std::string&)>& predicate,
                         const FileStamp& before) {
  std::optional<std::string> raw;
  try {
    raw = platform::read_file(path);
  } catch (...) {
    return {0};
  }
  if (!raw) return {0};
  const std::string text = utf8_with_replacement(*raw);
  std::string kept;
  size_t removed = 0;
  for (std::string_view line : split_record_lines(text)) {
    std::string_view t = trim_blanks(line);
    bool drop = false;
    // Blank lines are always kept. So are envelopes that cannot be opened and lines for which the
    // predicate throws.
    if (!t.empty()) {
      std::optional<std::string> plain;
      if (starts_with(t, LINE_MAGIC))
        plain = open_envelope(store, slug, t);
      else
        plain = std::string(t);
      if (plain) {
        try {
          drop = predicate(*plain);
        } catch (...) {
          drop = false;
        }
      }
    }
    if (drop) {
      ++removed;
    } else {
      // Each kept line is written back as split, without a carriage return, and ends with a line
      // feed.
      kept.append(line);
      kept += '\n';
    }
  }
  // Nothing matched, so the file is left untouched.
  if (removed == 0) return {0};
  // The temporary file sits in the log's own directory, so the rename below stays within one
  // filesystem.
  const fs::path tmp = path.parent_path() / (".tmp-" + platform::random_name(16));
  try {
    write_new_file(tmp, kept);
    // If the size or mtime changed after `before` was taken, the rebuilt text is stale. It is
    // discarded so the caller can retry with a fresh read.
    if (!(stamp_of(path) == std::optional<FileStamp>(before))) {
      ::unlink(tmp.c_str());
      return {std::nullopt};
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0)
      throw platform::FileError("could not replace a record log", errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // Syncs the directory so the replacement itself reaches the disk.
  platform::fsync_dir(path.parent_path());
  return {removed};
}

// Holds the sidecar lock across all attempts. Each attempt takes a fresh stamp before reading.
// After REMOVAL_ATTEMPTS passes that each saw a change, it throws, and since every discarded
// temporary file was unlinked, nothing is removed.
size_t remove_from_file(const fs::path& path, const std::string& slug, MatterStore& store,
                        const std::function<bool(const std::string&)>& predicate) {
  if (!lexists(path)) return 0;
  LockHandle lock = take_sidecar(path, REMOVAL_LOCK_TIMEOUT);
  for (int attempt = 0; attempt < REMOVAL_ATTEMPTS; ++attempt) {
    std::optional<FileStamp> before = stamp_of(path);
    if (!before) return 0;
    RemovalPass pass = removal_pass(path, slug, store, predicate, *before);
    if (pass.removed) return *pass.removed;
  }
  throw RecordLogError("kept_changing", "record log kept changing during removal; nothing removed");
}

// An empty file also counts as only blanks. An unreadable file gives false, so the caller keeps
// it.
bool only_blanks(const fs::path& path) {
  std::optional<std::string> raw;
  try {
    raw = platform::read_file(path);
  } catch (...) {
    return false;
  }
  if (!raw) return false;
  return raw->find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// Opens the key store for area "log" under `root`, or under the environment's log root when none
// is given.
std::shared_ptr<MatterStore> log_store(const std::optional<fs::path>& root,
                                       const platform::Environ& env) {
  return store_for(root ? *root : log_root(env), "log", env);
}

}  // namespace

// For "a\r\nb\n" this gives "a" and "b": no empty line follows the final line feed, because the
// loop stops when start reaches the end. "a\n\nb" gives "a", "" and "b", and empty text gives an
// empty vector.
std::vector<std::string_view> split_record_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

void clear_rotation_memory() {
  std::lock_guard lock(g_memory_mu);
  g_rotation_memory.clear();
}

std::optional<std::string> record_log_slug(const fs::path& path,
                                           const std::optional<fs::path>& log_root_dir,
                                           const platform::Environ& env) {
  // The mark is cut from the file name so a rotated copy maps to its log. A name that begins with
  // the mark has no log name left and gets no slug.
  fs::path p = resolve(path);
  std::string name = p.filename().string();
  size_t mark = name.find(PRE_ENCRYPTION_MARK);
  if (mark != std::string::npos) {
    name.resize(mark);
    if (name.empty()) return std::nullopt;
    p = p.parent_path() / name;
  }
  const fs::path root = resolve(log_root_dir ? *log_root_dir : log_root(env));
  fs::path rel = p.lexically_relative(root);
  std::string rel_text = rel.generic_string();
  // Only paths strictly inside the root are matched against the table.
  if (!rel.empty() && !rel_text.empty() && rel_text != "." && !starts_with(rel_text, "../") &&
      rel_text != "..") {
    const auto slashes = std::count(rel_text.begin(), rel_text.end(), '/');
    for (const RecordLogPattern& entry : RECORD_LOG_SLUGS) {
      // The slash counts must match because '*' also matches '/'. For example,
      // "audit/tool-calls-a/b.jsonl" fits the audit glob but has one slash too many.
      if (std::count(entry.pattern.begin(), entry.pattern.end(), '/') == slashes &&
          glob_match(entry.pattern, rel_text))
        return std::string(entry.slug);
    }
  }
  // Audit files outside the log root are still recognised when they sit directly in the directory
  // named by ONDREL_AUDIT_DIR and match AUDIT_FILE_GLOB.
  if (std::optional<std::string> audit = platform::env_value(env, "ONDREL_AUDIT_DIR")) {
    if (resolve(*audit) == p.parent_path() && glob_match(AUDIT_FILE_GLOB, name))
      return std::string(AUDIT_SLUG);
  }
  return std::nullopt;
}

bool is_encrypted_line(std::string_view raw) { return starts_with(trim_blanks(raw), LINE_MAGIC); }

std::string encrypt_line(const std::string& slug, std::string_view line,
                         const std::optional<fs::path>& root, const platform::Environ& env) {
  // A carriage return or line feed would split one record into several lines, so such text is
  // rejected before sealing.
  if (line.find_first_of("\r\n") != std::string_view::npos)
    throw RecordLogError("invalid_line", "Line must not contain newline or carriage return");
  std::string blob = log_store(root, env)->encrypt_blob(slug, line, env);
  return std::string(LINE_MAGIC) + platform::b64encode(blob);
}

std::string decrypt_line(const std::string& slug, std::string_view raw,
                         const std::optional<fs::path>& root, const platform::Environ& env) {
  // Builds a fresh decoder each time, so the key store is looked up on every call.
  return LineDecoder(slug, root, env).decrypt(raw);
}

LineDecoder::LineDecoder(std::string slug, const std::optional<fs::path>& root,
                         platform::Environ env)
    : slug_(std::move(slug)), root_(root), env_(std::move(env)) {}

// Throws distinct errors for a line that is not an envelope and for bad base64. A failed store
// lookup, a decryption error and plaintext that is not UTF-8 all become "decryption_failed". The
// store is cached only after a lookup succeeds.
std::string LineDecoder::decrypt(std::string_view raw) {
  std::string_view t = trim_blanks(raw);
  if (!starts_with(t, LINE_MAGIC)) throw RecordLogError("not_encrypted_line", "Not an encrypted line");
  std::optional<std::string> blob = decode_envelope(t);
  if (!blob) throw RecordLogError("bad_base64", "Bad base64");
  try {
    if (!store_) store_ = log_store(root_, env_);
    std::string plain = store_->decrypt_blob(slug_, *blob);
    if (platform::valid_utf8(plain)) return plain;
  } catch (...) {
  }
  throw RecordLogError("decryption_failed", "Decryption failed");
}

bool line_key_needs_unwrap(const std::string& slug, const std::optional<fs::path>& root,
                           const platform::Environ& env) {
  return log_store(root, env)->key_needs_unwrap(slug);
}

void append_line(const fs::path& path, std::string_view line, double timeout, bool content_free,
                 const platform::Environ& env) {
  if (line.find_first_of("\r\n") != std::string_view::npos)
    throw RecordLogError("invalid_line", "Line must not contain newline or carriage return");
  // Paths that are not record logs get a plain append without check_plain_write. So do rotated
  // copies, whose names hold the mark.
  const fs::path p = resolve(path);
  std::optional<std::string> slug = record_log_slug(p, std::nullopt, env);
  if (slug) refuse_audit(*slug);
  const bool record_log =
      slug && p.filename().string().find(PRE_ENCRYPTION_MARK) == std::string::npos;
  if (!record_log) return append_under_lock(p, line, timeout);

  if (encryption_enabled(env)) {
    // The line is sealed before rotating, so a failure to seal leaves the log neither moved nor
    // appended to.
    const std::string envelope = encrypt_line(*slug, line, std::nullopt, env);
    rotate_if_plain(p, timeout);
    append_under_lock(p, envelope, timeout);
    // The log is remembered only when its first non-blank line is seen to be an envelope after the
    // append.
    if (!in_memory(p.string())) {
      std::optional<std::string> first = first_nonblank_line(p);
      if (first && starts_with(*first, LINE_MAGIC)) remember(p.string());
    }
    return;
  }
  // With encryption off, the head is read without the lock to decide whether the log is already
  // sealed.
  std::optional<std::string> first = first_nonblank_line(p);
  if (first && starts_with(*first, LINE_MAGIC)) {
    // An encrypted log never receives a plain line, even from a process where encryption is
    // off: seal with the log's existing key or refuse.
    std::string envelope;
    try {
      envelope = encrypt_line(*slug, line, std::nullopt, env);
    } catch (...) {
      throw MatterStoreError("encrypted_log",
                             "record log is encrypted; refusing to append a plaintext line "
                             "(encryption is off in this process)");
    }
    return append_under_lock(p, envelope, timeout);
  }
  // content_free skips check_plain_write, which may refuse the plain write.
  if (!content_free) check_plain_write(env);
  append_under_lock(p, line, timeout);
}

std::vector<std::string> read_lines(const fs::path& path,
                                    const std::optional<fs::path>& log_root_dir,
                                    const platform::Environ& env) {
  std::vector<std::string> out;
  std::error_code ec;
  // is_regular_file follows symlinks. A missing file, a directory or any other non-regular path
  // gives an empty result.
  if (!fs::is_regular_file(path, ec)) return out;
  const std::string slug = slug_or_name(path, log_root_dir, env);
  refuse_audit(slug);
  std::optional<std::string> raw;
  try {
    raw = platform::read_file(path);
  } catch (...) {
    return out;
  }
  if (!raw) return out;
  const std::string text = utf8_with_replacement(*raw);
  std::shared_ptr<MatterStore> store;
  size_t skipped = 0, plain = 0, sealed = 0;
  for (std::string_view line : split_record_lines(text)) {
    std::string_view t = trim_blanks(line);
    if (t.empty()) continue;
    // Plain lines are returned trimmed of leading and trailing blanks.
    if (!starts_with(t, LINE_MAGIC)) {
      ++plain;
      out.emplace_back(t);
      continue;
    }
    ++sealed;
    if (!store) {
      try {
        // While the store lookup keeps failing, each sealed line tries again and is counted as
        // skipped.
        store = log_store(log_root_dir, env);
      } catch (...) {
        ++skipped;
        continue;
      }
    }
    if (std::optional<std::string> opened = open_envelope(*store, slug, t))
      out.push_back(std::move(*opened));
    else
      ++skipped;
  }
  // Counts only: the log's path and name stay out of the log.
  if (skipped > 0) spdlog::warn("record log: skipped {} unreadable encrypted line(s)", skipped);
  // A file with both kinds of line is still read in full; the mix only causes a warning.
  if (plain > 0 && sealed > 0)
    spdlog::warn("record log mixes {} plaintext and {} encrypted line(s)", plain, sealed);
  return out;
}

std::vector<std::string> read_record_log(const fs::path& path,
                                         const std::optional<fs::path>& log_root_dir,
                                         const platform::Environ& env) {
  // Checked on the log itself, so its rotated copies are refused along with it.
  refuse_audit(slug_or_name(path, log_root_dir, env));
  std::vector<std::string> out;
  for (const fs::path& copy : pre_encryption_files(path)) {
    std::vector<std::string> lines = read_lines(copy, log_root_dir, env);
    out.insert(out.end(), std::make_move_iterator(lines.begin()),
               std::make_move_iterator(lines.end()));
  }
  std::vector<std::string> lines = read_lines(path, log_root_dir, env);
  out.insert(out.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  return out;
}

// Lists the regular files in the log's directory whose names start with "<log name><mark>",
// skipping names that end in ".lock". A remainder shaped like the utc_date output, optionally
// followed by "-N", is dated; anything else is sorted after the dated copies by its remainder. For
// dates D, "D", "D-2" and "D-10" sort by number as 1, 2 and 10, not as text.
std::vector<fs::path> pre_encryption_files(const fs::path& path) {
  const std::string prefix = path.filename().string() + std::string(PRE_ENCRYPTION_MARK);
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // (group, date, number, remainder, name): dated copies first by date and number, then the rest.
  using Key = std::tuple<int, std::string, long long, std::string, std::string>;
  std::vector<std::pair<Key, fs::path>> found;
  std::error_code ec;
  // A directory error ends the listing quietly with whatever was found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!starts_with(name, prefix)) continue;
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".lock") == 0) continue;
    std::error_code sec;
    if (!it->is_regular_file(sec)) continue;
    const std::string rest = name.substr(prefix.size());
    bool dated = rest.size() >= 10;
    for (size_t i = 0; dated && i < 10; ++i)
      dated = (i == 4 || i == 7) ? rest[i] == '-' : (rest[i] >= '0' && rest[i] <= '9');
    long long number = 1;
    if (dated && rest.size() > 10) {
      const std::string tail = rest.substr(10);
      // At most 19 characters including the dash allows 18 digits, which always fit in a long
      // long.
      dated = tail.size() >= 2 && tail[0] == '-' && tail.size() <= 19 &&
              tail.find_first_not_of("0123456789", 1) == std::string::npos;
      if (dated) number = std::stoll(tail.substr(1));
    }
    Key key = dated ? Key{0, rest.substr(0, 10), number, "", name} : Key{1, "", 0, rest, name};
    found.emplace_back(std::move(key), it->path());
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

size_t remove_record_lines(const fs::path& path,
                           const std::function<bool(const std::string&)>& predicate,
                           const platform::Environ& env) {
  // The log's slug is used for its copies too, since the copies' lines were sealed under the log's
  // slug.
  const std::string slug = slug_or_name(path, std::nullopt, env);
  refuse_audit(slug);
  // The store is looked up once, before any file is touched; a failed lookup throws with nothing
  // removed.
  std::shared_ptr<MatterStore> store = log_store(std::nullopt, env);
  size_t total = remove_from_file(path, slug, *store, predicate);
  for (const fs::path& copy : pre_encryption_files(path)) {
    size_t n = remove_from_file(copy, slug, *store, predicate);
    total += n;
    // A copy is deleted only if this call removed lines from it and nothing but blanks is left.
    if (n > 0 && only_blanks(copy)) platform::remove_file(copy);
  }
  return total;
}

// Seals the plain lines of a live record log, not a rotated copy, while holding its sidecar lock.
// Unlike the readers, it refuses text that is not valid UTF-8 rather than repairing it. Blank
// lines and existing envelopes are carried over unchanged.
size_t encrypt_plaintext_lines(const fs::path& path, double timeout,
                               const platform::Environ& env) {
  const fs::path p = resolve(path);
  std::optional<std::string> slug = record_log_slug(p, std::nullopt, env);
  if (!slug || p.filename().string().find(PRE_ENCRYPTION_MARK) != std::string::npos)
    throw RecordLogError("not_a_record_log", "not a record log");
  refuse_audit(*slug);
  if (!lexists(p)) return 0;
  LockHandle lock = take_sidecar(p, timeout);

  const fs::path dir = p.parent_path();
  const std::string leftover = "." + p.filename().string() + ".enc-";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Under the lock, a temporary file with this prefix cannot belong to a run of this function on
    // the same log that is still writing it, so such leftovers are deleted.
    if (starts_with(it->path().filename().string(), leftover)) ::unlink(it->path().c_str());
  }

  std::optional<FileStamp> before = stamp_of(p);
  if (!before) return 0;
  std::optional<std::string> raw = platform::read_file(p);
  if (!raw) return 0;
  if (!platform::valid_utf8(*raw))
    throw RecordLogError("invalid_text", "The record log is not valid UTF-8 text.");
  const std::vector<std::string_view> old_lines = split_record_lines(*raw);
  std::shared_ptr<MatterStore> store = log_store(std::nullopt, env);
  std::string out;
  size_t sealed = 0;
  for (std::string_view line : old_lines) {
    std::string_view t = trim_blanks(line);
    if (t.empty() || starts_with(t, LINE_MAGIC)) {
      // Copied as split, without the carriage return, so a blank line keeps its blanks.
      out.append(line);
    } else {
      out += LINE_MAGIC;
      // The trimmed text is sealed, so "  {…}  " is sealed as "{…}", and verification compares
      // against that trimmed form.
      out += platform::b64encode(store->encrypt_blob(*slug, t, env));
      ++sealed;
    }
    out += '\n';
  }
  if (sealed == 0) return 0;

  const fs::path tmp = dir / (leftover + platform::random_name(16));
  try {
    write_new_file(tmp, out);
    // Read the new file back and check it line by line before it replaces the log.
    std::optional<std::string> back = platform::read_file(tmp);
    if (!back) throw RecordLogError("verification_failed", "verification failed");
    std::vector<std::string_view> old_nb, new_nb;
    for (std::string_view l : old_lines)
      if (!trim_blanks(l).empty()) old_nb.push_back(l);
    for (std::string_view l : split_record_lines(*back))
      if (!trim_blanks(l).empty()) new_nb.push_back(l);
    // A different count of non-blank lines means the new file lost or gained a record.
    if (old_nb.size() != new_nb.size())
      throw RecordLogError("verification_failed", "verification failed");
    for (size_t i = 0; i < old_nb.size(); ++i) {
      std::string_view old_t = trim_blanks(old_nb[i]);
      bool same;
      if (starts_with(old_t, LINE_MAGIC)) {
        // Envelopes that were already there must come back byte for byte.
        same = old_nb[i] == new_nb[i];
      } else {
        std::string_view new_t = trim_blanks(new_nb[i]);
        std::optional<std::string> opened;
        if (starts_with(new_t, LINE_MAGIC)) opened = open_envelope(*store, *slug, new_t);
        // A newly sealed line must open with the same store and slug to exactly the trimmed old
        // text.
        same = opened && *opened == old_t;
      }
      if (!same) throw RecordLogError("verification_failed", "verification failed");
    }
    // The stamp is compared last, just before the rename, so any write since `before` aborts the
    // replacement.
    if (!(stamp_of(p) == before)) throw RecordLogError("log_changed", "record log changed");
    if (::rename(tmp.c_str(), p.c_str()) != 0)
      throw platform::FileError("could not replace a record log", errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // The log keeps its access and modification times from before the rewrite. A failure to set them
  // is ignored.
  struct timespec times[2] = {before->atime, before->mtime};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  platform::fsync_dir(dir);
  return sealed;
}

}  // namespace ondrel::security
