// Recovery codes, the kit file, and restoring the master key from a kit.
#include "ondrel/security/recovery_kit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ondrel/security/audit_log.h"
#include "ondrel/security/key_providers.h"
#include "ondrel/security/matter_io.h"
#include "platform/base64.h"
#include "platform/json.h"
#include "platform/keychain.h"
#include "platform/text.h"
#include "security_fixture.h"

namespace ondrel::security {
namespace {

using testing::message_of;
using testing::mode_of;
using testing::reason_of;
using testing::slurp;
using testing::spit;

// A 32-byte key with byte i equal to seed + 7i (wrapping as char). For example, seed 3 gives 3,
// 10, 17, …
platform::SecretBytes fixed_key(char seed) {
  std::string bytes;
  for (int i = 0; i < 32; ++i) bytes += static_cast<char>(seed + i * 7);
  return platform::SecretBytes(bytes);
}

// ---- codes ----

TEST(RecoveryCode, FormIsFourteenGroupsOfFourBase32) {
  // Fourteen groups of four base32 characters joined by hyphens: 56 characters plus 13 hyphens
  // makes 69.
  static const platform::Pattern form("[A-Z2-7]{4}(-[A-Z2-7]{4}){13}");
  for (int i = 0; i < 20; ++i) {
    platform::SecretBytes key = platform::random_secret(32);
    std::string code = format_recovery_code(key);
    EXPECT_EQ(code.size(), 69u);
    EXPECT_TRUE(form.full_match(code)) << code;
    // Parsing the formatted code gives back the same key.
    EXPECT_TRUE(parse_recovery_code(code).equals(key));
  }
  // Only a 32-byte key can be formatted; 31 bytes throws invalid_argument.
  EXPECT_THROW(format_recovery_code(platform::SecretBytes(std::string(31, 'k'))),
               std::invalid_argument);
}

// Parsing ignores letter case, hyphens, spaces, tabs and surrounding whitespace.
TEST(RecoveryCode, CaseAndSeparatorsDoNotMatter) {
  platform::SecretBytes key = fixed_key(3);
  const std::string code = format_recovery_code(key);
  std::string bare, spaced, lower;
  for (char c : code) {
    if (c != '-') bare += c;
    spaced += c == '-' ? ' ' : c;
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // The last form breaks the code at a point that is not a group boundary, with a hyphen and a tab
  // around it.
  const std::vector<std::string> forms = {bare, spaced, lower, "  " + lower + "\n",
                                          bare.substr(0, 10) + " - \t" + bare.substr(10)};
  for (const std::string& f : forms) EXPECT_TRUE(parse_recovery_code(f).equals(key)) << f;
}

// Every one-character substitution, at all 56 positions, is reported as code_typo and never
// decodes to some other key.
TEST(RecoveryCode, EveryOneCharacterChangeIsATypo) {
  platform::SecretBytes key = fixed_key(11);
  std::string bare;
  for (char c : format_recovery_code(key))
    if (c != '-') bare += c;
  // 56 characters carry 280 bits, which is 24 more than the 256-bit key.
  ASSERT_EQ(bare.size(), 56u);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  for (size_t pos = 0; pos < bare.size(); ++pos) {
    for (size_t shift : {1u, 16u}) {
      std::string typo = bare;
      // Shifts within the alphabet. For example, 'A' becomes 'B' with a shift of 1 and 'Q' with a
      // shift of 16; '7' at index 31 wraps to 'A'.
      typo[pos] = alphabet[(alphabet.find(typo[pos]) + shift) % alphabet.size()];
      EXPECT_EQ(reason_of([&] { parse_recovery_code(typo); }), "code_typo") << pos;
    }
  }
  // Dropping the first character and appending 'A' keeps the length at 56, so this is a typo and
  // not a malformed code.
  EXPECT_EQ(message_of([&] { parse_recovery_code(bare.substr(1) + "A"); }),
            "That recovery code has a typo: please check it and try again.");
}

TEST(RecoveryCode, WrongLengthOrCharactersAreRefused) {
  std::string bare;
  for (char c : format_recovery_code(fixed_key(5)))
    if (c != '-') bare += c;
  // Cases: one character short, one extra, empty, and a last character of 1, 0 or =, none of which
  // is in the base32 alphabet.
  const std::vector<std::string> bad = {
      bare.substr(0, 55),      bare + "A", "", bare.substr(0, 55) + "1", bare.substr(0, 55) + "0",
      bare.substr(0, 55) + "="};
  for (const std::string& b : bad) {
    EXPECT_EQ(message_of([&] { parse_recovery_code(b); }),
              "That recovery code is not the right length or has invalid characters.")
        << b;
    EXPECT_EQ(reason_of([&] { parse_recovery_code(b); }), "code_malformed") << b;
  }
}

// ---- kit file ----

class Kit : public ::testing::Test {
 protected:
  // Everything lives under a temp dir: the data root, a kit at data/security/recovery-kit.json,
  // logs and HOME. The keychain is in memory, and entry is the username the master key is stored
  // under.
  void SetUp() override {
    data = tmp.path() / "data";
    kit = data / "security" / "recovery-kit.json";
    env = {{"ONDREL_DATA_ROOT", data.string()},
           {"ONDREL_LOG_ROOT", (tmp.path() / "logs").string()},
           {"HOME", (tmp.path() / "home").string()}};
    keychain = std::make_shared<platform::MemoryKeychain>();
    entry = keyring_username(std::nullopt, env);
  }
  // Clears the process-wide key provider and audit recorder, so one test's settings cannot reach
  // the next.
  void TearDown() override {
    set_key_provider(nullptr);
    set_audit_recorder(nullptr);
  }

  // A provider that keeps the master key in the in-memory keychain under KEYRING_SERVICE.
  std::shared_ptr<KeyringKeyProvider> keyring() {
    return std::make_shared<KeyringKeyProvider>(std::string(KEYRING_SERVICE), std::nullopt,
                                                keychain, env);
  }
  // Reads the entry under service "ondrel" and base64-decodes it. A missing or undecodable entry
  // fails the expectation and yields empty bytes.
  platform::SecretBytes stored_key() {
    std::optional<std::string> v = keychain->peek("ondrel", entry);
    EXPECT_TRUE(v.has_value());
    return platform::SecretBytes(platform::b64decode(v.value_or("")).value_or(""));
  }
  // A matter with a key file sealed under `master`.
  void encrypted_matter(const platform::SecretBytes& master, const std::string& slug = "acme") {
    // Writing a file through a store that holds a fixed key leaves matter data sealed under
    // master. Tests use it as existing data that only that key opens.
    MatterStore store(data / "matters", std::make_shared<StaticKeyProvider>(master.copy()), true,
                      "matters", nullptr, env);
    store.write_bytes(slug, "brief.txt", "privileged", env);
  }
  // Options sharing the fixture's keychain and env. The record hook keeps the arguments and a
  // snapshot of the entry taken at recording time, so tests can prove the record came before the
  // keychain write.
  RestoreOptions options(bool overwrite = false) {
    RestoreOptions o;
    o.keychain = keychain;
    o.overwrite = overwrite;
    o.env = env;
    o.record = [this](const platform::Json& args, const platform::SecretBytes&,
                      const platform::Environ&) {
      recorded.push_back(args);
      // The record comes before the change: the entry still holds what it held.
      recorded_entry_before.push_back(keychain->peek("ondrel", entry));
    };
    return o;
  }

  TempDir tmp;
  fs::path data, kit;
  platform::Environ env;
  std::shared_ptr<platform::MemoryKeychain> keychain;
  std::string entry;
  // One entry per record call, matched by index with recorded_entry_before.
  std::vector<platform::Json> recorded;
  std::vector<std::optional<std::string>> recorded_entry_before;
};

TEST_F(Kit, CreateMakesTheMasterKeyAndAPrivateKitThatTheCodeOpens) {
  std::string code = create_recovery_kit(*keyring(), kit);
  // Exactly one keychain write: the master key made while creating the kit.
  EXPECT_EQ(keychain->writes(), 1u) << "the master key was made inside the creation scope";
  EXPECT_FALSE(master_key_creation_allowed()) << "the scope ended";
  // The returned code unwraps the kit to the same key the keychain holds.
  EXPECT_TRUE(open_recovery_kit(code, kit).equals(stored_key()));

  const std::string text = slurp(kit);
  // The kit text ends without a newline.
  EXPECT_NE(text.back(), '\n');
  std::optional<platform::OrderedJson> doc = platform::parse_ordered_json(text);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  // Field order is fixed: v, created, nonce, wrapped.
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "created", "nonce", "wrapped"}));
  EXPECT_EQ((*doc)["v"], 1);
  // The wrapped value is 48 bytes, 16 more than the 32-byte key.
  EXPECT_EQ(platform::b64decode((*doc)["wrapped"].get<std::string>())->size(), 48u);
  EXPECT_EQ((*doc)["created"].get<std::string>().back(), 'Z');
  // Items are separated by a comma and a space.
  EXPECT_NE(text.find("\", \""), std::string::npos) << "usual separators";
  EXPECT_EQ(mode_of(kit), 0600u);
  EXPECT_EQ(mode_of(kit.parent_path()), 0700u);
  EXPECT_FALSE(is_acknowledged(kit));
  // The code itself is never written into the kit.
  EXPECT_EQ(text.find(code), std::string::npos);
}

