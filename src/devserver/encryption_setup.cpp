#include "devserver/encryption_setup.h"

#include <spdlog/spdlog.h>

#include "ondrel/security/matter_store.h"
#include "ondrel/security/recovery_kit.h"
#include "platform/files.h"

namespace devserver {

namespace sec = ondrel::security;

void prepare_encryption(const std::filesystem::path& data, const platform::Environ& env) {
  const std::filesystem::path kit = sec::kit_path(env);
  std::error_code ec;
  if (!std::filesystem::exists(kit, ec)) {
    auto provider = sec::key_provider_from_env(env);
    std::string code = sec::create_recovery_kit(*provider, kit);
    platform::write_private_atomic(
        data / RECOVERY_CODE_FILE,
        "DEVELOPMENT ONLY. This is the recovery code of the development server's matter\n"
        "encryption. A real server's recovery code is stored offline by IT, never next to the\n"
        "data it protects.\n\n" +
            code + "\n");
    spdlog::info("matter encryption: recovery kit created");
  }
  // A kit is acknowledged only once its code is stored; a kit whose code was lost (a crash
  // between the two steps) stays unacknowledged, and the server then refuses to serve.
  if (!sec::is_acknowledged(kit) && std::filesystem::exists(data / RECOVERY_CODE_FILE, ec))
    sec::mark_acknowledged(kit);
}

std::string encryption_reason(const platform::Environ& env) {
  try {
    return sec::encryption_status(nullptr, env).reason;
  } catch (const std::exception&) {
    return "key_unavailable";
  }
}

}  // namespace devserver
