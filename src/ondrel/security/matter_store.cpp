/*
 * Keeps each slug's files under a root folder, sealed with AES-GCM under a per-slug data key. That
 * data key is wrapped by a master key from a key provider and kept as a JSON key file in the
 * slug's folder. A write runs validate, then encrypt_blob; the key comes from data_key, which uses
 * the cache only while the key file's device and inode still match, else reads and unwraps the
 * file, else has create_key publish a new one by hard link. Every unwrap is first recorded in the
 * audit log and refused if that fails. Whether to encrypt is decided by encryption_enabled;
 * encryption_status explains a refusal, and check_plain_write blocks plain writes in server mode.
 * The process-wide hooks live in one mutex-guarded Seams object.
 */
#include "ondrel/security/matter_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "ondrel/app_config.h"
#include "ondrel/private_dir.h"
#include "ondrel/security/audit_log.h"
#include "ondrel/security/key_providers.h"
#include "ondrel/security/matter_io.h"
#include "ondrel/security/walls.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/text.h"

namespace ondrel::security {

namespace {

// Upper bound, in bytes, on a key file; read_key_file treats a larger file as corrupted, checking
// both the stat size and the bytes actually read.
constexpr size_t MAX_KEY_FILE_BYTES = 64 * 1024;
// Length of every master and data key; decode_master, StaticKeyProvider and unwrap_with reject any
// other size.
constexpr size_t KEY_BYTES = platform::AES_GCM_KEY_BYTES;

// User-facing texts of the decryption errors; neither names a file, slug or key.
const char* const DECRYPT_FAILED = "A client file could not be decrypted; it may have been changed or moved.";
const char* const DAMAGED =
    "The stored encryption key on this computer is damaged. Use the recovery code to restore it.";

using platform::wipe;

// ---- seams ----

struct Seams {
  // Guards every field below. Readers copy a hook out under the lock and call it after releasing
  // it, so a slow hook never holds the lock.
  std::mutex mu;
  std::shared_ptr<AuditRecorder> recorder;
  CurrentLawyer lawyer;
  RecoveryKitCheck kit_check;
  CloudKeyProviderFactory cloud;
};

// Function-local static, so it is built on first use and its initialization is thread-safe by the
// language's rules.
Seams& seams() {
  static Seams s;
  return s;
}

// Returns the recorder installed with set_audit_recorder when there is one, else the audit log's
// own recorder.
std::shared_ptr<AuditRecorder> recorder() {
  std::lock_guard lock(seams().mu);
  if (seams().recorder) return seams().recorder;
  // The audit log itself: a key access that cannot be recorded there is refused.
  return audit_log_recorder();
}

// Records an entry of the one-time guards; a failure only logs.
void record_guard(const AuditEntry& entry, const std::string& failure_prefix, bool with_message) {
  // Used by the one-time guards of encryption_enabled and encryption_status; with_message false
  // logs only the word "error" in place of the exception text, as the key guard does.
  try {
    recorder()->record(entry);
  } catch (const std::exception& e) {
    // Audit failures are our own reason-coded errors; their messages hold no client data.
    spdlog::warn("{}{}", failure_prefix, with_message ? e.what() : "error");
  }
}

// Per-thread flag raised by AllowMasterKeyCreation; get_or_create makes a new master key only
// while it is true on the calling thread.
thread_local bool t_creation_allowed = false;

// Each warning is logged and audited at most once per process until reset_one_time_warnings;
// exchange(true) lets exactly one caller see false the first time.
std::atomic<bool> g_warned_backend{false};
std::atomic<bool> g_warned_kit{false};
std::atomic<bool> g_warned_key{false};

std::string env_text(const platform::Environ& env, std::string_view name) {
  return platform::env_get(env, name).value_or("");
}

// Only the exact text "1" counts; "true" or " 1" leave encryption unrequested.
bool requested(const platform::Environ& env) { return env_text(env, ENV_ENCRYPT) == "1"; }

// Trimmed and lowercased, so " API " compares equal to "api".
std::string backend_of(const platform::Environ& env) {
  return platform::ascii_lower(platform::trim(env_text(env, ENV_LLM_BACKEND)));
}

// A failing server-mode check counts as server mode, so callers take the stricter branch:
// encryption required and plain writes refused.
bool server_mode_or_true(const platform::Environ& env) {
  try {
    return ondrel::is_server_mode(env);
  } catch (...) {
    return true;
  }
}

// Strict base64 of exactly 32 bytes, else the damaged-key error.
platform::SecretBytes decode_master(std::string value) {
  // The input text is wiped whether or not it decodes, and the decoded bytes are wiped once copied
  // into SecretBytes.
  std::optional<std::string> raw = platform::b64decode(value);
  wipe(value);
  if (!raw || raw->size() != KEY_BYTES) {
    if (raw) wipe(*raw);
    throw DecryptionError("master_key_damaged", DAMAGED);
  }
  platform::SecretBytes key(*raw);
  wipe(*raw);
  return key;
}

// dev and ino identify the exact file a key came from; data_key compares them with the key file
// now on disk to notice a removed and recreated key file.
struct KeyFile {
  std::string data;
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// Reads a key file without following a final link; std::nullopt when it does not exist.
std::optional<KeyFile> read_key_file(const fs::path& path) {
  // O_NOFOLLOW makes a link at the final component fail, and any failure but ENOENT counts as
  // corrupted rather than missing; O_NONBLOCK keeps a FIFO there from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw DecryptionError("key_file_corrupted", "Matter key file is corrupted");
  }
  KeyFile out;
  struct stat st {};
  // Anything but a regular file, or one whose stat size exceeds the limit, is refused before
  // reading.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_size) <= MAX_KEY_FILE_BYTES;
  if (ok) {
    out.dev = static_cast<uint64_t>(st.st_dev);
    out.ino = static_cast<uint64_t>(st.st_ino);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      out.data.append(buf, static_cast<size_t>(n));
      // Checked again while reading, since the file can grow after fstat.
      if (out.data.size() > MAX_KEY_FILE_BYTES) {
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  if (!ok) throw DecryptionError("key_file_corrupted", "Matter key file is corrupted");
  return out;
}

// Loops over partial writes and retries on EINTR; any other error throws FileError with errno.
void write_all_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw platform::FileError("could not write key file", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The key file's JSON: keys in the order v, nonce, wrapped; ", " and ": "; no final newline.
std::string key_file_json(std::string_view nonce, std::string_view wrapped) {
  // Shape: {"v": 1, "nonce": "<base64>", "wrapped": "<base64>"}, where wrapped is the sealed
  // output after its leading nonce bytes, as split by create_key.
  return "{\"v\": 1, \"nonce\": \"" + platform::b64encode(nonce) + "\", \"wrapped\": \"" +
         platform::b64encode(wrapped) + "\"}";
}

// Unwraps a key file's content with a master key; throws DecryptionError with the step's reason.
platform::SecretBytes unwrap_with(const platform::SecretBytes& master, const std::string& slug,
                                  std::string_view data) {
  // Parses and checks the file without auditing; KeyringKeyProvider uses it alone to test a
  // candidate master key, while unwrap_key_bytes audits before calling it.
  std::optional<platform::Json> doc = platform::parse_json(data);
  if (!doc || !doc->is_object())
    throw DecryptionError("key_file_corrupted", "Matter key file is corrupted");
  if (platform::get_int(*doc, "v") != 1)
    throw DecryptionError("key_file_version", "Unsupported key file version");
  std::optional<std::string> nonce_text = platform::get_string(*doc, "nonce");
  std::optional<std::string> wrapped_text = platform::get_string(*doc, "wrapped");
  std::optional<std::string> nonce = nonce_text ? platform::b64decode(*nonce_text) : std::nullopt;
  std::optional<std::string> wrapped =
      wrapped_text ? platform::b64decode(*wrapped_text) : std::nullopt;
  // A missing field, bad base64 or a nonce of the wrong length all give key_file_malformed.
  if (!nonce || !wrapped || nonce->size() != platform::AES_GCM_NONCE_BYTES)
    throw DecryptionError("key_file_malformed", "Matter key file is malformed");
  platform::SecretBytes key;
  try {
    // Nonce and wrapped are rejoined into one string, and KEY_WRAP_LABEL plus the slug is the
    // associated data, so a key file copied into another slug's folder fails to unwrap.
    key = platform::aes_gcm_decrypt_secret(master, *nonce + *wrapped,
                                           std::string(KEY_WRAP_LABEL) + slug);
  } catch (const platform::CryptoError&) {
    throw DecryptionError("key_unwrap_failed",
                          "This matter's key could not be unlocked with this computer's key.");
  }
  // A successful decryption of the wrong length is still refused as corrupted.
  if (key.size() != KEY_BYTES)
    throw DecryptionError("key_file_corrupted", "Matter key file is corrupted");
  return key;
}

// Compares whole components, and child must have at least one more: for parent /m/a, /m/a/x.txt is
// within, while /m/a itself and /m/ab/x.txt are not.
bool is_within(const fs::path& child, const fs::path& parent) {
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
    if (c == child.end() || *c != *p) return false;
  }
  return c != child.end();
}

// Makes the path absolute, then weakly_canonical follows links in the existing part and folds "."
// and ".." in the rest; either error becomes FileError.
fs::path resolve(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) throw platform::FileError("could not resolve a path", ec.value());
  fs::path out = fs::weakly_canonical(abs, ec);
  if (ec) throw platform::FileError("could not resolve a path", ec.value());
  return out;
}

// Splits on both slash kinds and keeps empty parts: "a//b/" gives "a", "", "b", "". validate keeps
// them in the joined path, list drops them.
std::vector<std::string> split_components(const std::string& rel) {
  std::string norm = rel;
  std::replace(norm.begin(), norm.end(), '\\', '/');
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = norm.find('/', start);
    out.push_back(norm.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// Maps an exception to a short class name, so the key warning names the kind of failure and never
// its message.
const char* exc_name(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const DecryptionError&) {
    return "DecryptionError";
  } catch (const platform::KeychainError&) {
    return "KeychainError";
  } catch (const MatterStoreError&) {
    return "MatterStoreError";
  } catch (...) {
    return "Error";
  }
}

}  // namespace

// ---- providers ----

StaticKeyProvider::StaticKeyProvider(std::optional<platform::SecretBytes> key) : key_(std::move(key)) {
  // std::nullopt is allowed and makes get_master_key report no key.
  if (key_ && key_->size() != KEY_BYTES)
    throw std::invalid_argument("The master key must be exactly 32 bytes.");
}

std::optional<platform::SecretBytes> StaticKeyProvider::get_master_key(bool) {
  if (!key_) return std::nullopt;
  // Hands out a fresh copy on each call, so a caller wiping its key leaves the stored one intact.
  return key_->copy();
}

KeyringKeyProvider::KeyringKeyProvider(std::string service, std::optional<std::string> username,
                                       std::shared_ptr<platform::Keychain> keychain,
                                       platform::Environ env, ExistingKeyFiles existing)
    : service_(std::move(service)),
      username_(std::move(username)),
      keychain_(std::move(keychain)),
      env_(std::move(env)),
      existing_(std::move(existing)) {
  // Without a keychain the platform default is used; without a lister, existing_key_files runs on
  // a copy of the environment captured by value, since the lambda outlives the constructor's
  // arguments.
  if (!keychain_) keychain_ = platform::default_keychain();
  if (!existing_) {
    platform::Environ env_copy = env_;
    existing_ = [env_copy](size_t limit) { return existing_key_files(limit, env_copy); };
  }
}

// An explicit username wins; else the per-installation name from keyring_username.
std::string KeyringKeyProvider::entry_name() const {
  return username_ ? *username_ : keyring_username(std::nullopt, env_);
}

std::optional<platform::SecretBytes> KeyringKeyProvider::get_or_create(const std::string& entry,
                                                                       bool create) {
  // An existing entry always wins and is returned decoded; only a missing entry can lead to
  // creation.
  if (std::optional<std::string> value = keychain_->read(service_, entry))
    return decode_master(std::move(*value));
  // A new key is made only when the caller asks and the thread holds AllowMasterKeyCreation;
  // refuse_master_key_creation_over_data is given the key-file lister before any key is made.
  if (!create || !master_key_creation_allowed()) return std::nullopt;
  refuse_master_key_creation_over_data(existing_);
  platform::SecretBytes fresh = platform::random_secret(KEY_BYTES);
  std::string encoded = platform::b64encode(fresh.view());
  keychain_->write(service_, entry, encoded);
  wipe(encoded);
  // The entry is read back and that value decoded, so the returned key is the one the keychain
  // actually holds; a write that cannot be read back gives master_key_not_saved.
  std::optional<std::string> back = keychain_->read(service_, entry);
  if (!back)
    throw DecryptionError("master_key_not_saved",
                          "The new encryption key could not be saved in this computer's keychain.");
  return decode_master(std::move(*back));
}

// With an explicit username only that entry is used. Otherwise the per-installation entry is
// tried; with no key files on disk this behaves as get_or_create. With key files present it never
// creates a key: the legacy entry is adopted only when it unwraps one of them.
std::optional<platform::SecretBytes> KeyringKeyProvider::get_master_key(bool create) {
  if (username_) return get_or_create(*username_, create);
  const std::string entry = entry_name();
  if (std::optional<std::string> value = keychain_->read(service_, entry))
    return decode_master(std::move(*value));

  // At most five key files are tried against the legacy key.
  std::vector<fs::path> files = existing_(5);
  if (files.empty()) return get_or_create(entry, create);

  // This installation already holds encrypted data: the key that wrote it may sit in the
  // entry used before entries were per installation. Adopt it only if it opens one of them.
  std::optional<std::string> legacy = keychain_->read(service_, std::string(KEYRING_USERNAME));
  if (!legacy)
    throw DecryptionError("master_key_missing",
                          "The encryption key for this server's client files is missing from this "
                          "computer's keychain. Restore it with the recovery code (recovery_kit "
                          "restore).");
  // Kept aside because decode_master wipes its argument; this copy is written into the
  // per-installation entry on success and wiped on both paths.
  std::string legacy_value = *legacy;
  platform::SecretBytes key = decode_master(std::move(*legacy));
  bool opened = false;
  for (const fs::path& file : files) {
    try {
      std::optional<std::string> data = platform::read_file(file, MAX_KEY_FILE_BYTES);
      if (!data) continue;
      // The slug is the key file's parent folder name, matching the associated data used when
      // wrapping: for .../matters/acme/.matter-key it is "acme".
      unwrap_with(key, file.parent_path().filename().string(), *data);
      opened = true;
      break;
    } catch (...) {
      // Any failure counts as "does not open".
    }
  }
  if (!opened) {
    wipe(legacy_value);
    throw DecryptionError("master_key_mismatch",
                          "The keychain's encryption key does not open this server's client "
                          "files. Restore the right key with the recovery code (recovery_kit "
                          "restore).");
  }
  // Copies the legacy key into the per-installation entry, so later calls find it on the first
  // read.
  keychain_->write(service_, entry, legacy_value);
  wipe(legacy_value);
  return key;
}

// Saves and restores the previous value, so nested guards on one thread unwind correctly.
AllowMasterKeyCreation::AllowMasterKeyCreation() : previous_(t_creation_allowed) {
  t_creation_allowed = true;
}
AllowMasterKeyCreation::~AllowMasterKeyCreation() { t_creation_allowed = previous_; }
bool master_key_creation_allowed() { return t_creation_allowed; }

// ---- seams ----

void set_audit_recorder(std::shared_ptr<AuditRecorder> r) {
  std::lock_guard lock(seams().mu);
  seams().recorder = std::move(r);
}

void set_current_lawyer(CurrentLawyer current) {
  std::lock_guard lock(seams().mu);
  seams().lawyer = std::move(current);
}

void set_recovery_kit_check(RecoveryKitCheck check) {
  std::lock_guard lock(seams().mu);
  seams().kit_check = std::move(check);
}

// An installed hook decides alone. Otherwise: no file or no content is Missing, text that is not a
// JSON object is NotAcknowledged, and a non-empty "acknowledged_at" string is Acknowledged. Any
// exception gives NotAcknowledged, with reads capped at 1 MiB.
KitState recovery_kit_state(const fs::path& kit) {
  RecoveryKitCheck check;
  {
    std::lock_guard lock(seams().mu);
    check = seams().kit_check;
  }
  if (check) return check(kit);
  try {
    std::error_code ec;
    if (!fs::exists(kit, ec)) return KitState::Missing;
    std::optional<std::string> text = platform::read_file(kit, 1 << 20);
    if (!text) return KitState::Missing;
    std::optional<platform::Json> doc = platform::parse_json(*text);
    if (!doc || !doc->is_object()) return KitState::NotAcknowledged;
    std::optional<std::string> ack = platform::get_string(*doc, "acknowledged_at");
    return ack && !ack->empty() ? KitState::Acknowledged : KitState::NotAcknowledged;
  } catch (...) {
    return KitState::NotAcknowledged;
  }
}

void set_cloud_key_provider_factory(CloudKeyProviderFactory factory) {
  std::lock_guard lock(seams().mu);
  seams().cloud = std::move(factory);
}

// An empty kind or "keychain" gives a keychain provider on the per-installation entry; other kinds
// go to the installed cloud factory when set, else to cloud_key_provider.
std::shared_ptr<KeyProvider> key_provider_from_env(const platform::Environ& env) {
  std::string kind = platform::ascii_lower(platform::trim(env_text(env, ENV_KEY_PROVIDER)));
  if (kind.empty() || kind == "keychain")
    return std::make_shared<KeyringKeyProvider>(std::string(KEYRING_SERVICE), std::nullopt,
                                                nullptr, env);
  CloudKeyProviderFactory factory;
  {
    std::lock_guard lock(seams().mu);
    factory = seams().cloud;
  }
  if (factory) return factory(kind, env);
  return cloud_key_provider(kind, env);
}

// ---- whether to encrypt ----

bool is_encrypted_blob(std::string_view prefix) {
  // Only the first HEADER_BYTES count, so a shorter prefix never matches; both the current and the
  // legacy header qualify.
  return prefix.substr(0, HEADER_BYTES) == MAGIC || prefix.substr(0, HEADER_BYTES) == LEGACY_MAGIC_V1;
}

// Reports whether this installation must encrypt: server mode (or an unknown mode), a roster file,
// a cloud key service, or an explicit request. It does not turn encryption on.
bool encryption_required(const platform::Environ& env) {
  if (server_mode_or_true(env)) return true;
  if (platform::is_set(env, "ONDREL_ROSTER_FILE")) return true;
  std::string kind = platform::ascii_lower(platform::trim(env_text(env, ENV_KEY_PROVIDER)));
  if (kind == "azure-kv" || kind == "aws-kms") return true;
  return requested(env);
}

// ENV_KIT_PATH wins, "~" expanded. Else the kit sits in the data root's security folder; when
// data_root throws, the trimmed ONDREL_DATA_ROOT or the installation folder stands in, so a path
// is always produced.
fs::path kit_path(const platform::Environ& env) {
  if (std::optional<std::string> v = platform::env_value(env, ENV_KIT_PATH))
    return platform::expand_user(*v, env);
  fs::path base;
  try {
    base = ondrel::data_root(std::nullopt, env);
  } catch (...) {
    if (std::optional<std::string> d = platform::env_value(env, "ONDREL_DATA_ROOT"))
      base = platform::trim(*d);
    else
      base = installation_dir();
  }
  return base / "security" / "recovery-kit.json";
}

// Three gates in order: requested, the api backend, an acknowledged recovery kit. Each failing
// gate returns false and logs and audits only the first time in the process.
bool encryption_enabled(const platform::Environ& env) {
  if (!requested(env)) return false;
  if (backend_of(env) != "api") {
    if (!g_warned_backend.exchange(true)) {
      std::string raw = env_text(env, ENV_LLM_BACKEND);
      std::string display = platform::trim(raw).empty() ? "unset" : raw;
      spdlog::warn(
          "Matter encryption was requested but is disabled: the LLM backend is '{}', and with the "
          "cli backend AI subagents read matter files directly. Set ONDREL_LLM_BACKEND=api to use "
          "encryption.",
          display);
      AuditEntry e;
      e.tool = "system_matter_encryption";
      e.arguments = {{"requested", true}, {"backend", display}};
      e.outcome = "blocked";
      e.error = "encryption refused: cli LLM backend";
      e.flags = {"encryption_blocked_cli_backend"};
      record_guard(e, "Failed to record audit entry for encryption guard: ", true);
    }
    return false;
  }
  // Any failure computing the kit path or its state counts as Missing, so encryption stays off.
  std::string kit;
  KitState state = KitState::Missing;
  try {
    kit = kit_path(env).string();
    state = recovery_kit_state(kit);
  } catch (...) {
    state = KitState::Missing;
  }
  if (state != KitState::Acknowledged) {
    if (!g_warned_kit.exchange(true)) {
      // The kit's path stays out of the log; `ondrel` tools print it to IT on request.
      if (server_mode_or_true(env)) {
        spdlog::warn(
            "Matter encryption was requested but is disabled: no acknowledged recovery kit at the "
            "configured kit path. Run `maroven recovery-kit create --out <kit path>` and then "
            "`maroven recovery-kit ack --kit <kit path>` (in Docker: `docker compose exec maroven "
            "maroven recovery-kit create --out <kit path>`).");
      } else {
        spdlog::warn(
            "Matter encryption was requested but is disabled: no acknowledged recovery kit at the "
            "configured kit path. Run the setup wizard's recovery step, or `ondrel recovery-kit "
            "create --out <kit path>` and then `ondrel recovery-kit ack --kit <kit path>`.");
      }
      AuditEntry e;
      e.tool = "system_matter_encryption";
      e.arguments = {{"requested", true}, {"kit_path", kit}};
      e.outcome = "blocked";
      e.error = "encryption refused: no acknowledged recovery kit";
      e.flags = {"encryption_blocked_no_recovery_kit"};
      record_guard(e, "Failed to record audit entry for recovery kit guard: ", true);
    }
    return false;
  }
  return true;
}

// Walks the same gates as encryption_enabled but names the first that fails in reason, and also
// probes the master key without creating one. Possible reasons: not_requested, backend_not_api,
// kit_missing, kit_not_acknowledged, key_unavailable, ok.
EncryptionStatus encryption_status(std::shared_ptr<KeyProvider> provider,
                                   const platform::Environ& env) {
  EncryptionStatus st;
  try {
    st.required = encryption_required(env);
    try {
      st.kit_path = kit_path(env).string();
    } catch (...) {
      st.kit_path.clear();
    }
    if (!requested(env)) {
      st.reason = "not_requested";
    } else if (backend_of(env) != "api") {
      // Called only for its one-time warning and audit entry; the outcome is already known here.
      encryption_enabled(env);
      st.reason = "backend_not_api";
    } else {
      try {
        std::error_code ec;
        if (st.kit_path.empty() || !fs::exists(st.kit_path, ec)) {
          encryption_enabled(env);
          st.reason = "kit_missing";
        } else if (recovery_kit_state(st.kit_path) != KitState::Acknowledged) {
          encryption_enabled(env);
          st.reason = "kit_not_acknowledged";
        } else {
          // The given provider, else one built from the environment as the store would.
          std::shared_ptr<KeyProvider> p = provider ? provider : key_provider_from_env(env);
          std::string failure;
          bool service_down = false;
          try {
            // No key gives the failure "none"; an exception gives its class name from exc_name.
            if (!p->get_master_key(false)) failure = "none";
          } catch (const std::exception& e) {
            failure = exc_name(std::current_exception());
            // A cloud service outage is told apart from a missing key only by "cloud key service"
            // appearing in the exception text.
            service_down = std::string_view(e.what()).find("cloud key service") != std::string::npos;
          }
          if (!failure.empty()) {
            if (!g_warned_key.exchange(true)) {
              if (service_down) {
                spdlog::warn(
                    "Matter encryption is on but the cloud key service could not unlock the "
                    "encryption key ({}; it may be down, or its access or key settings changed). "
                    "Mail is held; nothing is lost. Check the key service and this server's "
                    "permission to use the key.",
                    failure);
              } else {
                spdlog::warn(
                    "Matter encryption is on but the master key is not available ({}); client "
                    "files cannot be opened or written. Restore the key: `maroven recovery-kit "
                    "restore{}`.",
                    failure, st.kit_path.empty() ? "" : " --kit <kit path>");
              }
              AuditEntry e;
              e.tool = "system_matter_encryption";
              e.arguments = {{"requested", true}, {"kit_path", st.kit_path}};
              e.outcome = "blocked";
              e.error = "encryption blocked: master key unavailable";
              e.flags = {"encryption_blocked_key_unavailable"};
              record_guard(e, "Failed to record audit entry for key guard: ", false);
            }
            st.reason = "key_unavailable";
          } else {
            st.reason = "ok";
          }
        }
      } catch (...) {
        // Any error while checking the kit or key is reported as kit_missing.
        st.reason = "kit_missing";
      }
    }
    // Enabled only when every gate passed and the master key was obtained.
    st.enabled = st.reason == "ok";
    return st;
  } catch (...) {
    // Any error outside the inner handlers returns this fixed disabled status instead of throwing.
    return EncryptionStatus{false, true, "kit_missing", ""};
  }
}

// KEYRING_USERNAME, a dash and the first 12 hex digits of the SHA-256 of the resolved data base,
// so each data folder gets its own keychain entry and two spellings of one folder get the same
// name.
std::string keyring_username(const std::optional<fs::path>& data_root,
                             const platform::Environ& env) {
  fs::path base = data_root ? *data_root : data_base(env);
  return std::string(KEYRING_USERNAME) + "-" +
         platform::sha256_hex(resolve(base).string()).substr(0, 12);
}

// Outside server mode plain writes pass. In server mode this always throws: reason "ok" means
// encryption is active and the write asked to skip it; any other reason is put into the message.
void check_plain_write(const platform::Environ& env) {
  if (!server_mode_or_true(env)) return;
  std::string reason;
  try {
    reason = encryption_status(nullptr, env).reason;
  } catch (...) {
    reason = "unknown";
  }
  if (reason == "ok")
    throw MatterStoreError("plain_write_refused",
                           "Client files cannot be written unencrypted on this server; this write "
                           "tried to skip encryption.");
  throw MatterStoreError("plain_write_refused",
                         "Client files cannot be written unencrypted on this server (encryption is "
                         "not active: " +
                             reason + "). Restore and acknowledge the recovery kit, then try again.");
}

// Re-arms the three once-per-process warnings.
void reset_one_time_warnings() {
  g_warned_backend = false;
  g_warned_kit = false;
  g_warned_key = false;
}

// ---- the store ----

MatterStore::MatterStore(fs::path root, std::shared_ptr<KeyProvider> provider,
                         std::optional<bool> encrypt, std::string area, LegacyReader legacy_reader,
                         const platform::Environ& env)
    : root_(resolve(root)),
      provider_(provider ? std::move(provider) : key_provider_from_env(env)),
      encrypt_(encrypt ? *encrypt : encryption_enabled(env)),
      area_(std::move(area)),
      legacy_reader_(std::move(legacy_reader)) {}

// BLOB_LABEL, the area, a colon and the slug: area "matters" with slug "acme" appends
// "matters:acme". A blob moved to another slug or area then fails authentication.
std::string MatterStore::blob_aad(const std::string& slug) const {
  std::string aad(BLOB_LABEL);
  aad += area_;
  aad += ':';
  aad += slug;
  return aad;
}

// The "lawyers" area checks BUCKET_RE and every other area SLUG_RE; "." and ".." are refused by
// name in both.
void MatterStore::check_slug(const std::string& slug) const {
  static const platform::Pattern bucket_re(BUCKET_RE);
  static const platform::Pattern slug_re(SLUG_RE);
  // The slug itself stays out of the message: bucket names are derived from e-mail addresses.
  if (area_ == "lawyers") {
    if (slug == "." || slug == ".." || !bucket_re.full_match(slug))
      throw MatterStoreError("invalid_bucket", "Invalid lawyer bucket");
    return;
  }
  if (slug.empty() || slug == "." || slug == "..")
    throw MatterStoreError("invalid_slug", "Invalid slug");
  if (!slug_re.full_match(slug))
    throw MatterStoreError("invalid_slug", "Slug does not match allowed pattern");
}

// Returns the resolved absolute target. rel must be non-empty, free of NUL, not start with a slash
// or backslash, and have no component equal to ".." or the key file's name.
fs::path MatterStore::validate(const std::string& slug, const std::string& rel) const {
  check_slug(slug);
  if (rel.empty() || rel.find('\0') != std::string::npos)
    throw MatterStoreError("invalid_path", "Relative path must be a non\u2011empty string");
  if (rel[0] == '/' || rel[0] == '\\')
    throw MatterStoreError("invalid_path", "Relative path must not start with slash or backslash");
  std::string joined;
  for (const std::string& part : split_components(rel)) {
    if (part == KEY_FILENAME)
      throw MatterStoreError("invalid_path", "Relative path cannot contain '.matter-key'");
    if (part == "..") throw MatterStoreError("invalid_path", "Relative path cannot contain '..'");
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // The slug's folder is taken as named under the resolved root, not resolved itself: a link
  // standing in for a matter's folder would otherwise carry client data out of the tree.
  const fs::path dir = slug_dir(slug);
  // resolve follows links below the slug's folder; a link leading out, or a rel such as "." that
  // resolves to the folder itself, fails is_within and gives path_escapes.
  fs::path target = resolve(dir / joined);
  if (!is_within(target, dir))
    throw MatterStoreError("path_escapes", "Relative path escapes matter directory");
  return target;
}

// Order: the cache, if its entry matches the key file now on disk; else read and unwrap (audited)
// the file and cache it; else create a key when create is set, or throw key_not_found. A null env
// means the process environment.
platform::SecretBytes MatterStore::data_key(const std::string& slug, bool create,
                                            const platform::Environ* env) {
  const fs::path key_path = slug_dir(slug) / KEY_FILENAME;
  struct stat st {};
  // lstat does not follow a link, so a link here counts as present and read_key_file then refuses
  // it as corrupted.
  const bool present = ::lstat(key_path.c_str(), &st) == 0;
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(slug);
    if (it != cache_.end()) {
      // Another process may have shredded the slug (and a new key may have been made since):
      // a cached key is used only while the key file it came from is still in place.
      if (present && it->second.dev == static_cast<uint64_t>(st.st_dev) &&
          it->second.ino == static_cast<uint64_t>(st.st_ino))
        return it->second.key.copy();
      cache_.erase(it);
    }
  }
  if (present) {
    // std::nullopt means the file vanished between lstat and open, which falls through to creation
    // or key_not_found.
    if (std::optional<KeyFile> file = read_key_file(key_path)) {
      platform::SecretBytes key = unwrap_key_bytes(slug, file->data);
      std::lock_guard lock(mu_);
      cache_.insert_or_assign(slug, CachedKey{key.copy(), file->dev, file->ino});
      return key;
    }
  }
  if (!create) throw DecryptionError("key_not_found", "Matter key not found");
  if (env) return create_key(slug, *env);
  return create_key(slug, platform::process_environ());
}

platform::SecretBytes MatterStore::create_key(const std::string& slug,
                                              const platform::Environ& env) {
  std::optional<platform::SecretBytes> master = provider_->get_master_key(true);
  // The message depends on the kit: an acknowledged kit means a key once existed and is now
  // missing here.
  if (!master) {
    bool acknowledged = false;
    try {
      acknowledged = recovery_kit_state(kit_path(env)) == KitState::Acknowledged;
    } catch (...) {
    }
    if (acknowledged)
      throw DecryptionError("no_master_key",
                            "The encryption key is missing on this computer; restore it with the "
                            "recovery code (recovery_kit restore).");
    throw DecryptionError("no_master_key",
                          "No encryption key exists on this computer yet. Set up the recovery kit "
                          "first (setup wizard, recovery step).");
  }
  platform::SecretBytes key = platform::random_secret(KEY_BYTES);
  // The sealed output begins with the nonce; the two parts are stored apart in the key file's
  // JSON.
  const std::string sealed =
      platform::aes_gcm_encrypt(*master, key.view(), std::string(KEY_WRAP_LABEL) + slug);
  const std::string json = key_file_json(
      std::string_view(sealed).substr(0, platform::AES_GCM_NONCE_BYTES),
      std::string_view(sealed).substr(platform::AES_GCM_NONCE_BYTES));

  const fs::path dir = slug_dir(slug);
  std::error_code ec;
  // Checked without following links. After make_private_dir the folder must be a real directory,
  // not a link, and the parent is synced only when the folder is new, so its name is durable.
  const bool existed = fs::exists(fs::symlink_status(dir, ec));
  ondrel::make_private_dir(dir);
  struct stat dst {};
  if (::lstat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))
    throw MatterStoreError("path_escapes", "Relative path escapes matter directory");
  if (!existed) platform::fsync_dir(dir.parent_path());

