// Choosing the key provider from the environment, the rule that no provider mints a master key
// over existing data, and the encryption status as an installation is set up.
#include "ondrel/security/key_providers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ondrel/security/matter_io.h"
#include "ondrel/security/recovery_kit.h"
#include "platform/keychain.h"
#include "security_fixture.h"

namespace ondrel::security {
namespace {

using testing::message_of;
using testing::reason_of;

TEST(KeyProviderKind, TrimmedLowerCasedAndKeychainByDefault) {
  // Each pair maps a raw ONDREL_KEY_PROVIDER value to the expected kind. Unset, empty and blank
  // values fall back to keychain. Other values are trimmed and lower-cased, so " AWS-KMS " gives
  // aws-kms. An unknown kind such as gcp-kms comes back as written, because refusing it is left to
  // key_provider_from_env.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "keychain"}, {"", "keychain"},         {"  ", "keychain"},
      {"KEYCHAIN", "keychain"},   {" AWS-KMS ", "aws-kms"}, {"Azure-KV", "azure-kv"},
      {"gcp-kms", "gcp-kms"}};
  for (const auto& [value, kind] : cases) {
    platform::Environ env;
    // Only a present optional sets the variable, so the nullopt case tests a truly unset variable
    // rather than an empty one.
    if (value) env["ONDREL_KEY_PROVIDER"] = *value;
    // The streamed value names the failing case; value_or prints a placeholder for the unset one.
    EXPECT_EQ(provider_kind(env), kind) << value.value_or("<unset>");
  }
  // is_cloud_kind is only given kinds that are already normalised, as provider_kind returns them.
  EXPECT_TRUE(is_cloud_kind("aws-kms"));
  EXPECT_TRUE(is_cloud_kind("azure-kv"));
  EXPECT_FALSE(is_cloud_kind("keychain"));
}

// Each test gets its own temporary data, log and home roots through env, so key files and keychain
// entry names from one test never reach another.
class Providers : public ::testing::Test {
 protected:
  void SetUp() override {
    data = tmp.path() / "data";
    env = {{"ONDREL_DATA_ROOT", data.string()},
           {"ONDREL_LOG_ROOT", (tmp.path() / "logs").string()},
           {"HOME", (tmp.path() / "home").string()}};
  }
  // Clears the process-wide cloud factory, so a fake installed by one test cannot answer
  // key_provider_from_env in the next.
  void TearDown() override { set_cloud_key_provider_factory(nullptr); }
  TempDir tmp;
  fs::path data;
  platform::Environ env;
};

TEST_F(Providers, TheEnvironmentPicksTheKeychainOrRefusesClearly) {
  env["ONDREL_KEY_PROVIDER"] = " KeyChain ";
  // Mixed-case, padded input still selects the keychain, because key_provider_from_env normalises
  // the kind the same way provider_kind does.
  std::shared_ptr<KeyProvider> p = key_provider_from_env(env);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->provider_name(), "keychain");
  // as_cloud returns empty for a provider that is not a cloud provider, which is how callers tell
  // the two apart.
  EXPECT_FALSE(as_cloud(p));

  env["ONDREL_KEY_PROVIDER"] = "gcp-kms";
  // message_of runs the lambda and returns the thrown message, so the exact text shown to the user
  // is pinned.
  EXPECT_EQ(message_of([&] { key_provider_from_env(env); }), "Unknown key provider: gcp-kms");
  EXPECT_THROW(key_provider_from_env(env), KeyProviderError);

  // A cloud kind whose settings are missing is a configuration error, never a keychain.
  for (const char* kind : {"aws-kms", "azure-kv"}) {
    // With no factory installed and no cloud settings in env, each cloud kind must throw rather
    // than fall back to the keychain.
    env["ONDREL_KEY_PROVIDER"] = kind;
    EXPECT_THROW(key_provider_from_env(env), KeyProviderError) << kind;
  }
}

TEST_F(Providers, ACloudProviderIsFoundBehindTheInterface) {
  // A minimal cloud provider: it never yields a key and its restore does nothing. Only its name
  // and wrapped-key path are observed.
  class Fake : public CloudKeyProvider {
   public:
    std::optional<platform::SecretBytes> get_master_key(bool) override { return std::nullopt; }
    std::string provider_name() const override { return "azure-kv"; }
    fs::path wrapped_key_file() const override { return "/w.json"; }
    KeyStoreResult restore_into(const platform::SecretBytes&, const std::optional<fs::path>&,
                                bool) override {
      return {};
    }
  };
  // The factory receives the kind and the environment; this one ignores both, so any cloud kind
  // maps to the fake.
  set_cloud_key_provider_factory(
      [](const std::string&, const platform::Environ&) { return std::make_shared<Fake>(); });
  env["ONDREL_KEY_PROVIDER"] = "azure-kv";
  // as_cloud on the returned base pointer recovers the cloud interface, showing that the factory's
  // object comes back through key_provider_from_env.
  std::shared_ptr<CloudKeyProvider> cloud = as_cloud(key_provider_from_env(env));
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->wrapped_key_file(), fs::path("/w.json"));
  // A static provider is not a cloud provider even when it holds no key.
  EXPECT_FALSE(as_cloud(std::make_shared<StaticKeyProvider>(std::nullopt)));
}

