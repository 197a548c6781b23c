/*
 * Decides which matters a lawyer may reach when ethical walls are on. lawyer normalises an email
 * and optional object id into a lowercase identity. read_owner loads a matter's owner email, owner
 * id and team from its state file. decide and owner_allows compare the two when walls_enforced
 * holds; otherwise everything is allowed. can_access wraps that decision so every failure denies,
 * and can audit a blocked attempt. allows_current, visible_matters and filter_slugs call it for
 * the current lawyer, a folder listing or a given list.
 */
#include "ondrel/security/walls.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>

#include "ondrel/app_config.h"
#include "ondrel/identity.h"
#include "ondrel/security/audit_log.h"
#include "ondrel/security/matter_io.h"
#include "platform/email_address.h"
#include "platform/text.h"

namespace ondrel::security {

namespace {

// Any white space, ASCII or Unicode (as a space separator or line break would be).
bool has_white_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // ASCII white space: space, tab through carriage return (0x09–0x0D), and the separators
      // 0x1C–0x1F.
      if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
      ++i;
      continue;
    }
    uint32_t cp = 0;
    // Reads the sequence length from the lead byte. Example: U+00A0 is C2 A0; 0xC2 >> 5 is 6, so
    // len is 2 and cp = (0x02 << 6) | 0x20 = 0xA0, a match. A continuation or invalid lead byte
    // gets len 1 and a small cp, which never matches.
    size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) return false;
    cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
        cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000)
      return true;
    i += len;
  }
  return false;
}

std::string norm(std::string_view s) { return platform::to_lower(platform::trim(s)); }

fs::path root_or_default(const std::optional<fs::path>& matters_root, const platform::Environ& env) {
  return matters_root ? *matters_root : default_root(env);
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The owner decision for a known lawyer and a valid slug.
bool owner_allows(const Lawyer& who, const fs::path& matter_dir, const platform::Environ& env) {
  if (!is_dir(matter_dir)) return false;
  OwnerRecord owner = read_owner(matter_dir, env);
  if (owner.empty()) return false;
  auto in_team = [&](const std::string& v) {
    return std::find(owner.team.begin(), owner.team.end(), v) != owner.team.end();
  };
  // Team membership by email or object id wins first.
  if (in_team(who.email) || (who.object_id && in_team(*who.object_id))) return true;
  // When both sides have an id, only the id decides; a matching email is then not enough.
  if (who.object_id && owner.owner_id) return *who.object_id == *owner.owner_id;
  // Emails are lowercased by lawyer() and by read_owner's norm, so this comparison ignores case.
  return owner.owner_email && who.email == *owner.owner_email;
}

bool decide(const std::optional<Lawyer>& who, std::string_view slug,
            const std::optional<fs::path>& matters_root, const platform::Environ& env) {
  // With walls off, even an unknown lawyer is allowed.
  if (!walls_enforced(env)) return true;
  if (!who) return false;
  return owner_allows(*who, root_or_default(matters_root, env) / std::string(slug), env);
}

}  // namespace

Lawyer lawyer(const std::optional<std::string>& email, const std::optional<std::string>& object_id) {
  if (!email) throw LawyerAddressError("email_missing", "email cannot be None");
  std::string text = platform::trim(*email);
  if (text.empty()) throw LawyerAddressError("email_empty", "email cannot be empty");
  std::vector<platform::EmailAddress> entries = platform::parse_address_list(text);
  if (entries.size() != 1)
    throw LawyerAddressError("not_one_address", "must be exactly one email address");
  const std::string& addr = entries.front().address;
  if (addr.empty()) throw LawyerAddressError("no_address", "no email address found");
  // Splits at the first '@'; a second '@' in the domain is rejected below.
  size_t at = addr.find('@');
  const LawyerAddressError invalid("invalid_address", "invalid email address");
  if (at == std::string::npos) throw invalid;
  std::string local = addr.substr(0, at);
  std::string domain = addr.substr(at + 1);
  if (platform::is_blank(local) || platform::is_blank(domain) ||
      domain.find('@') != std::string::npos || has_white_space(addr))
    throw invalid;
  Lawyer out{platform::to_lower(addr), std::nullopt};
  if (object_id) {
    std::string oid = platform::trim(*object_id);
    // A blank object id counts as none, so owner_allows falls back to email.
    if (!oid.empty()) out.object_id = platform::to_lower(oid);
  }
  return out;
}

bool walls_enforced(const platform::Environ& env) {
  try {
    // Server mode always enforces walls, whatever the environment variable says.
    if (is_server_mode(env)) return true;
    std::optional<std::string> v = platform::env_get(env, ENV_WALLS);
    return v && platform::trim(*v) == "1";
  } catch (...) {
    // If enforcement cannot be determined, walls are treated as on.
    return true;
  }
}

std::optional<Lawyer> current_lawyer(const agent_tools::ToolContext* context,
                                     const platform::Environ& env) {
  try {
    // The tool context's user wins over the process identity.
    if (context && !platform::is_blank(context->user_email))
      return lawyer(context->user_email, context->extra_string("user_object_id"));
    std::string principal = principal_email(IdentitySources{env, install_root()});
    // No principal or the default placeholder means no lawyer, which decide denies when walls are
    // on.
    if (principal.empty() || principal == DEFAULT_PRINCIPAL_EMAIL) return std::nullopt;
    return lawyer(principal, platform::env_get(env, ENV_PRINCIPAL_OBJECT_ID));
  } catch (...) {
    // Any identity failure yields no lawyer, and so a denial under walls.
    return std::nullopt;
  }
}

