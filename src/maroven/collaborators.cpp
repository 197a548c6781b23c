#include "maroven/collaborators.h"

#include "maroven/enrol_failed.h"
#include "maroven/server_error.h"
#include "maroven/sync_engine.h"

namespace maroven {

// Until enrolment, the device key, the client and the engine are linked in, the app starts on
// the sign-up page and every server step reports that the server cannot be reached.

EnrolFn default_enrol() {
  return [](const std::string&, const std::string&, const std::filesystem::path&, const StopFn&) {
    throw EnrolFailed("unavailable", "Something went wrong. Try again.");
  };
}

KeyLoader default_key_loader() {
  return [](const std::string&) -> std::shared_ptr<const DeviceKey> { return nullptr; };
}

KeyDeleter default_key_deleter() {
  return [](const std::string&) {};
}

ClientFactory default_client_factory() {
  return [](const std::string&, std::shared_ptr<const DeviceKey>) -> std::unique_ptr<FirmClient> {
    throw ServerError(0, "unreachable",
                      "Maroven could not reach the firm server. Check your connection.");
  };
}

EngineFactory default_engine_factory() {
  return [](FirmClient& client, const Settings& settings, const std::filesystem::path& dir,
            const platform::Json& config, StopFn should_stop,
            ProgressFn on_progress) -> std::unique_ptr<SyncRun> {
    return std::make_unique<SyncEngine>(client, settings, dir, config, SleepFn{},
                                        std::move(should_stop), std::move(on_progress));
  };
}

}  // namespace maroven
