/*
 * Keeps the firm's master key as a small JSON file on disk, wrapped by a cloud key service (AWS
 * KMS or Azure Key Vault), and moves, restores and rewraps that key. Each wrapper sends wrap and
 * unwrap requests only for a key identifier that matches the configured region and account, or
 * vault and key name. KmsKeyProvider reads the file, unwraps it through its wrapper and caches the
 * key together with the file's identity, so a replaced or rewritten file is read again. It creates
 * a key only when no file exists, publishing new files by hard link and replacements by rename
 * after a backup. Migrate, restore and rewrap first record the change in the audit log and refuse
 * it if that fails, then store the key and read it back through a fresh provider to verify it.
 */
#include "ondrel/security/cloud_key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "ondrel/app_config.h"
#include "ondrel/security/audit_log.h"
#include "ondrel/security/matter_io.h"
#include "ondrel/security/walls.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"

namespace ondrel::security {

namespace {

// Every master key that is created, stored or unwrapped must be exactly this many bytes; any other
// length is refused with its own reason.
constexpr size_t KEY_BYTES = platform::AES_GCM_KEY_BYTES;
// Upper bound for the wrapped key file. A larger file is reported as corrupted and is never read
// in full.
constexpr size_t MAX_WRAPPED_FILE_BYTES = 64 * 1024;
// Upper bound for a matter's key file read during verification; read_file is given this limit.
constexpr size_t MAX_MATTER_KEY_BYTES = 64 * 1024;

const char* const MSG_CORRUPTED = "The firm's encryption key file is corrupted.";
const char* const MSG_UNLOCK =
    "The firm's encryption key could not be unlocked from the cloud key service. Check the "
    "server's access to the key vault.";
const char* const MSG_VERIFY =
    "Key wrap/unwrap verification failed. The cloud service may be misconfigured.";
const char* const MSG_AUDIT =
    "The change was not made because it could not be recorded in the audit log.";

using platform::wipe;

// Which file a key in memory came from: replacing the file (rename) or rewriting it changes
// one of these.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  // The defaulted equality compares all four fields, so any single change drops the cached key:
  // the same inode with a new size, or a new inode with the same size.
  bool operator==(const Identity&) const = default;
};

// The mtime is folded into nanoseconds, so tv_sec 10 and tv_nsec 5 give 10000000005. Two writes
// within the same second still differ.
Identity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Uses lstat, so a link at the path is described itself and not its target. Any failure gives
// nullopt, which never equals a held identity.
std::optional<Identity> identity_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

// Also true for a dangling or redirected link, so such a name counts as an existing file and is
// never written over by publish_new.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The whole file (not through a final link) and the identity of what was read; std::nullopt
// when it is missing. Any other failure, or a file that is too large, is "corrupted".
std::optional<std::pair<std::string, Identity>> read_with_identity(const fs::path& path) {
  // O_NOFOLLOW makes a link at the final component fail to open. That failure is not ENOENT, so it
  // is reported as corrupted rather than followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file means "no key file"; permission and other open errors are corrupted.
    if (errno == ENOENT) return std::nullopt;
    throw DecryptionError("wrapped_file_corrupted", MSG_CORRUPTED);
  }
  struct stat st {};
  std::string data;
  // A non-regular file, or one whose fstat size is above the limit, is refused before any byte is
  // read.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<size_t>(st.st_size) <= MAX_WRAPPED_FILE_BYTES;
  if (ok) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      // Checked again while reading, because the file may have grown after fstat.
      if (data.size() > MAX_WRAPPED_FILE_BYTES) {
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  if (!ok) throw DecryptionError("wrapped_file_corrupted", MSG_CORRUPTED);
  // The identity comes from fstat on the same descriptor, so it describes exactly what was read,
  // even if the name is replaced afterwards.
  return std::make_pair(std::move(data), identity_of(st));
}

// Unparsable or non-object text is corrupted. Missing string fields become empty, and
// unwrap_record later rejects those as incomplete.
WrappedRecord parse_record(const std::string& text) {
  std::optional<platform::Json> doc = platform::parse_json(text);
  if (!doc || !doc->is_object()) throw DecryptionError("wrapped_file_corrupted", MSG_CORRUPTED);
  WrappedRecord r;
  r.version = platform::get_int(*doc, "version");
  r.provider = platform::get_string(*doc, "provider").value_or("");
  r.key_id = platform::get_string(*doc, "key_id").value_or("");
  r.wrapped_b64 = platform::get_string(*doc, "wrapped").value_or("");
  r.created = platform::get_string(*doc, "created");
  return r;
}

// Whole seconds only, as YYYYMMDDTHHMMSSZ. Two backups in the same second get the same name, which
// replace_file reports as "backup_exists".
std::string compact_utc(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// ISO 8601 in UTC with microseconds when they are not zero: "2026-01-02T03:04:05.000123Z".
std::string created_stamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rather than truncation keeps the fractional part non-negative for times before the
  // epoch. That fraction is then printed with six digits, so 123 µs becomes ".000123".
  auto secs = floor<seconds>(t);
  const auto micros = duration_cast<microseconds>(t - secs).count();
  time_t tt = system_clock::to_time_t(secs);
  struct tm tm {};
  ::gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // A whole-second time gets no fraction at all: "...:05Z", not "...:05.000000Z".
  if (micros != 0) {
    char frac[24];  // room for any long long, though micros is below 10^6
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  return out + "Z";
}

// Keys are written in a fixed order. "created" is the time this record is written, so a rewrap or
// replacement gives a new stamp for the same key.
std::string format_record(const std::string& provider, const WrappedKey& w) {
  platform::OrderedJson doc;
  doc["version"] = RECORD_VERSION;
  doc["provider"] = provider;
  doc["key_id"] = w.key_id;
  doc["wrapped"] = platform::b64encode(w.wrapped);
  doc["created"] = created_stamp(std::chrono::system_clock::now());
  return platform::dump_json(doc, platform::DumpOptions{-1, ", ", ": ", true, false});
}

// Loops over partial writes. EINTR is retried, and any other failure, or a write of zero bytes,
// throws with errno.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw platform::FileError("The wrapped key file could not be written.", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Creates `path` exclusively (0600) with the data, forced to disk.
void write_new_file(const fs::path& path, std::string_view data) {
  // O_EXCL makes an existing name fail with EEXIST. replace_file relies on this to detect a backup
  // already made in the same second.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw platform::FileError("The wrapped key file could not be written.", errno);
  // On any failure the descriptor is closed and the partial file removed, so no half-written file
  // stays under the name.
  try {
    write_all(fd, data);
    if (::fsync(fd) != 0) throw platform::FileError("The wrapped key file could not be written.", errno);
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  ::close(fd);
}

// The folder with its parents; 0700 where that can be set.
void prepare_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw platform::FileError("The wrapped key file's folder could not be made.", ec.value());
  ::chmod(dir.c_str(), 0700);
}

// A random suffix keeps concurrent writers apart; O_EXCL still refuses a clash.
fs::path temp_name(const fs::path& dir) {
  return dir / (".tmp-wrapped-" + platform::random_name(12) + ".json");
}

// Publishes a new file by hard link; false when the name exists already.
bool publish_new(const fs::path& path, std::string_view data) {
  // The whole record is written and synced under a temporary name before it gets the real name, so
  // a reader never sees a partial key file.
  fs::path dir = path.parent_path();
  prepare_dir(dir);
  fs::path tmp = temp_name(dir);
  write_new_file(tmp, data);
  // link(), unlike rename(), fails with EEXIST instead of replacing an existing name. Of two
  // processes creating a key at once, only one publishes.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    if (err == EEXIST) return false;
    throw platform::FileError("The wrapped key file could not be published.", err);
  }
  try {
    // Syncing the folder makes the new name durable. If that fails, the temporary name is removed
    // and the error propagates.
    platform::fsync_dir(dir);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  ::chmod(path.c_str(), 0600);
  ::unlink(tmp.c_str());
  return true;
}

// Replaces the file by atomic rename after keeping the current bytes in an exclusive backup.
fs::path replace_file(const fs::path& path, std::string_view data) {
  // Order of steps: the new contents are written and synced first, then the current bytes are
  // copied to a backup, then the rename. A failure before the rename leaves the live file as it
  // was.
  fs::path dir = path.parent_path();
  prepare_dir(dir);
  fs::path tmp = temp_name(dir);
  write_new_file(tmp, data);
  try {
    // Uses the same no-link, size-limited read as loading, so the backup holds exactly the bytes
    // of the regular file being replaced.
    std::optional<std::pair<std::string, Identity>> current = read_with_identity(path);
    if (!current) {
      throw KeyProviderError("no_wrapped_file",
                             "No wrapped key file exists at " + path.string() + ".");
    }
    fs::path backup = path;
    // The backup sits beside the file as "<name>.bak-YYYYMMDDTHHMMSSZ", taken at this moment.
    backup += ".bak-" + compact_utc(std::chrono::system_clock::now());
    try {
      write_new_file(backup, current->first);
    } catch (const platform::FileError& e) {
      // An earlier backup from this second is kept rather than overwritten, and the caller is
      // asked to retry.
      if (e.error_code() == EEXIST) {
        throw KeyProviderError("backup_exists",
                               "A backup of the wrapped key file was already made this second; "
                               "try again in a moment.");
      }
      throw;
    }
    // rename() swaps atomically, so readers see the old or the new record. It also gives the path
    // a new inode, which invalidates any held Identity.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      throw platform::FileError("The wrapped key file could not be replaced.", errno);
    }
    ::chmod(path.c_str(), 0600);
    platform::fsync_dir(dir);
    // The backup path ends up in KeyStoreResult.backup or RewrapResult.backup.
    return backup;
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

// Maps a region name prefix to the ARN partition: "eu-west-1" gives "aws", "cn-north-1" gives
// "aws-cn", "us-isob-east-1" gives "aws-iso-b". substr on a shorter name just yields the shorter
// text, which does not match.
std::string expected_partition(std::string_view region) {
  if (region.substr(0, 3) == "cn-") return "aws-cn";
  if (region.substr(0, 7) == "us-gov-") return "aws-us-gov";
  if (region.substr(0, 8) == "us-isob-") return "aws-iso-b";
  if (region.substr(0, 7) == "us-iso-") return "aws-iso";
  return "aws";
}

// Puts the matter I/O adapter's key provider back to the environment's default on exit.
struct AdapterKeyScope {
  explicit AdapterKeyScope(const platform::SecretBytes& key) {
    set_key_provider(std::make_shared<StaticKeyProvider>(key.copy()));
  }
  ~AdapterKeyScope() { set_key_provider(nullptr); }
  AdapterKeyScope(const AdapterKeyScope&) = delete;
  AdapterKeyScope& operator=(const AdapterKeyScope&) = delete;
};

// Records a key change before it is made; throws KeyProviderError "audit_failed" when it
// cannot be recorded. The audit log seals its lines under its own key, which the master key
// opens: the key being stored is normally that master key, but when a different key replaces
// the working one, the working key is the one that opens the log. Each candidate is tried.
void record_change(const std::string& tool, const platform::Json& arguments,
                   const std::vector<const platform::SecretBytes*>& keys,
                   const platform::Environ& env) {
  // If is_server_mode throws, the stricter server behaviour applies.
  bool server = true;
  try {
    server = ondrel::is_server_mode(env);
  } catch (...) {
  }
  // On a server an unrecorded change is not made: without an audit folder it cannot be
  // recorded.
  if (server && !audit_dir(std::nullopt, env)) throw KeyProviderError("audit_failed", MSG_AUDIT);
  // Falls back to "system" when there is no current lawyer or the lookup throws.
  std::string email = "system";
  try {
    if (std::optional<Lawyer> lawyer = current_lawyer(nullptr, env)) email = lawyer->email;
  } catch (...) {
  }
  RecordOptions options;
  // The flag is the tool name after its first underscore: "key_restore" gives "key.restore",
  // "key_rewrap" gives "key.rewrap". A name without '_' gives npos + 1 = 0, so the whole name is
  // used.
  options.flags = {"key." + tool.substr(tool.find('_') + 1)};
  options.env = env;
  // Candidates are tried in order and null entries skipped. Each attempt's error is swallowed, and
  // the first success ends the search; "audit_failed" is thrown only when every key fails.
  for (const platform::SecretBytes* key : keys) {
    if (!key) continue;
    try {
      // The scope ends with each attempt, so the next candidate starts from the default provider
      // again.
      AdapterKeyScope scope(*key);
      record_tool_call(tool, arguments, AuditContext{email, std::nullopt}, "ok", options);
      return;
    } catch (...) {
    }
  }
  throw KeyProviderError("audit_failed", MSG_AUDIT);
}

// The first matter under the root that has a key file, opened with the key: its name, or none
// when no matter has a key file. Throws KeyProviderError "not_verified" when it does not open.
std::optional<std::string> verify_against_matters(const platform::SecretBytes& key,
                                                  const std::optional<fs::path>& root,
                                                  const platform::Environ& env) {
  std::error_code ec;
  if (!root || !fs::is_directory(*root, ec)) return std::nullopt;
  std::vector<std::string> names;
  // An iteration error ends the scan quietly. Hidden names and anything that is not a real
  // directory, links included, are left out.
  for (fs::directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::directory) continue;
    names.push_back(name);
  }
  // Sorting makes "first" stable: with folders "beta" and "alpha", alpha's key file is the one
  // tested.
  std::sort(names.begin(), names.end());
  static const platform::Pattern SLUG{SLUG_RE};
  for (const std::string& slug : names) {
    fs::path key_file = *root / slug / KEY_FILENAME;
    std::error_code kec;
    // Matters without a regular key file are skipped, so the first matter that has one decides the
    // outcome.
    if (fs::symlink_status(key_file, kec).type() != fs::file_type::regular) continue;
    // Only the first key file is tried: a key that opens it belongs to this data.
    bool opened = false;
    try {
      std::optional<std::string> data = platform::read_file(key_file, MAX_MATTER_KEY_BYTES);
      // Unreadable data or a name that fails SLUG_RE leaves opened false, which is reported the
      // same way as a wrong key.
      if (data && SLUG.full_match(slug)) {
        MatterStore store(*root, std::make_shared<StaticKeyProvider>(key.copy()), false, "matters",
                          nullptr, env);
        platform::SecretBytes data_key = store.unwrap_key_bytes(slug, *data);
        // Counts as opened only when the unwrapped data key has the master key length.
        opened = data_key.size() == KEY_BYTES;
      }
    } catch (...) {
      opened = false;
    }
    if (!opened) {
      // The matter's name is client data: it stays out of the message.
      throw KeyProviderError("not_verified",
                             "The key does not open the first encrypted matter; nothing was "
                             "moved.");
    }
    return slug;
  }
  return std::nullopt;
}

// A new provider with no cache reads the file from disk through the same wrapper. create is false,
// so it never makes a key, and the existing-files lambda it is given is never needed.
std::optional<platform::SecretBytes> read_back(const KmsKeyProvider& target, const fs::path& path) {
  KmsKeyProvider fresh(target.wrapper(), path, target.env(), [](size_t) {
    return std::vector<fs::path>{};
  });
  return fresh.get_master_key(false);
}

// Order of steps: length check, matter check, comparison with the stored key, audit record, write,
// read-back. A failure up to and including the audit record leaves the key file untouched.
KeyStoreResult store_verified(KmsKeyProvider& target, const platform::SecretBytes& key,
                              const std::optional<fs::path>& matters_root, const std::string& tool,
                              bool overwrite) {
  if (key.size() != KEY_BYTES) {
    throw KeyProviderError("bad_key_length", "Master key must be exactly 32 bytes");
  }
  const platform::Environ& env = target.env();
  KeyStoreResult result;
  result.verified_matter = verify_against_matters(key, matters_root, env);
  result.path = target.wrapped_key_file();

  bool exists = exists_no_follow(result.path);
  std::optional<platform::SecretBytes> current;
  if (exists) {
    // An unreadable current file is treated as holding no known key. It still exists, so it is
    // only replaced with overwrite.
    try {
      current = read_back(target, result.path);
    } catch (...) {
      current.reset();
    }
    // Storing the same key again is reported as "already", with nothing recorded or written.
    if (current && current->equals(key)) {
      result.status = "already";
      return result;
    }
    // Without overwrite, any existing file that does not hold this key is refused, including an
    // unreadable one.
    if (!overwrite) {
      throw KeyProviderError("different_key", "A different key is already stored at " +
                                                  result.path.string() + "; nothing was changed.");
    }
  }
  bool replacing = exists && overwrite;

  platform::Json arguments = {
      {"provider", target.provider_name()},
      {"path", result.path.string()},
      {"verified_matter",
       result.verified_matter ? platform::Json(*result.verified_matter) : platform::Json(nullptr)},
      {"replace", replacing}};
  // Offers both the new key and the current key, since either may be the one that opens the audit
  // log's own key.
  record_change(tool, arguments, {&key, current ? &*current : nullptr}, env);

  // Dropping the cache first means a failure in store_key leaves no key from before held in
  // memory.
  target.forget();
  result.backup = target.store_key(key, replacing);

  std::optional<platform::SecretBytes> back;
  try {
    back = read_back(target, result.path);
  } catch (...) {
    back.reset();
  }
  // The stored file must unwrap, through a fresh provider, to exactly the key given; otherwise the
  // call fails after writing.
  if (!back || !back->equals(key)) {
    throw KeyProviderError("not_verified", "Verification failed after writing.");
  }
  if (tool == "key_restore") {
    result.status = "restored";
  } else {
    result.status = replacing ? "replaced" : "migrated";
  }
  return result;
}

// An unset variable gives an empty string, which the callers treat as missing.
std::string trimmed(const platform::Environ& env, std::string_view name) {
  return platform::trim(platform::env_get(env, name).value_or(""));
}

}  // namespace

// ---- settings ----

const platform::EncryptionContext& aws_encryption_context() {
  // AWS KMS requires the same context on decrypt as on encrypt. Changing these pairs would leave
  // existing wrapped files unopenable.
  static const platform::EncryptionContext CONTEXT{{"app", "ondrel"},
                                                   {"purpose", "matter-master-key"}};
  return CONTEXT;
}

// Resolution order: the explicit path variable (trimmed, ~ expanded); then data_root()/security;
// if data_root throws, ONDREL_DATA_ROOT; otherwise the installation folder.
fs::path wrapped_key_path(const platform::Environ& env) {
  if (std::optional<std::string> v = platform::env_value(env, ENV_WRAPPED_KEY_PATH)) {
    return platform::expand_user(platform::trim(*v), env);
  }
  fs::path base;
  try {
    base = ondrel::data_root(std::nullopt, env);
  } catch (...) {
    if (std::optional<std::string> d = platform::env_value(env, "ONDREL_DATA_ROOT")) {
      base = platform::expand_user(platform::trim(*d), env);
    } else {
      base = installation_dir();
    }
  }
  return base / "security" / WRAPPED_FILE_NAME;
}

// A missing file gives nullopt, and other read failures throw corrupted. The fields are parsed but
// not checked here.
std::optional<WrappedRecord> read_wrapped_record(const fs::path& path) {
  std::optional<std::pair<std::string, Identity>> read = read_with_identity(path);
  if (!read) return std::nullopt;
  return parse_record(read->first);
}

// ---- AWS ----

AwsKmsWrapper::AwsKmsWrapper(std::string region, std::string key_id,
                             std::shared_ptr<platform::KmsClient> client, platform::Environ env)
    : region_(std::move(region)),
      key_id_(std::move(key_id)),
      env_(std::move(env)),
      client_(std::move(client)) {
  // The region becomes part of a host name: only a region's form is accepted.
  if (!platform::valid_aws_region(region_)) {
    // The region is validated at construction, before it can reach a host name.
    throw KeyProviderError("invalid_region",
                           "ONDREL_AWS_REGION is not a valid AWS region name (for example "
                           "eu-west-1).");
  }
}

// Created lazily under the mutex, so construction makes no connection and concurrent first calls
// share one client.
platform::KmsClient& AwsKmsWrapper::client() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!client_) {
    client_ = std::make_shared<platform::KmsClient>(
        region_, std::make_shared<platform::AwsCredentialChain>(env_));
  }
  return *client_;
}

