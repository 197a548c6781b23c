// The master key kept on disk only in wrapped form: a small JSON file holding the 32-byte
// master key encrypted by a key in AWS KMS or Azure Key Vault, so that the file alone opens
// nothing. This module supplies the wrappers (AwsKmsWrapper, AzureKeyVaultWrapper), the
// provider over the wrapped file (KmsKeyProvider), the provider the environment selects for a
// cloud kind (make_kms_key_provider), and what IT runs on it: migrate from the keychain,
// restore into the file, re-wrap after the cloud key was rotated, and status.
//
// A wrapped file is trusted only as far as its key identifier names the configured key: for
// Azure exactly "{vault URL}/keys/{key name}/{version}" of the configured vault and name, for
// AWS a key ARN in the configured region and account. Anything else is refused before a request
// is made, so a bearer token never travels to a host the file names.
//
// Every change is verified by unwrapping it again through the service and recorded in the audit
// log before it is made; a failure of the service never changes the file; a replacement keeps a
// timestamped backup; publication of a new file is by hard link and replacement by atomic
// rename, so the file is never missing or empty.
//
// Messages hold no key material and no client data; KeyProviderError texts that IT reads may
// name the wrapped file's path. Threads: a KmsKeyProvider may be shared; a mutex guards its
// key in memory (held across the unwrap so that one process unwraps once). The operations that
// store a key (migrate, restore, rewrap) swap the matter I/O adapter's key provider while they
// record the change, so they are meant for the command-line tools, not a serving process.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ondrel/security/key_providers.h"
#include "ondrel/security/matter_store.h"
#include "platform/aws_kms.h"
#include "platform/azure_keyvault.h"
#include "platform/crypto.h"
#include "platform/environ.h"

namespace ondrel::security {

namespace fs = std::filesystem;

inline constexpr int RECORD_VERSION = 1;
inline constexpr std::string_view AZURE_ALGORITHM = "RSA-OAEP-256";
inline constexpr std::string_view ENV_KMS_KEY_ID = "ONDREL_KMS_KEY_ID";
inline constexpr std::string_view ENV_KEY_VAULT_URL = "ONDREL_KEY_VAULT_URL";
inline constexpr std::string_view ENV_AWS_REGION = "ONDREL_AWS_REGION";
inline constexpr std::string_view ENV_WRAPPED_KEY_PATH = "ONDREL_WRAPPED_KEY_PATH";
inline constexpr std::string_view WRAPPED_FILE_NAME = "master.wrapped.json";

// The AWS encryption context: the same two fixed entries on every wrap and unwrap.
const platform::EncryptionContext& aws_encryption_context();

// ONDREL_WRAPPED_KEY_PATH ("~" expanded), else the data root's "security/master.wrapped.json".
fs::path wrapped_key_path(const platform::Environ& env = platform::process_environ());

struct WrappedKey {
  std::string key_id;   // as the service returned it
  std::string wrapped;  // raw bytes
};

// Wraps and unwraps the master key with one configured cloud key.
class KeyWrapper {
 public:
  virtual ~KeyWrapper() = default;
  virtual std::string name() const = 0;  // "aws-kms" or "azure-kv"
  // Throws the service client's error (platform::KmsError, KeyVaultError, ...) or
  // KeyProviderError "foreign_key_id" when the service names a key that is not the configured
  // one's.
  virtual WrappedKey wrap(const platform::SecretBytes& key) = 0;
  virtual platform::SecretBytes unwrap(const std::string& key_id, std::string_view wrapped) = 0;
  // Whether a stored identifier names the configured key (see the header comment). Makes no
  // request to any host the identifier names.
  virtual bool accepts_key_id(const std::string& key_id) = 0;
};

class AwsKmsWrapper : public KeyWrapper {
 public:
  // `client` defaults to a KmsClient for the region with the AWS credential chain of `env`,
  // made on first use. Throws KeyProviderError "invalid_region" for a malformed region.
  AwsKmsWrapper(std::string region, std::string key_id,
                std::shared_ptr<platform::KmsClient> client = nullptr,
                platform::Environ env = platform::process_environ());
  std::string name() const override { return std::string(KIND_AWS_KMS); }
  WrappedKey wrap(const platform::SecretBytes& key) override;
  platform::SecretBytes unwrap(const std::string& key_id, std::string_view wrapped) override;
  bool accepts_key_id(const std::string& key_id) override;

 private:
  platform::KmsClient& client();
  // The configured key's account: from its ARN, else as KMS describes the key.
  std::string account();

