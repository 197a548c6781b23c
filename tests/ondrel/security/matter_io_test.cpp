// The matter I/O adapter: which paths are protected, reads and writes through the stores, the
// legacy bucket reader, copies between keys, the decrypted temporary copy, key-file discovery,
// shredding, the bucket guard and appends under the sidecar lock.
#include "ondrel/security/matter_io.h"

#include <gmock/gmock.h>

#include <vector>

#include "security_fixture.h"

namespace ondrel::security::testing {
namespace {

using ::testing::ElementsAre;

// The Installation fixture supplies data, logs, matters(), io(), store(), env and tmp used
// throughout.
class MatterIoTest : public Installation {};

// locate maps a path to its root, slug, relative path and area. Paths outside every known area, or
// lying directly in the matters root, give nullopt.
TEST_F(MatterIoTest, PathsAreMappedToAreasSlugsAndRelativePaths) {
  const fs::path m = matters();
  struct Case {
    fs::path path;
    std::optional<Location> expected;
  };
  // A file directly under matters has no slug. _lawyers/<name> becomes a bucket in the lawyers
  // area, also when nested under _shared. An underscore name under _lawyers, or a file directly in
  // _lawyers, falls back to the matters area with _lawyers as the slug. admin under data and
  // held-actions under logs are areas of their own. Dot segments are resolved before mapping.
  const std::vector<Case> cases = {
      {m / "loose.txt", std::nullopt},
      {m / "acme" / "a" / "b.txt", Location{m, "acme", "a/b.txt", "matters"}},
      {m / "_lawyers" / "jane@firm.example" / "n.txt",
       Location{m / "_lawyers", "jane@firm.example", "n.txt", "lawyers"}},
      {m / "_shared" / "_lawyers" / "jane@firm.example" / "n.txt",
       Location{m / "_shared" / "_lawyers", "jane@firm.example", "n.txt", "lawyers"}},
      {m / "_lawyers" / "_no-lawyer" / "n.txt",
       Location{m, "_lawyers", "_no-lawyer/n.txt", "matters"}},
      {m / "_lawyers" / "direct.txt", Location{m, "_lawyers", "direct.txt", "matters"}},
      {data / "admin" / "x" / "y.json", Location{data, "admin", "x/y.json", "admin"}},
      {data / "other" / "y.json", std::nullopt},
      {logs / "held-actions" / "A1.json", Location{logs, "held-actions", "A1.json", "held-actions"}},
      {logs / "sent.jsonl", std::nullopt},
      {m / "acme" / "." / "sub" / ".." / "c.txt", Location{m, "acme", "c.txt", "matters"}},
  };
  // The path is streamed so a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(locate(c.path, io()), c.expected) << c.path;

  // Setting root replaces the usual layout. Paths under the data folder are no longer protected,
  // and each child of the root becomes a matters slug.
  IoOptions rooted = io();
  rooted.root = tmp.path() / "eval";
  EXPECT_EQ(locate(data / "review" / "d.txt", rooted), std::nullopt);
  EXPECT_EQ(locate(tmp.path() / "eval" / "m1" / "d.txt", rooted),
            (Location{tmp.path() / "eval", "m1", "d.txt", "matters"}));
  // split returns just the slug and the relative path of a matters location.
  EXPECT_EQ(split(m / "acme" / "a.txt", io()), std::make_pair(std::string("acme"), std::string("a.txt")));
}

TEST_F(MatterIoTest, ProtectedFilesAreSealedOnDiskAndOthersArePlain) {
  const fs::path matter_file = matters() / "acme" / "memo.txt";
  // The text mixes CRLF with a bare CR. read_bytes returns both unchanged, while read_text turns
  // each into LF.
  write_text(matter_file, "line one\r\nline two\rend", io());
  // A protected file starts with the six-byte MAGIC and is created with owner-only permissions.
  EXPECT_EQ(slurp(matter_file).substr(0, 6), MAGIC);
  EXPECT_EQ(mode_of(matter_file), 0600u);
  EXPECT_EQ(read_bytes(matter_file, io()), "line one\r\nline two\rend");
  EXPECT_EQ(read_text(matter_file, io()), "line one\nline two\nend");

  // A path outside every area is written exactly as given, with no header.
  const fs::path plain_file = tmp.path() / "elsewhere" / "notes.txt";
  write_text(plain_file, "plain", io());
  EXPECT_EQ(slurp(plain_file), "plain");
  // Missing files throw FileNotFound on both a plain path and a protected path.
  EXPECT_THROW(read_bytes(tmp.path() / "missing", io()), FileNotFound);
  EXPECT_THROW(read_bytes(matters() / "acme" / "missing", io()), FileNotFound);

  // By default write_json sorts keys and indents by two, keeping the UTF-8 bytes as they are.
  // Passing nullopt as the last argument gives the one-line form with a space after each
  // separator.
  write_json(data / "admin" / "cfg.json", platform::Json{{"b", "\xc3\xa9"}, {"a", 1}}, io());
  EXPECT_EQ(read_text(data / "admin" / "cfg.json", io()), "{\n  \"a\": 1,\n  \"b\": \"\xc3\xa9\"\n}\n");
  EXPECT_EQ(read_json(data / "admin" / "cfg.json", io())["a"], 1);
  write_json(data / "admin" / "one.json", platform::Json{{"k", {1, 2}}}, io(), std::nullopt);
  EXPECT_EQ(read_text(data / "admin" / "one.json", io()), "{\"k\": [1, 2]}\n");
  // open_bytes_io yields the decrypted content as an in-memory stream, not a stream over the
  // sealed file.
  std::istringstream in = open_bytes_io(data / "admin" / "one.json", io());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"k\": [1, 2]}\n");
}

// A link standing in for a matter's folder must not turn a protected path into an unprotected
// one: the path is classified as written, and the store refuses the escape.
TEST_F(MatterIoTest, ALinkedMatterFolderIsRefusedNotWrittenInTheClear) {
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(matters());
  fs::create_directory_symlink(outside, matters() / "acme");
  // Classification uses the path as written, so the link does not change the outcome of locate.
  EXPECT_TRUE(locate(matters() / "acme" / "f.txt", io()).has_value());
  // The store then sees that the real folder lies outside matters and refuses with path_escapes.
  EXPECT_EQ(reason_of([&] { write_text(matters() / "acme" / "f.txt", "client data", io()); }),
            "path_escapes");
  // Nothing reached the link's target, in sealed or plain form.
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(MatterIoTest, ServerRefusesPlainProtectedWritesButNotOtherFiles) {
  platform::Environ server = env;
  server["ONDREL_MODE"] = "server";
  server["ONDREL_MATTER_ENCRYPTION"] = "0";
  // Only the environment differs from io(); the two leading options stay nullopt.
  IoOptions o{std::nullopt, std::nullopt, server};
  // In server mode with encryption off, a protected write is refused before any file is created.
  // An unprotected path is still written plainly.
  EXPECT_EQ(reason_of([&] { write_text(matters() / "acme" / "f.txt", "x", o); }),
            "plain_write_refused");
  EXPECT_FALSE(fs::exists(matters() / "acme" / "f.txt"));
  write_text(tmp.path() / "plain.txt", "x", o);
  EXPECT_EQ(slurp(tmp.path() / "plain.txt"), "x");
}

TEST_F(MatterIoTest, CopyReencryptsUnderTheDestinationKeyAndLegacyBucketFilesStillOpen) {
  const fs::path src = matters() / "acme" / "brief.txt";
  const fs::path dst = matters() / "_lawyers" / "jane@firm.example" / "brief.txt";
  write_text(src, "draft", io());
  // copy_file opens the source under its matter's key and seals the copy under the destination
  // bucket's key. The matter store therefore cannot open the copied bytes.
  copy_file(src, dst, io());
  EXPECT_EQ(read_text(dst, io()), "draft");
  MatterStore as_matter = store();
  EXPECT_EQ(reason_of([&] { as_matter.decrypt_blob("acme", slurp(dst)); }), "decryption_failed");
  // A missing source raises FileNotFound.
  EXPECT_THROW(copy_file(matters() / "acme" / "missing", dst, io()), FileNotFound);

  // Written before buckets had keys: sealed under the shared "_lawyers" slug's key.
  const fs::path legacy = matters() / "_lawyers" / "jane@firm.example" / "old.txt";
  // The store writes under slug _lawyers with the lawyer folder inside the relative path, which is
  // the legacy layout. read_text still opens the file through the bucket path.
  store().write_bytes("_lawyers", "jane@firm.example/old.txt", "from before", env);
  EXPECT_EQ(read_text(legacy, io()), "from before");
  // The same legacy fallback opens files sealed under the _shared slug.
  store().write_bytes("_shared", "_lawyers/jane@firm.example/s.txt", "shared before", env);
  EXPECT_EQ(read_text(matters() / "_shared" / "_lawyers" / "jane@firm.example" / "s.txt", io()),
            "shared before");
}

TEST_F(MatterIoTest, PlaintextPathHandsOutAPrivateCopyAndWipesIt) {
  const fs::path plain = matters() / "acme" / "plain.pdf";
  // spit writes raw bytes with no header, so this file is plaintext on disk.
  spit(plain, "plain bytes");
  {
    // For an unsealed file the original path is handed out and no copy is made.
    PlaintextPath p = plaintext_path(plain, io());
    EXPECT_EQ(p.path(), plain);
    EXPECT_FALSE(p.is_copy());
  }
  const fs::path sealed = matters() / "acme" / "sealed.pdf";
  write_bytes(sealed, "secret pdf", io());
  fs::path copy, folder;
  {
    // A sealed file is decrypted into a fresh odl-plain- folder with mode 0700, holding a 0600
    // copy under the same file name.
    PlaintextPath p = plaintext_path(sealed, io());
    copy = p.path();
    folder = copy.parent_path();
    EXPECT_TRUE(p.is_copy());
    EXPECT_EQ(copy.filename(), "sealed.pdf");
    EXPECT_EQ(folder.filename().string().substr(0, 10), "odl-plain-");
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(copy), 0600u);
    EXPECT_EQ(slurp(copy), "secret pdf");
  }
  // Leaving the scope destroys the PlaintextPath, which removes the folder together with its copy.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_THROW(plaintext_path(matters() / "acme" / "none.pdf", io()), FileNotFound);

  // A copy that cannot be decrypted leaves no folder behind either.
  spit(matters() / "acme" / "broken.pdf", std::string(MAGIC) + std::string(50, 'x'));
  // MAGIC followed by junk fails as a DecryptionError. The scan below checks that no odl-plain-
  // folder remains in the test's temporary directory.
  EXPECT_THROW(plaintext_path(matters() / "acme" / "broken.pdf", io()), DecryptionError);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    if (e.path().filename().string().rfind("odl-plain-", 0) == 0) left.push_back(e.path());
  EXPECT_TRUE(left.empty());
}

TEST_F(MatterIoTest, ExistingKeyFilesAreFoundInOrderUpToTheLimit) {
  // Each write creates that area's .matter-key. The empty no-key folder gets none.
  write_text(logs / "service-logs" / "a.log", "x", io());
  write_text(data / "admin" / "a.json", "x", io());
  write_text(matters() / "_lawyers" / "zed@firm.example" / "a", "x", io());
  write_text(matters() / "_lawyers" / "amy@firm.example" / "a", "x", io());
  write_text(matters() / "acme" / "a", "x", io());
  fs::create_directories(matters() / "no-key");
  // Matter slugs come first, then lawyer buckets sorted by name, then admin, then logs. This order
  // differs from the order in which the files were written.
  EXPECT_THAT(existing_key_files(10, env),
              ElementsAre(matters() / "acme" / ".matter-key",
                          matters() / "_lawyers" / "amy@firm.example" / ".matter-key",
                          matters() / "_lawyers" / "zed@firm.example" / ".matter-key",
                          data / "admin" / ".matter-key", logs / "service-logs" / ".matter-key"));
  // The limit caps the count, so only two of the five paths come back.
  EXPECT_EQ(existing_key_files(2, env).size(), 2u);
}

TEST_F(MatterIoTest, ShreddingABucketTouchesOnlyThatBucket) {
  const std::string jane = "jane@firm.example";
  write_text(matters() / "_lawyers" / jane / "a.txt", "x", io());
  write_text(matters() / "_shared" / "_lawyers" / jane / "b.txt", "x", io());
  write_text(matters() / "_lawyers" / "amy@firm.example" / "a.txt", "x", io());
  const fs::path learning = tmp.path() / "learning";
  spit(learning / jane / "notes.txt", "x");
  // Bucket names are validated before anything is removed. A path segment such as .. and an
  // upper-case name are refused, and the learning folder survives.
  EXPECT_EQ(reason_of([&] { shred_lawyer_bucket("..", {learning}, env); }), "invalid_bucket");
  EXPECT_EQ(reason_of([&] { shred_lawyer_bucket("Jane@Firm", {learning}, env); }), "invalid_bucket");
  EXPECT_TRUE(fs::exists(learning / jane));
  // A valid bucket loses its folder in _lawyers, its folder under _shared/_lawyers and its folder
  // in every extra root passed in. Other buckets keep their files.
  shred_lawyer_bucket(jane, {learning}, env);
  EXPECT_FALSE(fs::exists(matters() / "_lawyers" / jane));
  EXPECT_FALSE(fs::exists(matters() / "_shared" / "_lawyers" / jane));
  EXPECT_FALSE(fs::exists(learning / jane));
  EXPECT_EQ(read_text(matters() / "_lawyers" / "amy@firm.example" / "a.txt", io()), "x");
  // Shredding a bucket that has no files does not throw.
  shred_lawyer_bucket("nobody@firm.example", {learning}, env);

  write_text(matters() / "acme" / "a.txt", "x", io());
  // shred_matter removes the whole slug folder.
  shred_matter("acme", env);
  EXPECT_FALSE(fs::exists(matters() / "acme"));
}

TEST_F(MatterIoTest, TheBucketGuardRunsBeforeAnythingIsWritten) {
  std::vector<std::string> asked;
  // The installed guard records each bucket it is asked about and rejects one of them with its own
  // reason.
  set_check_bucket([&](const std::string& bucket, const platform::Environ&) {
    asked.push_back(bucket);
    if (bucket == "gone@firm.example") throw MatterStoreError("departed", "This lawyer has left.");
  });
  // The guard's reason reaches the caller, and because the guard runs first, the bucket folder is
  // never created.
  EXPECT_EQ(reason_of([&] { write_text(matters() / "_lawyers" / "gone@firm.example" / "a", "x", io()); }),
            "departed");
  EXPECT_FALSE(fs::exists(matters() / "_lawyers" / "gone@firm.example"));
  write_text(matters() / "_lawyers" / "here@firm.example" / "a", "x", io());
  write_text(matters() / "acme" / "a", "x", io());  // not a bucket: not asked
  EXPECT_THAT(asked, ElementsAre("gone@firm.example", "here@firm.example"));
}

// Read, add and write back must be one step: two processes appending to one small protected
// file lose nothing.
TEST_F(MatterIoTest, AppendTextFromTwoProcessesLosesNothing) {
  const fs::path file = data / "outbox" / "queue.txt";
  std::vector<pid_t> kids;
  for (char who : {'a', 'b'}) {
    // fork_child runs the lambda in a child process and wait_child returns its exit code. Each
    // child appends 40 lines tagged with its letter.
    kids.push_back(fork_child([&, who] {
      for (int i = 0; i < 40; ++i) append_text(file, std::string(1, who) + std::to_string(i) + "\n", io());
      return 0;
    }));
  }
  for (pid_t k : kids) EXPECT_EQ(wait_child(k), 0);
  const std::string all = read_text(file, io());
  // Exactly 80 lines, including every tag from both children, show that neither read-add-write
  // cycle overwrote the other's append.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 80);
  for (int i = 0; i < 40; ++i) {
    EXPECT_NE(all.find("a" + std::to_string(i) + "\n"), std::string::npos);
    EXPECT_NE(all.find("b" + std::to_string(i) + "\n"), std::string::npos);
  }
  // After all the appends, the file on disk is still sealed.
  EXPECT_EQ(slurp(file).substr(0, 6), MAGIC);
}

}  // namespace
}  // namespace ondrel::security::testing
