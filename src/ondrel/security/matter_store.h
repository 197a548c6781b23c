// Per-matter envelope encryption of client files: the encrypted file format, the `.matter-key`
// file, the master key and its providers, and whether encryption is on.
//
// Every protected folder (a slug: a matter's folder, a lawyer's bucket, a protected data or log
// area, a record log's key folder) has its own random 256-bit data key, kept in the slug's
// folder in `.matter-key`, wrapped with AES-256-GCM under one master key per installation. The
// master key comes from a KeyProvider: the keychain by default, or a cloud key service. File
// contents are sealed with AES-256-GCM under the slug's data key and bound to the store's area
// and the slug, so a blob copied to another slug or area does not open.
//
// Plain files stay readable at all times. Encryption is switched on by ONDREL_MATTER_ENCRYPTION
// and is active only with the API model back end and an acknowledged recovery kit; on a firm
// server a plain write to a protected area is refused.
//
// Messages never hold a slug, a path, key bytes or an error text of the file system or a JSON
// parser. Threads: every free function is safe from any thread. A MatterStore may be shared by
// threads; its data-key cache is guarded by a mutex that is never held across I/O. The
// permission to create a master key is a per-thread flag (AllowMasterKeyCreation).
#pragma once

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"
#include "platform/environ.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/keychain.h"

namespace ondrel::security {

namespace fs = std::filesystem;

inline constexpr std::string_view MAGIC{"ODLE2\n", 6};
inline constexpr std::string_view LEGACY_MAGIC_V1{"ODLE1\n", 6};
inline constexpr std::string_view KEY_FILENAME = ".matter-key";
inline constexpr std::string_view ENV_ENCRYPT = "ONDREL_MATTER_ENCRYPTION";
inline constexpr std::string_view ENV_LLM_BACKEND = "ONDREL_LLM_BACKEND";
inline constexpr std::string_view ENV_KIT_PATH = "ONDREL_RECOVERY_KIT_PATH";
inline constexpr std::string_view ENV_KEY_PROVIDER = "ONDREL_KEY_PROVIDER";
inline constexpr std::string_view KEYRING_SERVICE = "ondrel";
inline constexpr std::string_view KEYRING_USERNAME = "matter-master-key";
// Associated-data labels: the version label in front of every version-2 blob's associated data
// and the key-wrap label in front of every key file's. Fixed for all time.
inline constexpr std::string_view BLOB_LABEL = "ONDRv2:";
inline constexpr std::string_view KEY_WRAP_LABEL = "matter-key:";
inline constexpr size_t HEADER_BYTES = 6;
// Magic, nonce and tag: a blob is always this much longer than its plain text.
inline constexpr size_t BLOB_OVERHEAD = HEADER_BYTES + platform::AES_GCM_NONCE_BYTES +
                                        platform::AES_GCM_TAG_BYTES;
inline constexpr std::string_view BUCKET_RE = "[a-z0-9@+-][a-z0-9._@+-]{0,199}";
inline constexpr std::string_view SLUG_RE = "[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}";

// A refused argument or write. Reasons: "invalid_slug", "invalid_bucket", "invalid_path",
// "path_escapes", "invalid_subdir", "plain_write_refused", "encrypted_log".
class MatterStoreError : public platform::Error {
 public:
  using platform::Error::Error;
};

// A key or decryption failure; the message is a plain-English sentence without key material.
// Reasons: "decryption_failed", "key_not_found", "key_file_corrupted", "key_file_version",
// "key_file_malformed", "key_unwrap_failed", "master_key_unavailable", "master_key_missing",
// "master_key_damaged", "master_key_mismatch", "master_key_not_saved", "no_master_key",
// "audit_not_configured", "audit_failed", "provider_unavailable".
class DecryptionError : public platform::Error {
 public:
  using platform::Error::Error;
};

// The file asked for does not exist (errno ENOENT); the message holds no path.
class FileNotFound : public platform::FileError {
 public:
  FileNotFound() : platform::FileError("The file does not exist.", ENOENT) {}
};

// Anything that gives the 32-byte master key.
class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  // The master key, or std::nullopt when none exists and none may be created (creation also
  // needs an AllowMasterKeyCreation scope on this thread). Throws DecryptionError (or the
  // provider's own error) when a stored key is damaged or cannot be reached.
  virtual std::optional<platform::SecretBytes> get_master_key(bool create) = 0;
  // The name recorded in the audit log: "keychain", "static", "aws-kms", "azure-kv", ...
  virtual std::string provider_name() const = 0;
  // A cloud key service: unwraps then need a configured audit log.
  virtual bool is_cloud() const { return false; }
};

