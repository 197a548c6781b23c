/*
 * Builds the collaborators the desktop controller uses when none is injected. Each factory returns
 * a lambda that forwards to enrolment, the keychain device-key functions, ServerClient or
 * SyncEngine.
 */
#include "maroven/collaborators.h"

#include "maroven/client.h"
#include "maroven/device_key.h"
#include "maroven/enrol.h"
#include "maroven/enrol_failed.h"
#include "maroven/server_error.h"
#include "maroven/sync_engine.h"

namespace maroven {

// The real collaborators of the desktop controller.

EnrolFn default_enrol() {
  // Only the stop callback goes into EnrolOptions; the other options keep their defaults.
  return [](const std::string& key, const std::string& email,
            const std::filesystem::path& settings_dir, const StopFn& should_stop) {
    EnrolOptions options;
    options.should_stop = should_stop;
    enrol(key, email, settings_dir, std::move(options));
  };
}

KeyLoader default_key_loader() {
  // A key that cannot be read counts as no key: the computer shows as signed out.
  return [](const std::string& firm_id) -> std::shared_ptr<const DeviceKey> {
    try {
      return load_device_key(firm_id);
    } catch (const DeviceKeyError&) {
      return nullptr;
    }
  };
}

KeyDeleter default_key_deleter() {
  // Errors propagate; AppController::forget ignores them.
  return [](const std::string& firm_id) { delete_device_key(firm_id); };
}

ClientFactory default_client_factory() {
  return [](const std::string& server_url,
            std::shared_ptr<const DeviceKey> key) -> std::unique_ptr<FirmClient> {
    // No session is passed, so the constructor builds a default one and may throw ServerError
    // untrusted_cert or std::invalid_argument.
    return std::make_unique<ServerClient>(server_url, std::move(key));
  };
}

EngineFactory default_engine_factory() {
  return [](FirmClient& client, const Settings& settings, const std::filesystem::path& dir,
            const platform::Json& config, StopFn should_stop,
            ProgressFn on_progress) -> std::unique_ptr<SyncRun> {
    // SleepFn{} is passed, leaving sleeping to SyncEngine's handling of an empty function.
    return std::make_unique<SyncEngine>(client, settings, dir, config, SleepFn{},
                                        std::move(should_stop), std::move(on_progress));
  };
}

}  // namespace maroven