// The cached account is read under the lock, but the lookup runs without it, so concurrent first
// calls may each perform it.
std::string AwsKmsWrapper::account() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (account_) return *account_;
  }
  std::string account;
  // A full ARN carries the account, so no request is needed.
  if (std::optional<platform::KmsArn> arn = platform::parse_kms_arn(key_id_)) {
    account = arn->account;
  } else {
    // A bare key id or alias: the account is the one KMS (in the configured region) says the
    // configured key lives in.
    account = client().describe_key(key_id_).account;
  }
  std::lock_guard<std::mutex> lock(mu_);
  account_ = account;
  return account;
}

// Only a full key ARN passes: resource type "key", the configured region, the partition matching
// that region, and the configured account. Alias ARNs and bare ids are refused.
bool AwsKmsWrapper::accepts_key_id(const std::string& key_id) {
  std::optional<platform::KmsArn> arn = platform::parse_kms_arn(key_id);
  if (!arn || arn->resource_type != "key" || arn->region != region_ ||
      arn->partition != expected_partition(region_)) {
    return false;
  }
  return arn->account == account();
}

// The key id returned by KMS must pass the same check, so only an identifier in this region and
// account is ever written into the file.
WrappedKey AwsKmsWrapper::wrap(const platform::SecretBytes& key) {
  platform::KmsEncryptResult r = client().encrypt(key_id_, key, aws_encryption_context());
  if (!accepts_key_id(r.key_id)) {
    throw KeyProviderError("foreign_key_id", "AWS KMS answered with a key outside the configured "
                                             "region and account.");
  }
  return {r.key_id, r.ciphertext};
}

