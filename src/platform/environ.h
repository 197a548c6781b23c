// The environment as a value: an injectable map of variable names to values.
//
// Library operations take a platform::Environ (defaulting to a snapshot of the process
// environment made at the call site) and never read the process environment themselves, so
// tests and callers can pass their own map. process_environ() is the one place that reads the
// real environment. All functions are safe from any thread; process_environ() copies under the
// C library's own rules, so it must not race with setenv() in another thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using Environ = std::map<std::string, std::string, std::less<>>;

// A copy of the process environment as it is now.
Environ process_environ();

// The value of a variable, when present (possibly empty).
std::optional<std::string> env_get(const Environ& env, std::string_view name);

// Present and not blank after trimming white space. A set value is used untrimmed by callers.
bool is_set(const Environ& env, std::string_view name);

// The value when is_set, else std::nullopt.
std::optional<std::string> env_value(const Environ& env, std::string_view name);

// The user's home folder: HOME when set, else the account database entry of the running user,
// else "/" as a last resort.
std::filesystem::path home_dir(const Environ& env);

// Expands a leading "~" or "~/" to home_dir(env), as a shell would for the current user. Other
// texts (including "~name") are returned unchanged.
std::filesystem::path expand_user(std::string_view path, const Environ& env);

}  // namespace platform
