/*
 * Routes file reads and writes either to an encrypting MatterStore or to plain files, depending on
 * where the path lies. locate classifies a path against the data base, the matters root, the log
 * root and an optional caller root, first as written and then with links resolved. A hit yields a
 * Location (store root, slug, relative path, area), which store_for turns into a cached
 * MatterStore built with the installed key provider. Writes into the "lawyers" area pass the
 * bucket check first. set_key_provider and reset drop the cached stores, so stores built
 * afterwards use the current provider; the module also finds key files, shreds matters and
 * buckets, and makes decrypted temporary copies.
 */
#include "ondrel/security/matter_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>

#include "ondrel/file_lock.h"
#include "ondrel/install_root.h"
#include "ondrel/security/departed.h"
#include "ondrel/security/record_log.h"
#include "platform/files.h"
#include "platform/text.h"

namespace ondrel::security {

namespace {

// All adapter-wide mutable state sits behind one mutex. stores is keyed by "<resolved
// root>:<area>". check_bucket, when set, replaces the departed guard.
struct AdapterState {
  std::mutex mu;
  std::shared_ptr<KeyProvider> provider;
  std::map<std::string, std::shared_ptr<MatterStore>> stores;
  CheckBucket check_bucket;
};

AdapterState& state() {
  static AdapterState s;
  return s;
}

const platform::Pattern& bucket_pattern() {
  static const platform::Pattern p(BUCKET_RE);
  return p;
}

// "." and ".." are refused even if BUCKET_RE would accept them, because as folder names they point
// at the current or parent folder.
bool is_bucket_name(const std::string& name) {
  return name != "." && name != ".." && bucket_pattern().full_match(name);
}

// The path is made absolute and normalised without touching the disk or following links:
// "a/./b/../c" becomes "<cwd>/a/c".
fs::path lexical(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) throw platform::FileError("could not resolve a path", ec.value());
  return abs.lexically_normal();
}

// weakly_canonical follows links along the existing prefix and normalises any missing tail
// lexically.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(lexical(p), ec);
  if (ec) throw platform::FileError("could not resolve a path", ec.value());
  return out;
}

// The components of `p` below `root`, or std::nullopt when `p` is not inside it.
std::optional<std::vector<std::string>> below(const fs::path& p, const fs::path& root) {
  // Components are compared one by one. With root "/d/matters", "/d/matters/x/y" gives {"x","y"},
  // while "/d/matters2/x" gives nullopt. Empty and "." components of p are dropped.
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return std::nullopt;
    ++pi;
  }
  std::vector<std::string> out;
  for (; pi != p.end(); ++pi) {
    std::string c = pi->string();
    if (!c.empty() && c != ".") out.push_back(std::move(c));
  }
  return out;
}

