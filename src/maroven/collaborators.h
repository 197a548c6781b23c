// The controller's collaborators, as injectable functions, and the real ones used by default.
//
// Each default is the real module once it exists: enrolment, the device-key loader and
// deleter, the firm-server client and the sync engine. Tests pass their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "maroven/firm_client.h"
#include "maroven/sync_result.h"
#include "platform/json.h"

namespace maroven {

class DeviceKey;  // device_key.h: the device's private Ed25519 signing key
struct Settings;  // settings.h

using StopFn = std::function<bool()>;
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

// Runs enrolment; saves Settings with no folders on success, throws EnrolFailed on failure.
using EnrolFn = std::function<void(const std::string& key, const std::string& email,
                                   const std::filesystem::path& settings_dir,
                                   const StopFn& should_stop)>;
// The device key for a firm, or null when there is none or it cannot be used.
using KeyLoader = std::function<std::shared_ptr<const DeviceKey>(const std::string& firm_id)>;
// Removes the device key for a firm (throws on failure).
using KeyDeleter = std::function<void(const std::string& firm_id)>;
using ClientFactory = std::function<std::unique_ptr<FirmClient>(
    const std::string& server_url, std::shared_ptr<const DeviceKey> key)>;
using EngineFactory = std::function<std::unique_ptr<SyncRun>(
    FirmClient& client, const Settings& settings, const std::filesystem::path& settings_dir,
    const platform::Json& config, StopFn should_stop, ProgressFn on_progress)>;

EnrolFn default_enrol();
KeyLoader default_key_loader();
KeyDeleter default_key_deleter();
ClientFactory default_client_factory();
EngineFactory default_engine_factory();

}  // namespace maroven
