// What the development server keeps in its folder between runs: the firm id (firm.json), the
// development console's Ed25519 signing key (console.key, 0600), and the firm's lawyers
// (lawyers.json: each address with the SHA-256 of its key's secret). The lawyer keys
// themselves are kept in the keychain (service "ondrel-devserver"), never in a file, so that
// the start-up line can hand them to the demo again on a later run.
//
// Made and read once at start-up, from one thread; afterwards read-only and safe to share.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.h"

namespace platform {
class Keychain;
}

namespace devserver {

namespace fs = std::filesystem;

inline constexpr const char* KEYCHAIN_SERVICE = "ondrel-devserver";

struct LawyerRecord {
  std::string secret_sha256;       // of the normalised secret
  std::optional<std::string> key;  // as IT hands it out, when the keychain still holds it
};

class DevState {
 public:
  // Loads the folder's state and adds a lawyer (with a new key) for every address in
  // `new_lawyers` that is not one yet. Addresses are trimmed and lower-cased and must be valid.
  // Throws std::runtime_error (with no secret in its text) when the folder cannot be used.
  static DevState open(const fs::path& dir, const std::vector<std::string>& new_lawyers,
                       std::shared_ptr<platform::Keychain> keychain);

  const std::string& firm_id() const { return firm_id_; }
  const platform::Ed25519PrivateKey& console_key() const { return *console_key_; }
  const std::map<std::string, LawyerRecord>& lawyers() const { return lawyers_; }
  std::optional<std::string> secret_digest_of(const std::string& email) const;

 private:
  std::string firm_id_;
  std::shared_ptr<platform::Ed25519PrivateKey> console_key_;
  std::map<std::string, LawyerRecord> lawyers_;
};

}  // namespace devserver