TEST_F(Kit, CreateAgainNeedsForceAndForAnAcknowledgedKitAlsoReplace) {
  std::string first = create_recovery_kit(*keyring(), kit);
  // Creating a second kit without force is refused as kit_exists.
  EXPECT_EQ(reason_of([&] { create_recovery_kit(*keyring(), kit); }), "kit_exists");
  mark_acknowledged(kit);
  // Force alone is refused for an acknowledged kit, because replacing it would make the stored
  // code useless.
  std::string msg = message_of([&] { create_recovery_kit(*keyring(), kit, true); });
  EXPECT_EQ(msg.rfind("IT has already confirmed they stored the recovery code for this kit. "
                      "Replacing it makes that code useless; ",
                      0),
            0u)
      << msg;
  // Force plus replace wraps the same master key under a new code and clears the acknowledgement;
  // the first code no longer opens the kit.
  std::string second = create_recovery_kit(*keyring(), kit, true, true);
  EXPECT_FALSE(is_acknowledged(kit));
  EXPECT_TRUE(open_recovery_kit(second, kit).equals(stored_key())) << "same master key";
  EXPECT_EQ(keychain->writes(), 1u) << "no second master key";
  EXPECT_EQ(message_of([&] { open_recovery_kit(first, kit); }),
            "That recovery code does not match this recovery kit.");
}

