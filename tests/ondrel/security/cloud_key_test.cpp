// The master key wrapped by a cloud key service, against loopback fakes of AWS KMS and Azure
// Key Vault that check every request and do the real cryptography: migrate, restore, rewrap
// after a rotation, failures of the service, tampered files, the creation guard, and a writer
// killed in the middle of a rewrap.
#include "ondrel/security/cloud_key.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "cloud_fakes.h"
#include "ondrel/security/audit_log.h"
#include "ondrel/security/key_providers.h"
#include "platform/aws_kms.h"
#include "platform/azure_keyvault.h"
#include "security_fixture.h"
#include "tls_fixture.h"

namespace ondrel::security {
namespace {

using cloud_fakes::CountingListener;
using cloud_fakes::KeyVaultFake;
using cloud_fakes::KmsFake;
using testing::fork_child;
using testing::mode_of;
using testing::reason_of;
using testing::slurp;
using testing::spit;
using testing::wait_child;

// Builds an HTTP session whose trust store is the test CA's PEM, so the certificates of the
// loopback fakes verify.
std::shared_ptr<platform::HttpSession> trusting(const tls_fixture::TestCa& ca) {
  platform::HttpOptions o;
  o.ca_pem = ca.pem();
  return std::make_shared<platform::HttpSession>(o);
}

std::shared_ptr<AwsKmsWrapper> aws_wrapper(KmsFake& kms, const tls_fixture::TestCa& ca,
                                           const platform::Environ& env,
                                           const std::string& key_id = "alias/ondrel-master") {
  // Credentials copied from the fake's principal, so requests are signed with the identity the
  // fake checks; the fourth field is left empty.
  platform::AwsCredentials creds{kms.principal.access_key_id,
                                 platform::SecretBytes(kms.principal.secret),
                                 kms.principal.session_token, std::nullopt};
  // The fake's URL is passed as the endpoint, so every KMS call from this client goes to the
  // loopback fake.
  auto client = std::make_shared<platform::KmsClient>(
      kms.region(), std::make_shared<platform::StaticAwsCredentials>(std::move(creds)),
      trusting(ca), kms.url());
  // key_id defaults to an alias, yet the tests expect the file to record the fake's current ARN
  // (see current_key_id in aws()).
  return std::make_shared<AwsKmsWrapper>(kms.region(), key_id, client, env);
}

std::shared_ptr<AzureKeyVaultWrapper> azure_wrapper(KeyVaultFake& kv, const tls_fixture::TestCa& ca,
                                                    const platform::Environ& env) {
  auto session = trusting(ca);
  // Client-secret settings whose authority host is the fake, so token requests also go to the
  // loopback fake.
  platform::Environ azure{{"AZURE_TENANT_ID", KeyVaultFake::TENANT},
                          {"AZURE_CLIENT_ID", "ondrel-server"},
                          {"AZURE_CLIENT_SECRET", kv.client_secret},
                          {"AZURE_AUTHORITY_HOST", kv.url()}};
  // The wrapper gets a factory rather than a client and makes a KeyVaultClient for the vault URL
  // it is handed; every client made here shares one session and the same credential settings.
  auto factory = [session, azure](const std::string& url) {
    return std::make_shared<platform::KeyVaultClient>(
        url, std::make_shared<platform::AzureCredentialChain>(azure, session), session);
  };
  return std::make_shared<AzureKeyVaultWrapper>(kv.url(), kv.name(), factory, env);
}

// One cloud service behind a fake: what the tests need to know about it.
struct Cloud {
  std::string name;
  // Builds a new wrapper over the same fake for a given environment.
  std::function<std::shared_ptr<KeyWrapper>(const platform::Environ&)> wrapper;
  // The full identifier the file's key_id must hold for the key version now current at the fake.
  std::function<std::string()> current_key_id;
  std::function<void()> rotate;
  // Makes the fake answer unwrap requests with the given HTTP status.
  std::function<void(int)> fail_unwrap;
  std::function<int()> unwrap_calls;
  std::function<int()> rejected;  // bad signatures or unauthorised requests
};

class CloudKey : public testing::Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    audit = tmp.path() / "audit";
    // Audit entries go to a directory of this test's own, which tests clear and count.
    env["ONDREL_AUDIT_DIR"] = audit.string();
    // The wrapped key file under the installation's data directory; tests remove its parent to
    // start over.
    wrapped = data / "security" / "master.wrapped.json";
    // A matter with a key file under the installation's master key.
    store().write_bytes("acme", "notes.txt", "privileged", env);
  }

