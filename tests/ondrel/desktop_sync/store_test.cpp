// The desktop store: input rules, numbering and the change feed, blobs shared per lawyer, the
// exact index form, encryption at rest, the departed guard and many writers at once.
#include "ondrel/desktop_sync/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <atomic>
#include <chrono>
#include <thread>

#include "ondrel/learning_scope.h"
#include "ondrel/security/departed.h"
#include "ondrel/security/matter_io.h"
#include "ondrel/security/matter_store.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "protocol/folder_rules.h"
#include "test_util.h"

namespace ondrel::desktop_sync {
namespace {

namespace sec = ondrel::security;
using platform::Json;

const std::string EMAIL = "Jane.Doe@Firm.example";

// Reads the whole file as bytes; a missing file gives an empty string, because the failed stream
// yields no characters.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates any missing parent folders and truncates, so a test can plant a hand-written index where
// none existed yet.
void spit(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Turns an outcome into one comparable string: a platform::Error's reason, "other: " plus the
// message for any other std::exception, or "<no error>" when fn returns. This lets one EXPECT_EQ
// cover both accepted and refused cases.
template <typename F>
std::string reason_of(F&& fn) {
  try {
    fn();
  } catch (const platform::Error& e) {
    return e.reason();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "<no error>";
}

// A folder in memory-backed storage when the machine has one: the tests that write an index
// thousands of times measure the store, not the disk's flushes.
class FastDir {
 public:
  FastDir() {
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm")
                                                     : fs::temp_directory_path();
    std::string tmpl = (base / "mrv-store-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so the string must be writable; failure
    // throws rather than leaving path_ empty.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~FastDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
  }
  // Copying is refused so two objects can never both delete the same folder.
  FastDir(const FastDir&) = delete;
  FastDir& operator=(const FastDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Each test gets a fresh folder; env points the data, log and home roots into it, so every path
// the store derives from the environment lands under that folder.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env = {{"ONDREL_DATA_ROOT", (tmp.path() / "data").string()},
           {"ONDREL_LOG_ROOT", (tmp.path() / "logs").string()},
           {"HOME", (tmp.path() / "home").string()}};
  }
  void TearDown() override {
    // The key provider and departed cache are process-wide and are changed by the encryption and
    // departed tests; clearing them keeps those settings out of later tests.
    sec::set_key_provider(nullptr);
    sec::reset_departed_cache();
  }

  // A store on a matters root of its own (written plainly) with a clock that steps by one.
  DesktopStore plain() {
    // The clock adds one to `now` and returns it, so each timestamp the store takes is one second
    // after the last and `now` always holds the latest value handed out.
    return DesktopStore(tmp.path() / "m", [this] { return now += 1; }, env);
  }
  // A fresh store is built only to compute the folder; store_dir needs no state.
  fs::path dir() { return plain().store_dir(EMAIL); }
  Json index_file() {
    auto doc = platform::parse_json(slurp(dir() / INDEX_FILE));
    // A missing or unparsable index yields a null Json, so lookups in a failed read compare
    // unequal instead of throwing here.
    return doc ? *doc : Json();
  }
  size_t blob_count() {
    std::error_code ec;
    size_t n = 0;
    // A missing blobs folder sets ec and stops the loop, giving 0.
    for (auto it = fs::directory_iterator(dir() / BLOBS_DIR, ec); !ec && it != fs::directory_iterator();
         ++it)
      ++n;
    return n;
  }
  // Marks the index as changed on disk so the next call reads it again.
  void touch_index() { touch_index_at(dir()); }
  static void touch_index_at(const fs::path& store) {
    fs::path p = store / INDEX_FILE;
    // Moving the time back rather than forward gives a timestamp that differs from the last write
    // even when that write happened within the file system's time resolution.
    fs::last_write_time(p, fs::last_write_time(p) - std::chrono::seconds(5));
  }

  FastDir tmp;
  platform::Environ env;
  // Start value for the stepping clock; the encryption and threaded tests use stores without this
  // clock.
  double now = 1700000000.0;
};

TEST_F(StoreTest, PathsAreNormalisedOrRefusedByTheSharedRules) {
  DesktopStore s = plain();
  // A '/' is placed where size % 201 == 200, giving 200-character components; for 1024 the loop
  // stops at 1020 characters with a 15-character last component, and ".pdf" makes 1024. A
  // separator landing last becomes 'b' so no empty component is produced.
  auto long_path = [](size_t chars) {  // components of 200 characters, ending in ".pdf"
    std::string p;
    while (p.size() + 4 < chars) p += (p.size() % 201 == 200) ? '/' : 'a';
    if (p.back() == '/') p.back() = 'b';
    return p + ".pdf";
  };
  // deep_path(n) yields n−1 "d" folders plus "x.pdf", so n components in all.
  auto deep_path = [](size_t parts) {
    std::string p;
    for (size_t i = 1; i < parts; ++i) p += "d/";
    return p + "x.pdf";
  };
  struct Case {
    const char* name;
    std::string root;
    std::string path;
    std::string reason;  // empty: accepted
  };
  // The accepted cases are really stored, in this order, so the backslash and decomposed paths
  // become the first two entries checked below. The 256-character name case shows the
  // per-component limit the 200-character components of long_path stay under.
  const std::vector<Case> cases = {
      {"backslashes", "Matters", "a\\b.pdf", ""},
      {"decomposed", "Matters", "e\xcc\x81.pdf", ""},
      {"drive prefix", "Matters", "C:x.pdf", "bad_path"},
      {"absolute", "Matters", "/a.pdf", "bad_path"},
      {"empty component", "Matters", "a//b.pdf", "bad_path"},
      {"dot component", "Matters", "a/./b.pdf", "bad_path"},
      {"dot-dot", "Matters", "a/../b.pdf", "bad_path"},
      {"control character", "Matters", "a\x01.pdf", "bad_path"},
      {"1024 characters", "Matters", long_path(1024), ""},
      {"1025 characters", "Matters", long_path(1025), "bad_path"},
      {"256-character name", "Matters", std::string(252, 'n') + ".pdf", "bad_path"},
      {"32 components", "Matters", deep_path(32), ""},
      {"33 components", "Matters", deep_path(33), "bad_path"},
      {"hidden folder", "Matters", ".git/x.pdf", "skipped"},
      {"office lock file", "Matters", "~$memo.docx", "skipped"},
      {"thumbnail cache", "Matters", "sub/Thumbs.db", "skipped"},
      {"program", "Matters", "notes.exe", "unsupported_type"},
      {"upper-case extension", "Matters", "MEMO.PDF", ""},
      {"dot-dot root", "..", "a.pdf", "bad_root"},
      {"hidden root", ".x", "a.pdf", "bad_root"},
      {"long root", std::string(65, 'r'), "a.pdf", "bad_root"},
  };
  // Guards the helper itself, so the 1024/1025 cases test the boundary they claim to.
  ASSERT_EQ(long_path(1024).size(), 1024u);
  for (const Case& c : cases) {
    EXPECT_EQ(reason_of([&] { s.put(EMAIL, c.root, c.path, "x", 1.0); }),
              c.reason.empty() ? "<no error>" : c.reason)
        << c.name;
  }
  // The address is checked too, with its own reason.
  EXPECT_EQ(reason_of([&] { s.put("not an address", "Matters", "a.pdf", "x", 1.0); }),
            "bad_email");

  // Stored under the "/"-joined NFC form, and the item id is computed from that form.
  Manifest m = s.manifest(EMAIL, "Matters");
  ASSERT_EQ(m.size(), 1u);
  std::vector<std::string> paths;
  // Paths come back in the order the entries were stored.
  for (const auto& [path, e] : m[0].second) paths.push_back(path);
  EXPECT_EQ(paths[0], "a/b.pdf");
  EXPECT_EQ(paths[1], "\xc3\xa9.pdf");
  // The id is the first 32 hex characters of the SHA-256 of root, a newline and the normalised
  // path.
  EXPECT_EQ(DesktopStore::item_id("Matters", "a/b.pdf"),
            platform::sha256_hex("Matters\na/b.pdf").substr(0, 32));
  EXPECT_TRUE(index_file()["entries"].contains(DesktopStore::item_id("Matters", "\xc3\xa9.pdf")));
  // Removing by the backslash spelling finds the entry, so removal normalises the path the same
  // way a put does.
  EXPECT_TRUE(s.remove(EMAIL, "Matters", "a\\b.pdf"));
}

TEST_F(StoreTest, TimesAndSizesAreChecked) {
  DesktopStore s = plain();
  struct Case {
    const char* name;
    Json mtime;
    std::string reason;
  };
  // Only a finite, non-negative number is an mtime; a boolean or numeric text is refused even
  // though Json could convert it, and zero is allowed.
  const std::vector<Case> cases = {
      {"true", true, "bad_mtime"},
      {"infinity", std::numeric_limits<double>::infinity(), "bad_mtime"},
      {"minus one", -1, "bad_mtime"},
      {"text", "5", "bad_mtime"},
      {"null", nullptr, "bad_mtime"},
      {"zero", 0, "<no error>"},
      {"whole number", 1700000000, "<no error>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reason_of([&] { s.put(EMAIL, "R", std::string(c.name) + ".txt", "x", c.mtime); }),
              c.reason)
        << c.name;
  // A whole-number mtime is stored as a double.
  EXPECT_EQ(index_file()["entries"][DesktopStore::item_id("R", "whole number.txt")]["mtime"],
            1700000000.0);

  EXPECT_EQ(reason_of([&] { s.put(EMAIL, "R", "empty.txt", "", 1.0); }), "empty");
  // A file of exactly MAX_FILE_BYTES is accepted and one more byte is refused, so the limit is
  // inclusive.
  std::string limit(static_cast<size_t>(protocol::MAX_FILE_BYTES), 'z');
  EXPECT_TRUE(s.put(EMAIL, "R", "limit.pdf", limit, 1.0).changed);
  limit.push_back('z');
  EXPECT_EQ(reason_of([&] { s.put(EMAIL, "R", "over.pdf", limit, 1.0); }), "too_large");
}

TEST_F(StoreTest, UnchangedFilesUseNoNumberAndContentsAreStoredOncePerLawyer) {
  DesktopStore s = plain();
  PutResult first = s.put(EMAIL, "R", "a.pdf", "same", 5.0);
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.id, DesktopStore::item_id("R", "a.pdf"));
  // Same contents and same mtime: changed is false and the head stays at 1, so no sequence number
  // is used.
  PutResult again = s.put(EMAIL, "R", "a.pdf", "same", 5.0);
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(s.head(EMAIL), 1);

  // A new time alone is a change, numbered, with no second blob.
  EXPECT_TRUE(s.put(EMAIL, "R", "a.pdf", "same", 6.0).changed);
  EXPECT_TRUE(s.put(EMAIL, "S", "copy.pdf", "same", 6.0).changed);
  EXPECT_EQ(s.head(EMAIL), 3);
  EXPECT_EQ(blob_count(), 1u);
  const fs::path blob = dir() / BLOBS_DIR / platform::sha256_hex("same");
  ASSERT_TRUE(fs::exists(blob));

  // A blob is deleted only when no entry of this lawyer refers to it any longer.
  EXPECT_TRUE(s.remove(EMAIL, "R", "a.pdf"));
  EXPECT_TRUE(fs::exists(blob));  // still referenced by the copy
  EXPECT_FALSE(s.remove(EMAIL, "R", "a.pdf"));
  // Seqs 1–3 were puts and the first removal took 4; the second removal returned false and took
  // none.
  EXPECT_EQ(s.head(EMAIL), 4);  // a removal of nothing is not numbered
  EXPECT_TRUE(s.remove(EMAIL, "S", "copy.pdf"));
  EXPECT_FALSE(fs::exists(blob));

  // Replacing contents releases the old blob.
  s.put(EMAIL, "R", "b.pdf", "one", 1.0);
  s.put(EMAIL, "R", "b.pdf", "two", 1.0);
  EXPECT_FALSE(fs::exists(dir() / BLOBS_DIR / platform::sha256_hex("one")));
  StoredFile got = s.get(EMAIL, DesktopStore::item_id("R", "b.pdf"));
  EXPECT_EQ(got.data, "two");
  EXPECT_EQ(got.info.path, "b.pdf");
  EXPECT_EQ(got.info.size, 3);
  EXPECT_EQ(got.info.sha256, platform::sha256_hex("two"));
  // uploaded_at is the clock's value at the put, which equals `now` because nothing read the clock
  // since.
  EXPECT_EQ(got.info.uploaded_at, now);

  // Another lawyer's identical contents get a blob of their own.
  s.put("other@firm.example", "R", "b.pdf", "two", 1.0);
  EXPECT_TRUE(fs::exists(s.store_dir("other@firm.example") / BLOBS_DIR / platform::sha256_hex("two")));
  EXPECT_NE(s.store_dir("other@firm.example"), dir());
}

TEST_F(StoreTest, ReadsOfUnknownOrLostFilesAreNotFound) {
  DesktopStore s = plain();
  std::string id = s.put(EMAIL, "R", "a.pdf", "abc", 1.0).id;
  // Unknown ids, a well-formed id that matches no entry, and an id shaped like a path are all
  // plain not_found.
  EXPECT_EQ(reason_of([&] { s.get(EMAIL, "XYZ"); }), "not_found");
  EXPECT_EQ(reason_of([&] { s.get(EMAIL, std::string(32, '0')); }), "not_found");
  EXPECT_EQ(reason_of([&] { s.get(EMAIL, "../../../../etc/passwd"); }), "not_found");
  // With the blob gone behind the index's back, a read reports not_found rather than another
  // error.
  fs::remove(dir() / BLOBS_DIR / platform::sha256_hex("abc"));
  EXPECT_EQ(reason_of([&] { s.get(EMAIL, id); }), "not_found");
  // The same contents arriving again are written again, since the blob is gone.
  s.put(EMAIL, "R", "b.pdf", "abc", 1.0);
  EXPECT_EQ(s.get(EMAIL, id).data, "abc");
}

// An index of `n` entries of one byte each, written as the store would; the first entry's id is
// `real_id`, the others are made up.
std::string big_index(size_t n, const std::string& real_id) {
  const std::string sha = platform::sha256_hex("x");
  std::string out;
  out.reserve(n * 200);
  out.append("{\"version\": 1, \"seq\": ").append(std::to_string(n)).append(", \"entries\": {");
  // 200 bytes hold the separator, a 32-digit id and a path with any size_t index.
  char head[200];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(head, sizeof head, "%s\"%032zx\": {\"root\": \"R\", \"path\": \"f%zu.pdf\", ",
                  i ? ", " : "", i + 1, i);
    if (i == 0) std::snprintf(head, sizeof head, "\"%s\": {\"root\": \"R\", \"path\": \"f0.pdf\", ",
                              real_id.c_str());
    out.append(head).append("\"sha256\": \"").append(sha);
    out.append("\", \"size\": 1, \"mtime\": 1.0, \"uploaded_at\": 1.0, \"seq\": ");
    out.append(std::to_string(i + 1)).append("}");
  }
  return out + "}, \"log\": []}\n";
}

TEST_F(StoreTest, ALawyerAtTheEntryLimitCanReplaceButNotAdd) {
  DesktopStore s = plain();
  const size_t limit = static_cast<size_t>(protocol::MAX_FILES_PER_LAWYER);
  const std::string id0 = DesktopStore::item_id("R", "f0.pdf");
  // The planted index holds exactly the per-lawyer limit of entries.
  spit(dir() / INDEX_FILE, big_index(limit, id0));
  EXPECT_EQ(reason_of([&] { s.put(EMAIL, "R", "new.pdf", "y", 1.0); }), "quota");
  // Replacing an existing path adds no entry, so it passes the quota; its seq is the planted seq
  // plus one.
  PutResult r = s.put(EMAIL, "R", "f0.pdf", "y", 2.0);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.id, id0);
  EXPECT_EQ(s.head(EMAIL), protocol::MAX_FILES_PER_LAWYER + 1);
  // The replacement did not reduce the count, so a new path is still refused.
  EXPECT_EQ(reason_of([&] { s.put(EMAIL, "R", "new.pdf", "y", 1.0); }), "quota");

  // The whole index was written back: every entry, the replaced one in its place.
  const std::string text = slurp(dir() / INDEX_FILE);
  size_t entries = 0;
  for (size_t at = text.find("\"root\": "); at != std::string::npos;
       at = text.find("\"root\": ", at + 1))
    ++entries;
  EXPECT_EQ(entries, limit);
  // The replaced entry must begin right after `"entries": ` (11 characters), so it kept first
  // place rather than moving to the end.
  EXPECT_EQ(text.find("{\"" + id0 + "\": {\"root\": \"R\", \"path\": \"f0.pdf\", \"sha256\": \"" +
                      platform::sha256_hex("y") + "\", \"size\": 1, \"mtime\": 2.0"),
            text.find("\"entries\": ") + 11);
  // The planted log was empty, so the single upsert is the whole log.
  EXPECT_NE(text.find("\"log\": [[" + std::to_string(limit + 1) + ", \"" + id0 + "\", \"upsert\"]]}\n"),
            std::string::npos);
}

TEST_F(StoreTest, ForgettingAFolderNumbersItsDeletesInTheOrderLastStored) {
  DesktopStore s = plain();
  s.put(EMAIL, "R", "a.pdf", "a", 1.0);
  s.put(EMAIL, "R", "b.pdf", "b", 1.0);
  s.put(EMAIL, "S", "keep.pdf", "k", 1.0);
  s.put(EMAIL, "R", "c.pdf", "c", 1.0);
  // Seqs so far: a 1, b 2, keep 3, c 4, and this re-put of a takes 5.
  s.put(EMAIL, "R", "a.pdf", "a", 2.0);  // a is now the last stored
  const int64_t before = s.head(EMAIL);
  // An unknown root removes nothing and numbers nothing.
  EXPECT_EQ(s.forget_root(EMAIL, "Unknown"), 0);
  EXPECT_EQ(s.head(EMAIL), before);
  EXPECT_EQ(s.forget_root(EMAIL, "R"), 3);
  Json log = index_file()["log"];
  // Five records from the puts plus three deletes.
  ASSERT_EQ(log.size(), 8u);
  // Deletes are numbered 6, 7, 8 in the order of each entry's last seq: b 2, c 4, a 5.
  const std::vector<std::string> order = {"b.pdf", "c.pdf", "a.pdf"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log[5 + i], Json::array({before + 1 + static_cast<int64_t>(i),
                                       DesktopStore::item_id("R", order[i]), "delete"}));
  }
  EXPECT_EQ(blob_count(), 1u);  // only the other folder's file remains
  // A root asked for by name is listed even with no entries left.
  Manifest m = s.manifest(EMAIL, "R");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].first, "R");
  EXPECT_TRUE(m[0].second.empty());
  EXPECT_EQ(manifest_json(m), "{\"R\": {}}");
  EXPECT_EQ(reason_of([&] { s.forget_root(EMAIL, "../x"); }), "bad_root");
}

