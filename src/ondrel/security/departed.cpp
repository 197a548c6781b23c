/*
 * Records which lawyers have departed and answers whether an address or a bucket belongs to one of
 * them. Every query goes through lawyers_mapping, which stats the record and reuses one
 * process-wide parsed "lawyers" object while the file's path, modification time, size, device and
 * inode stay the same. A missing record yields a shared empty object. mark and clear take the
 * sidecar lock, reread the whole record in key order through read_record, edit its "lawyers"
 * object and write it back through the matter I/O adapter. clear writes its audit entry before it
 * takes the lock or reads the record.
 */
#include "ondrel/security/departed.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "ondrel/file_lock.h"
#include "ondrel/learning_scope.h"
#include "ondrel/private_dir.h"
#include "ondrel/security/audit_log.h"
#include "ondrel/security/matter_io.h"
#include "platform/json.h"

namespace ondrel::security {

namespace {

using platform::Json;
using platform::OrderedJson;

// The identity of the file whose contents the cache holds. A cached mapping is reused only when
// all five fields are equal, so a rewrite that changes the size, the timestamp or the inode is
// read afresh.
struct CacheKey {
  std::string path;
  int64_t mtime_ns = 0;
  int64_t size = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const CacheKey&) const = default;
};

// One entry, guarded by mu. key and lawyers are set and cleared together under the lock, so a
// reader never pairs a new key with an old mapping.
struct Cache {
  std::mutex mu;
  std::optional<CacheKey> key;
  std::shared_ptr<const Json> lawyers;
};

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe.
Cache& cache() {
  static Cache c;
  return c;
}

// One shared empty object is returned for a missing record, so the "nobody departed" answer
// allocates nothing and is never stored in the cache.
std::shared_ptr<const Json> empty_mapping() {
  static const auto empty = std::make_shared<const Json>(Json::object());
  return empty;
}

// Only the environment is set; the adapter classifies the record's location from env alone.
IoOptions io_for(const platform::Environ& env) {
  IoOptions io;
  io.env = env;
  return io;
}

// The whole record, read afresh. std::nullopt when the file does not exist.
std::optional<OrderedJson> read_record(const fs::path& path, const platform::Environ& env) {
  std::string text;
  // FileNotFound means there is no record. Any other failure, such as a read or decryption error,
  // becomes RecordUnreadable, so callers fail closed.
  try {
    text = read_bytes(path, io_for(env));
  } catch (const FileNotFound&) {
    return std::nullopt;
  } catch (...) {
    throw RecordUnreadable();
  }
  // The record is parsed in key order (OrderedJson), so a rewrite by mark or clear keeps the
  // existing entries where they were.
  std::optional<OrderedJson> doc = platform::parse_ordered_json(text);
  if (!doc || !doc->is_object()) throw RecordUnreadable();
  auto it = doc->find("lawyers");
  if (it == doc->end() || !it->is_object()) throw RecordUnreadable();
  return doc;
}

// The departed mapping, through the cache.
std::shared_ptr<const Json> lawyers_mapping(const platform::Environ& env) {
  const fs::path path = record_path(env);
  struct stat st {};
  // The stat comes first so that an unchanged file costs no read or decryption. ENOENT or ENOTDIR
  // (no admin folder, or a path part that is a file) means no record; any other stat failure fails
  // closed.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return empty_mapping();
    throw RecordUnreadable();
  }
  // mtime is in nanoseconds: for example, 12 s and 5 ns give 12000000005.
  CacheKey key{path.string(),
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
               static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_dev),
               static_cast<uint64_t>(st.st_ino)};
  {
    // The lock is held only for the lookup, so reading and parsing run unlocked. Two threads may
    // both read the file; the last one to store wins.
    std::lock_guard lock(cache().mu);
    if (cache().key && *cache().key == key) return cache().lawyers;
  }
  std::string text;
  try {
    text = read_bytes(path, io_for(env));
  } catch (const FileNotFound&) {
    // A file removed between the stat and the read counts as no record and is not cached.
    return empty_mapping();
  } catch (...) {
    throw RecordUnreadable();
  }
  std::optional<Json> doc = platform::parse_json(text);
  if (!doc || !doc->is_object()) throw RecordUnreadable();
  auto it = doc->find("lawyers");
  if (it == doc->end() || !it->is_object()) throw RecordUnreadable();
  // Only the "lawyers" object is kept. A shared_ptr to const lets callers keep iterating after the
  // cache entry is replaced.
  auto mapping = std::make_shared<const Json>(std::move(*it));
  // The mapping is stored under the key taken before the read. If the file changed in between, the
  // next stat gives a different key and the record is read again.
  std::lock_guard lock(cache().mu);
  cache().key = key;
  cache().lawyers = mapping;
  return mapping;
}

// An address that lawyer() rejects becomes "not departed" rather than an error. The lookup uses
// the same email field that mark stores entries under.
std::optional<std::string> address_of(std::string_view upn) {
  try {
    return lawyer(std::string(upn)).email;
  } catch (const LawyerAddressError&) {
    return std::nullopt;
  }
}