  // Replaces any earlier KMS fake, and the lambdas keep a raw pointer to the new one, so a Cloud
  // from an earlier aws() call must not be used afterwards.
  Cloud aws() {
    kms = std::make_unique<KmsFake>(ca);
    KmsFake* k = kms.get();
    return {"aws-kms",
            [this, k](const platform::Environ& e) { return aws_wrapper(*k, ca, e); },
            [k] { return k->current_arn(); },
            [k] { k->rotate(); },
            [k](int status) { k->fail("Decrypt", status); },
            [k] { return k->calls("Decrypt"); },
            [k] { return k->bad_signatures(); }};
  }
  // Same rule as aws(): each call replaces kv, and only the newest Cloud from here points at a
  // live fake.
  Cloud azure() {
    kv = std::make_unique<KeyVaultFake>(ca);
    KeyVaultFake* v = kv.get();
    return {"azure-kv",
            [this, v](const platform::Environ& e) { return azure_wrapper(*v, ca, e); },
            [v] { return v->url() + "/keys/" + v->name() + "/" + v->current_version(); },
            [v] { v->rotate(); },
            [v](int status) { v->fail("unwrapkey", status); },
            [v] { return v->calls("unwrapkey"); },
            [v] { return v->unauthorized(); }};
  }

  // The installation's master key decoded from the fixture's hex; unwrapped keys are compared
  // against it.
  platform::SecretBytes master() const { return platform::SecretBytes(*platform::hex_decode(master_hex)); }

  // Audit entries of one tool, read with the installation's key.
  int audit_lines(const std::string& tool) {
    // set_key_provider runs first so entries are read with the installation's key, whatever
    // provider a test used in between.
    set_key_provider(provider);
    int n = 0;
    std::error_code ec;
    // The error_code form yields no entries when the audit directory does not exist yet, so the
    // count is zero instead of a throw.
    for (const auto& f : fs::directory_iterator(audit, ec)) {
      if (!is_day_file_name(f.path().filename().string())) continue;
      // An entry without a tool field reads as an empty tool and never matches; each comparison
      // adds 1 or 0.
      for (const platform::Json& e : read_entries(f.path(), env)) n += e.value("tool", "") == tool;
    }
    return n;
  }

  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    // Backups sit next to the wrapped file and share its name followed by .bak-; rfind at position
    // 0 is a prefix test.
    for (const auto& f : fs::directory_iterator(wrapped.parent_path())) {
      if (f.path().filename().string().rfind("master.wrapped.json.bak-", 0) == 0) out.push_back(f.path());
    }
    return out;
  }

  tls_fixture::TestCa ca;
  std::unique_ptr<KmsFake> kms;
  std::unique_ptr<KeyVaultFake> kv;
  fs::path audit, wrapped;
};

