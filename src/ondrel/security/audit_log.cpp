/*
 * Keeps a hash-chained log of tool calls and admin changes, one JSON line per entry in UTC day
 * files, with each line optionally encrypted, and checks such logs. record_tool_call and
 * record_admin_change build an entry: text is forced to valid UTF-8, secret-named arguments are
 * redacted, and a result is reduced to its length and SHA-256. record_entry then works under the
 * folder lock. It picks the day file, finds the previous hash, appends the line with fsync and
 * rewrites the end marker. The end marker lets the next writer skip rereading the file, and lets
 * verification notice entries removed from the end. The verify functions decode every line again,
 * recompute hashes and follow prev_hash across files in name order. A restored history folder is
 * linked by an entry whose recorded last hash is compared later.
 */
#include "ondrel/security/audit_log.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <typeinfo>

#include "ondrel/app_config.h"
#include "ondrel/file_lock.h"
#include "ondrel/security/record_log.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/text.h"

namespace ondrel::security {

namespace {

using platform::Json;

// These are the only outcome words the public recorders accept; any other word throws before a
// file is touched.
constexpr std::array<std::string_view, 3> OUTCOMES = {"ok", "error", "blocked"};
// Entries from these tools may be written in plain when the audit key cannot be used, but only if
// they carry no user and no matter.
constexpr std::array<std::string_view, 2> PLAINTEXT_FALLBACK_TOOLS = {"system_matter_encryption",
                                                                      "system_disk_encryption"};
// strip_for_fallback keeps short enumerated values under these argument names; it keeps booleans
// under any name.
constexpr std::array<std::string_view, 3> FALLBACK_ARG_NAMES = {"state", "backend", "platform"};
// These are matched case-insensitively as substrings anywhere in a key, so "X-Auth-Token" and
// "session_cookie" both match.
constexpr std::array<std::string_view, 9> SECRET_NAMES = {
    "token", "secret", "password", "passwd", "authorization", "api_key", "apikey", "cookie",
    "credential"};
constexpr std::string_view DAY_PREFIX = "tool-calls-";
constexpr std::string_view DAY_SUFFIX = ".jsonl";
// starts_plain and plaintext_files read this many bytes from the start of a day file; lines beyond
// this window are never examined.
constexpr size_t FIRST_WINDOW = 65536;

bool is_outcome(std::string_view o) {
  return std::find(OUTCOMES.begin(), OUTCOMES.end(), o) != OUTCOMES.end();
}

// Byte length of the first `n` code points of UTF-8 text.
size_t utf8_prefix_bytes(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size() && n > 0) {
    // Each step moves past one lead byte and all continuation bytes (10xxxxxx) after it. For "aé
    // b" with n = 2 the result is 3, the byte just after 'é'. A larger n gives the whole size.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return i;
}

// Well-formed UTF-8: the text itself; otherwise every byte outside a valid sequence becomes
// U+FFFD, so a caller's bad bytes cannot stop an entry from being written.
std::string valid_text(std::string_view s) {
  if (platform::valid_utf8(s)) return std::string(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The expected length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx
    // gives 3 and 11110xxx gives 4. A continuation byte or an invalid lead gives 0 and is
    // replaced.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Each candidate is checked as a whole sequence. A truncated one therefore costs one
    // replacement per byte: the bytes E2 82 before 'A' become two U+FFFD, and 'A' is kept.
    if (len > 0 && i + len <= s.size() && platform::valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Text cut to `limit` code points followed by `suffix` when longer.
std::string cut(const std::string& s, size_t limit, const std::string& suffix_if_cut) {
  // Code points are counted first, so text at or under the limit comes back unchanged and without
  // the suffix.
  size_t cps = platform::code_points(s);
  if (cps <= limit) return s;
  return s.substr(0, utf8_prefix_bytes(s, limit)) + suffix_if_cut;
}

// True when the lower-cased key contains any SECRET_NAMES word, even inside a longer name such as
// "db_password_hint".
bool has_secret_name(std::string_view key) {
  std::string lower = platform::ascii_lower(key);
  for (std::string_view p : SECRET_NAMES)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

// This extra test is used only for admin field names. It matches names containing "recovery" or
// "private", names ending in "code" or "_key", and the exact name "key". "barcode" matches through
// its ending; "keyboard" does not.
bool has_admin_secret_name(std::string_view key) {
  std::string k = platform::ascii_lower(key);
  auto ends = [&](std::string_view suf) {
    return k.size() >= suf.size() && k.compare(k.size() - suf.size(), suf.size(), suf) == 0;
  };
  return k.find("recovery") != std::string::npos || ends("code") ||
         k.find("private") != std::string::npos || ends("_key") || k == "key";
}

// Rebuilds the value with every string and every object key passed through valid_text; numbers,
// booleans and null are returned as they are. Two keys that differ only in bad bytes clean to the
// same key, and one overwrites the other.
Json clean_value(const Json& v) {
  if (v.is_string()) return valid_text(v.get_ref<const std::string&>());
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& item : v) out.push_back(clean_value(item));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[valid_text(it.key())] = clean_value(it.value());
    return out;
  }
  return v;
}

// Recognises a change pair whose old and new sides are both "[redacted]", so that redact leaves
// such a pair in place instead of collapsing it to one "[redacted]".
bool is_redacted_change(const Json& v) {
  return v.is_object() && v.size() == 2 && v.contains("old") && v.contains("new") &&
         v["old"] == "[redacted]" && v["new"] == "[redacted]";
}

// Replaces the value of any secret-named key, recurses into everything else and shortens long
// strings. If ARG_STRING_LIMIT were 10, a string of 14 code points would keep 10 of them and gain
// "...[+4 chars]".
Json redact(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The name test applies to object members only; strings in an array under a harmless key are
      // only shortened.
      if (has_secret_name(it.key()) && !is_redacted_change(it.value()))
        out[it.key()] = "[redacted]";
      else
        out[it.key()] = redact(it.value());
    }
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& item : v) out.push_back(redact(item));
    return out;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    size_t cps = platform::code_points(s);
    if (cps > ARG_STRING_LIMIT)
      return s.substr(0, utf8_prefix_bytes(s, ARG_STRING_LIMIT)) + "...[+" +
             std::to_string(cps - ARG_STRING_LIMIT) + " chars]";
  }
  return v;
}

// Drops the content arguments of a tool before redaction.
Json drop_content(const std::string& tool, Json args) {
  // Only the mail search query is replaced. A string query becomes its length in code points, so
  // the log shows how long it was but not what it said; any other type becomes "[redacted]".
  if (tool == "agent_mail_search" && args.is_object() && args.contains("query")) {
    const Json& q = args["query"];
    args["query"] = q.is_string() ? Json("[redacted: " +
                                         std::to_string(platform::code_points(
                                             q.get_ref<const std::string&>())) +
                                         " chars]")
                                  : Json("[redacted]");
  }
  return args;
}

// Returns UTC text in the form YYYY-MM-DDTHH:MM:SSZ, with ".mmm" before the Z when millis is set.
std::string utc_text(Clock::time_point t, bool millis) {
  auto ms_total = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms_total / 1000;
  int64_t ms = ms_total % 1000;
  // Integer division truncates toward zero. A time 1.5 s before the epoch gives -1 s and -500 ms,
  // and this step turns that into -2 s and 500 ms, so gmtime_r gets a whole second and the
  // milliseconds stay within 0..999.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  if (millis)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string uuid4_hex() {
  std::string b = platform::random_bytes(16);
  // This sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to 10, the layout
  // of a random UUID. The 16 bytes are then written as 32 hex characters without dashes.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  return platform::hex_encode(b);
}

// Only the six ASCII whitespace characters are removed, so bytes of multi-byte UTF-8 characters
// are never trimmed.
std::string_view trim_view(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n' || s[a] == '\v' ||
                   s[a] == '\f'))
    ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n' ||
                   s[b - 1] == '\v' || s[b - 1] == '\f'))
    --b;
  return s.substr(a, b - a);
}