TEST_F(StoreTest, TheManifestListsRootsInIndexOrder) {
  DesktopStore s = plain();
  s.put(EMAIL, "Zeta", "z.pdf", "z", 1.5);
  s.put(EMAIL, "Alpha", "\xc3\xa9.txt", "aa", 2.0);
  s.put(EMAIL, "Zeta", "y.pdf", "y", 3.0);
  // Roots and paths keep the order they were first stored, so Zeta comes before Alpha; the
  // whole-number mtime 3.0 is written with its ".0".
  EXPECT_EQ(manifest_json(s.manifest(EMAIL)),
            "{\"Zeta\": {\"z.pdf\": {\"sha256\": \"" + platform::sha256_hex("z") +
                "\", \"size\": 1, \"mtime\": 1.5}, \"y.pdf\": {\"sha256\": \"" +
                platform::sha256_hex("y") +
                "\", \"size\": 1, \"mtime\": 3.0}}, \"Alpha\": {\"\xc3\xa9.txt\": {\"sha256\": \"" +
                platform::sha256_hex("aa") + "\", \"size\": 2, \"mtime\": 2.0}}}");
  EXPECT_EQ(s.manifest("nobody@firm.example").size(), 0u);
}

TEST_F(StoreTest, TheIndexIsWrittenInItsExactForm) {
  now = 1700000000.0;
  // A fixed clock makes uploaded_at an exact value in the expected text.
  DesktopStore s(tmp.path() / "m", [] { return 1700000000.25; }, env);
  s.put(EMAIL, "Work", "a/\xc3\xa9t\xc3\xa9.pdf", "one", 1.5);
  s.put(EMAIL, "Work", "b.txt", "\"q\"", 1e16);
  s.remove(EMAIL, "Work", "a/\xc3\xa9t\xc3\xa9.pdf");
  const std::string id_a = DesktopStore::item_id("Work", "a/\xc3\xa9t\xc3\xa9.pdf");
  const std::string id_b = DesktopStore::item_id("Work", "b.txt");
  // The deleted entry leaves "entries" but both its records stay in the log; keys are written
  // version, seq, entries, log, with ", " and ": " separators and a final newline, and 1e16 is
  // written as 1e+16.
  EXPECT_EQ(slurp(dir() / INDEX_FILE),
            "{\"version\": 1, \"seq\": 3, \"entries\": {\"" + id_b +
                "\": {\"root\": \"Work\", \"path\": \"b.txt\", \"sha256\": \"" +
                platform::sha256_hex("\"q\"") +
                "\", \"size\": 3, \"mtime\": 1e+16, \"uploaded_at\": 1700000000.25, \"seq\": 2}}, "
                "\"log\": [[1, \"" + id_a + "\", \"upsert\"], [2, \"" + id_b +
                "\", \"upsert\"], [3, \"" + id_a + "\", \"delete\"]]}\n");
  // A re-added entry goes to the end, a replaced one keeps its place.
  s.put(EMAIL, "Work", "a/\xc3\xa9t\xc3\xa9.pdf", "one", 1.5);
  s.put(EMAIL, "Work", "b.txt", "two", 1.0);
  std::string text = slurp(dir() / INDEX_FILE);
  EXPECT_LT(text.find(id_b + "\": {"), text.find(id_a + "\": {"));
  EXPECT_NE(text.find("\xc3\xa9t\xc3\xa9"), std::string::npos);  // UTF-8, not escaped
}