TEST_F(Kit, CreateRefusesWithoutAKeyAndNeverMintsOneOverExistingData) {
  StaticKeyProvider none(std::nullopt);
  // A provider with no key cannot produce a kit.
  EXPECT_EQ(message_of([&] { create_recovery_kit(none, kit); }),
            "Cannot create recovery kit: no master key available.");
  // Key files from a lost master key: a fresh key would open none of them.
  encrypted_matter(fixed_key(1));
  // Matter data sealed under another key exists, so no new master key is made: master_key_missing,
  // no keychain write, no kit file.
  EXPECT_EQ(reason_of([&] { create_recovery_kit(*keyring(), kit); }), "master_key_missing");
  EXPECT_EQ(keychain->writes(), 0u);
  EXPECT_FALSE(fs::exists(kit));
}

TEST_F(Kit, AcknowledgeOnceAndReadItBack) {
  // Only a non-empty string acknowledged_at inside a JSON object counts. An empty string, a
  // number, an array, unparsable text or a missing field all read as not acknowledged.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"v": 1})", false},
      {R"({"v": 1, "acknowledged_at": ""})", false},
      {R"({"v": 1, "acknowledged_at": 5})", false},
      {R"([1])", false},
      {"not json", false},
      {R"({"v": 1, "acknowledged_at": "2026-01-02T03:04:05Z"})", true},
  };
  for (const auto& [text, ack] : cases) {
    spit(kit, text);
    EXPECT_EQ(is_acknowledged(kit), ack) << text;
  }
  // A missing kit file is not acknowledged, and no error is raised.
  EXPECT_FALSE(is_acknowledged(tmp.path() / "missing.json"));

  create_recovery_kit(*keyring(), kit, true, true);
  // A fixed time point; the file must show it as a UTC timestamp ending in Z, as the last field.
  mark_acknowledged(kit, std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));
  const std::string first = slurp(kit);
  EXPECT_NE(first.find("\"acknowledged_at\": \"2026-01-01T00:00:00Z\"}"), std::string::npos)
      << first;
  // A second acknowledgement leaves the first timestamp in place.
  mark_acknowledged(kit);
  EXPECT_EQ(slurp(kit), first) << "the first acknowledgement stays";
  EXPECT_EQ(recovery_kit_state(kit), KitState::Acknowledged);

  // Acknowledging a kit that does not exist throws, with a message starting "Cannot read recovery
  // kit: ".
  std::string msg = message_of([&] { mark_acknowledged(tmp.path() / "nope.json"); });
  EXPECT_EQ(msg.rfind("Cannot read recovery kit: ", 0), 0u) << msg;
}

