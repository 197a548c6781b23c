// The firm server's record of enrolled computers: each device text (the base64url public key
// the desktop signs with) names the lawyer it was bound to at sign-in. The verifier's device
// lookup reads it; the sign-in binds a device. A device of a lawyer who has since departed
// still resolves, so the desktop learns "departed" rather than "unknown device".
//
// Kept in one JSON file, {"version": 1, "devices": {device: e-mail}}, written 0600 by atomic
// rename; read once when the registry is made. Thread-safe: one mutex guards the map and is
// held across the write, so two bindings never race each other onto disk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"

namespace ondrel::desktop_sync {

class DeviceRegistryError : public platform::Error {
 public:
  using platform::Error::Error;
};

class DeviceRegistry {
 public:
  // Loads the file when it exists. Throws DeviceRegistryError("unreadable") for a file that is
  // not a registry.
  explicit DeviceRegistry(std::filesystem::path file);

  std::optional<std::string> owner_of(const std::string& device) const;
  // Binds (or re-binds) a canonical device text to a lawyer's address and saves.
  void bind(const std::string& device, const std::string& email);
  size_t size() const;

 private:
  void save_locked() const;

  std::filesystem::path file_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> devices_;
};

}  // namespace ondrel::desktop_sync
