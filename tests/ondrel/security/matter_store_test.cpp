// The matter store: blob and key-file formats (checked by an independent implementation),
// tampering, path rules, the key cache against a shred elsewhere, concurrent key creation,
// the master key in the keychain, the encryption status and the audit record of key use.
#include "ondrel/security/matter_store.h"

#include <gmock/gmock.h>

#include <atomic>
#include <vector>

#include "platform/base64.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/keychain.h"
#include "platform/process.h"
#include "security_fixture.h"

namespace ondrel::security::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Every blob that fails to decrypt must give this one message, so the wording never shows which
// check failed.
const std::string DECRYPT_FAILED =
    "A client file could not be decrypted; it may have been changed or moved.";

class MatterStoreTest : public Installation {};

TEST_F(MatterStoreTest, BlobRoundTripsAndIsThirtyFourBytesLonger) {
  MatterStore s = store();
  // The sizes are empty, one byte and 100000 bytes, so the overhead is checked at both extremes.
  for (const std::string& plain : {std::string(), std::string("x"), std::string(100000, 'q')}) {
    std::string blob = s.encrypt_blob("acme", plain, env);
    // BLOB_OVERHEAD is the 6-byte MAGIC, a 12-byte nonce and the 16-byte AES-GCM tag, 34 bytes in
    // all. For example, "x" becomes a 35-byte blob.
    ASSERT_EQ(blob.size(), plain.size() + BLOB_OVERHEAD);
    EXPECT_EQ(blob.substr(0, 6), MAGIC);
    EXPECT_EQ(s.decrypt_blob("acme", blob), plain);
  }
  // Each seal uses a fresh nonce, so sealing the same text twice gives different blobs.
  EXPECT_NE(s.encrypt_blob("acme", "same", env), s.encrypt_blob("acme", "same", env));
}

// Written from the documented formats only, by another implementation of AES-GCM.
TEST_F(MatterStoreTest, PythonCryptographyOpensKeyFileAndBlob) {
  MatterStore s = store();
  // A slug with digits and a two-byte UTF-8 character in the text check that both survive the
  // round trip.
  s.write_bytes("acme-2024", "notes/a.txt", "privileged \xc3\xa9 text", env);
  const fs::path dir = matters() / "acme-2024";
  const std::string key_file = slurp(dir / ".matter-key");
  // The key file is compact JSON with the keys v, nonce and wrapped, in that order. Sixteen base64
  // characters hold a 12-byte nonce; 64 hold 48 bytes, which is the 32-byte wrapped key plus its
  // tag.
  EXPECT_THAT(key_file, ::testing::MatchesRegex(
                            R"(\{"v": 1, "nonce": "[A-Za-z0-9+/=]{16}", "wrapped": "[A-Za-z0-9+/=]{64}"\})"));
  EXPECT_EQ(mode_of(dir / ".matter-key"), 0600u);
  // The script unwraps the data key using the master key and associated data "matter-key:" plus
  // the slug. It then opens the blob with the nonce at bytes 6 to 18 and associated data made of
  // the label, the area, a colon and the slug. The relative path is not part of it.
  const std::string script = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
folder, master_hex, label, area = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
slug = folder.rstrip("/").split("/")[-1]
kf = json.loads(open(folder + "/.matter-key", "rb").read().decode("utf-8"))
assert kf["v"] == 1 and list(kf) == ["v", "nonce", "wrapped"]
key = AESGCM(bytes.fromhex(master_hex)).decrypt(
    base64.b64decode(kf["nonce"]), base64.b64decode(kf["wrapped"]), ("matter-key:" + slug).encode())
blob = open(folder + "/notes/a.txt", "rb").read()
assert blob[:6] == b"ODLE2\n"
plain = AESGCM(key).decrypt(blob[6:18], blob[18:], (label + area + ":" + slug).encode())
sys.stdout.write(plain.decode("utf-8"))
)PY";
  // master_hex is the fixture's static master key. The script needs python3 with the cryptography
  // package and has 60 seconds to finish.
  platform::ProcessResult r =
      platform::run_process({"/usr/bin/python3", "-c", script, dir.string(), master_hex,
                             std::string(BLOB_LABEL), "matters"},
                            std::chrono::seconds(60));
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output, "privileged \xc3\xa9 text");
}