platform::SecretBytes AwsKmsWrapper::unwrap(const std::string& key_id, std::string_view wrapped) {
  // Checked before any request, so a file naming another key never causes a call to it.
  if (!accepts_key_id(key_id)) {
    throw KeyProviderError("foreign_key_id",
                           "The key identifier is outside the configured region and account.");
  }
  return client().decrypt(wrapped, key_id, aws_encryption_context()).plaintext;
}

// ---- Azure ----

AzureKeyVaultWrapper::AzureKeyVaultWrapper(std::string vault_url, std::string key_name,
                                           ClientFactory factory, platform::Environ env)
    : key_name_(std::move(key_name)), factory_(std::move(factory)), env_(std::move(env)) {
  // The normalized form is stored, and accepts_key_id compares returned ids against it exactly.
  std::optional<std::string> normal = platform::normalize_vault_url(vault_url);
  if (!normal) {
    throw KeyProviderError("invalid_vault_url",
                           "ONDREL_KEY_VAULT_URL must be the vault's https address, such as "
                           "https://name.vault.azure.net.");
  }
  vault_url_ = *normal;
  if (!platform::valid_key_name(key_name_)) {
    throw KeyProviderError("invalid_key_name",
                           "ONDREL_KMS_KEY_ID must be the name of a key in the vault.");
  }
}