TEST_F(StoreTest, BrokenOrForeignIndexesAreRefused) {
  DesktopStore s = plain();
  s.put(EMAIL, "R", "a.pdf", "a", 1.0);
  const fs::path index = dir() / INDEX_FILE;
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  // Text that parses but has the wrong shape is storage_unavailable, text that does not parse is
  // invalid_json, and unknown top-level keys do not stop a read.
  const std::vector<Case> cases = {
      {"array", "[1, 2]", "storage_unavailable"},
      {"seq boolean", R"({"seq": true, "entries": {}, "log": []})", "storage_unavailable"},
      {"seq real", R"({"seq": 1.5, "entries": {}, "log": []})", "storage_unavailable"},
      {"no log", R"({"seq": 0, "entries": {}})", "storage_unavailable"},
      {"entries array", R"({"seq": 0, "entries": [], "log": []})", "storage_unavailable"},
      {"entry size text",
       R"({"seq": 1, "entries": {"x": {"root": "R", "path": "a", "sha256": "s", "size": "1", "mtime": 1, "uploaded_at": 1, "seq": 1}}, "log": []})",
       "storage_unavailable"},
      {"record too short", R"({"seq": 1, "entries": {}, "log": [[1, "x"]]})",
       "storage_unavailable"},
      {"broken JSON", "{\"seq\": 1, ", "invalid_json"},
      {"extra keys are kept out", R"({"seq": 7, "entries": {}, "log": [], "x": {"y": [1]}})",
       "<no error>"},
  };
  for (const Case& c : cases) {
    spit(index, c.text);
    EXPECT_EQ(reason_of([&] { s.head(EMAIL); }), c.reason) << c.name;
  }
  EXPECT_EQ(s.head(EMAIL), 7);  // a rewrite by someone else is read again
  // A missing index reads as a new, empty store rather than an error.
  fs::remove(index);
  EXPECT_EQ(s.head(EMAIL), 0);
  EXPECT_EQ(s.changes(EMAIL).items.size(), 0u);
}