TEST_F(MatterStoreTest, TamperedCutMovedOrWronglyKeyedBlobsFailWithoutLeakingKeys) {
  MatterStore s = store();
  const std::string plain = "client secret text";
  const std::string blob = s.encrypt_blob("acme", plain, env);
  MatterStore lawyers = store("lawyers");
  lawyers.encrypt_blob("acme", "make the bucket key", env);
  MatterStore other = store();
  other.encrypt_blob("other", "make its key", env);
  // The raw data key is taken out only so the checks below can search the error messages for it.
  const platform::SecretBytes data_key =
      store().unwrap_key_bytes("acme", slurp(matters() / "acme" / ".matter-key"));
  const std::string data_key_hex = platform::hex_encode(data_key.view());
  const std::string data_key_b64 = platform::b64encode(data_key.view());

  // flip toggles the lowest bit of one byte in a copy. Byte 6 is the first nonce byte, byte 20
  // lies in the ciphertext, and the last byte is in the tag.
  auto flip = [&](size_t at) {
    std::string b = blob;
    b[at] ^= 0x01;
    return b;
  };
  struct Case {
    const char* name;
    std::function<std::string()> attempt;
  };
  auto wrong_master = std::make_shared<StaticKeyProvider>(platform::random_secret(32));
  // A cut to 17 ends inside the nonce, 18 leaves header and nonce with nothing after them, and 33
  // is one byte short of the smallest valid blob. Another slug has its own key, and the lawyers
  // area binds a different area into the same slug.
  std::vector<Case> cases = {
      {"nonce byte", [&] { return s.decrypt_blob("acme", flip(6)); }},
      {"ciphertext byte", [&] { return s.decrypt_blob("acme", flip(20)); }},
      {"tag byte", [&] { return s.decrypt_blob("acme", flip(blob.size() - 1)); }},
      {"cut to 17", [&] { return s.decrypt_blob("acme", blob.substr(0, 17)); }},
      {"cut to 18", [&] { return s.decrypt_blob("acme", blob.substr(0, 18)); }},
      {"cut to 33", [&] { return s.decrypt_blob("acme", blob.substr(0, 33)); }},
      {"other matter", [&] { return other.decrypt_blob("other", blob); }},
      {"other area", [&] { return lawyers.decrypt_blob("acme", blob); }},
  };
  for (const Case& c : cases) {
    std::string msg = message_of(c.attempt);
    EXPECT_EQ(msg, DECRYPT_FAILED) << c.name;
    EXPECT_EQ(reason_of(c.attempt), "decryption_failed") << c.name;
  }
  // A wrong master key cannot unlock the matter's key at all.
  MatterStore wrong = store("matters", wrong_master);
  std::string msg = message_of([&] { wrong.decrypt_blob("acme", blob); });
  EXPECT_EQ(msg, "This matter's key could not be unlocked with this computer's key.");
  // No message may contain the master key, the first 16 characters of the data key in hex or
  // base64, or the slug.
  for (const Case& c : cases) {
    std::string m = message_of(c.attempt);
    EXPECT_THAT(m, Not(HasSubstr(master_hex)));
    EXPECT_THAT(m, Not(HasSubstr(data_key_hex.substr(0, 16))));
    EXPECT_THAT(m, Not(HasSubstr(data_key_b64.substr(0, 16))));
    EXPECT_THAT(m, Not(HasSubstr("acme")));
  }
}