platform::KeyVaultClient& AzureKeyVaultWrapper::client() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!client_) {
    // The factory builds the client when given; otherwise a default client using the Azure
    // credential chain is made.
    client_ = factory_ ? factory_(vault_url_)
                       : std::make_shared<platform::KeyVaultClient>(
                             vault_url_, std::make_shared<platform::AzureCredentialChain>(env_));
  }
  return *client_;
}

// The vault must match exactly, the key name only ignoring ASCII case, and a version must be
// present. A versionless id is refused, because unwrapping needs the exact version.
bool AzureKeyVaultWrapper::accepts_key_id(const std::string& key_id) {
  std::optional<platform::KeyVaultKeyId> id = platform::parse_key_id(key_id);
  return id && id->vault_url == vault_url_ &&
         platform::ascii_lower(id->name) == platform::ascii_lower(key_name_) &&
         !id->version.empty();
}

WrappedKey AzureKeyVaultWrapper::wrap(const platform::SecretBytes& key) {
  // No version: the key's current version wraps, and the answer names it.
  platform::KeyVaultWrapResult r = client().wrap_key(key_name_, "", key, AZURE_ALGORITHM);
  if (!accepts_key_id(r.key_id)) {
    throw KeyProviderError("foreign_key_id",
                           "Azure Key Vault answered with a key other than the configured one.");
  }
  return {r.key_id, r.encrypted};
}