TEST_F(Kit, OpeningReportsEachKindOfBadKit) {
  std::string code = create_recovery_kit(*keyring(), kit);
  const std::string good = slurp(kit);
  std::optional<platform::OrderedJson> doc = platform::parse_ordered_json(good);
  // A copy of the good kit with one field replaced, serialized again.
  auto variant = [&](const char* key, platform::OrderedJson value) {
    platform::OrderedJson d = *doc;
    d[key] = std::move(value);
    return platform::dump_json(d);
  };
  // Version 2 is unsupported. A non-base64 nonce and a non-string wrapped value are malformed. A
  // wrapped value of the right size but wrong content gets the same message as a wrong code.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {variant("v", 2), "Unsupported recovery kit version."},
      {variant("nonce", "!!"), "Recovery kit is malformed."},
      {variant("wrapped", 7), "Recovery kit is malformed."},
      {variant("wrapped", platform::b64encode(std::string(48, 'x'))),
       "That recovery code does not match this recovery kit."},
  };
  for (const auto& [text, message] : cases) {
    spit(kit, text);
    EXPECT_EQ(message_of([&] { open_recovery_kit(code, kit); }), message) << text;
  }
}

// ---- restore into the keychain ----

TEST_F(Kit, RestoreIntoAnEmptyKeychainRecordsThenWrites) {
  std::string code = create_recovery_kit(*keyring(), kit);
  platform::SecretBytes master = stored_key();
  encrypted_matter(master);
  // Removing the entry stands for a lost master key, while the data sealed under it remains.
  keychain->remove("ondrel", entry);

  RestoreResult r = restore_master_key(code, kit, options());
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(r.key.equals(master));
  EXPECT_EQ(r.entry, entry);
  // The keychain held nothing, so there was nothing to back up.
  EXPECT_FALSE(r.backup_entry);
  EXPECT_TRUE(stored_key().equals(master));
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["provider"], "keychain");
  EXPECT_EQ(recorded[0]["replace"], false);
  EXPECT_EQ(recorded[0]["verified"], true);
  // When the record was taken, the entry was still empty: recording comes before writing.
  EXPECT_FALSE(recorded_entry_before[0]);

  // The same key again changes nothing and records nothing.
  const size_t writes = keychain->writes();
  // Restoring the key that is already stored reports no change and makes no write and no record.
  RestoreResult again = restore_master_key(code, kit, options());
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(keychain->writes(), writes);
  EXPECT_EQ(recorded.size(), 1u);
}

TEST_F(Kit, ADifferentOrDamagedEntryNeedsOverwrite) {
  std::string code = create_recovery_kit(*keyring(), kit);
  // Each case puts a value in the entry that is not the kit's key: a different valid key, or text
  // that is not base64.
  const struct {
    std::string value;
    std::string message;
  } cases[] = {
      {platform::b64encode(fixed_key(9).view()),
       "This computer already has a different encryption key stored. Use --overwrite to replace "
       "it (files encrypted with that key will then need their own recovery code)."},
      {"not base64!",
       "This computer already has a damaged encryption key stored. Use --overwrite to replace it."},
  };
  for (const auto& c : cases) {
    keychain->put("ondrel", entry, c.value);
    // Without overwrite, each case is refused with its own message, and the entry keeps its value.
    EXPECT_EQ(message_of([&] { restore_master_key(code, kit, options()); }), c.message);
    EXPECT_EQ(keychain->peek("ondrel", entry), c.value);
  }
  EXPECT_TRUE(recorded.empty());
}

