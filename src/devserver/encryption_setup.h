// Matter encryption for the development server: on first use a recovery kit is made with the
// keychain provider (which makes the master key inside the kit's creation scope), its code is
// written to a 0600 file in the server's folder marked as for development only, and the kit is
// acknowledged, as IT would do after storing the code. Later runs find the kit and only check.
//
// Called once at start-up from one thread, after the process environment was set.
#pragma once

#include <filesystem>
#include <string>

#include "platform/environ.h"

namespace devserver {

inline constexpr const char* RECOVERY_CODE_FILE = "recovery-code-DEVELOPMENT-ONLY.txt";

// Creates and acknowledges the kit when there is none. Throws on failure.
void prepare_encryption(const std::filesystem::path& data, const platform::Environ& env);

// The encryption status reason ("ok" when encryption is active).
std::string encryption_reason(const platform::Environ& env);

}  // namespace devserver
