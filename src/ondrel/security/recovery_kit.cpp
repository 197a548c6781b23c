/*
 * Handles the recovery kit from end to end: creating it, decoding its code, acknowledging it and
 * restoring the key it holds. create_recovery_kit wraps the provider's master key with AES-GCM
 * under a fresh random key. It writes the wrapped copy as a JSON kit, makes it and its folders
 * durable, and only then returns that random key as a grouped base32 code with a checksum.
 * open_recovery_kit reverses this: parse_recovery_code rejects malformed or mistyped codes first,
 * and a well-formed code that fails GCM is a mismatch. restore_master_key then stores the key in a
 * cloud provider or the keychain; the keychain path verifies the key against existing key files,
 * audits, backs up, writes, and reads each write back.
 */
#include "ondrel/security/recovery_kit.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "ondrel/app_config.h"
#include "ondrel/security/audit_log.h"
#include "ondrel/security/matter_io.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/json.h"

namespace ondrel::security {

namespace {

constexpr size_t KEY_BYTES = platform::AES_GCM_KEY_BYTES;
// 32 bytes are 256 bits; 51 full characters hold 255 of them, and the last bit is padded into a
// 52nd.
constexpr size_t KEY_CHARS = 52;  // base32 of 32 bytes without padding
// Twenty checksum bits, so a random wrong code passes the checksum about once in 2^20 tries; 52 +
// 4 = RECOVERY_CODE_CHARS.
constexpr size_t CHECK_CHARS = 4;
// Size cap passed to read_file so a huge or wrong file is refused rather than loaded.
constexpr uint64_t MAX_KIT_BYTES = 64 * 1024;
constexpr uint64_t MAX_KEY_FILE_BYTES = 64 * 1024;
constexpr std::string_view B32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

const char* const BAD_CODE =
    "That recovery code is not the right length or has invalid characters.";

using platform::wipe;

// RFC 4648 base32 without padding.
std::string base32(std::string_view bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Only the low `bits` bits of buffer are read below, so older bits shifted out of the 32-bit
    // value do not matter.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += B32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Pads the leftover bits with zeros on the right; for a 32-byte key one bit is left, so the last
  // character carries four zero bits.
  if (bits > 0) out += B32[(buffer << (5 - bits)) & 31];
  return out;
}

// Decodes unpadded base32 of whole bytes; std::nullopt for a character outside the alphabet.
// `stray_bits` tells whether the bits left over after the last whole byte are not zero: no key
// encodes to such a text, so it can only come from a mistyped character.
std::optional<std::string> unbase32(std::string_view text, bool& stray_bits) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char ch : text) {
    size_t v = B32.find(ch);
    if (v == std::string_view::npos) {
      // Clears the partly decoded bytes before giving up, since they are key material.
      wipe(out);
      return std::nullopt;
    }
    // bits is below 8 before each step and at most 12 after it, so 16 bits of buffer always hold
    // every unread bit.
    buffer = ((buffer << 5) | static_cast<uint32_t>(v)) & 0xffff;
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // For 52 characters, 260 bits give 32 bytes and leave 4 bits, which format_recovery_code always
  // writes as zeros.
  stray_bits = (buffer & ((1u << bits) - 1)) != 0;
  buffer = 0;
  return out;
}

std::string checksum(std::string_view key) {
  // The checksum is a function of the key alone, so parse_recovery_code can recompute it from the
  // decoded bytes.
  return base32(platform::sha256(key)).substr(0, CHECK_CHARS);
}

// The kit as a JSON object; RecoveryError "Cannot read recovery kit: " and a reason otherwise.
platform::OrderedJson read_kit(const fs::path& kit) {
  std::optional<std::string> text;
  try {
    // read_file gives nullopt for a missing file and throws FileError for other failures; the two
    // cases get different messages, and neither names the path.
    text = platform::read_file(kit, MAX_KIT_BYTES);
  } catch (const platform::FileError&) {
    throw RecoveryError("kit_unreadable", "Cannot read recovery kit: the file could not be read.");
  }
  if (!text)
    throw RecoveryError("kit_unreadable", "Cannot read recovery kit: no file at that location.");
  std::optional<platform::OrderedJson> doc = platform::parse_ordered_json(*text);
  if (!doc)
    throw RecoveryError("kit_unreadable", "Cannot read recovery kit: the file is not valid JSON.");
  if (!doc->is_object())
    throw RecoveryError("kit_unreadable",
                        "Cannot read recovery kit: the file does not hold a JSON object.");
  // OrderedJson keeps the fields in file order, so mark_acknowledged can rewrite the kit without
  // reordering it.
  return std::move(*doc);
}

std::string kit_json(const platform::OrderedJson& doc) { return platform::dump_json(doc); }

// Creates the folder and missing parents (0700) and forces every new folder's entry to disk,
// so that a file written into it survives a crash along with the path leading to it.
void make_durable_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // symlink_status counts a symlink, even a dangling one, as existing. The walk stops at the first
  // existing ancestor. Example: for "a/b/c" with only "a" present, missing is {a/b/c, a/b}.
  for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec));
       p = p.parent_path()) {
    missing.push_back(p);
    // At the filesystem root the parent is the path itself; the break prevents looping there
    // forever.
    if (p == p.parent_path()) break;
  }
  platform::make_private_dirs(dir);
  for (const fs::path& p : missing) {
    fs::path parent = p.parent_path();
    // Syncs each new folder's parent (a/b and a in the example) after creation; a relative path
    // with one part has an empty parent, so "." is synced instead.
    platform::fsync_dir(parent.empty() ? fs::path(".") : parent);
  }
}