platform::SecretBytes AzureKeyVaultWrapper::unwrap(const std::string& key_id,
                                                   std::string_view wrapped) {
  if (!accepts_key_id(key_id)) {
    throw KeyProviderError("foreign_key_id",
                           "The key identifier does not name the configured vault's key.");
  }
  // Holds a value, since accepts_key_id just parsed the same text successfully.
  platform::KeyVaultKeyId id = *platform::parse_key_id(key_id);
  return client().unwrap_key(id.name, id.version, wrapped, AZURE_ALGORITHM);
}

// ---- the provider ----

struct KmsKeyProvider::Held {
  // A copy of the key, plus the path and file identity it came from; get_master_key reuses it only
  // while both still match.
  platform::SecretBytes key;
  fs::path path;
  Identity identity;
};

KmsKeyProvider::KmsKeyProvider(std::shared_ptr<KeyWrapper> wrapper, std::optional<fs::path> path,
                               platform::Environ env, ExistingKeyFiles existing)
    : wrapper_(std::move(wrapper)),
      path_(std::move(path)),
      env_(std::move(env)),
      existing_(std::move(existing)) {
  // By default, existing key files are found with a copy of this provider's environment, taken at
  // construction.
  if (!existing_) {
    platform::Environ copy = env_;
    existing_ = [copy](size_t limit) { return existing_key_files(limit, copy); };
  }
}

