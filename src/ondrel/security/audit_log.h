// The tamper-evident tool-call audit log: one JSON line per agent tool call, key unwrap,
// blocked encryption start, ethical-wall denial and administrative change, one file per UTC day
// ("tool-calls-YYYY-MM-DD.jsonl"), every entry chained by SHA-256 to the one before it across
// files. An end marker (".chain-head.json") and a start marker (".chain-cutover.json") make
// truncation at the end and the removal of whole files detectable. When matter encryption is
// on, lines are sealed one by one as record-log envelopes under the folder's own key
// (".chain-keys/audit-tool-calls/.matter-key"), so the key travels with the folder.
//
// Entries hold who, when, which matter, which tool, the redacted arguments, the outcome, and the
// length and SHA-256 of the result text, never the result itself. Without an audit folder
// (ONDREL_AUDIT_DIR unset) every record is a dry run: the entry is built and returned, nothing
// is written.
//
// The chain cannot fork: every writer of a folder, in any process, holds ".chain.lock" while it
// takes the previous hash from the newest entry of the whole log, appends and updates the end
// marker; an entry whose clock reads an earlier day than the newest file still lands in the
// newest file. A line left unterminated by a crashed writer gets a line feed before the next
// entry, so the next entry is never glued onto it.
//
// Threads: every function is safe from any thread. The lock is not re-entrant: nothing that
// records an entry may be called while this thread holds the folder's lock (this module asks
// whether encryption is on before it takes the lock, because that question may itself record).
// Readers and verifiers take no lock. Messages hold no path except the command-line texts the
// tool shows to IT.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel/agent_tools/base.h"
#include "ondrel/security/matter_store.h"
#include "platform/environ.h"
#include "platform/error.h"
#include "platform/json.h"