  std::string region_;
  std::string key_id_;
  platform::Environ env_;
  std::mutex mu_;
  std::shared_ptr<platform::KmsClient> client_;
  std::optional<std::string> account_;
};

class AzureKeyVaultWrapper : public KeyWrapper {
 public:
  using ClientFactory =
      std::function<std::shared_ptr<platform::KeyVaultClient>(const std::string& vault_url)>;
  // The vault URL must be "https://host[:port]" (a trailing "/" is removed) and the key name a
  // Key Vault key name; else KeyProviderError. `factory` defaults to a client with the Azure
  // credential chain of `env`, made once per wrapper.
  AzureKeyVaultWrapper(std::string vault_url, std::string key_name, ClientFactory factory = nullptr,
                       platform::Environ env = platform::process_environ());
  std::string name() const override { return std::string(KIND_AZURE_KV); }
  WrappedKey wrap(const platform::SecretBytes& key) override;
  platform::SecretBytes unwrap(const std::string& key_id, std::string_view wrapped) override;
  bool accepts_key_id(const std::string& key_id) override;
  const std::string& vault_url() const { return vault_url_; }

 private:
  platform::KeyVaultClient& client();

  std::string vault_url_;
  std::string key_name_;
  ClientFactory factory_;
  platform::Environ env_;
  std::mutex mu_;
  std::shared_ptr<platform::KeyVaultClient> client_;
};

// The fields of a wrapped key file, read without unwrapping.
struct WrappedRecord {
  std::optional<int64_t> version;
  std::string provider;
  std::string key_id;
  std::string wrapped_b64;
  std::optional<std::string> created;
};
// Throws DecryptionError "wrapped_file_corrupted" for a file that cannot be read or is not a
// JSON object; fields that are missing or of another type are left empty. std::nullopt when the
// file is missing.
std::optional<WrappedRecord> read_wrapped_record(const fs::path& path);

class KmsKeyProvider : public CloudKeyProvider {
 public:
  // Without `path` the file's path is worked out from `env` at each use. `existing` lists this
  // installation's key files for the creation check (default: the adapter's, for `env`).
  explicit KmsKeyProvider(std::shared_ptr<KeyWrapper> wrapper,
                          std::optional<fs::path> path = std::nullopt,
                          platform::Environ env = platform::process_environ(),
                          ExistingKeyFiles existing = nullptr);
  ~KmsKeyProvider() override;
  KmsKeyProvider(const KmsKeyProvider&) = delete;
  KmsKeyProvider& operator=(const KmsKeyProvider&) = delete;

  // The key in memory while the file is the one it came from; the file is read again when it
  // was replaced, and a missing file means no key.
  std::optional<platform::SecretBytes> get_master_key(bool create) override;
  std::string provider_name() const override { return wrapper_->name(); }
  fs::path wrapped_key_file() const override;
  KeyStoreResult restore_into(const platform::SecretBytes& key,
                              const std::optional<fs::path>& matters_root,
                              bool overwrite) override;

  // Writes a given key (wrapped, then unwrapped again to check). Returns the backup's path
  // when replacing.
  std::optional<fs::path> store_key(const platform::SecretBytes& key, bool replace = false);
  // Drops the key held in memory.
  void forget();
  const std::shared_ptr<KeyWrapper>& wrapper() const { return wrapper_; }
  const platform::Environ& env() const { return env_; }

 private:
  struct Held;
  platform::SecretBytes unwrap_record(const WrappedRecord& record);
  WrappedKey wrap_checked(const platform::SecretBytes& key, bool creating);
  void remember(const platform::SecretBytes& key, const fs::path& path);

  std::shared_ptr<KeyWrapper> wrapper_;
  std::optional<fs::path> path_;
  platform::Environ env_;
  ExistingKeyFiles existing_;
  std::mutex mu_;
  std::unique_ptr<Held> held_;
};

// Takes the master key from `source` (default: the keychain provider of `target`'s
// environment) and stores it verified into the target's file ("key_migrate"). Status
// "already" or "migrated". The keychain copy is left in place.
KeyStoreResult migrate_from_keychain(KmsKeyProvider& target, KeyProvider* source = nullptr,
                                     const std::optional<fs::path>& matters_root = std::nullopt);
// Stores a given key verified into the target's file ("key_restore"). Status "already",
// "restored".
KeyStoreResult restore_into(KmsKeyProvider& target, const platform::SecretBytes& key,
                            const std::optional<fs::path>& matters_root = std::nullopt,
                            bool overwrite = false);

struct RewrapResult {
  std::string old_key_id;
  std::string new_key_id;
  std::optional<fs::path> backup;
};
// Wraps the current master key again with the cloud key's current version.
RewrapResult rewrap(KmsKeyProvider& provider);

struct CloudKeyStatus {
  std::string provider;
  std::optional<fs::path> path;
  std::optional<bool> exists;
  std::optional<std::string> key_id;
  std::optional<std::string> created;
};
// For display; builds the provider from the environment (its errors propagate).
CloudKeyStatus status(const platform::Environ& env = platform::process_environ());

}  // namespace ondrel::security
