// Which key provider holds the installation's master key, and the rules every provider shares.
//
// The KeyProvider interface, the keychain provider and the fixed-key provider live with the
// matter store (matter_store.h), which takes its default provider from key_provider_from_env.
// This module adds what sits above them:
//   - the provider kind named by ONDREL_KEY_PROVIDER ("keychain", "aws-kms", "azure-kv");
//   - CloudKeyProvider, the interface of a provider whose master key lives in a file wrapped by
//     a cloud key service, so that the recovery kit can restore into it without knowing which
//     service it is;
//   - make_kms_key_provider, the hook through which the cloud key module builds its provider
//     from the environment (defined in cloud_key.cpp);
//   - refuse_master_key_creation_over_data, the check every provider runs before it creates a
//     master key: a new key is never made while this installation holds key files, because it
//     would open none of them.
//
// Messages never hold a path, an entry name or key material, except KeyProviderError texts
// that the command-line tools show to IT, which may name the wrapped key file's path.
// Threads: every function here is safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ondrel/security/matter_store.h"
#include "platform/crypto.h"
#include "platform/environ.h"
#include "platform/error.h"

namespace ondrel::security {

namespace fs = std::filesystem;

inline constexpr std::string_view KIND_KEYCHAIN = "keychain";
inline constexpr std::string_view KIND_AWS_KMS = "aws-kms";
inline constexpr std::string_view KIND_AZURE_KV = "azure-kv";

// A configuration or operation problem of a key provider (an invalid-argument error).
// Reasons: "unknown_provider", "cloud_unavailable", "bad_key_length", "not_verified",
// "audit_failed", "key_exists", "different_key", and those of the cloud key module.
class KeyProviderError : public platform::Error {
 public:
  using platform::Error::Error;
};

// ONDREL_KEY_PROVIDER trimmed and lower-cased; "keychain" when unset or blank.
std::string provider_kind(const platform::Environ& env = platform::process_environ());
// "aws-kms" or "azure-kv".
bool is_cloud_kind(std::string_view kind);

// What storing a verified key into a cloud-wrapped file did.
struct KeyStoreResult {
  std::string status;                          // "already", "migrated", "replaced", "restored"
  fs::path path;                               // the wrapped key file
  std::optional<std::string> verified_matter;  // the matter whose key file the key opened
  std::optional<fs::path> backup;              // the previous file's backup, when replaced
};

// A provider whose master key is kept in a file wrapped by a cloud key service.
class CloudKeyProvider : public KeyProvider {
 public:
  bool is_cloud() const override { return true; }
  // The wrapped key file this provider reads and writes.
  virtual fs::path wrapped_key_file() const = 0;
  // Stores `key` (32 bytes) into the wrapped file after checking it against the first matter
  // under `matters_root` that has a key file; records "key_restore" in the audit log before the
  // change; replaces a different stored key only with `overwrite`, keeping a backup. Throws
  // KeyProviderError or DecryptionError; nothing is changed then.
  virtual KeyStoreResult restore_into(const platform::SecretBytes& key,
                                      const std::optional<fs::path>& matters_root,
                                      bool overwrite) = 0;
};

// Builds the cloud provider that ONDREL_KEY_PROVIDER names, from the environment. Checks the
// service's own settings (vault URL, key name, region) and throws KeyProviderError naming the
// missing or malformed one. Defined by the cloud key module.
std::unique_ptr<CloudKeyProvider> make_kms_key_provider(const platform::Environ& env);

// The provider for a kind other than the keychain: make_kms_key_provider for a cloud kind;
// KeyProviderError "unknown_provider" ("Unknown key provider: " and the kind) for anything
// else. key_provider_from_env (matter_store.h) calls this when no test factory is installed.
std::shared_ptr<KeyProvider> cloud_key_provider(const std::string& kind,
                                                const platform::Environ& env);

// The provider as a cloud provider, or nullptr.
std::shared_ptr<CloudKeyProvider> as_cloud(const std::shared_ptr<KeyProvider>& provider);

// Throws DecryptionError "master_key_missing" when `existing` lists any key file: a master key
// made now would open none of them. Every provider calls this right before it creates a key.
void refuse_master_key_creation_over_data(const ExistingKeyFiles& existing);
// The same over this installation's key files as the matter I/O adapter finds them.
void refuse_master_key_creation_over_data(const platform::Environ& env);

}  // namespace ondrel::security