TEST_F(StoreTest, TheLogKeepsTheNewestRecordsAndTheFeedAsksForAResyncOutsideIt) {
  DesktopStore s = plain();
  // A cursor beyond the head, even on an empty store, asks for a resync.
  EXPECT_EQ(s.changes(EMAIL, 0).cursor, 0);
  EXPECT_EQ(reason_of([&] { s.changes(EMAIL, 1); }), "resync");

  // 20,000 changes already made, then five more.
  std::string text = "{\"version\": 1, \"seq\": 20000, \"entries\": {}, \"log\": [";
  for (int i = 1; i <= 20000; ++i) {
    if (i > 1) text += ", ";
    char id[40];
    std::snprintf(id, sizeof id, "%032x", i);
    text += "[" + std::to_string(i) + ", \"" + id + "\", \"delete\"]";
  }
  spit(dir() / INDEX_FILE, text + "]}\n");
  for (int i = 0; i < 5; ++i) s.put(EMAIL, "R", "f" + std::to_string(i) + ".pdf", "x", 1.0);
  Json log = index_file()["log"];
  // The oldest five records were dropped: the log runs 6…20005, which with the size check means
  // MAX_LOG is 20,000.
  ASSERT_EQ(log.size(), static_cast<size_t>(MAX_LOG));
  EXPECT_EQ(log[0][0], 6);
  EXPECT_EQ(log[MAX_LOG - 1][0], 20005);
  EXPECT_EQ(s.head(EMAIL), 20005);

  struct Case {
    Json since;
    std::string reason;
  };
  // A since is accepted only as an integer from one below the oldest record (5, since record 6 is
  // kept) up to the head; 4 would need the dropped record 5, and a boolean, 5.0 or "5" is refused.
  const std::vector<Case> cases = {{4, "resync"},     {5, "<no error>"},    {20005, "<no error>"},
                                   {20006, "resync"}, {-1, "resync"},       {true, "resync"},
                                   {5.0, "resync"},   {"5", "resync"}};
  for (const Case& c : cases)
    EXPECT_EQ(reason_of([&] { s.changes(EMAIL, c.since); }), c.reason) << c.since.dump();
  // Record 20004 is the put of f3.pdf, and the cursor becomes its seq.
  ChangesPage tail = s.changes(EMAIL, 20003, 0);  // the limit is raised to one
  ASSERT_EQ(tail.items.size(), 1u);
  EXPECT_EQ(tail.items[0], (Change{DesktopStore::item_id("R", "f3.pdf"), "upsert"}));
  EXPECT_EQ(tail.cursor, 20004);
  // Asking from the head returns nothing and keeps the cursor there.
  ChangesPage none = s.changes(EMAIL, 20005);
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.cursor, 20005);
}