// Lines split at line feeds; the last piece counts when it holds anything.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // A trailing line feed adds no empty last piece, and empty text gives no lines. Blank lines
  // between feeds are kept, so the line numbers in scan_file and read_entries match the file.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Any platform::FileError, a missing file included, becomes an empty result. Callers treat that as
// no data: the genesis hash, zero lines, or a "file not found" problem.
std::optional<std::string> read_whole(const fs::path& p) {
  try {
    return platform::read_file(p);
  } catch (const platform::FileError&) {
    return std::nullopt;
  }
}

// The first `n` bytes of a file (fewer when shorter); nothing when it cannot be read.
std::optional<std::string> read_head(const fs::path& p, size_t n) {
  // With O_NOFOLLOW the open fails when the last path component is a symbolic link, and that
  // counts here as unreadable.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf.data() + got, n - got);
    // An interrupted read is retried. End of file or any other error stops with what was read so
    // far, so a short file gives fewer bytes rather than an error.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  buf.resize(got);
  return buf;
}

// record_entry and every reader take the key store folder from here, so writers and readers look
// in the same place.
fs::path keys_root(const fs::path& dir) { return dir / std::string(KEY_DIR); }

// Decodes the stored lines of one audit folder, looking its key store up once.
class LineReader {
 public:
  // scan_file and read_entries pass the day file's parent folder, so a file is decoded with the
  // key store kept beside it.
  LineReader(const fs::path& dir, const platform::Environ& env)
      : decoder_(std::string(AUDIT_SLUG), keys_root(dir), env) {}

  // The plain text of one stored line (trimmed), or nothing when it cannot be decoded.
  std::optional<std::string> operator()(std::string_view raw) {
    std::string_view t = trim_view(raw);
    // Lines not in the encrypted form come back as plain text without any check; the caller
    // decides whether they parse. Any exception thrown while decrypting, not only a key error,
    // gives an empty result.
    if (is_encrypted_line(t)) {
      try {
        return decoder_.decrypt(t);
      } catch (...) {
        return std::nullopt;
      }
    }
    return std::string(t);
  }

 private:
  LineDecoder decoder_;
};

// Only JSON objects count as entries, so a line holding a bare number or an array is treated like
// invalid JSON.
std::optional<Json> parse_entry(const std::string& text) {
  std::optional<Json> v = platform::parse_json(text);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

// Detects a plain line written by strip_for_fallback: an object whose "flags" array holds the
// fallback flag. Such lines may sit in an encrypted file without making it count as plain.
bool is_fallback_line(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.front() != '{') return false;
  std::optional<Json> v = parse_entry(std::string(trimmed));
  if (!v) return false;
  auto it = v->find("flags");
  if (it == v->end() || !it->is_array()) return false;
  for (const Json& f : *it)
    if (f.is_string() && f.get_ref<const std::string&>() == PLAINTEXT_FALLBACK_FLAG) return true;
  return false;
}

// Whether a day file starts in plain: its first non-blank line within the first 64 KiB,
// skipping plain-fallback lines, is a plain line.
bool starts_plain(const fs::path& p) {
  std::optional<std::string> head = read_head(p, FIRST_WINDOW);
  // An unreadable or missing file does not count as plain, so a new day file is encrypted whenever
  // encryption is on.
  if (!head) return false;
  for (std::string_view line : split_lines(*head)) {
    std::string_view t = trim_view(line);
    if (t.empty()) continue;
    // The first real line decides. A file that opens with a fallback line and then an encrypted
    // line is encrypted; a file that opens with an ordinary plain entry stays plain for all later
    // entries.
    if (is_encrypted_line(t)) return false;
    if (is_fallback_line(t)) continue;
    return true;
  }
  // A window with only blank or fallback lines also counts as not plain.
  return false;
}

// The hash of the last line of a file, read from the end, that decodes, parses and has a hash.
std::string last_hash_in(const fs::path& p, const fs::path& dir, const platform::Environ& env) {
  std::optional<std::string> text = read_whole(p);
  // If the file cannot be read, the next entry starts from the genesis hash.
  if (!text) return std::string(GENESIS_HASH);
  std::vector<std::string_view> lines = split_lines(*text);
  LineReader decode_line(dir, env);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (trim_view(*it).empty()) continue;
    std::optional<std::string> plain = decode_line(*it);
    // Lines that fail to decode or parse are skipped rather than ending the search, so the next
    // entry chains from the newest readable entry.
    if (!plain) continue;
    std::optional<Json> e = parse_entry(*plain);
    if (!e) continue;
    auto h = e->find("hash");
    if (h != e->end() && h->is_string()) return h->get<std::string>();
  }
  return std::string(GENESIS_HASH);
}

// Used only when the end marker cannot be trusted. Every non-blank line is counted, including
// lines that would not decode.
size_t count_nonblank(const fs::path& p) {
  std::optional<std::string> text = read_whole(p);
  if (!text) return 0;
  size_t n = 0;
  for (std::string_view line : split_lines(*text))
    if (!trim_view(line).empty()) ++n;
  return n;
}