platform::OrderedJson owner_fields(const Lawyer& who) {
  platform::OrderedJson out = platform::OrderedJson::object();
  out["owner_email"] = who.email;
  // A new owner starts with an empty team and gets owner_id only when the lawyer has an object id.
  out["team"] = platform::OrderedJson::array();
  if (who.object_id) out["owner_id"] = *who.object_id;
  return out;
}

OwnerRecord read_owner(const fs::path& matter_dir, const platform::Environ& env) {
  OwnerRecord rec;
  try {
    const fs::path state = matter_dir / std::string(MATTER_STATE_FILE);
    struct stat st {};
    // A matter with no state file has no owner, so owner_allows denies it.
    if (::stat(state.c_str(), &st) != 0) return rec;
    IoOptions io;
    // Reads through the matter I/O layer with the matters root as its root.
    io.root = matter_dir.parent_path();
    io.env = env;
    platform::Json doc = read_json(state, io);
    if (!doc.is_object()) return rec;
    auto field = [&](const char* key) -> std::optional<std::string> {
      std::optional<std::string> v = platform::get_string(doc, key);
      if (!v || platform::is_blank(*v)) return std::nullopt;
      return norm(*v);
    };
    rec.owner_email = field("owner_email");
    rec.owner_id = field("owner_id");
    // Without an owner email or id, the team list is not read and the record stays empty.
    if (rec.empty()) return rec;
    auto team = doc.find("team");
    if (team != doc.end() && team->is_array()) {
      for (const platform::Json& m : *team)
        if (m.is_string() && !platform::is_blank(m.get_ref<const std::string&>()))
          rec.team.push_back(norm(m.get_ref<const std::string&>()));
    }
    return rec;
  } catch (...) {
    // Any read or parse error gives an empty record, which denies access.
    return OwnerRecord{};
  }
}

bool valid_slug(std::string_view slug) {
  // Keeps the slug to a single folder name directly under the root: no separators or NUL, and no
  // leading '.' or '_', which also covers "." and "..".
  return !slug.empty() && slug != "." && slug != ".." && slug.find('/') == std::string_view::npos &&
         slug.find('\\') == std::string_view::npos && slug.find('\0') == std::string_view::npos &&
         slug.front() != '_' && slug.front() != '.';
}

bool can_access(const std::optional<Lawyer>& who, std::string_view slug,
                const std::optional<fs::path>& matters_root,
                const std::optional<std::string>& audit_where, const platform::Environ& env) {
  if (!valid_slug(slug)) return false;
  bool allowed = false;
  try {
    allowed = decide(who, slug, matters_root, env);
  } catch (const std::exception& e) {
    // Only the error's type is logged, not its message.
    spdlog::warn("walls: access check failed ({})", error_type_name(e));
    allowed = false;
  } catch (...) {
    spdlog::warn("walls: access check failed (unknown)");
    allowed = false;
  }
  // Only denials are audited, and only when a location is given.
  if (!allowed && audit_where) {
    try {
      RecordOptions o;
      o.error = "ethical_wall";
      o.env = env;
      record_tool_call("wall:" + *audit_where, platform::Json{{"matter", std::string(slug)}},
                       AuditContext{who ? who->email : std::string(), std::string(slug)}, "blocked",
                       o);
    } catch (const std::exception& e) {
      // An audit failure is logged but does not change the answer.
      spdlog::warn("walls: audit failed ({})", error_type_name(e));
    } catch (...) {
      spdlog::warn("walls: audit failed (unknown)");
    }
  }
  return allowed;
}

bool allows_current(std::string_view slug, const std::optional<fs::path>& matters_root,
                    const platform::Environ& env) {
  if (!valid_slug(slug)) return false;
  // Checked first so that, with walls off, no identity lookup happens.
  if (!walls_enforced(env)) return true;
  return can_access(current_lawyer(nullptr, env), slug, matters_root, std::nullopt, env);
}

std::vector<std::string> visible_matters(const std::optional<Lawyer>& who,
                                         const std::optional<fs::path>& matters_root,
                                         const platform::Environ& env) {
  std::vector<std::string> out;
  try {
    const fs::path root = root_or_default(matters_root, env);
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // Names with a leading '_' or '.' are skipped here as well, the same rule valid_slug
      // applies.
      if (name.empty() || name.front() == '_' || name.front() == '.') continue;
      if (!is_dir(it->path())) continue;
      // root is passed explicitly, so default_root is resolved once for the whole listing; no
      // audit location is given, so hidden matters are not logged as blocked.
      if (can_access(who, name, root, std::nullopt, env)) out.push_back(std::move(name));
    }
  } catch (...) {
    // Any failure while listing shows nothing rather than a partial list.
    return {};
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> filter_slugs(const std::optional<Lawyer>& who,
                                      const std::vector<std::string>& slugs,
                                      const std::optional<fs::path>& matters_root,
                                      const platform::Environ& env) {
  std::vector<std::string> out;
  for (const std::string& s : slugs)
    if (can_access(who, s, matters_root, std::nullopt, env)) out.push_back(s);
  return out;
}

}  // namespace ondrel::security
