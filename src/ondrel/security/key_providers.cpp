/*
 * Picks the key-provider kind from the environment, builds a provider for the two cloud kinds, and
 * refuses to create a master key while any key file exists. The environment overload asks
 * existing_key_files for at most one file, which is enough to decide.
 */
#include "ondrel/security/key_providers.h"

#include <utility>

#include "ondrel/security/cloud_key.h"
#include "ondrel/security/matter_io.h"
#include "platform/text.h"

namespace ondrel::security {

// For example, " AWS-KMS " becomes "aws-kms", and unset or blank becomes "keychain". Unknown kinds
// are returned as they are and rejected later by cloud_key_provider.
std::string provider_kind(const platform::Environ& env) {
  std::string kind =
      platform::ascii_lower(platform::trim(platform::env_get(env, ENV_KEY_PROVIDER).value_or("")));
  return kind.empty() ? std::string(KIND_KEYCHAIN) : kind;
}

bool is_cloud_kind(std::string_view kind) { return kind == KIND_AWS_KMS || kind == KIND_AZURE_KV; }

std::shared_ptr<KeyProvider> cloud_key_provider(const std::string& kind,
                                                const platform::Environ& env) {
  if (!is_cloud_kind(kind))
    throw KeyProviderError("unknown_provider", "Unknown key provider: " + kind);
  // Both cloud kinds go through the same factory, which reads the environment itself; the
  // unique_ptr becomes shared ownership.
  return std::shared_ptr<KeyProvider>(make_kms_key_provider(env));
}

std::shared_ptr<CloudKeyProvider> as_cloud(const std::shared_ptr<KeyProvider>& provider) {
  if (!provider || !provider->is_cloud()) return nullptr;
  // The dynamic cast can still give nullptr for a provider that reports is_cloud without deriving
  // from CloudKeyProvider.
  return std::dynamic_pointer_cast<CloudKeyProvider>(provider);
}

void refuse_master_key_creation_over_data(const ExistingKeyFiles& existing) {
  // A limit of 1 suffices, since one key file is enough to refuse. An empty callback skips the
  // check.
  if (existing && !existing(1).empty())
    throw DecryptionError("master_key_missing",
                          "No new encryption key was made because this server already holds "
                          "encrypted client files that a new key could not open. Restore the "
                          "key with the recovery code (recovery-kit restore).");
}

void refuse_master_key_creation_over_data(const platform::Environ& env) {
  // env is captured by reference and is used only during this call.
  refuse_master_key_creation_over_data(
      [&env](size_t limit) { return existing_key_files(limit, env); });
}

}  // namespace ondrel::security