// For example, {"a","b","f","g"} joined from index 2 gives "f/g".
std::string join(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// A lawyer path needs at least one component below the bucket, so the bucket folder itself is
// never a location. The store root is the lawyers folder, and the bucket is the slug.
std::optional<Location> lawyer_rule(const fs::path& matters, const std::vector<std::string>& c) {
  if (c.size() >= 3 && c[0] == LAWYERS_DIR && is_bucket_name(c[1]))
    return Location{matters / LAWYERS_DIR, c[1], join(c, 2), "lawyers"};
  if (c.size() >= 4 && c[0] == SHARED_DIR && c[1] == LAWYERS_DIR && is_bucket_name(c[2]))
    return Location{matters / SHARED_DIR / LAWYERS_DIR, c[2], join(c, 3), "lawyers"};
  return std::nullopt;
}

struct Roots {
  fs::path data;
  fs::path matters;
  fs::path logs;
  std::optional<fs::path> root;
};

// When a caller root is given, it is the only root considered. Otherwise the matters root is tried
// (lawyer rule first, then any path at least two deep, giving slug and rel), then the data areas,
// then the log areas; the first hit wins. A file directly inside the matters folder matches no
// matter and goes on to the area checks.
std::optional<Location> classify(const fs::path& p, const Roots& r) {
  if (r.root) {
    auto c = below(p, *r.root);
    if (!c || c->size() < 2) return std::nullopt;
    if (auto loc = lawyer_rule(*r.root, *c)) return loc;
    return Location{*r.root, (*c)[0], join(*c, 1), "matters"};
  }
  if (auto c = below(p, r.matters)) {
    if (auto loc = lawyer_rule(r.matters, *c)) return loc;
    if (c->size() >= 2) return Location{r.matters, (*c)[0], join(*c, 1), "matters"};
  }
  for (std::string_view area : DATA_AREAS) {
    auto c = below(p, r.data / area);
    // An area path needs at least one component below the area; the area name serves as both slug
    // and area.
    if (c && !c->empty()) return Location{r.data, std::string(area), join(*c, 0), std::string(area)};
  }
  for (std::string_view area : LOG_AREAS) {
    auto c = below(p, r.logs / area);
    if (c && !c->empty()) return Location{r.logs, std::string(area), join(*c, 0), std::string(area)};
  }
  return std::nullopt;
}

// The override is copied under the lock and called outside it, so a check that itself uses the
// adapter does not block on mu.
void check_bucket_write(const std::string& bucket, const platform::Environ& env) {
  CheckBucket check;
  {
    std::lock_guard lock(state().mu);
    check = state().check_bucket;
  }
  if (check)
    check(bucket, env);
  else
    ondrel::security::check_bucket(bucket, env);  // the departed-lawyer guard
}

// EINTR is retried on open and read. ENOENT becomes FileNotFound so callers can tell a missing
// file from an unreadable one, and the descriptor is closed on the error path.
std::string read_plain(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) throw FileNotFound();
    throw platform::FileError("could not read file", errno);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw platform::FileError("could not read file", err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The parent folders are created first; private_dir is false, so the write does not make the
// folder private.
void write_plain(const fs::path& path, std::string_view data) {
  const fs::path parent = lexical(path).parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw platform::FileError("could not create folder", ec.value());
  platform::WriteOptions options;
  options.private_dir = false;
  platform::write_private_atomic(path, data, options);
}

// CRLF and a lone CR both become LF: "a\r\nb\rc" gives "a\nb\nc".
std::string to_lf(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// lstat means a link to a key file is not counted.
bool regular_not_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// O_NOFOLLOW keeps a link's target from being zeroed, and unlink removes the link itself. Zeroing
// goes in 64 KiB pieces and stops on a failed or zero-length write, but the unlink still happens.
void zero_and_remove(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      static const std::string zeros(65536, '\0');
      off_t left = st.st_size;
      off_t at = 0;
      while (left > 0) {
        size_t piece = static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(zeros.size())));
        ssize_t n = ::pwrite(fd, zeros.data(), piece, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += n;
        left -= n;
      }
      ::fsync(fd);
    }
    ::close(fd);
  }
  ::unlink(file.c_str());
}

}  // namespace

// The installation root is used when set; otherwise the current folder, or "/" if that cannot be
// read.
fs::path installation_dir() {
  const fs::path& root = ondrel::install_root();
  if (!root.empty()) return root;
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  return ec ? fs::path("/") : here;
}

// ONDREL_DATA_ROOT is trimmed and has "~" expanded; otherwise the installation folder is used.
fs::path data_base(const platform::Environ& env) {
  if (std::optional<std::string> v = platform::env_value(env, "ONDREL_DATA_ROOT"))
    return platform::expand_user(platform::trim(*v), env);
  return installation_dir();
}

fs::path default_root(const platform::Environ& env) { return data_base(env) / "matters"; }

// ONDREL_LOG_ROOT is used as given when non-empty; the fallback is under the installation folder,
// not under ONDREL_DATA_ROOT.
fs::path log_root(const platform::Environ& env) {
  std::optional<std::string> v = platform::env_get(env, "ONDREL_LOG_ROOT");
  if (v && !v->empty()) return fs::path(*v);
  return installation_dir() / "logs";
}

std::vector<fs::path> lawyer_bases(const platform::Environ& env) {
  const fs::path m = default_root(env);
  return {m / LAWYERS_DIR, m / SHARED_DIR / LAWYERS_DIR};
}