TEST_F(StoreTest, TheFeedListsEachItemOnceWithItsLatestOperation) {
  DesktopStore s = plain();
  s.put(EMAIL, "R", "kept.pdf", "k", 1.0);
  // Seq 1; the changes after it are back 2, gone 3, back deleted 4, gone deleted 5, back 6.
  const int64_t since = s.head(EMAIL);
  s.put(EMAIL, "R", "back.pdf", "b", 1.0);
  s.put(EMAIL, "R", "gone.pdf", "g", 1.0);
  s.remove(EMAIL, "R", "back.pdf");
  s.remove(EMAIL, "R", "gone.pdf");
  s.put(EMAIL, "R", "back.pdf", "b", 1.0);
  ChangesPage page = s.changes(EMAIL, since);
  // Each item appears once with its latest operation, ordered by that latest seq: gone (5) before
  // back (6); kept, unchanged since, is absent.
  EXPECT_EQ(page.items, (std::vector<Change>{{DesktopStore::item_id("R", "gone.pdf"), "delete"},
                                             {DesktopStore::item_id("R", "back.pdf"), "upsert"}}));
  EXPECT_EQ(page.cursor, s.head(EMAIL));
  EXPECT_TRUE(page.complete);
}

// A full listing pages through the entries; its final cursor is the head read when the first
// page was made, so a removal made while the consumer pages reaches it through the feed.
TEST_F(StoreTest, AFullListingEndsAtTheHeadOfItsFirstPage) {
  DesktopStore s = plain();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(s.put(EMAIL, "R", "f" + std::to_string(i) + ".pdf", "x", 1.0).id);

  // A null since asks for a full listing of entries, here two per page; listing_head is the head
  // when this first page was made.
  ChangesPage p1 = s.changes(EMAIL, nullptr, 2);
  EXPECT_EQ(p1.items, (std::vector<Change>{{ids[0], "upsert"}, {ids[1], "upsert"}}));
  EXPECT_FALSE(p1.complete);
  EXPECT_EQ(p1.cursor, 2);
  EXPECT_EQ(p1.listing_head, 5);

  s.remove(EMAIL, "R", "f0.pdf");  // already listed: seq 6
  std::string late = s.put(EMAIL, "R", "late.pdf", "x", 1.0).id;  // seq 7

  // Entries after seq 2 come next, so the deletion of the already listed f0 does not shift the
  // pages.
  ChangesPage p2 = s.changes(EMAIL, nullptr, 2, p1.cursor, p1.listing_head);
  EXPECT_EQ(p2.items, (std::vector<Change>{{ids[2], "upsert"}, {ids[3], "upsert"}}));
  ChangesPage p3 = s.changes(EMAIL, nullptr, 2, p2.cursor, p2.listing_head);
  // late (seq 7) is listed even though it came after the listing began, and the final cursor is
  // still the first page's head, 5.
  EXPECT_EQ(p3.items, (std::vector<Change>{{ids[4], "upsert"}, {late, "upsert"}}));
  EXPECT_TRUE(p3.complete);
  EXPECT_EQ(p3.cursor, 5);

  ChangesPage next = s.changes(EMAIL, p3.cursor);
  // From 5 the feed brings the f0 delete and late again; a repeated upsert is harmless to the
  // consumer.
  EXPECT_EQ(next.items, (std::vector<Change>{{ids[0], "delete"}, {late, "upsert"}}));
  EXPECT_EQ(next.cursor, 7);

  // One page that holds everything ends at the head it read.
  ChangesPage all = s.changes(EMAIL);
  EXPECT_TRUE(all.complete);
  EXPECT_EQ(all.cursor, 7);
  EXPECT_EQ(all.items.size(), 5u);
}