std::optional<std::string> json_text(const platform::OrderedJson& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// True when the key opens a `.matter-key` file (the slug is the file's folder name).
bool opens_key_file(const platform::SecretBytes& key, const fs::path& file) {
  try {
    std::optional<std::string> data = platform::read_file(file, MAX_KEY_FILE_BYTES);
    if (!data) return false;
    std::optional<platform::Json> doc = platform::parse_json(*data);
    // Only version 1 key files are tried; any shape it does not recognise counts as "does not
    // open".
    if (!doc || !doc->is_object() || platform::get_int(*doc, "v") != 1) return false;
    std::optional<std::string> nonce_text = platform::get_string(*doc, "nonce");
    std::optional<std::string> wrapped_text = platform::get_string(*doc, "wrapped");
    if (!nonce_text || !wrapped_text) return false;
    std::optional<std::string> nonce = platform::b64decode(*nonce_text);
    std::optional<std::string> wrapped = platform::b64decode(*wrapped_text);
    if (!nonce || !wrapped || nonce->size() != platform::AES_GCM_NONCE_BYTES) return false;
    // The associated data binds the wrapping to the folder name, so a key file copied into another
    // matter folder will not open.
    platform::SecretBytes data_key = platform::aes_gcm_decrypt_secret(
        key, *nonce + *wrapped,
        std::string(KEY_WRAP_LABEL) + file.parent_path().filename().string());
    return data_key.size() == KEY_BYTES;
  } catch (...) {
    return false;
  }
}

std::string compact_utc(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  // Second precision only; restore_master_key uses this as the backup suffix, so two restores in
  // one second produce the same name.
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Puts the matter I/O adapter's key provider back to the environment's default on exit.
struct AdapterKeyScope {
  explicit AdapterKeyScope(const platform::SecretBytes& key) {
    // The installed provider is built from key.copy() and is set before record_tool_call, so the
    // audit log can unwrap its sealing key with the key being restored.
    set_key_provider(std::make_shared<StaticKeyProvider>(key.copy()));
  }
  // Runs on every exit, including when record_tool_call throws, so the static provider never
  // outlives the recording.
  ~AdapterKeyScope() { set_key_provider(nullptr); }
  AdapterKeyScope(const AdapterKeyScope&) = delete;
  AdapterKeyScope& operator=(const AdapterKeyScope&) = delete;
};

}  // namespace

std::string iso_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // time_point_cast rounds toward zero, which lands after t for times before the epoch; stepping
  // back one second keeps micros positive. For t = epoch − 0.5 s, secs becomes −1 s and the text
  // ends ":59.500000Z".
  if (secs > t) secs -= seconds(1);
  const auto micros = duration_cast<microseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  return out + "Z";
}

// ---- recovery codes ----

std::string format_recovery_code(const platform::SecretBytes& recovery_key) {
  // Checked before encoding, since another length would give a code with the wrong number of
  // characters.
  if (recovery_key.size() != KEY_BYTES)
    throw std::invalid_argument("The recovery key must be exactly 32 bytes.");
  std::string body = base32(recovery_key.view());
  if (body.size() != KEY_CHARS) throw std::logic_error("base32 of a 32-byte key is 52 characters");
  body += checksum(recovery_key.view());
  std::string code;
  // 56 characters become 14 groups of four with 13 dashes, 69 characters in all.
  for (size_t i = 0; i < body.size(); i += 4) {
    if (i) code += '-';
    code.append(body, i, 4);
  }
  // body holds the key in base32, so it is cleared before returning.
  wipe(body);
  return code;
}