namespace ondrel::security {

namespace fs = std::filesystem;

inline constexpr std::string_view SCHEMA = "tool-audit/1";
inline constexpr std::string_view ENV_DIR = "ONDREL_AUDIT_DIR";
inline constexpr std::string_view GENESIS_HASH =
    "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::string_view HEAD_FILE = ".chain-head.json";
inline constexpr std::string_view HEAD_TMP_FILE = ".chain-head.tmp";
inline constexpr std::string_view CUTOVER_FILE = ".chain-cutover.json";
inline constexpr std::string_view LOCK_FILE = ".chain.lock";
inline constexpr std::string_view ENV_RETENTION = "ONDREL_AUDIT_RETENTION_YEARS";
inline constexpr int DEFAULT_RETENTION_YEARS = 7;
inline constexpr std::string_view KEY_DIR = ".chain-keys";
inline constexpr std::string_view PLAINTEXT_FALLBACK_FLAG = "audit_plaintext_fallback";
inline constexpr std::string_view RESTORED_PREFIX = "restored-";
inline constexpr size_t ARG_STRING_LIMIT = 500;
inline constexpr size_t ERROR_LIMIT = 300;
// The separate tool that seals day files written before audit encryption started.
inline constexpr std::string_view ENCRYPT_OLD_FILES_COMMAND = "ondrel audit encrypt-old --apply";

using Clock = std::chrono::system_clock;

// Refused arguments and unreadable lines. Reasons: "invalid_outcome", "invalid_action",
// "undecryptable_line", "invalid_json_line", "invalid_retention".
class AuditError : public platform::Error {
 public:
  using platform::Error::Error;
};

// An administrative change was not recorded, so it must not be made. Reasons: "not_configured",
// "not_recorded".
class AdminAuditError : public platform::Error {
 public:
  using platform::Error::Error;
};

// A restored history failed to be read or linked. Reasons: "not_configured", "not_restored",
// "unreadable", "not_linked".
class AuditHistoryError : public platform::Error {
 public:
  using platform::Error::Error;
};

// Who a call ran for: a ToolContext's two fields, or an ad-hoc pair.
struct AuditContext {
  std::string user_email;
  std::optional<std::string> matter_id;
};
AuditContext audit_context(const agent_tools::ToolContext& context);

struct RecordOptions {
  std::optional<std::string> result;      // the result text (only its length and hash are kept)
  std::optional<std::string> limitation;
  std::optional<std::string> error;
  double duration_ms = 0;                 // the fraction is cut off
  std::vector<std::string> flags;
  std::optional<fs::path> log_dir;        // else ONDREL_AUDIT_DIR, else a dry run
  std::optional<Clock::time_point> now;   // else the current time
  platform::Environ env = platform::process_environ();
};

// The folder to write to: `log_dir`, else ONDREL_AUDIT_DIR trimmed, else none (dry run).
std::optional<fs::path> audit_dir(const std::optional<fs::path>& log_dir = std::nullopt,
                                  const platform::Environ& env = platform::process_environ());

// Records one call and returns the entry (keys sorted), written or not. Throws AuditError
// "invalid_outcome" for an outcome other than "ok", "error", "blocked"; with a folder, any
// failure to lock, open, write or force to disk propagates (platform::FileError, LockTimeout,
// MatterStoreError, DecryptionError, RecordLogError).
platform::Json record_tool_call(const std::string& tool, const platform::Json& args,
                                const std::optional<AuditContext>& context,
                                const std::string& outcome, const RecordOptions& options = {});

// One changed field: its old and new values.
struct FieldChange {
  std::string field;
  platform::Json old_value;
  platform::Json new_value;
};

struct AdminChangeOptions {
  std::optional<std::string> actor_oid;
  std::optional<std::string> client_ip;
  std::string outcome = "ok";
  std::optional<std::string> detail;
  std::optional<fs::path> log_dir;
  std::optional<Clock::time_point> now;
  platform::Environ env = platform::process_environ();
};

// Records an administrative change before it is made. Throws AuditError for a blank action or a
// bad outcome, AdminAuditError when the entry cannot be written (also in server mode without an
// audit folder).
platform::Json record_admin_change(const std::string& actor_email, const std::string& action,
                                   const std::vector<FieldChange>& changes = {},
                                   const AdminChangeOptions& options = {});

// The redacted deep copy of an argument value.
platform::Json redact_args(const platform::Json& args);

// The canonical form: keys sorted, no blanks, UTF-8 as is, shortest numbers.
std::string canonical_json(const platform::Json& value);
// SHA-256 hex of the canonical form of the entry without its "hash".
std::string entry_hash(const platform::Json& entry);

// The entries of one file, decrypted with the key under the file's folder and parsed. A missing
// file gives none. Throws AuditError "line N: cannot be decrypted" / "line N: not valid JSON".
std::vector<platform::Json> read_entries(const fs::path& path,
                                         const platform::Environ& env = platform::process_environ());

// The problems of one file, as plain-English texts; empty means intact.
std::vector<std::string> verify_chain(const fs::path& path,
                                      std::string_view start_hash = GENESIS_HASH,
                                      const platform::Environ& env = platform::process_environ());

// A whole folder's verification with the counts the command line prints.
struct DirReport {
  std::vector<std::string> problems;
  std::vector<std::string> files;  // day file names, sorted
  size_t entries = 0;              // lines that decoded and parsed
};
DirReport verify_dir_report(const fs::path& directory,
                            const platform::Environ& env = platform::process_environ());
std::vector<std::string> verify_dir(const fs::path& directory,
                                    const platform::Environ& env = platform::process_environ());

// The hash a day file must start from, as the folder verification expects it.
std::string expected_start(const fs::path& directory, const std::string& file_name,
                           const platform::Environ& env = platform::process_environ());

// "tool-calls-YYYY-MM-DD.jsonl" for a time, and the check of a name of that form.
std::string day_file_name(Clock::time_point t);
bool is_day_file_name(std::string_view name);
// A well-formed YYYY-MM-DD date (the command line's --date).
bool is_valid_date(std::string_view date);

// ONDREL_AUDIT_RETENTION_YEARS, default 7. Throws AuditError "invalid_retention".
int retention_years(const platform::Environ& env = platform::process_environ());

struct RestoredHistory {
  std::string folder;
  std::optional<std::string> old_last_hash;
  size_t old_files = 0;
  std::vector<std::string> problems;
};
// Links a restored history ("restored-..." directly in the live folder) into the live chain.
RestoredHistory record_history_restored(const fs::path& folder,
                                        const std::optional<fs::path>& log_dir = std::nullopt,
                                        const platform::Environ& env = platform::process_environ());
// The problems of every restored history of a folder.
std::vector<std::string> verify_restored_history(
    const fs::path& directory, const platform::Environ& env = platform::process_environ());

// Day files that still hold plain lines, and a one-line note about them for status pages.
std::vector<std::string> plaintext_files(const fs::path& directory);
std::string plaintext_note(const fs::path& directory);

// The recorder through which the matter store audits key unwraps and its encryption guards:
// writes to ONDREL_AUDIT_DIR of the process environment at the time of each record.
std::shared_ptr<AuditRecorder> audit_log_recorder();

// The unqualified type name of an error, for log lines and messages that may name a failure's
// kind but never its text.
std::string error_type_name(const std::exception& e);

}  // namespace ondrel::security