TEST_F(MatterStoreTest, FilesOpenAfterRenameInsideTheSlugButVersionOneFilesDoNot) {
  MatterStore s = store();
  s.write_bytes("acme", "a.txt", "version two", env);
  fs::create_directories(matters() / "acme" / "sub");
  // The rename stays within the slug, and a version-2 blob binds only label, area and slug, so the
  // moved file still opens.
  fs::rename(matters() / "acme" / "a.txt", matters() / "acme" / "sub" / "b.txt");
  EXPECT_EQ(s.read_bytes("acme", "sub/b.txt"), "version two");
  EXPECT_TRUE(s.is_encrypted("acme", "sub/b.txt"));

  // A version-1 file is bound to slug/path, as it was written before version 2.
  MatterStore fresh = store();  // no cached key: unwrapped from the key file
  // The key is unwrapped by hand to build a version-1 file, which binds slug/path as its
  // associated data.
  platform::SecretBytes key =
      fresh.unwrap_key_bytes("acme", slurp(matters() / "acme" / ".matter-key"));
  spit(matters() / "acme" / "old" / "v1.txt",
       std::string(LEGACY_MAGIC_V1) + platform::aes_gcm_encrypt(key, "version one", "acme/old/v1.txt"));
  EXPECT_EQ(fresh.read_bytes("acme", "old/v1.txt"), "version one");
  // Moving a version-1 file changes its bound path, so reading it fails with the common message.
  fs::rename(matters() / "acme" / "old" / "v1.txt", matters() / "acme" / "old" / "moved.txt");
  EXPECT_EQ(message_of([&] { fresh.read_bytes("acme", "old/moved.txt"); }), DECRYPT_FAILED);
  // A version-1 header followed by too few bytes is reported as a decryption failure.
  spit(matters() / "acme" / "short.txt", std::string(LEGACY_MAGIC_V1) + std::string(20, 'x'));
  EXPECT_EQ(reason_of([&] { fresh.read_bytes("acme", "short.txt"); }), "decryption_failed");
}

TEST_F(MatterStoreTest, PlainFilesReadBackAndMissingKeysAreReported) {
  MatterStore s = store();
  // A file without MAGIC is read back as stored and reported as not encrypted. A missing file is
  // also not encrypted, but reading it throws.
  spit(matters() / "acme" / "plain.txt", "left in the clear");
  EXPECT_EQ(s.read_bytes("acme", "plain.txt"), "left in the clear");
  EXPECT_FALSE(s.is_encrypted("acme", "plain.txt"));
  EXPECT_FALSE(s.is_encrypted("acme", "missing.txt"));
  EXPECT_THROW(s.read_bytes("acme", "missing.txt"), FileNotFound);

  s.write_bytes("beta", "x.bin", "sealed", env);
  // The key file is deleted and a new store with an empty cache reads the file, so the key must
  // come from disk and cannot be found.
  fs::remove(matters() / "beta" / ".matter-key");
  MatterStore fresh = store();
  EXPECT_EQ(message_of([&] { fresh.read_bytes("beta", "x.bin"); }), "Matter key not found");

  struct Bad {
    const char* content;
    const char* reason;
  };
  // Unparsable JSON counts as corrupted, and a version other than 1 is a version error. Invalid
  // base64 or missing fields count as malformed.
  for (const Bad& b : {Bad{"not json", "key_file_corrupted"},
                       Bad{R"({"v": 2, "nonce": "", "wrapped": ""})", "key_file_version"},
                       Bad{R"({"v": 1, "nonce": "!!", "wrapped": "AAAA"})", "key_file_malformed"},
                       Bad{R"({"v": 1})", "key_file_malformed"}}) {
    spit(matters() / "gamma" / ".matter-key", b.content);
    // A new store each round keeps a key cached from the previous content out of the check.
    MatterStore again = store();
    EXPECT_EQ(reason_of([&] { again.decrypt_blob("gamma", std::string(MAGIC) + std::string(40, 'z')); }),
              b.reason)
        << b.content;
  }
}

