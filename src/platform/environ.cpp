/*
 * Turns the process environment into a name-to-value map and answers lookups on any such map, with
 * home-folder and tilde expansion built on those lookups.
 */
#include "platform/environ.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/text.h"

extern char** environ;

namespace platform {

Environ process_environ() {
  Environ out;
  for (char** p = ::environ; p != nullptr && *p != nullptr; ++p) {
    std::string_view entry(*p);
    size_t eq = entry.find('=');
    // Entries without '=' or with an empty name are skipped; the value keeps everything after the
    // first '=', so "A=b=c" maps A to "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    // emplace does not overwrite, so when a name appears twice the first entry wins.
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> env_get(const Environ& env, std::string_view name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

bool is_set(const Environ& env, std::string_view name) {
  auto it = env.find(name);
  return it != env.end() && !is_blank(it->second);
}

std::optional<std::string> env_value(const Environ& env, std::string_view name) {
  if (!is_set(env, name)) return std::nullopt;
  // The value is returned untrimmed; blankness only decides whether it counts.
  return env.find(name)->second;
}

std::filesystem::path home_dir(const Environ& env) {
  if (auto home = env_value(env, "HOME")) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the limit is indeterminate, and then a 16384-byte buffer is used
  // instead.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0')
    return result->pw_dir;
  return "/";
}

std::filesystem::path expand_user(std::string_view path, const Environ& env) {
  if (path == "~") return home_dir(env);
  if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
    std::filesystem::path rest(std::string(path.substr(2)));
    return home_dir(env) / rest;
  }
  return std::filesystem::path(std::string(path));
}

}  // namespace platform
