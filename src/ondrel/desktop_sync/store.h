// The firm server's per-lawyer store of the files the desktop app pushes, byte for byte.
//
// Each lawyer has one folder, "<matters root>/_lawyers/<bucket>/desktop", holding "index.json"
// (one line: version, the last sequence number, the entries in the order they were first stored
// and the newest MAX_LOG change records) and "blobs/<sha256>", one blob per distinct content.
// Every file is read and written through the matter I/O adapter, so it is encrypted at rest when
// encryption is on (the folder is a protected bucket only under the adapter's default matters
// root) and a write into a departed lawyer's bucket is refused. The path, type and size rules are
// the ones the desktop scanner applies (protocol/folder_rules.h).
//
// The store does no HTTP: the server's desktop endpoints call it and map each StoreError reason
// to a reply. Contents, file names, labels and paths never reach a log or an error text.
//
// Threads: every operation is safe from any thread. A process-wide registry gives each lawyer's
// folder one mutex (never removed) and keeps that lawyer's parsed index in memory, re-read when
// the file's identity, size or time changes; put, remove and forget_root hold the mutex for the
// whole change, get while it loads and reads the blob, manifest, head and changes only while they
// load. Nothing locks across processes: two processes must not write one lawyer's store at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/environ.h"
#include "platform/error.h"
#include "platform/json.h"

namespace ondrel::desktop_sync {

namespace fs = std::filesystem;

inline constexpr int64_t MAX_LOG = 20000;  // change records kept in the index
inline constexpr int64_t DEFAULT_CHANGES_LIMIT = 200;
inline constexpr std::string_view STORE_DIR = "desktop";
inline constexpr std::string_view INDEX_FILE = "index.json";
inline constexpr std::string_view BLOBS_DIR = "blobs";

// A refused request. Reasons and messages:
//   bad_email "That is not a valid work email."
//   bad_root "That folder name is not allowed."
//   bad_path "That file path is not allowed."
//   skipped "Hidden and temporary files are not uploaded."
//   unsupported_type "That type of file is not uploaded."
//   too_large "That file is too large to upload."
//   empty "Empty files are not uploaded."
//   quota "Your upload space on the firm server is full. Ask IT."
//   bad_mtime "The file's date is not valid."
//   not_found "That file is not on the firm server."
//   resync "The file list needs to start again."
//   storage_unavailable "Uploads need encryption to be turned on for this server. Ask IT."
//   departed "This lawyer was removed from Maroven."
// Any other reason: "That did not work.".
class StoreError : public platform::Error {
 public:
  explicit StoreError(const std::string& reason,
                      const std::optional<std::string>& message = std::nullopt);
};

// The table's message for a reason ("That did not work." for an unknown one).
std::string store_message(std::string_view reason);

// Seconds since the epoch.
using StoreClock = std::function<double()>;

struct PutResult {
  std::string id;  // the item id
  bool changed = false;  // false when the same contents and time were already stored
};

// What get() gives about a stored file, in this order.
struct FileInfo {
  std::string root;
  std::string path;
  double mtime = 0;
  int64_t size = 0;
  std::string sha256;
  double uploaded_at = 0;
};

struct StoredFile {
  std::string data;
  FileInfo info;
};

struct ManifestEntry {
  std::string sha256;
  int64_t size = 0;
  double mtime = 0;
};
// Paths to entries in index order, per root; roots in the order of their first entry.
using RootFiles = std::vector<std::pair<std::string, ManifestEntry>>;
using Manifest = std::vector<std::pair<std::string, RootFiles>>;

// {"<root>": {"<path>": {"sha256": ..., "size": ..., "mtime": ...}}} on one line with ", " and
// ": ", non-ASCII as UTF-8, in the manifest's order. For building a reply without a JSON tree.
std::string manifest_json(const Manifest& manifest);

struct Change {
  std::string id;
  std::string op;  // "upsert" or "delete"
  bool operator==(const Change&) const = default;
};

// One page of the change feed.
//
// Full listing (since absent): pass `cursor` back as `after` and `listing_head` back as
// `listing_head` until `complete`; then continue with since = `cursor`, which is the head read
// when the listing's first page was made (so a removal made while the consumer paged is still
// reported by the incremental feed). Incremental (since given): `complete` is always true and
// `cursor` is the next `since`.
struct ChangesPage {
  std::vector<Change> items;
  int64_t cursor = 0;
  bool complete = true;
  // Full listing only: the head read at its first page.
  std::optional<int64_t> listing_head;
};

// Reads index.json text as the store loads it and gives the text a save of it would write.
// Throws what a load reports: MatterIoError "invalid_json" for text that is not JSON, StoreError
// "storage_unavailable" for JSON of the wrong shape.
std::string reserialise_index(std::string_view text);

class DesktopStore {
 public:
  // `matters_root` defaults to the adapter's default matters root for `env`; `clock` to the
  // system clock. `env` is handed to the adapter and the departed guard on every call.
  explicit DesktopStore(std::optional<fs::path> matters_root = std::nullopt,
                        StoreClock clock = nullptr,
                        platform::Environ env = platform::process_environ());

  // Stores a file. `mtime` is the value as received: a JSON number (not a boolean), finite and
  // not negative. Refusals: departed (first, for a lawyer recorded as departed), bad_email,
  // bad_root, bad_path, skipped, unsupported_type, bad_mtime, empty, too_large, quota,
  // storage_unavailable. A failure to read the departed record passes through.
  PutResult put(std::string_view email, std::string_view root, std::string_view path,
                std::string_view data, const platform::Json& mtime);

  // Removes a file ("delete"): true when an entry was removed, false when there was none. For a
  // departed lawyer the save fails with security::DepartedLawyer.
  bool remove(std::string_view email, std::string_view root, std::string_view path);

  // Removes every entry of a folder label, one numbered "delete" each in the order the entries
  // were last stored; gives the count.
  int64_t forget_root(std::string_view email, std::string_view root);

  // The contents (decrypted) and the entry's metadata. not_found for an unknown id.
  StoredFile get(std::string_view email, std::string_view item_id);

  // Every entry's sha256, size and mtime by root and path; with `root`, only that root, which is
  // always present (empty when it holds no files).
  Manifest manifest(std::string_view email,
                    const std::optional<std::string>& root = std::nullopt);

  // The last sequence number issued (0 when nothing was ever stored).
  int64_t head(std::string_view email);

  // A page of (item id, operation) pairs. `since` is null for a full listing, else a whole
  // JSON number (not a boolean) from the first kept record's number minus one up to head, or
  // resync. `limit` is raised to at least 1.
  ChangesPage changes(std::string_view email, const platform::Json& since = nullptr,
                      int64_t limit = DEFAULT_CHANGES_LIMIT, int64_t after = 0,
                      std::optional<int64_t> listing_head = std::nullopt);

  // The lawyer's store folder (bad_email when the address does not parse).
  fs::path store_dir(std::string_view email) const;

  // The first 32 hex digits of SHA-256(root + "\n" + normalised path).
  static std::string item_id(std::string_view root, std::string_view normalized_path);

 private:
  struct Where;
  Where where(std::string_view email) const;

  fs::path matters_root_;
  StoreClock clock_;
  platform::Environ env_;
};

}  // namespace ondrel::desktop_sync