std::optional<Location> locate(const fs::path& path, const IoOptions& o) {
  Roots lex{lexical(data_base(o.env)), lexical(default_root(o.env)),
            lexical(o.log_root_dir ? *o.log_root_dir : log_root(o.env)), std::nullopt};
  if (o.root) lex.root = lexical(*o.root);
  // As written first: what looks protected is protected, wherever its links lead.
  if (auto loc = classify(lexical(path), lex)) return loc;
  // The second pass resolves the roots and the path, so a path that reaches a protected folder
  // only through a link, or roots that are links themselves, still classify.
  Roots res{resolved(lex.data), resolved(lex.matters), resolved(lex.logs), std::nullopt};
  if (lex.root) res.root = resolved(*lex.root);
  return classify(resolved(path), res);
}

std::optional<std::pair<std::string, std::string>> split(const fs::path& path,
                                                         const IoOptions& options) {
  std::optional<Location> loc = locate(path, options);
  if (!loc) return std::nullopt;
  return std::make_pair(loc->slug, loc->rel);
}

std::shared_ptr<MatterStore> store_for(const fs::path& root, const std::string& area,
                                       const platform::Environ& env) {
  // Keying by the resolved root lets two spellings of one folder share one store.
  const fs::path key_root = resolved(root);
  const std::string key = key_root.string() + ":" + area;
  std::shared_ptr<KeyProvider> provider;
  {
    std::lock_guard lock(state().mu);
    auto it = state().stores.find(key);
    if (it != state().stores.end()) return it->second;
    provider = state().provider;
  }
  MatterStore::LegacyReader legacy;
  if (area == "lawyers") {
    // Bucket files written before buckets had keys of their own are sealed under the shared
    // key of the matter-style slug "_lawyers" (or "_shared").
    const bool shared = key_root.filename() == LAWYERS_DIR &&
                        key_root.parent_path().filename() == SHARED_DIR;
    // A shared bucket base sits two levels below the matters folder, and a plain one sits one
    // level below.
    const fs::path matters = shared ? key_root.parent_path().parent_path() : key_root.parent_path();
    platform::Environ env_copy = env;
    // env is copied because the reader may run after this call returns. It calls store_for at read
    // time, when no adapter lock is held.
    legacy = [matters, shared, env_copy](const std::string& bucket, const std::string& rel) {
      std::shared_ptr<MatterStore> m = store_for(matters, "matters", env_copy);
      if (shared) return m->read_bytes(std::string(SHARED_DIR), std::string(LAWYERS_DIR) + "/" + bucket + "/" + rel);
      return m->read_bytes(std::string(LAWYERS_DIR), bucket + "/" + rel);
    };
  }
  // The store is built outside the lock. emplace keeps whichever store was inserted first, and
  // that one is returned, so concurrent callers share one instance.
  auto store = std::make_shared<MatterStore>(key_root, provider, false, area, legacy, env);
  std::lock_guard lock(state().mu);
  auto [it, inserted] = state().stores.emplace(key, store);
  return it->second;
}

// Protected paths are decrypted through their store; anything else is read raw.
std::string read_bytes(const fs::path& path, const IoOptions& o) {
  if (std::optional<Location> loc = locate(path, o))
    return store_for(loc->store_root, loc->area, o.env)->read_bytes(loc->slug, loc->rel);
  return read_plain(path);
}

// Bytes that are not valid UTF-8 are rejected before line endings are converted.
std::string read_text(const fs::path& path, const IoOptions& o) {
  std::string bytes = read_bytes(path, o);
  if (!platform::valid_utf8(bytes))
    throw MatterIoError("invalid_text", "The file is not valid UTF-8 text.");
  return to_lf(std::move(bytes));
}

void write_bytes(const fs::path& path, std::string_view data, const IoOptions& o) {
  std::optional<Location> loc = locate(path, o);
  if (!loc) return write_plain(path, data);
  // The bucket check runs before the store is touched, so a departed bucket throws with nothing
  // written. encryption_enabled is asked on every write.
  if (loc->area == "lawyers") check_bucket_write(loc->slug, o.env);
  store_for(loc->store_root, loc->area, o.env)
      ->write_bytes(loc->slug, loc->rel, data, o.env, encryption_enabled(o.env));
}