TEST_F(CloudKey, MigrateTwiceGivesMigratedThenAlreadyWithOneAuditLine) {
  // Each cloud gets its own fresh fake, and the audit and key directories are removed first so the
  // second cloud starts from nothing.
  for (Cloud cloud : {aws(), azure()}) {
    SCOPED_TRACE(cloud.name);
    fs::remove_all(audit);
    fs::remove_all(wrapped.parent_path());
    KmsKeyProvider target(cloud.wrapper(env), wrapped, env);

    // The first migration takes the key from the keychain provider, verifies it against the acme
    // matter written in SetUp and writes the file with no backup, as no file existed.
    KeyStoreResult first = migrate_from_keychain(target, provider.get(), matters());
    EXPECT_EQ(first.status, "migrated");
    EXPECT_EQ(first.path, wrapped);
    EXPECT_EQ(first.verified_matter, "acme");
    EXPECT_FALSE(first.backup);

    // The file's exact form: keys in order, blanks after separators, no final line feed.
    std::string text = slurp(wrapped);
    // rfind(prefix, 0) == 0 asserts that the text begins with exactly this prefix, including the
    // cloud's current key identifier.
    EXPECT_EQ(text.rfind(R"({"version": 1, "provider": ")" + cloud.name + R"(", "key_id": ")" +
                             cloud.current_key_id() + R"(", "wrapped": ")",
                         0),
              0u)
        << text;
    EXPECT_NE(text.back(), '\n');
    platform::Json doc = *platform::parse_json(text);
    // The wrapped field must decode as base64, and created must end in Z.
    EXPECT_TRUE(platform::b64decode(doc["wrapped"].get<std::string>()));
    EXPECT_EQ(doc["created"].get<std::string>().back(), 'Z');
    // The file is readable only by its owner and the directory enterable only by its owner.
    EXPECT_EQ(mode_of(wrapped), 0600u);
    EXPECT_EQ(mode_of(wrapped.parent_path()), 0700u);

    // A second migration finds the same key already wrapped: status already, and the audit still
    // holds one key_migrate entry.
    KeyStoreResult second = migrate_from_keychain(target, provider.get(), matters());
    EXPECT_EQ(second.status, "already");
    EXPECT_EQ(audit_lines("key_migrate"), 1);

    // A fresh provider unwraps the file through the service to the same key.
    KmsKeyProvider fresh(cloud.wrapper(env), wrapped, env);
    auto key = fresh.get_master_key(false);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->equals(master()));
    EXPECT_EQ(fresh.provider_name(), cloud.name);
    // No request reached the fake with a bad signature or without authorisation during the whole
    // round.
    EXPECT_EQ(cloud.rejected(), 0);
  }
}

TEST_F(CloudKey, AnUnwrapAnswering500IsKeyUnavailableAndLeavesTheFileUnchanged) {
  Cloud cloud = aws();
  KmsKeyProvider target(cloud.wrapper(env), wrapped, env);
  migrate_from_keychain(target, provider.get(), matters());
  std::string before = slurp(wrapped);

  // From here every Decrypt the fake receives is answered with 500.
  cloud.fail_unwrap(500);
  // A new provider, so no key held in target's memory can answer and the unwrap must go to the
  // failing service.
  auto down = std::make_shared<KmsKeyProvider>(cloud.wrapper(env), wrapped, env);
  // The status reports the key as unavailable rather than throwing.
  EncryptionStatus s = encryption_status(down, env);
  EXPECT_EQ(s.reason, "key_unavailable");
  EXPECT_FALSE(s.enabled);
  try {
    down->get_master_key(false);
    ADD_FAILURE() << "a key came back from a failing service";
  } catch (const DecryptionError& e) {
    EXPECT_EQ(e.reason(), "cloud_unwrap_failed");
    EXPECT_NE(std::string(e.what()).find("cloud key service"), std::string::npos);
  }
  // A rewrap needs the unwrapped key first, so it fails too and must write nothing: same bytes and
  // no backup.
  EXPECT_THROW(rewrap(*down), DecryptionError);
  EXPECT_EQ(slurp(wrapped), before);
  EXPECT_TRUE(backups().empty());
}