// A fixed key held in memory, or none. Throws std::invalid_argument unless the key is 32 bytes.
class StaticKeyProvider : public KeyProvider {
 public:
  explicit StaticKeyProvider(std::optional<platform::SecretBytes> key);
  std::optional<platform::SecretBytes> get_master_key(bool create) override;
  std::string provider_name() const override { return "static"; }

 private:
  std::optional<platform::SecretBytes> key_;
};

// The installation's key files, for the keychain provider's legacy-entry check.
using ExistingKeyFiles = std::function<std::vector<fs::path>(size_t limit)>;

// The master key in the keychain, as standard base64 under service "ondrel" and the entry
// name keyring_username(); the legacy entry "matter-master-key" is adopted only when it opens
// one of this installation's key files.
class KeyringKeyProvider : public KeyProvider {
 public:
  // `keychain` defaults to platform::default_keychain(); `existing` to the adapter's
  // existing_key_files for `env`. The entry name is worked out from `env`.
  explicit KeyringKeyProvider(std::string service = std::string(KEYRING_SERVICE),
                              std::optional<std::string> username = std::nullopt,
                              std::shared_ptr<platform::Keychain> keychain = nullptr,
                              platform::Environ env = platform::process_environ(),
                              ExistingKeyFiles existing = nullptr);
  std::optional<platform::SecretBytes> get_master_key(bool create) override;
  std::string provider_name() const override { return "keychain"; }
  std::string entry_name() const;

 private:
  std::optional<platform::SecretBytes> get_or_create(const std::string& entry, bool create);

  std::string service_;
  std::optional<std::string> username_;
  std::shared_ptr<platform::Keychain> keychain_;
  platform::Environ env_;
  ExistingKeyFiles existing_;
};

// Lets the current thread create a master key while the object lives (the recovery-kit
// creation is the only such scope). Nests; restores the previous value on exit.
class AllowMasterKeyCreation {
 public:
  AllowMasterKeyCreation();
  ~AllowMasterKeyCreation();
  AllowMasterKeyCreation(const AllowMasterKeyCreation&) = delete;
  AllowMasterKeyCreation& operator=(const AllowMasterKeyCreation&) = delete;

 private:
  bool previous_;
};
bool master_key_creation_allowed();

// ---- Seams filled in by the modules that come later ----

// One entry for the audit log. `arguments` is a JSON object.
struct AuditEntry {
  std::string tool;
  platform::Json arguments = platform::Json::object();
  std::optional<std::string> user_email;  // context; none for entries without context
  std::optional<std::string> matter_id;
  std::string outcome;
  std::optional<std::string> error;
  std::vector<std::string> flags;
};

// Where key use and the encryption guards are recorded. record() throws when the entry could
// not be written; key unwraps then fail closed.
class AuditRecorder {
 public:
  virtual ~AuditRecorder() = default;
  // Whether an audit folder is configured at all (unwraps through a cloud key need one).
  virtual bool configured() const = 0;
  virtual void record(const AuditEntry& entry) = 0;
};
// Installs the audit log's recorder; nullptr restores the default, the audit log of
// audit_log.h (ONDREL_AUDIT_DIR of the process environment; without it, a dry run).
void set_audit_recorder(std::shared_ptr<AuditRecorder> recorder);

// The lawyer on whose behalf the current call runs, for the audit record of key use.
struct ActingLawyer {
  std::string email;
  std::optional<std::string> object_id;
};
using CurrentLawyer = std::function<std::optional<ActingLawyer>()>;
// nullptr restores the default: current_lawyer of walls.h without a context (none is
// recorded as "system").
void set_current_lawyer(CurrentLawyer current);

// The recovery kit's state at a path.
enum class KitState { Missing, NotAcknowledged, Acknowledged };
using RecoveryKitCheck = std::function<KitState(const fs::path& kit)>;
// nullptr restores the default: missing when no file is there; acknowledged when it is a JSON
// object with a non-empty text "acknowledged_at"; else not acknowledged.
void set_recovery_kit_check(RecoveryKitCheck check);
KitState recovery_kit_state(const fs::path& kit);

// Builds the provider for a cloud key service kind ("aws-kms", "azure-kv") from the
// environment. nullptr restores the default, which refuses every cloud kind.
using CloudKeyProviderFactory =
    std::function<std::shared_ptr<KeyProvider>(const std::string& kind, const platform::Environ&)>;
void set_cloud_key_provider_factory(CloudKeyProviderFactory factory);

// The provider the environment selects: the keychain provider for an empty or "keychain"
// ONDREL_KEY_PROVIDER (trimmed, any case), else the cloud factory's.
std::shared_ptr<KeyProvider> key_provider_from_env(const platform::Environ& env);

// ---- Whether to encrypt ----