void write_text(const fs::path& path, std::string_view text, const IoOptions& o) {
  write_bytes(path, text, o);
}

void append_text(const fs::path& path, std::string_view text, const IoOptions& o,
                 double lock_timeout) {
  // Read, add and write back are one step for every writer that appends this way.
  LockHandle lock = acquire(sidecar_lock_path(lexical(path)), false, lock_timeout, 0.001);
  std::string current;
  try {
    current = read_text(path, o);
  } catch (const FileNotFound&) {
    current.clear();
  }
  current.append(text);
  write_text(path, current, o);
}

platform::Json read_json(const fs::path& path, const IoOptions& o) {
  std::optional<platform::Json> doc = platform::parse_json(read_text(path, o));
  if (!doc) throw MatterIoError("invalid_json", "The file does not hold valid JSON.");
  return *doc;
}

namespace {
// Without an indent, the output is one line with ", " and ": " separators: {"a": 1, "b": 2}.
// ensure_ascii false keeps non-ASCII text as UTF-8.
platform::DumpOptions json_form(std::optional<int> indent) {
  platform::DumpOptions d;
  d.indent = indent ? *indent : -1;
  d.item_separator = indent ? "," : ", ";
  d.key_separator = ": ";
  d.ensure_ascii = false;
  return d;
}
}  // namespace

void write_json(const fs::path& path, const platform::Json& value, const IoOptions& o,
                std::optional<int> indent) {
  // A final newline is appended.
  write_text(path, platform::dump_json(value, json_form(indent)) + "\n", o);
}

void write_json(const fs::path& path, const platform::OrderedJson& value, const IoOptions& o,
                std::optional<int> indent) {
  write_text(path, platform::dump_json(value, json_form(indent)) + "\n", o);
}

std::istringstream open_bytes_io(const fs::path& path, const IoOptions& o) {
  // The whole file is read into memory first.
  return std::istringstream(read_bytes(path, o));
}

void copy_file(const fs::path& src, const fs::path& dst, const IoOptions& o) {
  // The bytes are read according to src's location and written according to dst's, so the copy
  // takes on the destination's protection.
  write_bytes(dst, read_bytes(src, o), o);
}

// Clearing other's temp_dir_ leaves cleanup to exactly one object.
PlaintextPath::PlaintextPath(PlaintextPath&& other) noexcept
    : path_(std::move(other.path_)), temp_dir_(std::move(other.temp_dir_)) {
  other.temp_dir_.clear();
}

PlaintextPath::~PlaintextPath() {
  // An empty temp_dir_ means path_ is the caller's own file, which is never removed.
  if (temp_dir_.empty()) return;
  zero_and_remove(path_);
  std::error_code ec;
  fs::remove_all(temp_dir_, ec);
}