TEST_F(StoreTest, ADepartedLawyerIsRefusedBeforeAnyCheckAndCannotRemove) {
  DesktopStore s = plain();
  s.put(EMAIL, "R", "a.pdf", "a", 1.0);
  ASSERT_TRUE(sec::mark(EMAIL, "left the firm", env));
  EXPECT_EQ(reason_of([&] { s.put(EMAIL, "R", "a.pdf", "b", 2.0); }), "departed");
  // A padded address, bad root, bad path, empty data and a boolean mtime still give "departed", so
  // that check comes before every input check.
  EXPECT_EQ(reason_of([&] { s.put(" " + EMAIL + " ", "..", "/x.exe", "", true); }), "departed");
  EXPECT_THROW(s.remove(EMAIL, "R", "a.pdf"), sec::DepartedLawyer);
  EXPECT_THROW(s.forget_root(EMAIL, "R"), sec::DepartedLawyer);
  // The refused calls took no seq.
  EXPECT_EQ(s.head(EMAIL), 1);
  EXPECT_EQ(s.manifest(EMAIL)[0].second.size(), 1u);  // reads still work
}

// With encryption on, the store's folder is a protected bucket: no byte of an upload, nor its
// path, appears in any file of the installation.
TEST_F(StoreTest, BlobsAndTheIndexAreEncryptedAtRest) {
  const fs::path kit = tmp.path() / "kit" / "recovery-kit.json";
  // Encryption is switched on and the recovery kit named in env is written here; the key provider
  // hands out one random 32-byte key.
  spit(kit, R"({"v": 1, "acknowledged_at": "2026-01-01T00:00:00Z"})");
  env["ONDREL_MATTER_ENCRYPTION"] = "1";
  env["ONDREL_LLM_BACKEND"] = "api";
  env["ONDREL_RECOVERY_KIT_PATH"] = kit.string();
  sec::set_key_provider(
      std::make_shared<sec::StaticKeyProvider>(platform::SecretBytes(platform::random_bytes(32))));
  sec::reset_one_time_warnings();

  // No root and no clock: the store uses the default root from env, as the next check shows.
  DesktopStore s(std::nullopt, nullptr, env);
  const std::string secret = "PRIVILEGED-CONTENTS-7f3a9";
  const std::string path = "Acme v Widget/settlement-draft.docx";
  std::string id = s.put(EMAIL, "Clients", path, secret, 3.0).id;
  const fs::path store = s.store_dir(EMAIL);
  EXPECT_EQ(store.parent_path().parent_path(), sec::default_root(env) / "_lawyers");
  // The index starts with the encryption magic instead of JSON text.
  EXPECT_EQ(slurp(store / INDEX_FILE).substr(0, sec::MAGIC.size()), sec::MAGIC);

  size_t files = 0;
  // Every regular file under the test folder, keys included, is searched for the contents and for
  // the path's file name.
  for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::string bytes = slurp(e.path());
    EXPECT_EQ(bytes.find(secret), std::string::npos) << e.path().filename();
    EXPECT_EQ(bytes.find("settlement-draft"), std::string::npos) << e.path().filename();
  }
  EXPECT_GE(files, 3u);  // the blob, the index and the bucket's key

  // Forces a reread from disk, so the head and the contents below come through decryption.
  touch_index_at(store);
  EXPECT_EQ(s.head(EMAIL), 1);  // read back and decrypted
  EXPECT_EQ(s.get(EMAIL, id).data, secret);

  // On a server whose encryption is off, nothing is written in the clear.
  platform::Environ server = env;
  server["ONDREL_MODE"] = "server";
  server.erase("ONDREL_MATTER_ENCRYPTION");
  DesktopStore off(std::nullopt, nullptr, server);
  EXPECT_EQ(reason_of([&] { off.put(EMAIL, "Clients", "other.pdf", "new", 1.0); }),
            "storage_unavailable");
  EXPECT_EQ(reason_of([&] { off.put(EMAIL, "Clients", path, secret, 4.0); }),
            "storage_unavailable");  // the blob exists; the index write is refused
  // The refused puts left the index as the encrypting store reads it.
  EXPECT_EQ(s.head(EMAIL), 1);
}