// The time is in whole seconds, UTC, in YYYY-MM-DDTHH:MM:SSZ form: 20 characters plus the
// terminator, which fits in buf. gmtime_r does not share a static result between threads.
std::string utc_seconds_now() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The starting record that mark uses when no file exists yet.
OrderedJson empty_record() {
  OrderedJson r = OrderedJson::object();
  r["version"] = 1;
  r["lawyers"] = OrderedJson::object();
  return r;
}

// The admin folder is created before locking, because the sidecar lock file sits beside the
// record. A wait longer than DEPARTED_LOCK_TIMEOUT seconds fails.
LockHandle lock_record(const fs::path& path) {
  make_private_dir(path.parent_path());
  return acquire(sidecar_lock_path(path), false, DEPARTED_LOCK_TIMEOUT);
}

void default_readmit_audit(const std::string& actor, const std::string& action,
                           const std::string& detail, const platform::Environ& env) {
  AdminChangeOptions o;
  o.detail = detail;
  o.env = env;
  // The re-admitted address travels as the detail; the third argument is left empty.
  record_admin_change(actor, action, {}, o);
}

}  // namespace

fs::path record_path(const platform::Environ& env) {
  return data_base(env) / "admin" / std::string(DEPARTED_FILE);
}

bool is_departed(const Lawyer& who, const platform::Environ& env) {
  return lawyers_mapping(env)->contains(who.email);
}

// An unparseable address returns false without reading the record.
bool is_departed(std::string_view upn, const platform::Environ& env) {
  std::optional<std::string> addr = address_of(upn);
  if (!addr) return false;
  return lawyers_mapping(env)->contains(*addr);
}

// An empty bucket returns false before the record is read, so it never throws RecordUnreadable.
// Otherwise every entry is scanned, and entries that are not objects or lack a string "bucket" are
// skipped.
bool is_bucket_departed(std::string_view bucket, const platform::Environ& env) {
  if (bucket.empty()) return false;
  std::shared_ptr<const Json> m = lawyers_mapping(env);
  for (const Json& entry : *m) {
    if (!entry.is_object()) continue;
    auto b = entry.find("bucket");
    if (b != entry.end() && b->is_string() && b->get_ref<const std::string&>() == bucket) return true;
  }
  return false;
}

void check(const Lawyer& who, const platform::Environ& env) {
  if (is_departed(who, env)) throw DepartedLawyer();
}

void check(std::string_view upn, const platform::Environ& env) {
  if (is_departed(upn, env)) throw DepartedLawyer();
}

void check_bucket(std::string_view bucket, const platform::Environ& env) {
  if (is_bucket_departed(bucket, env)) throw DepartedLawyer();
}

// The keys are the stored email addresses. They are sorted here so the result does not depend on
// the mapping's iteration order.
std::vector<std::string> departed_upns(const platform::Environ& env) {
  std::vector<std::string> out;
  std::shared_ptr<const Json> m = lawyers_mapping(env);
  for (auto it = m->begin(); it != m->end(); ++it) out.push_back(it.key());
  std::sort(out.begin(), out.end());
  return out;
}

bool mark(std::string_view upn, std::string_view reason, const platform::Environ& env) {
  // lawyer() runs before the lock, so a bad address throws LawyerAddressError without touching the
  // file.
  Lawyer who = lawyer(std::string(upn));
  const fs::path path = record_path(env);
  LockHandle lock = lock_record(path);
  // An unreadable record throws before anything is written, so a damaged record is never
  // overwritten with a fresh one.
  OrderedJson record = read_record(path, env).value_or(empty_record());
  OrderedJson& lawyers = record["lawyers"];
  // An existing entry is left as it is, keeping the first time and reason.
  if (lawyers.contains(who.email)) return false;
  OrderedJson entry = OrderedJson::object();
  entry["bucket"] = bucket_name(who);
  entry["at"] = utc_seconds_now();
  entry["reason"] = std::string(reason);
  lawyers[who.email] = std::move(entry);
  // The record is written with indent 2. Cached readers notice the rewrite through the changed
  // stat key, without an explicit reset.
  write_json(path, record, io_for(env), 2);
  return true;
}

bool clear(std::string_view upn, std::string_view actor, const ReadmitAudit& audit,
           const platform::Environ& env) {
  Lawyer who = lawyer(std::string(upn));
  // A null audit falls back to the audit log's administrative-change record.
  const ReadmitAudit& write_audit = audit ? audit : ReadmitAudit(default_readmit_audit);
  // The audit runs before the lock and before the record is read. It is therefore written even
  // when the result is false, and a throwing audit leaves the record untouched.
  write_audit(std::string(actor), "lawyer.readmit", who.email, env);
  const fs::path path = record_path(env);
  LockHandle lock = lock_record(path);
  std::optional<OrderedJson> record = read_record(path, env);
  // With no record or no entry for the address, the file is not written.
  if (!record || !(*record)["lawyers"].contains(who.email)) return false;
  (*record)["lawyers"].erase(who.email);
  write_json(path, *record, io_for(env), 2);
  return true;
}

// Both fields are cleared, so the next query stats and reads the file again.
void reset_departed_cache() {
  std::lock_guard lock(cache().mu);
  cache().key.reset();
  cache().lawyers.reset();
}

}  // namespace ondrel::security
