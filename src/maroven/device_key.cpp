/*
 * Keeps each firm's Ed25519 device key in the OS keychain as one entry named ENTRY_PREFIX plus the
 * firm id, whose value is VALUE_PREFIX followed by the base64url seed. load_device_key,
 * load_or_create_device_key and delete_device_key each first check the firm id and the keychain
 * through checked_backend. Loading goes through load_with, which prefers the entry under SERVICE
 * and otherwise moves one found under LEGACY_SERVICE. A new key is written when none is stored or
 * the stored one is damaged. Strings that held key text are cleansed when they leave scope, and
 * keychain failures surface as DeviceKeyError reasons.
 */
#include "maroven/device_key.h"

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <optional>

#include "platform/base64.h"
#include "platform/keychain.h"
#include "platform/text.h"
#include "protocol/signing.h"

namespace maroven {
namespace {

// Wipes a string that held key text when it goes out of scope.
class Wiped {
 public:
  // Holds a reference, so the string must outlive the guard; declaring the guard right after the
  // string ensures that.
  explicit Wiped(std::string& s) : s_(s) {}
  ~Wiped() {
    // An empty string has nothing to wipe.
    if (!s_.empty()) OPENSSL_cleanse(s_.data(), s_.size());
  }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  std::string& s_;
};

const platform::Pattern& firm_id_pattern() {
  // Built on first use and shared by every later call.
  static const platform::Pattern pattern(DeviceKey::FIRM_ID_RE);
  return pattern;
}

// Checks the firm id, then the backend, in that order; gives the backend to use.
std::shared_ptr<platform::Keychain> checked_backend(const std::string& firm_id,
                                                    platform::Keychain* given) {
  // The firm id is checked before any keychain is opened, so a bad id is bad_firm even when the
  // keychain is unusable.
  if (!firm_id_pattern().full_match(firm_id)) throw DeviceKeyError("bad_firm");
  std::shared_ptr<platform::Keychain> backend;
  if (given != nullptr) {
    // The no-op deleter leaves a caller-owned backend undeleted; the caller must keep it alive for
    // the call.
    backend = std::shared_ptr<platform::Keychain>(given, [](platform::Keychain*) {});
  } else {
    backend = platform::default_keychain();
  }
  // A backend whose priority is not usable is refused with reason keychain.
  if (!platform::is_usable(backend->priority())) throw DeviceKeyError("keychain");
  return backend;
}

std::string entry_name(const std::string& firm_id) { return DeviceKey::ENTRY_PREFIX + firm_id; }

// Keychain calls whose failures become DeviceKeyError("keychain").
std::optional<std::string> read_entry(platform::Keychain& k, const char* service,
                                      const std::string& name) {
  try {
    return k.read(service, name);
  } catch (const std::exception&) {
    throw DeviceKeyError("keychain");
  }
}

void write_entry(platform::Keychain& k, const char* service, const std::string& name,
                 const std::string& value) {
  try {
    k.write(service, name, value);
  } catch (const std::exception&) {
    throw DeviceKeyError("keychain");
  }
}

// Clean-up steps whose failures are never reported.
void remove_quietly(platform::Keychain& k, const char* service, const std::string& name) {
  try {
    k.remove(service, name);
  } catch (const std::exception&) {
    spdlog::debug("device key: clean-up of a keychain entry failed");
  }
}

// An unparsable value is bad_key; load_or_create_device_key then writes a new key, and the default
// key loader treats it as no key.
std::shared_ptr<const DeviceKey> parse_or_bad_key(const std::string& value) {
  std::unique_ptr<DeviceKey> key = DeviceKey::from_entry_value(value);
  if (!key) throw DeviceKeyError("bad_key");
  return std::shared_ptr<const DeviceKey>(std::move(key));
}

std::shared_ptr<const DeviceKey> load_with(platform::Keychain& k, const std::string& firm_id) {
  const std::string name = entry_name(firm_id);
  std::optional<std::string> current = read_entry(k, DeviceKey::SERVICE, name);
  // A current entry wins; the legacy entry is read only to remove it when it holds the same value.
  if (current) {
    Wiped wipe_current(*current);
    auto key = parse_or_bad_key(*current);
    try {
      // Errors here are only logged: the key has already been read, so clean-up must not fail the
      // load.
      std::optional<std::string> legacy = k.read(DeviceKey::LEGACY_SERVICE, name);
      if (legacy) {
        Wiped wipe_legacy(*legacy);
        // A legacy entry with a different value is left alone.
        if (*legacy == *current) remove_quietly(k, DeviceKey::LEGACY_SERVICE, name);
      }
    } catch (const std::exception&) {
      spdlog::debug("device key: reading the former entry for clean-up failed");
    }
    return key;
  }

  std::optional<std::string> legacy = read_entry(k, DeviceKey::LEGACY_SERVICE, name);
  // Neither entry present means no key: null, not an error.
  if (!legacy) return nullptr;
  Wiped wipe_legacy(*legacy);
  // The legacy value is parsed before moving, so a damaged entry is never copied under SERVICE.
  auto key = parse_or_bad_key(*legacy);

  // Move the entry under the current service; it counts only when the copy reads back equal.
  bool moved = false;
  try {
    k.write(DeviceKey::SERVICE, name, *legacy);
    std::optional<std::string> back = k.read(DeviceKey::SERVICE, name);
    if (back) {
      Wiped wipe_back(*back);
      moved = *back == *legacy;
    }
  } catch (const std::exception&) {
    moved = false;
  }
  if (moved) {
    remove_quietly(k, DeviceKey::LEGACY_SERVICE, name);
  } else {
    spdlog::info("device key: moving the former entry did not succeed; it stays in place");
    // A failed or mismatched copy is removed, so the next load does not prefer it over the intact
    // legacy entry.
    remove_quietly(k, DeviceKey::SERVICE, name);
  }
  // The key is returned either way; only where it is stored differs.
  return key;
}

}  // namespace

DeviceKeyError::DeviceKeyError(const std::string& reason, const std::string& message)
    : platform::Error(reason, message.empty() ? message_for(reason) : message) {}

std::string DeviceKeyError::message_for(const std::string& reason) {
  if (reason == "bad_key") {
    return "This computer's Maroven sign-up is damaged. Sign up again with a new key from IT.";
  }
  if (reason == "bad_firm") return "That key doesn't look right. Check it and try again.";
  // Every other reason, keychain included, gets this text.
  return "Maroven could not use this computer's secure key store (Keychain / Credential "
         "Manager). Unlock it or ask IT.";
}

DeviceKey::DeviceKey(platform::Ed25519PrivateKey key) : key_(std::move(key)) {}

std::string DeviceKey::public_text() const { return protocol::public_key_text(key_); }

std::string DeviceKey::entry_value() const {
  platform::SecretBytes seed = key_.seed();
  // Only the seed is stored; from_entry_value rebuilds the key from it.
  return VALUE_PREFIX + platform::b64url_encode(seed.view());
}

std::unique_ptr<DeviceKey> DeviceKey::from_entry_value(std::string_view value) {
  const std::string_view prefix = VALUE_PREFIX;
  // Every failure returns null instead of throwing, so callers choose how to report it.
  if (value.substr(0, prefix.size()) != prefix) return nullptr;
  std::optional<std::string> seed = protocol::decode_b64url(value.substr(prefix.size()));
  if (!seed) return nullptr;
  Wiped wipe_seed(*seed);
  // Any decoded length other than the seed size is refused before a key is built.
  if (seed->size() != platform::ED25519_SEED_BYTES) return nullptr;
  try {
    return std::make_unique<DeviceKey>(
        platform::Ed25519PrivateKey::from_seed(platform::SecretBytes(*seed)));
  } catch (const platform::CryptoError&) {
    return nullptr;
  }
}

std::shared_ptr<const DeviceKey> load_device_key(const std::string& firm_id,
                                                 platform::Keychain* backend) {
  auto k = checked_backend(firm_id, backend);
  return load_with(*k, firm_id);
}

std::shared_ptr<const DeviceKey> load_or_create_device_key(const std::string& firm_id,
                                                           platform::Keychain* backend) {
  auto k = checked_backend(firm_id, backend);
  try {
    if (auto key = load_with(*k, firm_id)) return key;
  } catch (const DeviceKeyError& e) {
    // Only bad_key is recovered from; keychain errors propagate.
    if (e.reason() != "bad_key") throw;
    // The entry names the firm, so a new sign-up for it meets the same damaged entry; only a
    // fresh key written over it lets the computer sign up again.
    spdlog::warn("device key: the stored entry is damaged and is replaced by a new key");
  }
  auto key = std::make_shared<const DeviceKey>(platform::Ed25519PrivateKey::generate());
  std::string value = key->entry_value();
  Wiped wipe_value(value);
  const std::string name = entry_name(firm_id);
  // The write counts only when the value reads back identical; otherwise keychain is thrown and
  // the new key is not returned.
  write_entry(*k, DeviceKey::SERVICE, name, value);
  std::optional<std::string> back = read_entry(*k, DeviceKey::SERVICE, name);
  if (!back) throw DeviceKeyError("keychain");
  Wiped wipe_back(*back);
  if (*back != value) throw DeviceKeyError("keychain");
  return key;
}

void delete_device_key(const std::string& firm_id, platform::Keychain* backend) {
  auto k = checked_backend(firm_id, backend);
  const std::string name = entry_name(firm_id);
  bool failed = false;
  // Both services are tried even when the first removal throws, so one failure does not leave the
  // other entry behind; failure is reported once, after the loop.
  for (const char* service : {DeviceKey::SERVICE, DeviceKey::LEGACY_SERVICE}) {
    try {
      k->remove(service, name);  // false (nothing there) is not a failure
    } catch (const std::exception&) {
      failed = true;
    }
  }
  if (failed) throw DeviceKeyError("keychain");
}

}  // namespace maroven