PlaintextPath plaintext_path(const fs::path& path, const IoOptions& o) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw FileNotFound();
  std::optional<Location> loc = locate(path, o);
  // Paths outside every protected area are handed back unchanged.
  if (!loc) return PlaintextPath(path, {});
  char head[HEADER_BYTES];
  ssize_t n = -1;
  // O_NONBLOCK keeps a FIFO or device from stalling the open. A failed open leaves n at -1, and
  // the file is returned as plain.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    do {
      n = ::read(fd, head, sizeof head);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
  }
  // A file shorter than HEADER_BYTES, or one without an encrypted header, is returned as it is.
  if (n != static_cast<ssize_t>(HEADER_BYTES) ||
      !is_encrypted_blob(std::string_view(head, HEADER_BYTES)))
    return PlaintextPath(path, {});

  std::optional<std::string> tmp_env = platform::env_value(o.env, "TMPDIR");
  const fs::path tmp_base = tmp_env ? fs::path(*tmp_env) : fs::path("/tmp");
  std::string tmpl = (tmp_base / "odl-plain-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw platform::FileError("could not create a temporary folder", errno);
  // From here the object owns the folder, so every failure below cleans it up.
  PlaintextPath out(fs::path(tmpl) / lexical(path).filename(), fs::path(tmpl));
  ::chmod(tmpl.c_str(), 0700);
  std::string plain = read_bytes(path, o);
  // O_EXCL with O_NOFOLLOW creates a fresh 0600 file inside the new 0700 folder and refuses
  // anything already there.
  int wfd = ::open(out.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (wfd < 0) throw platform::FileError("could not create a temporary copy", errno);
  std::string_view rest(plain);
  while (!rest.empty()) {
    ssize_t w = ::write(wfd, rest.data(), rest.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int err = errno;
      ::close(wfd);
      throw platform::FileError("could not write a temporary copy", err);
    }
    rest.remove_prefix(static_cast<size_t>(w));
  }
  ::close(wfd);
  return out;
}

// The search order is matter folders, then the sorted buckets of each lawyer base, then the data
// areas, then the log areas, stopping as soon as limit files are found. Folders that cannot be
// listed are skipped.
std::vector<fs::path> existing_key_files(size_t limit, const platform::Environ& env) {
  std::vector<fs::path> out;
  auto take = [&](const fs::path& key) {
    if (out.size() < limit && regular_not_link(key)) out.push_back(key);
    return out.size() >= limit;
  };
  if (limit == 0) return out;
  std::error_code ec;
  const fs::path matters = default_root(env);
  for (fs::directory_iterator it(matters, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // is_directory follows links here, while the bucket scan below uses symlink_status and skips
    // linked folders.
    if (it->is_directory(sec) && take(it->path() / KEY_FILENAME)) return out;
  }
  for (const fs::path& base : lawyer_bases(env)) {
    std::vector<fs::path> buckets;
    std::error_code lec;
    for (fs::directory_iterator it(base, lec), end; !lec && it != end; it.increment(lec)) {
      std::error_code sec;
      if (fs::is_directory(it->symlink_status(sec)) &&
          is_bucket_name(it->path().filename().string()))
        buckets.push_back(it->path());
    }
    std::sort(buckets.begin(), buckets.end());
    for (const fs::path& b : buckets)
      if (take(b / KEY_FILENAME)) return out;
  }
  const fs::path data = data_base(env);
  for (std::string_view area : DATA_AREAS)
    if (take(data / area / KEY_FILENAME)) return out;
  const fs::path logs = log_root(env);
  for (std::string_view area : LOG_AREAS)
    if (take(logs / area / KEY_FILENAME)) return out;
  return out;
}

void shred_matter(const std::string& slug, const platform::Environ& env) {
  store_for(default_root(env), "matters", env)->shred_matter(slug);
}

void shred_lawyer_bucket(const std::string& bucket, const std::vector<fs::path>& extra_bases,
                         const platform::Environ& env) {
  // The name is validated before it is joined into any path.
  if (!is_bucket_name(bucket))
    throw MatterIoError("invalid_bucket", "Invalid lawyer bucket name");
  for (const fs::path& base : lawyer_bases(env)) {
    std::error_code ec;
    // symlink_status lets a dangling link at the bucket's place still count as present.
    if (!fs::exists(fs::symlink_status(base / bucket, ec))) continue;
    store_for(base, "lawyers", env)->shred_matter(bucket);
  }
  for (const fs::path& extra : extra_bases) {
    const fs::path dir = extra / bucket;
    std::error_code ec;
    // Extra bases are removed as plain folders. A failure throws after the lawyer bases have
    // already been shredded.
    if (fs::is_directory(fs::symlink_status(dir, ec))) {
      fs::remove_all(dir, ec);
      if (ec) throw platform::FileError("could not remove a folder", ec.value());
    }
  }
}

// The store cache is reset so that new stores use the new provider.
void set_key_provider(std::shared_ptr<KeyProvider> provider) {
  {
    std::lock_guard lock(state().mu);
    state().provider = std::move(provider);
  }
  reset();
}

// The cache map is emptied, but callers that still hold a store keep using it.
void reset() {
  {
    std::lock_guard lock(state().mu);
    state().stores.clear();
  }
  clear_rotation_memory();
}

// Passing an empty function restores the departed-lawyer guard.
void set_check_bucket(CheckBucket check) {
  std::lock_guard lock(state().mu);
  state().check_bucket = std::move(check);
}

}  // namespace ondrel::security