TEST_F(MatterStoreTest, SlugAndPathRulesRefuseWithoutNamingTheSlug) {
  MatterStore s = store();
  MatterStore buckets = store("lawyers");
  struct Case {
    MatterStore* st;
    std::string slug;
    std::string rel;
    const char* reason;  // nullptr: accepted
  };
  // Matter slugs allow up to 128 characters and may not start with a dot or dash, be empty, be ..,
  // or contain a slash. Lawyer buckets allow up to 200 characters, must be lower case and may
  // contain plus. Relative paths must be non-empty, may not be absolute or start with a backslash,
  // may not climb with .. through either separator, and may not name .matter-key; ./x/./y is
  // accepted.
  const std::vector<Case> cases = {
      {&s, std::string(128, 'a'), "f", nullptr},
      {&s, std::string(129, 'a'), "f", "invalid_slug"},
      {&s, ".hidden", "f", "invalid_slug"},
      {&s, "-dash", "f", "invalid_slug"},
      {&s, "..", "f", "invalid_slug"},
      {&s, "", "f", "invalid_slug"},
      {&s, "a/b", "f", "invalid_slug"},
      {&buckets, std::string(200, 'b'), "f", nullptr},
      {&buckets, std::string(201, 'b'), "f", "invalid_bucket"},
      {&buckets, "jane+tax@firm.example", "f", nullptr},
      {&buckets, "Jane@firm.example", "f", "invalid_bucket"},
      {&s, "acme", "", "invalid_path"},
      {&s, "acme", "/etc/passwd", "invalid_path"},
      {&s, "acme", "\\x", "invalid_path"},
      {&s, "acme", "a/.matter-key", "invalid_path"},
      {&s, "acme", "a\\..\\..\\b", "invalid_path"},
      {&s, "acme", "../other/f", "invalid_path"},
      {&s, "acme", "./x/./y", nullptr},
  };
  for (const Case& c : cases) {
    // reason_of returns "<no error>" when the call does not throw, which is how accepted cases are
    // recognised.
    std::string reason = reason_of([&] { c.st->validate(c.slug, c.rel); });
    if (c.reason) {
      EXPECT_EQ(reason, c.reason) << c.slug << " " << c.rel;
      std::string msg = message_of([&] { c.st->validate(c.slug, c.rel); });
      // Slugs of two characters or fewer, such as .. or the empty slug, could appear in any
      // message by chance, so only longer ones are searched for.
      if (c.slug.size() > 2) {
        EXPECT_THAT(msg, Not(HasSubstr(c.slug)));
      }
    } else {
      EXPECT_EQ(reason, "<no error>") << c.slug << " " << c.rel;
    }
  }
  // The expected text contains U+2011, a non-breaking hyphen, so the comparison must use that
  // exact character.
  EXPECT_EQ(message_of([&] { s.validate("acme", ""); }),
            "Relative path must be a non\u2011empty string");
}