platform::SecretBytes parse_recovery_code(std::string_view code) {
  std::string clean;
  clean.reserve(code.size());
  for (char ch : code) {
    if (ch == '-' || std::isspace(static_cast<unsigned char>(ch))) continue;
    // Uppercasing makes the code case-insensitive; digits 0, 1, 8 and 9 are not in the alphabet,
    // so a mistyped "0" for "O" gives code_malformed, not code_typo.
    clean += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe(s); }
  } wipe_clean{clean};
  if (clean.size() != RECOVERY_CODE_CHARS) throw RecoveryCodeError("code_malformed", BAD_CODE);
  // With every character checked here, unbase32 cannot fail afterwards on the alphabet.
  for (char ch : clean)
    if (B32.find(ch) == std::string_view::npos) throw RecoveryCodeError("code_malformed", BAD_CODE);
  bool stray_bits = false;
  std::optional<std::string> raw =
      unbase32(std::string_view(clean).substr(0, KEY_CHARS), stray_bits);
  if (!raw || raw->size() != KEY_BYTES) {
    if (raw) wipe(*raw);
    throw RecoveryCodeError("code_malformed", BAD_CODE);
  }
  platform::SecretBytes key(*raw);
  wipe(*raw);
  // Nonzero stray bits or a wrong checksum both mean a mistype in an otherwise valid-looking code.
  // The checksum is compared in constant time.
  if (stray_bits || !platform::constant_time_equal(checksum(key.view()),
                                                   std::string_view(clean).substr(KEY_CHARS)))
    throw RecoveryCodeError("code_typo",
                            "That recovery code has a typo: please check it and try again.");
  return key;
}

// ---- the kit file ----

bool is_acknowledged(const fs::path& kit) noexcept {
  try {
    // Unlike read_kit, nothing here throws: a missing, oversized or unparsable kit simply counts
    // as not acknowledged.
    std::optional<std::string> text = platform::read_file(kit, MAX_KIT_BYTES);
    if (!text) return false;
    std::optional<platform::Json> doc = platform::parse_json(*text);
    if (!doc || !doc->is_object()) return false;
    std::optional<std::string> at = platform::get_string(*doc, "acknowledged_at");
    return at && !at->empty();
  } catch (...) {
    return false;
  }
}

void mark_acknowledged(const fs::path& kit, std::chrono::system_clock::time_point now) {
  // read_kit throws for a missing or invalid kit, so acknowledging needs a readable kit.
  platform::OrderedJson doc = read_kit(kit);
  std::optional<std::string> at = json_text(doc, "acknowledged_at");
  // Repeated calls keep the first acknowledgement time.
  if (at && !at->empty()) return;
  doc["acknowledged_at"] = iso_utc(now);
  // The whole kit is rewritten atomically, so a crash leaves either the old or the new file.
  platform::write_private_atomic(kit, kit_json(doc));
}

std::string create_recovery_kit(KeyProvider& provider, const fs::path& out, bool force,
                                bool replace_acknowledged) {
  std::error_code ec;
  // Both refusals happen before the master key is fetched or created, so a refused call creates
  // nothing.
  if (fs::exists(fs::symlink_status(out, ec))) {
    if (!force)
      throw RecoveryError("kit_exists",
                          "A recovery kit already exists at that location. Use --force to "
                          "overwrite.");
    // Overwriting an acknowledged kit needs both flags, because IT's stored code would stop
    // working.
    if (is_acknowledged(out) && !replace_acknowledged)
      throw RecoveryError(
          "kit_acknowledged",
          "IT has already confirmed they stored the recovery code for this kit. Replacing it "
          "makes that code useless; use --replace-acknowledged only if IT has agreed to store a "
          "new code.");
  }
  std::optional<platform::SecretBytes> master;
  {
    // The scope covers only get_master_key, so creating a key is allowed just for this one call.
    AllowMasterKeyCreation scope;
    master = provider.get_master_key(true);
  }
  if (!master || master->size() != KEY_BYTES)
    throw RecoveryError("no_master_key", "Cannot create recovery kit: no master key available.");

  platform::SecretBytes recovery_key = platform::random_secret(KEY_BYTES);
  // The recovery key is the AES key, the master key is the plaintext, and KIT_LABEL is the
  // associated data; open_recovery_kit must use the same label.
  platform::GcmSealed sealed = platform::aes_gcm_seal(recovery_key, master->view(), KIT_LABEL);
  platform::OrderedJson doc = platform::OrderedJson::object();
  doc["v"] = 1;
  doc["created"] = iso_utc(std::chrono::system_clock::now());
  doc["nonce"] = platform::b64encode(sealed.nonce);
  // The tag follows the ciphertext, and the nonce is stored apart; open_recovery_kit joins them
  // back as nonce + ciphertext + tag.
  doc["wrapped"] = platform::b64encode(sealed.ciphertext + sealed.tag);

  // The code is shown only after the kit and every folder leading to it are on disk: it is the
  // only copy of the recovery key anyone will hold.
  fs::path dir = out.parent_path();
  if (dir.empty()) dir = ".";
  make_durable_dirs(dir);
  platform::write_private_atomic(out, kit_json(doc));
  // Formatting comes after the write, so if any write throws no code has been handed out for a kit
  // that does not exist.
  return format_recovery_code(recovery_key);
}

