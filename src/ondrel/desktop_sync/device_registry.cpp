/*
 * Keeps the device-to-e-mail map in memory and mirrors it to one JSON file. The constructor loads
 * the file once; bind changes the map and rewrites the whole file while holding the mutex;
 * owner_of and size only read the map. If the write fails, bind puts the map back as it was, so
 * memory never holds a binding the file lacks.
 */
#include "ondrel/desktop_sync/device_registry.h"

#include "platform/files.h"
#include "platform/json.h"

namespace ondrel::desktop_sync {

namespace {
constexpr uint64_t MAX_REGISTRY_BYTES = 64u << 20;
}

// A missing file leaves the map empty. Any shape other than devices being an object of strings
// throws. The version field is not checked.
DeviceRegistry::DeviceRegistry(std::filesystem::path file) : file_(std::move(file)) {
  auto text = platform::read_file(file_, MAX_REGISTRY_BYTES);
  if (!text) return;
  auto doc = platform::parse_json(*text);
  if (!doc || !doc->is_object() || !doc->contains("devices") || !(*doc)["devices"].is_object())
    throw DeviceRegistryError("unreadable", "The device record could not be read.");
  for (const auto& [device, email] : (*doc)["devices"].items()) {
    if (!email.is_string())
      throw DeviceRegistryError("unreadable", "The device record could not be read.");
    devices_[device] = email.get<std::string>();
  }
}

std::optional<std::string> DeviceRegistry::owner_of(const std::string& device) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

void DeviceRegistry::bind(const std::string& device, const std::string& email) {
  std::lock_guard lock(mu_);
  auto previous = devices_.find(device);
  std::optional<std::string> before;
  if (previous != devices_.end()) before = previous->second;
  devices_[device] = email;
  try {
    save_locked();
  } catch (...) {
    if (before)
      devices_[device] = *before;
    else
      devices_.erase(device);
    throw;
  }
}

size_t DeviceRegistry::size() const {
  std::lock_guard lock(mu_);
  return devices_.size();
}

// The caller must hold mu_; every call writes out the whole map, not only the changed entry.
void DeviceRegistry::save_locked() const {
  platform::Json doc = {{"version", 1}, {"devices", platform::Json::object()}};
  for (const auto& [device, email] : devices_) doc["devices"][device] = email;
  platform::write_private_atomic(file_, platform::dump_json(doc) + "\n");
}

}  // namespace ondrel::desktop_sync