TEST_F(MatterStoreTest, LinksCannotCarryFilesOutOfTheMattersFolder) {
  MatterStore s = store();
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(matters() / "acme");
  // Both links point outside: one sits inside a matter folder and one stands in for a whole matter
  // folder.
  fs::create_directory_symlink(outside, matters() / "acme" / "escape");
  fs::create_directory_symlink(outside, matters() / "linked");
  EXPECT_EQ(reason_of([&] { s.write_bytes("acme", "escape/f.txt", "x", env); }), "path_escapes");
  // A link standing in for the matter's folder itself is refused too.
  EXPECT_EQ(reason_of([&] { s.write_bytes("linked", "f.txt", "x", env); }), "path_escapes");
  // Sealing alone is refused for the linked slug as well, so no key file is created through the
  // link.
  EXPECT_EQ(reason_of([&] { s.encrypt_blob("linked", "x", env); }), "path_escapes");
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(MatterStoreTest, ListSkipsKeyAndTemporaryFilesAndShredRemovesTheKey) {
  MatterStore s = store();
  s.write_bytes("acme", "b.txt", "1", env);
  s.write_bytes("acme", "a/z.txt", "2", env);
  s.write_bytes("acme", ".dotfile", "3", env);
  // A .tmp- leftover is skipped, while a dotfile written through the store is listed. Results are
  // relative paths in sorted order.
  spit(matters() / "acme" / ".tmp-leftover", "4");
  EXPECT_THAT(s.list("acme"), ElementsAre(".dotfile", "a/z.txt", "b.txt"));
  EXPECT_THAT(s.list("acme", "a"), ElementsAre("a/z.txt"));
  // A slug with no folder lists as empty instead of throwing.
  EXPECT_TRUE(s.list("nothing-here").empty());
  EXPECT_EQ(message_of([&] { s.list("acme", "/a"); }), "Invalid subdir: subdir must be relative");
  EXPECT_EQ(message_of([&] { s.list("acme", "a\\..\\.."); }),
            "Invalid subdir: subdir cannot contain '..'");

  const std::string blob = s.encrypt_blob("acme", "kept in a backup", env);
  // Shredding removes the folder along with its key file, so a blob kept elsewhere can no longer
  // be opened. A second shred of the now-missing slug does nothing.
  s.shred_matter("acme");
  EXPECT_FALSE(fs::exists(matters() / "acme"));
  EXPECT_EQ(reason_of([&] { s.decrypt_blob("acme", blob); }), "key_not_found");
  s.shred_matter("acme");  // a missing slug: nothing to do
}

// Another process shreds a matter while this one holds its key in the cache: new blobs must
// not be sealed under a key that no file holds any more.
TEST_F(MatterStoreTest, CachedKeyIsDroppedWhenItsKeyFileWasReplaced) {
  MatterStore mine = store();
  mine.encrypt_blob("acme", "first", env);
  MatterStore theirs = store();
  // The second store deletes the key file that the first still holds in its cache.
  theirs.shred_matter("acme");
  // The first store must notice this and write a new key file rather than seal with the stale key.
  // A fresh reader shows the blob opens with the key on disk.
  const std::string blob = mine.encrypt_blob("acme", "after the shred", env);
  MatterStore reader = store();
  EXPECT_EQ(reader.decrypt_blob("acme", blob), "after the shred");
}

TEST_F(MatterStoreTest, EightProcessesCreatingOneKeyEndWithOneKeyFile) {
  const fs::path out = tmp.path() / "blobs";
  fs::create_directories(out);
  // The pipe is a start gate. Each child closes its write end and blocks in read, and the parent
  // then closes both of its ends. Once every write end is closed, all eight children return from
  // read together.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < 8; ++i) {
    kids.push_back(fork_child([&, i] {
      ::close(go[1]);
      char c;
      // read returns 0 only at end of file, so any byte or error makes the child exit with 4.
      if (::read(go[0], &c, 1) != 0) return 4;  // wait until the parent closes its end
      MatterStore s = store();
      spit(out / std::to_string(i), s.encrypt_blob("racing", "from " + std::to_string(i), env));
      return 0;
    }));
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t k : kids) EXPECT_EQ(wait_child(k), 0);
  MatterStore reader = store();
  // Every blob opens with one reader, and the folder holds only one key file, so no racer sealed
  // under a key file that another racer replaced.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(reader.decrypt_blob("racing", slurp(out / std::to_string(i))), "from " + std::to_string(i));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(matters() / "racing"))
    names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ElementsAre(".matter-key"));
}