TEST_F(CloudKey, RewrapAfterARotationWritesTheNewIdentifierAndKeepsTheOldFileAsBackup) {
  for (Cloud cloud : {aws(), azure()}) {
    SCOPED_TRACE(cloud.name);
    fs::remove_all(audit);
    fs::remove_all(wrapped.parent_path());
    KmsKeyProvider target(cloud.wrapper(env), wrapped, env);
    migrate_from_keychain(target, provider.get(), matters());
    std::string old_id = cloud.current_key_id();
    std::string old_file = slurp(wrapped);

    // Rotation makes a new key version current at the fake, while the file still names the old
    // one.
    cloud.rotate();
    ASSERT_NE(cloud.current_key_id(), old_id);
    // The result carries both identifiers, and the old file is kept beside the new one as a backup
    // with the same bytes and mode.
    RewrapResult r = rewrap(target);
    EXPECT_EQ(r.old_key_id, old_id);
    EXPECT_EQ(r.new_key_id, cloud.current_key_id());
    ASSERT_TRUE(r.backup);
    EXPECT_EQ(r.backup->parent_path(), wrapped.parent_path());
    EXPECT_EQ(slurp(*r.backup), old_file);
    EXPECT_EQ(mode_of(*r.backup), 0600u);
    EXPECT_EQ(platform::parse_json(slurp(wrapped))->value("key_id", ""), cloud.current_key_id());

    // A fresh provider proves that the new file opens to the same master key through the rotated
    // key.
    KmsKeyProvider fresh(cloud.wrapper(env), wrapped, env);
    EXPECT_TRUE(fresh.get_master_key(false)->equals(master()));
    EXPECT_EQ(audit_lines("key_rewrap"), 1);
    EXPECT_EQ(cloud.rejected(), 0);
  }
}

TEST_F(CloudKey, AFileNamingAnotherHostOrAccountIsRefusedBeforeAnyRequest) {
  // A second loopback listener that counts connections; any request sent to it would show in
  // hits().
  CountingListener elsewhere(ca);
  Cloud azure_cloud = azure();
  Cloud aws_cloud = aws();
  struct Case {
    Cloud* cloud;
    std::function<std::string(const std::string&)> tamper;
    const char* what;
  };
  // Each case rewrites the key_id of a valid file to name a place other than the fake's own key.
  std::vector<Case> cases = {
      {&azure_cloud,
       [&](const std::string& id) { return elsewhere.url() + id.substr(id.find("/keys/")); },
       "another vault"},
      {&azure_cloud,
       [](const std::string& id) { return id.substr(0, id.find("/keys/")) + "/keys/other/1234"; },
       "another key of the vault"},
      {&azure_cloud,
       [&](const std::string& id) {
         return "https://evil@" + elsewhere.url().substr(8) + id.substr(id.find("/keys/"));
       },
       "a vault hidden behind a user part"},
      {&azure_cloud,
       [](const std::string& id) { return id.substr(0, id.rfind('/')); },
       "no version"},
      {&aws_cloud,
       [](const std::string& id) {
         // Keeps the key's own id segment but puts another account number into the ARN.
         return "arn:aws:kms:eu-west-1:999999999999:key" + id.substr(id.rfind('/'));
       },
       "another account"},
      {&aws_cloud,
       [](const std::string& id) {
         std::string s = id;
         // 9 is the length of eu-west-1, so this case relies on the fake's ARN naming that region.
         return s.replace(s.find("eu-west-1"), 9, "us-east-1");
       },
       "another region"},
      {&aws_cloud, [](const std::string& id) { return id.substr(0, id.find(":key/")) + ":alias/x"; },
       "an alias"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cloud->name) + ": " + c.what);
    // Each case starts from a freshly migrated file, so only the tampered key_id differs.
    fs::remove_all(wrapped.parent_path());
    KmsKeyProvider target(c.cloud->wrapper(env), wrapped, env);
    migrate_from_keychain(target, provider.get(), matters());
    // The ordered parse keeps the field order when the document is written back.
    platform::OrderedJson doc = *platform::parse_ordered_json(slurp(wrapped));
    doc["key_id"] = c.tamper(doc["key_id"].get<std::string>());
    spit(wrapped, platform::dump_json(doc));

    // The unwrap count taken before and after shows that the refusal happens without any request
    // to the fake.
    int unwraps = c.cloud->unwrap_calls();
    KmsKeyProvider fresh(c.cloud->wrapper(env), wrapped, env);
    EXPECT_EQ(reason_of([&] { fresh.get_master_key(false); }), "foreign_key_id");
    EXPECT_EQ(c.cloud->unwrap_calls(), unwraps);
    // Rewrap and status do not follow the file either.
    EXPECT_EQ(reason_of([&] { rewrap(fresh); }), "foreign_key_id");
  }
  // No case sent anything to the other host either.
  EXPECT_EQ(elsewhere.hits(), 0);
}