// Names are matched on prefix and suffix only, not on a valid date. Zero-padded YYYY-MM-DD names
// sort by date. A listing error ends the loop and returns the names gathered so far.
std::vector<std::string> list_day_files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() >= DAY_PREFIX.size() + DAY_SUFFIX.size() && name.starts_with(DAY_PREFIX) &&
        name.ends_with(DAY_SUFFIX))
      out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Holds the end marker: the day file written last, its count of non-blank lines, its size in bytes
// after that write, and the hash of the entry written.
struct Head {
  std::string file;
  int64_t lines = 0;
  int64_t size = 0;
  std::string last_hash;
};

// Any missing or wrongly typed member makes the whole marker count as absent. record_entry then
// rereads the file, and verify_dir_report reports the marker as missing.
std::optional<Head> read_head_marker(const fs::path& dir) {
  std::optional<std::string> text = read_whole(dir / std::string(HEAD_FILE));
  if (!text) return std::nullopt;
  std::optional<Json> v = platform::parse_json(*text);
  if (!v || !v->is_object()) return std::nullopt;
  auto file = platform::get_string(*v, "file");
  auto lines = platform::get_int(*v, "lines");
  auto size = platform::get_int(*v, "size");
  auto last = platform::get_string(*v, "last_hash");
  if (!file || !lines || !size || !last) return std::nullopt;
  return Head{*file, *lines, *size, *last};
}

// Loops because write may accept fewer bytes than it was given. EINTR is retried; any other error
// throws with errno.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      throw platform::FileError("could not write the audit file", errno);
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
}

// Writes the end marker through a fixed temporary name; the folder lock makes the name safe.
void write_head_marker(const fs::path& dir, const Head& h) {
  platform::OrderedJson m = platform::OrderedJson::object();
  m["file"] = h.file;
  m["lines"] = h.lines;
  m["size"] = h.size;
  m["last_hash"] = h.last_hash;
  std::string text = platform::dump_json(m, {-1, ",", ":", true, false});
  fs::path tmp = dir / std::string(HEAD_TMP_FILE);
  // O_TRUNC reuses a temporary file left by an earlier failed run. The rename then replaces the
  // marker in one step, so readers see either the old marker or the new one.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw platform::FileError("could not write the audit end marker", errno);
  try {
    write_all(fd, text);
    // open applies its mode only when it creates the file, so fchmod sets 0600 on a reused
    // temporary as well.
    if (::fchmod(fd, 0600) != 0) throw platform::FileError("could not set permissions", errno);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), (dir / std::string(HEAD_FILE)).c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw platform::FileError("could not write the audit end marker", err);
  }
}

// Creates the start marker once, by hard-linking a finished temporary file to its name.
void create_cutover(const fs::path& dir, const std::string& first_file, Clock::time_point now) {
  fs::path target = dir / std::string(CUTOVER_FILE);
  struct stat st {};
  // lstat is used, so anything already at the name, even a dangling link, counts as an existing
  // marker, and the marker is never rewritten.
  if (::lstat(target.c_str(), &st) == 0) return;
  platform::OrderedJson m = platform::OrderedJson::object();
  m["first_file"] = first_file;
  m["ts"] = utc_text(now, false);
  std::string text = platform::dump_json(m, {-1, ",", ":", true, false});
  // Unlike the end marker, the temporary file gets a random name and is opened with O_EXCL, so it
  // is always a newly created file.
  fs::path tmp = dir / (".tmp-" + platform::random_name(12) + ".part");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw platform::FileError("could not write the audit start marker", errno);
  try {
    write_all(fd, text);
    // fsync runs before the link, so the marker's name only ever points at complete, flushed
    // contents.
    if (::fsync(fd) != 0) throw platform::FileError("could not write the audit start marker", errno);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);
  // Unlike rename, link fails with EEXIST instead of replacing an existing marker, so the first
  // writer's marker wins. The temporary name is removed in either case.
  int rc = ::link(tmp.c_str(), target.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && err != EEXIST) throw platform::FileError("could not write the audit start marker", err);
}