  const fs::path key_path = dir / KEY_FILENAME;
  // The temporary file lives in the same folder so the hard link below stays on one file system;
  // O_EXCL and O_NOFOLLOW refuse anything already there.
  const fs::path tmp = dir / (".tmp-" + platform::random_name(16));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw platform::FileError("could not create key file", errno);
  struct stat tst {};
  try {
    write_all_fd(fd, json);
    if (::fsync(fd) != 0) throw platform::FileError("could not force key file to disk", errno);
    // The temporary file's device and inode are kept: the hard link shares that inode, so the
    // cache entry matches the published key file.
    if (::fstat(fd, &tst) != 0) throw platform::FileError("could not examine key file", errno);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);

  // Published once by a hard link: of two processes creating the slug's key at once, the
  // second finds the first's file and takes its key.
  if (::link(tmp.c_str(), key_path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    // EEXIST means another process published first; its key is read, unwrapped, cached and
    // returned, and the fresh key is dropped.
    if (err != EEXIST) throw platform::FileError("could not publish key file", err);
    std::optional<KeyFile> file = read_key_file(key_path);
    if (!file) throw DecryptionError("key_not_found", "Matter key not found");
    platform::SecretBytes theirs = unwrap_key_bytes(slug, file->data);
    std::lock_guard lock(mu_);
    cache_.insert_or_assign(slug, CachedKey{theirs.copy(), file->dev, file->ino});
    return theirs;
  }
  ::chmod(key_path.c_str(), 0600);
  ::unlink(tmp.c_str());
  // Blobs sealed under this key follow at once: the key file's name must be on disk first.
  platform::fsync_dir(dir);
  std::lock_guard lock(mu_);
  cache_.insert_or_assign(slug, CachedKey{key.copy(), static_cast<uint64_t>(tst.st_dev),
                                          static_cast<uint64_t>(tst.st_ino)});
  return key;
}

// True when a regular key file exists and no cached key matches its device and inode, so the next
// data_key would unwrap and audit; false when there is no key file.
bool MatterStore::key_needs_unwrap(const std::string& slug) {
  check_slug(slug);
  const fs::path key_path = slug_dir(slug) / KEY_FILENAME;
  struct stat st {};
  if (::lstat(key_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::lock_guard lock(mu_);
  auto it = cache_.find(slug);
  return it == cache_.end() || it->second.dev != static_cast<uint64_t>(st.st_dev) ||
         it->second.ino != static_cast<uint64_t>(st.st_ino);
}

// A cloud provider needs a configured recorder. The acting lawyer comes from the installed hook or
// current_lawyer, and falls back to "system". Any failure to record refuses the unwrap.
void MatterStore::record_unwrap(const std::string& slug) {
  // The audit log's own key: recording its unwrap would write to the log it opens.
  if (area_ == "log" && root_.filename() == ".chain-keys" && slug == "audit-tool-calls") return;
  std::shared_ptr<AuditRecorder> rec = recorder();
  if (provider_->is_cloud() && !rec->configured())
    throw DecryptionError("audit_not_configured",
                          "Client files cannot be opened because the audit log is not configured "
                          "on this server.");
  std::optional<ActingLawyer> lawyer;
  try {
    CurrentLawyer current;
    {
      std::lock_guard lock(seams().mu);
      current = seams().lawyer;
    }
    if (current) {
      lawyer = current();
    } else if (std::optional<Lawyer> who = current_lawyer(nullptr)) {
      lawyer = ActingLawyer{who->email, who->object_id};
    }
  } catch (...) {
    // An identity lookup that throws does not block; the entry is then recorded for "system".
    lawyer.reset();
  }
  AuditEntry e;
  e.tool = "key_unwrap";
  e.arguments = {{"area", area_},
                 {"provider", provider_->provider_name()},
                 {"user_object_id", lawyer && lawyer->object_id ? platform::Json(*lawyer->object_id)
                                                                : platform::Json(nullptr)}};
  e.user_email = lawyer ? lawyer->email : "system";
  e.matter_id = slug;
  e.outcome = "ok";
  e.flags = {"key.unwrap"};
  try {
    rec->record(e);
  } catch (...) {
    throw DecryptionError("audit_failed",
                          "Client files cannot be opened because the access could not be recorded "
                          "in the audit log.");
  }
}

// The audit entry is written before the file is parsed, so even an attempt on a damaged key file
// is recorded; the version is checked before the master key is asked for.
platform::SecretBytes MatterStore::unwrap_key_bytes(const std::string& slug, std::string_view data) {
  check_slug(slug);
  record_unwrap(slug);
  std::optional<platform::Json> doc = platform::parse_json(data);
  if (!doc || !doc->is_object())
    throw DecryptionError("key_file_corrupted", "Matter key file is corrupted");
  if (platform::get_int(*doc, "v") != 1)
    throw DecryptionError("key_file_version", "Unsupported key file version");
  std::optional<platform::SecretBytes> master = provider_->get_master_key(false);
  if (!master)
    throw DecryptionError("master_key_unavailable",
                          "The encryption key for client files is not available on this computer.");
  return unwrap_with(*master, slug, data);
}

std::string MatterStore::encrypt_blob(const std::string& slug, std::string_view data,
                                      const platform::Environ& env) {
  std::string out;
  encrypt_blob_into(slug, data, out, env);
  return out;
}

void MatterStore::encrypt_blob_into(const std::string& slug, std::string_view data,
                                    std::string& out, const platform::Environ& env) {
  check_slug(slug);
  // create is true: the first write to a slug makes its key.
  platform::SecretBytes key = data_key(slug, true, &env);
  platform::aes_gcm_encrypt_prefixed_into(key, MAGIC, data, blob_aad(slug), out);
}

std::string MatterStore::decrypt_blob(const std::string& slug, std::string_view blob) {
  std::string out;
  decrypt_blob_into(slug, blob, out);
  return out;
}

void MatterStore::decrypt_blob_into(const std::string& slug, std::string_view blob,
                                    std::string& out) {
  check_slug(slug);
  // Cleared first, so the early refusals below leave out empty.
  out.clear();
  // Magic, nonce and tag must all be there before anything is read from the blob.
  if (blob.size() < BLOB_OVERHEAD || blob.substr(0, HEADER_BYTES) != MAGIC)
    throw DecryptionError("decryption_failed", DECRYPT_FAILED);
  // create is false: decryption never makes a key; a slug without one gives key_not_found.
  platform::SecretBytes key = data_key(slug, false, nullptr);
  try {
    platform::aes_gcm_decrypt_into(key, blob.substr(HEADER_BYTES), blob_aad(slug), out);
  } catch (const platform::CryptoError&) {
    throw DecryptionError("decryption_failed", DECRYPT_FAILED);
  }
}

// Current header: decrypt_blob. Neither header: the bytes are returned as plain content. Legacy
// header: the associated data is the slug, a slash and the path below the slug's folder, such as
// "acme/notes/a.txt".
std::string MatterStore::decrypt_file_bytes(const std::string& slug, const fs::path& target,
                                            std::string_view raw) {
  if (raw.substr(0, HEADER_BYTES) == MAGIC) return decrypt_blob(slug, raw);
  if (raw.substr(0, HEADER_BYTES) != LEGACY_MAGIC_V1) return std::string(raw);
  check_slug(slug);
  if (raw.size() < BLOB_OVERHEAD) throw DecryptionError("decryption_failed", DECRYPT_FAILED);
  platform::SecretBytes key = data_key(slug, false, nullptr);
  const std::string aad = slug + "/" + target.lexically_relative(slug_dir(slug)).generic_string();
  try {
    return platform::aes_gcm_decrypt(key, raw.substr(HEADER_BYTES), aad);
  } catch (const platform::CryptoError&) {
    throw DecryptionError("decryption_failed", DECRYPT_FAILED);
  }
}

void MatterStore::write_bytes(const std::string& slug, const std::string& rel,
                              std::string_view data, const platform::Environ& env,
                              std::optional<bool> encrypt) {
  const fs::path target = validate(slug, rel);
  // A per-call encrypt overrides the store's setting fixed at construction.
  const bool sealed = encrypt ? *encrypt : encrypt_.load();
  std::string blob;
  if (sealed)
    blob = encrypt_blob(slug, data, env);
  else
    check_plain_write(env);
  // Parent folders are made private, and the file is replaced atomically with mode 0600.
  ondrel::make_private_dir(target.parent_path());
  platform::WriteOptions options;
  options.private_dir = false;
  options.file_mode = 0600;
  platform::write_private_atomic(target, sealed ? std::string_view(blob) : data, options);
}

std::string MatterStore::read_bytes(const std::string& slug, const std::string& rel) {
  const fs::path target = validate(slug, rel);
  std::optional<std::string> raw = platform::read_file(target);
  if (!raw) throw FileNotFound();
  // For lawyer buckets with a legacy reader, an encrypted file that fails here is handed to that
  // reader with the original slug and rel.
  if (area_ == "lawyers" && legacy_reader_ && is_encrypted_blob(*raw)) {
    try {
      return decrypt_file_bytes(slug, target, *raw);
    } catch (const DecryptionError&) {
      return legacy_reader_(slug, rel);
    }
  }
  return decrypt_file_bytes(slug, target, *raw);
}

// True only when one read returns HEADER_BYTES bytes matching either header; a missing, unreadable
// or shorter file gives false.
bool MatterStore::is_encrypted(const std::string& slug, const std::string& rel) {
  const fs::path target = validate(slug, rel);
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char head[HEADER_BYTES];
  ssize_t n;
  do {
    n = ::read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(HEADER_BYTES) &&
         is_encrypted_blob(std::string_view(head, HEADER_BYTES));
}

bool MatterStore::exists(const std::string& slug, const std::string& rel) {
  const fs::path target = validate(slug, rel);
  std::error_code ec;
  return fs::exists(target, ec);
}

// Lists regular files (links skipped) below the slug's folder or a subfolder of it, as
// forward-slash paths relative to the slug's folder, sorted, without the key file or ".tmp-"
// files. A missing folder gives an empty list; an error mid-walk stops with what was found.
std::vector<std::string> MatterStore::list(const std::string& slug, const std::string& subdir) {
  check_slug(slug);
  if (!subdir.empty() && (subdir[0] == '/' || subdir[0] == '\\'))
    throw MatterStoreError("invalid_subdir", "Invalid subdir: subdir must be relative");
  std::string joined;
  for (const std::string& part : split_components(subdir)) {
    if (part == "..")
      throw MatterStoreError("invalid_subdir", "Invalid subdir: subdir cannot contain '..'");
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  const fs::path dir = slug_dir(slug);
  const fs::path base = joined.empty() ? dir : dir / joined;
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return out;
  fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (!fs::is_regular_file(it->symlink_status(sec))) continue;
    const std::string name = it->path().filename().string();
    if (name == KEY_FILENAME || name.rfind(".tmp-", 0) == 0) continue;
    out.push_back(it->path().lexically_relative(dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Drops the cached key, removes and syncs the key file first, then removes the folder (a link
// there is removed itself, not followed) and syncs the root. A slug with nothing on disk just
// loses its cache entry.
void MatterStore::shred_matter(const std::string& slug) {
  check_slug(slug);
  const fs::path dir = slug_dir(slug);
  std::error_code ec;
  fs::file_status st = fs::symlink_status(dir, ec);
  {
    std::lock_guard lock(mu_);
    cache_.erase(slug);
  }
  if (!fs::exists(st)) return;
  if (fs::is_directory(st)) {
    // The key goes first, and reaches the disk first: copies of the files left anywhere are
    // unreadable from then on.
    if (platform::remove_file(dir / KEY_FILENAME)) platform::fsync_dir(dir);
    {
      std::lock_guard lock(mu_);
      // Erased again in case another thread cached the key between the first erase and the key
      // file's removal.
      cache_.erase(slug);
    }
  }
  fs::remove_all(dir, ec);
  if (ec) throw platform::FileError("could not remove a matter folder", ec.value());
  platform::fsync_dir(root_);
}

}  // namespace ondrel::security