platform::SecretBytes open_recovery_kit(std::string_view code, const fs::path& kit) {
  // The code is checked before the kit is read, so a malformed code reports as such even when the
  // kit is also bad.
  platform::SecretBytes recovery_key = parse_recovery_code(code);
  platform::OrderedJson doc = read_kit(kit);
  auto v = doc.find("v");
  // Only an integer 1 is accepted; a string "1" or 1.0 is rejected.
  if (v == doc.end() || !v->is_number_integer() || v->get<int64_t>() != 1)
    throw RecoveryError("kit_version", "Unsupported recovery kit version.");
  std::optional<std::string> nonce_text = json_text(doc, "nonce");
  std::optional<std::string> wrapped_text = json_text(doc, "wrapped");
  std::optional<std::string> nonce = nonce_text ? platform::b64decode(*nonce_text) : std::nullopt;
  std::optional<std::string> wrapped =
      wrapped_text ? platform::b64decode(*wrapped_text) : std::nullopt;
  if (!nonce || !wrapped || nonce->size() != platform::AES_GCM_NONCE_BYTES)
    throw RecoveryError("kit_malformed", "Recovery kit is malformed.");
  platform::SecretBytes master;
  try {
    master = platform::aes_gcm_decrypt_secret(recovery_key, *nonce + *wrapped, KIT_LABEL);
  } catch (const platform::CryptoError&) {
    // A code that passed the checksum but fails GCM belongs to another kit, or the kit was
    // altered.
    throw DecryptionError("code_mismatch", "That recovery code does not match this recovery kit.");
  }
  if (master.size() != KEY_BYTES)
    throw RecoveryError("key_length", "Decrypted master key has wrong length.");
  return master;
}

// ---- restore ----

void record_keychain_restore(const platform::Json& arguments, const platform::SecretBytes& key,
                             const platform::Environ& env) {
  // Starts as true so that if server mode cannot be determined, the stricter server rule applies.
  bool server = true;
  try {
    server = ondrel::is_server_mode(env);
  } catch (...) {
  }
  // On a server an unrecorded key change is not made: with no audit folder it cannot be
  // recorded.
  if (server && !audit_dir(std::nullopt, env))
    throw RecoveryError("audit_failed",
                        "The change was not made because it could not be recorded in the audit "
                        "log.");
  try {
    // The audit log seals its lines under its own key, which the master key unwraps; the key
    // being restored is that master key (the keychain may have none yet).
    AdapterKeyScope scope(key);
    RecordOptions options;
    options.flags = {"key.restore"};
    options.env = env;
    record_tool_call("key_restore", arguments, AuditContext{"system", std::nullopt}, "ok", options);
  } catch (...) {
    throw RecoveryError("audit_failed",
                        "The change was not made because it could not be recorded in the audit "
                        "log.");
  }
}

KeyStoreResult restore_to_cloud(std::string_view code, const fs::path& kit,
                                CloudKeyProvider& provider,
                                const std::optional<fs::path>& matters_root, bool overwrite) {
  platform::SecretBytes key = open_recovery_kit(code, kit);
  // No keychain checks or audit happen here; those are only in restore_master_key.
  return provider.restore_into(key, matters_root, overwrite);
}