TEST_F(Kit, OverwriteKeepsTheOldValueAsABackupAndRecordsFirst) {
  std::string code = create_recovery_kit(*keyring(), kit);
  platform::SecretBytes master = stored_key();
  encrypted_matter(master);
  const std::string wrong = platform::b64encode(fixed_key(9).view());
  keychain->put("ondrel", entry, wrong);

  RestoreOptions o = options(true);
  // Fixes the clock, so the backup entry's name is predictable.
  o.now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  RestoreResult r = restore_master_key(code, kit, std::move(o));
  EXPECT_TRUE(stored_key().equals(master));
  ASSERT_TRUE(r.backup_entry);
  // The backup name is the entry plus ".bak-" and a compact UTC timestamp of the fixed time.
  EXPECT_EQ(*r.backup_entry, entry + ".bak-20260101T000000Z");
  EXPECT_EQ(keychain->peek("ondrel", *r.backup_entry), wrong);
  ASSERT_EQ(recorded.size(), 1u);
  // The record was taken while the entry still held the old value.
  EXPECT_EQ(recorded_entry_before[0], wrong) << "recorded before the entry changed";
  EXPECT_EQ(recorded[0]["replace"], true);
  EXPECT_EQ(recorded[0]["backup_entry"], *r.backup_entry);

  // The files are readable through the keychain provider again.
  MatterStore store(data / "matters", keyring(), true, "matters", nullptr, env);
  EXPECT_EQ(store.read_bytes("acme", "brief.txt"), "privileged");
}

// The kit's key does not open this server's matter key files, so the restore is refused as
// key_mismatch, with or without overwrite.
TEST_F(Kit, AKitFromAnotherServerChangesNothing) {
  // This server's data was sealed under its own key; the kit belongs to another server.
  platform::SecretBytes ours = fixed_key(21);
  encrypted_matter(ours);
  keychain->put("ondrel", entry, platform::b64encode(ours.view()));
  auto other = std::make_shared<StaticKeyProvider>(fixed_key(42));
  std::string code = create_recovery_kit(*other, kit);

  for (bool overwrite : {true, false}) {
    // The second pass runs with an empty entry.
    if (!overwrite) keychain->remove("ondrel", entry);
    // The message is kept only to print it if the reason check fails.
    std::string msg = message_of([&] { restore_master_key(code, kit, options(overwrite)); });
    EXPECT_EQ(reason_of([&] { restore_master_key(code, kit, options(overwrite)); }), "key_mismatch")
        << msg;
  }
  // Nothing was written into the entry removed before the second pass.
  EXPECT_FALSE(keychain->peek("ondrel", entry)) << "nothing written";
  EXPECT_TRUE(recorded.empty());
}

TEST_F(Kit, AnUnrecordedRestoreIsNotMade) {
  std::string code = create_recovery_kit(*keyring(), kit);
  const std::string wrong = platform::b64encode(fixed_key(9).view());
  keychain->put("ondrel", entry, wrong);
  RestoreOptions o = options(true);
  // A record hook that fails: the restore must stop before touching the keychain.
  o.record = [](const platform::Json&, const platform::SecretBytes&, const platform::Environ&) {
    throw RecoveryError("audit_failed", "not recorded");
  };
  EXPECT_EQ(reason_of([&] { restore_master_key(code, kit, std::move(o)); }), "audit_failed");
  EXPECT_EQ(keychain->peek("ondrel", entry), wrong);
  // writes() is unchanged from after create_recovery_kit, so the refused restore made no keychain
  // write.
  EXPECT_EQ(keychain->writes(), 1u) << "only the kit's own key was ever written";
}