KmsKeyProvider::~KmsKeyProvider() = default;

// A fixed path if one was given, otherwise recomputed from the environment on each call.
fs::path KmsKeyProvider::wrapped_key_file() const {
  return path_ ? *path_ : wrapped_key_path(env_);
}

void KmsKeyProvider::forget() {
  std::lock_guard<std::mutex> lock(mu_);
  held_.reset();
}

// Callers hold mu_. If the written file cannot be stat'ed, nothing is cached and the next call
// reads from disk.
void KmsKeyProvider::remember(const platform::SecretBytes& key, const fs::path& path) {
  std::optional<Identity> id = identity_at(path);
  if (!id) {
    held_.reset();
    return;
  }
  held_ = std::make_unique<Held>(Held{key.copy(), path, *id});
}

platform::SecretBytes KmsKeyProvider::unwrap_record(const WrappedRecord& r) {
  // Checks run from cheapest to costliest, so a wrong version, provider or missing field is
  // reported without any cloud request.
  if (r.version != RECORD_VERSION) {
    throw DecryptionError("wrapped_file_version", "Unsupported encryption key file version.");
  }
  if (r.provider != wrapper_->name()) {
    throw DecryptionError("wrapped_file_provider",
                          "Encryption key file is for a different cloud provider.");
  }
  if (r.key_id.empty() || r.wrapped_b64.empty()) {
    throw DecryptionError("wrapped_file_incomplete",
                          "Encryption key file is missing required fields.");
  }
  std::optional<std::string> wrapped = platform::b64decode(r.wrapped_b64);
  if (!wrapped) {
    throw DecryptionError("wrapped_file_invalid", "Encryption key file contains invalid data.");
  }
  // A file that names another key (another vault, region or account) is not followed: a token
  // or a request would go where the file says.
  bool accepted = false;
  // The check itself may call the service (the AWS account lookup); such failures are reported as
  // unlock failures.
  try {
    accepted = wrapper_->accepts_key_id(r.key_id);
  } catch (...) {
    throw DecryptionError("cloud_unwrap_failed", MSG_UNLOCK);
  }
  if (!accepted) {
    throw DecryptionError("foreign_key_id",
                          "The encryption key file names a cloud key other than the configured "
                          "one, so it was not used.");
  }
  platform::SecretBytes key;
  try {
    key = wrapper_->unwrap(r.key_id, *wrapped);
  } catch (...) {
    // Every unwrap failure shows the same MSG_UNLOCK text, so no service error detail reaches the
    // message.
    throw DecryptionError("cloud_unwrap_failed", MSG_UNLOCK);
  }
  if (key.size() != KEY_BYTES) {
    throw DecryptionError("wrapped_key_length", "The recovered encryption key has incorrect length.");
  }
  return key;
}

