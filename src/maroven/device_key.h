// The device key: this computer's Ed25519 signing key for one firm, kept only in the
// operating system's keychain under service "Maroven" and entry "device-key:" + firm id, as
// "ed25519:" and the 32-byte seed in base64url without padding. Entries left under the former
// service "Halvorne" are read, moved under "Maroven" and cleaned up.
//
// Every operation checks the firm id (else bad_firm) and then the keychain backend (usable,
// else keychain) before touching any entry. Without a backend the platform's default keychain
// is used. Key material never reaches a log or an error message. The functions may be called
// from any thread; a DeviceKey is immutable and may be shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/crypto.h"
#include "platform/error.h"

namespace platform {
class Keychain;
}

namespace maroven {

class DeviceKeyError : public platform::Error {
 public:
  // Reasons: "keychain", "bad_key", "bad_firm"; without a message, the reason's sentence.
  explicit DeviceKeyError(const std::string& reason, const std::string& message = {});
  static std::string message_for(const std::string& reason);
};

class DeviceKey {
 public:
  static constexpr const char* SERVICE = "Maroven";
  static constexpr const char* LEGACY_SERVICE = "Halvorne";
  static constexpr const char* FIRM_ID_RE = "firm_[0-9a-f]{24}";
  static constexpr const char* ENTRY_PREFIX = "device-key:";
  static constexpr const char* VALUE_PREFIX = "ed25519:";

  explicit DeviceKey(platform::Ed25519PrivateKey key);

  const platform::Ed25519PrivateKey& private_key() const { return key_; }
  // The device text: the 32 raw public-key bytes in base64url without padding (43 characters).
  std::string public_text() const;
  // The keychain entry value: "ed25519:" and the seed in base64url without padding.
  std::string entry_value() const;
  // The key held in an entry value; std::nullopt-like null for a damaged value.
  static std::unique_ptr<DeviceKey> from_entry_value(std::string_view value);

 private:
  platform::Ed25519PrivateKey key_;
};

// The firm's key, or null when this computer holds none for the firm.
std::shared_ptr<const DeviceKey> load_device_key(const std::string& firm_id,
                                                 platform::Keychain* backend = nullptr);

// The firm's key, made and stored when there is none. A damaged entry is replaced by a new key
// (a new sign-up names the same firm and so the same entry; keeping the damaged one would block
// every later sign-up); load_device_key still reports it as bad_key.
std::shared_ptr<const DeviceKey> load_or_create_device_key(const std::string& firm_id,
                                                           platform::Keychain* backend = nullptr);

// Removes the firm's key under both services. A missing entry is not a failure; any other
// failure is reported as keychain after both removals were tried.
void delete_device_key(const std::string& firm_id, platform::Keychain* backend = nullptr);

}  // namespace maroven
