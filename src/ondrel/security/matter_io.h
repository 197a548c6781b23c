// The one door through which library code reads and writes anything that may hold client
// content. Callers pass ordinary paths; the adapter decides from the path whether it lies in a
// protected area and, if so, reads and writes through the MatterStore of that area (a root
// folder and an area name), which encrypts when encryption is enabled. Other paths are read and
// written plainly.
//
// Protected areas: a matter's folder under the matters root, a lawyer's bucket under a lawyer
// base, the data areas under the data base and the log areas under the log root. A path is
// classified as written (made absolute, "." and ".." folded, no link followed) and, failing
// that, as resolved; the store then requires the resolved target to stay inside the slug's
// folder. So a link standing in for a matter's folder cannot carry client data out in the clear.
//
// Roots are read from the environment map at every call. Threads: every function is safe from
// any thread; the store cache and the adapter's key provider are process-wide and guarded by a
// mutex. Whole-file writes are atomic renames; append_text holds the file's sidecar lock.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ondrel/security/matter_store.h"
#include "platform/environ.h"
#include "platform/error.h"
#include "platform/json.h"

namespace ondrel::security {

inline constexpr std::string_view LAWYERS_DIR = "_lawyers";
inline constexpr std::string_view SHARED_DIR = "_shared";
inline constexpr std::array<std::string_view, 5> DATA_AREAS = {"review", "tokens", "admin",
                                                               "outbox", "rejected"};
inline constexpr std::array<std::string_view, 8> LOG_AREAS = {
    "outlook-inbox-messages", "builder-inbox-messages",   "pipeline-traces", "capture-events",
    "held-actions",           "dispatcher-tracebacks",    "builder-receipts-pending",
    "service-logs"};

// Refused arguments of the adapter. Reasons: "invalid_bucket", "invalid_json", "invalid_text".
class MatterIoError : public platform::Error {
 public:
  using platform::Error::Error;
};

// The installation folder: the running program's installation root.
fs::path installation_dir();
// ONDREL_DATA_ROOT (trimmed, "~" expanded) when set, else the installation folder.
fs::path data_base(const platform::Environ& env = platform::process_environ());
// The data base's "matters" folder.
fs::path default_root(const platform::Environ& env = platform::process_environ());
// ONDREL_LOG_ROOT when set and not empty, else the installation folder's "logs".
fs::path log_root(const platform::Environ& env = platform::process_environ());
// The matters root's "_lawyers", then "_shared/_lawyers".
std::vector<fs::path> lawyer_bases(const platform::Environ& env = platform::process_environ());

// Where a protected path is kept: the store's root and area, the slug and the path below the
// slug's folder with forward slashes.
struct Location {
  fs::path store_root;
  std::string slug;
  std::string rel;
  std::string area;
  bool operator==(const Location&) const = default;
};

struct IoOptions {
  // Replaces the whole scheme by one folder whose sub-folders are matter slugs.
  std::optional<fs::path> root;
  // Replaces the log root when a log area is looked up (reads only).
  std::optional<fs::path> log_root_dir;
  platform::Environ env = platform::process_environ();
};

// The location of a path, or std::nullopt for an unprotected one.
std::optional<Location> locate(const fs::path& path, const IoOptions& options = {});
// (slug, relative path) of a protected path.
std::optional<std::pair<std::string, std::string>> split(const fs::path& path,
                                                         const IoOptions& options = {});

// The store kept for a root and an area (built on first use with the adapter's key provider).
std::shared_ptr<MatterStore> store_for(const fs::path& root, const std::string& area,
                                       const platform::Environ& env = platform::process_environ());

// Reads (decrypting protected files; plain bytes pass through). Throws FileNotFound.
std::string read_bytes(const fs::path& path, const IoOptions& options = {});
// read_bytes as strict UTF-8 text with CR LF and CR turned into LF.
std::string read_text(const fs::path& path, const IoOptions& options = {});
// Protected: the departed check for buckets, then the store's atomic write (encrypted when
// enabled, refused in plain on a server). Else an atomic plain write, parents created.
void write_bytes(const fs::path& path, std::string_view data, const IoOptions& options = {});
void write_text(const fs::path& path, std::string_view text, const IoOptions& options = {});
// Read, add, write back, under the file's sidecar lock ("<path>.lock"). For small files.
void append_text(const fs::path& path, std::string_view text, const IoOptions& options = {},
                 double lock_timeout = 30.0);
platform::Json read_json(const fs::path& path, const IoOptions& options = {});
// Non-ASCII written as is; `indent` spaces per level, or one line with ", " and ": " when
// std::nullopt; a final line feed.
void write_json(const fs::path& path, const platform::Json& value, const IoOptions& options = {},
                std::optional<int> indent = 2);
void write_json(const fs::path& path, const platform::OrderedJson& value,
                const IoOptions& options = {}, std::optional<int> indent = 2);
std::istringstream open_bytes_io(const fs::path& path, const IoOptions& options = {});
// Decrypts with the source's key and re-encrypts with the destination's.
void copy_file(const fs::path& src, const fs::path& dst, const IoOptions& options = {});

// A decrypted temporary copy for an outside program, for the life of the object: the path
// itself for a plain or unprotected file; else a 0600 copy in a new 0700 "odl-plain-" folder
// of the temporary folder, overwritten with zeros and removed, with its folder, when the object
// goes, however the scope ends. Move-only.
class PlaintextPath {
 public:
  PlaintextPath(PlaintextPath&& other) noexcept;
  PlaintextPath& operator=(PlaintextPath&&) = delete;
  PlaintextPath(const PlaintextPath&) = delete;
  PlaintextPath& operator=(const PlaintextPath&) = delete;
  ~PlaintextPath();
  const fs::path& path() const { return path_; }
  bool is_copy() const { return !temp_dir_.empty(); }

 private:
  friend PlaintextPath plaintext_path(const fs::path& path, const IoOptions& options);
  PlaintextPath(fs::path path, fs::path temp_dir) : path_(std::move(path)), temp_dir_(std::move(temp_dir)) {}
  fs::path path_;
  fs::path temp_dir_;
};
// Throws FileNotFound when the path does not exist.
PlaintextPath plaintext_path(const fs::path& path, const IoOptions& options = {});

// Regular `.matter-key` files (not links) of this installation, at most `limit`: matter
// folders, lawyer buckets, data areas, log areas, in that order. Record-log keys are not looked
// for. Unlistable folders are skipped.
std::vector<fs::path> existing_key_files(size_t limit = 5,
                                         const platform::Environ& env = platform::process_environ());

void shred_matter(const std::string& slug,
                  const platform::Environ& env = platform::process_environ());
// Shreds the bucket in every lawyer base, then removes the bucket's folder (not a link) in each
// of `extra_bases`. Throws MatterIoError "invalid_bucket" before touching anything.
void shred_lawyer_bucket(const std::string& bucket, const std::vector<fs::path>& extra_bases = {},
                         const platform::Environ& env = platform::process_environ());

// Replaces the adapter's key provider (nullptr: every store takes the environment's default)
// and resets.
void set_key_provider(std::shared_ptr<KeyProvider> provider);
// Clears the store cache and the record-log rotation memory.
void reset();

// Runs before every write into a lawyer bucket and throws to refuse it (the departed-lawyer
// guard). nullptr restores the default: check_bucket of departed.h, which refuses a departed
// lawyer's bucket and, when the departed record cannot be read, every bucket.
using CheckBucket = std::function<void(const std::string& bucket, const platform::Environ& env)>;
void set_check_bucket(CheckBucket check);

}  // namespace ondrel::security
