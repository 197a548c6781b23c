/*
 * Tests folder scanning, upload planning and file hashing against real files in a temporary
 * directory. scan_folder walks a root with an extension set and a size limit, and returns the kept
 * files plus the folders it could not read; scan returns only the files, and folder_stats gives
 * their count and total size. plan compares the scanned files with a cache of size, mtime and hash
 * entries and with the remote listing, and from them picks uploads, deletes and the next cache. It
 * calls the hash function only when the cache cannot vouch for a file. The permission tests drop
 * root's override capabilities so that chmod 000 entries really fail.
 */
#include "maroven/scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/crypto.h"
#include "platform/files.h"
#include "test_util.h"

namespace maroven {
namespace {

namespace fs = std::filesystem;
using platform::Json;

const std::string NFD_E = "e\xcc\x81";  // e + combining acute accent
const std::string NFC_E = "\xc3\xa9";   // é

// The ofstream is a temporary, so the data is flushed and the file closed at the end of the
// statement.
void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Root passes every permission check; this drops the two capabilities that let it, for the
// current thread only, so that a chmod 000 entry is as unreadable as for any other user.
class NoDacOverride {
 public:
  NoDacOverride() {
    // Other users already face permission checks, so nothing changes and the destructor restores
    // nothing.
    if (::geteuid() != 0) return;
    // Version 3 carries two data structs for 64 capability bits, which is why saved_ has two
    // elements; pid 0 means the calling thread.
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // Both capabilities number below 32, so they sit in the first data word. Only the effective
    // set is cleared; the permitted set stays, which lets the destructor raise them again.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    // If capset fails, active_ stays false and the destructor leaves the capabilities alone.
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~NoDacOverride() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// The permission tests use this probe to skip themselves wherever a chmod 000 lock does not
// actually stop reads.
bool readable(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

std::vector<std::string> paths_of(const std::vector<LocalFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

std::vector<std::string> upload_paths(const Plan& p) {
  std::vector<std::string> out;
  for (const auto& u : p.uploads) out.push_back(u.first.path);
  return out;
}

// Counts how often plan reads a file instead of trusting its cache. The lambda captures this, so
// the hasher must outlive every HashFn that fn() returns.
struct CountingHasher {
  int calls = 0;
  HashFn fn() {
    return [this](const std::string& p) {
      ++calls;
      return hash_file(p);
    };
  }
};

const std::set<std::string> EXTS = {".pdf", ".txt", ".docx", ".db", ".ini"};

TEST(Scanner, LeavesOutWhatTheRulesSkipAndKeepsTheRest) {
  TempDir t;
  const fs::path& r = t.path();
  // Left out.
  put(r / ".hidden.pdf", "x");
  put(r / ".git" / "x.pdf", "x");
  put(r / "~$memo.docx", "x");
  put(r / "Thumbs.DB", "x");
  put(r / "sub" / "dEsKtOp.InI", "x");
  // Empty files, and files larger than the 100-byte limit passed below, are left out.
  put(r / "empty.pdf", "");
  put(r / "big.pdf", std::string(101, 'b'));
  put(r / "prog.exe", "x");
  put(r / "noext", "x");
  put(r / "back\\slash.pdf", "x");
  // 252 letters plus ".pdf" make 256 characters, one more than the longest kept component.
  put(r / (std::string(252, 'n') + ".pdf"), "x");  // 256-character component
  put(r / "elsewhere" / ".keep", "x");
  put(r / ".hidden-dir" / "target.pdf", "x");
  // Symlinks are skipped whether they point at a file or at a folder, even when the target itself
  // is kept.
  fs::create_symlink(r / "keep.pdf", r / "link.pdf");
  fs::create_directory_symlink(r / "sub", r / "linkdir");
  // A FIFO is left out despite its kept extension.
  ASSERT_EQ(::mkfifo((r / "pipe.pdf").c_str(), 0600), 0);
  fs::path deep = r;
  // 32 "d" components plus the file name make 33.
  for (int i = 0; i < 32; ++i) deep /= "d";
  put(deep / "too-deep.pdf", "x");                   // 33 components
  put(deep.parent_path() / "deep-enough.pdf", "x");  // 32 components
  // Kept.
  put(r / "keep.pdf", "k");
  put(r / "Upper.PDF", "u");
  put(r / "sub" / "notes.txt", "n");
  put(r / (std::string(251, 'n') + ".pdf"), "x");  // 255-character component
  // The decomposed name is kept but reported in NFC form, as the expected list shows.
  put(r / ("r" + NFD_E + "sum" + NFD_E + ".docx"), "resume");
  // Two names equal after NFC: the first in byte order (the decomposed one) is kept.
  put(r / ("caf" + NFD_E + ".pdf"), "decomposed");
  put(r / ("caf" + NFC_E + ".pdf"), "composed");

  ScanResult s = scan_folder(r.string(), EXTS, 100);
  std::string deep_rel;
  // deep-enough.pdf sits in deep's parent, so only 31 "d/" components lead to it.
  for (int i = 0; i < 31; ++i) deep_rel += "d/";
  std::vector<std::string> expected = {
      "Upper.PDF",
      deep_rel + "deep-enough.pdf",
      "keep.pdf",
      std::string(251, 'n') + ".pdf",
      "sub/notes.txt",
      "caf" + NFC_E + ".pdf",
      "r" + NFC_E + "sum" + NFC_E + ".docx",
  };
  // scan_folder's list compares equal to this sorted one, so it comes back in byte order; that
  // puts Upper.PDF first, since upper-case ASCII sorts before lower-case.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths_of(s.files), expected);
  EXPECT_TRUE(s.unreadable.empty());
  for (const auto& f : s.files) {
    if (f.path == "caf" + NFC_E + ".pdf") {
      // The reported path is NFC, but abs_path names the entry as it is on disk, which is the
      // decomposed spelling.
      EXPECT_EQ(f.abs_path, (r / ("caf" + NFD_E + ".pdf")).string());
    }
    if (f.path == "keep.pdf") {
      EXPECT_EQ(f.size, 1);
      struct stat st {};
      ASSERT_EQ(::lstat(f.abs_path.c_str(), &st), 0);
      // mtime_ns is the lstat seconds times 10^9 plus the nanoseconds, so 1700000000 s and
      // 123456789 ns give 1700000000123456789.
      EXPECT_EQ(f.mtime_ns, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    }
  }
  // scan returns exactly the files of scan_folder.
  EXPECT_EQ(scan(r.string(), EXTS, 100), s.files);
  FolderStats stats = folder_stats(r.string(), EXTS, 100);
  EXPECT_EQ(stats.count, 7);
  // Five one-byte files, plus "resume" (6 bytes) and "decomposed" (10 bytes).
  EXPECT_EQ(stats.total, 1 + 1 + 1 + 1 + 1 + 6 + 10);
}

TEST(Scanner, MtimeIsTheCorrectlyRoundedQuotient) {
  TempDir t;
  put(t.path() / "a.pdf", "x");
  // A time whose nanoseconds do not fit a double exactly.
  timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t.path() / "a.pdf").c_str(), times, 0), 0);
  auto files = scan(t.path().string(), EXTS, 100);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].mtime_ns, 1700000000123456789);
  EXPECT_EQ(files[0].mtime, 1700000000.123456789);  // the literal is rounded once
}

TEST(Scanner, MissingOrUnlistableFolderAndStop) {
  TempDir t;
  put(t.path() / "file.pdf", "x");
  put(t.path() / "a" / "b" / "c.pdf", "x");
  // A path that does not exist and a path that names a file both raise FolderMissing.
  EXPECT_THROW(scan((t.path() / "absent").string(), EXTS, 100), FolderMissing);
  EXPECT_THROW(scan((t.path() / "file.pdf").string(), EXTS, 100), FolderMissing);
  EXPECT_THROW(folder_stats((t.path() / "absent").string(), EXTS, 100), FolderMissing);

  EXPECT_THROW(scan(t.path().string(), EXTS, 100, [] { return true; }), Stopped);
  int asked = 0;
  // The root counts as the first folder entered and "a" as the second, so the scan stops there.
  EXPECT_THROW(scan(t.path().string(), EXTS, 100, [&] { return ++asked == 2; }), Stopped);
  EXPECT_EQ(asked, 2);  // asked once per folder entered

  fs::path locked = t.path() / "a";
  // Restored below so that the temporary directory can be removed.
  fs::permissions(locked, fs::perms::none);
  {
    NoDacOverride no_override;
    if (readable(locked / "b")) GTEST_SKIP() << "permissions are not enforced here";
    // A root that cannot be listed counts as missing, whereas a locked subfolder is reported as
    // unreadable (see the plan test below).
    EXPECT_THROW(scan(locked.string(), EXTS, 100), FolderMissing);
  }
  fs::permissions(locked, fs::perms::owner_all);
}

TEST(Plan, CacheSparesHashingAndOnlyContentChangesUpload) {
  TempDir t;
  const fs::path& r = t.path();
  put(r / "a.pdf", "alpha");
  put(r / "b" / "c.txt", "gamma");
  put(r / "new.pdf", "new");
  auto local = scan(r.string(), EXTS, 100);
  // a.pdf matches its remote hash, b/c.txt differs from it, and the two gone entries have no local
  // file.
  Json remote = {
      {"a.pdf", {{"sha256", platform::sha256_hex("alpha")}, {"size", 5}, {"mtime", 1.0}}},
      {"b/c.txt", {{"sha256", platform::sha256_hex("old gamma")}}},
      {"zz/gone.pdf", {{"sha256", platform::sha256_hex("z")}}},
      {"gone.pdf", {{"sha256", platform::sha256_hex("g")}}},
  };
  CountingHasher h1;
  Plan first = plan(local, Json(), remote, h1.fn());
  // The cache is empty, so each of the three local files is hashed once.
  EXPECT_EQ(h1.calls, 3);
  // a.pdf is skipped because its hash equals the remote one; uploads come in path order.
  EXPECT_EQ(upload_paths(first), (std::vector<std::string>{"b/c.txt", "new.pdf"}));
  // Each upload pairs the file with the hash just computed.
  EXPECT_EQ(first.uploads[0].second, platform::sha256_hex("gamma"));
  // Remote-only paths are deleted, in byte order.
  EXPECT_EQ(first.deletes, (std::vector<std::string>{"gone.pdf", "zz/gone.pdf"}));
  ASSERT_EQ(first.cache.size(), 3u);
  const Json& entry = first.cache["a.pdf"];
  // A cache entry is [size, mtime_ns, hash]; the remote size and mtime (5 and 1.0) play no part in
  // it.
  EXPECT_EQ(entry, Json::array({5, local[0].mtime_ns, platform::sha256_hex("alpha")}));

  // Unchanged folder, first plan's cache: nothing is read.
  CountingHasher h2;
  // Every size and mtime_ns matches its cache entry, so each hash comes from the cache.
  Plan second = plan(scan(r.string(), EXTS, 100), first.cache, remote, h2.fn());
  EXPECT_EQ(h2.calls, 0);
  EXPECT_EQ(second.cache, first.cache);
  EXPECT_EQ(upload_paths(second), upload_paths(first));

  // Touched with the same contents: hashed again, not uploaded.
  timespec later[2] = {{1800000000, 5}, {1800000000, 5}};
  // Only the timestamps change; the contents stay the same.
  ASSERT_EQ(::utimensat(AT_FDCWD, (r / "a.pdf").c_str(), later, 0), 0);
  CountingHasher h3;
  Plan third = plan(scan(r.string(), EXTS, 100), first.cache, remote, h3.fn());
  // Only a.pdf's mtime_ns no longer matches, so only it is read. Its hash still equals the remote
  // one, so it is not uploaded.
  EXPECT_EQ(h3.calls, 1);
  EXPECT_EQ(upload_paths(third), (std::vector<std::string>{"b/c.txt", "new.pdf"}));
  EXPECT_EQ(third.cache["a.pdf"][1], 1800000000000000005);

  // A file that grew past the limit drops out and is deleted on the server; its cache entry
  // drops out as well.
  put(r / "a.pdf", std::string(200, 'x'));
  // A plain function serves as a HashFn just as the counting lambda does.
  Plan fourth = plan(scan(r.string(), EXTS, 100), third.cache, remote, hash_file);
  // At 200 bytes, a.pdf exceeds the 100-byte limit and drops out of the scan, so its remote copy
  // joins the deletes and sorts first.
  EXPECT_EQ(fourth.deletes, (std::vector<std::string>{"a.pdf", "gone.pdf", "zz/gone.pdf"}));
  EXPECT_FALSE(fourth.cache.contains("a.pdf"));
}

TEST(Plan, MalformedCacheEntriesAreIgnored) {
  TempDir t;
  put(t.path() / "a.pdf", "alpha");
  auto local = scan(t.path().string(), EXTS, 100);
  ASSERT_EQ(local.size(), 1u);
  const std::string good = platform::sha256_hex("alpha");
  std::string upper = good;
  // The same digest in upper case; the cache only accepts the lower-case form.
  for (char& c : upper) c = char(std::toupper(c));
  const int64_t ns = local[0].mtime_ns;
  // A cache entry is used only as a three-element array of integer size, integer nanosecond time
  // and a full lower-case hash, whose size and time match the scan. Anything else forces a fresh
  // hash, and a cache root that is not an object is ignored entirely.
  struct Case {
    const char* name;
    Json cache;
    int calls;
  } cases[] = {
      {"valid", {{"a.pdf", {5, ns, good}}}, 0},
      {"two elements", {{"a.pdf", {5, ns}}}, 1},
      {"four elements", {{"a.pdf", {5, ns, good, 1}}}, 1},
      {"boolean size", {{"a.pdf", {true, ns, good}}}, 1},
      {"real time", {{"a.pdf", {5, double(ns), good}}}, 1},
      {"upper-case hash", {{"a.pdf", {5, ns, upper}}}, 1},
      {"short hash", {{"a.pdf", {5, ns, good.substr(1)}}}, 1},
      {"other size", {{"a.pdf", {6, ns, good}}}, 1},
      {"other time", {{"a.pdf", {5, ns + 1, good}}}, 1},
      {"not an object", Json::array({1, 2}), 1},
  };
  for (const auto& c : cases) {
    CountingHasher h;
    Plan p = plan(local, c.cache, Json::object(), h.fn());
    EXPECT_EQ(h.calls, c.calls) << c.name;
    // Whether or not the entry was trusted, the new cache holds the correct hash.
    EXPECT_EQ(p.cache["a.pdf"][2], good) << c.name;
  }
}

TEST(Plan, UnreadableFilesAndFoldersAreNeitherUploadedNorDeleted) {
  TempDir t;
  const fs::path& r = t.path();
  put(r / "locked.pdf", "secret");
  put(r / "open.pdf", "open");
  put(r / "shut" / "a.pdf", "a");
  put(r / "shut" / "deep" / "b.pdf", "b");
  // Besides the entries under shut/, the listing holds paths that merely begin with the same
  // letters.
  Json remote = {
      {"locked.pdf", {{"sha256", platform::sha256_hex("older")}}},
      {"shut/a.pdf", {{"sha256", platform::sha256_hex("a")}}},
      {"shut/deep/b.pdf", {{"sha256", platform::sha256_hex("b")}}},
      {"shutter.pdf", {{"sha256", platform::sha256_hex("s")}}},  // a sibling, not beneath
      {"shut2/c.pdf", {{"sha256", platform::sha256_hex("c")}}},
  };
  fs::permissions(r / "locked.pdf", fs::perms::none);
  fs::permissions(r / "shut", fs::perms::none);
  Plan p;
  ScanResult s;
  {
    NoDacOverride no_override;
    if (readable(r / "locked.pdf")) GTEST_SKIP() << "permissions are not enforced here";
    s = scan_folder(r.string(), EXTS, 100);
    // This overload takes the whole ScanResult, including its unreadable folder list, and no hash
    // function.
    p = plan(s, Json::object(), remote);
  }
  fs::permissions(r / "shut", fs::perms::owner_all);
  // Only the folder is listed as unreadable; the locked file is not.
  EXPECT_EQ(s.unreadable, std::vector<std::string>{"shut"});
  // locked.pdf cannot be hashed, so it is not uploaded even though the remote hash differs.
  EXPECT_EQ(upload_paths(p), std::vector<std::string>{"open.pdf"});
  // Remote entries beneath shut/ survive because that folder could not be read, and locked.pdf
  // survives too. shutter.pdf and shut2/c.pdf only share the prefix, so they are deleted.
  EXPECT_EQ(p.deletes, (std::vector<std::string>{"shut2/c.pdf", "shutter.pdf"}));
  EXPECT_FALSE(p.cache.contains("locked.pdf"));
  EXPECT_TRUE(p.cache.contains("open.pdf"));
}

TEST(HashFile, ChunkedDigestAndReadErrors) {
  TempDir t;
  // Three bytes past 1 MiB, so chunked reading ends on a short final piece that must go into the
  // same digest.
  std::string data(1048576 + 3, '\0');
  // The varying pattern means a dropped or repeated chunk would change the digest; the char
  // conversion wraps modulo 256.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 31 + 7);
  put(t.path() / "f.bin", data);
  EXPECT_EQ(hash_file((t.path() / "f.bin").string()), platform::sha256_hex(data));
  EXPECT_THROW(hash_file((t.path() / "absent").string()), platform::FileError);
  fs::create_symlink(t.path() / "f.bin", t.path() / "link");
  // A symlink is refused even though its target is readable.
  EXPECT_THROW(hash_file((t.path() / "link").string()), platform::FileError);
}

}  // namespace
}  // namespace maroven