TEST_F(MatterStoreTest, MasterKeyIsCreatedOnlyInsideTheCreationScope) {
  auto keychain = std::make_shared<platform::MemoryKeychain>();
  // The last argument is the key-file lookup. Returning none keeps the existing-data rule from
  // blocking creation.
  auto prov = std::make_shared<KeyringKeyProvider>("ondrel", std::nullopt, keychain, env,
                                                   [](size_t) { return std::vector<fs::path>{}; });
  MatterStore s = store("matters", prov);
  // Outside a creation scope, with the fixture's kit present, the message points to restore. Once
  // the kit is removed, the reason becomes no_master_key.
  EXPECT_EQ(message_of([&] { s.encrypt_blob("acme", "x", env); }),
            "The encryption key is missing on this computer; restore it with the recovery code "
            "(recovery_kit restore).");
  fs::remove(kit);
  EXPECT_EQ(reason_of([&] { s.encrypt_blob("acme", "x", env); }), "no_master_key");
  // Neither refusal wrote to the keychain.
  EXPECT_EQ(keychain->writes(), 0u);
  {
    // Creation is allowed only while the scope object lives; afterwards the flag is false again.
    AllowMasterKeyCreation scope;
    EXPECT_TRUE(master_key_creation_allowed());
    ASSERT_TRUE(prov->get_master_key(true));
  }
  EXPECT_FALSE(master_key_creation_allowed());
  const std::string entry = prov->entry_name();
  // The entry name comes from keyring_username for this data root: a fixed prefix followed by 12
  // hex digits. The stored value is the base64 of 32 bytes.
  EXPECT_THAT(entry, ::testing::MatchesRegex("matter-master-key-[0-9a-f]{12}"));
  EXPECT_EQ(entry, keyring_username(data, env));
  EXPECT_EQ(platform::b64decode(*keychain->peek("ondrel", entry))->size(), 32u);
  EXPECT_EQ(s.decrypt_blob("acme", s.encrypt_blob("acme", "now it works", env)), "now it works");

  keychain->put("ondrel", entry, "bm90IGEga2V5");
  // Overwriting the entry with a value that is not a usable key makes the read fail as damaged
  // rather than missing.
  EXPECT_EQ(reason_of([&] { prov->get_master_key(false); }), "master_key_damaged");
}

TEST_F(MatterStoreTest, LegacyKeychainEntryIsAdoptedOnlyWhenItOpensAKeyFile) {
  // Key files written under the static master key; its base64 sits in the legacy entry.
  store().encrypt_blob("acme", "x", env);
  const std::vector<fs::path> files = {matters() / "acme" / ".matter-key"};
  auto keychain = std::make_shared<platform::MemoryKeychain>();
  // The lookup reports the existing key file, so the provider may not mint a key and must find one
  // that opens that file.
  auto prov = std::make_shared<KeyringKeyProvider>("ondrel", std::nullopt, keychain, env,
                                                   [&](size_t) { return files; });
  // With no entries in the keychain at all, the key is missing.
  EXPECT_EQ(reason_of([&] { prov->get_master_key(false); }), "master_key_missing");

  keychain->put("ondrel", "matter-master-key", platform::b64encode(platform::random_bytes(32)));
  // A random key in the legacy entry cannot unwrap the key file, so it is refused and not copied
  // to the new entry.
  EXPECT_EQ(reason_of([&] { prov->get_master_key(false); }), "master_key_mismatch");
  EXPECT_FALSE(keychain->peek("ondrel", prov->entry_name()));

  // The fixture's static master key, in base64, does open the file. It is copied to the new
  // per-installation entry, and the legacy entry stays in place.
  const std::string legacy = platform::b64encode(*platform::hex_decode(master_hex));
  keychain->put("ondrel", "matter-master-key", legacy);
  ASSERT_TRUE(prov->get_master_key(false));
  EXPECT_EQ(keychain->peek("ondrel", prov->entry_name()), legacy);
  EXPECT_EQ(keychain->peek("ondrel", "matter-master-key"), legacy);
}