RestoreResult restore_master_key(std::string_view code, const fs::path& kit,
                                 RestoreOptions options) {
  RestoreResult result;
  result.key = open_recovery_kit(code, kit);

  if (std::shared_ptr<CloudKeyProvider> cloud = as_cloud(options.provider)) {
    std::optional<fs::path> root = options.matters_root;
    if (!root) root = default_root(options.env);
    result.cloud = cloud->restore_into(result.key, root, options.overwrite);
    // Any cloud status other than "already" counts as a change.
    result.changed = result.cloud->status != "already";
    return result;
  }

  std::shared_ptr<platform::Keychain> keychain =
      options.keychain ? options.keychain : platform::default_keychain();
  const std::string service(KEYRING_SERVICE);
  result.entry = keyring_username(std::nullopt, options.env);

  // The stored value is base64 of the raw key; the guard below clears it on every exit.
  std::optional<std::string> current = keychain->read(service, result.entry);
  struct Wipe {
    std::optional<std::string>& s;
    ~Wipe() {
      if (s) wipe(*s);
    }
  } wipe_current{current};
  if (current) {
    std::optional<std::string> raw = platform::b64decode(*current);
    const bool valid = raw && raw->size() == KEY_BYTES;
    // An entry that does not decode to 32 bytes is damaged; it can never count as the same key.
    const bool same = valid && platform::constant_time_equal(*raw, result.key.view());
    if (raw) wipe(*raw);
    // The same key is already stored, so nothing is written, and changed stays false.
    if (same) return result;
    if (!options.overwrite) {
      if (!valid)
        throw RecoveryError("keychain_damaged",
                            "This computer already has a damaged encryption key stored. Use "
                            "--overwrite to replace it.");
      throw RecoveryError("keychain_different",
                          "This computer already has a different encryption key stored. Use "
                          "--overwrite to replace it (files encrypted with that key will then "
                          "need their own recovery code).");
    }
  }

  // A key that opens none of this installation's key files is from another server (or another
  // kit): storing it would lock every existing file away and seal new ones under a stray key.
  ExistingKeyFiles existing = options.existing;
  if (!existing) {
    platform::Environ env = options.env;
    // The lambda captures env by value, so it stays valid after options goes away.
    existing = [env](size_t limit) { return existing_key_files(limit, env); };
  }
  // At most five key files are tried; one that opens is enough.
  std::vector<fs::path> files = existing(5);
  bool verified = false;
  for (const fs::path& f : files) {
    if (opens_key_file(result.key, f)) {
      verified = true;
      break;
    }
  }
  // With no key files yet, the key cannot be checked and is stored with verified false.
  if (!files.empty() && !verified)
    throw RecoveryError("key_mismatch",
                        "The key in this recovery kit does not open this server's client files, "
                        "so nothing was changed. Check that the kit and the code belong to this "
                        "server.");

  // A backup name is only needed when an existing value will be replaced.
  if (current) result.backup_entry = result.entry + ".bak-" + compact_utc(options.now);

  platform::Json arguments = {
      {"provider", "keychain"},
      {"entry", result.entry},
      {"replace", current.has_value()},
      {"verified", verified},
      {"backup_entry",
       result.backup_entry ? platform::Json(*result.backup_entry) : platform::Json(nullptr)}};
  RestoreRecorder record = options.record ? options.record : record_keychain_restore;
  // Called before any keychain write; if it throws, the keychain is left as it was.
  record(arguments, result.key, options.env);

  if (current) {
    // The replaced value is kept as it was, damaged or not: it may be the only copy of a key
    // that still opens something.
    if (keychain->read(service, *result.backup_entry))
      throw RecoveryError("not_saved",
                          "A backup of the current key already exists for this moment; try again "
                          "in a second.");
    // The existing entry is checked first (unnumbered line above), so a backup from the same
    // second is never overwritten. Reading the copy back proves it was stored before the main
    // entry is touched.
    keychain->write(service, *result.backup_entry, *current);
    std::optional<std::string> back = keychain->read(service, *result.backup_entry);
    const bool kept = back && *back == *current;
    if (back) wipe(*back);
    if (!kept)
      throw RecoveryError("not_saved",
                          "The current key could not be kept as a backup in this computer's "
                          "keychain, so nothing was changed.");
  }

  std::string encoded = platform::b64encode(result.key.view());
  keychain->write(service, result.entry, encoded);
  std::optional<std::string> back = keychain->read(service, result.entry);
  // The value is read back and compared, so a keychain that accepts a write without storing it is
  // reported as not_saved.
  const bool stored = back && *back == encoded;
  wipe(encoded);
  if (back) wipe(*back);
  if (!stored)
    throw RecoveryError("not_saved",
                        "The restored key could not be saved in this computer's keychain.");
  result.changed = true;
  return result;
}

}  // namespace ondrel::security
