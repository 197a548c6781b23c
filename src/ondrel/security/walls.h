// Ethical walls: each lawyer reaches only the matters the lawyer owns or is a team member of.
//
// This module defines the Lawyer record the whole library uses, decides whether walls are in
// force (server mode, or ONDREL_WALLS = "1"), finds the acting lawyer of a tool call, reads a
// matter's owner and team from its "matter-state.json" (through the matter I/O adapter, so an
// encrypted state file is read transparently) and answers the access question. Every decision
// fails closed: any error refuses. A matter slug is checked on every call, also when walls are
// off, so "..", a separator or a NUL byte in a slug never reaches a path.
//
// Log lines carry only the failure's type name, never a slug, an address or a path. Refusals
// may be written to the audit log (can_access with `audit_where`). No state and no locks of its
// own: every call reads the state file afresh. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel/agent_tools/base.h"
#include "platform/environ.h"
#include "platform/error.h"
#include "platform/json.h"

namespace ondrel::security {

namespace fs = std::filesystem;

inline constexpr std::string_view ENV_WALLS = "ONDREL_WALLS";
inline constexpr std::string_view ENV_PRINCIPAL_OBJECT_ID = "ONDREL_PRINCIPAL_OBJECT_ID";
inline constexpr std::string_view MATTER_STATE_FILE = "matter-state.json";

// A lawyer: the address in lower case, and the Entra object id (trimmed, lower case) when known.
struct Lawyer {
  std::string email;
  std::optional<std::string> object_id;
  bool operator==(const Lawyer&) const = default;
};

// An address that is not exactly one valid address. Reasons and messages, in the order tested:
// "email_missing" "email cannot be None", "email_empty" "email cannot be empty",
// "not_one_address" "must be exactly one email address", "no_address" "no email address found",
// "invalid_address" "invalid email address".
class LawyerAddressError : public platform::Error {
 public:
  using platform::Error::Error;
};

// Parses `email` (bare, or a display name with the address in angle brackets). std::nullopt
// stands for a missing address. Throws LawyerAddressError.
Lawyer lawyer(const std::optional<std::string>& email,
              const std::optional<std::string>& object_id = std::nullopt);

// Server mode, or ONDREL_WALLS trimmed is "1". Any failure while deciding gives true.
bool walls_enforced(const platform::Environ& env = platform::process_environ());

// The lawyer a call runs for: the context's user (with its "user_object_id" extra), else the
// configured principal (with ONDREL_PRINCIPAL_OBJECT_ID) unless it is the placeholder; null on
// any parse failure.
std::optional<Lawyer> current_lawyer(const agent_tools::ToolContext* context,
                                     const platform::Environ& env = platform::process_environ());

// The owner fields of a new matter's state file: owner_email, team (empty), owner_id if known.
platform::OrderedJson owner_fields(const Lawyer& lawyer);

struct OwnerRecord {
  std::optional<std::string> owner_email;
  std::optional<std::string> owner_id;
  std::vector<std::string> team;
  bool empty() const { return !owner_email && !owner_id; }
};

// The owner of the matter in `matter_dir` (trimmed, lower case); empty on any failure.
OwnerRecord read_owner(const fs::path& matter_dir,
                       const platform::Environ& env = platform::process_environ());

// Non-empty, not "." or "..", no "/", "\" or NUL, not beginning with "_" or ".".
bool valid_slug(std::string_view slug);

// May `lawyer` reach the matter? `matters_root` defaults to the adapter's matters root. With
// `audit_where`, a refusal of a valid slug is recorded as tool "wall:<audit_where>". Never throws.
bool can_access(const std::optional<Lawyer>& lawyer, std::string_view slug,
                const std::optional<fs::path>& matters_root = std::nullopt,
                const std::optional<std::string>& audit_where = std::nullopt,
                const platform::Environ& env = platform::process_environ());

// May the current lawyer (no context) read the matter? Never audited. An invalid slug is
// refused also when walls are off.
bool allows_current(std::string_view slug,
                    const std::optional<fs::path>& matters_root = std::nullopt,
                    const platform::Environ& env = platform::process_environ());

// Sorted slugs of the matter folders under the root that the lawyer may access.
std::vector<std::string> visible_matters(const std::optional<Lawyer>& lawyer,
                                         const std::optional<fs::path>& matters_root = std::nullopt,
                                         const platform::Environ& env = platform::process_environ());

// The given slugs the lawyer may access, in order and with repeats.
std::vector<std::string> filter_slugs(const std::optional<Lawyer>& lawyer,
                                      const std::vector<std::string>& slugs,
                                      const std::optional<fs::path>& matters_root = std::nullopt,
                                      const platform::Environ& env = platform::process_environ());

}  // namespace ondrel::security