// The wrapped key is unwrapped again at once and compared, so nothing is written for a wrapping
// the service cannot open.
WrappedKey KmsKeyProvider::wrap_checked(const platform::SecretBytes& key, bool creating) {
  WrappedKey w;
  platform::SecretBytes back;
  try {
    w = wrapper_->wrap(key);
    back = wrapper_->unwrap(w.key_id, w.wrapped);
  } catch (...) {
    throw DecryptionError(
        "cloud_wrap_failed",
        creating ? "Failed to wrap the new encryption key with the cloud key service. Check the "
                   "server's access to the key vault."
                 : "Failed to wrap the key with the cloud key service. Check the server's access "
                   "to the key vault.");
  }
  if (!back.equals(key)) throw DecryptionError("wrap_verification_failed", MSG_VERIFY);
  return w;
}

std::optional<platform::SecretBytes> KmsKeyProvider::get_master_key(bool create) {
  std::lock_guard<std::mutex> lock(mu_);
  fs::path path = wrapped_key_file();
  // The cached key is used only for the same path with an unchanged lstat identity. A rename,
  // rewrite or size change forces a fresh read and unwrap.
  if (held_ && held_->path == path && identity_at(path) == held_->identity) return held_->key.copy();
  held_.reset();

  // At most two reads: the second runs only after losing the publish race to another process.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (std::optional<std::pair<std::string, Identity>> read = read_with_identity(path)) {
      platform::SecretBytes key = unwrap_record(parse_record(read->first));
      // The raw record text is wiped once parsed.
      wipe(read->first);
      held_ = std::make_unique<Held>(Held{key.copy(), path, read->second});
      return key;
    }
    if (attempt > 0) break;
    // With no file: no key is made unless creation is requested and allowed, and nullopt is
    // returned.
    if (!create || !master_key_creation_allowed()) return std::nullopt;
    // A key made now would open none of the key files this installation already holds.
    refuse_master_key_creation_over_data(existing_);
    platform::SecretBytes fresh = platform::random_secret(KEY_BYTES);
    WrappedKey w = wrap_checked(fresh, true);
    // publish_new returns false only on EEXIST. The loop then reads and unwraps the other
    // process's file instead of keeping this fresh key.
    if (publish_new(path, format_record(wrapper_->name(), w))) {
      remember(fresh, path);
      return fresh;
    }
    // Another process published a key at the same moment: theirs is the key.
  }
  // Reached only if the file vanished between losing the race and the second read.
  throw DecryptionError("wrapped_file_corrupted", MSG_CORRUPTED);
}

std::optional<fs::path> KmsKeyProvider::store_key(const platform::SecretBytes& key, bool replace) {
  if (key.size() != KEY_BYTES) {
    throw KeyProviderError("bad_key_length", "Master key must be exactly 32 bytes");
  }
  fs::path path = wrapped_key_file();
  bool exists = exists_no_follow(path);
  // The existence checks come before wrapping, which may be slow. publish_new still refuses a name
  // created in between.
  if (!replace && exists) {
    throw KeyProviderError("key_exists",
                           "A wrapped key file already exists at " + path.string() + ".");
  }
  if (replace && !exists) {
    throw KeyProviderError("no_wrapped_file", "No wrapped key file exists at " + path.string() + ".");
  }
  // Wrapping, a cloud round trip, runs before the lock is taken.
  WrappedKey w = wrap_checked(key, false);
  std::string record = format_record(wrapper_->name(), w);
  // The lock covers the write and remember, so get_master_key cannot cache a stale key in between.
  std::lock_guard<std::mutex> lock(mu_);
  if (!replace) {
    if (!publish_new(path, record)) {
      throw KeyProviderError("key_exists",
                             "A wrapped key file already exists at " + path.string() + ".");
    }
    remember(key, path);
    return std::nullopt;
  }
  fs::path backup = replace_file(path, record);
  remember(key, path);
  return backup;
}

KeyStoreResult KmsKeyProvider::restore_into(const platform::SecretBytes& key,
                                            const std::optional<fs::path>& matters_root,
                                            bool overwrite) {
  // Delegates to the free restore_into, which runs the same verified path as migration.
  return security::restore_into(*this, key, matters_root, overwrite);
}

// ---- operations ----

KeyStoreResult migrate_from_keychain(KmsKeyProvider& target, KeyProvider* source,
                                     const std::optional<fs::path>& matters_root) {
  // Without a source, this computer's keyring is read; `own` keeps that provider alive until the
  // function returns.
  std::unique_ptr<KeyProvider> own;
  if (!source) {
    own = std::make_unique<KeyringKeyProvider>(std::string(KEYRING_SERVICE), std::nullopt, nullptr,
                                               target.env());
    source = own.get();
  }
  std::optional<platform::SecretBytes> key = source->get_master_key(false);
  if (!key) {
    throw KeyProviderError("no_keychain_key",
                           "There is no encryption key in this computer's keychain to move.");
  }
  // Migration never overwrites: an existing different key file makes it fail with "different_key".
  return store_verified(target, *key, matters_root, "key_migrate", false);
}