struct EncryptionStatus {
  bool enabled = false;
  bool required = false;
  std::string reason;  // not_requested, backend_not_api, kit_missing, kit_not_acknowledged,
                       // key_unavailable, ok
  std::string kit_path;
};

bool is_encrypted_blob(std::string_view prefix);
bool encryption_required(const platform::Environ& env = platform::process_environ());
bool encryption_enabled(const platform::Environ& env = platform::process_environ());
EncryptionStatus encryption_status(std::shared_ptr<KeyProvider> provider = nullptr,
                                   const platform::Environ& env = platform::process_environ());
fs::path kit_path(const platform::Environ& env = platform::process_environ());
// The per-installation keychain entry name for a data root (default: the data base).
std::string keyring_username(const std::optional<fs::path>& data_root = std::nullopt,
                             const platform::Environ& env = platform::process_environ());
// Runs before every plain write to a protected area: allows off a server, else throws
// MatterStoreError "plain_write_refused".
void check_plain_write(const platform::Environ& env);
// Forgets that the one-time warnings were given (tests).
void reset_one_time_warnings();

// ---- The store ----

class MatterStore {
 public:
  // Reads a lawyer bucket's file written before buckets had keys of their own.
  using LegacyReader = std::function<std::string(const std::string& bucket, const std::string& rel)>;

  // `provider` defaults to key_provider_from_env(env) (whose errors propagate); `encrypt` to
  // encryption_enabled(env).
  explicit MatterStore(fs::path root, std::shared_ptr<KeyProvider> provider = nullptr,
                       std::optional<bool> encrypt = std::nullopt, std::string area = "matters",
                       LegacyReader legacy_reader = nullptr,
                       const platform::Environ& env = platform::process_environ());

  const fs::path& root() const { return root_; }
  const std::string& area() const { return area_; }
  bool encrypt() const { return encrypt_; }
  void set_encrypt(bool on) { encrypt_ = on; }
  const std::shared_ptr<KeyProvider>& provider() const { return provider_; }

  // Atomic write (temporary ".tmp-" file, 0600, forced to disk, renamed). Encrypts when
  // `encrypt` (default: the store's flag) is on; a plain write runs check_plain_write first.
  void write_bytes(const std::string& slug, const std::string& rel, std::string_view data,
                   const platform::Environ& env = platform::process_environ(),
                   std::optional<bool> encrypt = std::nullopt);
  // Reads and decrypts (either version); plain bytes pass through. Throws FileNotFound.
  std::string read_bytes(const std::string& slug, const std::string& rel);
  bool is_encrypted(const std::string& slug, const std::string& rel);
  bool exists(const std::string& slug, const std::string& rel);
  std::vector<std::string> list(const std::string& slug, const std::string& subdir = "");
  // Deletes the key file first (forced to disk), then the slug's whole folder.
  void shred_matter(const std::string& slug);

  std::string encrypt_blob(const std::string& slug, std::string_view data,
                           const platform::Environ& env = platform::process_environ());
  std::string decrypt_blob(const std::string& slug, std::string_view blob);
  // The same into a caller's buffer, which is reused when it already has the size (large
  // blobs then cost no fresh pages). `out` must not overlap the input; after a failed
  // decryption it is empty.
  void encrypt_blob_into(const std::string& slug, std::string_view data, std::string& out,
                         const platform::Environ& env = platform::process_environ());
  void decrypt_blob_into(const std::string& slug, std::string_view blob, std::string& out);
  std::string decrypt_file_bytes(const std::string& slug, const fs::path& target,
                                 std::string_view raw);
  // Unwraps a key file's content; the access is recorded in the audit log first.
  platform::SecretBytes unwrap_key_bytes(const std::string& slug, std::string_view data);

  // Checks the slug and rel and gives the resolved target path.
  fs::path validate(const std::string& slug, const std::string& rel) const;
  void check_slug(const std::string& slug) const;
  // True when the next use of the slug's key will unwrap an existing key file.
  bool key_needs_unwrap(const std::string& slug);

 private:
  struct CachedKey {
    platform::SecretBytes key;
    uint64_t dev = 0;
    uint64_t ino = 0;
  };
  platform::SecretBytes data_key(const std::string& slug, bool create,
                                 const platform::Environ* env);
  platform::SecretBytes create_key(const std::string& slug, const platform::Environ& env);
  void record_unwrap(const std::string& slug);
  fs::path slug_dir(const std::string& slug) const { return root_ / slug; }
  std::string blob_aad(const std::string& slug) const;

  fs::path root_;  // resolved when the store is made
  std::shared_ptr<KeyProvider> provider_;
  std::atomic<bool> encrypt_;
  std::string area_;
  LegacyReader legacy_reader_;
  std::mutex mu_;
  std::map<std::string, CachedKey> cache_;
};

}  // namespace ondrel::security
