// The departed-lawyer guard. Offboarding records a lawyer as departed; from then on the matter
// I/O adapter refuses every write into that lawyer's bucket (check_bucket) and the desktop store
// refuses the lawyer's uploads (is_departed), so no background job or desktop sync can quietly
// bring the lawyer's data back. Only an audited re-admission (clear) lifts the guard.
//
// The record is "<data base>/admin/departed.json", read and written only through the matter I/O
// adapter (an encrypted, atomically replaced file in the protected "admin" area). It holds the
// address, the bucket name, the time and a reason per lawyer, nothing else. Writers in any
// process serialise on "departed.json.lock" (30 seconds); readers take no lock and see the old
// or the new record. Queries are served from one process-wide cache entry keyed by the file's
// path, modification time, size and inode, so a rewrite of the same size within the clock's
// granularity is still seen. An unreadable record refuses every bucket write (fail closed); a
// missing record means nobody has departed. Safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel/security/walls.h"
#include "platform/environ.h"
#include "platform/error.h"

namespace ondrel::security {

namespace fs = std::filesystem;

inline constexpr std::string_view DEPARTED_FILE = "departed.json";
inline constexpr double DEPARTED_LOCK_TIMEOUT = 30.0;

// A write for a departed lawyer (a permission refusal). Reason "departed".
class DepartedLawyer : public platform::Error {
 public:
  DepartedLawyer() : platform::Error("departed", "This lawyer has been removed from Maroven.") {}
};

// The record could not be read, decrypted or parsed. Reason "record_unreadable".
class RecordUnreadable : public platform::Error {
 public:
  RecordUnreadable()
      : platform::Error("record_unreadable", "The departed-lawyer record could not be read.") {}
};

fs::path record_path(const platform::Environ& env = platform::process_environ());

// Queries. An address that does not parse is not departed. Throw RecordUnreadable.
bool is_departed(const Lawyer& lawyer, const platform::Environ& env = platform::process_environ());
bool is_departed(std::string_view upn, const platform::Environ& env = platform::process_environ());
bool is_bucket_departed(std::string_view bucket,
                        const platform::Environ& env = platform::process_environ());
// Throw DepartedLawyer when departed (or RecordUnreadable).
void check(const Lawyer& lawyer, const platform::Environ& env = platform::process_environ());
void check(std::string_view upn, const platform::Environ& env = platform::process_environ());
void check_bucket(std::string_view bucket,
                  const platform::Environ& env = platform::process_environ());
// The departed addresses, sorted.
std::vector<std::string> departed_upns(const platform::Environ& env = platform::process_environ());

// Records a departure: true when newly recorded, false when already departed (the first time and
// reason stay). Throws LawyerAddressError for a bad address, RecordUnreadable, LockTimeout.
bool mark(std::string_view upn, std::string_view reason,
          const platform::Environ& env = platform::process_environ());

// Writes the re-admission's audit entry: actor, action, detail (the re-admitted address).
using ReadmitAudit = std::function<void(const std::string& actor, const std::string& action,
                                        const std::string& detail, const platform::Environ& env)>;

// Re-admits: the audit entry ("lawyer.readmit") is written first (a failure passes on and
// nothing changes); true when the lawyer was departed and is now re-admitted. `audit` defaults
// to the administrative-change record of the audit log.
bool clear(std::string_view upn, std::string_view actor, const ReadmitAudit& audit = nullptr,
           const platform::Environ& env = platform::process_environ());

// Forgets the cached record (tests).
void reset_departed_cache();

}  // namespace ondrel::security