KeyStoreResult restore_into(KmsKeyProvider& target, const platform::SecretBytes& key,
                            const std::optional<fs::path>& matters_root, bool overwrite) {
  if (key.size() != KEY_BYTES) {
    throw KeyProviderError("bad_key_length", "Master key must be exactly 32 bytes");
  }
  return store_verified(target, key, matters_root, "key_restore", overwrite);
}

// Rewraps the same master key under the cloud key's current wrapping and reports the key ids from
// the files before and after.
RewrapResult rewrap(KmsKeyProvider& provider) {
  std::optional<platform::SecretBytes> key = provider.get_master_key(false);
  if (!key) throw KeyProviderError("no_wrapped_file", "There is no wrapped key file to rewrap.");
  fs::path path = provider.wrapped_key_file();
  RewrapResult result;
  try {
    std::optional<WrappedRecord> old = read_wrapped_record(path);
    if (old) result.old_key_id = old->key_id;
  } catch (...) {
  }
  // Any failure to read the old record ends up here as "unreadable", before anything is recorded.
  if (result.old_key_id.empty()) {
    throw KeyProviderError("unreadable", "Cannot read existing wrapped key file.");
  }
  // Only the current key is offered, because the key does not change here.
  record_change("key_rewrap",
                {{"provider", provider.provider_name()}, {"path", path.string()}}, {&*key},
                provider.env());
  // Replaces the file, making a backup; the key bytes are the same, only the wrapping differs.
  result.backup = provider.store_key(*key, true);
  try {
    std::optional<WrappedRecord> now = read_wrapped_record(path);
    if (now) result.new_key_id = now->key_id;
  } catch (...) {
  }
  if (result.new_key_id.empty()) {
    throw KeyProviderError("unreadable", "Cannot read new wrapped key file.");
  }
  return result;
}

CloudKeyStatus status(const platform::Environ& env) {
  CloudKeyStatus s;
  s.provider = provider_kind(env);
  // For the keychain provider only the provider kind is reported.
  if (s.provider == KIND_KEYCHAIN) return s;
  std::unique_ptr<CloudKeyProvider> provider = make_kms_key_provider(env);
  s.path = provider->wrapped_key_file();
  s.exists = exists_no_follow(*s.path);
  // Record read errors are swallowed, so a damaged file still shows as existing, just without key
  // id or created time.
  if (*s.exists) {
    try {
      if (std::optional<WrappedRecord> r = read_wrapped_record(*s.path)) {
        if (!r->key_id.empty()) s.key_id = r->key_id;
        s.created = r->created;
      }
    } catch (...) {
    }
  }
  return s;
}

std::unique_ptr<CloudKeyProvider> make_kms_key_provider(const platform::Environ& env) {
  std::string kind = provider_kind(env);
  std::shared_ptr<KeyWrapper> wrapper;
  if (kind == KIND_AZURE_KV) {
    std::string url = trimmed(env, ENV_KEY_VAULT_URL);
    std::string name = trimmed(env, ENV_KMS_KEY_ID);
    if (url.empty()) {
      throw KeyProviderError("missing_setting",
                             "ONDREL_KEY_VAULT_URL must be set for Azure Key Vault backend");
    }
    if (name.empty()) {
      throw KeyProviderError("missing_setting",
                             "ONDREL_KMS_KEY_ID must be set for Azure Key Vault backend");
    }
    // Azure also requires the https scheme here, before the wrapper's own URL normalization.
    if (url.rfind("https://", 0) != 0) {
      throw KeyProviderError("insecure_vault_url", "Azure Key Vault URL must use HTTPS");
    }
    wrapper = std::make_shared<AzureKeyVaultWrapper>(url, name, nullptr, env);
  } else if (kind == KIND_AWS_KMS) {
    std::string region = trimmed(env, ENV_AWS_REGION);
    std::string key_id = trimmed(env, ENV_KMS_KEY_ID);
    if (region.empty()) {
      throw KeyProviderError("missing_setting", "ONDREL_AWS_REGION must be set for AWS KMS backend");
    }
    if (key_id.empty()) {
      throw KeyProviderError("missing_setting", "ONDREL_KMS_KEY_ID must be set for AWS KMS backend");
    }
    wrapper = std::make_shared<AwsKmsWrapper>(region, key_id, nullptr, env);
  } else {
    throw KeyProviderError("unknown_provider", "Unknown key provider: " + kind);
  }
  // The path is fixed at construction from this environment, so later changes to the environment
  // do not move the file.
  return std::make_unique<KmsKeyProvider>(wrapper, wrapped_key_path(env), env);
}

}  // namespace ondrel::security