// Runs in a fresh copy of this test program: the secret service's client keeps threads of its
// own, and a forked child of a process whose client is already running can hang on them.
TEST_F(MatterStoreTest, MasterKeyRoundTripsThroughTheRealSecretService) {
  // The outer run sets the flag, starts this same binary filtered to this one test, and only
  // checks the exit status. The real work happens in the child run.
  const char* child = ::getenv("MATTER_STORE_KEYCHAIN_CHILD");
  if (!child || std::string(child) != "1") {
    ::setenv("MATTER_STORE_KEYCHAIN_CHILD", "1", 1);
    auto result = platform::run_process(
        {fs::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=MatterStoreTest.MasterKeyRoundTripsThroughTheRealSecretService"},
        std::chrono::seconds(120));
    ::unsetenv("MATTER_STORE_KEYCHAIN_CHILD");
    EXPECT_TRUE(result.ok()) << result.output;
    return;
  }
  // A random service name keeps this test's entry apart from other runs and from real entries.
  const std::string service = "ondrel-test-" + platform::random_name(10);
  auto keychain = platform::platform_keychain();
  auto none = [](size_t) { return std::vector<fs::path>{}; };
  KeyringKeyProvider maker(service, std::nullopt, keychain, env, none);
  std::optional<platform::SecretBytes> made;
  {
    AllowMasterKeyCreation scope;
    made = maker.get_master_key(true);
  }
  KeyringKeyProvider reader(service, std::nullopt, keychain, env, none);
  std::optional<platform::SecretBytes> read = reader.get_master_key(false);
  // The entry is removed before the assertions, so a failure does not leave it in the platform
  // keychain.
  keychain->remove(service, maker.entry_name());
  ASSERT_TRUE(made && read);
  EXPECT_EQ(made->size(), 32u);
  // A second provider reading the same service gets the same bytes the first one created.
  EXPECT_TRUE(made->equals(*read));
}

TEST_F(MatterStoreTest, StatusFollowsTheSetUpStepsAndServersRefusePlainWrites) {
  struct Step {
    const char* name;
    std::function<void(platform::Environ&)> change;
    const char* reason;
  };
  // A static provider holding no key stands for a keychain that cannot supply one.
  auto no_key = std::make_shared<StaticKeyProvider>(std::nullopt);
  platform::Environ e = env;
  e.erase("ONDREL_MATTER_ENCRYPTION");
  // The reasons are checked in set-up order: not requested, backend not api, kit missing and kit
  // not acknowledged. The backend value is trimmed and lower-cased before the check.
  EXPECT_EQ(encryption_status(provider, e).reason, "not_requested");
  e["ONDREL_MATTER_ENCRYPTION"] = "1";
  e["ONDREL_LLM_BACKEND"] = "cli";
  EXPECT_EQ(encryption_status(provider, e).reason, "backend_not_api");
  e["ONDREL_LLM_BACKEND"] = " API ";
  e["ONDREL_RECOVERY_KIT_PATH"] = (tmp.path() / "none.json").string();
  EXPECT_EQ(encryption_status(provider, e).reason, "kit_missing");
  // A kit holding only v exists but has not been acknowledged.
  spit(tmp.path() / "none.json", R"({"v": 1})");
  EXPECT_EQ(encryption_status(provider, e).reason, "kit_not_acknowledged");
  EXPECT_FALSE(encryption_enabled(e));
  // Back on the fixture environment, only the key check remains. No key gives key_unavailable, and
  // the fixture's provider gives ok.
  e = env;
  EXPECT_EQ(encryption_status(no_key, e).reason, "key_unavailable");
  EncryptionStatus ok = encryption_status(provider, e);
  EXPECT_EQ(ok.reason, "ok");
  EXPECT_TRUE(ok.enabled);
  EXPECT_EQ(ok.kit_path, kit.string());
  EXPECT_TRUE(encryption_enabled(e));

  // The false argument makes this store write without sealing.
  MatterStore plain(matters(), provider, false, "matters", nullptr, env);
  platform::Environ server = env;
  server["ONDREL_MODE"] = "server";
  server.erase("ONDREL_MATTER_ENCRYPTION");
  // A server with encryption not requested refuses the plain write, names the status reason in the
  // message and creates no file.
  EXPECT_EQ(message_of([&] { plain.write_bytes("acme", "a.txt", "x", server); }),
            "Client files cannot be written unencrypted on this server (encryption is not active: "
            "not_requested). Restore and acknowledge the recovery kit, then try again.");
  EXPECT_FALSE(fs::exists(matters() / "acme" / "a.txt"));
  EXPECT_TRUE(encryption_required(server));
  plain.write_bytes("acme", "a.txt", "x", env);  // off a server: written plainly
  EXPECT_EQ(slurp(matters() / "acme" / "a.txt"), "x");
}

// Audit fake: configured_ and fail switch its answers, and each recorded entry is kept.
class RecordingAudit : public AuditRecorder {
 public:
  bool configured() const override { return configured_; }
  void record(const AuditEntry& e) override {
    if (fail) throw std::runtime_error("disk full");
    entries.push_back(e);
  }
  bool configured_ = true;
  bool fail = false;
  std::vector<AuditEntry> entries;
};

// A static key that reports itself as a cloud provider, used to reach the audit rule that applies
// only to cloud providers.
class CloudKey : public StaticKeyProvider {
 public:
  using StaticKeyProvider::StaticKeyProvider;
  std::string provider_name() const override { return "aws-kms"; }
  bool is_cloud() const override { return true; }
};

TEST_F(MatterStoreTest, KeyUnwrapsAreRecordedOnceAndFailClosed) {
  // Creates acme's key file before the recorder is installed, so that creation leaves no entry.
  store().encrypt_blob("acme", "x", env);
  auto audit = std::make_shared<RecordingAudit>();
  set_audit_recorder(audit);
  set_current_lawyer([] { return ActingLawyer{"jane@firm.example", "oid-1"}; });
  // A fresh store has no cached key, so its first use of acme unwraps the key file once. The later
  // decrypt reuses that key, which gives exactly one entry.
  MatterStore s = store();
  const std::string blob = s.encrypt_blob("acme", "y", env);
  s.decrypt_blob("acme", blob);
  ASSERT_EQ(audit->entries.size(), 1u);
  const AuditEntry& e = audit->entries[0];
  EXPECT_EQ(e.tool, "key_unwrap");
  // The arguments hold the area, the provider and the lawyer's object id, while the e-mail and the
  // matter go in fields of their own.
  EXPECT_EQ(e.arguments, platform::Json({{"area", "matters"}, {"provider", "static"},
                                         {"user_object_id", "oid-1"}}));
  EXPECT_EQ(e.user_email, "jane@firm.example");
  EXPECT_EQ(e.matter_id, "acme");
  EXPECT_EQ(e.outcome, "ok");
  EXPECT_THAT(e.flags, ElementsAre("key.unwrap"));

  // A recorder that throws blocks the unwrap, so the key is not used when the access cannot be
  // logged.
  audit->fail = true;
  MatterStore blocked = store();
  EXPECT_EQ(message_of([&] { blocked.decrypt_blob("acme", blob); }),
            "Client files cannot be opened because the access could not be recorded in the audit "
            "log.");
  audit->fail = false;
  // For a cloud provider the recorder must be configured. Without that, the unwrap is refused with
  // audit_not_configured even though the key itself is correct.
  audit->configured_ = false;
  MatterStore cloud = store("matters", std::make_shared<CloudKey>(platform::SecretBytes(
                                           *platform::hex_decode(master_hex))));
  EXPECT_EQ(reason_of([&] { cloud.decrypt_blob("acme", blob); }), "audit_not_configured");
}

}  // namespace
}  // namespace ondrel::security::testing