TEST_F(CloudKey, TheProviderReadsTheFileAgainWhenItWasReplacedOrRemoved) {
  Cloud cloud = aws();
  auto wrapper = cloud.wrapper(env);
  KmsKeyProvider serving(wrapper, wrapped, env);
  migrate_from_keychain(serving, provider.get(), matters());
  ASSERT_TRUE(serving.get_master_key(false)->equals(master()));
  // With the file unchanged, a second call must not reach the fake.
  int unwraps = cloud.unwrap_calls();
  serving.get_master_key(false);
  EXPECT_EQ(cloud.unwrap_calls(), unwraps) << "an unchanged file is served from memory";

  // IT restores another key (no matters to check it against) with another provider instance.
  fs::remove_all(matters());
  platform::SecretBytes other = platform::random_secret(32);
  // admin shares the wrapper but is a separate provider, so serving can learn of the new key only
  // from the file.
  KmsKeyProvider admin(wrapper, wrapped, env);
  EXPECT_EQ(restore_into(admin, other, matters(), true).status, "restored");
  // serving picks up the replaced file without being rebuilt.
  EXPECT_TRUE(serving.get_master_key(false)->equals(other));

  // With the file gone, serving returns no key rather than the one it held.
  fs::remove(wrapped);
  EXPECT_FALSE(serving.get_master_key(false));
}

TEST_F(CloudKey, NoMasterKeyIsCreatedWhileKeyFilesExist) {
  Cloud cloud = aws();
  // Creation is allowed in this scope, yet the acme key file from SetUp must still block it: no
  // file is written and no Encrypt call is made.
  AllowMasterKeyCreation scope;
  KmsKeyProvider guarded(cloud.wrapper(env), wrapped, env);
  EXPECT_EQ(reason_of([&] { guarded.get_master_key(true); }), "master_key_missing");
  EXPECT_FALSE(fs::exists(wrapped));
  EXPECT_EQ(kms->calls("Encrypt"), 0);

  // Without any key file a key is made, published once and read back by everyone.
  fs::remove_all(matters());
  KmsKeyProvider first(cloud.wrapper(env), wrapped, env);
  auto made = first.get_master_key(true);
  ASSERT_TRUE(made);
  // second finds the file that first published and unwraps it instead of making its own key, so
  // Encrypt stays at one call.
  KmsKeyProvider second(cloud.wrapper(env), wrapped, env);
  EXPECT_TRUE(second.get_master_key(true)->equals(*made));
  EXPECT_EQ(kms->calls("Encrypt"), 1);
}

TEST_F(CloudKey, RestoreChecksTheKeyAgainstTheDataAndReplacesOnlyWithOverwrite) {
  Cloud cloud = azure();
  KmsKeyProvider target(cloud.wrapper(env), wrapped, env);
  platform::SecretBytes stranger = platform::random_secret(32);

  // A key that does not open the first matter is refused before anything is written.
  EXPECT_EQ(reason_of([&] { restore_into(target, stranger, matters()); }), "not_verified");
  EXPECT_FALSE(fs::exists(wrapped));

  EXPECT_EQ(restore_into(target, master(), matters()).status, "restored");
  // Restoring the same key again changes nothing and reports already.
  EXPECT_EQ(restore_into(target, master(), matters()).status, "already");
  std::string before = slurp(wrapped);

  // Another key over it: refused without overwrite; with it, a backup of the old file is kept.
  EXPECT_EQ(reason_of([&] { restore_into(target, stranger, std::nullopt); }), "different_key");
  EXPECT_EQ(slurp(wrapped), before);
  KeyStoreResult replaced = restore_into(target, stranger, std::nullopt, true);
  EXPECT_EQ(replaced.status, "restored");
  ASSERT_TRUE(replaced.backup);
  EXPECT_EQ(slurp(*replaced.backup), before);
  EXPECT_TRUE(target.get_master_key(false)->equals(stranger));
  // Two key_restore entries, from the first restore and the overwrite; the already and refused
  // calls add none.
  EXPECT_EQ(audit_lines("key_restore"), 2);
  // A key one byte short of 32 is refused by its length.
  EXPECT_EQ(reason_of([&] { restore_into(target, platform::random_secret(31)); }),
            "bad_key_length");
}