TEST_F(Kit, TheRealAuditLogRecordsTheRestoreUnderTheRestoredKey) {
  // Encryption on with an acknowledged kit: the audit log seals its lines under its own key,
  // which only the (now missing) master key opens.
  const fs::path audit = tmp.path() / "audit";
  // Encryption on, API backend, kit path and audit folder set, so audit lines are sealed and
  // restores are audited.
  env["ONDREL_MATTER_ENCRYPTION"] = "1";
  env["ONDREL_LLM_BACKEND"] = "api";
  env["ONDREL_RECOVERY_KIT_PATH"] = kit.string();
  env["ONDREL_AUDIT_DIR"] = audit.string();
  std::string code = create_recovery_kit(*keyring(), kit);
  mark_acknowledged(kit);
  platform::SecretBytes master = stored_key();
  // While the master key is present, one tool call is recorded to the audit log.
  set_key_provider(std::make_shared<StaticKeyProvider>(master.copy()));
  RecordOptions earlier;
  earlier.env = env;
  record_tool_call("earlier_call", platform::Json::object(), AuditContext{"system", std::nullopt},
                   "ok", earlier);
  // The provider and keychain entry are dropped, so the master key is now lost.
  set_key_provider(nullptr);
  keychain->remove("ondrel", entry);

  RestoreOptions o = options();
  // With no hook, the restore goes through the real audit recorder.
  o.record = nullptr;  // the real recorder
  RestoreResult r = restore_master_key(code, kit, std::move(o));
  EXPECT_TRUE(r.changed);

  // The master key is available again, so the audit day files can be read.
  set_key_provider(std::make_shared<StaticKeyProvider>(master.copy()));
  std::vector<std::string> tools;
  for (const auto& name : fs::directory_iterator(audit)) {
    if (!is_day_file_name(name.path().filename().string())) continue;
    for (const platform::Json& e : read_entries(name.path(), env)) tools.push_back(e["tool"]);
  }
  // Both entries decrypt: the restore record was sealed under the restored key.
  EXPECT_EQ(tools, (std::vector<std::string>{"earlier_call", "key_restore"}));
  // verify_dir reports no problems.
  EXPECT_TRUE(verify_dir(audit, env).empty());

  // On a server, a restore that cannot be recorded (no audit folder) is refused.
  env.erase("ONDREL_AUDIT_DIR");
  env["ONDREL_MODE"] = "server";
  keychain->remove("ondrel", entry);
  RestoreOptions s = options();
  s.record = nullptr;
  EXPECT_EQ(reason_of([&] { restore_master_key(code, kit, std::move(s)); }), "audit_failed");
  EXPECT_FALSE(keychain->peek("ondrel", entry));
}

// ---- restore into a cloud-wrapped file ----

class FakeCloud : public CloudKeyProvider {
 public:
  std::optional<platform::SecretBytes> get_master_key(bool) override { return std::nullopt; }
  std::string provider_name() const override { return "aws-kms"; }
  fs::path wrapped_key_file() const override { return "/wrapped.json"; }
  KeyStoreResult restore_into(const platform::SecretBytes& key, const std::optional<fs::path>& root,
                              bool overwrite) override {
    got = key.copy();
    got_root = root;
    got_overwrite = overwrite;
    return {"restored", "/wrapped.json", "acme", std::nullopt};
  }
  platform::SecretBytes got;
  std::optional<fs::path> got_root;
  bool got_overwrite = false;
};

TEST_F(Kit, ACloudProviderGetsTheKitsKeyAndTheLiveMattersRoot) {
  auto master = std::make_shared<StaticKeyProvider>(fixed_key(30));
  std::string code = create_recovery_kit(*master, kit);
  auto cloud = std::make_shared<FakeCloud>();
  RestoreOptions o = options(true);
  o.provider = cloud;
  RestoreResult r = restore_master_key(code, kit, std::move(o));
  // A cloud result is returned in place of a keychain change.
  ASSERT_TRUE(r.cloud);
  EXPECT_EQ(r.cloud->status, "restored");
  EXPECT_TRUE(cloud->got.equals(fixed_key(30)));
  // With no root given, the provider gets the matters root derived from env.
  EXPECT_EQ(cloud->got_root, default_root(env));
  EXPECT_TRUE(cloud->got_overwrite);
  // The keychain is not written, and the record hook is not called.
  EXPECT_EQ(keychain->writes(), 0u);
  EXPECT_TRUE(recorded.empty()) << "the cloud provider records its own change";

  FakeCloud direct;
  // restore_to_cloud passes an explicit root straight to the provider.
  EXPECT_EQ(restore_to_cloud(code, kit, direct, fs::path("/m")).verified_matter, "acme");
  EXPECT_EQ(direct.got_root, fs::path("/m"));
}

}  // namespace
}  // namespace ondrel::security
