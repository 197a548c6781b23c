// Who the assistant works for on a single-owner deployment: the principal's address and name,
// the assistant's own (agent) address and the builder address, and whether a sender is the
// builder sending end-to-end test messages (an opt-in).
//
// Each field resolves, first match wins, from its environment variables, then the identity file
// (ONDREL_IDENTITY_FILE, else config/identity.json under the installation root), then the
// general configuration file (config.json in the installation root), then a neutral default.
// A value counts when it is text that is not blank; it is returned trimmed. Files that are
// missing, unreadable, not JSON or not an object count as empty; resolution never fails. Both
// files are read afresh on every call. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ondrel/install_root.h"
#include "platform/environ.h"

namespace ondrel {

inline constexpr std::string_view DEFAULT_PRINCIPAL_NAME = "Partner";
inline constexpr std::string_view DEFAULT_PRINCIPAL_EMAIL = "principal@example.com";
inline constexpr std::string_view DEFAULT_AGENT_EMAIL = "assistant@example.com";
inline constexpr std::string_view DEFAULT_BUILDER_EMAIL = "builder@example.com";
inline constexpr std::string_view BUILDER_TEST_SENDER_ENV = "ONDREL_BUILDER_TEST_SENDER";

// config/identity.json and config.json under an installation root.
std::filesystem::path identity_path(const std::filesystem::path& root = install_root());
std::filesystem::path config_path(const std::filesystem::path& root = install_root());

// Where the owner's identity is read from: the environment and the installation root.
struct IdentitySources {
  platform::Environ env = platform::process_environ();
  std::filesystem::path root = install_root();
};

std::string principal_email(const IdentitySources& from = {});
std::string principal_name(const IdentitySources& from = {});
std::string agent_email(const IdentitySources& from = {});
std::string builder_email(const IdentitySources& from = {});
// The first white-space-separated word of principal_name().
std::string principal_first_name(const IdentitySources& from = {});

// The builder address in lower case when ONDREL_BUILDER_TEST_SENDER, trimmed, is "1" and a
// builder address other than the placeholder is configured; std::nullopt otherwise.
std::optional<std::string> builder_test_sender(const IdentitySources& from = {});

// Whether `address` (bare, or a display name with the address in angle brackets) is the builder
// test sender; a plus-suffix in the sender's local part is ignored.
bool is_builder_test_sender(std::string_view address, const IdentitySources& from = {});

}  // namespace ondrel