TEST_F(CloudKey, AWrapperReadsOnlyItsOwnKindOfFile) {
  Cloud azure_cloud = azure();
  Cloud aws_cloud = aws();
  KmsKeyProvider az(azure_cloud.wrapper(env), wrapped, env);
  migrate_from_keychain(az, provider.get(), matters());
  // An aws-kms wrapper given a file written for azure-kv refuses it by its provider field.
  KmsKeyProvider other(aws_cloud.wrapper(env), wrapped, env);
  EXPECT_EQ(reason_of([&] { other.get_master_key(false); }), "wrapped_file_provider");

  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"not json", "wrapped_file_corrupted"},
      {"[1]", "wrapped_file_corrupted"},
      {R"({"version": 2, "provider": "azure-kv", "key_id": "k", "wrapped": "AA=="})", "wrapped_file_version"},
      {R"({"version": true, "provider": "azure-kv", "key_id": "k", "wrapped": "AA=="})", "wrapped_file_version"},
      {R"({"version": 1, "provider": "azure-kv", "key_id": "", "wrapped": "AA=="})", "wrapped_file_incomplete"},
      {R"({"version": 1, "provider": "azure-kv", "key_id": "k", "wrapped": "A*=="})", "wrapped_file_invalid"},
  };
  // Malformed texts map to reasons: not JSON or not an object, a wrong or non-numeric version, an
  // empty key_id, and an undecodable wrapped value.
  for (const auto& c : cases) {
    spit(wrapped, c.text);
    KmsKeyProvider p(azure_cloud.wrapper(env), wrapped, env);
    EXPECT_EQ(reason_of([&] { p.get_master_key(false); }), c.reason) << c.text;
  }
}

TEST_F(CloudKey, SettingsFromTheEnvironmentAreCheckedBeforeUse) {
  struct Case {
    platform::Environ vars;
    std::string message;
  };
  std::vector<Case> cases = {
      {{{"ONDREL_KEY_PROVIDER", "azure-kv"}, {"ONDREL_KMS_KEY_ID", "k"}},
       "ONDREL_KEY_VAULT_URL must be set for Azure Key Vault backend"},
      {{{"ONDREL_KEY_PROVIDER", " Azure-KV "}, {"ONDREL_KEY_VAULT_URL", "https://v.vault.azure.net"}},
       "ONDREL_KMS_KEY_ID must be set for Azure Key Vault backend"},
      {{{"ONDREL_KEY_PROVIDER", "azure-kv"}, {"ONDREL_KEY_VAULT_URL", "http://v.vault.azure.net"},
        {"ONDREL_KMS_KEY_ID", "k"}},
       "Azure Key Vault URL must use HTTPS"},
      {{{"ONDREL_KEY_PROVIDER", "azure-kv"}, {"ONDREL_KEY_VAULT_URL", "https://v.vault.azure.net/x"},
        {"ONDREL_KMS_KEY_ID", "k"}},
       "ONDREL_KEY_VAULT_URL must be the vault's https address, such as https://name.vault.azure.net."},
      {{{"ONDREL_KEY_PROVIDER", "aws-kms"}, {"ONDREL_KMS_KEY_ID", "alias/x"}},
       "ONDREL_AWS_REGION must be set for AWS KMS backend"},
      {{{"ONDREL_KEY_PROVIDER", "aws-kms"}, {"ONDREL_AWS_REGION", "eu-west-1"}},
       "ONDREL_KMS_KEY_ID must be set for AWS KMS backend"},
      {{{"ONDREL_KEY_PROVIDER", "aws-kms"}, {"ONDREL_AWS_REGION", "eu-west-1.evil.example/"},
        {"ONDREL_KMS_KEY_ID", "alias/x"}},
       "ONDREL_AWS_REGION is not a valid AWS region name (for example eu-west-1)."},
      {{{"ONDREL_KEY_PROVIDER", "gcp-kms"}}, "Unknown key provider: gcp-kms"},
  };
  // Each case adds its variables to the fixture's environment and expects key_provider_from_env to
  // fail with exactly this message; the second case shows that " Azure-KV " is trimmed and matched
  // ignoring case.
  for (const Case& c : cases) {
    platform::Environ e = env;
    e.insert(c.vars.begin(), c.vars.end());
    EXPECT_EQ(testing::message_of([&] { key_provider_from_env(e); }), c.message);
  }
  platform::Environ good = env;
  // The upper-case name is accepted and reported as aws-kms.
  good["ONDREL_KEY_PROVIDER"] = "AWS-KMS";
  good["ONDREL_AWS_REGION"] = "eu-west-1";
  good["ONDREL_KMS_KEY_ID"] = "alias/x";
  auto p = key_provider_from_env(good);
  EXPECT_EQ(p->provider_name(), "aws-kms");
  // Without ONDREL_WRAPPED_KEY_PATH the file defaults to master.wrapped.json under data/security.
  EXPECT_EQ(as_cloud(p)->wrapped_key_file(), data / "security" / "master.wrapped.json");
  // A leading ~ is expanded to the home directory, which the expectation places under the test's
  // temporary directory.
  good["ONDREL_WRAPPED_KEY_PATH"] = "~/keys/w.json";
  EXPECT_EQ(as_cloud(key_provider_from_env(good))->wrapped_key_file(),
            tmp.path() / "home" / "keys" / "w.json");
  // status names the provider and reports that no wrapped file exists yet.
  CloudKeyStatus st = status(good);
  EXPECT_EQ(st.provider, "aws-kms");
  EXPECT_EQ(st.exists, false);
  // The keychain provider is also matched ignoring case and has no wrapped file path.
  good["ONDREL_KEY_PROVIDER"] = "KEYCHAIN";
  EXPECT_EQ(key_provider_from_env(good)->provider_name(), "keychain");
  EXPECT_EQ(status(good).provider, "keychain");
  EXPECT_FALSE(status(good).path);
}