TEST_F(Providers, NoMasterKeyIsMadeWhileKeyFilesExist) {
  // The in-memory keychain counts writes, so the test can show that a refused creation stored
  // nothing.
  auto keychain = std::make_shared<platform::MemoryKeychain>();
  // An explicit entry name, with and without data already sealed under some other key.
  KeyringKeyProvider named(std::string(KEYRING_SERVICE), std::string("named-entry"), keychain, env);
  // Creation is permitted for the whole test, so the refusals below come from the existing-data
  // rule alone and not from a missing scope.
  AllowMasterKeyCreation scope;
  // The store seals under a random key unrelated to the keychain, so its key file stands for data
  // sealed under some other master key.
  MatterStore store(data / "matters",
                    std::make_shared<StaticKeyProvider>(platform::random_secret(32)), true,
                    "matters", nullptr, env);
  store.write_bytes("acme", "a.txt", "x", env);
  // One file in one matter yields exactly one key file, which is the data the rule must detect.
  ASSERT_EQ(existing_key_files(5, env).size(), 1u);

  // The provider and the standalone check both refuse with the same reason while that key file
  // exists.
  EXPECT_EQ(reason_of([&] { named.get_master_key(true); }), "master_key_missing");
  EXPECT_EQ(reason_of([&] { refuse_master_key_creation_over_data(env); }), "master_key_missing");
  EXPECT_EQ(keychain->writes(), 0u);

  store.shred_matter("acme");
  // Once the only matter is shredded no key files remain. The check then passes, and the provider
  // mints and stores one 32-byte key.
  EXPECT_NO_THROW(refuse_master_key_creation_over_data(env));
  std::optional<platform::SecretBytes> made = named.get_master_key(true);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size(), 32u);
  EXPECT_EQ(keychain->writes(), 1u);
}

// Walks an installation through set-up: encryption requested with the api backend, then the kit is
// created and acknowledged, the key is lost, and the key is restored.
TEST_F(Providers, EncryptionStatusFollowsTheRecoveryKit) {
  const fs::path kit = data / "security" / "recovery-kit.json";
  env["ONDREL_MATTER_ENCRYPTION"] = "1";
  env["ONDREL_LLM_BACKEND"] = "api";
  auto keychain = std::make_shared<platform::MemoryKeychain>();
  auto provider = std::make_shared<KeyringKeyProvider>(std::string(KEYRING_SERVICE), std::nullopt,
                                                       keychain, env);
  // One-time warnings are process-wide; clearing them keeps earlier tests from changing what this
  // one sees.
  reset_one_time_warnings();

  // With no explicit kit path, the kit lives in the security folder under the data root.
  EXPECT_EQ(kit_path(env), kit);
  EXPECT_EQ(encryption_status(provider, env).reason, "kit_missing");
  // Creating the kit returns the recovery code that restore_master_key needs later. The status
  // still waits for acknowledgement.
  std::string code = create_recovery_kit(*provider, kit);
  EXPECT_EQ(encryption_status(provider, env).reason, "kit_not_acknowledged");
  mark_acknowledged(kit);
  EncryptionStatus ok = encryption_status(provider, env);
  EXPECT_EQ(ok.reason, "ok");
  EXPECT_TRUE(ok.enabled);
  EXPECT_EQ(ok.kit_path, kit.string());

  // The keychain loses the key: the status says so until the kit restores it.
  keychain->remove("ondrel", provider->entry_name());
  // Removing only the keychain entry leaves the kit in place, so the status reports the missing
  // key rather than a missing kit.
  EXPECT_EQ(encryption_status(provider, env).reason, "key_unavailable");
  // The restore options carry the same keychain and environment, so the key is written back where
  // the provider will look for it.
  RestoreOptions o;
  o.keychain = keychain;
  o.env = env;
  restore_master_key(code, kit, std::move(o));
  EXPECT_EQ(encryption_status(provider, env).reason, "ok");
}

}  // namespace
}  // namespace ondrel::security
