// The recovery kit: the IT-held copy of the installation's master key.
//
// Creating a kit makes (or takes) the master key inside the master-key creation scope, wraps it
// with AES-256-GCM under a fresh random recovery key and saves the wrapped copy as the kit file
// (JSON, 0600, folder 0700, forced to disk with its folder). The recovery key itself is kept
// nowhere: it is handed back once, as the recovery code (base32 of the key plus a 4-character
// checksum, 14 groups of four joined by "-"), for IT to store. IT then acknowledges the kit;
// only an acknowledged kit lets encryption switch on. With the code and the kit the master key
// is restored into the keychain or into the cloud-wrapped key file.
//
// The code is the only secret this module hands out; it never reaches a log or an error
// message, and neither does a path or an entry name. Threads: the functions may be called from
// any thread, but two processes must not create a kit at the same path at once (the later one
// wins). restore_master_key swaps the matter I/O adapter's key provider while it records the
// change, so it is meant for the command-line tool, not for a serving process.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ondrel/security/key_providers.h"
#include "ondrel/security/matter_store.h"
#include "platform/crypto.h"
#include "platform/environ.h"
#include "platform/error.h"
#include "platform/keychain.h"

namespace ondrel::security {

namespace fs = std::filesystem;

// The associated data of the kit's wrapping; the same for every kit, for all time.
inline constexpr std::string_view KIT_LABEL = "ondrel-recovery-kit:v1";
inline constexpr size_t RECOVERY_CODE_CHARS = 56;  // without separators
inline constexpr size_t RECOVERY_CODE_GROUPS = 14;

// A recovery code that cannot be right (an invalid-argument error). Reasons: "code_malformed"
// (length or characters), "code_typo" (the checksum does not match).
class RecoveryCodeError : public platform::Error {
 public:
  using platform::Error::Error;
};

// Reasons: "kit_exists", "kit_acknowledged", "no_master_key", "kit_unreadable",
// "kit_version", "kit_malformed", "key_length", "keychain_damaged", "keychain_different",
// "key_mismatch", "audit_failed", "not_saved".
class RecoveryError : public platform::Error {
 public:
  using platform::Error::Error;
};

// The code for a 32-byte recovery key. Throws std::invalid_argument for another length.
std::string format_recovery_code(const platform::SecretBytes& recovery_key);
// The recovery key of a code; white space and "-" are ignored, case does not matter. Throws
// RecoveryCodeError.
platform::SecretBytes parse_recovery_code(std::string_view code);

// True only when the file exists, is JSON, and holds a non-empty text "acknowledged_at".
bool is_acknowledged(const fs::path& kit) noexcept;
// Adds "acknowledged_at" (the current UTC time) once; an acknowledged kit is left as it is.
void mark_acknowledged(const fs::path& kit, std::chrono::system_clock::time_point now =
                                                std::chrono::system_clock::now());

// Creates the kit at `out` for the provider's master key (made now, inside the creation scope,
// when none exists) and returns the recovery code. The kit file and its folder are on disk
// before this returns.
std::string create_recovery_kit(KeyProvider& provider, const fs::path& out, bool force = false,
                                bool replace_acknowledged = false);

// The master key in the kit, opened with the code. Throws RecoveryCodeError, RecoveryError, or
// DecryptionError "code_mismatch" for a well-formed code of another kit.
platform::SecretBytes open_recovery_kit(std::string_view code, const fs::path& kit);

// Records the keychain restore in the audit log before it is made; throws when it could not be
// recorded. The restored key is the master key from then on.
using RestoreRecorder =
    std::function<void(const platform::Json& arguments, const platform::SecretBytes& key,
                       const platform::Environ& env)>;
// The default: the tool-call audit log ("key_restore", flag "key.restore"), sealed under the
// restored key when encryption is on.
void record_keychain_restore(const platform::Json& arguments, const platform::SecretBytes& key,
                             const platform::Environ& env);

struct RestoreOptions {
  std::shared_ptr<platform::Keychain> keychain;  // default: the operating system's
  bool overwrite = false;
  std::shared_ptr<KeyProvider> provider;  // a cloud provider restores into its file
  std::optional<fs::path> matters_root;   // cloud: where to verify (default: live root)
  ExistingKeyFiles existing;              // keychain: default the adapter's key files
  RestoreRecorder record;                 // keychain: default record_keychain_restore
  platform::Environ env = platform::process_environ();
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

struct RestoreResult {
  platform::SecretBytes key;
  bool changed = false;                     // false: the same key was already stored
  std::string entry;                        // keychain: the entry written
  std::optional<std::string> backup_entry;  // keychain: where the replaced value was kept
  std::optional<KeyStoreResult> cloud;      // cloud: what the provider did
};

// Restores the kit's master key: into a cloud provider's wrapped file when `provider` is one,
// else into the keychain entry keyring_username() of service "ondrel". Into the keychain: the
// same key already there changes nothing; a damaged or different entry needs `overwrite`; the
// key must open one of this installation's key files when any exist; the change is recorded
// in the audit log first; a replaced value is kept in a backup entry.
RestoreResult restore_master_key(std::string_view code, const fs::path& kit,
                                 RestoreOptions options = {});

// The cloud half on its own: the provider's restore_into with the kit's key.
KeyStoreResult restore_to_cloud(std::string_view code, const fs::path& kit,
                                CloudKeyProvider& provider,
                                const std::optional<fs::path>& matters_root = std::nullopt,
                                bool overwrite = false);

// "YYYY-MM-DDTHH:MM:SS[.ffffff]Z": microseconds only when not zero.
std::string iso_utc(std::chrono::system_clock::time_point t);

}  // namespace ondrel::security