// Appends one stored line (a line feed first when the file ends unterminated) and forces it to
// disk. Returns the file's size after the write.
int64_t append_stored_line(const fs::path& p, const std::string& line) {
  int fd;
  do {
    // With O_APPEND every write lands at the current end of the file, even if another writer made
    // it grow.
    fd = ::open(p.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw platform::FileError("could not open the audit file", errno);
  try {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw platform::FileError("could not read the audit file", errno);
    bool torn = false;
    // A previous write that stopped partway leaves no final line feed. Writing one first puts the
    // new entry on its own line, and the torn piece stays a separate line that verification
    // reports.
    if (st.st_size > 0) {
      char last = '\n';
      ssize_t r = ::pread(fd, &last, 1, st.st_size - 1);
      if (r != 1) throw platform::FileError("could not read the audit file", errno);
      torn = last != '\n';
    }
    std::string data;
    data.reserve(line.size() + 2);
    if (torn) data += '\n';
    data += line;
    data += '\n';
    write_all(fd, data);
    if (::fsync(fd) != 0) throw platform::FileError("could not force the audit file to disk", errno);
    if (::fstat(fd, &st) != 0) throw platform::FileError("could not read the audit file", errno);
    // The mode is checked on every append, so a file created or changed with wider permissions is
    // brought back to 0600.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
      throw platform::FileError("could not set permissions", errno);
    ::close(fd);
    // The size is read after fsync, so the end marker records the length that reached the disk.
    return static_cast<int64_t>(st.st_size);
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// Builds the entry before any hashing, with every text run through valid_text. "source" is the
// tool name up to the first underscore: "agent_mail_search" gives "agent", and a name without an
// underscore gives the whole name.
Json build_entry(const std::string& tool, const Json& args, const std::optional<AuditContext>& ctx,
                 const std::string& outcome, const RecordOptions& o, bool redact_arguments,
                 Clock::time_point now) {
  Json e = Json::object();
  std::string t = valid_text(tool);
  e["schema"] = SCHEMA;
  e["ts"] = utc_text(now, true);
  e["call_id"] = uuid4_hex();
  e["event"] = "tool_call";
  e["tool"] = t;
  e["source"] = t.substr(0, t.find('_'));
  e["user_email"] = ctx ? valid_text(ctx->user_email) : std::string();
  e["matter_id"] = ctx && ctx->matter_id ? Json(valid_text(*ctx->matter_id)) : Json(nullptr);
  Json a = args.is_null() ? Json::object() : clean_value(args);
  // redact_arguments is false only for admin changes, whose fields are redacted one by one
  // beforehand.
  e["args"] = redact_arguments ? redact(drop_content(t, std::move(a))) : a;
  e["outcome"] = outcome;
  e["limitation"] = o.limitation ? Json(valid_text(*o.limitation)) : Json(nullptr);
  e["error"] = o.error ? Json(cut(valid_text(*o.error), ERROR_LIMIT, "...")) : Json(nullptr);
  if (o.result) {
    // The count is taken from the cleaned text, but the hash from the original bytes, so a result
    // with bad UTF-8 still hashes to exactly what the caller passed.
    e["result_chars"] = platform::code_points(valid_text(*o.result));
    e["result_sha256"] = platform::sha256_hex(*o.result);
  } else {
    e["result_chars"] = 0;
    e["result_sha256"] = nullptr;
  }
  double d = o.duration_ms;
  // Zero, negative values, NaN and anything at or above about 9.2e18 become 0, which keeps the
  // cast within int64_t. A value of 12.9 becomes 12.
  e["duration_ms"] = (d > 0 && d < 9.2e18) ? static_cast<int64_t>(d) : int64_t{0};
  Json flags = Json::array();
  for (const std::string& f : o.flags) flags.push_back(valid_text(f));
  e["flags"] = std::move(flags);
  return e;
}

// Keeps only what an entry about a blocked encryption start may say when the audit key
// cannot be used: booleans and short enumerated values, no free text.
void strip_for_fallback(Json& e) {
  Json kept = Json::object();
  const Json& args = e["args"];
  if (args.is_object()) {
    // A value is kept only if it consists of 1 to 32 of these characters and nothing else.
    // "disabled" and "backend_2" are kept; "see the log" is dropped.
    static const platform::Pattern value_pattern("[A-Za-z0-9_.-]{1,32}");
    for (auto it = args.begin(); it != args.end(); ++it) {
      if (it->is_boolean()) {
        kept[it.key()] = *it;
      } else if (std::find(FALLBACK_ARG_NAMES.begin(), FALLBACK_ARG_NAMES.end(), it.key()) !=
                     FALLBACK_ARG_NAMES.end() &&
                 it->is_string() && value_pattern.full_match(it->get_ref<const std::string&>())) {
        kept[it.key()] = *it;
      }
    }
  }
  e["args"] = std::move(kept);
  // The free text in error and limitation is dropped as well. The flag marks the line, so
  // starts_plain and plaintext_files skip it.
  e["error"] = nullptr;
  e["limitation"] = nullptr;
  e["flags"].push_back(PLAINTEXT_FALLBACK_FLAG);
}

// Chains and stores one entry. The steps under the lock must stay in this order: choose the file,
// find the previous hash, write the start marker, append, write the end marker. Otherwise two
// writers could link to the same previous hash.
Json record_entry(Json entry, const RecordOptions& o, Clock::time_point now) {
  const platform::Environ& env = o.env;
  std::optional<fs::path> dir = audit_dir(o.log_dir, env);
  // Without an audit folder the entry is still hashed from the genesis hash and returned, but
  // nothing is written.
  if (!dir) {
    entry["prev_hash"] = GENESIS_HASH;
    entry["hash"] = entry_hash(entry);
    return entry;
  }
  // The folder must exist before the lock file inside it can be opened.
  platform::make_private_dirs(*dir);
  // Asked before the lock: the encryption guards may record an entry themselves.
  const bool encryption_on = encryption_enabled(env);

  // The lock is held until record_entry returns, covering everything from choosing the file to
  // writing the end marker.
  LockHandle lock = acquire(*dir / std::string(LOCK_FILE));
  const std::string today = day_file_name(now);
  std::vector<std::string> files = list_day_files(*dir);
  // The later of today's file and the newest file: a writer whose clock reads an earlier day
  // still continues the newest file, so no two entries ever share a previous hash.
  const std::string target = (!files.empty() && files.back() > today) ? files.back() : today;
  const fs::path target_path = *dir / target;

  struct stat st {};
  // stat follows links. A missing file and an empty file both count as having no data.
  const bool target_has_data = ::stat(target_path.c_str(), &st) == 0 && st.st_size > 0;
  std::string prev;
  std::optional<int64_t> known_lines;
  std::optional<Head> head = read_head_marker(*dir);
  // The end marker is trusted only if it names this file and its size matches exactly. An append
  // it did not see, or a truncation, changes the size and forces a reread.
  if (head && head->file == target && target_has_data && head->size == st.st_size) {
    prev = head->last_hash;
    known_lines = head->lines;
  } else if (target_has_data) {
    prev = last_hash_in(target_path, *dir, env);
  } else {
    prev = std::string(GENESIS_HASH);
    // A new or empty target continues from the nearest earlier day file; if there is none, the
    // chain starts at the genesis hash.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      // files is sorted, so the first earlier name found from the back is the nearest earlier day.
      if (*it < target) {
        prev = last_hash_in(*dir / *it, *dir, env);
        break;
      }
    }
  }
  entry["prev_hash"] = prev;
  // Only the first write creates the start marker, which names the first chained file; later calls
  // find it and return at once.
  create_cutover(*dir, target, now);

  // A file that began in plain stays plain for the rest of its day, even after encryption is
  // switched on.
  bool encrypt = encryption_on && !starts_plain(target_path);
  const fs::path keys = keys_root(*dir);
  if (encrypt) {
    const bool unwraps = line_key_needs_unwrap(std::string(AUDIT_SLUG), keys, env);
    const std::string tool = entry["tool"].get<std::string>();
    // Fallback applies only to the two encryption-status tools, and only to entries with no user
    // and no matter, so any entry written in plain this way carries neither.
    const bool may_fall_back =
        std::find(PLAINTEXT_FALLBACK_TOOLS.begin(), PLAINTEXT_FALLBACK_TOOLS.end(), tool) !=
            PLAINTEXT_FALLBACK_TOOLS.end() &&
        entry["user_email"] == "" && entry["matter_id"].is_null();
    if (may_fall_back) {
      // Encrypting an empty line is a trial. If the key cannot be used it throws, and the entry is
      // stripped and written in plain with the fallback flag instead of being lost.
      try {
        (void)encrypt_line(std::string(AUDIT_SLUG), "", keys, env);
      } catch (...) {
        strip_for_fallback(entry);
        encrypt = false;
      }
    }
    // The field is set before hashing, so the entry's hash covers it.
    if (encrypt && unwraps) entry["audit_key_unwrapped"] = true;
  }
  // The hash is taken over the plain canonical JSON before encryption, so verification must
  // decrypt a line before checking it.
  entry["hash"] = entry_hash(entry);
  std::string line = canonical_json(entry);
  if (encrypt) line = encrypt_line(std::string(AUDIT_SLUG), line, keys, env);

  const int64_t size = append_stored_line(target_path, line);
  // With a trusted end marker the line count is its count plus one; otherwise the file is counted
  // again after the append.
  const int64_t lines = known_lines ? *known_lines + 1 : static_cast<int64_t>(count_nonblank(target_path));
  // The end marker is written last. If this write fails, the entry stays on disk and the old
  // marker's size no longer matches; the next write then rereads the file, and verify_dir_report
  // reports a mismatch.
  write_head_marker(*dir, Head{target, lines, size, entry["hash"].get<std::string>()});
  return entry;
}

// Holds the result of checking one day file: the problem texts, the hash its chain ends at, and
// how many lines parsed as entries.
struct FileScan {
  std::vector<std::string> problems;
  std::string last_hash = std::string(GENESIS_HASH);
  size_t entries = 0;
};

// Walks a file while carrying the expected previous hash in running. Every problem is recorded and
// the scan goes on. An edited line gives a hash mismatch there, and because running takes its
// stored hash, the next line shows no extra break.
FileScan scan_file(const fs::path& path, std::string_view start_hash, const platform::Environ& env) {
  FileScan scan;
  std::optional<std::string> text = read_whole(path);
  if (!text) {
    scan.problems.push_back("file not found: " + path.string());
    return scan;
  }
  LineReader decode_line(path.parent_path(), env);
  std::string running(start_hash);
  size_t line_num = 0;
  for (std::string_view raw : split_lines(*text)) {
    ++line_num;
    if (trim_view(raw).empty()) continue;
    // line_num counts blank lines too, so reported numbers match the lines of the file.
    const std::string n = std::to_string(line_num);
    std::optional<std::string> plain = decode_line(raw);
    // A line that cannot be decoded or parsed leaves running unchanged, so the next good entry is
    // checked against the last good one.
    if (!plain) {
      scan.problems.push_back("line " + n + ": cannot be decrypted (wrong key or the line was changed)");
      continue;
    }
    std::optional<Json> e = parse_entry(*plain);
    if (!e) {
      scan.problems.push_back("line " + n + ": not valid JSON");
      continue;
    }
    ++scan.entries;
    auto prev = e->find("prev_hash");
    if (prev == e->end() || !prev->is_string() || prev->get_ref<const std::string&>() != running) {
      if (line_num == 1)
        scan.problems.push_back("line " + n +
                                ": does not follow on from previous file; a file in between may "
                                "have been deleted or changed.");
      else
        scan.problems.push_back("line " + n +
                                ": chain broken (an entry before it was removed or changed)");
    }
    auto h = e->find("hash");
    std::string stored = (h != e->end() && h->is_string()) ? h->get<std::string>() : "";
    // The hash is recomputed without the "hash" member. A missing or empty stored hash always
    // counts as a mismatch.
    if (stored.empty() || entry_hash(*e) != stored)
      scan.problems.push_back("line " + n + ": hash mismatch (entry was edited)");
    // After an entry without a hash, the next line is expected to start again from the genesis
    // hash.
    running = stored.empty() ? std::string(GENESIS_HASH) : stored;
    scan.last_hash = running;
  }
  return scan;
}

// The start marker: the cut-over file, "damaged" when present but unusable, absent otherwise.
struct Cutover {
  bool present = false;
  bool damaged = false;
  std::optional<std::string> first_file;
};

Cutover read_cutover(const fs::path& dir) {
  Cutover c;
  const fs::path p = dir / std::string(CUTOVER_FILE);
  std::error_code ec;
  // symlink_status is used, so a link at the name counts as present even if its target is gone. A
  // marker that is present but unreadable, not JSON, or lacks a string first_file is marked
  // damaged.
  if (!fs::exists(fs::symlink_status(p, ec))) return c;
  c.present = true;
  std::optional<std::string> text = read_whole(p);
  std::optional<Json> v = text ? platform::parse_json(*text) : std::nullopt;
  if (v && v->is_object()) {
    if (auto f = platform::get_string(*v, "first_file")) {
      c.first_file = *f;
      return c;
    }
  }
  c.damaged = true;
  return c;
}

// Passes AuditEntry records on to record_tool_call. It reports configured only when the
// environment names an audit folder, because no log_dir is ever passed.
class AuditLogRecorder : public AuditRecorder {
 public:
  bool configured() const override {
    return audit_dir(std::nullopt, platform::process_environ()).has_value();
  }
  void record(const AuditEntry& e) override {
    RecordOptions o;
    o.error = e.error;
    o.flags = e.flags;
    std::optional<AuditContext> ctx;
    // A context is made when either the user or the matter is known; a missing user is then stored
    // as an empty user_email.
    if (e.user_email || e.matter_id) ctx = AuditContext{e.user_email.value_or(""), e.matter_id};
    record_tool_call(e.tool, e.arguments, ctx, e.outcome, o);
  }
};

}  // namespace

AuditContext audit_context(const agent_tools::ToolContext& context) {
  return AuditContext{context.user_email, context.matter_id};
}

std::optional<fs::path> audit_dir(const std::optional<fs::path>& log_dir,
                                  const platform::Environ& env) {
  // An explicit log_dir is used as given and takes precedence over the environment; only the
  // environment value is trimmed.
  if (log_dir) return *log_dir;
  std::optional<std::string> v = platform::env_value(env, ENV_DIR);
  if (!v) return std::nullopt;
  return fs::path(platform::trim(*v));
}

// record_entry uses this one serialisation for the stored line and entry_hash uses it for the
// hash, so the writer and scan_file agree byte for byte.
std::string canonical_json(const Json& value) {
  return platform::dump_json(value, {-1, ",", ":", false, true});
}

std::string entry_hash(const Json& entry) {
  if (!entry.is_object() || !entry.contains("hash"))
    return platform::sha256_hex(canonical_json(entry));
  // The canonical form without "hash", written member by member instead of from a copy. The
  // object's keys are already in byte order, which is code point order for UTF-8.
  std::string text = "{";
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (it.key() == "hash") continue;
    // Every member after the first needs a comma; until then text holds only "{".
    if (text.size() > 1) text += ',';
    platform::append_json_string(text, it.key(), false);
    text += ':';
    text += canonical_json(it.value());
  }
  text += '}';
  return platform::sha256_hex(text);
}

// Bad UTF-8 is cleaned first, so the length suffix counts the code points of valid text.
Json redact_args(const Json& args) { return redact(clean_value(args)); }

// Checks the outcome and then records with redaction on. One time value sets both the entry's ts
// and the choice of day file.
Json record_tool_call(const std::string& tool, const Json& args,
                      const std::optional<AuditContext>& context, const std::string& outcome,
                      const RecordOptions& options) {
  if (!is_outcome(outcome))
    throw AuditError("invalid_outcome",
                     "outcome must be one of 'ok', 'error', 'blocked', got '" + valid_text(outcome) +
                         "'");
  const Clock::time_point now = options.now.value_or(Clock::now());
  return record_entry(build_entry(tool, args, context, outcome, options, true, now), options, now);
}

// Throws AdminAuditError whenever the change cannot be recorded, so the caller can refuse the
// change. On a server without an audit folder it refuses before building anything; elsewhere a
// missing folder only means nothing is written.
Json record_admin_change(const std::string& actor_email, const std::string& action,
                         const std::vector<FieldChange>& changes, const AdminChangeOptions& o) {
  if (platform::is_blank(action))
    throw AuditError("invalid_action", "action must be a non-empty string");
  if (!is_outcome(o.outcome))
    throw AuditError("invalid_outcome", "outcome must be one of 'ok', 'error', 'blocked', got '" +
                                            valid_text(o.outcome) + "'");
  if (!audit_dir(o.log_dir, o.env) && is_server_mode(o.env))
    throw AdminAuditError("not_configured",
                          "The audit log is not configured on this server, so the change was not "
                          "made.");
  Json redacted = Json::object();
  for (const FieldChange& c : changes) {
    std::string field = valid_text(c.field);
    auto by_field = [&](const Json& v) -> Json {
      // Fields ending in "_ref" keep their values, with only the general redaction, even when the
      // name holds a secret word: "api_key_ref" shows its value, while "api_key" shows
      // "[redacted]".
      if (field.ends_with("_ref")) return redact_args(v);
      if (has_secret_name(field) || has_admin_secret_name(field)) return "[redacted]";
      return redact_args(v);
    };
    // For a secret field both sides become "[redacted]", so the entry shows that the field changed
    // without showing either value.
    redacted[field] = Json{{"old", by_field(c.old_value)}, {"new", by_field(c.new_value)}};
  }
  auto opt_text = [](const std::optional<std::string>& s) {
    return s ? redact_args(Json(*s)) : Json(nullptr);
  };
  Json args = {{"action", redact_args(Json(action))},
               {"changes", std::move(redacted)},
               {"actor_oid", opt_text(o.actor_oid)},
               {"client_ip", opt_text(o.client_ip)},
               {"detail", opt_text(o.detail)}};
  // The actor is trimmed, and a blank actor is logged as "unknown"; no matter is ever attached to
  // an admin change.
  std::string actor = platform::trim(actor_email);
  RecordOptions ro;
  ro.flags = {"admin"};
  ro.log_dir = o.log_dir;
  ro.now = o.now;
  ro.env = o.env;
  const Clock::time_point now = o.now.value_or(Clock::now());
  try {
    // The changes were redacted field by field above; a second pass would hide "_ref" fields.
    return record_entry(build_entry("admin_change", args,
                                    AuditContext{actor.empty() ? "unknown" : actor, std::nullopt},
                                    o.outcome, ro, false, now),
                        ro, now);
  } catch (...) {
    // Any failure while building or writing the entry, a lock or disk error included, becomes this
    // single not_recorded error.
    throw AdminAuditError("not_recorded",
                          "The change could not be recorded in the audit log, so it was not made.");
  }
}

// Unlike scan_file, this stops at the first line that cannot be decoded or is not JSON, with an
// AuditError, and it checks no hashes. Non-object JSON lines are returned as they are, and a
// missing file gives an empty list.
std::vector<Json> read_entries(const fs::path& path, const platform::Environ& env) {
  std::vector<Json> out;
  std::optional<std::string> text = read_whole(path);
  if (!text) return out;
  LineReader decode_line(path.parent_path(), env);
  size_t line_num = 0;
  for (std::string_view raw : split_lines(*text)) {
    ++line_num;
    if (trim_view(raw).empty()) continue;
    std::optional<std::string> plain = decode_line(raw);
    if (!plain)
      throw AuditError("undecryptable_line", "line " + std::to_string(line_num) + ": cannot be decrypted");
    std::optional<Json> e = platform::parse_json(*plain);
    if (!e) throw AuditError("invalid_json_line", "line " + std::to_string(line_num) + ": not valid JSON");
    out.push_back(std::move(*e));
  }
  return out;
}

// Checks one file starting from start_hash; expected_start gives the right hash for a file inside
// a folder.
std::vector<std::string> verify_chain(const fs::path& path, std::string_view start_hash,
                                      const platform::Environ& env) {
  return scan_file(path, start_hash, env).problems;
}

// Checks every day file in name order. Files named before the start marker's first file are legacy
// and are each checked from the genesis hash. From the first chained file on, each file must
// continue the last hash of the file listed before it.
DirReport verify_dir_report(const fs::path& directory, const platform::Environ& env) {
  DirReport r;
  r.files = list_day_files(directory);
  Cutover cut = read_cutover(directory);
  if (cut.damaged) r.problems.push_back("The chain start marker is damaged.");
  if (r.files.empty()) {
    // A usable start marker with no day files means files existed once and are gone.
    if (cut.first_file)
      r.problems.push_back(
          "The audit log is empty but history existed: all audit files were removed.");
    return r;
  }
  // A missing first chained file is reported only when some listed file is newer than its name.
  if (cut.first_file && !std::binary_search(r.files.begin(), r.files.end(), *cut.first_file) &&
      r.files.back() > *cut.first_file)
    r.problems.push_back(*cut.first_file +
                         " (where the chained log began) is missing; history may have been deleted.");
  std::string prev_last;
  std::string newest_last = std::string(GENESIS_HASH);
  for (size_t i = 0; i < r.files.size(); ++i) {
    const std::string& fname = r.files[i];
    const bool legacy = !cut.first_file || fname < *cut.first_file;
    std::string expected = std::string(GENESIS_HASH);
    if (!legacy) {
      if (i > 0) expected = prev_last;
      // A chained file expected to start from the genesis hash, other than the first chained file
      // itself, means earlier files are gone. With first_file on day 3 and only days 5 and 6
      // present, day 5 is flagged here and day 3 is reported above.
      if (expected == GENESIS_HASH && fname != *cut.first_file)
        r.problems.push_back(fname + " starts a new chain; an earlier file may have been deleted.");
    }
    FileScan scan = scan_file(directory / fname, expected, env);
    for (const std::string& p : scan.problems) r.problems.push_back(fname + ": " + p);
    r.entries += scan.entries;
    prev_last = scan.last_hash;
    newest_last = scan.last_hash;
  }
  // The end marker is checked only when a start marker exists. It must name the newest file and
  // match both its size and the last hash the scan found.
  if (cut.present) {
    const std::string& newest = r.files.back();
    const std::string missing =
        "The saved end marker is missing; entries may have been removed from the end of " + newest +
        ".";
    const std::string mismatch =
        "The newest audit file does not match its saved end marker; entries may have been "
        "removed from the end of " +
        newest + ".";
    std::optional<Head> head = read_head_marker(directory);
    struct stat st {};
    if (!head) {
      r.problems.push_back(missing);
    } else if (head->file != newest) {
      r.problems.push_back(mismatch);
    } else if (::stat((directory / head->file).c_str(), &st) != 0) {
      r.problems.push_back(missing);
    } else if (head->size != st.st_size || head->last_hash != newest_last) {
      r.problems.push_back(mismatch);
    }
  }
  return r;
}

std::vector<std::string> verify_dir(const fs::path& directory, const platform::Environ& env) {
  return verify_dir_report(directory, env).problems;
}

// Gives the hash a file's first entry should carry. Legacy files and the first listed file start
// from the genesis hash; any other file starts from the last hash of the nearest earlier listed
// file, even when file_name itself is not listed.
std::string expected_start(const fs::path& directory, const std::string& file_name,
                           const platform::Environ& env) {
  Cutover cut = read_cutover(directory);
  if (!cut.first_file || file_name < *cut.first_file) return std::string(GENESIS_HASH);
  std::vector<std::string> files = list_day_files(directory);
  auto it = std::lower_bound(files.begin(), files.end(), file_name);
  if (it == files.begin()) return std::string(GENESIS_HASH);
  const fs::path before = directory / *(it - 1);
  // Scanning from the genesis hash changes only the problems found, not the last hash, which is
  // all that is needed here.
  return scan_file(before, GENESIS_HASH, env).last_hash;
}

std::string day_file_name(Clock::time_point t) {
  // The first 10 characters of the UTC text are YYYY-MM-DD, so the file name changes at UTC
  // midnight.
  return std::string(DAY_PREFIX) + utc_text(t, false).substr(0, 10) + std::string(DAY_SUFFIX);
}

// Stricter than list_day_files: the middle part must be exactly a real calendar date.
bool is_day_file_name(std::string_view name) {
  return name.size() == DAY_PREFIX.size() + 10 + DAY_SUFFIX.size() && name.starts_with(DAY_PREFIX) &&
         name.ends_with(DAY_SUFFIX) &&
         is_valid_date(name.substr(DAY_PREFIX.size(), 10));
}

bool is_valid_date(std::string_view d) {
  static const platform::Pattern shape("[0-9]{4}-[0-9]{2}-[0-9]{2}");
  if (!shape.full_match(d)) return false;
  // The shape check guarantees that stoi sees only digits here, so it cannot throw.
  int y = std::stoi(std::string(d.substr(0, 4)));
  int m = std::stoi(std::string(d.substr(5, 2)));
  int day = std::stoi(std::string(d.substr(8, 2)));
  if (y < 1 || m < 1 || m > 12 || day < 1) return false;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = days[m - 1];
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return day <= max;
}

// Unset or blank gives the default. Otherwise, after trimming, only ASCII digits are accepted,
// leading zeros are ignored and zero is refused. More than nine significant digits is capped so
// that stoi cannot overflow: "007" gives 7 and "12345678901" gives 999999999.
int retention_years(const platform::Environ& env) {
  std::optional<std::string> raw = platform::env_get(env, ENV_RETENTION);
  if (!raw || platform::is_blank(*raw)) return DEFAULT_RETENTION_YEARS;
  std::string t = platform::trim(*raw);
  static const platform::Pattern digits("[0-9]+");
  if (!digits.full_match(t))
    throw AuditError("invalid_retention", "ONDREL_AUDIT_RETENTION_YEARS must be a positive "
                                          "integer, got '" + valid_text(*raw) + "'");
  size_t nz = t.find_first_not_of('0');
  std::string stripped = nz == std::string::npos ? "0" : t.substr(nz);
  if (stripped == "0")
    throw AuditError("invalid_retention", "ONDREL_AUDIT_RETENTION_YEARS must be >= 1, got 0");
  if (stripped.size() > 9) return 999999999;
  return std::stoi(stripped);
}

// Accepts a folder only if it resolves to a direct child of the live audit folder whose name
// starts with the restored prefix; a relative name is taken inside the live folder. It then checks
// the restored chain and records a linking entry whose old_last_hash verify_restored_history
// compares later.
RestoredHistory record_history_restored(const fs::path& folder,
                                        const std::optional<fs::path>& log_dir,
                                        const platform::Environ& env) {
  std::optional<fs::path> live = audit_dir(log_dir, env);
  if (!live) throw AuditHistoryError("not_configured", "The audit log is not configured.");
  const AuditHistoryError not_restored("not_restored", "Not a restored audit history folder.");
  fs::path candidate = folder.is_relative() ? *live / folder : folder;
  fs::path resolved;
  try {
    std::error_code ec;
    if (!fs::is_directory(candidate, ec) || ec) throw not_restored;
    // canonical resolves links, so a link inside the live folder that points elsewhere fails the
    // parent check.
    resolved = fs::canonical(candidate);
    if (resolved.parent_path() != fs::canonical(*live) ||
        !resolved.filename().string().starts_with(RESTORED_PREFIX))
      throw not_restored;
  } catch (const AuditHistoryError&) {
    throw;
  } catch (const std::exception&) {
    // Filesystem errors while resolving the folder are also reported as not_restored.
    throw not_restored;
  }
  RestoredHistory out;
  out.folder = resolved.filename().string();
  try {
    DirReport rep = verify_dir_report(resolved, env);
    out.problems = rep.problems;
    out.old_files = rep.files.size();
    // Only the last hash is wanted, so each file is scanned from the genesis hash, and empty
    // newest files are passed over for the next older one.
    for (auto it = rep.files.rbegin(); it != rep.files.rend(); ++it) {
      FileScan scan = scan_file(resolved / *it, GENESIS_HASH, env);
      if (scan.entries > 0) {
        out.old_last_hash = scan.last_hash;
        break;
      }
    }
  } catch (const std::exception& e) {
    throw AuditHistoryError("unreadable", "The restored audit history could not be read (" +
                                              error_type_name(e) + ").");
  }
  Json args = {{"folder", out.folder},
               {"old_last_hash", out.old_last_hash ? Json(*out.old_last_hash) : Json(nullptr)},
               {"old_files", out.old_files},
               {"old_chain_ok", out.problems.empty()},
               {"old_problems", out.problems.size()}};
  RecordOptions ro;
  ro.log_dir = *live;
  ro.env = env;
  try {
    // The linking entry has no context, so its user_email is empty and its matter_id is null.
    record_tool_call("audit_history_restored", args, std::nullopt, "ok", ro);
  } catch (...) {
    throw AuditHistoryError("not_linked",
                            "The restored audit history could not be linked into the audit log.");
  }
  return out;
}

// Finds the restored subfolders of the live audit folder and collects the newest linking entry for
// each from the live day files. It reports any folder that fails its own checks, has no link, or
// whose newest last hash differs from the recorded one.
std::vector<std::string> verify_restored_history(const fs::path& directory,
                                                 const platform::Environ& env) {
  std::vector<std::string> problems;
  std::vector<std::string> restored;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code ec2;
    if (name.starts_with(RESTORED_PREFIX) && it->is_directory(ec2)) restored.push_back(name);
  }
  if (restored.empty()) return problems;
  std::sort(restored.begin(), restored.end());
  // The newest linking entry of each restored folder, from the live entries in order.
  std::map<std::string, Json> links;
  LineReader decode_line(directory, env);
  // Files and lines are read in order and each later link overwrites an earlier one, so a folder
  // that was linked twice is compared with its last link.
  for (const std::string& f : list_day_files(directory)) {
    std::optional<std::string> text = read_whole(directory / f);
    if (!text) continue;
    for (std::string_view raw : split_lines(*text)) {
      if (trim_view(raw).empty()) continue;
      std::optional<std::string> plain = decode_line(raw);
      // Live lines that cannot be decoded or parsed are skipped here, because verify_dir reports
      // them.
      if (!plain) continue;
      std::optional<Json> e = parse_entry(*plain);
      if (!e || (*e)["tool"] != "audit_history_restored") continue;
      const Json& args = (*e)["args"];
      if (args.is_object() && args.contains("folder") && args["folder"].is_string())
        links[args["folder"].get<std::string>()] = *e;
    }
  }
  for (const std::string& name : restored) {
    try {
      const fs::path sub = directory / name;
      DirReport rep = verify_dir_report(sub, env);
      for (const std::string& p : rep.problems) problems.push_back(name + ": " + p);
      auto link = links.find(name);
      if (link == links.end()) {
        problems.push_back(name + ": restored audit history is not linked into the audit log.");
        continue;
      }
      std::optional<std::string> last;
      for (auto it = rep.files.rbegin(); it != rep.files.rend(); ++it) {
        FileScan scan = scan_file(sub / *it, GENESIS_HASH, env);
        if (scan.entries > 0) {
          last = scan.last_hash;
          break;
        }
      }
      const Json& recorded = link->second["args"]["old_last_hash"];
      Json current = last ? Json(*last) : Json(nullptr);
      // A folder that held no entries was recorded with null, so it passes only while it stays
      // empty.
      if (recorded != current)
        problems.push_back(name + ": restored audit history changed after it was restored.");
    } catch (const std::exception& e) {
      problems.push_back(name + ": restored audit history could not be checked (" +
                         error_type_name(e) + ").");
    }
  }
  return problems;
}