TEST_F(CloudKey, AWriterKilledDuringRewrapNeverLeavesTheFileMissingOrEmpty) {
  Cloud cloud = aws();
  {
    // The file is written once by a provider that is destroyed before any fork.
    KmsKeyProvider target(cloud.wrapper(env), wrapped, env);
    migrate_from_keychain(target, provider.get(), matters());
  }
  // Six rounds, each stopping the writer at a later point in its work.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Counted before the fork: the wait below targets decrypts + 2 + round, so round 0 stops after
    // the child's second Decrypt and round 5 after its seventh.
    int decrypts = kms->calls("Decrypt");
    pid_t child = fork_child([&] {
      // Everything the child talks through is its own, made after the fork.
      KmsKeyProvider writer(aws_wrapper(*kms, ca, env), wrapped, env);
      // The child rewraps without end; only the kill stops it, so the return below is never
      // reached.
      for (;;) {
        try {
          rewrap(writer);
        } catch (...) {
          // A second rewrap in the same second is refused (its backup exists): go again.
        }
      }
      return 0;
    });
    ASSERT_GT(child, 0);
    // Stop the child right after one of its unwraps has been answered, which is when it goes on
    // to write files; a later unwrap each round.
    ASSERT_TRUE(kms->wait_calls("Decrypt", decrypts + 2 + round, std::chrono::seconds(120)));
    ::kill(child, SIGKILL);
    // 128 + SIGKILL is the status wait_child reports for a child ended by that signal.
    EXPECT_EQ(wait_child(child), 128 + SIGKILL);

    // Whenever the kill struck, the file must exist, be non-empty and still unwrap to the master
    // key.
    ASSERT_TRUE(fs::exists(wrapped));
    std::string text = slurp(wrapped);
    ASSERT_FALSE(text.empty());
    KmsKeyProvider reader(cloud.wrapper(env), wrapped, env);
    auto key = reader.get_master_key(false);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->equals(master()));
  }
  // Every request in all rounds, the children's included, carried a valid signature.
  EXPECT_EQ(kms->bad_signatures(), 0);
}

}  // namespace
}  // namespace ondrel::security
