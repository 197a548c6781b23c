/*
 * Resolves the owner's identity fields by walking a fixed source chain for each field, described
 * by a Field record: its environment variable names, its key in the identity file, its config keys
 * and a fallback. resolve reads both JSON files through read_object on every call, and read_object
 * turns any failure into an empty object. The builder test-sender check builds on builder_email
 * and compares a normalised sender address with it.
 */
#include "ondrel/identity.h"

#include <algorithm>
#include <vector>

#include "ondrel/config_text.h"
#include "platform/email_address.h"
#include "platform/json.h"
#include "platform/text.h"

namespace ondrel {

namespace fs = std::filesystem;
using platform::Json;

namespace {

// Identity files are small; anything larger is treated as unusable.
constexpr uint64_t MAX_IDENTITY_BYTES = 1u << 20;

// An empty path, as produced when there is no installation root, gives an empty object without
// touching the file system. Any exception thrown by reading or parsing is also turned into an
// empty object.
Json read_object(const fs::path& path) {
  if (path.empty()) return Json::object();
  try {
    std::optional<std::string> text = read_config_text(path, MAX_IDENTITY_BYTES);
    if (!text || !platform::valid_utf8(*text)) return Json::object();
    std::optional<Json> doc = platform::parse_json(*text);
    if (!doc || !doc->is_object()) return Json::object();
    return *doc;
  } catch (const std::exception&) {
    return Json::object();
  }
}

// A value counts when it is text that is not blank; it is used trimmed. Values of other JSON
// types (numbers, booleans, null, nested values) never name a person or an address.
std::optional<std::string> usable(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string t = platform::trim(value.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> from_key(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return usable(*it);
}

std::optional<std::string> first_in_array(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return std::nullopt;
  for (const Json& item : *it)
    if (auto v = usable(item)) return v;
  return std::nullopt;
}

struct Field {
  std::vector<std::string_view> env_names;
  std::string_view identity_key;
  std::vector<std::string_view> config_keys;
  std::string_view fallback;
};

// Environment names are tried in their listed order, and a variable that is set but blank falls
// through. The identity file is consulted only for the field's identity_key, then the config keys
// are tried in order, and the fallback is used when all of them fail.
std::string resolve(const Field& field, const IdentitySources& from) {
  for (std::string_view name : field.env_names) {
    if (auto v = platform::env_get(from.env, name)) {
      std::string t = platform::trim(*v);
      if (!t.empty()) return t;
    }
  }
  fs::path identity_file = identity_path(from.root);
  // A non-blank ONDREL_IDENTITY_FILE replaces the path even when the root is empty.
  if (auto custom = platform::env_get(from.env, "ONDREL_IDENTITY_FILE")) {
    std::string t = platform::trim(*custom);
    if (!t.empty()) identity_file = t;  // taken literally, no "~" expansion
  }
  if (auto v = from_key(read_object(identity_file), field.identity_key)) return *v;
  Json config = read_object(config_path(from.root));
  for (std::string_view key : field.config_keys) {
    // Only these two config keys hold lists; any other key is read as a single value.
    std::optional<std::string> v = (key == "user_emails" || key == "allowed_senders")
                                       ? first_in_array(config, key)
                                       : from_key(config, key);
    if (v) return *v;
  }
  return std::string(field.fallback);
}

}  // namespace

fs::path identity_path(const fs::path& root) {
  return root.empty() ? fs::path() : root / "config" / "identity.json";
}

fs::path config_path(const fs::path& root) {
  return root.empty() ? fs::path() : root / "config.json";
}

std::string principal_email(const IdentitySources& from) {
  static const Field field{{"ONDREL_PRINCIPAL_EMAIL", "ONDREL_USER_EMAIL_OVERRIDE"},
                           "principal_email",
                           {"user_email", "user_emails", "allowed_senders"},
                           DEFAULT_PRINCIPAL_EMAIL};
  return resolve(field, from);
}

std::string principal_name(const IdentitySources& from) {
  static const Field field{
      {"ONDREL_PRINCIPAL_NAME"}, "principal_name", {"principal_name"}, DEFAULT_PRINCIPAL_NAME};
  return resolve(field, from);
}

std::string agent_email(const IdentitySources& from) {
  static const Field field{
      {"ONDREL_AGENT_EMAIL"}, "agent_email", {"agent_email"}, DEFAULT_AGENT_EMAIL};
  return resolve(field, from);
}

std::string builder_email(const IdentitySources& from) {
  static const Field field{
      {"ONDREL_BUILDER_EMAIL"}, "builder_email", {"builder_email"}, DEFAULT_BUILDER_EMAIL};
  return resolve(field, from);
}

std::string principal_first_name(const IdentitySources& from) {
  std::string name = principal_name(from);  // trimmed and not empty
  // Cut at the first white-space character, ASCII or not, one code point at a time.
  size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // The byte length comes from the lead byte: below 0xC0 gives 1 (stray continuation bytes
    // included), up to 0xDF gives 2, up to 0xEF gives 3, and the rest give 4. It is clamped to the
    // bytes left, so for "Ana Maria" the cut falls at byte 3 and gives "Ana".
    size_t len = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    len = std::min(len, name.size() - i);
    if (platform::is_blank(std::string_view(name).substr(i, len))) return name.substr(0, i);
    i += len;
  }
  return name;
}

std::optional<std::string> builder_test_sender(const IdentitySources& from) {
  std::optional<std::string> flag = platform::env_get(from.env, BUILDER_TEST_SENDER_ENV);
  if (!flag || platform::trim(*flag) != "1") return std::nullopt;
  std::string lowered = platform::to_lower(builder_email(from));
  if (lowered == platform::to_lower(DEFAULT_BUILDER_EMAIL)) return std::nullopt;
  return lowered;
}

bool is_builder_test_sender(std::string_view address, const IdentitySources& from) {
  std::optional<std::string> builder = builder_test_sender(from);
  if (!builder) return false;
  std::optional<platform::EmailAddress> parsed = platform::parse_address(address);
  if (!parsed) return false;
  std::string bare = platform::to_lower(parsed->address);
  size_t at = bare.find('@');
  std::string local = bare.substr(0, at);
  std::string domain = at == std::string::npos ? std::string() : bare.substr(at + 1);
  size_t plus = local.find('+');
  if (plus != std::string::npos) bare = local.substr(0, plus) + "@" + domain;
  return bare == *builder;
}

}  // namespace ondrel
