#include "maroven/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/text.h"
#include "protocol/folder_rules.h"

namespace maroven {

namespace {

constexpr size_t HASH_CHUNK = 1048576;

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// NFC of one name; ASCII text is already in NFC, which spares ICU on almost every name.
std::optional<std::string> nfc_name(std::string_view name) {
  if (is_ascii(name)) return std::string(name);
  return platform::nfc(name);
}

std::string join_rel(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

// mtime_ns / 1e9 rounded once, to the nearest double: the exact quotient is a decimal with
// nine places, and from_chars rounds that text correctly (plain double division would round
// the nanoseconds first and could differ in the last bit).
double seconds_from_ns(int64_t ns) {
  bool negative = ns < 0;
  uint64_t mag = negative ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  char buf[40];
  char* p = buf;
  if (negative) *p++ = '-';
  p = std::to_chars(p, buf + sizeof buf, mag / 1000000000u).ptr;
  *p++ = '.';
  char frac[10];
  auto frac_end = std::to_chars(frac, frac + sizeof frac, mag % 1000000000u).ptr;
  size_t digits = size_t(frac_end - frac);
  for (size_t i = digits; i < 9; ++i) *p++ = '0';
  std::memcpy(p, frac, digits);
  p += digits;
  double out = 0;
  std::from_chars(buf, p, out);
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Entry {
  std::string name;
  unsigned char type;
};

class Walker {
 public:
  Walker(const std::set<std::string>& extensions, int64_t max_file_bytes, const StopFn& stop)
      : max_file_bytes_(max_file_bytes), stop_(stop) {
    for (const auto& e : extensions) extensions_.insert(platform::to_lower(e));
  }

  ScanResult run(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw FolderMissing();
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw FolderMissing();
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (!walk(fd, base == "/" ? "" : base, "", 0)) throw FolderMissing();
    // Folders are read in byte order, so the list is mostly in order already.
    auto by_path = [](const LocalFile& a, const LocalFile& b) { return a.path < b.path; };
    if (!std::is_sorted(out_.files.begin(), out_.files.end(), by_path))
      std::sort(out_.files.begin(), out_.files.end(), by_path);
    std::sort(out_.unreadable.begin(), out_.unreadable.end());
    return std::move(out_);
  }

 private:
  // Walks one folder (taking ownership of fd). False when it could not be listed.
  // `rel` is the folder's relative path in NFC, `depth` its number of components.
  bool walk(int fd, const std::string& abs, const std::string& rel, size_t depth) {
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      return false;
    }
    if (stop_ && stop_()) throw Stopped();
    std::vector<Entry> entries;
    while (true) {
      errno = 0;
      dirent* e = ::readdir(dir.get());
      if (!e) {
        if (errno != 0) return false;
        break;
      }
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      entries.push_back({std::string(n), e->d_type});
    }
    // Byte order, so that of two names equal after NFC the first in byte order is kept.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    // Raw names in one folder differ, and ASCII names are their own NFC, so two names can only
    // meet after NFC when a non-ASCII one is present.
    bool any_non_ascii = false;
    for (const Entry& e : entries) any_non_ascii = any_non_ascii || !is_ascii(e.name);
    std::unordered_set<std::string> seen_files, seen_dirs;
    auto* files_seen = any_non_ascii ? &seen_files : nullptr;
    auto* dirs_seen = any_non_ascii ? &seen_dirs : nullptr;
    const int dfd = ::dirfd(dir.get());
    for (const Entry& entry : entries) {
      struct stat st {};
      bool have_stat = false;
      unsigned char type = entry.type;
      if (type == DT_UNKNOWN) {
        if (::fstatat(dfd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          mark_unreadable(rel, entry.name);
          continue;
        }
        have_stat = true;
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
               : S_ISREG(st.st_mode) ? DT_REG
                                     : DT_UNKNOWN;
      }
      if (type == DT_DIR)
        enter_dir(dfd, entry.name, abs, rel, depth, dirs_seen);
      else
        take_file(dfd, entry.name, type, have_stat ? &st : nullptr, abs, rel, files_seen);
    }
    return true;
  }

  void enter_dir(int dfd, const std::string& name, const std::string& abs, const std::string& rel,
                 size_t depth, std::unordered_set<std::string>* seen) {
    // Hidden folders are pruned; so are names holding a backslash, which the server reads as
    // a separator (the path could never match the server's copy).
    if (name[0] == '.' || name.find('\\') != std::string::npos) return;
    // A file inside a folder at MAX_DEPTH would have one component too many.
    if (depth + 1 >= protocol::MAX_DEPTH) return;
    auto n = nfc_name(name);
    if (!n || (seen && !seen->insert(*n).second)) return;
    std::string child_rel = join_rel(rel, *n);
    int cfd = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (cfd < 0) {
      // ELOOP/ENOTDIR: it was replaced by a link or a file meanwhile; nothing to protect.
      if (errno != ELOOP && errno != ENOTDIR) out_.unreadable.push_back(child_rel);
      return;
    }
    if (!walk(cfd, abs + "/" + name, child_rel, depth + 1)) out_.unreadable.push_back(child_rel);
  }

  void take_file(int dfd, const std::string& name, unsigned char type, const struct stat* known,
                 const std::string& abs, const std::string& rel,
                 std::unordered_set<std::string>* seen) {
    if (name[0] == '.' || name.compare(0, 2, "~$") == 0) return;
    if (protocol::is_skip_name(name)) return;
    if (!extensions_.count(protocol::extension_of(name))) return;
    if (name.find('\\') != std::string::npos) return;
    if (type == DT_LNK) return;
    struct stat st {};
    if (known) {
      st = *known;
    } else if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      mark_unreadable(rel, name);
      return;
    }
    if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > max_file_bytes_) return;
    auto n = nfc_name(name);
    if (!n) return;
    std::string path = join_rel(rel, *n);
    if (!protocol::path_within_limits(path)) return;
    if (seen && !seen->insert(std::move(*n)).second) return;
    LocalFile f;
    f.path = std::move(path);
    f.abs_path.reserve(abs.size() + 1 + name.size());
    f.abs_path.append(abs).append("/").append(name);
    f.size = st.st_size;
    f.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    f.mtime = seconds_from_ns(f.mtime_ns);
    out_.files.push_back(std::move(f));
  }

  void mark_unreadable(const std::string& rel, const std::string& name) {
    if (auto n = nfc_name(name)) out_.unreadable.push_back(join_rel(rel, *n));
  }

  std::set<std::string> extensions_;
  int64_t max_file_bytes_;
  const StopFn& stop_;
  ScanResult out_;
};

bool valid_hash(const platform::Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The cached hash when the entry is well formed and matches the file's size and time exactly.
const std::string* cached_hash(const platform::Json& entry, const LocalFile& f) {
  if (!entry.is_array() || entry.size() != 3) return nullptr;
  const auto& size = entry[0];
  const auto& time = entry[1];
  if (!platform::is_int(size) || !platform::is_int(time) || !valid_hash(entry[2])) return nullptr;
  if (size.is_number_unsigned() && size.get<uint64_t>() > uint64_t(INT64_MAX)) return nullptr;
  if (time.is_number_unsigned() && time.get<uint64_t>() > uint64_t(INT64_MAX)) return nullptr;
  if (size.get<int64_t>() != f.size || time.get<int64_t>() != f.mtime_ns) return nullptr;
  return &entry[2].get_ref<const std::string&>();
}

// Finds keys of a JSON object; for ascending keys it walks forward from the last match.
class SortedLookup {
 public:
  SortedLookup(const platform::Json::object_t& obj, bool ascending)
      : obj_(obj), it_(obj.begin()), ascending_(ascending) {}
  const platform::Json* find(const std::string& key) {
    if (!ascending_) {
      auto i = obj_.find(key);
      return i == obj_.end() ? nullptr : &i->second;
    }
    while (it_ != obj_.end()) {
      int c = it_->first.compare(key);
      if (c == 0) return &it_->second;
      if (c > 0) return nullptr;
      ++it_;
    }
    return nullptr;
  }

 private:
  const platform::Json::object_t& obj_;
  platform::Json::object_t::const_iterator it_;
  bool ascending_;
};

bool protected_path(const std::string& path, const std::set<std::string>& unreadable) {
  if (unreadable.empty()) return false;
  std::string_view p = path;
  while (true) {
    if (unreadable.count(std::string(p))) return true;
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return false;
    p = p.substr(0, slash);
  }
}

}  // namespace

ScanResult scan_folder(const std::string& folder, const std::set<std::string>& extensions,
                       int64_t max_file_bytes, const StopFn& should_stop) {
  return Walker(extensions, max_file_bytes, should_stop).run(folder);
}

std::vector<LocalFile> scan(const std::string& folder, const std::set<std::string>& extensions,
                            int64_t max_file_bytes, const StopFn& should_stop) {
  return scan_folder(folder, extensions, max_file_bytes, should_stop).files;
}

FolderStats folder_stats(const std::string& folder, const std::set<std::string>& extensions,
                         int64_t max_file_bytes) {
  FolderStats stats;
  for (const auto& f : scan_folder(folder, extensions, max_file_bytes).files) {
    ++stats.count;
    stats.total += f.size;
  }
  return stats;
}

std::string hash_file(const std::string& abs_path) {
  int fd = ::open(abs_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw platform::FileError("The file could not be opened.", errno);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // One buffer per thread: hashing many small files must not allocate 1 MiB each time.
  thread_local std::unique_ptr<char[]> buffer(new char[HASH_CHUNK]);
  platform::Sha256 sha;
  while (true) {
    ssize_t n = ::read(fd, buffer.get(), HASH_CHUNK);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw platform::FileError("The file could not be read.", err);
    }
    if (n == 0) break;
    sha.update(buffer.get(), size_t(n));
  }
  ::close(fd);
  return sha.finish_hex();
}

Plan plan(const ScanResult& scanned, const platform::Json& cache, const platform::Json& remote,
          const HashFn& hasher) {
  static const platform::Json EMPTY = platform::Json::object();
  const auto& old_cache =
      (cache.is_object() ? cache : EMPTY).get_ref<const platform::Json::object_t&>();
  const auto& manifest =
      (remote.is_object() ? remote : EMPTY).get_ref<const platform::Json::object_t&>();
  const auto& files = scanned.files;
  const bool sorted = std::is_sorted(files.begin(), files.end(),
                                     [](const auto& a, const auto& b) { return a.path < b.path; });
  // Both maps are ordered by key bytes, like a scan's files, so a sorted scan is matched
  // against them by walking forward instead of searching each time.
  SortedLookup in_cache(old_cache, sorted), in_manifest(manifest, sorted);
  Plan out;
  auto& new_cache = out.cache.get_ref<platform::Json::object_t&>();
  for (const LocalFile& f : files) {
    std::string fresh;
    const platform::Json* entry = in_cache.find(f.path);
    const std::string* cached = entry ? cached_hash(*entry, f) : nullptr;
    if (!cached) {
      try {
        fresh = hasher(f.abs_path);
      } catch (const platform::FileError&) {
        continue;  // unreadable now: neither uploaded nor deleted
      }
    }
    const std::string& hash = cached ? *cached : fresh;
    // In a sorted scan each insert lands at the end.
    new_cache.emplace_hint(new_cache.end(), f.path,
                           cached ? *entry : platform::Json::array({f.size, f.mtime_ns, hash}));
    const platform::Json* r = in_manifest.find(f.path);
    bool same = false;
    if (r && r->is_object()) {
      auto sha = r->find("sha256");
      same = sha != r->end() && sha->is_string() && sha->get_ref<const std::string&>() == hash;
    }
    if (!same) out.uploads.emplace_back(f, hash);
  }
  // Deletes: the manifest's paths not present (whether hashed or not), nor beneath a part of
  // the tree the scan could not see.
  std::vector<std::string_view> present;
  present.reserve(files.size());
  for (const auto& f : files) present.push_back(f.path);
  if (!sorted) std::sort(present.begin(), present.end());
  std::set<std::string> unreadable(scanned.unreadable.begin(), scanned.unreadable.end());
  auto p = present.begin();
  for (const auto& [path, value] : manifest) {
    while (p != present.end() && *p < path) ++p;
    if (p != present.end() && *p == path) continue;
    if (protected_path(path, unreadable)) continue;
    out.deletes.push_back(path);
  }
  return out;  // the manifest's order is already sorted
}

Plan plan(const std::vector<LocalFile>& local, const platform::Json& cache,
          const platform::Json& remote, const HashFn& hasher) {
  ScanResult scanned;
  scanned.files = local;
  return plan(scanned, cache, remote, hasher);
}

}  // namespace maroven