// Unlike starts_plain, encrypted lines are skipped rather than deciding the file, so any plain
// line in the window that is not a fallback line marks the file.
std::vector<std::string> plaintext_files(const fs::path& directory) {
  std::vector<std::string> out;
  for (const std::string& f : list_day_files(directory)) {
    std::optional<std::string> head = read_head(directory / f, FIRST_WINDOW);
    if (!head) continue;
    for (std::string_view line : split_lines(*head)) {
      std::string_view t = trim_view(line);
      if (t.empty() || is_encrypted_line(t) || is_fallback_line(t)) continue;
      out.push_back(f);
      break;
    }
  }
  return out;
}

// A note is built only once some day file holds an encrypted line in its first 64 KiB; with no
// encrypted file at all, plain files are expected and the note is empty. Any error also gives an
// empty note, so the note never stops its caller.
std::string plaintext_note(const fs::path& directory) {
  try {
    bool started = false;
    for (const std::string& f : list_day_files(directory)) {
      std::optional<std::string> head = read_head(directory / f, FIRST_WINDOW);
      if (!head) continue;
      for (std::string_view line : split_lines(*head))
        if (is_encrypted_line(trim_view(line))) started = true;
      if (started) break;
    }
    if (!started) return "";
    std::vector<std::string> plain = plaintext_files(directory);
    if (plain.empty()) return "";
    const std::string cmd(ENCRYPT_OLD_FILES_COMMAND);
    if (plain.size() == 1)
      return "1 audit file from before audit encryption started is still unencrypted (" +
             plain.front() + "); to encrypt it, run: " + cmd;
    // With several files the note names the first and last in sorted order, so the files in
    // between are implied rather than listed.
    return std::to_string(plain.size()) +
           " audit files from before audit encryption started are still unencrypted (" +
           plain.front() + " to " + plain.back() + "); to encrypt them, run: " + cmd;
  } catch (...) {
    return "";
  }
}

// There is one recorder for the whole process; the function-local static is initialised once, even
// when first calls come at the same time.
std::shared_ptr<AuditRecorder> audit_log_recorder() {
  static const std::shared_ptr<AuditRecorder> recorder = std::make_shared<AuditLogRecorder>();
  return recorder;
}

// Returns the unqualified class name of the exception's dynamic type, demangled when possible; a
// type named a::b::C gives "C". If demangling fails, the raw name is used.
std::string error_type_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  // __cxa_demangle allocates its result with malloc, hence free, which does nothing when given
  // null after a failure.
  std::free(demangled);
  size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace ondrel::security