TEST_F(StoreTest, ManyWritersToOneLawyerNumberEveryChange) {
  DesktopStore s = plain();
  constexpr int THREADS = 8;
  constexpr int PUTS = 500;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      DesktopStore mine(tmp.path() / "m", nullptr, env);  // stores share the folder's lock
      for (int i = 0; i < PUTS; ++i) {
        try {
          // Each thread cycles through four paths of its own with mtime i, so every put changes
          // its entry and must report changed; a false counts as a failure.
          if (!mine.put(EMAIL, "R", "t" + std::to_string(t) + "/f" + std::to_string(i % 4) + ".txt",
                        std::string(1, static_cast<char>('a' + i % 4)), static_cast<double>(i))
                   .changed)
            ++failures;
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads × 500 puts = 4,000 numbered changes, 8 × 4 = 32 entries, and all 4,000 records fit
  // in the log.
  EXPECT_EQ(s.head(EMAIL), THREADS * PUTS);
  Json index = index_file();
  EXPECT_EQ(index["seq"], THREADS * PUTS);
  EXPECT_EQ(index["entries"].size(), static_cast<size_t>(THREADS * 4));
  EXPECT_EQ(index["log"].size(), static_cast<size_t>(THREADS * PUTS));
  // Forces s to reread the index the other stores wrote; the feed from 0 lists each of the 32
  // items once.
  touch_index();
  EXPECT_EQ(s.changes(EMAIL, 0).items.size(), static_cast<size_t>(THREADS * 4));
}

}  // namespace
}  // namespace ondrel::desktop_sync
