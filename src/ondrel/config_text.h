// Reading small configuration files that IT manages (settings, setup, identity, build
// information).
//
// Unlike platform::read_file, a final symbolic link is followed: configuration is commonly
// placed by links (container configuration mounts, configuration-management tools), and these
// files are only read, never written, through this path. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ondrel {

// Upper bound for a configuration file; anything larger is refused as unreadable.
inline constexpr uint64_t MAX_CONFIG_BYTES = 4u << 20;

// The whole file, or std::nullopt when it does not exist. Throws platform::FileError when it
// exists but cannot be read, is not a regular file or exceeds max_bytes.
std::optional<std::string> read_config_text(const std::filesystem::path& path,
                                            uint64_t max_bytes = MAX_CONFIG_BYTES);

}  // namespace ondrel
